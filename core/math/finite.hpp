// Finiteness checks shared by the whole core: one test over any value or
// range of values, and one check that turns a failed test into an error whose
// form the caller chooses.
#pragma once

#include <cmath>
#include <limits>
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

// Whether |x| lies in double's normal range (false for zero, subnormals, infinities and NaN): the
// guard of an intermediate whose underflow or overflow would pass unnoticed.
inline bool in_normal_range(double x) noexcept {
    const double m = std::fabs(x);
    return m >= std::numeric_limits<double>::min() && m <= std::numeric_limits<double>::max();
}

// The smallest size at which a result is returned below double's normal range: rounding into the
// subnormal range (at most 2^-1075) moves a value, or a vector's largest component, of at least
// 2^-1050 by less than 2^-25 of itself.
constexpr double CARRIED_SIZE = 0x1p-1050;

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
