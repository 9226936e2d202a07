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

// Appended to every reason that unresolved and unresolved_failure build; only the default branch
// of unresolved_failure, which returns the failure as it came, goes without it.
constexpr const char* UNRESOLVED_ENDING =
    "; no other closed form resolves it, nor universal variables in quadruple precision";

}  // namespace

std::optional<ArcInUnits> to_units(const Vec6& state, const Vec6* second, double time, double mu, ArcUnits units) {
    // Both exponents are negated so that from_units divides by the arc's powers of two: with
    // units.length = 10, positions are scaled by 2^-10.
    const ArcUnits into{-units.length, -units.time};
    ArcInUnits out{from_units(state, into), second ? from_units(*second, into) : Vec6{}, std::ldexp(time, -units.time),
                   std::ldexp(mu, 2 * units.time - 3 * units.length), units};
    // Rounding into the subnormal range is the carry; only an overflow stops it. mu lies in
    // [1/2, 2) in the arc's own and balanced units, in the normal range in further units
    // (in_other_units), exactly.
    bool finite = std::isfinite(out.time) && std::isfinite(out.mu);
    // With no second state, out.second is all zeros, which always passes this test.
    for (std::size_t i = 0; i < 6; ++i) finite = finite && std::isfinite(out.state[i]) && std::isfinite(out.second[i]);
    if (!finite) return std::nullopt;
    return out;
}

// Positions are scaled by 2^length and velocities by 2^(length - time), using powers of two only,
// so every bit is kept unless the result overflows or falls into the subnormal range.
Vec6 from_units(const Vec6& state, ArcUnits units) {
    Vec6 out{};
    for (std::size_t i = 0; i < 6; ++i) out[i] = std::ldexp(state[i], i < 3 ? units.length : units.length - units.time);
    return out;
}

// A failure is retried where it left the range. It is also retried where it is a NoConvergence
// carrying its own reason and balanced_units gives a value for this state.
bool failure_retried(const CoreError& error, const Vec6& state, double mu) {
    if (error.left_range()) return true;
    // An unresolved result (a convergence failure with its reason, not an iteration's give-up).
    const bool unresolved = error.kind() == ErrorKind::NoConvergence && !error.owned().empty();
    return unresolved && balanced_units(state, mu).has_value();
}

CoreError as_callers_error(CoreError error, const char* context) {
    // Any error that left the range reaches the caller as an overflow under the caller's context.
    // Every other error passes unchanged.
    if (error.kind() != ErrorKind::Overflow && error.left_range()) return CoreError::overflow(context);
    return error;
}

Status state_to_callers(Vec6& state, ArcUnits units, const char* context) {
    const int position = units.length, velocity = units.length - units.time;
    // Both vectors are checked against their exponents before any scaling, so on failure the state
    // is left exactly as it was.
    if (!vector_carried(&state[0], position) || !vector_carried(&state[3], velocity))
        return CoreError::overflow(context);
    state = from_units(state, units);
    return ok_status();
}

bool coefficients_lost_at_the_bottom(bool blurred, double f_dot, double g, double r0, const double* v0,
                                     const Vec6& result) {
    const double r_size = largest_magnitude(&result[0]), v_size = largest_magnitude(&result[3]);
    // The coefficients count as lost where f_dot is below the smallest normal double while r0
    // scaled by 2^-1015 still exceeds the result's largest velocity component. Under `blurred`,
    // they also count as lost where the f_dot r0 or the g |v0| term exceeds 2^-60 of the result's
    // velocity or position size.
    if (std::fabs(f_dot) < std::numeric_limits<double>::min() && 0x1p-1015 * r0 > v_size) return true;
    return blurred &&
           (std::fabs(f_dot) * r0 > 0x1p-60 * v_size || std::fabs(g) * largest_magnitude(v0) > 0x1p-60 * r_size);
}

// The route runs on the state in the arc's own units, and its state is scaled back. Its error
// estimate is returned as the route gave it.
Result<ClosedForm> route_in_arc_units(Route route, const Vec6& state, double time, double mu) {
    const auto arc = to_units(state, nullptr, time, mu, arc_units(state, mu));
    if (!arc) return CoreError::overflow("propagate_universal");
    ORVIK_TRY(ClosedForm out, route(arc->state, arc->time, arc->mu));
    ORVIK_TRY(out.state, ensure_finite_state("propagate_universal", from_units(out.state, arc->units)));
    return out;
}

double vouched_bound(const ClosedForm& other, const Vec6& state) {
    const Vec6& o = other.state;
    // dr and dv are relative to the other route's vectors. With dr = 1e-9, dv = 3e-9 and the
    // other's relative bound 2e-10, the bound is 3.2e-9.
    const double dr = norm3(state[0] - o[0], state[1] - o[1], state[2] - o[2]) / norm3(o[0], o[1], o[2]);
    const double dv = norm3(state[3] - o[3], state[4] - o[4], state[5] - o[5]) / norm3(o[3], o[4], o[5]);
    return std::max(dr, dv) + other.error.relative();
}

std::optional<Settled> handed_over(const Result<ClosedForm>& own, std::initializer_list<Route> others,
                                   const Vec6& state, double time, double mu) {
    // Routes are tried in the order given, and the first accepted one settles the result; later
    // routes are never run. Where that route fails to vouch for the caller's own state, its own
    // state replaces it.
    for (auto route : others) {
        auto other = route_in_arc_units(route, state, time, mu);
        if (!(other.ok() && other.value().error.accepted())) continue;
        if (own.ok()) {
            const double bound = vouched_bound(other.value(), own.value().state);
            // The caller's own state is kept only where the other route's distance plus its bound
            // stays within ACCEPTED_ESTIMATE.
            if (bound <= ACCEPTED_ESTIMATE) return Settled{own.value().state, bound};
        }
        return Settled{other.value().state, other.value().error.relative()};
    }
    return std::nullopt;
}

CoreError unresolved(const char* context, const char* method, const ErrorEstimate& error) {
    // A method whose name starts with 'e' takes the elements' wording. Any dominant part other
    // than ENERGY or SUMS falls to the anomaly wording.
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
    // For the elements route, the reason is the same whatever the failure's kind.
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
                // Kinds outside these four are returned unchanged, not turned into an unresolved
                // error.
                return failure;
        }
    }
    reason += UNRESOLVED_ENDING;
    return CoreError::unresolved(context, std::move(reason));
}

}  // namespace orvik::closed_form
