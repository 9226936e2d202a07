// Finiteness checks shared by the whole core: one test over any value or
// range of values, and one check that turns a failed test into an error whose
// form the caller chooses.
#pragma once

#include <cmath>
#include <type_traits>

#include "../error.hpp"
#include "quad.hpp"

namespace orvik {

// True when every value is neither NaN nor infinite: a double (or a quad), or a
// range of them or of such ranges (arrays, spans, rows of a matrix ...).
template <class T>
inline bool all_finite(const T& values) noexcept {
    if constexpr (std::is_floating_point_v<T>) {
        return std::isfinite(values);
    } else if constexpr (std::is_same_v<T, quad>) {
        return qfinite(values);
    } else {
        for (const auto& v : values)
            if (!all_finite(v)) return false;
        return true;
    }
}

// The error built from a name (or context) when a check fails.
using ErrorForm = CoreError (*)(const char*);

// Success, or form(name) unless every value is finite (NonFinite by default;
// Overflow for a computed value).
template <class T>
inline Status require_finite(const T& values, const char* name, ErrorForm form = CoreError::non_finite) {
    if (!all_finite(values)) return form(name);
    return ok_status();
}

// SingularGeometry(context) for a zero squared distance, Overflow(context) for
// a non-finite one, success otherwise. A sum of squares of finite values can
// only overflow to infinity, but a squared norm of a computed vector can also
// be NaN (inf - inf in a cross product).
inline Status check_squared_distance(double squared, const char* context) {
    if (squared == 0.0) return CoreError::singular_geometry(context);
    if (!std::isfinite(squared)) return CoreError::overflow(context);
    return ok_status();
}

}  // namespace orvik
