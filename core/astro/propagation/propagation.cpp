#include "propagation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <new>
#include <optional>
#include <string>

#include "../../batch.hpp"
#include "../anomalies.hpp"
#include "../elements.hpp"
#include "../kepler.hpp"
#include "../../math/constants.hpp"
#include "../../math/finite.hpp"
#include "closed_forms.hpp"

namespace orvik {

using namespace closed_form;

namespace {

// The element route loses accuracy in its anomaly conversions (E - e sin E, the half-angle
// tangent factor sqrt((1 - e) / (1 + e)) and their hyperbolic counterparts) as e nears one;
// 1 - e^2 is the quantity the exactly parabolic refusal already tests. It tracks that loss far
// better than the Lagrangian band's measure: a near-parabolic hyperbola far out on its asymptote has
// r0 >> |a| but keeps e near one. Measured against a 40-digit universal-variable solution (error
// of position over its length scale and of velocity over its speed scale), unit and 7000 km
// periapsis SI problems, e = 1 -/+ 1e-14 ... 1e-2, inclined and retrograde, true anomaly 0, 1 and
// -2 rad, times +/-0.03 to 3 in units of sqrt(rp^3 / mu): the element route is off by up to
// 5e-9 at 1 - e^2 from 3e-5 to 1e-4, and its last error above 1e-9 lies at 1 - e^2 = 1.43e-4
// (short times near periapsis); over 6000 random states (any orientation, true anomaly within
// +/-2.5 rad, the same times) it lies at 2.2e-4. From the band edge on, the largest error is
// 2.7e-10 on the grid and 4.1e-10 on the random states; inside the band the universal route is
// within 4e-15.
constexpr double KEPLERIAN_PARABOLIC_BAND = 3e-4;

// The first test of the element route on an ordinary ellipse, FIRST_TEST_MIN_E <= e <= 3/4: true,
// with the end's true anomaly, where it passes, which implies that the route's screen (in
// element_estimated) passes; false otherwise, and propagate_keplerian goes the whole way.
//
// The inequality. With s = 1 - e, A = a, c = n A, D = dm + dm_energy of the screen and rot its
// rotation, the screen's velocity test, times s^2 / c (v_hi = c (1 + e) / s, v_lo = c s / 2,
// per_m_vel = c / s^2), is D + EPS (8 (1 + e) s + 4 (1 + e) s^2 max(1, 1 / (1 - e^2))) + rot (1 + e) s
// <= ACC s^3 / 2, whose EPS term is at most 12 EPS ((1 + e) s = 1 - e^2 <= 1); its position test,
// times s / A (r_lo = A s, r_hi = A (1 + e)), is (1 + e) D + EPS (8 (1 - e^2) + 1.5 (1 + e)^2)
// + rot (1 - e^2) <= ACC s^2, whose left side is at most twice D + 12 EPS + rot (1 - e^2). Both pass
// where
//     U = D + 12 EPS + rot (1 - e^2) <= ACC s^3 / 2,   or, times s,   U s <= ACC s^4 / 2.
// The state is checked against the orbit, with g = 2^-44 for the rounding of a, e and of the check:
// A s (1 - g) <= r0 <= A (1 + e) (1 + g) (in squares, so R = r0 / A <= (1 + e)(1 + 2g) and
// A / r0 <= (1 + 2g) / s), and r0^2 v0^4 <= 4 mu^2 (so r v^2 / mu <= 2 + 2^-50, as on any ellipse;
// d_e = EPS (2 + 3 r v^2 / mu) <= 8.01 EPS). Then, term by term of D s (with 1 / (1 - e^2) <= 1 / s,
// a0_bound <= pi, a1_bound = pi, and (1 + e) s <= 1):
//     dm0_rounding s <= 2 pi EPS;   R da0_prior s = R (4 EPS a0 + 4 EPS R / (1 - e^2) + d_e / (1 - e^2)) s
//     <= (4 pi 1.01 + 8.02 + 8.02) EPS < 29 EPS;   dm_end_fixed s <= EPS |M| + 4 EPS (pi + 1) < EPS (|M| + 17);
//     r_hi dm_end_per_r s <= (1 + e) s (2^-51 + 4 EPS) pi < 19 EPS;
//     dm_energy s = 1.5 |n t| rho_prior s, rho_prior s <= EPS (3 + 4.01 (1 + 2g)) + 2 e d_e / (1 + e) < 16 EPS,
// so D s <= EPS (73 + |M| + 24 |n t|). In rot (1 - e^2) s: frame (1 - e^2) s as it stands;
// 2 EPS max(kappa^2, 1) (1 - e^2) s <= 2 EPS max(r v^2 / mu R, 1) < 8.1 EPS; and the turn
// d_e / e q_miss, where q = r0 / r_hi ... r0 / r_lo lies in [s (1 - 2g) / (1 + e), (1 + e)(1 + 2g) / s],
// so |1 - q^2| <= (4 e + 20 g) / s^2 exactly and, with the rounding of q and q^2 (q^2 <= 4.05 / s^2, to
// some twenty ulps), < (4 e + 20 g + 1e-14) / s^2 as computed: the turn times (1 - e^2) s is below
// d_e (1 + e) (4 + (20 g + 1e-14) / e) <= 8.01 EPS 2 (4 + 77) < 1300 EPS for e >= 2^-26. With 12 EPS s:
//     U s <= frame (1 - e^2) s + EPS (1400 + |M| + 24 |n t|),
// and the test asks this of ACC s^4 / 2 times 0.999, which leaves room for the rounding of both sides
// and of every term of the screen (a few tens of ulps). Outside its range of e, with the state off
// the orbit, or where a conversion fails, it does not pass.
constexpr double FIRST_TEST_MIN_E = 0x1p-26;
constexpr double FIRST_TEST_ORBIT_SLACK = 0x1p-44;
inline bool element_first_test(const Vec6& state, double time, double mu, const ClassicalElements& elements,
                               double& nu_end) {
    const double a = elements[0];
    const double e = elements[1];
    if (!(a > 0.0 && e >= FIRST_TEST_MIN_E && e <= 0.75)) return false;
    const double s = 1.0 - e;
    const double r0_squared = (state[0] * state[0] + state[1] * state[1]) + state[2] * state[2];
    const double v0_squared = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    const double r_lo = a * s * (1.0 - FIRST_TEST_ORBIT_SLACK);
    const double r_hi = a * (1.0 + e) * (1.0 + FIRST_TEST_ORBIT_SLACK);
    if (!(r0_squared >= r_lo * r_lo && r0_squared <= r_hi * r_hi &&
          (r0_squared * v0_squared) * v0_squared <= 4.0 * (mu * mu)))
        return false;
    auto m0 = true_to_mean_anomaly(elements[5], e);
    if (!m0.ok()) return false;
    // A mean motion that leaves double's range (an orbit of extreme proportions in these units):
    // the whole route decides then.
    const double n_squared = mean_motion_squared(mu, a);
    if (std::isnan(n_squared)) return false;
    const double n = std::sqrt(n_squared);
    const double m = m0.value() + time * n;
    auto nu1 = mean_to_true_anomaly(m, e);
    if (!nu1.ok()) return false;
    const double s2 = s * s;
    const double bound = element_frame(elements) * ((1.0 - e * e) * s) +
                         EPS * ((1400.0 + std::fabs(m)) + 24.0 * std::fabs(time * n));
    nu_end = nu1.value();
    return bound <= (0.5 * 0.999 * ACCEPTED_ESTIMATE) * (s2 * s2);
}

}  // namespace

Status validate_two_body_inputs(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(require_finite(state, "state"));
    if (!std::isfinite(time)) return CoreError::non_finite("time");
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
    if (position_at_origin(state)) return CoreError::singular_geometry("two_body_propagation");
    return ok_status();
}

Result<Vec6> ensure_finite_state(const char* context, const Vec6& values) {
    ORVIK_CHECK(require_finite(values, context, CoreError::overflow));
    return values;
}

// The first attempt in the caller's units; where it fails or its bound does not pass, the same
// route in the arc's own units (where those are the caller's, it fails again alike), then the others.
Result<Settled> closed_form::universal_settled(const Vec6& state, double time, double mu) {
    auto own = universal_route(state, time, mu);
    if (own.ok() && own.value().error.accepted()) return Settled{own.value().state, own.value().error.relative()};
    if (auto settled = handed_over(own, {&universal_route, &element_route_from_state, &lagrangian_route, &extended_route},
                                   state, time, mu))
        return *settled;
    if (!own.ok()) return unresolved_failure("propagate_universal", "universal", std::move(own).error());
    return unresolved("propagate_universal", "universal", own.value().error);
}

namespace {

Result<Vec6> universal_state(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const Settled settled, universal_settled(state, time, mu));
    return settled.state;
}

Result<Vec6> keplerian_state(const Vec6& state, double time, double mu);

}  // namespace

