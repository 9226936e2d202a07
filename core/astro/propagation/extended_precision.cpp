// Universal variables in quadruple precision: the last route of the closed forms' hand-over, for
// the arcs whose double-precision routes cannot bound their rounding within the promise (the
// energy cancelling over many revolutions, far crossings of the pericentre, nearly parabolic
// orbits). The inputs are doubles and exact; every operation below rounds at quad's unit, and the
// bound of the result comes from the same formulas as the double route's (universal_estimate) at
// that unit. Quad's exponent range also carries the Stumpff functions far beyond double's
// overflow of sinh.
#include <cmath>
#include <optional>

#include "closed_forms.hpp"
#include "propagation.hpp"

namespace orvik::closed_form {

namespace {

constexpr int EXTENDED_NEWTON_LIMIT = 400;
constexpr int EXTENDED_PROBE_LIMIT = 40000;
// Newton has converged when its step is below this, relative (as the double route's 2^-50).
constexpr double EXTENDED_STEP_TOLERANCE = 0x1p-108;
constexpr double EXTENDED_SERIES_TOLERANCE = 0x1p-113;
// The safeguarded iteration: its limit (bisection alone halves the bracket's logarithm, then its
// width, far within it), and the contraction steps of its starting value on a hyperbola.
constexpr int EXTENDED_SAFEGUARDED_LIMIT = 2000;
constexpr int EXTENDED_GUESS_STEPS = 8;

struct StumpffValues {
    quad s;
    quad c;
};

// S(z) and C(z) as the double route forms them: their series below |z| = 1/2 (to quad's rounding),
// else (w - sin w) / w^3 and the half-angle form 2 sin^2(w / 2) / z, hyperbolic for z < 0.
StumpffValues stumpff(quad z) {
    if (qabs(z) < 0.5) {
        quad s = quad(1) / 6, term_s = s;
        quad c = quad(0.5), term_c = c;
        for (int k = 4; k <= 120; k += 2) {
            term_c = term_c * (-z / quad(k * (k - 1)));
            term_s = term_s * (-z / quad((k + 1) * k));
            c = c + term_c;
            s = s + term_s;
            if (qabs(term_c) <= qabs(c) * EXTENDED_SERIES_TOLERANCE &&
                qabs(term_s) <= qabs(s) * EXTENDED_SERIES_TOLERANCE)
                break;
        }
        return {s, c};
    }
    if (z > 0) {
        const quad w = qsqrt(z);
        const quad h = qsin(w * 0.5);
        return {(w - qsin(w)) / (w * (w * w)), (2 * (h * h)) / z};
    }
    const quad w = qsqrt(-z);
    const quad h = qsinh(w * 0.5);
    return {(qsinh(w) - w) / (w * (w * w)), (2 * (h * h)) / (-z)};
}

// The universal Kepler residual F(chi) = r0 chi + (1 - alpha r0) chi^3 S + sigma chi^2 C - sqrt(mu) T,
// sigma = r0 v_r0 / sqrt(mu), in the double route's order of terms, and its derivative (the radius).
struct Residual {
    quad value;
    quad derivative;
};

// k: S and C at z = alpha chi^2.
Residual universal_residual(quad chi, const StumpffValues& k, quad T, quad r0, quad sigma, quad alpha, quad sqrt_mu) {
    const quad oma = 1 - r0 * alpha;
    const quad value = chi * r0 + (((chi * (chi * chi)) * oma) * k.s + (((chi * chi) * sigma) * k.c - T * sqrt_mu));
    const quad derivative = r0 + (((chi * chi) * oma) * k.c + (chi * sigma) * (1 - ((chi * chi) * alpha) * k.s));
    return {value, derivative};
}

double to_double(quad x) { return static_cast<double>(x); }

}  // namespace

namespace {

// The problem of a (forward) arc in quad, in the arc's own units (arc_units: exact, as quad's range
// holds any double scaled by them, so every step below is the same in any units): the initial state
// with the velocity reversed for a backward arc, and the quantities of the universal Kepler equation.
struct Arc {
    bool backward;
    ArcUnits units;
    quad T, x, y, z0, vx, vy, vz, m, r0, v0_squared, alpha, rv, vr0, sqrt_mu, sigma;
};

Arc arc_of(const Vec6& state, double time, double mu) {
    Arc a;
    a.backward = time < 0.0;
    a.units = arc_units(state, mu);
    const int length = -a.units.length, speed = a.units.time - a.units.length;
    a.T = scalbnq(std::fabs(time), -a.units.time);
    a.x = scalbnq(state[0], length), a.y = scalbnq(state[1], length), a.z0 = scalbnq(state[2], length);
    a.vx = scalbnq(a.backward ? -state[3] : state[3], speed);
    a.vy = scalbnq(a.backward ? -state[4] : state[4], speed);
    a.vz = scalbnq(a.backward ? -state[5] : state[5], speed);
    a.m = scalbnq(mu, 2 * a.units.time - 3 * a.units.length);
    a.r0 = qsqrt((a.x * a.x + a.y * a.y) + a.z0 * a.z0);
    a.v0_squared = (a.vx * a.vx + a.vy * a.vy) + a.vz * a.vz;
    a.alpha = 2 / a.r0 - a.v0_squared / a.m;
    a.rv = (a.x * a.vx + a.y * a.vy) + a.z0 * a.vz;
    a.vr0 = a.rv / a.r0;
    a.sqrt_mu = qsqrt(a.m);
    a.sigma = (a.r0 * a.vr0) / a.sqrt_mu;
    return a;
}

Residual residual_at(const Arc& a, quad chi) {
    return universal_residual(chi, stumpff(chi * (chi * a.alpha)), a.T, a.r0, a.sigma, a.alpha, a.sqrt_mu);
}

quad starting_value(const Arc& a);

// The first iteration: Newton from a starting value, bisection where its step leaves the bracket,
// until the step is below EXTENDED_STEP_TOLERANCE (relative, or absolute below one, in the arc's
// units). On an ellipse the start is the double route's, sqrt(mu) T alpha, and Newton sets out from
// the middle of the bracket; otherwise it is starting_value's, from the hyperbolic anomaly, and
// Newton sets out from it: far out on a hyperbola F grows as an exponential of chi, the root lies
// far below any fixed start, and Newton from above it moves about one unit of the hyperbolic
// anomaly a step. Its roots stand where its state's bound passes; nothing where it does not converge.
std::optional<quad> first_iteration(const Arc& a) {
    const quad T = a.T, alpha = a.alpha, sqrt_mu = a.sqrt_mu;
    const bool elliptic = alpha > 0;
    // A bracket [lo, hi] with F(lo) < 0 <= F(hi): F is increasing and F(0) = -sqrt(mu) T < 0, so
    // probes double from the starting value until F turns non-negative (a probe beyond quad's range
    // counts as past the root).
    const quad chi0 = elliptic ? T * sqrt_mu * alpha : starting_value(a);
    quad lo = 0, hi = chi0 > 0 && qfinite(chi0) ? chi0 : quad(1);
    for (int k = 0;; ++k) {
        if (k == EXTENDED_PROBE_LIMIT) return std::nullopt;
        const quad f = residual_at(a, hi).value;
        if (!(f < 0)) break;
        lo = hi;
        hi = hi * 2;
        if (!qfinite(hi)) return std::nullopt;
    }
    // Off an ellipse the start is an end of the bracket: the last probe, below the root or above it.
    quad chi = elliptic ? (lo + hi) * 0.5 : (lo > 0 ? lo : hi);
    for (int it = 0; it < EXTENDED_NEWTON_LIMIT; ++it) {
        const Residual f = residual_at(a, chi);
        if (qfinite(f.value) && f.value < 0)
            lo = chi;
        else
            hi = chi;
        const quad candidate = chi - f.value / f.derivative;
        const quad next = (qfinite(candidate) && lo < candidate && candidate < hi) ? candidate : (lo + hi) * 0.5;
        const bool done = qabs(next - chi) <= EXTENDED_STEP_TOLERANCE * qmax(qabs(next), quad(1));
        chi = next;
        if (done) return chi;
    }
    return std::nullopt;
}

// The rounding of the residual's terms against sqrt(mu) T at chi (k: S and C there), as the
// estimate counts it: a residual within it is zero to quad's resolution.
quad residual_noise(const Arc& a, quad chi, const StumpffValues& k) {
    const quad chi2 = chi * chi;
    return kepler_rounding<quad>(QUAD_EPS, a.r0, a.sqrt_mu, a.T, qabs(1 - a.r0 * a.alpha), qabs(a.sigma), chi, chi2,
                                 chi * chi2, qabs(chi * (chi * a.alpha)), k.s, k.c)
        .noise;
}

// A starting value of chi, in the units of the problem (chi scales as the square root of a length).
// On a hyperbola (alpha < 0) from the hyperbolic anomaly: with e sinh H0 = sigma sqrt(-alpha) and
// e cosh H0 = 1 - alpha r0, the mean anomaly at the end is M = (e sinh H0 - H0) + sqrt(-alpha)^3
// sqrt(mu) T, the hyperbolic Kepler equation e sinh H - H = M is solved by the contraction
// H <- asinh((M + H) / e) (its rate 1 / (e cosh H) < 1), and chi = (H - H0) / sqrt(-alpha) (the
// universal variable's relation to the hyperbolic anomaly, as in Battin, An Introduction to the
// Mathematics and Methods of Astrodynamics, ch. 4). Far out on a very hyperbolic arc, where
// Newton in chi from a short-arc value would take thousands of bisections, this lands within a
// few ulps of H. On an ellipse from the mean motion, sqrt(mu) T alpha; else sqrt(mu) T / r0.
quad starting_value(const Arc& a) {
    quad guess = a.sqrt_mu * a.T / a.r0;
    if (a.alpha > 0) {
        guess = a.sqrt_mu * a.T * a.alpha;
    } else if (a.alpha < 0) {
        const quad ra = qsqrt(-a.alpha);
        const quad es = a.sigma * ra;
        const quad ec = 1 - a.r0 * a.alpha;
        const quad e = qsqrt((ec - es) * (ec + es));
        if (e > 0 && qfinite(e)) {
            const quad h0 = asinhq(es / e);
            const quad m = (es - h0) + (ra * (ra * ra)) * (a.sqrt_mu * a.T);
            quad h = asinhq(m / e);
            for (int k = 0; k < EXTENDED_GUESS_STEPS; ++k) h = asinhq((m + h) / e);
            const quad hyperbolic = (h - h0) / ra;
            if (hyperbolic > 0 && qfinite(hyperbolic)) guess = hyperbolic;
        }
    }
    if (!(guess > 0 && qfinite(guess))) guess = a.sqrt_mu * a.T / a.r0;
    return guess;
}

// The universal Kepler equation's root by safeguarded Newton: F is increasing (its derivative is
// the radius) and F(0) = -sqrt(mu) T < 0, so its one root is positive. The bracket [lo, hi],
// F(lo) < 0 <= F(hi) (a residual beyond quad's range counts as past the root), is found by
// doubling or halving from the starting value, and every Newton step that leaves it is replaced
// by its middle (geometric while the ends differ by more than a factor of four). It stops where
// the step is within EXTENDED_STEP_TOLERANCE of chi, where the residual lies within the rounding
// of its own terms (Newton's step then moves in rounding noise: far hyperbolas, whose terms cancel
// up to 1e13 to one and beyond), or where the bracket cannot shrink further; the state's bound
// decides whether the root resolves it. Every test is relative, so the same arc in other units
// takes the same steps. Nothing where no bracket is found within quad's range.
std::optional<quad> safeguarded_root(const Arc& a) {
    const quad target = a.sqrt_mu * a.T;
    quad lo = 0, hi = 0, f_lo = -target, f_hi = 0;
    const quad guess = starting_value(a);
    {
        const quad f = residual_at(a, guess).value;
        if (qfinite(f) && f < 0) {
            lo = guess, f_lo = f;
            for (int k = 0;; ++k) {
                if (k == EXTENDED_PROBE_LIMIT) return std::nullopt;
                const quad probe = lo * 2;
                if (!qfinite(probe)) return std::nullopt;
                const quad fp = residual_at(a, probe).value;
                if (!(qfinite(fp) && fp < 0)) {
                    hi = probe, f_hi = qfinite(fp) ? fp : quad(INFINITY);
                    break;
                }
                lo = probe, f_lo = fp;
            }
        } else {
            hi = guess, f_hi = qfinite(f) ? f : quad(INFINITY);
            for (int k = 0;; ++k) {
                if (k == EXTENDED_PROBE_LIMIT) return std::nullopt;
                const quad probe = hi * 0.5;
                if (!(probe > 0)) break;  // lo = 0
                const quad fp = residual_at(a, probe).value;
                if (qfinite(fp) && fp < 0) {
                    lo = probe, f_lo = fp;
                    break;
                }
                hi = probe, f_hi = qfinite(fp) ? fp : quad(INFINITY);
            }
        }
    }
    auto middle = [&] { return (lo > 0 && hi > 4 * lo) ? qsqrt(lo) * qsqrt(hi) : lo + (hi - lo) * 0.5; };
    auto best_end = [&] { return (lo > 0 && qabs(f_lo) < qabs(f_hi)) ? lo : hi; };
    quad chi = guess;  // an end of the bracket or within it
    for (int it = 0; it < EXTENDED_SAFEGUARDED_LIMIT; ++it) {
        const StumpffValues k = stumpff(chi * (chi * a.alpha));
        const Residual f = universal_residual(chi, k, a.T, a.r0, a.sigma, a.alpha, a.sqrt_mu);
        if (!qfinite(f.value)) {
            hi = chi, f_hi = INFINITY;
        } else {
            if (f.value < 0)
                lo = chi, f_lo = f.value;
            else
                hi = chi, f_hi = f.value;
            if (qabs(f.value) <= residual_noise(a, chi, k)) return chi;
        }
        const quad candidate = chi - f.value / f.derivative;
        const quad next = (qfinite(candidate) && lo < candidate && candidate < hi) ? candidate : middle();
        if (!(lo < next && next < hi)) return best_end();
        if (qabs(next - chi) <= EXTENDED_STEP_TOLERANCE * next) return next;
        chi = next;
    }
    return best_end();
}

// The state at the root chi and its bound (with `vectors`, universal_estimate's vector bound).
Result<ExtendedState> state_at(const Arc& a, quad chi, bool vectors = false) {
    const quad x = a.x, y = a.y, z0 = a.z0, vx = a.vx, vy = a.vy, vz = a.vz, T = a.T, r0 = a.r0;
    const quad alpha = a.alpha, sqrt_mu = a.sqrt_mu;
    const quad z = chi * (alpha * chi);
    const StumpffValues k = stumpff(z);
    const quad chi2 = chi * chi;
    const quad f = 1 - (chi2 / r0) * k.c;
    const quad g = T - (chi * chi2 / sqrt_mu) * k.s;
    const quad rx = f * x + g * vx, ry = f * y + g * vy, rz = f * z0 + g * vz;
    const quad r = qsqrt((rx * rx + ry * ry) + rz * rz);
    if (!(r > 0) || !qfinite(r)) return CoreError::overflow("propagate_universal");
    const quad f_dot = chi * (z * k.s - 1) * (sqrt_mu / (r0 * r));
    const quad g_dot = 1 - k.c * (chi2 / r);
    const quad wx = f_dot * x + g_dot * vx, wy = f_dot * y + g_dot * vy, wz = f_dot * z0 + g_dot * vz;
    const Residual at_root = universal_residual(chi, k, T, r0, a.sigma, alpha, sqrt_mu);

    // The state back in the caller's units; its bound stays in the arc's (only its ratios are read).
    const bool backward = a.backward;
    const int length = a.units.length, speed = a.units.length - a.units.time;
    ExtendedState out{{scalbnq(rx, length), scalbnq(ry, length), scalbnq(rz, length),
                       scalbnq(backward ? -wx : wx, speed), scalbnq(backward ? -wy : wy, speed),
                       scalbnq(backward ? -wz : wz, speed)},
                      ErrorEstimate{}};
    for (const quad c : out.state)
        if (!qfinite(c)) return CoreError::overflow("propagate_universal");
    const UniversalEndOf<quad> end{x,   y,   z0,  vx,    vy,    vz,      T,       r0,      a.v0_squared, alpha,
                                   a.vr0, sqrt_mu, chi, z,  k.s,   k.c,   f,       g,       r,       f_dot,
                                   g_dot, wx, wy,  wz,  wx - vx, wy - vy, wz - vz, at_root.value, at_root.derivative};
    out.error = universal_estimate(end, QUAD_EPS, true, vectors);
    return out;
}

bool passes(const ErrorEstimate& error) {
    return error.accepted() || error.relative() <= ACCEPTED_ESTIMATE;
}

}  // namespace

// The first iteration's state where its bound passes; else the safeguarded root's, where it has
// the smaller bound.
Result<ExtendedState> extended_universal(const Vec6& state, double time, double mu, bool vectors) {
    const Arc a = arc_of(state, time, mu);
    std::optional<Result<ExtendedState>> first;
    if (const auto chi = first_iteration(a)) {
        first.emplace(state_at(a, *chi, vectors));
        if (first->ok() && passes(first->value().error)) return std::move(*first);
    }
    const auto chi = safeguarded_root(a);
    if (!chi) {
        if (first) return std::move(*first);
        return CoreError::no_convergence(EXTENDED_NEWTON_LIMIT, "propagate_universal");
    }
    auto second = state_at(a, *chi, vectors);
    if (first && first->ok() && (!second.ok() || !(second.value().error.relative() < first->value().error.relative())))
        return std::move(*first);
    return second;
}

Result<ExtendedState> extended_universal_first(const Vec6& state, double time, double mu) {
    const Arc a = arc_of(state, time, mu);
    const auto chi = first_iteration(a);
    if (!chi) return CoreError::no_convergence(EXTENDED_NEWTON_LIMIT, "propagate_universal");
    return state_at(a, *chi);
}

Result<ExtendedState> extended_universal_safeguarded(const Vec6& state, double time, double mu) {
    const Arc a = arc_of(state, time, mu);
    const auto chi = safeguarded_root(a);
    if (!chi) return CoreError::no_convergence(EXTENDED_NEWTON_LIMIT, "propagate_universal");
    return state_at(a, *chi);
}

Result<ClosedForm> extended_route(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const ExtendedState extended, extended_universal(state, time, mu));
    Vec6 rounded{};
    for (std::size_t i = 0; i < 6; ++i) rounded[i] = to_double(extended.state[i]);
    ORVIK_TRY(const Vec6 propagated, ensure_finite_state("propagate_universal", rounded));
    // Rounding to double moves each component by at most half an ulp: the vectors by 2^-53 of
    // their lengths.
    ErrorEstimate error = extended.error;
    error.position[SUMS] += 0.5 * EPS * error.radius;
    error.velocity[SUMS] += 0.5 * EPS * error.speed;
    return ClosedForm{propagated, error};
}

}  // namespace orvik::closed_form
