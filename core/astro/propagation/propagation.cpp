#include "propagation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>

#include "../../batch.hpp"
#include "../anomalies.hpp"
#include "../elements.hpp"
#include "../kepler.hpp"
#include "../../math/constants.hpp"
#include "../../math/finite.hpp"

#ifdef ORVIK_CLOSED_FORM_TRACE
namespace orvik::closed_form_trace {
thread_local double terms[3][8];
thread_local double lagrangian_parts[3];
thread_local double lagrangian_state[6];
}  // namespace orvik::closed_form_trace
#define TRACE_TERMS(k, ...)                                                                    \
    do {                                                                                       \
        const double trace_values_[] = {__VA_ARGS__};                                          \
        for (int trace_i_ = 0; trace_i_ < 8; ++trace_i_)                                       \
            ::orvik::closed_form_trace::terms[k][trace_i_] = trace_values_[trace_i_];          \
    } while (0)
#else
#define TRACE_TERMS(k, ...) ((void)0)
#endif

namespace orvik {

namespace {

constexpr int NEWTON_LIMIT = 100;
constexpr double STEP_TOLERANCE = 0x1p-50;  // 8.881784197001252e-16
// A hyperbolic Newton loop that returns to one of its last STALL_HISTORY iterates with a step
// of at most STALL_TOLERANCE (relative, as STEP_TOLERANCE) has stalled at the rounding level.
constexpr double STALL_TOLERANCE = 0x1p-46;
constexpr std::size_t STALL_HISTORY = 8;
constexpr double SERIES_TOLERANCE = 0x1p-52;
constexpr double HYPERBOLIC_ANOMALY_LIMIT = 50.0;

// Near-parabolic bands, inside which the two closed forms below hand the propagation over to
// universal variables, whose Stumpff series pass through zero energy without loss.
//
// The difference form of Kepler's equation scales its anomalies by sqrt|a| and its Lagrange
// coefficients by a / r0: F = 1 - (a / r0) (1 - cos dE) and its kin magnify the rounding of
// 1 - cos dE, of the mean-anomaly reduction and of the Newton solution by |a| / r0, and on a
// hyperbola crossing periapsis the Newton derivative falls to e - 1, so the iteration stalls at
// the rounding level and fails. The measure is therefore |energy| r0 / mu = r0 / (2 |a|): it is
// dimensionless (the same in SI, heliocentric and unit problems), needs no velocity (a state at
// rest is accepted) and stays away from zero on radial orbits that are not near zero energy.
// Measured against universal variables and a high-precision solution of the universal Kepler
// equation, periapsis 7000 km and 60 degrees past it, 10 min to 1 day either way: outside the
// band the state is within 1e-10 relative; the last failures (rounding stalls of the hyperbolic
// iteration) sit near 7e-4 and the first errors above 1e-9 near 4e-5.
constexpr double LAGRANGIAN_PARABOLIC_BAND = 1e-3;
// The element route loses accuracy in its anomaly conversions (E - e sin E, the half-angle
// tangent factor sqrt((1 - e) / (1 + e)) and their hyperbolic counterparts) as e nears one;
// 1 - e^2 is the quantity the exactly parabolic refusal already tests. It tracks that loss far
// better than the energy measure above: a near-parabolic hyperbola far out on its asymptote has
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

// The element route takes nu as u - omega (u the argument of latitude) where omega + nu misses u
// by more than this: near-circular states carry an eccentricity vector of rounding noise, from
// which omega and nu (its sine from r.v) disagree, and the state is then off by that miss all
// along the arc (relative to |r|, as an angle; by (r0 / r1)^2 of it at low eccentricity, where
// alone the miss grows beyond rounding, that is by the miss itself to within 4 e). A result
// within 1e-9 therefore had a miss below 1e-9 (1 - 4e) and keeps its elements, bit for bit, under
// 2^-28 = 3.7e-9; a miss kept below it is carried into the estimate.
constexpr double KEPLERIAN_LATITUDE_TOLERANCE = 0x1p-28;

// ---- The promise of the closed forms and its estimates ------------------------------------------
//
// Each closed form returns a state within PROMISED_ACCURACY of the exact two-body solution of its
// float inputs (position over |r|, velocity over |v|), or hands the state over to another closed
// form, or fails. The decision rests on an a-priori bound of the method's own rounding, derived
// from its formulas: the residual of the Kepler equation it solved and the rounding of its terms
// against their target, the sensitivity of the anomaly to the energy where the energy cancels, the
// conditioning of the anomaly conversions, and the rounding of the final sums f r0 + g v0 and
// f_dot r0 + g_dot v0 against the result. Each bound carries small, generous multiples of the unit
// roundoff; the state is accepted when the bound times ESTIMATE_MARGIN is within the promise.
constexpr double EPS = 0x1p-52;  // 2.220446049250313e-16, twice the unit roundoff
constexpr double PROMISED_ACCURACY = 1e-6;
constexpr double ESTIMATE_MARGIN = 10.0;
constexpr double ACCEPTED_ESTIMATE = PROMISED_ACCURACY / ESTIMATE_MARGIN;

// A bound on the relative error of a propagated state, by source (each the larger of its position
// and velocity parts).
struct ErrorEstimate {
    double anomaly = 0.0;  // Kepler's equation against its target; the anomaly conversions
    double sums = 0.0;     // the coefficients and the final sums (the element conversion back)
    double energy = 0.0;   // the energy (semi-major axis), where it cancels, over the arc
    double total() const { return (anomaly + sums) + energy; }
    bool accepted() const { return total() <= ACCEPTED_ESTIMATE; }  // false for NaN
};

struct ClosedForm {
    Vec6 state;
    ErrorEstimate error;
};

// The estimate of a state whose error cannot be bounded (a radius below its own rounding).
ErrorEstimate unbounded_estimate() {
    ErrorEstimate out;
    out.anomaly = std::numeric_limits<double>::infinity();
    return out;
}

double norm3(double x, double y, double z) { return std::sqrt((x * x + y * y) + z * z); }

// The parts of `position` (over |r|) and `velocity` (over |v|), each the larger of the two.
ErrorEstimate relative_parts(double r, double v, double pos_anomaly, double pos_sums, double pos_energy,
                             double vel_anomaly, double vel_sums, double vel_energy) {
    ErrorEstimate out;
    out.anomaly = std::max(pos_anomaly / r, vel_anomaly / v);
    out.sums = std::max(pos_sums / r, vel_sums / v);
    out.energy = std::max(pos_energy / r, vel_energy / v);
    return out;
}

// Stumpff S(z) = (sqrt z - sin sqrt z) / sqrt(z)^3, continued to z <= 0; z is finite.
Result<double> universal_stumpff_s(double z) {
    double s;
    if (std::fabs(z) < 0.5) {
        double sum = 0.16666666666666666;
        double term = 0.16666666666666666;
        for (int k = 5; k <= 67; k += 2) {
            term = term * ((-z) / static_cast<double>((k - 1) * k));
            sum = sum + term;
            if (std::fabs(term) <= std::fabs(sum) * SERIES_TOLERANCE) break;
        }
        s = sum;
    } else if (z > 0.0) {
        const double w = std::sqrt(z);
        s = (w - std::sin(w)) / (w * (w * w));
    } else {
        const double w = std::sqrt(-z);
        s = (std::sinh(w) - w) / (w * (w * w));
    }
    if (!std::isfinite(s)) return CoreError::overflow("stumpff_s");
    return s;
}

struct UniversalBracket {
    double lo;
    double hi;
    double start;
};

// A bracket [lo, hi] with F(lo) < 0 <= F(hi) around the root of the universal
// Kepler residual F for an elapsed time T > 0. F is increasing (its derivative
// is the radius) and F(0) = -sqrt(mu) T < 0, so the root is positive: probes
// double from chi0 until the residual turns non-negative. A probe whose residual
// cannot be evaluated (Stumpff overflow far out on a hyperbola) is approached
// from below by halving the gap instead. The search scales with the units of
// the problem, so no fixed width around chi0 is assumed.
Result<UniversalBracket> bracket_universal_root(double chi0, double T, double r0, double vr0, double alpha,
                                                double mu) {
    constexpr int PROBE_LIMIT = 8192;  // doubling and gap halving each end within ~2100 probes
    double lo = 0.0;
    double failed_at = std::numeric_limits<double>::infinity();
    std::optional<CoreError> failure;
    const bool chi0_usable = std::isfinite(chi0) && chi0 > 0.0;
    bool chi0_evaluated = false;
    double probe = chi0_usable ? chi0 : 1.0;
    for (int k = 0; k < PROBE_LIMIT; ++k) {
        auto f = universal_kepler_residual(probe, T, r0, vr0, alpha, mu);
        if (!f.ok()) {
            failed_at = probe;
            failure.emplace(std::move(f).error());
            const double next = lo + (failed_at - lo) * 0.5;
            if (!(next > lo && next < failed_at)) return std::move(*failure);
            probe = next;
            continue;
        }
        if (chi0_usable && probe == chi0) chi0_evaluated = true;
        if (*f >= 0.0) {
            const double start = chi0_evaluated ? chi0 : (lo + probe) * 0.5;
            return UniversalBracket{lo, probe, start};
        }
        lo = probe;
        const double next = std::isinf(failed_at) ? probe * 2.0 : lo + (failed_at - lo) * 0.5;
        if (!(next > lo && next < failed_at)) {
            if (failure) return std::move(*failure);
            return CoreError::overflow("propagate_universal");
        }
        probe = next;
    }
    return CoreError::no_convergence(NEWTON_LIMIT, "propagate_universal");
}

}  // namespace

Status validate_two_body_inputs(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(require_finite(state, "state"));
    if (!std::isfinite(time)) return CoreError::non_finite("time");
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
    if (state[0] * state[0] + state[1] * state[1] + state[2] * state[2] == 0.0)
        return CoreError::singular_geometry("two_body_propagation");
    return ok_status();
}

Result<Vec6> ensure_finite_state(const char* context, const Vec6& values) {
    ORVIK_CHECK(require_finite(values, context, CoreError::overflow));
    return values;
}

namespace {

// Universal variables on validated inputs with a non-zero time, without hand-over.
Result<ClosedForm> universal_route(const Vec6& state, double time, double mu) {
    // Backward propagation runs forward on the velocity-reversed state.
    const bool backward = time < 0.0;
    const double T = std::fabs(time);
    const double x = state[0], y = state[1], z0 = state[2];
    const double vx = backward ? -state[3] : state[3];
    const double vy = backward ? -state[4] : state[4];
    const double vz = backward ? -state[5] : state[5];

    const double r0 = std::sqrt((x * x + y * y) + z0 * z0);
    const double v0_squared = (vx * vx + vy * vy) + vz * vz;
    const double alpha = 2.0 / r0 - v0_squared / mu;
    const double vr0 = ((x * vx + y * vy) + z0 * vz) / r0;
    const double sqrt_mu = std::sqrt(mu);
    const double chi0 = alpha > 0.0 ? T * sqrt_mu * alpha : 3.0;

    ORVIK_TRY(const UniversalBracket bracket, bracket_universal_root(chi0, T, r0, vr0, alpha, mu));
    double lo = bracket.lo;
    double hi = bracket.hi;
    double chi = bracket.start;
    bool converged = false;
    for (int it = 0; it < NEWTON_LIMIT; ++it) {
        ORVIK_TRY(const double residual, universal_kepler_residual(chi, T, r0, vr0, alpha, mu));
        ORVIK_TRY(const double derivative, universal_kepler_derivative(chi, r0, vr0, alpha, mu));
        if (residual < 0.0)
            lo = chi;
        else
            hi = chi;
        const double candidate = chi - residual / derivative;
        const double next =
            (std::isfinite(candidate) && lo < candidate && candidate < hi) ? candidate : (lo + hi) * 0.5;
        if (std::fabs(next - chi) <= STEP_TOLERANCE * std::max(std::fabs(next), 1.0)) {
            chi = next;
            converged = true;
            break;
        }
        chi = next;
    }
    if (!converged) return CoreError::no_convergence(NEWTON_LIMIT, "propagate_universal");

    const double z = chi * (alpha * chi);
    if (!std::isfinite(z)) return CoreError::non_finite("x");
    ORVIK_TRY(const double s_z, universal_stumpff_s(z));
    ORVIK_TRY(const double c_z, stumpff_c(z));

    const double chi2 = chi * chi;
    const double f = 1.0 - (chi2 / r0) * c_z;
    const double g = T - (chi * chi2 / sqrt_mu) * s_z;
    const double rx = f * x + g * vx;
    const double ry = f * y + g * vy;
    const double rz = f * z0 + g * vz;
    const double r_squared = (rx * rx + ry * ry) + rz * rz;
    if (r_squared == 0.0) return CoreError::singular_geometry("propagate_universal");
    const double r = std::sqrt(r_squared);
    const double f_dot = chi * (z * s_z - 1.0) * (sqrt_mu / (r0 * r));
    const double g_dot = 1.0 - c_z * (chi2 / r);
    double wx = f_dot * x + g_dot * vx;
    double wy = f_dot * y + g_dot * vy;
    double wz = f_dot * z0 + g_dot * vz;
    // |v - v0| of the forward problem, for the estimate.
    const double v_change = norm3(wx - vx, wy - vy, wz - vz);
    if (backward) {
        wx = -wx;
        wy = -wy;
        wz = -wz;
    }
    ORVIK_TRY(const Vec6 propagated, ensure_finite_state("propagate_universal", Vec6{rx, ry, rz, wx, wy, wz}));

    // ---- Error estimate. chi > 0 (T > 0). The rounding of z = alpha chi^2 (and of w = sqrt|z|,
    // shared by S and C) acts as a relative perturbation of alpha of about eps, and is counted with
    // the energy below; here the rounding of S and C at the computed z, whose subtraction cancels
    // near |z| = 0.5 (absolute error about eps (1 + w) / w^3).
    const double v0 = std::sqrt(v0_squared);
    const double v = norm3(wx, wy, wz);
    const double chi3 = chi * chi2;
    const double chi4 = chi2 * chi2;
    const double one_minus_ar0 = 1.0 - r0 * alpha;
    const double oma = std::fabs(one_minus_ar0);
    const double sigma = (r0 * vr0) / sqrt_mu;
    const double asig = std::fabs(sigma);
    const double az = std::fabs(z);
    double ds, dc, sp, cp;  // absolute rounding of S and C; S'(z) and C'(z)
    if (az < 0.5) {
        ds = 3.0 * EPS * s_z;
        dc = 3.0 * EPS * c_z;
        sp = -1.0 / 120.0 + z / 2520.0;  // the series to their second terms
        cp = -1.0 / 24.0 + z / 360.0;
    } else {
        const double w = std::sqrt(az);
        ds = EPS * (3.0 * s_z + (1.0 + w) / (w * az));
        dc = EPS * (3.0 * c_z + 2.0 / az);
        sp = (c_z - 3.0 * s_z) / (2.0 * z);
        cp = ((1.0 - z * s_z) - 2.0 * c_z) / (2.0 * z);
    }
    // The residual at the solution, and the rounding of its terms against sqrt(mu) T.
    const double t1 = r0 * chi, t2 = oma * chi3 * s_z, t3 = asig * chi2 * c_z, t4 = sqrt_mu * T;
    const double residual = ((r0 * chi + one_minus_ar0 * chi3 * s_z) + sigma * chi2 * c_z) - t4;
    const double noise = EPS * (3.0 * (((t1 + t2) + t3) + t4) + (1.0 + r0 * std::fabs(alpha)) * chi3 * s_z +
                                (3.0 * asig + 2.0 * r0 * v0 / sqrt_mu) * chi2 * c_z) +
                         (oma * chi3 * ds + asig * chi2 * dc);
    // The derivative of the residual is the radius; less its rounding, and no more than |r|.
    const double u0 = 1.0 - z * c_z;         // U0, U1, U2 of the universal functions
    const double u1 = chi * (1.0 - z * s_z);
    const double radius_formula = (r0 + sigma * u1) + one_minus_ar0 * chi2 * c_z;
    const double radius_noise = EPS * 3.0 * (r0 + oma * chi2 * c_z + asig * chi * (1.0 + az * s_z)) +
                                oma * chi2 * dc + asig * chi * az * ds;
    const double radius = std::min(radius_formula, r) - radius_noise;
    if (!(radius > 0.0)) return ClosedForm{propagated, unbounded_estimate()};
    const double d_chi = (std::fabs(residual) + noise) / radius;
    // Position: |d(f r0 + g v0)/dchi| = (r / sqrt(mu)) |v - v0| at fixed T.
    const double along = v_change * r / sqrt_mu;
    const double df = EPS * (1.0 + 3.0 * chi2 * c_z / r0) + chi2 * dc / r0;
    const double dg = EPS * (T + 4.0 * chi3 * s_z / sqrt_mu) + chi3 * ds / sqrt_mu;
    const double pos_sums = 2.0 * EPS * (std::fabs(f) * r0 + std::fabs(g) * v0) + (r0 * df + v0 * dg);
    const double pos_kepler = along * d_chi;
    // Velocity: along the path sqrt(mu) / r per unit chi; f_dot and g_dot take |r| from the
    // position, and d(f_dot r0 + g_dot v0)/dr = -(v - v0) / r.
    const double weight = v_change;
    const double per_chi = sqrt_mu / r + weight * along / (r * r);
    const double dfdot =
        4.0 * EPS * std::fabs(f_dot) + chi * sqrt_mu / (r0 * r) * (EPS * (2.0 * az * s_z + 1.0) + az * ds);
    const double dgdot = EPS * (1.0 + 3.0 * chi2 * c_z / r) + chi2 * dc / r;
    const double vel_sums = 2.0 * EPS * (std::fabs(f_dot) * r0 + std::fabs(g_dot) * v0) + (r0 * dfdot + v0 * dgdot) +
                            weight * pos_sums / r;
    const double vel_kepler = per_chi * d_chi;
    // alpha = 2 / r0 - |v0|^2 / mu rounds to d_alpha, which cancels near zero energy; the state's
    // total derivative in alpha at fixed T, through chi (dchi/dalpha = -F_alpha / r) and through
    // z = alpha chi^2 in the Stumpff functions.
    const double d_alpha = EPS * (6.0 / r0 + 3.0 * v0_squared / mu);
    const double f_alpha_chi = (-r0 * chi3 * s_z + one_minus_ar0 * chi3 * chi2 * sp) + sigma * chi4 * cp;
    const double chi_alpha = -f_alpha_chi / radius_formula;
    const double f_a = (-u1 * chi_alpha - chi4 * cp) / r0;
    const double g_a = (-chi2 * c_z * chi_alpha - chi3 * chi2 * sp) / sqrt_mu;
    const double u1_a = u0 * chi_alpha - chi3 * (s_z + z * sp);
    const double u2_a = u1 * chi_alpha + chi4 * cp;
    const double r_a = (sigma * u1_a + one_minus_ar0 * u2_a) - r0 * chi2 * c_z;
    const double fdot_a = sqrt_mu / (r0 * r) * (u1_a - u1 * r_a / r);
    const double gdot_a = (u2_a - chi2 * c_z * r_a / r) / r;
    const double pos_energy = d_alpha * norm3(f_a * x + g_a * vx, f_a * y + g_a * vy, f_a * z0 + g_a * vz);
    const double vel_energy =
        d_alpha * norm3(fdot_a * x + gdot_a * vx, fdot_a * y + gdot_a * vy, fdot_a * z0 + gdot_a * vz);
    TRACE_TERMS(0, residual, noise, radius, d_chi, d_alpha * std::fabs(chi_alpha), pos_sums / r, vel_sums / v, d_alpha);
    return ClosedForm{propagated, relative_parts(r, v, pos_kepler, pos_sums, pos_energy, vel_kepler, vel_sums,
                                                 vel_energy)};
}

// Acos loses its argument's relative rounding (a few eps) to 1/sin of its result, and at most
// sqrt(2 * 4 eps) next to 0 and pi: the error of an angle at distance d from a multiple of pi.
double acos_rounding(double distance) { return std::min(4.0 * EPS * HALF_PI / distance, 4.2e-8); }

// Classical elements on validated inputs with a non-zero time, no hand-over.
Result<ClosedForm> element_route(const Vec6& state, double time, double mu, ClassicalElements elements) {
    const double a = elements[0];
    const double e = elements[1];
    const double nu = elements[5];
    double m0, m, n, nu1;
    if (a > 0.0) {
        ORVIK_TRY(m0, true_to_mean_anomaly(nu, e));
        n = std::sqrt(mu / (a * (a * a)));
        m = m0 + time * n;
        ORVIK_TRY(nu1, mean_to_true_anomaly(m, e));
    } else {
        ORVIK_TRY(m0, true_to_hyperbolic_mean(nu, e));
        n = std::sqrt(-mu / (a * (a * a)));
        m = m0 + time * n;
        ORVIK_TRY(nu1, hyperbolic_mean_to_true(m, e));
    }
    elements[5] = nu1;
    ORVIK_TRY(const Vec6 propagated, validated_classical_to_cartesian(elements, mu));

    // ---- Error estimate, in units of the eccentric (hyperbolic) anomaly A, whose rate against
    // the mean anomaly M is |a| / r: an error dM at the end moves the state along the orbit by
    // |v| dM / (n r) of |r|. The elements come from h = r x v and the eccentricity vector
    // e = v x h / mu - r / r, each rounded to about eps of their terms: h to eps r v (a relative
    // kappa eps, kappa = r v / |h|, which tilts the plane), e to eps (1 + r v^2 / mu).
    const bool elliptic = a > 0.0;
    const double r0 = norm3(state[0], state[1], state[2]);
    const double v0_squared = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    const double rv0 = (state[0] * state[3] + state[1] * state[4]) + state[2] * state[5];
    const double r1 = norm3(propagated[0], propagated[1], propagated[2]);
    const double v1 = norm3(propagated[3], propagated[4], propagated[5]);
    const double abs_a = std::fabs(a);
    const double one_minus_e2 = 1.0 - e * e;
    const double abs_ome2 = std::fabs(one_minus_e2);
    const double p = one_minus_e2 * a;
    const double kappa = std::sqrt(r0 * r0 * v0_squared / (mu * p));
    // The rounding of h along r (which no perturbation of the state gives: it tilts the plane)
    // reaches e through v x h reduced by 1 / kappa, as r and v are nearly parallel where kappa is
    // large; the rest is the eccentricity vector of a perturbed state, whose elements agree.
    const double d_e = EPS * (2.0 + 3.0 * r0 * v0_squared / mu);
    const double d_e_own = EPS * (2.0 + 3.0 * r0 * v0_squared / (mu * kappa));
    // a = p / (1 - e^2): the energy of the state (to a few eps of its terms), and the rounding of
    // e^2 against one (a relative 2 e de / |1 - e^2|) that the state does not share.
    const double rho = EPS * (3.0 + (v0_squared + 2.0 * mu / r0) * abs_a / mu) + 2.0 * e * d_e_own / abs_ome2;
    // Bounds of |A|: |M| >= |1 - e| |A| (ellipse), >= (e - 1) |H| (hyperbola).
    const double m_end = elliptic ? std::remainder(m, TWO_PI) : m;
    const double a0_bound = std::min(std::fabs(m0) / std::fabs(1.0 - e), elliptic ? PI : 710.0);
    const double a1_bound = std::min(std::fabs(m_end) / std::fabs(1.0 - e), elliptic ? PI : 710.0);
    // The start: nu -> A (rounding of the tangent factor, 1 - d of the hyperbolic arctanh near the
    // asymptote: eps of nu times dA/dnu = sqrt|1 - e^2| r / p), A -> M (its terms), and the error
    // of e at fixed nu (|dA/de| = |sin A| / |1 - e^2|, |e sin A| = |r . v| / sqrt(mu |a|)).
    const double sin_a0 = std::fabs(rv0) / (e * std::sqrt(mu * abs_a));
    const double nu_conversion =
        (elliptic ? 4.0 * std::sqrt(abs_ome2) : 4.0 * abs_ome2 / e + 3.0 * std::sqrt(abs_ome2)) * (r0 / p) * EPS;
    const double da0_rounding = EPS * 4.0 * a0_bound + nu_conversion;
    const double da0_prior = da0_rounding + sin_a0 * d_e / abs_ome2;
    const double dm0_rounding = EPS * 2.0 * (1.0 + e) * a0_bound;
    // The end: M = M0 + n t, the solver's tolerances (residual 2^-50 (|M| + 1), step 2^-51 max(|A|, 1)).
    const double dm_end = EPS * std::fabs(m) + 0x1p-50 * (std::fabs(m_end) + 1.0) +
                          (r1 / abs_a) * (0x1p-51 * std::max(a1_bound, 1.0) + EPS * 4.0 * a1_bound);
    const double dm_energy = std::fabs(time * n) * 1.5 * rho;
    const double pos_per_m = v1 / (n * r1);
    const double vel_per_m = mu / (r1 * r1 * n * v1);
    // The orientation: acos of the inclination, node and periapsis arguments; the plane tilted
    // by kappa eps; the periapsis direction, rounded to d_e / e, turns omega and nu0 apart (the
    // state keeps its argument of latitude, to KEPLERIAN_LATITUDE_TOLERANCE): the end misses it by
    // |1 - (r0 / r1)^2| of the turn.
    const double i = elements[2], raan = elements[3], argp = elements[4];
    const double frame = (acos_rounding(std::min(i, PI - i)) +
                          acos_rounding(std::min(std::min(raan, std::fabs(PI - raan)), TWO_PI - raan))) +
                         acos_rounding(std::min(std::min(argp, std::fabs(PI - argp)), TWO_PI - argp)) +
                         (4.0 * EPS * kappa + KEPLERIAN_LATITUDE_TOLERANCE);
    const double direction = d_e / e;
    const double direction_own = d_e_own / e;
    const double q = r0 / r1;
    // The conversion back: the radius p / (1 + e cos nu) to eps (1 + e) r / p, the rest to a few eps.
    const double pos_back = EPS * (8.0 + 4.0 * (1.0 + e) * r1 / p);
    const double vel_back = EPS * (8.0 + 4.0 * (1.0 + e) * std::sqrt(mu / p) / v1);
    auto estimate = [&](double da0, double turn) {
        const double dm = (dm0_rounding + (r0 / abs_a) * da0) + dm_end;
        ErrorEstimate out;
        out.anomaly = std::max(pos_per_m * dm, vel_per_m * dm);
        out.energy = std::max(pos_per_m * dm_energy, vel_per_m * dm_energy);
        out.sums = std::max(pos_back, vel_back) + (frame + turn);
        return out;
    };
    ErrorEstimate out = estimate(da0_prior, direction * std::fabs(1.0 - q * q));
    TRACE_TERMS(1, da0_prior, dm0_rounding, dm_end, dm_energy, frame, direction * std::fabs(1.0 - q * q), pos_per_m, kappa);
    if (!out.accepted()) {
        // The errors of e and of the periapsis direction at the start are far from independent
        // of nu0's (they come from one eccentricity vector). The radius the elements give the
        // start, p / (1 + e cos nu0), against |r0| measures what they leave of A0:
        // |dr/dA| = |r . v| sqrt(|a| / mu). The orientation keeps the direction's error.
        const double c0 = std::cos(nu);
        const double w0 = e * c0 + 1.0;
        const double radius_miss = std::fabs(p / w0 - r0) + EPS * 4.0 * (1.0 + e) * r0 / w0;
        const double da0_check = radius_miss / (std::fabs(rv0) * std::sqrt(abs_a / mu));
        ErrorEstimate checked = estimate(da0_rounding + da0_check, direction_own);
        TRACE_TERMS(1, da0_check, radius_miss / r0, da0_rounding, dm_end, frame, direction_own, pos_per_m, kappa);
        if (checked.total() < out.total()) out = checked;
    }
    return ClosedForm{propagated, out};
}

// The element route from the state, for a hand-over (the elements' own refusals included).
Result<ClosedForm> element_route_from_state(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const ClassicalElements elements, cartesian_to_classical(state, mu, KEPLERIAN_LATITUDE_TOLERANCE));
    return element_route(state, time, mu, elements);
}

// Whether an accepted state of another closed form vouches for `state`: their difference (each
// part relative to the other's size) and the other's own bound together within the accepted
// estimate. The method then keeps its own state, bit for bit.
bool vouches_for(const ClosedForm& other, const Vec6& state) {
    const Vec6& o = other.state;
    const double dr = norm3(state[0] - o[0], state[1] - o[1], state[2] - o[2]) / norm3(o[0], o[1], o[2]);
    const double dv = norm3(state[3] - o[3], state[4] - o[4], state[5] - o[5]) / norm3(o[3], o[4], o[5]);
    return std::max(dr, dv) + other.error.total() <= ACCEPTED_ESTIMATE;
}

// The state of a method whose own estimate did not pass (or whose route failed): its own state
// where an accepted other closed form vouches for it, else that other state; nothing if none of
// `others` is accepted.
std::optional<Vec6> handed_over(const Result<ClosedForm>& own, std::initializer_list<Result<ClosedForm> (*)(const Vec6&, double, double)> others,
                                const Vec6& state, double time, double mu) {
    for (auto route : others) {
        auto other = route(state, time, mu);
        if (!(other.ok() && other.value().error.accepted())) continue;
        if (own.ok() && vouches_for(other.value(), own.value().state)) return own.value().state;
        return other.value().state;
    }
    return std::nullopt;
}

// The reason of an unresolved state, after its own estimate.
CoreError unresolved(const char* context, const char* method, const ErrorEstimate& error) {
    std::string reason;
    if (error.energy >= error.anomaly && error.energy >= error.sums) {
        reason = "the energy cancels: its rounding, carried over the arc, leaves the state unresolved to 1e-6";
    } else if (error.sums >= error.anomaly) {
        reason = method[0] == 'e' ? "the elements do not resolve the state to 1e-6: their conversion back (an acos next to 0 or pi, or a radius far beyond p) rounds above it"
                                  : "the final state cancels below the rounding of f r0 + g v0 and f_dot r0 + g_dot v0";
    } else {
        reason = method[0] == 'e' ? "the anomaly is not resolved to 1e-6: the conversions between true and mean anomaly are ill-conditioned (a start or end far out on a hyperbola, or an eccentricity near one)"
                                  : "the anomaly is not resolved to 1e-6: the rounding of Kepler's equation against its target is too large";
    }
    reason += "; no other closed form resolves it either";
    return CoreError::unresolved(context, std::move(reason));
}

}  // namespace