Result<Vec6> propagate_universal(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;
    return state_across_units<&universal_state>(state, time, mu, "propagate_universal");
}

Result<Vec6> propagate_keplerian(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;
    return state_across_units<&keplerian_state>(state, time, mu, "propagate_keplerian");
}

namespace {

// propagate_keplerian on validated inputs with a non-zero time.
Result<Vec6> keplerian_state(const Vec6& state, double time, double mu) {
    auto classical = cartesian_to_classical(state, mu, KEPLERIAN_LATITUDE_TOLERANCE);
    if (!classical.ok()) [[unlikely]] {
        // A geometry found singular or parabolic only because the angular momentum's products or
        // squares fell below the normal range is not the exact geometry refused. The arc's own units
        // decide, as for every value that leaves the range: where its elements can be formed there
        // (or are refused there as exact geometry), the error passes the arc on to them. Where they
        // cannot be formed there either, the angular momentum there lies below 2^-511 (the arc's
        // radius and circular speed being of order one): with a speed below 2^480 there, |1 - e^2|,
        // about h^2 max(2, v^2) < 2^-62, lies below the rounding of one, so the state is parabolic as
        // computed in any units and refused as such; a faster one (a near-straight hyperbola) is
        // that of universal variables, as in the near-parabolic band below.
        const auto range_singular = [](const CoreError& error) {
            return (error.kind() == ErrorKind::SingularGeometry || error.kind() == ErrorKind::InvalidArgument) &&
                   error.left_range();
        };
        if (!range_singular(classical.error())) return std::move(classical).error();
        const auto arc = to_units(state, nullptr, time, mu, arc_units(state, mu));
        if (arc) {
            auto own = cartesian_to_classical(arc->state, arc->mu, KEPLERIAN_LATITUDE_TOLERANCE);
            if (own.ok() || !range_singular(own.error())) return std::move(classical).error();
            const Vec6& s = arc->state;
            if (largest_magnitude(&s[3]) < 0x1p480)
                return CoreError::invalid_argument("state", "exactly parabolic states have no finite semi-major axis");
        }
        return universal_state(state, time, mu);
    }
    const ClassicalElements& elements = *classical;
    const double e = elements[1];
    if (double nu_end; element_first_test(state, time, mu, elements, nu_end)) {
        ClassicalElements end = elements;
        end[5] = nu_end;
        auto propagated = validated_classical_to_cartesian(end, mu);
        if (propagated.ok()) return propagated;
    }
    const bool near_parabolic = std::fabs(1.0 - e * e) < KEPLERIAN_PARABOLIC_BAND;
    auto own = near_parabolic ? universal_route(state, time, mu) : element_route(state, time, mu, elements);
    if (own.ok() && own.value().error.accepted()) return own.value().state;
    if (auto settled = handed_over(own, {near_parabolic ? &element_route_from_state : &universal_route, &lagrangian_route, &extended_route},
                                   state, time, mu))
        return settled->state;
    if (!own.ok())
        return unresolved_failure("propagate_keplerian", near_parabolic ? "universal" : "elements", std::move(own).error());
    return unresolved("propagate_keplerian", near_parabolic ? "universal" : "elements", own.value().error);
}

}  // namespace

