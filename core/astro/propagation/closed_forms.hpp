// What the closed-form propagators share inside the core: the promise, the error estimates of
// their routes, the routes themselves and the hand-over between them. Not part of the interface.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <cmath>
#include <limits>
#include <optional>

#include "../../error.hpp"
#include "../../math/linalg.hpp"
#include "../../math/quad.hpp"
#include "../elements.hpp"

namespace orvik::closed_form {

// ---- The promise of the closed forms and its estimates ------------------------------------------
//
// Each closed form returns a state within PROMISED_ACCURACY of the exact two-body solution of its
// float inputs (position over |r|, velocity over |v|); where its own estimate does not pass, it
// hands the state over to another closed form whose estimate does (keeping its own state, bit for
// bit, where that one vouches for it), and where none does it fails with an unresolved-result
// ConvergenceError that names what could not be resolved. The estimates bound each method's own
// rounding from its formulas: the residual of the Kepler equation it solved and the rounding of
// its terms against their target (over the residual's derivative, the radius), the energy's
// rounding where it cancels carried through the anomaly over the arc, the conditioning of the
// anomaly conversions, and the rounding of the coefficients and of the final sums f r0 + g v0 and
// f_dot r0 + g_dot v0 against the result. Every rounding is counted at its largest (a few ulps per
// operation, magnitudes added), to first order in eps; the margin covers the first-order
// approximations: over broad samples the realised errors stay below 0.6 of these bounds (below 1
// where a bound is a tolerance itself). Cheap screens (upper bounds of the same terms, without
// divisions or square roots where they can be spared) decide ordinary states; the full bounds, and
// where they do not pass sharper ones (vector sums in place of added magnitudes, total derivatives
// in the energy in place of their terms), are formed only when a screen does not pass.
constexpr double EPS = 0x1p-52;  // 2.220446049250313e-16, twice the unit roundoff
constexpr double PROMISED_ACCURACY = 1e-6;
constexpr double ESTIMATE_MARGIN = 4.0;
constexpr double ACCEPTED_ESTIMATE = PROMISED_ACCURACY / ESTIMATE_MARGIN;

// Newton iterations of the routes: their limit and their relative step tolerance.
constexpr int NEWTON_LIMIT = 100;
constexpr double STEP_TOLERANCE = 0x1p-50;  // 8.881784197001252e-16

// The element route takes nu as u - omega (u the argument of latitude) where omega + nu misses u
// by more than this: near-circular states carry an eccentricity vector of rounding noise, from
// which omega and nu (its sine from r.v) disagree, and the state is then off by that miss all
// along the arc (relative to |r|, as an angle; by (r0 / r1)^2 of it at low eccentricity, where
// alone the miss grows beyond rounding, that is by the miss itself to within 4 e). A result
// within 1e-9 therefore had a miss below 1e-9 (1 - 4e) and keeps its elements, bit for bit, under
// 2^-28 = 3.7e-9; a miss kept below it is carried into the estimate.
constexpr double KEPLERIAN_LATITUDE_TOLERANCE = 0x1p-28;

// Bounds on the errors of a propagated state, by source, in the units of the state (position
// and velocity apart), with the sizes |r| and |v| that the promise measures them against.
enum ErrorSource { KEPLER = 0, SUMS = 1, ENERGY = 2 };
struct ErrorEstimate {
    // KEPLER: Kepler's equation against its target, and the anomaly conversions; SUMS: the
    // coefficients and the final sums (the conversion from elements back to a state); ENERGY:
    // the energy (semi-major axis), where it cancels, carried over the arc.
    double position[3] = {0.0, 0.0, 0.0};
    double velocity[3] = {0.0, 0.0, 0.0};
    double radius = 1.0;
    double speed = 1.0;
    double position_total() const { return (position[0] + position[1]) + position[2]; }
    double velocity_total() const { return (velocity[0] + velocity[1]) + velocity[2]; }
    // The relative bound: position over |r| and velocity over |v|, the larger.
    double relative() const { return std::max(position_total() / radius, velocity_total() / speed); }
    // Within the accepted estimate (false for NaN).
    bool accepted() const {
        return position_total() <= ACCEPTED_ESTIMATE * radius && velocity_total() <= ACCEPTED_ESTIMATE * speed;
    }
    ErrorSource dominant() const {
        int best = 0;
        double largest = -1.0;
        for (int k = 0; k < 3; ++k) {
            const double part = std::max(position[k] / radius, velocity[k] / speed);
            if (part > largest) largest = part, best = k;
        }
        return static_cast<ErrorSource>(best);
    }
};

// The estimate of a state whose error cannot be bounded (a radius below its own rounding).
inline ErrorEstimate unbounded_estimate() {
    ErrorEstimate out;
    out.position[KEPLER] = std::numeric_limits<double>::infinity();
    return out;
}

struct ClosedForm {
    Vec6 state;
    ErrorEstimate error;
};

// |(x, y, z)|, in double or quad.
template <class T>
T norm3(T x, T y, T z) {
    return sqrt_of((x * x + y * y) + z * z);
}

// The universal-variable solution at the end of an arc (forward time T > 0, the velocity reversed
// for a backward arc), in the precision it was formed in, as its error estimate takes it.
template <class F>
struct UniversalEndOf {
    F x, y, z0, vx, vy, vz;  // initial position, (forward) initial velocity
    F T, r0, v0_squared, alpha, vr0, sqrt_mu;
    F chi, z, s_z, c_z, f, g, r, f_dot, g_dot;
    F wx, wy, wz;         // final velocity (either sign)
    F dwx, dwy, dwz;      // final less initial velocity of the forward problem
    F residual;           // the universal Kepler residual at chi
    F radius_formula;     // its derivative there, (r0 + sigma U1) + (1 - alpha r0) chi^2 C
};
using UniversalEnd = UniversalEndOf<double>;

// The rounding of the universal Kepler residual's terms at chi, at rounding unit `eps` (twice the
// unit roundoff), in the precision of the solution: `ds` and `dc` of S and C at the computed
// z = alpha chi^2 (their subtraction cancels near |z| = 0.5: the absolute error of S is about
// eps (1 + w) / w^3 <= 2.5 eps / |z|), and `noise` of the residual against sqrt(mu) T (the products
// to 4 ulps, oma = |1 - alpha r0| and asig = |r0 vr0 / sqrt(mu)| to 3 more, the sums to an ulp each):
// |F(chi)| is within it, and a residual within it is zero to that precision.
template <class F>
struct KeplerRounding {
    F ds, dc, noise;
};
template <class F>
[[gnu::always_inline]] inline KeplerRounding<F> kepler_rounding(F eps, F r0, F sqrt_mu, F T, F oma, F asig, F chi,
                                                                F chi2, F chi3, F az, F s_z, F c_z) {
    F ds, dc;
    if (az < 0.5) {
        ds = 3.0 * eps * s_z;
        dc = 3.0 * eps * c_z;
    } else {
        const F inv_az = 1.0 / az;
        ds = eps * (3.0 * s_z + 2.5 * inv_az);
        dc = eps * (3.0 * c_z + 2.0 * inv_az);
    }
    const F t2 = oma * chi3 * s_z, t3 = asig * chi2 * c_z;
    const F noise = eps * (3.0 * (r0 * chi + sqrt_mu * T) + 4.5 * t2 + 6.5 * t3) + (oma * chi3 * ds + asig * chi2 * dc);
    return {ds, dc, noise};
}

// The rates of the universal-variable state in chi at fixed T (chi in L^(1/2), sqrt(mu) in
// L^(3/2)/T), as the route forms it: f = 1 - U2 / r0, g = T - U3 / sqrt(mu) (U1' = U0, U2' = U1,
// U3' = U2 of the universal functions, U2 = chi^2 C, U3 = chi^3 S), f_dot = -sqrt(mu) U1 / (r0 r),
// g_dot = 1 - U2 / r, r = |R| of the position R = f r0 + g v0 formed first.
// - The position: R' = -(U1 r0 / r0 + U2 v0 / sqrt(mu)) = (r / sqrt(mu)) (v - v0) exactly (f_dot and
//   g_dot carry the same r), of size |v - v0| r / sqrt(mu): L^(1/2), a length per unit of chi.
// - The velocity v = v0 + (sqrt(mu) / r) R', with r moving at r_hat . R'. At the root (T the
//   time of chi, r the residual's derivative) R'' = (r' / sqrt(mu)) (v - v0) - r_hat with
//   r' = r (r_hat . v) / sqrt(mu), and so v' = (sqrt(mu) / r) R'' - (sqrt(mu) / r^2) (r_hat . R') R'
//   = -(sqrt(mu) / r) r_hat + (r_hat . v0) (v - v0) / sqrt(mu): its size is at most
//   sqrt(mu) / r + |v - v0| |r_hat . v0| / sqrt(mu), each term in L^(1/2)/T, a speed per unit of chi.
//   (The first term is the acceleration times dt/dchi = r / sqrt(mu); the change of r takes back
//   the part of the second along v.) Any upper bounds of |v - v0| and |r_hat . v0| give bounds.
template <class F>
inline F universal_position_rate(F v_change, F r, F inv_sqrt_mu) {
    return v_change * r * inv_sqrt_mu;
}
template <class F>
inline F universal_velocity_rate(F sqrt_mu, F inv_r, F inv_sqrt_mu, F v_change, F radial_v0) {
    return sqrt_mu * inv_r + v_change * radial_v0 * inv_sqrt_mu;
}

// The rates of the difference-form state in the anomaly difference x (dE or dH, a pure number), as
// the Lagrangian route forms it: r = a + (r0 - a) cos x + sigma0 sqrt|a| sin x (cosh, sinh on a
// hyperbola), f = 1 - (a / r0) (1 - cos x), g = r0 root sin x + (sigma0 a / sqrt(mu)) (1 - cos x),
// f_dot = -rate sin x, g_dot = 1 - (a / r) (1 - cos x), root = sqrt(|a| / mu) (T/L),
// rate = sqrt(mu |a|) / (r0 r) (1/T). Kepler's equation is solved into g (the time is gone from it),
// so f, g, f_dot and g_dot are the Lagrange coefficients of the time of x for every x, and r = |R|:
// - the position R = f r0 + g v0 moves at dt/dx v, dt/dx = r root (T): R' = r root v, of size
//   |v| r root, a length;
// - the velocity at dt/dx times the acceleration, v' = -(mu root / r^2) R (r itself moving with x
//   is part of it): of size sqrt(mu |a|) / r = rate r0, a speed.
inline double lagrangian_position_rate(double v, double r, double root) { return v * r * root; }
inline double lagrangian_velocity_rate(double rate, double r0) { return rate * r0; }

// The rounding bound of a universal-variable state formed at rounding unit `eps` (twice the unit
// roundoff: EPS for double, QUAD_EPS for quad), evaluated in the precision of the solution.
// `sharp` allows the second, vector bound where the first does not pass; `vectors` takes it in any
// case (each of its terms is the norm of a vector sum whose magnitudes the first adds: it is no larger).
template <class F>
ErrorEstimate universal_estimate(const UniversalEndOf<F>& u, double eps, bool sharp, bool vectors = false);

// ---- Units of the arc's own ----------------------------------------------------------------------
//
// The routes that stand in for another (the hand-overs and quad) and the runs beyond the caller's
// range (below) work on the arc in units of its own: lengths in 2^L, L the exponent of the largest
// position component, and times in 2^T, T half the exponent of 2^(3L) / mu rounded down, so that
// |r0| lies in [1, 2 sqrt 3) and mu in [1/2, 2) there. The change is by powers of two and alters no
// bit of the problem; the exponents follow the caller's units exactly (lengths times 2^k and times
// times 2^m shift L by k and T by m), so the arc in its own units, and whatever is computed from it,
// is the same in any units: the same orbit gets the same answer. The absolute constants of the
// methods (starting values, step tests against one) then meet numbers of order one.
struct ArcUnits {
    int length = 0;  // exponent of the length unit
    int time = 0;    // exponent of the time unit
};
// The units of an arc with a non-zero position and mu > 0 (finite).
inline ArcUnits arc_units(const Vec6& state, double mu) {
    const double largest = largest_magnitude(&state[0]);
    const int length = std::ilogb(largest);
    // floor((3 L - M) / 2): sqrt(2^(3L) / 2^M) to a factor of sqrt 2 (an arithmetic shift rounds down).
    return ArcUnits{length, (3 * length - std::ilogb(mu)) >> 1};
}
// Units balanced between the two lengths of an arc whose speed far exceeds the circular speed: a
// near-straight hyperbola, whose semi-major axis |a| = mu / (2 |energy|) lies near mu / |v0|^2, far
// below |r0| (|r0| / |a| about (|v0| / sqrt(mu / |r0|))^2). In the arc's own units |r0| is of order
// one and |a|^3, or |v0|^4, can leave double's range while the arc itself is ordinary between its
// two lengths. Here lengths are in 2^((L + A) / 2) (rounded down), A = M - 2 S the exponent of
// mu / |v0|^2 (M of mu, S of the largest velocity component), and times such that mu again lies in
// [1/2, 2): |r0| and |a| lie symmetrically about the unit, |v0| and the circular speed likewise.
// Exact powers of two that shift with the caller's units as the arc's own do (L, A by k; T by m).
// Nothing where the speed is within 2^BALANCED_SPEED_RATIO of the circular speed (or zero): with
// |v0| / sqrt(mu / |r0|) below 2^64, |a| / |r0| lies above about 2^-128 and |a|^3 above 2^-390 in
// the arc's own units, |v0|^4 below 2^260, far inside double's range; the arc's own units serve.
constexpr int BALANCED_SPEED_RATIO = 64;
inline std::optional<ArcUnits> balanced_units(const Vec6& state, double mu) {
    const double speed = largest_magnitude(&state[3]);
    if (speed == 0.0) return std::nullopt;
    const double largest = largest_magnitude(&state[0]);
    const int l = std::ilogb(largest), m = std::ilogb(mu), s = std::ilogb(speed);
    const int circular = (m - l) >> 1;  // exponent of sqrt(mu / |r0|), rounded down
    if (s - circular < BALANCED_SPEED_RATIO) return std::nullopt;
    const int length = (l + (m - 2 * s)) >> 1;
    return ArcUnits{length, (3 * length - m) >> 1};
}
// An arc carried into units: its state, time and mu, and a second state (the final state of a
// transition matrix) where there is one. Carried exactly, but for a component or time too small to
// carry: it is rounded into (or below) the subnormal range, a change of at most 2^-1075 of the
// unit, where the arc's scales are of order one: far below every bound (a result whose own size
// falls that low is refused as not carried, below). Nothing where a value overflows there.
struct ArcInUnits {
    Vec6 state;
    Vec6 second;
    double time;
    double mu;
    ArcUnits units;
};
std::optional<ArcInUnits> to_units(const Vec6& state, const Vec6* second, double time, double mu, ArcUnits units);
// A state of `units` in the caller's units (exact unless it leaves double's range).
Vec6 from_units(const Vec6& state, ArcUnits units);

// ---- The ends of double's range ----------------------------------------------------------------
//
// Each closed form runs first in the caller's units where the arc's scales lie well inside
// double's range and its own proportions are ordinary: the largest position component within
// 2^+-200, mu within 2^+-400, the arc's speed and time scales, sqrt(mu / |r|) and sqrt(|r|^3 / mu),
// within 2^+-200 (in the arc's units, L and T within +-200 and L - T within +-200; mu's exponent
// within +-400), its speed within 2^+-100 of the circular speed (or zero) and its time within
// 2^+-100 of the time scale (or zero). There mu^2 stays within 2^+-800, and the products of an
// orbit of ordinary proportions (|r|^2 |v|^4 and |a|^3 near 2^+-600 at most, mu |a|, |r|^2 |v|^2,
// the change of the state over the arc) stay in range; where one of a less ordinary orbit leaves it,
// the guards of the methods find it, and the arc goes on in its own units. An arc of extreme
// proportions (a near-straight hyperbola, a fall from near rest, an arc far shorter or longer than
// its time scale) runs in units of its own from the start, where its outcome is the same in any
// units. The test is a few products and comparisons, without divisions.
inline bool in_callers_window(const Vec6& state, double time, double mu) {
    const double largest = largest_magnitude(&state[0]);
    const double speed = largest_magnitude(&state[3]);
    const double cube = largest * (largest * largest);
    // (v / sqrt(mu / r))^2 = v^2 r / mu and (t / sqrt(r^3 / mu))^2 = t^2 mu / r^3, pure numbers.
    const double speed_ratio = (speed * speed) * largest, time_ratio = (time * time) * mu;
    return largest >= 0x1p-200 && largest <= 0x1p200 && mu >= 0x1p-400 && mu <= 0x1p400 &&
           mu <= largest * 0x1p400 && mu >= largest * 0x1p-400 && cube <= mu * 0x1p400 && cube >= mu * 0x1p-400 &&
           (speed == 0.0 || (speed_ratio <= mu * 0x1p200 && speed_ratio >= mu * 0x1p-200)) &&
           (time == 0.0 || (time_ratio <= cube * 0x1p200 && time_ratio >= cube * 0x1p-200));
}
// Whether a state f r0 + g v0, f_dot r0 + g_dot v0 has lost its coefficients at the bottom of
// double's range. `blurred`: an intermediate they come from (an anomaly, chi, the equation's target
// or a rate) lies below the normal range, where it keeps only some of its bits; that matters where
// the change the coefficients carry, |f_dot| |r0| of the velocity (L/T) and |g| |v0| of the position
// (L), lies above 2^-60 of the result's vector (a short arc from near rest, say), and not where it
// vanishes against it (an arc too short to move the state). Whatever blurred, f_dot (1/T) below the
// normal range rounds by up to 2^-1075, which moves the velocity by up to 2^-1075 |r0|: lost where
// that lies above 2^-60 of the velocity. `v0` is the initial velocity, `result` the state formed.
bool coefficients_lost_at_the_bottom(bool blurred, double f_dot, double g, double r0, const double* v0,
                                     const Vec6& result);
inline bool coefficients_lost(bool blurred, double f_dot, double g, double r0, const double* v0, const Vec6& result) {
    if (!blurred && std::fabs(f_dot) >= std::numeric_limits<double>::min()) [[likely]] return false;
    return coefficients_lost_at_the_bottom(blurred, f_dot, g, r0, v0, result);
}
// The square of the mean motion, |mu / a^3| (1/T^2; mu / a^3 on an ellipse, -mu / a^3 on a
// hyperbola, to the bit), where both the cube |a|^3 (L^3) and the quotient lie in double's normal
// range; NaN where either leaves it (an orbit of extreme proportions in these units: a subnormal
// cube has lost the bits that the quotient would carry).
inline double mean_motion_squared(double mu, double a) {
    const double cube = a * (a * a);
    const double n_squared = std::fabs(mu / cube);
    return in_normal_range(cube) && in_normal_range(n_squared) ? n_squared
                                                               : std::numeric_limits<double>::quiet_NaN();
}

// A result is returned only where its rounding in the units it is returned in keeps the promise:
// a vector whose largest component there is at least CARRIED_SIZE = 2^-1050 is moved by rounding
// into the subnormal range (at most 2^-1075 a component) by less than 2^-24 of its size, far within
// the promise beside the bound the method already carries; a smaller one has lost bits that the
// promise needs (it is refused as having left double's range). Matrices are judged by block in
// the promise's measure (transition.hpp). The same rule applies to a result as formed in the
// caller's units and to one formed in other units and scaled back.
// Whether the 3-vector `v` times 2^exponent is finite and carried.
inline bool vector_carried(const double* v, int exponent) {
    const double largest = largest_magnitude(v);
    const double scaled = std::ldexp(largest, exponent);
    return scaled >= CARRIED_SIZE && scaled <= std::numeric_limits<double>::max();
}
// Whether a state formed in some units is carried there (both vectors, as formed).
inline bool state_carried(const Vec6& state) {
    // A component at least that large (the first of them, on every ordinary state) settles each vector.
    auto carried = [&](std::size_t i) {
        return std::fabs(state[i]) >= CARRIED_SIZE || std::fabs(state[i + 1]) >= CARRIED_SIZE ||
               std::fabs(state[i + 2]) >= CARRIED_SIZE;
    };
    return carried(0) && carried(3);
}
// A state of `units` scaled into the caller's, in place; an overflow of `context` where a vector is
// not carried there.
Status state_to_callers(Vec6& state, ArcUnits units, const char* context);

// A failure that a run in other units may avoid: a value that left double's range (the error's
// mark), or, for an arc of extreme proportions (balanced_units), a result its estimate cannot
// resolve, which the edges of the range may have spoiled.
bool failure_retried(const CoreError& error, const Vec6& state, double mu);
// A failure of a run as the caller sees it: a value that left double's range is an overflow of
// `context` (an overflow with its own context keeps it); any other error is kept.
CoreError as_callers_error(CoreError error, const char* context);

// The one way through the range handling. `run(state, second, time, mu, out)` is a closed form on
// validated inputs (`second`: the second state or null, as given) that fills `out` where its status
// is ok; `carried(out, state, mu)` tests its result against the rule above in the units it was
// formed in (state and mu of those units); `back(out, arc, context)` scales a result formed in
// `arc`'s units into the caller's, where it may refuse it as not carried there. The first run is in
// the caller's units where the arc lies in their window; where it does not, or where that run leaves
// the range (or is not carried), the arc in its own units, and where the run there leaves the range
// too, in balanced units (an arc of extreme proportions), and last in the units `further` names for
// the arc, where a closed form whose formulas reach further than these has units of its own (none
// by default). `further` must follow the caller's units exactly as arc_units does (a function of the
// exponents of the state and mu), and keep mu in double's normal range, so that the arc is carried
// into its units exactly. The first run is formed inline, and the result is filled where the caller
// keeps it; the rest is out of line. `first`: the failure of the first run, where it had one.
using UnitsChoice = std::optional<ArcUnits> (*)(const Vec6& state, double mu);
template <UnitsChoice further, class Out, class Run, class Carried, class Back>
[[gnu::noinline]] Status in_other_units(Run run, Carried carried, Back back, const Vec6& state, const Vec6* second,
                                        double time, double mu, const char* context, std::optional<CoreError> first,
                                        Out& out) {
    // The first failure that did not leave the range, else the first that did.
    std::optional<CoreError> kept, range;
    auto keep = [&](CoreError error) {
        auto& slot = error.left_range() ? range : kept;
        if (!slot) slot = std::move(error);
    };
    if (first) keep(std::move(*first));
    std::optional<ArcUnits> candidates[3] = {arc_units(state, mu), balanced_units(state, mu), std::nullopt};
    if constexpr (further != nullptr) candidates[2] = further(state, mu);
    for (const auto& units : candidates) {
        if (!units) continue;
        const auto arc = to_units(state, second, time, mu, *units);
        if (!arc) continue;
        Status status = run(arc->state, second ? &arc->second : nullptr, arc->time, arc->mu, out);
        if (status.ok()) {
            if (carried(out, arc->state, arc->mu)) return back(out, *arc, context);
        } else {
            const bool retried = failure_retried(status.error(), state, mu);
            keep(std::move(status).error());
            if (!retried) break;
        }
    }
    if (kept) return as_callers_error(std::move(*kept), context);
    if (range) return as_callers_error(std::move(*range), context);
    return CoreError::overflow(context);
}
template <UnitsChoice further = nullptr, class Out, class Run, class Carried, class Back>
[[gnu::always_inline]] inline Status across_units(Run run, Carried carried, Back back, const Vec6& state,
                                                  const Vec6* second, double time, double mu, const char* context,
                                                  Out& out) {
    std::optional<CoreError> first;
    if (in_callers_window(state, time, mu)) [[likely]] {
        Status status = run(state, second, time, mu, out);
        if (status.ok() ? carried(out, state, mu) : !failure_retried(status.error(), state, mu)) [[likely]]
            return status;
        if (!status.ok()) first = std::move(status).error();
    }
    return in_other_units<further>(run, carried, back, state, second, time, mu, context, std::move(first), out);
}
// A closed form's state on validated inputs across units (above). The first run returns its result
// as it stands (a state is cheap to carry); the rest is out of line.
template <Result<Vec6> (*run)(const Vec6& state, double time, double mu)>
[[gnu::noinline]] Result<Vec6> state_in_other_units(const Vec6& state, double time, double mu, const char* context,
                                                    std::optional<CoreError> first) {
    Result<Vec6> result{Vec6{}};
    Status status = in_other_units<nullptr>(
        [](const Vec6& s, const Vec6*, double t, double m, Vec6& out) -> Status {
            ORVIK_TRY(out, run(s, t, m));
            return ok_status();
        },
        [](const Vec6& out, const Vec6&, double) { return state_carried(out); },
        [](Vec6& out, const ArcInUnits& arc, const char* c) { return state_to_callers(out, arc.units, c); }, state,
        nullptr, time, mu, context, std::move(first), *result);
    if (!status.ok()) result = std::move(status).error();
    return result;
}
template <Result<Vec6> (*run)(const Vec6& state, double time, double mu)>
[[gnu::always_inline]] inline Result<Vec6> state_across_units(const Vec6& state, double time, double mu,
                                                              const char* context) {
    if (in_callers_window(state, time, mu)) [[likely]] {
        auto out = run(state, time, mu);
        if (out.ok() ? state_carried(*out) : !failure_retried(out.error(), state, mu)) [[likely]] return out;
        if (!out.ok()) return state_in_other_units<run>(state, time, mu, context, std::move(out).error());
    }
    return state_in_other_units<run>(state, time, mu, context, std::nullopt);
}

// Routes on validated inputs with a non-zero time, without hand-over.
using Route = Result<ClosedForm> (*)(const Vec6& state, double time, double mu);
// A route run on the arc in its own units, its state returned in the caller's; its estimate keeps
// the arc's units (only its ratios, relative() and accepted(), are read). An overflow where the arc
// cannot be carried into its own units or its state back.
Result<ClosedForm> route_in_arc_units(Route route, const Vec6& state, double time, double mu);
Result<ClosedForm> universal_route(const Vec6& state, double time, double mu);
Result<ClosedForm> element_route_from_state(const Vec6& state, double time, double mu);
// The element route from the state's classical elements (computed with the latitude tolerance).
Result<ClosedForm> element_route(const Vec6& state, double time, double mu, ClassicalElements elements);
// The frame part of the element route's rotation error (its screen and first test).
double element_frame(const ClassicalElements& elements);
Result<ClosedForm> lagrangian_route(const Vec6& state, double time, double mu);

// Universal variables in quadruple precision: the final state in quad with the bound of its own
// rounding (relative, position over |r|, velocity over |v|), from the same formulas as the
// double route at the rounding unit of quad.
struct ExtendedState {
    quad state[6];
    ErrorEstimate error;
};
// With `vectors`, the same roots with the vector bound of universal_estimate (no larger, and smaller
// where the terms of the state cancel: far along a nearly parabolic or hyperbolic arc).
Result<ExtendedState> extended_universal(const Vec6& state, double time, double mu, bool vectors = false);
// The same from the first iteration alone (Newton from the double route's starting value, its
// step tolerance 2^-108 relative or absolute below one), failing where that does not converge,
// and not retried by the safeguarded solver where its bound does not pass: for a caller that takes
// another path where this one fails, and must keep to the states it had before the safeguarded
// solver existed.
Result<ExtendedState> extended_universal_first(const Vec6& state, double time, double mu);
// The same from the safeguarded solver alone: the arc's state at a tenth of the first iteration's
// cost where that one does not converge, for a caller that only measures against it.
Result<ExtendedState> extended_universal_safeguarded(const Vec6& state, double time, double mu);
// The same state rounded to double, its bound counting that rounding: the last route of every
// hand-over.
Result<ClosedForm> extended_route(const Vec6& state, double time, double mu);

// The state of a method whose own estimate did not pass (or whose route failed), with the relative
// bound it carries: its own state where an accepted other route vouches for it (their difference
// plus the other's bound), else that other state (the other's bound); nothing if none is accepted.
struct Settled {
    Vec6 state;
    double error;
};
// How closely an accepted state of another closed form vouches for `state`: their difference
// (each part relative to the other's size) plus the other's own bound. Within the accepted
// estimate, the method keeps its own state, bit for bit.
double vouched_bound(const ClosedForm& other, const Vec6& state);
// The other routes run in the arc's own units (route_in_arc_units).
std::optional<Settled> handed_over(const Result<ClosedForm>& own, std::initializer_list<Route> others,
                                   const Vec6& state, double time, double mu);
// propagate_universal's state with its relative bound (validated inputs, a non-zero time).
Result<Settled> universal_settled(const Vec6& state, double time, double mu);

// The unresolved-result error of a state that no route resolves, after its own estimate.
CoreError unresolved(const char* context, const char* method, const ErrorEstimate& error);
// The error of a state that no route resolves, after its own route ("universal" or "elements")
// failed: unresolved, saying what double precision could not do (an invalid argument keeps its
// own error).
CoreError unresolved_failure(const char* context, const char* method, CoreError failure);

}  // namespace orvik::closed_form
