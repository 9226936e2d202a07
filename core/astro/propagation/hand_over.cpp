// The hand-over between the closed forms: a state whose own rounding bound does not pass is kept
// where another route vouches for it, else replaced by that route's state; the last route of every
// hand-over is universal variables in quadruple precision. Where none passes, the error says why.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "closed_forms.hpp"
#include "propagation.hpp"

namespace orvik::closed_form {

namespace {

constexpr const char* UNRESOLVED_ENDING =
    "; no other closed form resolves it, nor universal variables in quadruple precision";

}  // namespace

namespace {

// Whether `out` (a block of three values in the arc's units) carries `given` (the same in the
// caller's, `back` the way back): each component exactly, or rounded into the subnormal range where
// the block's largest component there is at least 2^-74 (a change below 2^-1000 of the vector).
bool carries(const double* given, const double* out, const double* back) {
    const double largest = std::max(std::max(std::fabs(out[0]), std::fabs(out[1])), std::fabs(out[2]));
    for (std::size_t i = 0; i < 3; ++i)
        if (back[i] != given[i] && !(std::fabs(out[i]) < std::numeric_limits<double>::min() && largest >= 0x1p-74))
            return false;
    return true;
}

}  // namespace

std::optional<Vec6> state_in_units(const Vec6& state, ArcUnits units) {
    // Into the arc's units: from_arc_units with the units inverted.
    const Vec6 out = from_arc_units(state, ArcUnits{-units.length, -units.time});
    const Vec6 back = from_arc_units(out, units);
    if (!carries(&state[0], &out[0], &back[0]) || !carries(&state[3], &out[3], &back[3])) return std::nullopt;
    return out;
}

std::optional<ArcInUnits> in_arc_units(const Vec6& state, double time, double mu) {
    const ArcUnits units = arc_units(state, mu);
    const auto carried = state_in_units(state, units);
    if (!carried) return std::nullopt;
    const ArcInUnits out{*carried, std::ldexp(time, -units.time), std::ldexp(mu, 2 * units.time - 3 * units.length),
                         units};
    // mu lies in [1/2, 2) there, exactly. A time rounded there moves the state by less than 2^-1073
    // of the units, below 2^-999 of a velocity of at least 2^-74.
    const double speed = std::max(std::max(std::fabs(out.state[3]), std::fabs(out.state[4])), std::fabs(out.state[5]));
    const bool time_carried = std::ldexp(out.time, units.time) == time ||
                              (std::fabs(out.time) < std::numeric_limits<double>::min() && speed >= 0x1p-74);
    if (!time_carried || std::ldexp(out.mu, 3 * units.length - 2 * units.time) != mu) return std::nullopt;
    return out;
}

Vec6 from_arc_units(const Vec6& state, ArcUnits units) {
    Vec6 out{};
    for (std::size_t i = 0; i < 6; ++i) out[i] = std::ldexp(state[i], i < 3 ? units.length : units.length - units.time);
    return out;
}

CoreError as_callers_error(CoreError error, const char* context) {
    if (error.kind() != ErrorKind::Overflow && left_range(error)) return CoreError::overflow(context);
    return error;
}

Status scale_back(double* values, std::size_t count, int exponent, const char* context) {
    double largest = 0.0, scaled = 0.0;
    for (std::size_t k = 0; k < count; ++k) {
        largest = std::max(largest, std::fabs(values[k]));
        values[k] = std::ldexp(values[k], exponent);
        if (!std::isfinite(values[k])) return CoreError::overflow(context);
        scaled = std::max(scaled, std::fabs(values[k]));
    }
    if (largest > 0.0 && scaled < std::numeric_limits<double>::min()) return CoreError::overflow(context);
    return ok_status();
}

Status scale_state_back(Vec6& state, ArcUnits units, const char* context) {
    ORVIK_CHECK(scale_back(&state[0], 3, units.length, context));
    return scale_back(&state[3], 3, units.length - units.time, context);
}

Status scale_matrix_back(Mat6& phi, ArcUnits units, const char* context) {
    for (const bool upper : {true, false}) {
        double block[9];
        const std::size_t row = upper ? 0 : 3, column = upper ? 3 : 0;
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) block[3 * i + j] = phi[row + i][column + j];
        ORVIK_CHECK(scale_back(block, 9, upper ? units.time : -units.time, context));
        for (std::size_t i = 0; i < 3; ++i)
            for (std::size_t j = 0; j < 3; ++j) phi[row + i][column + j] = block[3 * i + j];
    }
    return ok_status();
}

