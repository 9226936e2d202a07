#include "lambert.hpp"

#include <algorithm>
#include <cmath>
#include <string>

#include "../batch.hpp"
#include "../math/constants.hpp"

namespace orvik {

namespace {

constexpr double kTwoThirds = 0.6666666666666666;
constexpr double kLn2 = 0.6931471805599453;

// Bands of |x - 1| that select the time-of-flight form.
constexpr double kSeriesBand = 0.01;
constexpr double kLagrangeBand = 0.2;

constexpr std::uint64_t kHouseholderIterations = 15;
constexpr std::uint64_t kMinimumTimeIterations = 13;
constexpr std::uint64_t kHypergeometricTerms = 10000;
constexpr std::uint64_t kReservedRevolutions = 4096;

// v truncated towards zero into an unsigned 64-bit count, saturating: NaN and
// negative values give 0, values beyond the range the largest count.
std::uint64_t truncate_count(double v) noexcept {
    if (!(v > 0.0)) return 0;
    if (v >= 18446744073709551616.0) return UINT64_MAX;
    return static_cast<std::uint64_t>(v);
}

Vec3 negated(const Vec3& v) noexcept { return Vec3{-v[0], -v[1], -v[2]}; }

// Cross product with every product rounded before the subtraction. A component
// whose exact value is zero (the two products are the same real number) comes
// out as exactly zero, which the fused product of `cross` does not promise.
Vec3 rounded_cross(const Vec3& l, const Vec3& r) noexcept {
    return Vec3{l[1] * r[2] - r[1] * l[2], l[2] * r[0] - r[2] * l[0], l[0] * r[1] - r[0] * l[1]};
}

// Whether all three components are finite: x - x is 0 for a finite x and NaN
// otherwise.
[[gnu::always_inline]] inline bool finite3(const Vec3& v) noexcept {
    return ((v[0] - v[0]) + (v[1] - v[1]) + (v[2] - v[2])) == 0.0;
}

// Lagrange's form, used at moderate distance from the parabola.
Result<double> time_of_flight_lagrange(std::uint64_t revolutions, double lambda, double x) {
    const double a = 1.0 / (1.0 - x * x);
    double t;
    if (a > 0.0) {
        const double alpha = 2.0 * std::acos(std::clamp(x, -1.0, 1.0));
        double beta = 2.0 * std::asin(std::min(std::fabs(lambda) / std::sqrt(a), 1.0));
        if (lambda < 0.0) beta = -beta;
        const double n = static_cast<double>(revolutions);
        t = std::pow(a, 1.5) * (2.0 * PI * n + ((alpha - std::sin(alpha)) - (beta - std::sin(beta)))) * 0.5;
    } else {
        const double alpha = 2.0 * std::acosh(x);
        double beta = 2.0 * std::asinh(std::sqrt(-(lambda * lambda) / a));
        if (lambda < 0.0) beta = -beta;
        t = -(a * std::sqrt(-a)) * ((beta - std::sinh(beta)) - (alpha - std::sinh(alpha))) * 0.5;
    }
    if (!std::isfinite(t)) return CoreError::overflow("LambertProblem::time_of_flight_lagrange");
    return t;
}

// Sum of the hypergeometric series 2F1(3, 1; 5/2; s1).
Result<double> hypergeometric(double s1) {
    double sum = 1.0;
    double term = 1.0;
    bool converged = false;
    for (std::uint64_t j = 0; j < kHypergeometricTerms; ++j) {
        const double numerator = static_cast<double>((j + 3) * (j + 1));
        const double jd = static_cast<double>(j);
        term *= s1 * (numerator / (jd + 2.5)) / (jd + 1.0);
        sum += term;
        if (std::fabs(term) <= 1e-11) {
            converged = true;
            break;
        }
    }
    if (!converged) return CoreError::no_convergence(kHypergeometricTerms, "LambertProblem::hypergeometric");
    if (!std::isfinite(sum)) return CoreError::overflow("LambertProblem::hypergeometric");
    return sum;
}

// The bodies of time_of_flight and time_of_flight_derivatives, inlined into the
// iterations that call them on every step.
[[gnu::always_inline]] inline Result<double> time_of_flight_at(std::uint64_t revolutions, double lambda, double x) {
    const double d = std::fabs(x - 1.0);
    if (d >= kSeriesBand && d < kLagrangeBand) return time_of_flight_lagrange(revolutions, lambda, x);

    const double n = static_cast<double>(revolutions);
    const double lambda2 = lambda * lambda;
    const double e = x * x - 1.0;
    const double rho = std::fabs(e);
    const double z = std::sqrt(lambda2 * e + 1.0);
    double t;
    if (d < kSeriesBand) {
        // Battin's series near the parabola.
        const double eta = z - lambda * x;
        const double s1 = ((1.0 - lambda) - x * eta) * 0.5;
        ORVIK_TRY(const double sum, hypergeometric(s1));
        const double body = (4.0 * lambda * eta + eta * eta * eta * (sum * 4.0 / 3.0)) * 0.5;
        // Without revolutions the revolution term vanishes; leaving it out keeps
        // the parabola itself (rho = 0) finite instead of 0/0.
        t = revolutions == 0 ? body : n * PI / std::pow(rho, 1.5) + body;
    } else {
        // Lancaster's form away from the parabola.
        const double g = x * z - lambda * e;
        const double y = std::sqrt(rho);
        double big_d;
        if (e < 0.0) {
            big_d = n * PI + std::acos(std::clamp(g, -1.0, 1.0));
        } else {
            big_d = std::log(y * (z - lambda * x) + g);
        }
        t = ((x - lambda * z) - big_d / y) / e;
    }
    if (!std::isfinite(t)) return CoreError::overflow("LambertProblem::time_of_flight");
    return t;
}

[[gnu::always_inline]] inline LambertTimeDerivatives derivatives_at(double lambda, double x, double t) noexcept {
    const double lambda2 = lambda * lambda;
    const double lambda3 = lambda2 * lambda;
    const double lambda5 = lambda3 * lambda2;
    const double u = 1.0 - x * x;
    const double y = std::sqrt(1.0 - lambda2 * u);
    const double y3 = y * y * y;
    const double y5 = y3 * y * y;
    LambertTimeDerivatives out;
    out.first = (3.0 * t * x - 2.0 + 2.0 * lambda3 * x / y) / u;
    out.second = (3.0 * t + 5.0 * x * out.first + 2.0 * (1.0 - lambda2) * lambda3 / y3) / u;
    out.third = (7.0 * x * out.second + 8.0 * out.first - 6.0 * (1.0 - lambda2) * lambda5 * x / y5) / u;
    return out;
}


// ---------------------------------------------------------------------------
// Guarding the root of each branch.
//
// The time of flight T(x) is infinite at x = -1 (every branch) and, with
// revolutions, at x = +1: near such an end T behaves like A*eps^-1.5 with eps
// the distance to it. The start values of Izzo (2015, "Revisiting Lambert's
// problem") do not always respect that scale (for a long zero-revolution arc
// the start lies far nearer -1 than the root), and a
// third-order step taken from there can leave the domain, or be shorter than
// the absolute tolerance while still being wrong by far more than its length.
// The iteration above is kept as it is wherever its result can be trusted; the
// checks below decide that, and the zero-revolution arc is otherwise solved by
// a bracketed Newton iteration on T^(-2/3), which is nearly linear near x = -1.

constexpr double kUnitRoundoff = 0x1p-53;

// Rounding error estimate of the value of T(x) computed by time_of_flight_at:
// a first-order sum over the roundings of the form used at x, each operation
// and library function counted as one unit roundoff of its result, each
// propagated through the derivative of what follows (the cancelling
// differences x^2 - 1, alpha - sin(alpha), the acos near +-1 and so on), in
// the manner of the running error bounds of Higham's "Accuracy and Stability
// of Numerical Algorithms" (ch. 3). The truncation of the hypergeometric
// series is included. x itself is exact.
double time_rounding_error(std::uint64_t revolutions, double lambda, double x, double t) noexcept {
    const double u = kUnitRoundoff;
    const double n = static_cast<double>(revolutions);
    const double d = std::fabs(x - 1.0);
    const double lambda2 = lambda * lambda;
    const double x2 = x * x;
    if (d >= kSeriesBand && d < kLagrangeBand) {
        const double q = 1.0 - x2;
        const double aq = std::fabs(q);
        const double rel_a = u * (x2 + aq) / aq + u;
        const double a = 1.0 / q;
        const double a15 = std::pow(std::fabs(a), 1.5);
        double alpha, beta, ealpha, ebeta, eb;
        if (a > 0.0) {
            alpha = 2.0 * std::acos(std::clamp(x, -1.0, 1.0));
            const double w = std::min(std::fabs(lambda) / std::sqrt(a), 1.0);
            const double ew = w * (rel_a / 2.0 + 2.0 * u);
            beta = 2.0 * std::asin(w);
            ealpha = 2.0 * u * alpha;
            ebeta = std::min(2.0 * ew / std::sqrt(std::max(1.0 - w * w, 0.0)), 4.0 * std::sqrt(ew)) + 2.0 * u * beta;
            const double signed_beta = lambda < 0.0 ? -beta : beta;
            const double b = 2.0 * PI * n + ((alpha - std::sin(alpha)) - (signed_beta - std::sin(signed_beta)));
            eb = u * (4.0 * PI * n + alpha + std::fabs(std::sin(alpha)) + beta + std::fabs(std::sin(beta)) +
                      3.0 * std::fabs(b)) +
                 ealpha * std::fabs(1.0 - std::cos(alpha)) + ebeta * std::fabs(1.0 - std::cos(beta));
        } else {
            alpha = 2.0 * std::acosh(x);
            const double w = std::sqrt(-lambda2 / a);
            const double ew = w * (rel_a / 2.0 + 2.0 * u);
            beta = 2.0 * std::asinh(w);
            ealpha = 2.0 * u * alpha;
            ebeta = 2.0 * ew / std::sqrt(1.0 + w * w) + 2.0 * u * beta;
            const double signed_beta = lambda < 0.0 ? -beta : beta;
            const double b = (signed_beta - std::sinh(signed_beta)) - (alpha - std::sinh(alpha));
            eb = u * (alpha + std::sinh(alpha) + beta + std::sinh(beta) + 3.0 * std::fabs(b)) +
                 ealpha * std::fabs(1.0 - std::cosh(alpha)) + ebeta * std::fabs(1.0 - std::cosh(beta));
        }
        return std::fabs(t) * (1.5 * rel_a + 3.0 * u) + a15 * 0.5 * eb;
    }
    const double e = x2 - 1.0;
    const double rho = std::fabs(e);
    const double ee = u * (x2 + rho);
    const double z = std::sqrt(lambda2 * e + 1.0);
    const double ez = u * z + (lambda2 * (ee + u * rho) + u * (lambda2 * rho + 1.0)) / (2.0 * z);
    if (d < kSeriesBand) {
        const double eta = z - lambda * x;
        const double aeta = std::fabs(eta);
        const double eeta = ez + u * (std::fabs(lambda * x) + aeta);
        const double s1 = std::fabs(((1.0 - lambda) - x * eta) * 0.5);
        const double es1 =
            0.5 * (u * std::fabs(1.0 - lambda) + std::fabs(x) * eeta + u * (std::fabs(x * eta) + 2.0 * s1));
        // Successive terms of 2F1(3, 1; 5/2; s1) differ by a factor of at most
        // 1.2*|s1|; the sum stops at a term of at most 1e-11.
        const double ratio = 1.2 * s1;
        if (!(ratio < 1.0)) return INFINITY;
        const double sum = 1.0 / (1.0 - ratio);
        const double esum = 1e-11 * ratio / (1.0 - ratio) + 40.0 * u * sum + 3.0 * es1 * sum * sum;
        const double ebody =
            0.5 * (4.0 * std::fabs(lambda) * eeta + 4.0 * u * std::fabs(lambda * eta) + 4.0 * aeta * aeta * eeta * sum +
                   (4.0 / 3.0) * aeta * aeta * aeta * (esum + 3.0 * u * sum));
        const double erev = revolutions == 0 ? 0.0 : n * PI / std::pow(rho, 1.5) * (1.5 * ee / rho + 4.0 * u);
        return erev + ebody + u * std::fabs(t);
    }
    const double g = x * z - lambda * e;
    const double eg = u * (std::fabs(x * z) + std::fabs(lambda * e) + std::fabs(g)) + std::fabs(x) * ez +
                      std::fabs(lambda) * ee;
    const double y = std::sqrt(rho);
    const double ey = y * (ee / (2.0 * rho) + u);
    double big_d, ed;
    if (e < 0.0) {
        const double ac = std::acos(std::clamp(g, -1.0, 1.0));
        big_d = n * PI + ac;
        // acos' = -1/sqrt(1 - g^2); within eg of +-1 the change is at most 2*sqrt(eg).
        ed = u * (n * PI + 2.0 * ac) + std::min(eg / std::sqrt(std::max(1.0 - g * g, 0.0)), 2.0 * std::sqrt(eg));
    } else {
        const double zl = z - lambda * x;
        const double arg = y * zl + g;
        big_d = std::log(arg);
        const double earg = ey * std::fabs(zl) + y * (ez + 2.0 * u * (z + std::fabs(lambda * x))) + eg +
                            u * (std::fabs(y * zl) + std::fabs(g) + arg);
        ed = earg / arg + u * std::fabs(big_d);
    }
    const double p = x - lambda * z;
    const double ep = u * (std::fabs(lambda * z) + std::fabs(p)) + std::fabs(lambda) * ez;
    const double quotient = big_d / y;
    const double eq = ed / y + std::fabs(quotient) * (ey / y + u);
    const double enumerator = ep + eq + u * std::fabs(p - quotient);
    return (enumerator + std::fabs(t) * ee) / rho + u * std::fabs(t);
}

// Whether T(x) = target holds at x to within the rounding of its evaluation:
// four times the estimate above, plus the residual that the nearest double to
// the exact root may leave, |T'| times one spacing of the doubles at x. Both
// are first-order terms; they are trusted only while the bound stays below a
// quarter of T (a few spacings from x = -1, say, it is not: there T changes by
// a large factor from one double to the next, and x is not accepted).
bool meets_time_equation(std::uint64_t revolutions, double lambda, double x, double t, double slope,
                         double target) noexcept {
    const double spacing = std::nextafter(std::fabs(x), INFINITY) - std::fabs(x);
    const double bound = 4.0 * time_rounding_error(revolutions, lambda, x, t) + std::fabs(slope) * spacing;
    return std::fabs(t - target) <= bound && bound <= 0.25 * std::fabs(t);
}

// The zero-revolution root, once the third-order iteration has left the domain
// x > -1 or stopped on a result that does not meet the time equation. T(x)
// falls strictly from +infinity at x = -1 to 0 on that branch, so every
// evaluation narrows a bracket (lo, hi) around the root. The steps are Newton's
// on G(x) = T(x)^(-2/3), whose leading behaviour near x = -1 is linear in
// 1 + x; a step outside the bracket is replaced by a geometric bisection of
// 1 + x. The root is accepted, after a last Newton correction from the values
// at hand, when it meets the time equation to rounding, or when both ends of
// the bracket have been evaluated and no double lies between them (the
// computed residual changes sign from one double to the next). A target
// beyond T at the double next to -1 (pi*2^78, about 9.5e23, whatever lambda)
// has no double root to return and overflows. The
// iteration count goes on from the `used` evaluations before (the last of
// them, at x, is passed in as t when `evaluated`) and stays within the limit.
[[gnu::cold, gnu::noinline]] Result<LambertRoot> zero_revolution_rescue(double lambda, double target, double x,
                                                                        double t, bool evaluated, std::uint64_t used) {
    double lo = -1.0;  // T(-1) is +infinity; lo is an evaluated point once t_lo is finite
    double hi = INFINITY;
    double t_lo = INFINITY;
    double t_hi = 0.0;
    std::uint64_t count = used;
    while (true) {
        if (!evaluated) {
            if (count == kHouseholderIterations) break;
            ++count;
            Result<double> value = time_of_flight_at(0, lambda, x);
            // A time that overflows lies beyond any finite target: x is too near -1.
            t = value.ok() ? value.value() : INFINITY;
        }
        evaluated = false;
        const double slope = std::isfinite(t) ? derivatives_at(lambda, x, t).first : 0.0;
        if (t > target) {
            lo = x;
            t_lo = t;
        } else {
            hi = x;
            t_hi = t;
        }
        if (std::isfinite(t) && meets_time_equation(0, lambda, x, t, slope, target)) {
            // A last Newton correction from the values at hand, kept inside the bracket.
            const double polished = slope < 0.0 ? x - (t - target) / slope : x;
            return LambertRoot{polished >= lo && polished <= hi ? polished : x, count};
        }
        if (std::nextafter(lo, INFINITY) >= hi) {
            // Even the double next to -1 gives a time of flight no longer than the target:
            // the target lies beyond the times that x can represent on this arc.
            if (!std::isfinite(t_lo)) {
                return CoreError::overflow("LambertProblem::householder: the zero-revolution time of flight is so "
                                           "long that its root lies between x = -1 and the next double");
            }
            // The computed residual changes sign between neighbouring doubles.
            return LambertRoot{(t_lo - target) <= (target - t_hi) ? lo : hi, count};
        }
        double next = NAN;
        if (std::isfinite(t) && slope < 0.0)
            next = x + 1.5 * t * (1.0 - std::cbrt((t / target) * (t / target))) / slope;
        if (!(next > lo && next < hi)) {
            const double eps_lo = lo + 1.0;
            const double eps_hi = hi + 1.0;
            if (std::isinf(hi)) {
                next = 4.0 * eps_lo - 1.0;
            } else if (eps_lo > 0.0) {
                next = std::sqrt(eps_lo) * std::sqrt(eps_hi) - 1.0;
            } else {
                next = 0.25 * eps_hi - 1.0;
            }
            if (!(next > lo && next < hi)) next = std::isinf(hi) ? 2.0 * std::fabs(lo) + 1.0 : lo + 0.5 * (hi - lo);
            if (!(next > lo && next < hi)) next = std::nextafter(lo, INFINITY);
        }
        x = next;
    }
    return CoreError::unresolved("LambertProblem::householder",
                                 "the zero-revolution root x > -1 of the time equation was not resolved to the "
                                 "rounding error of T(x)");
}

std::string branch_text(std::uint64_t revolutions, LambertBranch branch) {
    return std::string(branch == LambertBranch::Left ? "left" : "right") + " branch of " +
           std::to_string(revolutions) + (revolutions == 1 ? " revolution" : " revolutions");
}

// The zero-revolution iterate left the domain x > -1, or a multi-revolution
// branch stopped outside -1 < x < 1. The zero-revolution arc goes on from the
// last point inside, where T = t was evaluated after `used` evaluations.
[[gnu::cold, gnu::noinline]] Result<LambertRoot> left_domain(std::uint64_t revolutions, double lambda,
                                                             double target, double x, double t, std::uint64_t used,
                                                             LambertBranch branch) {
    if (revolutions == 0) return zero_revolution_rescue(lambda, target, x, t, true, used);
    return CoreError::unresolved("LambertProblem::householder",
                                 "the " + branch_text(revolutions, branch) +
                                     " stopped outside the elliptic range -1 < x < 1");
}

// The branch's iteration stopped on a step from x (where T = t) to x_new that
// is long against the distance from a singular end: x_new is kept when it meets
// the time equation, else the zero-revolution arc goes on from the better point.
[[gnu::cold, gnu::noinline]] Result<LambertRoot> check_stop(std::uint64_t revolutions, double lambda, double target,
                                                            double x, double t, double x_new, std::uint64_t used,
                                                            LambertBranch branch) {
    const bool zero = revolutions == 0;
    Result<double> value = time_of_flight_at(revolutions, lambda, x_new);
    if (value.ok()) {
        const double t_new = value.value();
        const double slope = derivatives_at(lambda, x_new, t_new).first;
        if (meets_time_equation(revolutions, lambda, x_new, t_new, slope, target)) return LambertRoot{x_new, used};
        if (zero && used < kHouseholderIterations)
            return zero_revolution_rescue(lambda, target, x_new, t_new, true, used + 1);
    }
    if (zero) return zero_revolution_rescue(lambda, target, x, t, true, used);
    return CoreError::unresolved("LambertProblem::householder",
                                 "the " + branch_text(revolutions, branch) +
                                     " stopped on a step too long for its distance from x = " +
                                     (x < 0.0 ? "-1" : "1") + " and misses the time equation");
}

// A zero-revolution start that rounds to -1 itself: start from the leading
// behaviour T ~ pi*(2*(1 + x))^-1.5 instead.
[[gnu::cold, gnu::noinline]] Result<LambertRoot> start_near_minus_one(double lambda, double target) {
    const double start = 0.5 * std::cbrt((PI / target) * (PI / target)) - 1.0;
    return zero_revolution_rescue(lambda, target, start > -1.0 ? start : std::nextafter(-1.0, 0.0), 0.0, false, 0);
}

// One third-order Householder step towards T(x) = target from x: the time
// of flight at x and the next iterate (Overflow where it is not finite).
struct HouseholderStep {
    double time;
    double next;
};

Result<HouseholderStep> householder_step(std::uint64_t revolutions, double lambda, double target, double x) {
    ORVIK_TRY(const double t, time_of_flight_at(revolutions, lambda, x));
    const LambertTimeDerivatives dt = derivatives_at(lambda, x, t);
    const double delta = t - target;
    const double d1 = dt.first;
    const double d1sq = d1 * d1;
    const double x_new = x - delta * (d1sq - delta * dt.second / 2.0) /
                                 (d1 * (d1sq - delta * dt.second) + dt.third * (delta * delta) / 6.0);
    if (!std::isfinite(x_new)) return CoreError::overflow("LambertProblem::householder");
    return HouseholderStep{t, x_new};
}

// The root of one branch: the third-order iteration as it stands, kept
// whenever its result is trustworthy. On the zero-revolution arc its iterates
// must stay in the domain x > -1; with revolutions the root it stops on must
// lie in -1 < x < 1 (an iterate outside is left to the iteration, as before,
// since T(x) there stays finite or fails). A result is accepted as it is
// when its last step h, taken from x at distance eps from a singular end, is
// short on that scale: for T ~ A*eps^-1.5 the error the step leaves is about
// 0.053*h^4/eps^3, taken here as h^4/eps^3 and required below the unit
// roundoff. Otherwise the result must meet the time equation to rounding.
// The zero-revolution arc is then solved by zero_revolution_rescue; a
// multi-revolution branch is refused.
template <bool zero>
Result<LambertRoot> branch_root(std::uint64_t revolutions, double lambda, double target, double x0,
                                double tolerance, LambertBranch branch) {
    if (zero && x0 <= -1.0) return start_near_minus_one(lambda, target);
    double x = x0;
    for (std::uint64_t i = 1; i <= kHouseholderIterations; ++i) {
        ORVIK_TRY(const HouseholderStep step, householder_step(revolutions, lambda, target, x));
        const double t = step.time;
        const double x_new = step.next;
        if (zero && !(x_new > -1.0)) [[unlikely]]
            return left_domain(revolutions, lambda, target, x, t, i, branch);
        const double h = std::fabs(x - x_new);
        if (h <= tolerance) {
            if (!zero && !(x_new > -1.0 && x_new < 1.0)) [[unlikely]]
                return left_domain(revolutions, lambda, target, x, t, i, branch);
            const double eps = zero ? x + 1.0 : std::min(x + 1.0, 1.0 - x);
            const double h2 = h * h;
            if (h2 * h2 <= kUnitRoundoff * (eps * eps * eps)) [[likely]]
                return LambertRoot{x_new, i};
            return check_stop(revolutions, lambda, target, x, t, x_new, i, branch);
        }
        x = x_new;
    }
    return CoreError::no_convergence(kHouseholderIterations, "LambertProblem::householder");
}

}  // namespace

Result<double> LambertProblem::time_of_flight(std::uint64_t revolutions, double lambda, double x) {
    return time_of_flight_at(revolutions, lambda, x);
}

LambertTimeDerivatives LambertProblem::time_of_flight_derivatives(double lambda, double x, double t) noexcept {
    return derivatives_at(lambda, x, t);
}

Result<LambertRoot> LambertProblem::householder(std::uint64_t revolutions, double lambda, double target, double x0,
                                                double tolerance) {
    double x = x0;
    for (std::uint64_t i = 1; i <= kHouseholderIterations; ++i) {
        ORVIK_TRY(const HouseholderStep step, householder_step(revolutions, lambda, target, x));
        const double x_new = step.next;
        if (std::fabs(x - x_new) <= tolerance) return LambertRoot{x_new, i};
        x = x_new;
    }
    return CoreError::no_convergence(kHouseholderIterations, "LambertProblem::householder");
}

Status LambertProblem::velocity_reconstruction(double x, std::uint64_t iterations, std::uint64_t revolutions,
                                               LambertBranch branch, const Frame& frame) {
    const double lambda = lambda_;
    const double lambda2 = lambda * lambda;
    const double y = std::sqrt(1.0 - lambda2 + lambda2 * (x * x));
    const double gamma = std::sqrt(mu_ * semiperimeter_ / 2.0);
    const double rho = (frame.r1 - frame.r2) / chord_;
    const double sigma = std::sqrt(1.0 - rho * rho);

    const double vr1 = gamma * ((lambda * y - x) - rho * (lambda * y + x)) / frame.r1;
    const double vr2 = -gamma * ((lambda * y - x) + rho * (lambda * y + x)) / frame.r2;
    const double vt = gamma * sigma * (y + lambda * x);
    const double vt1 = vt / frame.r1;
    const double vt2 = vt / frame.r2;

    LambertSolution solution;
    for (std::size_t k = 0; k < 3; ++k) {
        solution.departure_velocity[k] = vr1 * frame.ir1[k] + vt1 * frame.it1[k];
        solution.arrival_velocity[k] = vr2 * frame.ir2[k] + vt2 * frame.it2[k];
    }
    if (!finite3(solution.departure_velocity) || !finite3(solution.arrival_velocity))
        return CoreError::overflow("LambertProblem::velocity_reconstruction");
    solution.x = x;
    solution.iterations = iterations;
    solution.revolutions = revolutions;
    solution.branch = branch;
    solutions_.push_back(solution);
    return ok_status();
}

Result<LambertProblem> LambertProblem::solve(const Vec3& initial_position, const Vec3& final_position,
                                             bool clockwise, std::uint64_t maximum_revolutions, double time,
                                             double mu) {
    // Inputs.
    if (!finite3(initial_position) || !finite3(final_position)) return CoreError::non_finite("position");
    ORVIK_CHECK(require_finite(time, "time"));
    ORVIK_CHECK(require_finite(mu, "mu"));
    if (time <= 0.0 || mu <= 0.0) return CoreError::invalid_argument("time/mu", "must be greater than zero");

    // Geometry. The lengths are those of `norm`, hypot(hypot(x, y), z); the
    // three are independent, so their square roots are formed side by side and
    // checked afterwards in the order of the steps.
    const Vec3 difference{final_position[0] - initial_position[0], final_position[1] - initial_position[1],
                          final_position[2] - initial_position[2]};
    const double h1 = std::hypot(initial_position[0], initial_position[1]);
    const double h2 = std::hypot(final_position[0], final_position[1]);
    const double hc = std::hypot(difference[0], difference[1]);
    const double r1 = std::hypot(h1, initial_position[2]);
    const double r2 = std::hypot(h2, final_position[2]);
    const double c = std::hypot(hc, difference[2]);
    if (!std::isfinite(r1) || !std::isfinite(r2)) return CoreError::overflow("norm");
    if (r1 == 0.0 || r2 == 0.0) return CoreError::singular_geometry("LambertProblem::new");
    if (!finite3(difference)) return CoreError::non_finite("vector");
    if (!std::isfinite(c)) return CoreError::overflow("norm");
    if (c == 0.0) return CoreError::singular_geometry("LambertProblem::new");

    // The unit radial vectors: `normalize` would form the same lengths again,
    // and they are known to be finite and non-zero.
    const Vec3 ir1{initial_position[0] / r1, initial_position[1] / r1, initial_position[2] / r1};
    const Vec3 ir2{final_position[0] / r2, final_position[1] / r2, final_position[2] / r2};
    if (!finite3(ir1)) return CoreError::non_finite("left");
    if (!finite3(ir2)) return CoreError::non_finite("right");
    const Vec3 normal = fused_cross(ir1, ir2);
    if (!finite3(normal)) return CoreError::overflow("cross");
    // Positions on one line through the origin span no transfer plane. The
    // fused cross product of the unit vectors keeps a rounding residue there
    // (for [1, 2, 3] and [-1, -2, -3], say), so the positions themselves decide.
    const Vec3 raw_normal = rounded_cross(initial_position, final_position);
    if (raw_normal[0] == 0.0 && raw_normal[1] == 0.0 && raw_normal[2] == 0.0)
        return CoreError::singular_geometry("normalize");
    // `normalize`(normal); normal is finite.
    const double nh = std::hypot(std::hypot(normal[0], normal[1]), normal[2]);
    if (!std::isfinite(nh)) return CoreError::overflow("norm");
    if (nh == 0.0) return CoreError::singular_geometry("normalize");
    const Vec3 ih{normal[0] / nh, normal[1] / nh, normal[2] / nh};
    // The sense of motion is chosen about +z; a transfer plane containing the z
    // axis leaves it undetermined, whatever sign rounding gives ih.z.
    if (ih[2] == 0.0 || raw_normal[2] == 0.0)
        return CoreError::singular_geometry("LambertProblem::automatic_direction");

    const double s = (r2 + (r1 + c)) * 0.5;
    const double lambda2 = 1.0 - c / s;
    double lambda = std::sqrt(lambda2);
    // Counter-clockwise about +z from r1 to r2 sweeps more than half a turn when
    // ih.z < 0; that and a clockwise request each reverse the sense, and both
    // together cancel. ih.z, not zero here, is normal.z divided by a positive
    // length; testing normal.z keeps lambda off the chain that forms ih.
    const bool reversed = (normal[2] < 0.0) != clockwise;
    if (reversed) lambda = -lambda;

    LambertProblem problem;
    problem.initial_position_ = initial_position;
    problem.final_position_ = final_position;
    problem.time_ = time;
    problem.mu_ = mu;
    problem.chord_ = c;
    problem.semiperimeter_ = s;
    problem.lambda_ = lambda;
    problem.clockwise_ = clockwise;

    const double t = time * std::sqrt((mu + mu) / (s * s * s));

    // The revolution cap and the zero-revolution root need only lambda and T.
    // They run before the tangential vectors are formed, so that those square
    // roots and divisions overlap the iterations instead of delaying them; a
    // failure here is returned only after the vectors' checks.
    std::uint64_t n_max = 0;
    Result<LambertRoot> zero = [&]() -> Result<LambertRoot> {
        // Revolution cap: the request, the time available for whole turns, and
        // the fastest transfer with the largest count.
        n_max = std::min(maximum_revolutions, truncate_count(t / PI));
        const double t00 = std::acos(lambda) + std::sqrt(1.0 - lambda2) * lambda;
        if (n_max > 0) {
            const double nd = static_cast<double>(n_max);
            if (t < nd * PI + t00) {
                // Halley iterations on T'(x) = 0 for the minimum time of n_max turns.
                double x_old = 0.0;
                double x_new = 0.0;
                double t_min = nd * PI + t00;
                for (std::uint64_t k = 0; k < kMinimumTimeIterations; ++k) {
                    const LambertTimeDerivatives dt = derivatives_at(lambda, x_old, t_min);
                    if (dt.first != 0.0)
                        x_new = x_old - dt.first * dt.second / (dt.second * dt.second - dt.first * dt.third * 0.5);
                    if (std::fabs(x_old - x_new) < 1e-13) break;
                    ORVIK_TRY(const double next, time_of_flight_at(n_max, lambda, x_new));
                    t_min = next;
                    x_old = x_new;
                }
                if (t_min > t) --n_max;
            }
        }

        // Zero-revolution branch.
        const double t1 = (1.0 - lambda2 * lambda) * kTwoThirds;
        double x0;
        if (t >= t00) {
            x0 = -(t - t00) / (t - t00 + 4.0);
        } else if (t <= t1) {
            x0 = t1 * (t1 - t) / (t * (0.4 * (1.0 - lambda2 * (lambda2 * lambda)))) + 1.0;
        } else {
            x0 = std::pow(t / t00, kLn2 / std::log(t1 / t00)) - 1.0;
        }
        return branch_root<true>(0, lambda, t, x0, 1e-5, LambertBranch::Zero);
    }();

    // The tangential unit vectors, `normalize` of the two cross products, with
    // their independent lengths again formed side by side.
    if (!finite3(ih)) return CoreError::non_finite("left");
    const Vec3 t1_dir = fused_cross(ih, ir1);
    if (!finite3(t1_dir)) return CoreError::overflow("cross");
    const Vec3 t2_dir = fused_cross(ih, ir2);
    if (!finite3(t2_dir)) return CoreError::overflow("cross");
    const double g1 = std::hypot(t1_dir[0], t1_dir[1]);
    const double g2 = std::hypot(t2_dir[0], t2_dir[1]);
    const double n1 = std::hypot(g1, t1_dir[2]);
    const double n2 = std::hypot(g2, t2_dir[2]);
    if (!std::isfinite(n1)) return CoreError::overflow("norm");
    if (n1 == 0.0) return CoreError::singular_geometry("normalize");
    if (!std::isfinite(n2)) return CoreError::overflow("norm");
    if (n2 == 0.0) return CoreError::singular_geometry("normalize");
    Vec3 it1{t1_dir[0] / n1, t1_dir[1] / n1, t1_dir[2] / n1};
    Vec3 it2{t2_dir[0] / n2, t2_dir[1] / n2, t2_dir[2] / n2};
    if (reversed) {
        it1 = negated(it1);
        it2 = negated(it2);
    }
    const Frame frame{ir1, ir2, it1, it2, r1, r2};

    if (!zero.ok()) return std::move(zero).error();
    // One block for all the solutions; a huge revolution count (which the branch
    // iterations may well fail on) grows it step by step instead.
    if (n_max <= kReservedRevolutions) problem.solutions_.reserve(2 * n_max + 1);
    ORVIK_CHECK(problem.velocity_reconstruction(zero.value().x, zero.value().iterations, 0, LambertBranch::Zero,
                                                frame));

    // Multi-revolution branches, left then right for each count.
    for (std::uint64_t i = 1; i <= n_max; ++i) {
        const double id = static_cast<double>(i);
        {
            const double tl = std::pow((id + 1.0) * PI / (8.0 * t), kTwoThirds);
            ORVIK_TRY(const LambertRoot left,
                      branch_root<false>(i, lambda, t, (tl - 1.0) / (tl + 1.0), 1e-8, LambertBranch::Left));
            ORVIK_CHECK(problem.velocity_reconstruction(left.x, left.iterations, i, LambertBranch::Left, frame));
        }
        {
            const double tr = std::pow(8.0 * t / (id * PI), kTwoThirds);
            ORVIK_TRY(const LambertRoot right,
                      branch_root<false>(i, lambda, t, (tr - 1.0) / (tr + 1.0), 1e-8, LambertBranch::Right));
            ORVIK_CHECK(problem.velocity_reconstruction(right.x, right.iterations, i, LambertBranch::Right, frame));
        }
    }
    return problem;
}

Result<std::vector<LambertProblem>> lambert_problem_batch(std::span<const LambertRow> rows, std::uint64_t workers) {
    return run_batch<LambertProblem>(rows.size(), workers, [&](std::size_t i) -> Result<LambertProblem> {
        const LambertRow& row = rows[i];
        return LambertProblem::solve(row.initial_position, row.final_position, row.clockwise,
                                     row.maximum_revolutions, row.time, row.mu);
    });
}

}  // namespace orvik
