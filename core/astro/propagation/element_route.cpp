// Classical elements: the element route, its rounding bound (the anomaly conversions and the
// frame's acos), and the route from a state for the hand-over.
#include <algorithm>
#include <cmath>
#include <limits>

#include "../anomalies.hpp"
#include "../elements.hpp"
#include "../../math/constants.hpp"
#include "../../math/finite.hpp"
#include "propagation.hpp"
#include "closed_forms.hpp"

namespace orvik {

using namespace closed_form;

namespace {

// Acos loses its argument's relative rounding (a few eps) to 1/sin of its result, and at most
// sqrt(2 * 4 eps) next to 0 and pi: a bound of the error of an angle at distance d from a
// multiple of pi (from 1e-3 on, the bound at 1e-3).
double acos_rounding(double distance) {
    constexpr double scale = 4.0 * EPS * HALF_PI;
    constexpr double cap = 4.2e-8;
    return distance >= 1e-3 ? scale * 1e3 : std::min(scale / distance, cap);
}

}  // namespace

// The frame part of the element route's rotation error: acos of the inclination, node and
// periapsis arguments, and omega + nu against the argument of latitude.
double closed_form::element_frame(const ClassicalElements& elements) {
    const double i = elements[2], raan = elements[3], argp = elements[4];
    return (acos_rounding(std::min(i, PI - i)) +
            acos_rounding(std::min(std::min(raan, std::fabs(PI - raan)), TWO_PI - raan))) +
           acos_rounding(std::min(std::min(argp, std::fabs(PI - argp)), TWO_PI - argp)) +
           KEPLERIAN_LATITUDE_TOLERANCE;
}

namespace {

// The element route's error estimate (below), from its anomalies: M0, M = M0 + n t and the end's nu.
[[gnu::noinline]] Result<ClosedForm> element_estimated(const Vec6& state, double time, double mu, ClassicalElements elements,
                                                       double m0, double m, double n, double nu1);

}  // namespace

// Classical elements on validated inputs with a non-zero time, no hand-over.
Result<ClosedForm> closed_form::element_route(const Vec6& state, double time, double mu, ClassicalElements elements) {
    const double a = elements[0];
    const double e = elements[1];
    const double nu = elements[5];
    const double n_squared = mean_motion_squared(mu, a);
    if (std::isnan(n_squared)) return CoreError::overflow("propagate_keplerian");
    double m0, m, n, nu1;
    if (a > 0.0) {
        ORVIK_TRY(m0, true_to_mean_anomaly(nu, e));
        n = std::sqrt(n_squared);
        m = m0 + time * n;
        ORVIK_TRY(nu1, mean_to_true_anomaly(m, e));
    } else {
        ORVIK_TRY(m0, true_to_hyperbolic_mean(nu, e));
        n = std::sqrt(n_squared);
        m = m0 + time * n;
        ORVIK_TRY(nu1, hyperbolic_mean_to_true(m, e));
    }
    return element_estimated(state, time, mu, elements, m0, m, n, nu1);
}

namespace {

Result<ClosedForm> element_estimated(const Vec6& state, double time, double mu, ClassicalElements elements,
                                     double m0, double m, double n, double nu1) {
    const double a = elements[0];
    const double e = elements[1];
    const double nu = elements[5];

    // ---- Error estimate, in units of the mean anomaly M and of the eccentric (hyperbolic)
    // anomaly A, dM = (r / |a|) dA: an error dM at the end moves the state along the orbit by
    // |v| dM / n, and its velocity by mu dM / (n r^2). The elements come from h = r x v and the
    // eccentricity vector e = v x h / mu - r / r, each rounded to about eps of their terms: h to
    // eps r v (a relative kappa eps, kappa = r v / |h| >= 1), e to eps (1 + r v^2 / mu).
    const bool elliptic = a > 0.0;
    const double r0 = norm3(state[0], state[1], state[2]);
    const double v0_squared = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    const double abs_a = std::fabs(a);
    const double one_minus_e2 = 1.0 - e * e;
    const double abs_ome2 = std::fabs(one_minus_e2);
    const double p = one_minus_e2 * a;
    const double inv_abs_a = 1.0 / abs_a;
    const double inv_ome2 = 1.0 / abs_ome2;
    const double inv_p = inv_ome2 * inv_abs_a;  // to rounding, enough for a bound
    const double inv_r0 = 1.0 / r0;
    const double inv_e = 1.0 / e;
    const double rv2 = r0 * v0_squared / mu;  // r v^2 / mu
    const double kappa2 = rv2 * r0 * inv_p;   // kappa^2 = r^2 v^2 / (mu p)
    const double d_e = EPS * (2.0 + 3.0 * rv2);
    // a = p / (1 - e^2): the energy of the state (to a few eps of its terms), and the rounding of
    // e^2 against one (a relative 2 e de / |1 - e^2|).
    const double rho_state = EPS * (3.0 + (rv2 + 2.0) * abs_a * inv_r0);
    // Bounds of |A|: |M| >= |1 - e| |A| (ellipse, |A| <= pi), >= (e - 1) |H| (hyperbola, |H| < 710).
    const double one_e = std::fabs(1.0 - e);
    const double inv_one_e = 1.0 / one_e;
    const double a_cap = elliptic ? PI : 710.0;
    const double m_end = elliptic ? PI : std::fabs(m);
    const double a0_bound = std::min(std::fabs(m0) * inv_one_e, a_cap);
    const double a1_bound = std::min(m_end * inv_one_e, a_cap);
    // The start: nu -> A (the rounding of the tangent factor and of the arctanh's 1 - d near the
    // asymptote: a few eps of nu times dA/dnu = sqrt|1 - e^2| r / p), A -> M (its terms), and
    // the error of e at fixed nu (|dA/de| = |sin A| / |1 - e^2|; |e sinh H| <= |N| + |H|).
    // Hyperbola: d = sqrt((e - 1) / (e + 1)) tan(nu / 2) to 4.5 ulp, nu to an ulp, and
    // dH = dd / (1 - d) with 1 / (1 - d) <= (e^2 - 1) r / (e p): eps (2.25 (e^2 - 1) / e + sqrt(e^2 - 1)) r / p.
    const double nu_conversion = (elliptic ? 4.0 : 2.5 * abs_ome2 * inv_e + 1.5 * e) * (r0 * inv_p) * EPS;
    const double da0_rounding = EPS * 4.0 * a0_bound + nu_conversion;
    const double sin_a0 = elliptic ? 1.0 : std::fabs(m0) + a0_bound;
    const double dm0_rounding = 2.0 * EPS * (1.0 + e) * a0_bound;
    // The end: M = M0 + n t, the solver's tolerances (residual 2^-50 (|M| + 1), step 2^-51 max(|A|, 1)),
    // the last in A and so times r / |a| in M.
    const double dm_end_fixed = EPS * std::fabs(m) + 0x1p-50 * (m_end + 1.0);
    const double dm_end_per_r = (0x1p-51 * std::max(a1_bound, 1.0) + EPS * 4.0 * a1_bound) * inv_abs_a;
    const double time_n = std::fabs(time * n);
    // The orientation: acos of the inclination, node and periapsis arguments; the plane, tilted by
    // kappa eps; omega + nu against the argument of latitude. The periapsis direction, rounded
    // to de / e, turns omega and nu0 apart; the state keeps its argument of latitude, and the end
    // misses it by |1 - (r0 / r1)^2| of the turn.
    const double frame = element_frame(elements);
    const double direction = d_e * inv_e;
    const double rho_prior = rho_state + 2.0 * e * d_e * inv_ome2;
    const double da0_prior = da0_rounding + sin_a0 * d_e * inv_ome2;
    // A screen from the orbit alone, before the state is formed: its radius within [rp, ra]
    // (ellipse) or [rp, |a| (e + |N| + |H|)] (hyperbola), its speed within the speeds there
    // (v^2 = mu (2 / r -/+ 1 / |a|), with c = n |a| = sqrt(mu / |a|); sqrt(x) <= x for x >= 1 and
    // >= x for x <= 1), sqrt(mu / p) = c / sqrt|1 - e^2| <= c max(1, 1 / |1 - e^2|).
    bool screened;
    ErrorEstimate screen;
    {
        const double c = n * abs_a;
        const double r_lo = abs_a * one_e;
        const double r_hi = elliptic ? abs_a * (1.0 + e) : abs_a * ((e + std::fabs(m)) + a1_bound);
        const double v_factor = elliptic ? (1.0 + e) * inv_one_e : 1.0 + 2.0 * inv_one_e;  // v_hi / c
        const double v_hi = c * v_factor;
        const double v_lo = elliptic ? 0.5 * c * one_e : c;
        const double q_lo = r0 / r_hi, q_hi = r0 * inv_abs_a * inv_one_e;
        const double q_miss = std::max(std::fabs(1.0 - q_lo * q_lo), std::fabs(1.0 - q_hi * q_hi));
        const double dm = (dm0_rounding + r0 * inv_abs_a * da0_prior) + (dm_end_fixed + r_hi * dm_end_per_r);
        const double dm_energy = time_n * 1.5 * rho_prior;
        const double rotation = (frame + direction * q_miss) + 2.0 * EPS * std::max(kappa2, 1.0);
        const double per_m_vel = c * inv_one_e * inv_one_e;  // mu / (n rp^2)
        screen.radius = r_lo;
        screen.speed = v_lo;
        screen.position[KEPLER] = abs_a * v_factor * (dm + dm_energy);
        screen.position[SUMS] = EPS * (8.0 * r_hi + (1.5 + 1.5 * e) * (r_hi * r_hi) * inv_p) + rotation * r_hi;
        screen.velocity[KEPLER] = per_m_vel * (dm + dm_energy);
        screen.velocity[SUMS] = EPS * (8.0 * v_hi + 4.0 * (1.0 + e) * c * std::max(1.0, inv_ome2)) + rotation * v_hi;
        screened = screen.accepted();
    }
    elements[5] = nu1;
    ORVIK_TRY(const Vec6 propagated, validated_classical_to_cartesian(elements, mu));
    if (screened) return ClosedForm{propagated, screen};

    const double r1 = norm3(propagated[0], propagated[1], propagated[2]);
    const double v1 = norm3(propagated[3], propagated[4], propagated[5]);
    const double dm_end = dm_end_fixed + r1 * dm_end_per_r;
    const double q = r0 / r1;
    const double q_miss = std::fabs(1.0 - q * q);
    // The conversion back: the radius p / (1 + e cos nu) to eps (1 + e) r / p, the rest to a few eps.
    // (1 + e cos nu: the product, the cosine and nu itself (three ulps) round it to eps (1 + 1.5 e).)
    const double pos_back = EPS * (8.0 * r1 + (1.5 + 1.5 * e) * (r1 * r1) * inv_p);
    const double vel_back = EPS * (8.0 * v1 + 4.0 * (1.0 + e) * std::sqrt(mu * inv_p));
    const double pos_per_m = v1 / n;
    const double vel_per_m = mu / (n * r1 * r1);
    auto estimate = [&](double da0, double rho, double turn, double kappa) {
        const double dm = (dm0_rounding + (r0 / abs_a) * da0) + dm_end;
        const double dm_energy = time_n * 1.5 * rho;
        const double rotation = frame + turn + 2.0 * EPS * kappa;
        ErrorEstimate out;
        out.radius = r1;
        out.speed = v1;
        out.position[KEPLER] = pos_per_m * dm;
        out.position[SUMS] = pos_back + rotation * r1;
        out.position[ENERGY] = pos_per_m * dm_energy;
        out.velocity[KEPLER] = vel_per_m * dm;
        out.velocity[SUMS] = vel_back + rotation * v1;
        out.velocity[ENERGY] = vel_per_m * dm_energy;
        return out;
    };
    // A first bound with kappa^2 >= kappa and the errors of e and of the periapsis direction
    // taken apart from nu0's.
    ErrorEstimate out = estimate(da0_prior, rho_prior, direction * q_miss, std::max(kappa2, 1.0));
    if (!out.accepted()) {
        // The rounding of h along r (which no perturbation of the state gives) reaches e through
        // v x h reduced by 1 / kappa, r and v being nearly parallel where kappa is large; the rest
        // of e's error is that of a perturbed state, whose elements agree with one another.
        const double kappa = std::sqrt(std::max(kappa2, 1.0));
        const double d_e_own = EPS * (2.0 + 3.0 * rv2 / kappa);
        const double rho = rho_state + 2.0 * e * d_e_own * inv_ome2;
        out = estimate(da0_prior, rho, direction * q_miss, kappa);
        if (!out.accepted()) {
            // e, the periapsis direction and nu0 all come from one eccentricity vector, so their
            // errors are far from independent. The radius the elements give the start,
            // p / (1 + e cos nu0), against |r0| measures what they leave of A0:
            // |dr/dA| = |r . v| sqrt(|a| / mu). The orientation keeps the direction's own error.
            const double rv0 = (state[0] * state[3] + state[1] * state[4]) + state[2] * state[5];
            const double c0 = std::cos(nu);
            const double w0 = e * c0 + 1.0;
            // (Its own rounding: e cos nu0 + 1 to eps (e |cos nu0| + 0.5), p and the quotient to 2 eps.)
            const double radius_miss = std::fabs(p / w0 - r0) + EPS * r0 * ((e * std::fabs(c0) + 0.5) / w0 + 2.5);
            const double da0_check = radius_miss / (std::fabs(rv0) * std::sqrt(abs_a / mu));
            const ErrorEstimate checked = estimate(da0_rounding + da0_check, rho, d_e_own / e, kappa);
            if (checked.relative() < out.relative()) out = checked;
        }
    }
    return ClosedForm{propagated, out};
}

}  // namespace

namespace closed_form {

// The element route from the state, for a hand-over (the elements' own refusals included).
Result<ClosedForm> element_route_from_state(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const ClassicalElements elements, cartesian_to_classical(state, mu, KEPLERIAN_LATITUDE_TOLERANCE));
    return element_route(state, time, mu, elements);
}

}  // namespace closed_form

}  // namespace orvik