Result<Rows<Vec6>> propagate_two_body_batch(std::span<const Vec6> states, std::span<const double> times,
                                            std::uint64_t workers, TwoBodyRowOperation op, double mu) {
    return run_rows_paired<Vec6>(states.size(), times.size(), workers,
                                 [&](std::size_t i) { return op(states[i], times[i], mu); });
}

Result<Rows<Vec6>> propagate_lagrangian_batch(std::span<const Vec6> states, std::span<const double> times,
                                              std::uint64_t workers, double mu) {
    return propagate_two_body_batch(states, times, workers, &propagate_lagrangian_state, mu);
}

Result<Rows<Vec6>> propagate_universal_batch(std::span<const Vec6> states, std::span<const double> times,
                                             std::uint64_t workers, double mu) {
    return propagate_two_body_batch(states, times, workers, &propagate_universal, mu);
}

Result<Rows<Vec6>> propagate_keplerian_batch(std::span<const Vec6> states, std::span<const double> times,
                                             std::uint64_t workers, double mu) {
    return propagate_two_body_batch(states, times, workers, &propagate_keplerian, mu);
}

Result<Rows<Vec6>> propagate_lagrangian_grid(const Vec6& state, std::span<const double> grid,
                                             std::uint64_t workers, double mu) {
    if (grid.empty()) return Rows<Vec6>{};
    const double t0 = grid[0];
    return run_rows<Vec6>(grid.size(), workers, [&](std::size_t i) {
        return propagate_lagrangian_state(state, grid[i] - t0, mu);
    });
}


}  // namespace orvik