Result<ClosedForm> in_own_units(Route route, const Vec6& state, double time, double mu) {
    const auto arc = in_arc_units(state, time, mu);
    if (!arc) return route(state, time, mu);
    ORVIK_TRY(ClosedForm out, route(arc->state, arc->time, arc->mu));
    ORVIK_TRY(out.state, ensure_finite_state("propagate_universal", from_arc_units(out.state, arc->units)));
    return out;
}

double vouched_bound(const ClosedForm& other, const Vec6& state) {
    const Vec6& o = other.state;
    const double dr = norm3(state[0] - o[0], state[1] - o[1], state[2] - o[2]) / norm3(o[0], o[1], o[2]);
    const double dv = norm3(state[3] - o[3], state[4] - o[4], state[5] - o[5]) / norm3(o[3], o[4], o[5]);
    return std::max(dr, dv) + other.error.relative();
}

std::optional<Settled> handed_over(const Result<ClosedForm>& own, std::initializer_list<Route> others,
                                   const Vec6& state, double time, double mu) {
    for (auto route : others) {
        auto other = in_own_units(route, state, time, mu);
        if (!(other.ok() && other.value().error.accepted())) continue;
        if (own.ok()) {
            const double bound = vouched_bound(other.value(), own.value().state);
            if (bound <= ACCEPTED_ESTIMATE) return Settled{own.value().state, bound};
        }
        return Settled{other.value().state, other.value().error.relative()};
    }
    return std::nullopt;
}

CoreError unresolved(const char* context, const char* method, const ErrorEstimate& error) {
    const bool elements = method[0] == 'e';
    std::string reason;
    switch (error.dominant()) {
        case ENERGY:
            reason = "the energy cancels: its rounding, carried over the arc, leaves the state unresolved to 1e-6";
            break;
        case SUMS:
            reason = elements ? "the elements do not resolve the state to 1e-6: their conversion back (far out on a "
                                "hyperbola, or an orientation next to a singular angle) rounds above it"
                              : "the final state cancels below the rounding of f r0 + g v0 and f_dot r0 + g_dot v0";
            break;
        default:
            reason = elements ? "the anomaly is not resolved to 1e-6: the conversions between true and mean anomaly "
                                "are ill-conditioned (far out on a hyperbola, or an eccentricity near one)"
                              : "the anomaly is not resolved to 1e-6: the rounding of Kepler's equation against its "
                                "target is too large";
            break;
    }
    reason += UNRESOLVED_ENDING;
    return CoreError::unresolved(context, std::move(reason));
}

CoreError unresolved_failure(const char* context, const char* method, CoreError failure) {
    std::string reason;
    if (method[0] == 'e') {
        reason = "the elements do not carry the state in double precision: an anomaly conversion or the conversion "
                 "back leaves its range (far out on a hyperbola)";
    } else {
        switch (failure.kind()) {
            case ErrorKind::NoConvergence:
                reason = "the universal-variable iteration does not converge in double precision";
                break;
            case ErrorKind::Overflow:
            case ErrorKind::NonFinite:
                reason = "the universal-variable iteration overflows in double precision";
                break;
            case ErrorKind::SingularGeometry:
                reason = "the universal-variable solution rounds the final radius to zero in double precision";
                break;
            default:
                return failure;
        }
    }
    reason += UNRESOLVED_ENDING;
    return CoreError::unresolved(context, std::move(reason));
}

}  // namespace orvik::closed_form
