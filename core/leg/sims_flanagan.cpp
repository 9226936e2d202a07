/*
 * Builds and evaluates Sims-Flanagan low-thrust legs: checked constructors for equal-length or
 * given segment durations, and the mismatch between a forward half propagated from departure and a
 * backward half propagated from arrival, meeting after forward_segment_count segments. Each half
 * alternates Kepler coasts with impulses at segment midpoints that change the mass by the rocket
 * equation. The Jacobian path carries a 7 x (3n + 8) sensitivity matrix through the same sequence;
 * legs of extreme scale are solved in their own units and scaled back. Throttle-norm constraints
 * and per-leg batch wrappers over run_batch complete the set.
 */
#include "sims_flanagan.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "../astro/propagation/propagation.hpp"
#include "../astro/propagation/stm.hpp"
#include "../batch.hpp"
#include "../math/finite.hpp"

namespace orvik {

namespace {

// Context names used in the overflow errors raised below.
constexpr const char* kEndpointRadius = "Sims-Flanagan endpoint radius";
constexpr const char* kImpulse = "Sims-Flanagan impulse";
constexpr const char* kHalfLeg = "Sims-Flanagan half leg";
constexpr const char* kMismatch = "Sims-Flanagan mismatch";
constexpr const char* kImpulseSensitivities = "Sims-Flanagan impulse sensitivities";
constexpr const char* kMismatchJacobian = "Sims-Flanagan mismatch Jacobian";

// Empty throttles, then the first non-finite component (rows in order).
Status check_throttles(const std::vector<Vec3>& throttles) {
    // The emptiness check comes first, so an empty list reports the segment requirement rather
    // than a finiteness error.
    if (throttles.empty()) return CoreError::invalid_argument("throttles", "at least one segment is required");
    return require_finite(throttles, "throttles");
}

// The checks shared by every constructor: both endpoints, the scalars, the throttles.
Result<SimsFlanaganParameters> check_leg_inputs(const SimsFlanaganEndpoint& departure,
                                                const std::vector<Vec3>& throttles,
                                                const SimsFlanaganEndpoint& arrival,
                                                const SimsFlanaganParameters& raw) {
    // The checks run in this order and the first failure is returned: departure, arrival, the five
    // scalars, then the throttles.
    ORVIK_CHECK(check_sims_flanagan_endpoint(departure));
    ORVIK_CHECK(check_sims_flanagan_endpoint(arrival));
    ORVIK_TRY(const SimsFlanaganParameters parameters,
              validate_low_thrust_parameters(raw.time_of_flight, raw.maximum_thrust, raw.exhaust_velocity, raw.mu,
                                             raw.cut));
    ORVIK_CHECK(check_throttles(throttles));
    return parameters;
}

// Replaces position and velocity by the Kepler coast of `h`; the mass is kept.
Status coast(Vec7& state, double h, double mu) {
    // Only components 0 to 5 go to the Kepler propagator; component 6, the mass, is untouched.
    const Vec6 rv{state[0], state[1], state[2], state[3], state[4], state[5]};
    ORVIK_TRY(const Vec6 next, propagate_lagrangian_state(rv, h, mu));
    for (std::size_t i = 0; i < 6; ++i) state[i] = next[i];
    return ok_status();
}

// The impulse at the middle of a segment, computed from the mass carried now.
Status impulse(Vec7& state, const Vec3& u, double duration, const SimsFlanaganParameters& parameters, double s) {
    // L = T duration / m uses the mass held before this impulse. Example: T = 1, duration = 10, m
    // = 100 gives L = 0.1.
    const double m = state[6];
    const double L = (parameters.maximum_thrust * duration) / m;
    const double dvx = u[0] * L;
    const double dvy = u[1] * L;
    const double dvz = u[2] * L;
    state[3] = state[3] + s * dvx;
    state[4] = state[4] + s * dvy;
    state[5] = state[5] + s * dvz;
    const double magnitude = std::sqrt(dvz * dvz + (dvx * dvx + dvy * dvy));
    // s > 0 (forward) spends mass: m e^(-|dv|/c); otherwise the mass grows by e^(|dv|/c). With
    // |dv| = 0.1 and c = 1, 100 becomes about 90.48 going forward.
    if (s > 0.0)
        state[6] = m * std::exp(-magnitude / parameters.exhaust_velocity);
    else
        state[6] = m * std::exp(magnitude / parameters.exhaust_velocity);
    // Covers all seven components, the new mass included.
    if (!all_finite(state)) return CoreError::overflow(kImpulse);
    return ok_status();
}

// Applies op to each leg by its index through run_batch with the given worker count.
template <class Leg, class Out, class Op>
Result<std::vector<Out>> leg_batch(std::span<const Leg> legs, std::uint64_t workers, Op op) {
    return run_batch<Out>(legs.size(), workers, [&](std::size_t i) -> Result<Out> { return op(legs[i]); });
}

}  // namespace

// The endpoint's six-component state with its mass appended as component 6.
Vec7 sims_flanagan_endpoint_state(const SimsFlanaganEndpoint& endpoint) {
    const Vec6& s = endpoint.state;
    return Vec7{s[0], s[1], s[2], s[3], s[4], s[5], endpoint.mass};
}

Status check_sims_flanagan_endpoint(const SimsFlanaganEndpoint& endpoint) {
    const Vec6& s = endpoint.state;
    ORVIK_CHECK(require_finite(s, "state"));
    // The squared radius, summed as (x^2 + y^2) + z^2, goes to check_squared_distance only after
    // the state is known to be finite.
    const double r2 = (s[0] * s[0] + s[1] * s[1]) + s[2] * s[2];
    ORVIK_CHECK(check_squared_distance(r2, kEndpointRadius));
    if (!std::isfinite(endpoint.mass)) return CoreError::non_finite("mass");
    // The mass is known to be finite here, so this test only rejects zero and negative values.
    if (!(endpoint.mass > 0.0)) return CoreError::invalid_argument("mass", "must be greater than zero");
    return ok_status();
}

Result<SimsFlanaganParameters> validate_low_thrust_parameters(double time_of_flight, double maximum_thrust,
                                                              double exhaust_velocity, double mu, double cut) {
    if (!std::isfinite(time_of_flight)) return CoreError::non_finite("time_of_flight");
    // Zero is allowed for the time of flight and the maximum thrust; the exhaust velocity and mu
    // must be strictly positive.
    if (!(time_of_flight >= 0.0))
        return CoreError::invalid_argument("time_of_flight", "must be greater than or equal to zero");
    if (!std::isfinite(maximum_thrust)) return CoreError::non_finite("maximum_thrust");
    if (!(maximum_thrust >= 0.0))
        return CoreError::invalid_argument("maximum_thrust", "must be greater than or equal to zero");
    if (!std::isfinite(exhaust_velocity)) return CoreError::non_finite("exhaust_velocity");
    if (!(exhaust_velocity > 0.0)) return CoreError::invalid_argument("exhaust_velocity", "must be greater than zero");
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
    if (!std::isfinite(cut)) return CoreError::non_finite("cut");
    // Both ends are allowed: cut = 0 puts every segment in the backward half and cut = 1 puts
    // every segment in the forward half.
    if (!(cut >= 0.0 && cut <= 1.0)) return CoreError::invalid_argument("cut", "must lie in 0..=1");
    return SimsFlanaganParameters{time_of_flight, maximum_thrust, exhaust_velocity, mu, cut};
}

// The fractional part is dropped: cut = 0.5 with 5 segments gives 2.5, so the forward half gets 2
// segments.
std::uint64_t sims_flanagan_forward_segment_count(double cut, std::size_t segments) {
    const double product = cut * static_cast<double>(segments);
    // cut lies in [0, 1], so the product lies in [0, segments].
    return static_cast<std::uint64_t>(std::trunc(product));
}

Result<SimsFlanaganLeg> new_sims_flanagan_leg(const SimsFlanaganEndpoint& departure, std::vector<Vec3> throttles,
                                              const SimsFlanaganEndpoint& arrival,
                                              const SimsFlanaganParameters& parameters) {
    ORVIK_TRY(const SimsFlanaganParameters checked, check_leg_inputs(departure, throttles, arrival, parameters));
    const std::uint64_t k = sims_flanagan_forward_segment_count(checked.cut, throttles.size());
    return SimsFlanaganLeg{std::move(throttles), departure, arrival, checked, k};
}

Result<SimsFlanaganAlphaLeg> new_sims_flanagan_leg_with_durations(const SimsFlanaganEndpoint& departure,
                                                                  std::vector<Vec3> throttles,
                                                                  std::vector<double> segment_durations,
                                                                  const SimsFlanaganEndpoint& arrival,
                                                                  const SimsFlanaganParameters& parameters) {
    ORVIK_TRY(const SimsFlanaganParameters checked, check_leg_inputs(departure, throttles, arrival, parameters));
    // Durations are checked only after the shared inputs pass, so an empty throttle list reports
    // that error first.
    if (segment_durations.size() != throttles.size())
        return CoreError::dimension_mismatch(throttles.size(), segment_durations.size());
    for (double d : segment_durations) {
        if (!std::isfinite(d)) return CoreError::non_finite("segment_durations");
        // Zero durations are accepted; -0.0 passes as well, since -0.0 < 0.0 is false.
        if (d < 0.0) return CoreError::invalid_argument("segment_durations", "must be greater than or equal to zero");
    }
    const std::uint64_t k = sims_flanagan_forward_segment_count(checked.cut, throttles.size());
    return SimsFlanaganAlphaLeg{std::move(throttles), std::move(segment_durations), departure, arrival, checked, k};
}

Result<SimsFlanaganAlphaLeg> sims_flanagan_from_time_weights(const SimsFlanaganEndpoint& departure,
                                                             std::vector<Vec3> throttles,
                                                             std::vector<double> time_weights,
                                                             const SimsFlanaganEndpoint& arrival,
                                                             const SimsFlanaganParameters& parameters) {
    for (double w : time_weights) {
        if (!std::isfinite(w)) return CoreError::non_finite("time_weights");
        // Weights must be finite and strictly positive. An empty list passes here and is then
        // rejected by the throttle or size checks of the constructor.
        if (!(w > 0.0)) return CoreError::invalid_argument("time_weights", "must be greater than zero");
    }
    // Starting from -0.0, the additive identity for every double, leaves any sum of positive
    // weights unchanged.
    double sum = -0.0;
    for (double w : time_weights) sum += w;
    // Finite weights can still sum to infinity, and that case is reported as an overflow.
    if (!std::isfinite(sum)) return CoreError::overflow("Sims-Flanagan time-weight normalization");
    // Each weight becomes its share of the time of flight. Weights 1 and 3 with a time of flight
    // of 8 give durations 2 and 6.
    for (double& w : time_weights) w = parameters.time_of_flight * (w / sum);
    return new_sims_flanagan_leg_with_durations(departure, std::move(throttles), std::move(time_weights), arrival,
                                                parameters);
}

Result<Vec7> sims_flanagan_half_leg(const Vec7& endpoint, std::span<const Vec3> throttles,
                                    std::span<const double> durations, const SimsFlanaganParameters& parameters,
                                    std::uint64_t forward_segment_count, bool forward) {
    const std::size_t n = throttles.size();
    // Durations beyond the throttle count are ignored.
    if (durations.size() < n) return CoreError::dimension_mismatch(n, durations.size());
    if (forward_segment_count > n)
        return CoreError::invalid_argument("forward_segment_count", "must not exceed the segment count");
    const std::size_t k = static_cast<std::size_t>(forward_segment_count);
    const double mu = parameters.mu;
    Vec7 state = endpoint;
    if (forward) {
        // With no forward segments the departure is the forward half's end, mass included.
        if (k == 0) return endpoint;
        // The sequence is: half of segment 0, the impulse at the middle of segment i, then the
        // coast to the middle of segment i + 1, or a half segment to the boundary after the last
        // impulse. For durations 2 and 4 with k = 2 the coasts are 1, 3 and 2, which sum to 6.
        ORVIK_CHECK(coast(state, durations[0] * 0.5, mu));
        for (std::size_t i = 0; i < k; ++i) {
            ORVIK_CHECK(impulse(state, throttles[i], durations[i], parameters, 1.0));
            const double h = i + 1 < k ? (durations[i] + durations[i + 1]) * 0.5 : durations[k - 1] * 0.5;
            ORVIK_CHECK(coast(state, h, mu));
        }
    } else {
        // With every segment forward, the arrival is the backward half's end.
        if (k == n) return endpoint;
        ORVIK_CHECK(coast(state, (-durations[n - 1]) * 0.5, mu));
        // j runs from n - 1 down to k. The post-decrement test also ends the loop cleanly when k =
        // 0.
        for (std::size_t j = n; j-- > k;) {
            ORVIK_CHECK(impulse(state, throttles[j], durations[j], parameters, -1.0));
            // For n = 3, k = 1 and durations d, the coasts are -d2/2, -(d2 + d1)/2 and -d1/2, and
            // they end at the boundary after segment 0.
            const double h = j > k ? (durations[j] + durations[j - 1]) * (-0.5) : durations[k] * (-0.5);
            ORVIK_CHECK(coast(state, h, mu));
        }
    }
    // The mass was already checked inside every impulse, so only position and velocity are checked
    // here.
    if (!all_finite(std::span<const double>(state.data(), 6))) return CoreError::overflow(kHalfLeg);
    return state;
}

Result<Vec7> sims_flanagan_mismatch(const Vec7& departure, const Vec7& arrival, std::span<const Vec3> throttles,
                                    std::span<const double> durations, const SimsFlanaganParameters& parameters,
                                    std::uint64_t forward_segment_count) {
    ORVIK_TRY(const Vec7 forward,
              sims_flanagan_half_leg(departure, throttles, durations, parameters, forward_segment_count, true));
    ORVIK_TRY(const Vec7 backward,
              sims_flanagan_half_leg(arrival, throttles, durations, parameters, forward_segment_count, false));
    Vec7 delta;
    // The components are forward minus backward, mass included; all seven are zero when the two
    // halves meet.
    for (std::size_t i = 0; i < 7; ++i) delta[i] = forward[i] - backward[i];
    if (!all_finite(delta)) return CoreError::overflow(kMismatch);
    return delta;
}

Result<Vec7> sims_flanagan_mismatch_constraints(const SimsFlanaganLeg& leg) {
    const std::size_t n = leg.throttles.size();
    // Equal durations of time_of_flight / n. The constructors reject an empty throttle list, so n
    // is at least 1 for legs built through them.
    const double dt = leg.parameters.time_of_flight / static_cast<double>(n);
    const std::vector<double> durations(n, dt);
    return sims_flanagan_mismatch(sims_flanagan_endpoint_state(leg.departure),
                                  sims_flanagan_endpoint_state(leg.arrival), leg.throttles, durations,
                                  leg.parameters, leg.forward_segment_count);
}

Result<Vec7> sims_flanagan_alpha_mismatch_constraints(const SimsFlanaganAlphaLeg& leg) {
    return sims_flanagan_mismatch(sims_flanagan_endpoint_state(leg.departure),
                                  sims_flanagan_endpoint_state(leg.arrival), leg.throttles, leg.segment_durations,
                                  leg.parameters, leg.forward_segment_count);
}

// ---------------------------------------------------------------------------
// Sensitivities

SimsFlanaganSensitivities sims_flanagan_sensitivity_seed(std::size_t segments) {
    // The columns are the 7 endpoint components, then 3 per throttle, then the time of flight: 3n
    // + 8, so 14 for n = 2. The first 7 columns start as the identity.
    const std::size_t columns = 3 * segments + 8;
    SimsFlanaganSensitivities s;
    for (std::size_t r = 0; r < 7; ++r) {
        s[r].assign(columns, 0.0);
        s[r][r] = 1.0;
    }
    return s;
}

Status sims_flanagan_coast_sensitivities(Vec7& state, SimsFlanaganSensitivities& sensitivities, double h,
                                         double eta, double mu) {
    const Vec6 rv{state[0], state[1], state[2], state[3], state[4], state[5]};
    // Phi is the 6 x 6 transition matrix of the coast. The mass row of the sensitivities is left
    // unchanged, as the mass is in a coast.
    ORVIK_TRY(const StatePropagationWithStm propagated, state_transition_matrix_lagrangian(rv, h, mu));
    const Vec6& x = propagated.state;
    const Mat6& phi = propagated.stm;
    // rho = |r|^3 at the end of the coast, so rate is the two-body derivative (v, -mu r / |r|^3)
    // there.
    const double rho = std::pow((x[0] * x[0] + x[1] * x[1]) + x[2] * x[2], 1.5);
    const double q = -mu / rho;
    const Vec6 rate{x[3], x[4], x[5], x[0] * q, x[1] * q, x[2] * q};

    // Column by column: the six incoming values of a column are read before
    // any of them is overwritten.
    const std::size_t columns = sensitivities[0].size();
    for (std::size_t c = 0; c < columns; ++c) {
        double incoming[6];
        // Copying the column first keeps the product Phi times the old column from reading entries
        // that have already been updated.
        for (std::size_t b = 0; b < 6; ++b) incoming[b] = sensitivities[b][c];
        for (std::size_t a = 0; a < 6; ++a) {
            double sum = phi[a][0] * incoming[0];
            for (std::size_t b = 1; b < 6; ++b) sum = sum + phi[a][b] * incoming[b];
            sensitivities[a][c] = sum;
        }
    }
    const std::size_t time_column = columns - 1;
    for (std::size_t a = 0; a < 6; ++a)
        sensitivities[a][time_column] = eta * rate[a] + sensitivities[a][time_column];
    for (std::size_t i = 0; i < 6; ++i) state[i] = x[i];
    return ok_status();
}

Status sims_flanagan_impulse_sensitivities(Vec7& state, SimsFlanaganSensitivities& sensitivities,
                                           const Vec3& throttle, std::size_t segment, double dt, double tau,
                                           double maximum_thrust, double exhaust_velocity, double s) {
    const double m = state[6];
    // L = dt T / m, so dL/dp = tau_p T / m - (dt T / m^2) dm/dp; the second term is
    // mass_coefficient times dm.
    const double L = (dt * maximum_thrust) / m;
    const Vec3 dv{L * throttle[0], L * throttle[1], L * throttle[2]};
    const double E = (dv[0] * dv[0] + dv[1] * dv[1]) + dv[2] * dv[2];
    const double F = std::sqrt(E);
    const double G = std::exp((-(s * F)) / exhaust_velocity);
    const double next_mass = m * G;
    // f = d(next_mass)/d|dv| = (-s / c) m G.
    const double f = (-s / exhaust_velocity) * next_mass;
    const double mass_coefficient = (dt * maximum_thrust) / (m * m);

    const std::size_t columns = sensitivities[0].size();
    const std::size_t time_column = columns - 1;
    // The three columns of this segment's own throttle, where dv_j also depends directly on u_j
    // with slope L.
    const std::size_t first_own = 7 + 3 * segment;
    std::vector<double>& mass_row = sensitivities[6];
    for (std::size_t p = 0; p < columns; ++p) {
        // Each column depends only on its own incoming mass derivative.
        const double dm = mass_row[p];
        // Only the time column carries tau, the derivative of dt by the time-of-flight variable.
        const double tau_p = p == time_column ? tau : 0.0;
        const double dL = (tau_p * maximum_thrust) / m - mass_coefficient * dm;
        double g[3];
        for (std::size_t j = 0; j < 3; ++j) {
            g[j] = p == first_own + j ? L + throttle[j] * dL : throttle[j] * dL;
            sensitivities[3 + j][p] = s * g[j] + sensitivities[3 + j][p];
        }
        // The new mass derivative is G dm + f d|dv|, with d|dv| = dv . g / |dv|. When dv = 0 that
        // term is taken as zero, so no 0/0 is formed.
        if (E != 0.0)
            mass_row[p] = (((dv[0] * g[0] + dv[1] * g[1]) + dv[2] * g[2]) / F) * f + G * dm;
        else
            mass_row[p] = f * 0.0 + G * dm;
    }
    // The state is advanced only after every column, because the loop above needs the mass from
    // before the impulse.
    for (std::size_t j = 0; j < 3; ++j) state[3 + j] = s * dv[j] + state[3 + j];
    state[6] = next_mass;
    if (!all_finite(state)) return CoreError::overflow(kImpulseSensitivities);
    return ok_status();
}

Result<std::pair<Vec7, SimsFlanaganSensitivities>> sims_flanagan_half_leg_sensitivities(
    const Vec7& endpoint, std::span<const Vec3> throttles, std::size_t segments,
    const SimsFlanaganParameters& parameters, std::uint64_t forward_segment_count, bool forward,
    SimsFlanaganSensitivities sensitivities, double dt, double tau) {
    const std::size_t n = segments;
    // `segments` sets n; only the first n throttles are used.
    if (throttles.size() < n) return CoreError::dimension_mismatch(n, throttles.size());
    if (forward_segment_count > n)
        return CoreError::invalid_argument("forward_segment_count", "must not exceed the segment count");
    const std::size_t k = static_cast<std::size_t>(forward_segment_count);
    const double mu = parameters.mu;
    const double T = parameters.maximum_thrust;
    const double c = parameters.exhaust_velocity;
    Vec7 state = endpoint;
    if (forward) {
        // With nothing to propagate, the half-leg returns the endpoint and the sensitivities
        // unchanged.
        if (k == 0) return std::pair{state, std::move(sensitivities)};
        const double s = 1.0;
        // Every coast is dt times a fraction, so its eta is tau times that same fraction, s
        // included.
        ORVIK_CHECK(sims_flanagan_coast_sensitivities(state, sensitivities, (s * dt) * 0.5, (s * tau) * 0.5, mu));
        for (std::size_t i = 0; i < k; ++i) {
            ORVIK_CHECK(sims_flanagan_impulse_sensitivities(state, sensitivities, throttles[i], i, dt, tau, T, c, s));
            // Full-segment coasts join two midpoints; only the final coast to the boundary is a
            // half segment.
            const double D = i + 1 == k ? 0.5 : 1.0;
            ORVIK_CHECK(sims_flanagan_coast_sensitivities(state, sensitivities, dt * D, tau * D, mu));
        }
    } else {
        if (k == n) return std::pair{state, std::move(sensitivities)};
        const double s = -1.0;
        ORVIK_CHECK(sims_flanagan_coast_sensitivities(state, sensitivities, (s * dt) * 0.5, (s * tau) * 0.5, mu));
        for (std::size_t j = n; j-- > k;) {
            ORVIK_CHECK(sims_flanagan_impulse_sensitivities(state, sensitivities, throttles[j], j, dt, tau, T, c, s));
            // j == k is the last segment of the backward half, whose closing coast reaches the
            // boundary.
            const double D = j == k ? 0.5 : 1.0;
            ORVIK_CHECK(sims_flanagan_coast_sensitivities(state, sensitivities, D * (-dt), D * (-tau), mu));
        }
    }
    return std::pair{state, std::move(sensitivities)};
}

namespace {

constexpr const char* kJacobianInOwnUnits =
    "Sims-Flanagan mismatch Jacobian (a value of the leg leaves double's range in its own units)";
constexpr const char* kJacobianInCallersUnits =
    "Sims-Flanagan mismatch Jacobian (a block of it leaves double's range in the caller's units)";

// The Jacobian of a leg in the units it is given in.
Result<SimsFlanaganJacobian> mismatch_jacobian_as_given(const SimsFlanaganLeg& leg) {
    const std::size_t n = leg.throttles.size();
    const double dt = leg.parameters.time_of_flight / static_cast<double>(n);
    // dt = time_of_flight * tau, so tau is the derivative of each segment length by the time of
    // flight.
    const double tau = 1.0 / static_cast<double>(n);
    ORVIK_TRY(auto forward, sims_flanagan_half_leg_sensitivities(
                                sims_flanagan_endpoint_state(leg.departure), leg.throttles, n, leg.parameters,
                                leg.forward_segment_count, true, sims_flanagan_sensitivity_seed(n), dt, tau));
    ORVIK_TRY(auto backward, sims_flanagan_half_leg_sensitivities(
                                 sims_flanagan_endpoint_state(leg.arrival), leg.throttles, n, leg.parameters,
                                 leg.forward_segment_count, false, sims_flanagan_sensitivity_seed(n), dt, tau));
    const SimsFlanaganSensitivities& sf = forward.second;
    const SimsFlanaganSensitivities& sb = backward.second;

    SimsFlanaganJacobian out;
    const std::size_t controls = 3 * n;
    for (std::size_t r = 0; r < 7; ++r) {
        for (std::size_t c = 0; c < 7; ++c) {
            out.departure[r][c] = sf[r][c];
            // The backward half enters the mismatch with a minus sign, so its endpoint block is
            // negated.
            out.arrival[r][c] = -sb[r][c];
        }
        std::vector<double>& row = out.control_time[r];
        row.resize(controls + 1);
        // The control rows are the throttle columns 7 ... 7 + 3n - 1 followed by the time column
        // at index 3n + 7.
        for (std::size_t c = 0; c < controls; ++c) row[c] = sf[r][7 + c] - sb[r][7 + c];
        row[controls] = sf[r][controls + 7] - sb[r][controls + 7];
    }
    // Non-finite control or time entries are reported as overflow.
    ORVIK_CHECK(require_finite(out.control_time, kMismatchJacobian, CoreError::overflow));
    return out;
}

// The units a leg measures itself in: lengths in 2^length (the departure's largest position
// component lies in [1, 2) there) and times in 2^time (mu lies in [1/2, 2) there, so speeds are
// those of its orbits); masses keep the caller's unit.
struct LegUnits {
    // Exponent of the length unit.
    int length;
    // Exponent of the time unit.
    int time;
};

LegUnits leg_units(const SimsFlanaganLeg& leg) {
    const Vec6& s = leg.departure.state;
    // If the largest position component is 5, ilogb gives 2, so the unit is 4 and 5/4 = 1.25 lies
    // in [1, 2).
    const int length = std::ilogb(largest_magnitude(&s[0]));
    // floor((3 L - M) / 2) (an arithmetic shift rounds down).
    return LegUnits{length, (3 * length - std::ilogb(leg.parameters.mu)) >> 1};
}

// Exponent of the unit of state component i (position, velocity, mass).
int state_exponent(std::size_t i, LegUnits units) {
    return i < 3 ? units.length : i < 6 ? units.length - units.time : 0;
}

// A leg measured in `units`. Exact, but for a value too small to carry there (rounded into or
// below the subnormal range: a change of at most 2^-1075 of the units); an overflow where a value
// leaves double's range there (a leg whose own proportions double cannot hold).
Result<SimsFlanaganLeg> leg_in_units(const SimsFlanaganLeg& leg, LegUnits units) {
    SimsFlanaganLeg out = leg;
    for (SimsFlanaganEndpoint* endpoint : {&out.departure, &out.arrival})
        for (std::size_t i = 0; i < 6; ++i)
            endpoint->state[i] = std::ldexp(endpoint->state[i], -state_exponent(i, units));
    SimsFlanaganParameters& p = out.parameters;
    // Each scalar is divided by its unit: time T; thrust mass * length / time^2 with the mass unit
    // unchanged; exhaust velocity length / time; mu length^3 / time^2.
    p.time_of_flight = std::ldexp(p.time_of_flight, -units.time);
    p.maximum_thrust = std::ldexp(p.maximum_thrust, 2 * units.time - units.length);
    p.exhaust_velocity = std::ldexp(p.exhaust_velocity, units.time - units.length);
    p.mu = std::ldexp(p.mu, 2 * units.time - 3 * units.length);
    // mu is not checked: the choice of time unit puts it in [1/2, 2).
    if (!all_finite(out.departure.state) || !all_finite(out.arrival.state) || !std::isfinite(p.time_of_flight) ||
        !std::isfinite(p.maximum_thrust) || !std::isfinite(p.exhaust_velocity))
        return CoreError::overflow(kJacobianInOwnUnits);
    return out;
}

// Rows [r0, r1) by columns [c0, c1) of `rows`, a block of one unit, times 2^exponent: an overflow
// where an entry leaves double's range, or where the block's largest entry falls below 2^-1050,
// where rounding into the subnormal range (at most 2^-1075 an entry) would move the block by more
// than 2^-25 of itself.
template <class Rows>
Status scale_block(Rows& rows, std::size_t r0, std::size_t r1, std::size_t c0, std::size_t c1, int exponent) {
    // largest is measured before scaling and scaled after it. A block that is all zero passes the
    // final test.
    double largest = 0.0, scaled = 0.0;
    for (std::size_t r = r0; r < r1; ++r) {
        for (std::size_t c = c0; c < c1; ++c) {
            double& value = rows[r][c];
            largest = std::max(largest, std::fabs(value));
            value = std::ldexp(value, exponent);
            if (!std::isfinite(value)) return CoreError::overflow(kJacobianInCallersUnits);
            scaled = std::max(scaled, std::fabs(value));
        }
    }
    if (largest > 0.0 && scaled < CARRIED_SIZE) return CoreError::overflow(kJacobianInCallersUnits);
    return ok_status();
}

// A Jacobian of a leg measured in `units`, in the caller's units: the derivative of a mismatch
// component of unit 2^a by a variable of unit 2^b is scaled by 2^(a - b), block by block.
Status scale_jacobian_back(SimsFlanaganJacobian& j, LegUnits units) {
    // Each control row holds the 3n throttle columns followed by one time column.
    const std::size_t controls = j.control_time[0].size() - 1;
    // Row and column groups are position 0-2, velocity 3-5 and mass 6; the fourth entry ends the
    // mass group.
    constexpr std::size_t group_start[4] = {0, 3, 6, 7};
    for (std::size_t g = 0; g < 3; ++g) {
        const std::size_t r0 = group_start[g], r1 = group_start[g + 1];
        const int row = state_exponent(r0, units);
        for (std::size_t h = 0; h < 3; ++h) {
            const std::size_t c0 = group_start[h], c1 = group_start[h + 1];
            const int column = state_exponent(c0, units);
            // Example: the velocity-by-position block scales by 2^((L - T) - L) = 2^-T.
            ORVIK_CHECK(scale_block(j.departure, r0, r1, c0, c1, row - column));
            ORVIK_CHECK(scale_block(j.arrival, r0, r1, c0, c1, row - column));
        }
        // Throttles are pure numbers; the time of flight is a time.
        ORVIK_CHECK(scale_block(j.control_time, r0, r1, 0, controls, row));
        // The time-of-flight column divides by the time unit, hence row - T.
        ORVIK_CHECK(scale_block(j.control_time, r0, r1, controls, controls + 1, row - units.time));
    }
    return ok_status();
}

}  // namespace

Result<SimsFlanaganJacobian> sims_flanagan_mismatch_jacobian(const SimsFlanaganLeg& leg) {
    // The chain rule multiplies quantities of different units (|r|^3, |dv|^2, dv . d(dv)/dt, ...):
    // within 2^100 of the leg's own units for both lengths and times, each lies within 2^500 of
    // its value there, and the leg is computed as given. Beyond that, it is computed in its own
    // units and its Jacobian scaled back exactly.
    const LegUnits units = leg_units(leg);
    // Legs within 2^100 of their own units in both length and time are differentiated directly,
    // without the rescaling round trip.
    if (std::abs(units.length) <= 100 && std::abs(units.time) <= 100) [[likely]]
        return mismatch_jacobian_as_given(leg);
    ORVIK_TRY(const SimsFlanaganLeg own, leg_in_units(leg, units));
    ORVIK_TRY(SimsFlanaganJacobian out, mismatch_jacobian_as_given(own));
    ORVIK_CHECK(scale_jacobian_back(out, units));
    return out;
}

// ---------------------------------------------------------------------------
// Throttles

std::vector<double> sims_flanagan_throttle_constraints(std::span<const Vec3> throttles) {
    std::vector<double> out(throttles.size());
    for (std::size_t i = 0; i < throttles.size(); ++i) {
        const Vec3& u = throttles[i];
        // The result is |u|^2 - 1 for each segment, so it is 0 on the unit sphere; u = (0.6, 0.8,
        // 0) gives 0.
        out[i] = ((u[0] * u[0] + u[1] * u[1]) + u[2] * u[2]) + (-1.0);
    }
    return out;
}

std::vector<std::vector<double>> sims_flanagan_throttle_jacobian(std::span<const Vec3> throttles) {
    const std::size_t n = throttles.size();
    std::vector<std::vector<double>> out(n, std::vector<double>(3 * n, 0.0));
    for (std::size_t i = 0; i < n; ++i)
        for (std::size_t j = 0; j < 3; ++j) out[i][3 * i + j] = throttles[i][j] + throttles[i][j];
    return out;
}

// ---------------------------------------------------------------------------
// Batches

std::vector<double> sims_flanagan_throttle_constraints_batch_row(const SimsFlanaganLeg& leg) {
    // The constraint rows for the batch wrappers below.
    return sims_flanagan_throttle_constraints(leg.throttles);
}

std::vector<double> sims_flanagan_alpha_throttle_constraints_batch_row(const SimsFlanaganAlphaLeg& leg) {
    return sims_flanagan_throttle_constraints(leg.throttles);
}

Result<std::vector<Vec7>> sims_flanagan_mismatch_constraints_batch(std::span<const SimsFlanaganLeg> legs,
                                                                   std::uint64_t workers) {
    // The per-leg function is passed as a pointer; leg_batch hands each leg to it.
    return leg_batch<SimsFlanaganLeg, Vec7>(legs, workers, &sims_flanagan_mismatch_constraints);
}

Result<std::vector<Vec7>> sims_flanagan_alpha_mismatch_constraints_batch(
    std::span<const SimsFlanaganAlphaLeg> legs, std::uint64_t workers) {
    return leg_batch<SimsFlanaganAlphaLeg, Vec7>(legs, workers, &sims_flanagan_alpha_mismatch_constraints);
}

Result<std::vector<SimsFlanaganJacobian>> sims_flanagan_mismatch_jacobian_batch(
    std::span<const SimsFlanaganLeg> legs, std::uint64_t workers) {
    return leg_batch<SimsFlanaganLeg, SimsFlanaganJacobian>(legs, workers, &sims_flanagan_mismatch_jacobian);
}

Result<std::vector<std::vector<double>>> sims_flanagan_throttle_constraints_batch(
    std::span<const SimsFlanaganLeg> legs, std::uint64_t workers) {
    return leg_batch<SimsFlanaganLeg, std::vector<double>>(
        legs, workers, [](const SimsFlanaganLeg& leg) -> Result<std::vector<double>> {
            return sims_flanagan_throttle_constraints_batch_row(leg);
        });
}

Result<std::vector<std::vector<double>>> sims_flanagan_alpha_throttle_constraints_batch(
    std::span<const SimsFlanaganAlphaLeg> legs, std::uint64_t workers) {
    return leg_batch<SimsFlanaganAlphaLeg, std::vector<double>>(
        legs, workers, [](const SimsFlanaganAlphaLeg& leg) -> Result<std::vector<double>> {
            return sims_flanagan_alpha_throttle_constraints_batch_row(leg);
        });
}

Result<std::vector<std::vector<std::vector<double>>>> sims_flanagan_throttle_jacobian_batch(
    std::span<const SimsFlanaganLeg> legs, std::uint64_t workers) {
    return leg_batch<SimsFlanaganLeg, std::vector<std::vector<double>>>(
        legs, workers, [](const SimsFlanaganLeg& leg) -> Result<std::vector<std::vector<double>>> {
            return sims_flanagan_throttle_jacobian(leg.throttles);
        });
}

Result<std::vector<std::vector<std::vector<double>>>> sims_flanagan_alpha_throttle_jacobian_batch(
    std::span<const SimsFlanaganAlphaLeg> legs, std::uint64_t workers) {
    return leg_batch<SimsFlanaganAlphaLeg, std::vector<std::vector<double>>>(
        legs, workers, [](const SimsFlanaganAlphaLeg& leg) -> Result<std::vector<std::vector<double>>> {
            return sims_flanagan_throttle_jacobian(leg.throttles);
        });
}

}  // namespace orvik