Result<Vec6> propagate_universal(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;
    auto own = universal_route(state, time, mu);
    if (own.ok() && own.value().error.accepted()) return own.value().state;
    if (auto settled = handed_over(own, {&element_route_from_state}, state, time, mu)) return *settled;
    if (!own.ok()) return std::move(own).error();
    return unresolved("propagate_universal", "universal", own.value().error);
}

Result<Vec6> propagate_keplerian(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    if (time == 0.0) return state;

    ORVIK_TRY(const ClassicalElements elements, cartesian_to_classical(state, mu, KEPLERIAN_LATITUDE_TOLERANCE));
    const double e = elements[1];
    const bool near_parabolic = std::fabs(1.0 - e * e) < KEPLERIAN_PARABOLIC_BAND;
    auto own = near_parabolic ? universal_route(state, time, mu) : element_route(state, time, mu, elements);
    if (own.ok() && own.value().error.accepted()) return own.value().state;
    if (auto settled = handed_over(own, {near_parabolic ? &element_route_from_state : &universal_route}, state, time, mu))
        return *settled;
    if (!own.ok()) return std::move(own).error();
    return unresolved("propagate_keplerian", near_parabolic ? "universal" : "elements", own.value().error);
}

Result<LagrangianPropagation> propagate_lagrangian(const Vec6& state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(state, time, mu));
    const double x = state[0], y = state[1], z = state[2];
    const double vx = state[3], vy = state[4], vz = state[5];
    const double r0 = std::sqrt((x * x + y * y) + z * z);
    const double v0_squared = (vx * vx + vy * vy) + vz * vz;
    const double energy = 0.5 * v0_squared - mu / r0;
    const double sqrt_mu = std::sqrt(mu);
    const double sigma0 = ((x * vx + y * vy) + z * vz) / sqrt_mu;

    LagrangianPropagation out;
    out.initial_radius = r0;
    out.energy = energy;
    out.sigma0 = sigma0;

    if (time == 0.0) {
        out.state = state;
        out.final_radius = r0;
        out.semi_major_axis = -mu / (2.0 * energy);
        out.f = 1.0;
        out.g_dot = 1.0;
        return out;
    }

    if (energy == 0.0 || std::fabs(energy) * r0 / mu < LAGRANGIAN_PARABOLIC_BAND) {
        ORVIK_TRY(const Vec6 propagated, propagate_universal(state, time, mu));
        out.state = propagated;
        out.final_radius =
            std::sqrt((propagated[0] * propagated[0] + propagated[1] * propagated[1]) + propagated[2] * propagated[2]);
        out.semi_major_axis = std::numeric_limits<double>::infinity();
        out.coefficients = false;
        return out;
    }

    const double a = -mu / (2.0 * energy);
    double delta = 0.0;
    double r = 0.0;
    double f = 0.0;
    double g = 0.0;
    double trig_sin = 0.0;   // sin dE or sinh dH
    double one_minus_cos = 0.0;  // 1 - cos dE or 1 - cosh dH
    double e_s = 0.0;
    double e_c = 0.0;
    // For the error estimate: a = -mu / (2 energy) rounds to a relative rho, which the energy's
    // cancellation magnifies; the Kepler residual at the solution and the rounding of its terms;
    // the rounding of the radius formula; dt / d(delta), the time per unit of anomaly.
    const double rho = EPS * (1.0 + (v0_squared + 2.0 * mu / r0) / std::fabs(energy));
    double kepler_rounding = 0.0;  // |residual| + rounding of its terms, anomaly units
    double kepler_energy = 0.0;    // the energy's share of it
    double radius_rounding = 0.0;
    double radius_energy = 0.0;
    double sqrt_abs_a = 0.0;
    double delta_mean = 0.0;       // the unreduced mean-anomaly difference

    if (a > 0.0) {
        const double n = std::sqrt(mu / (a * (a * a)));
        const double m_raw = time * n;
        const double s = std::sin(m_raw);
        const double c = std::cos(m_raw);
        double dm = std::atan2(s, c);
        if (dm < 0.0) dm = dm + TWO_PI;
        if (!std::isfinite(dm)) return CoreError::non_finite("delta_mean_anomaly");
        const double sqrt_a = std::sqrt(a);
        e_s = sigma0 / sqrt_a;
        e_c = 1.0 - r0 / a;

        // Third-order expansion of the anomaly difference about E0 + dM.
        const double d = e_c * s - e_s * (1.0 - c);
        const double amp = e_c * s + e_s * c;
        const double p = e_c * c - e_s * s;
        double xk = dm + d + p * d + (p * p) * d - (0.5 * amp) * (d * d);

        // The residual is increasing (its derivative is at least 1 - e > 0) and differs from
        // x - dM + e_s by at most e < 1, so the root lies within dM - e_s +/- 2. Newton steps that
        // leave the shrinking bracket are replaced by bisection: from the expansion above, plain
        // Newton can wander off for eccentricities near one. A step small enough to end the
        // iteration is taken before the bracket is consulted: once Newton has converged, the step
        // is below rounding and lands on the bracket end that the current iterate has just become.
        double lo = dm - e_s - 2.0;
        double hi = dm - e_s + 2.0;
        bool converged = false;
        for (int it = 0; it < NEWTON_LIMIT; ++it) {
            ORVIK_TRY(const double residual, elliptic_difference_residual(xk, dm, sigma0, sqrt_a, a, r0));
            ORVIK_TRY(const double derivative, elliptic_difference_derivative(xk, sigma0, sqrt_a, a, r0));
            if (residual < 0.0)
                lo = std::max(lo, xk);
            else
                hi = std::min(hi, xk);
            const double step = residual / derivative;
            const double next = xk - step;
            if (!std::isfinite(next)) return CoreError::overflow("propagate_lagrangian");
            if (std::fabs(step) <= STEP_TOLERANCE * std::max(std::fabs(next), 1.0)) {
                xk = next;
                converged = true;
                break;
            }
            if (lo < next && next < hi) {
                xk = next;
                continue;
            }
            const double midpoint = (lo + hi) * 0.5;
            if (std::fabs(xk - midpoint) <= STEP_TOLERANCE * std::max(std::fabs(midpoint), 1.0)) {
                xk = midpoint;
                converged = true;
                break;
            }
            xk = midpoint;
        }
        if (!converged) return CoreError::no_convergence(NEWTON_LIMIT, "propagate_lagrangian_elliptic");

        delta = xk;
        const double sin_d = std::sin(delta);
        const double cos_d = std::cos(delta);
        trig_sin = sin_d;
        one_minus_cos = 1.0 - cos_d;
        r = a + (r0 - a) * cos_d + sigma0 * sqrt_a * sin_d;
        f = 1.0 - (a / r0) * one_minus_cos;
        g = r0 * std::sqrt(a / mu) * sin_d + (sigma0 * a / sqrt_mu) * one_minus_cos;

        sqrt_abs_a = sqrt_a;
        delta_mean = m_raw;
        const double residual = ((delta - dm) + one_minus_cos * e_s) - sin_d * e_c;
        const double as = std::fabs(e_s), ac = std::fabs(e_c), at = std::fabs(sin_d);
        kepler_rounding = std::fabs(residual) +
                          EPS * (2.0 * (((std::fabs(delta) + dm) + as * one_minus_cos) + ac * at) + as + ac +
                                 3.0 * std::fabs(m_raw) + (3.0 * as * one_minus_cos + (2.0 * r0 / a + 1.0) * at));
        kepler_energy = rho * (1.5 * std::fabs(m_raw) + 0.5 * as * one_minus_cos + (r0 / a) * at);
        const double as_sigma = std::fabs(sigma0) * sqrt_a;
        radius_rounding = 2.0 * EPS * ((a + std::fabs(r0 - a)) + as_sigma);
        radius_energy = rho * (a * one_minus_cos + 0.5 * as_sigma * at);
    } else {
        const double n = std::sqrt(-mu / (a * (a * a)));
        const double dn = time * n;
        if (!std::isfinite(dn)) return CoreError::non_finite("delta_mean_anomaly");
        const double q = std::sqrt(-a);
        e_s = sigma0 / q;
        e_c = 1.0 - r0 / a;

        // Where the derivative is small at the root, the rounding noise of the residual can keep
        // the Newton step just above the tolerance, and the iterates then hop among a few
        // neighbouring values for ever. Each iterate is a function of the one before alone, so an
        // iterate met again means the loop repeats itself and can never meet the step test: when
        // that happens with a step at the rounding level, the iterate is taken.
        double xk = time > 0.0 ? 1.0 : -1.0;
        std::array<double, STALL_HISTORY> seen{};
        std::size_t seen_count = 0;
        bool converged = false;
        for (int it = 0; it < NEWTON_LIMIT; ++it) {
            ORVIK_TRY(const double residual, hyperbolic_difference_residual(xk, dn, sigma0, q, a, r0));
            ORVIK_TRY(const double derivative, hyperbolic_difference_derivative(xk, sigma0, q, a, r0));
            seen[seen_count % STALL_HISTORY] = xk;
            ++seen_count;
            const double step = residual / derivative;
            const double next = xk - step;
            if (!std::isfinite(next) || std::fabs(next) > HYPERBOLIC_ANOMALY_LIMIT) {
                xk = xk * 0.5;
                continue;
            }
            const double scale = std::max(std::fabs(next), 1.0);
            if (std::fabs(step) <= STEP_TOLERANCE * scale) {
                xk = next;
                converged = true;
                break;
            }
            const auto seen_end = seen.begin() + std::min(seen_count, STALL_HISTORY);
            if (std::fabs(step) <= STALL_TOLERANCE * scale && std::find(seen.begin(), seen_end, next) != seen_end) {
                xk = next;
                converged = true;
                break;
            }
            xk = next;
        }
        if (!converged) return CoreError::no_convergence(NEWTON_LIMIT, "propagate_lagrangian_hyperbolic");

        delta = xk;
        const double sinh_d = std::sinh(delta);
        const double cosh_d = std::cosh(delta);
        trig_sin = sinh_d;
        one_minus_cos = 1.0 - cosh_d;
        r = a + (r0 - a) * cosh_d + sigma0 * q * sinh_d;
        f = 1.0 - (a / r0) * one_minus_cos;
        g = r0 * std::sqrt(-a / mu) * sinh_d + (sigma0 * a / sqrt_mu) * one_minus_cos;

        sqrt_abs_a = q;
        delta_mean = dn;
        const double cosh_minus_one = cosh_d - 1.0;
        const double residual = e_c * sinh_d + ((-dn - delta) + e_s * cosh_minus_one);
        const double as = std::fabs(e_s), ac = std::fabs(e_c), at = std::fabs(sinh_d);
        kepler_rounding = std::fabs(residual) +
                          EPS * (2.0 * (((ac * at + std::fabs(dn)) + std::fabs(delta)) + as * cosh_minus_one) + as +
                                 3.0 * std::fabs(dn) + (3.0 * as * cosh_minus_one + (2.0 * r0 / -a + 1.0) * at));
        kepler_energy = rho * (1.5 * std::fabs(dn) + 0.5 * as * cosh_minus_one + (r0 / -a) * at);
        const double as_sigma = std::fabs(sigma0) * q;
        radius_rounding = 2.0 * EPS * ((-a + std::fabs(r0 - a) * cosh_d) + as_sigma * at);
        radius_energy = rho * (-a * cosh_minus_one + 0.5 * as_sigma * at);
    }

    if (!(r > 0.0) || !std::isfinite(r)) return CoreError::overflow("propagate_lagrangian");
    const double f_dot = -std::sqrt(mu * std::fabs(a)) / (r0 * r) * trig_sin;
    const double g_dot = 1.0 - (a / r) * one_minus_cos;

    const Vec6 propagated{f * x + g * vx,         f * y + g * vy,         f * z + g * vz,
                          f_dot * x + g_dot * vx, f_dot * y + g_dot * vy, f_dot * z + g_dot * vz};
    ORVIK_TRY(out.state, ensure_finite_state("propagate_lagrangian", propagated));

    // ---- Error estimate (relative, position over |r|, velocity over |v|). An anomaly error
    // d moves the state along the orbit by dt = r sqrt|a| / sqrt(mu) d.
    // A first bound adds magnitudes; where it does not pass (the coefficients much larger than the
    // state, as far out on a hyperbola), a second one takes the vector sums and the total derivative
    // in a instead.
    const double abs_a = std::fabs(a);
    const double radius = (r - radius_rounding) - radius_energy;
    const double v0 = std::sqrt(v0_squared);
    const double v = norm3(out.state[3], out.state[4], out.state[5]);
    const double along = v * r * sqrt_abs_a / sqrt_mu;
    const double amc = std::fabs(one_minus_cos), at = std::fabs(trig_sin);
    const double fa = abs_a / r0 * amc;
    const double g1 = r0 * (sqrt_abs_a / sqrt_mu) * at;
    const double g2 = std::fabs(sigma0) * abs_a / sqrt_mu;
    const double pos_sums = 2.0 * EPS * (std::fabs(f) * r0 + std::fabs(g) * v0) +
                            r0 * EPS * (1.0 + 3.0 * fa + abs_a / r0) + v0 * EPS * (3.0 * (g1 + g2 * amc) + g2);
    const double vel_rounding = 2.0 * EPS * (std::fabs(f_dot) * r0 + std::fabs(g_dot) * v0) +
                                r0 * EPS * (4.0 * std::fabs(f_dot) + std::sqrt(mu * abs_a) / (r0 * r)) +
                                v0 * EPS * (1.0 + (3.0 * amc + 1.0) * abs_a / r);
    ErrorEstimate error = unbounded_estimate();
    if (radius > 0.0) {
        const double dx_anomaly = kepler_rounding * abs_a / radius;
        const double dx_energy = kepler_energy * abs_a / radius;
        // d(f_dot r0 + g_dot v0)/dr = -(v - v0) / r: the weight of a relative error of r.
        const double weight = std::min(std::fabs(f_dot) * r0 + std::fabs(1.0 - g_dot) * v0, v + v0);
        const double per_x = sqrt_mu * sqrt_abs_a / r + weight * along / (r * r);
        const double pos_energy = rho * (r0 * fa + v0 * (0.5 * g1 + g2 * amc)) + along * dx_energy;
        const double vel_sums = vel_rounding + weight * radius_rounding / r;
        const double vel_energy = rho * (0.5 * r0 * std::fabs(f_dot) + v0 * abs_a / r * amc) +
                                  weight * radius_energy / r + per_x * dx_energy;
        error = relative_parts(r, v, along * dx_anomaly, pos_sums, pos_energy, per_x * dx_anomaly, vel_sums,
                               vel_energy);
        TRACE_TERMS(2, kepler_rounding, kepler_energy, radius, dx_anomaly, dx_energy, pos_sums / r, vel_sums / v, rho);
        if (!error.accepted()) {
            // The state's total derivative in ln a: through the anomaly (dR/dln a over dR/dx = r / |a|)
            // and through the coefficients at fixed anomaly.
            const bool elliptic = a > 0.0;
            const double ctrig = 1.0 - one_minus_cos;             // cos or cosh
            const double domc = elliptic ? trig_sin : -trig_sin;  // d(one_minus_cos)/dx
            const double e_s_rounded = sigma0 / sqrt_abs_a;
            const double r_lna = elliptic ? (1.5 * delta_mean - 0.5 * e_s_rounded * one_minus_cos) - (r0 / a) * trig_sin
                                          : ((r0 / a) * trig_sin + 1.5 * delta_mean) + 0.5 * e_s_rounded * one_minus_cos;
            const double x_a = -r_lna * abs_a / r;
            const double root = sqrt_abs_a / sqrt_mu;
            const double f_a = -(a / r0) * (domc * x_a + one_minus_cos);
            const double g_a = (r0 * root * ctrig + (sigma0 * a / sqrt_mu) * domc) * x_a +
                               (0.5 * r0 * root * trig_sin + (sigma0 * a / sqrt_mu) * one_minus_cos);
            const double r_a = (-(r0 - a) * domc + sigma0 * sqrt_abs_a * ctrig) * x_a +
                               (a * one_minus_cos + 0.5 * sigma0 * sqrt_abs_a * trig_sin);
            const double fdot_a = f_dot * (0.5 - r_a / r) - std::sqrt(mu * abs_a) / (r0 * r) * ctrig * x_a;
            const double gdot_a = -(a / r) * (one_minus_cos * (1.0 - r_a / r) + domc * x_a);
            const double pos_energy_total = rho * norm3(f_a * x + g_a * vx, f_a * y + g_a * vy, f_a * z + g_a * vz);
            const double vel_energy_total =
                rho * norm3(fdot_a * x + gdot_a * vx, fdot_a * y + gdot_a * vy, fdot_a * z + gdot_a * vz);
            const double v_change = norm3(out.state[3] - vx, out.state[4] - vy, out.state[5] - vz);
            const double per_x_total = sqrt_mu * sqrt_abs_a / r + v_change * along / (r * r);
            // The rounding of the anomaly's target and residual, without the energy's share.
            error = relative_parts(r, v, along * dx_anomaly, pos_sums, pos_energy_total, per_x_total * dx_anomaly,
                                   vel_rounding + v_change * radius_rounding / r, vel_energy_total);
        }
    }
#ifdef ORVIK_CLOSED_FORM_TRACE
    closed_form_trace::lagrangian_parts[0] = error.anomaly;
    closed_form_trace::lagrangian_parts[1] = error.sums;
    closed_form_trace::lagrangian_parts[2] = error.energy;
    for (int i = 0; i < 6; ++i) closed_form_trace::lagrangian_state[i] = out.state[i];
#endif
    if (!error.accepted()) {
        const Result<ClosedForm> own = ClosedForm{out.state, error};
        auto settled = handed_over(own, {&universal_route, &element_route_from_state}, state, time, mu);
        if (!settled) return unresolved("propagate_lagrangian", "lagrangian", error);
        if (*settled != out.state) {
            out.state = *settled;
            out.final_radius = norm3(out.state[0], out.state[1], out.state[2]);
            out.semi_major_axis = std::numeric_limits<double>::infinity();
            out.coefficients = false;
            return out;
        }
    }
    out.final_radius = r;
    out.semi_major_axis = a;
    out.sigma0_over_sqrt_abs_a = e_s;
    out.one_minus_r0_over_a = e_c;
    out.delta_anomaly = delta;
    out.f = f;
    out.g = g;
    out.f_dot = f_dot;
    out.g_dot = g_dot;
    return out;
}

Result<Vec6> propagate_lagrangian_state(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const LagrangianPropagation p, propagate_lagrangian(state, time, mu));
    return p.state;
}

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

#ifdef ORVIK_CLOSED_FORM_TRACE
namespace closed_form_trace {
// which: 0 universal route, 1 element route; returns 0 on success.
int route(int which, const Vec6& state, double time, double mu, Vec6& out, double parts[3]) {
    auto r = which == 0 ? universal_route(state, time, mu) : element_route_from_state(state, time, mu);
    if (!r.ok()) return 1;
    out = r.value().state;
    parts[0] = r.value().error.anomaly;
    parts[1] = r.value().error.sums;
    parts[2] = r.value().error.energy;
    return 0;
}
}  // namespace closed_form_trace
#endif

}  // namespace orvik
