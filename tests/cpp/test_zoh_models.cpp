// The zero-order-hold models: right-hand sides against the equations of
// motion written out here (and, for the equinoctial model, against the
// Cartesian motion mapped through element conversions written here),
// validation errors in order, the central-difference Jacobians against
// analytic derivatives and against extrapolated differences, and the
// first-error adapters under the adaptive engine.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>

#include "check.hpp"
#include "dynamics/pontryagin.hpp"
#include "dynamics/zoh.hpp"
#include "integration.hpp"

using namespace orvik;

namespace {

constexpr double kPi = 3.141592653589793;

using K = ZohKeplerDynamics;
using C = ZohCr3bpDynamics;
using E = ZohEquinoctialDynamics;
using S = ZohSolarSailDynamics;

// Tolerance is relative once |want| exceeds 1 and absolute below that. With tol 1e-12, want 1000
// allows a gap of 1e-9, while want 0.001 still allows only 1e-12.
bool close(double got, double want, double tol) {
    return std::fabs(got - want) <= tol * std::max(1.0, std::fabs(want));
}

// Stops at the first component out of tolerance and prints only that one, so later mismatches in
// the same array stay hidden until it passes.
template <std::size_t N>
bool all_close(const std::array<double, N>& got, const std::array<double, N>& want, double tol) {
    for (std::size_t i = 0; i < N; ++i)
        if (!close(got[i], want[i], tol)) {
            std::fprintf(stderr, "  component %zu: got %.17g want %.17g\n", i, got[i], want[i]);
            return false;
        }
    return true;
}

// Passes only on a failed result whose display text matches exactly. Success and a different
// message each print the expected and actual outcome and count as a miss.
template <class T>
bool fails_with(const T& result, const std::string& text) {
    if (result.ok()) {
        std::fprintf(stderr, "  expected failure \"%s\", got success\n", text.c_str());
        return false;
    }
    if (result.error().display() != text) {
        std::fprintf(stderr, "  expected \"%s\", got \"%s\"\n", text.c_str(), result.error().display().c_str());
        return false;
    }
    return true;
}

using V3 = std::array<double, 3>;
V3 cross3(const V3& a, const V3& b) {
    return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot3(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
// Divides by the Euclidean norm with no guard, so every caller here passes a non-zero vector such
// as a position or an angular momentum.
V3 unit3(const V3& a) {
    const double n = std::sqrt(dot3(a, a));
    return {a[0] / n, a[1] / n, a[2] / n};
}

// Expected mass rate, written independently of the models. Worked values: m = 1 gives exp(-1e-16),
// which rounds to 0.9999999999999999. m = 2 gives exp(-5e-17), which rounds to exactly 1. m =
// 1e-20 gives exp(-1e4), which underflows to 0.
double mass_flow(double m, double thrust, double c) { return -c * thrust * std::exp(-1.0 / (m * 1e16)); }

// ---------------------------------------------------------------------------
// Modified equinoctial elements <-> Cartesian state (mu = 1), written here.

std::array<double, 6> mee_to_cartesian(const std::array<double, 6>& e) {
    // Expects p > 0 and w = 1 + f cos l + g sin l to be non-zero, since both divide. a2 is h^2 -
    // k^2, s2 is 1 + h^2 + k^2, and q is sqrt(1/p), the speed scale for mu = 1.
    const double p = e[0], f = e[1], g = e[2], h = e[3], k = e[4], l = e[5];
    const double a2 = h * h - k * k, s2 = 1 + h * h + k * k, w = 1 + f * std::cos(l) + g * std::sin(l);
    const double r = p / w, cl = std::cos(l), sl = std::sin(l), q = std::sqrt(1.0 / p);
    return {r / s2 * (cl + a2 * cl + 2 * h * k * sl),
            r / s2 * (sl - a2 * sl + 2 * h * k * cl),
            2 * r / s2 * (h * sl - k * cl),
            -q / s2 * (sl + a2 * sl - 2 * h * k * cl + g - 2 * f * h * k + a2 * g),
            -q / s2 * (-cl + a2 * cl + 2 * h * k * sl - f + 2 * g * h * k + a2 * f),
            2 * q / s2 * (h * cl + k * sl + f * h + g * k)};
}

// Inverse of mee_to_cartesian for mu = 1. p is |r x v|^2, and h and k come from the unit angular
// momentum divided by 1 + hu[2], so that component must not be -1. The eccentricity vector v x h -
// r/|r| is projected on the equinoctial f and g axes. The longitude is the angle of r in that same
// frame.
std::array<double, 6> cartesian_to_mee(const std::array<double, 6>& x) {
    const V3 r{x[0], x[1], x[2]}, v{x[3], x[4], x[5]};
    const V3 hv = cross3(r, v);
    const double p = dot3(hv, hv);
    const V3 hu = unit3(hv);
    const double k = hu[0] / (1 + hu[2]), h = -hu[1] / (1 + hu[2]);
    const double rn = std::sqrt(dot3(r, r));
    const V3 vh = cross3(v, hv);
    const V3 ecc{vh[0] - r[0] / rn, vh[1] - r[1] / rn, vh[2] - r[2] / rn};
    const double s2 = 1 + h * h + k * k;
    const V3 fu{(1 - k * k + h * h) / s2, 2 * k * h / s2, -2 * k / s2};
    const V3 gu{2 * k * h / s2, (1 + k * k - h * h) / s2, 2 * h / s2};
    return {p, dot3(ecc, fu), dot3(ecc, gu), h, k, std::atan2(dot3(r, gu), dot3(r, fu))};
}

// ---------------------------------------------------------------------------
// Right-hand sides

void kepler_rhs_matches_two_body_with_thrust() {
    // State is position, velocity and mass. Parameters are thrust, a three-component direction and
    // a flow coefficient, as the expected vector reads them. The thrust acceleration is thrust *
    // direction / mass, and the mass rate comes from mass_flow.
    const K::State x{0.7, -0.4, 0.25, 0.3, 0.9, -0.1, 0.8};
    const K::Parameters p{0.05, 0.6, -0.3, 1.7, 0.4};
    auto f = K::rhs(0.0, x, p);
    CHECK(f.ok());
    const double r = std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
    const double r3 = r * r * r;
    const K::State want{x[3], x[4], x[5],
                        -x[0] / r3 + p[0] * p[1] / x[6],
                        -x[1] / r3 + p[0] * p[2] / x[6],
                        -x[2] / r3 + p[0] * p[3] / x[6],
                        mass_flow(x[6], p[0], p[4])};
    CHECK(f.ok() && all_close(*f, want, 1e-14));

    // The derivative ignores the time; a direction of length 2 doubles the
    // thrust term; a zero direction leaves gravity while the mass still falls;
    // a negative thrust reverses the thrust and makes the mass grow.
    auto later = K::rhs(-1e9, x, p);
    // Exact equality, not a tolerance: a time of -1e9 must give bit-identical derivatives.
    CHECK(later.ok() && *later == *f);
    // Zero thrust removes both the thrust term and the mass rate, so this is the pure-gravity
    // baseline the other variants are measured against.
    auto gravity = K::rhs(0.0, x, {0.0, 0.0, 0.0, 0.0, 0.4});
    K::Parameters twice = p;
    for (int i = 1; i <= 3; ++i) twice[i] = 2 * p[i];
    auto doubled = K::rhs(0.0, x, twice);
    K::Parameters negative = p;
    negative[0] = -p[0];
    auto reversed = K::rhs(0.0, x, negative);
    auto coasting = K::rhs(0.0, x, {0.05, 0.0, 0.0, 0.0, 0.4});
    CHECK(gravity.ok() && doubled.ok() && reversed.ok() && coasting.ok());
    for (int i = 3; i < 6; ++i) {
        CHECK(close((*doubled)[i] - (*gravity)[i], 2 * ((*f)[i] - (*gravity)[i]), 1e-14));
        CHECK(close((*reversed)[i] - (*gravity)[i], -((*f)[i] - (*gravity)[i]), 1e-14));
        // A zero direction with non-zero thrust adds nothing to the acceleration, so the
        // components must equal gravity exactly.
        CHECK((*coasting)[i] == (*gravity)[i]);
    }
    CHECK((*coasting)[6] == mass_flow(x[6], 0.05, 0.4) && (*coasting)[6] < 0);
    CHECK((*reversed)[6] == -(*f)[6] && (*reversed)[6] > 0);

    // The mass-flow factor exp(-1/(m 1e16)).
    const K::State unit_mass{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0};
    // Thrust 1 and coefficient 1 make the mass rate equal to minus the exponential factor itself.
    // That exposes the rounding values worked out at mass_flow.
    auto one = K::rhs(0.0, unit_mass, {1.0, 0.0, 0.0, 0.0, 1.0});
    K::State two_mass = unit_mass;
    two_mass[6] = 2.0;
    auto two = K::rhs(0.0, two_mass, {1.0, 0.0, 0.0, 0.0, 1.0});
    CHECK(one.ok() && (*one)[6] == -0.9999999999999999);
    CHECK(two.ok() && (*two)[6] == -1.0);
    K::State tiny_mass = unit_mass;
    tiny_mass[6] = 1e-20;
    auto exhausted = K::rhs(0.0, tiny_mass, {1.0, 0.0, 0.0, 0.0, 1.0});
    CHECK(exhausted.ok() && (*exhausted)[6] == 0.0);
}

// Effective potential of the three-body problem, differentiated numerically.
double cr3bp_potential(double x, double y, double z, double mu) {
    // The primaries sit at x = -mu with weight 1 - mu and at x = 1 - mu with weight mu. The first
    // term is the centrifugal part of the rotating frame.
    const double r1 = std::sqrt((x + mu) * (x + mu) + y * y + z * z);
    const double r2 = std::sqrt((x - 1 + mu) * (x - 1 + mu) + y * y + z * z);
    return 0.5 * (x * x + y * y) + (1 - mu) / r1 + mu / r2;
}

void cr3bp_rhs_matches_the_potential_gradient() {
    // The mass ratios include both ends of [0, 1], where one primary has zero weight but its
    // distance is still computed.
    for (double mu : {0.0121505856, 0.3, 0.0, 1.0}) {
        const C::State x{0.55, 0.3, -0.12, 0.1, -0.2, 0.05, 0.9};
        const C::Parameters p{0.02, 0.3, 0.5, -0.8, 0.7, mu};
        auto f = C::rhs(0.0, x, p);
        CHECK(f.ok());
        // Central differences with step 1e-5 carry an error of order h^2, which is why the
        // comparison below allows 1e-8 rather than rounding-level agreement.
        const double h = 1e-5;
        auto grad = [&](int axis) {
            std::array<double, 3> a{x[0], x[1], x[2]}, b = a;
            a[axis] += h;
            b[axis] -= h;
            return (cr3bp_potential(a[0], a[1], a[2], mu) - cr3bp_potential(b[0], b[1], b[2], mu)) / (2 * h);
        };
        // The rotating frame adds the Coriolis terms +2*vy to the x acceleration and -2*vx to the
        // y acceleration. Thrust enters as in the Kepler model.
        const C::State want{x[3], x[4], x[5],
                            grad(0) + 2 * x[4] + p[0] * p[1] / x[6],
                            grad(1) - 2 * x[3] + p[0] * p[2] / x[6],
                            grad(2) + p[0] * p[3] / x[6],
                            mass_flow(x[6], p[0], p[4])};
        CHECK(f.ok() && all_close(*f, want, 1e-8));
    }
}

void equinoctial_rhs_matches_cartesian_motion() {
    // The third element set is circular and equatorial (f = g = h = k = 0). The last parameter set
    // has zero thrust, so pure Keplerian motion is covered too.
    const E::State cases[] = {
        {1.3, 0.1, -0.2, 0.15, -0.05, 0.7, 0.9},
        {0.8, -0.4, 0.3, -0.3, 0.6, 4.0, 1.5},
        {2.0, 0.0, 0.0, 0.0, 0.0, -2.5, 3.0},
    };
    // Parameter layout as used below: thrust, radial, transverse and normal direction components,
    // then the flow coefficient.
    const E::Parameters params[] = {{0.03, 0.4, 0.7, -0.5, 0.6}, {0.2, -1.0, 0.3, 0.8, 0.1}, {0.0, 1.0, 1.0, 1.0, 1.0}};
    for (const E::State& x : cases) {
        for (const E::Parameters& u : params) {
            auto f = E::rhs(0.0, x, u);
            CHECK(f.ok());
            if (!f.ok()) continue;
            const std::array<double, 6> el{x[0], x[1], x[2], x[3], x[4], x[5]};
            const std::array<double, 6> cart = mee_to_cartesian(el);
            // Round-tripping first confirms that the two local conversions invert each other at
            // this point. The longitude is compared modulo 2*pi because atan2 returns values in
            // (-pi, pi] and 4.0 lies outside that range.
            const std::array<double, 6> back = cartesian_to_mee(cart);
            for (int i = 0; i < 5; ++i) CHECK(close(back[i], el[i], 1e-12));
            CHECK(close(std::remainder(back[5] - el[5], 2 * kPi), 0.0, 1e-12));

            // Cartesian derivative: gravity plus thrust in the radial,
            // transverse and normal directions.
            const V3 r{cart[0], cart[1], cart[2]}, v{cart[3], cart[4], cart[5]};
            // The transverse axis is n x r-hat, completing a right-handed radial, transverse and
            // normal frame. The thrust direction components are taken in this frame.
            const V3 rh = unit3(r), nh = unit3(cross3(r, v)), th = cross3(nh, rh);
            const double rn = std::sqrt(dot3(r, r)), a = u[0] / x[6];
            std::array<double, 6> rate{};
            for (int i = 0; i < 3; ++i) {
                rate[i] = v[i];
                rate[3 + i] = -r[i] / (rn * rn * rn) + a * (u[1] * rh[i] + u[2] * th[i] + u[3] * nh[i]);
            }
            // Element rates: the conversion differentiated along that motion.
            const double eps = 1e-6;
            std::array<double, 6> plus = cart, minus = cart;
            for (int i = 0; i < 6; ++i) {
                plus[i] += eps * rate[i];
                minus[i] -= eps * rate[i];
            }
            const auto ep = cartesian_to_mee(plus), em = cartesian_to_mee(minus);
            for (int i = 0; i < 6; ++i) {
                double d = ep[i] - em[i];
                // Wrapping the longitude difference keeps an atan2 branch jump of 2*pi from
                // showing up as a huge rate.
                if (i == 5) d = std::remainder(d, 2 * kPi);
                CHECK(close((*f)[i], d / (2 * eps), 1e-7));
            }
            CHECK((*f)[6] == mass_flow(x[6], u[0], u[4]));
        }
    }
}

void solar_sail_rhs_matches_the_sail_geometry() {
    // Six-component state with no mass. Parameters are cone angle alpha, clock angle beta and
    // lightness.
    const S::State x{0.9, 0.35, -0.2, -0.3, 0.95, 0.15};
    const V3 r{x[0], x[1], x[2]}, v{x[3], x[4], x[5]};
    const double rn = std::sqrt(dot3(r, r));
    const V3 rh = unit3(r), nh = unit3(cross3(r, v)), th = cross3(nh, rh);
    for (double alpha : {0.0, 0.4, -0.9, 1.2, 2.0}) {
        for (double beta : {0.0, 1.1, -2.5}) {
            const double lightness = 0.07;
            auto f = S::rhs(0.0, x, {alpha, beta, lightness});
            CHECK(f.ok());
            if (!f.ok()) continue;
            // Components of the sail acceleration in the radial, transverse
            // and normal directions.
            V3 sail;
            // Adding r/r^3 back removes gravity and isolates the sail acceleration.
            for (int i = 0; i < 3; ++i) sail[i] = (*f)[3 + i] + r[i] / (rn * rn * rn);
            // Magnitude lightness/r^2 * cos^2(alpha). It is split as cos(alpha) radially, and
            // sin(alpha) shared between transverse (sin beta) and normal (cos beta).
            const double size = lightness / (rn * rn) * std::cos(alpha) * std::cos(alpha);
            CHECK(close(dot3(sail, rh), size * std::cos(alpha), 1e-13));
            CHECK(close(dot3(sail, th), size * std::sin(alpha) * std::sin(beta), 1e-13));
            CHECK(close(dot3(sail, nh), size * std::sin(alpha) * std::cos(beta), 1e-13));
            for (int i = 0; i < 3; ++i) CHECK((*f)[i] == x[3 + i]);
        }
    }
    // Zero cone angle: radially outward, lightness / r^2. Edge-on: no sail force.
    auto flat = S::rhs(0.0, x, {0.0, 0.3, 0.07});
    // cos(pi/2) in doubles is about 6e-17, not zero. The edge-on force is therefore only about
    // 1e-33 in size, which is why it is bounded by 1e-30 rather than compared with zero.
    auto edge = S::rhs(0.0, x, {kPi / 2, 0.3, 0.07});
    // Zero lightness gives gravity alone, the baseline subtracted below.
    auto off = S::rhs(0.0, x, {0.0, 0.3, 0.0});
    CHECK(flat.ok() && edge.ok() && off.ok());
    for (int i = 3; i < 6; ++i) {
        CHECK(close((*flat)[i] - (*off)[i], 0.07 / (rn * rn) * rh[i - 3], 1e-14));
        CHECK(std::fabs((*edge)[i] - (*off)[i]) < 1e-30);
    }
}

// ---------------------------------------------------------------------------
// Validation order and texts

void validation_errors_in_order() {
    // Each failing call breaks several rules at once, and the expected text names the earliest
    // rule checked. The order shown is time, then state, then parameters, then mass, then
    // geometry, then output overflow.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const K::State kx{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 1.0};
    const K::Parameters kp{0.1, 1.0, 0.0, 0.0, 1.0};
    auto kx_with = [&](int i, double v) {
        K::State s = kx;
        s[i] = v;
        return s;
    };
    CHECK(fails_with(K::rhs(nan, kx_with(0, nan), {nan, 0, 0, 0, 0}), "time must be finite"));
    CHECK(fails_with(K::rhs(0.0, kx_with(6, inf), {nan, 0, 0, 0, 0}), "state must be finite"));
    // A negative mass together with a NaN parameter reports the parameters: finiteness is checked
    // before the mass range.
    CHECK(fails_with(K::rhs(0.0, kx_with(6, -1.0), {0, 0, 0, 0, nan}), "parameters must be finite"));
    // The position at the origin and the zero mass are both wrong here, and the mass wins over the
    // singular radius.
    CHECK(fails_with(K::rhs(0.0, {0, 0, 0, 1, 1, 1, 0.0}, kp), "invalid mass: must be greater than zero"));
    CHECK(fails_with(K::rhs(0.0, kx_with(6, -2.0), kp), "invalid mass: must be greater than zero"));
    CHECK(fails_with(K::rhs(0.0, {0, 0, 0, 1, 1, 1, 1}, kp), "singular geometry in ZOH Kepler radius"));
    // 1e200 squared is 1e400, which overflows to infinity inside the radius, so the overflow is
    // reported rather than a singularity.
    CHECK(fails_with(K::rhs(0.0, {1e200, 0, 0, 0, 1, 0, 1}, kp), "floating-point overflow in ZOH Kepler radius"));
    // 1e308 * 10 / 1 overflows only in the thrust output, after every input check has passed.
    CHECK(fails_with(K::rhs(0.0, kx, {1e308, 10.0, 0, 0, 1}), "floating-point overflow in ZOH Kepler dynamics"));
    CHECK(fails_with(K::validate(0.0, {0, 0, 0, 1, 1, 1, 1}, kp), "singular geometry in ZOH Kepler radius"));
    CHECK(K::validate(0.0, kx, {1e308, 10.0, 0, 0, 1}).ok());  // the output check is not a validation rule

    const C::Parameters cp{0.1, 1, 0, 0, 1, 0.5};
    auto cp_mu = [&](double mu) {
        C::Parameters q = cp;
        q[5] = mu;
        return q;
    };
    const C::State cx{0.2, 0.3, 0.0, 0.0, 0.0, 0.0, 1.0};
    // A zero mass and mu = 2 together report the mass: the mass comes before the mu range.
    CHECK(fails_with(C::rhs(0.0, {0.2, 0.3, 0, 0, 0, 0, 0.0}, cp_mu(2.0)), "invalid mass: must be greater than zero"));
    CHECK(fails_with(C::rhs(0.0, cx, cp_mu(1.0000001)), "invalid mu: must lie in the closed interval [0, 1]"));
    // The interval is closed: -1e-300 and 1.0000001 fail, while exactly 0 and exactly 1 are
    // accepted on the next line.
    CHECK(fails_with(C::rhs(0.0, cx, cp_mu(-1e-300)), "invalid mu: must lie in the closed interval [0, 1]"));
    CHECK(C::rhs(0.0, cx, cp_mu(0.0)).ok() && C::rhs(0.0, cx, cp_mu(1.0)).ok());
    CHECK(fails_with(C::rhs(0.0, {-0.3, 0, 0, 0, 0, 0, 1}, cp_mu(0.3)), "singular geometry in ZOH CR3BP primary-one distance"));
    CHECK(fails_with(C::rhs(0.0, {0.5, 0, 0, 0, 0, 0, 1}, cp_mu(0.5)), "singular geometry in ZOH CR3BP primary-two distance"));
    // With mu = 0 the second primary at x = 1 has no weight, yet sitting on it is still rejected.
    // The distance check does not depend on the mass.
    CHECK(fails_with(C::rhs(0.0, {1.0, 0, 0, 0, 0, 0, 1}, cp_mu(0.0)), "singular geometry in ZOH CR3BP primary-two distance"));
    // Primary one's distance is checked first, so its overflow is the one reported even though
    // both distances overflow.
    CHECK(fails_with(C::rhs(0.0, {1e200, 0, 0, 0, 0, 0, 1}, cp), "floating-point overflow in ZOH CR3BP primary-one distance"));

    const E::Parameters ep{0.1, 0.0, 1.0, 0.0, 1.0};
    // p = 0 together with mass -1 reports the semilatus rectum first.
    CHECK(fails_with(E::rhs(0.0, {0.0, 0, 0, 0, 0, 0, -1.0}, ep), "invalid semilatus_rectum: must be greater than zero"));
    CHECK(fails_with(E::rhs(0.0, {1.0, 0, 0, 0, 0, 0, 0.0}, ep), "invalid mass: must be greater than zero"));
    // f = -1 at longitude 0 gives w = 1 - 1 + 0 = 0 exactly.
    CHECK(fails_with(E::rhs(0.0, {1.0, -1.0, 0.0, 0, 0, 0.0, 1.0}, ep), "singular geometry in ZOH equinoctial radial denominator"));
    CHECK(fails_with(E::rhs(0.0, {1.0, 0, 0, 0, 0, 0, 1.0}, {0, 0, 0, 0, inf}), "parameters must be finite"));
    // A tiny but non-zero denominator passes the validation.
    CHECK(E::validate(0.0, {1.0, -1.0, 0.0, 0, 0, 1e-7, 1.0}, ep).ok());

    const S::Parameters sp{0.3, 0.2, 0.05};
    CHECK(fails_with(S::rhs(0.0, {0, 0, 0, 1, 0, 0}, sp), "singular geometry in ZOH solar-sail radius"));
    CHECK(fails_with(S::rhs(0.0, {1e200, 0, 0, 0, 1, 0}, sp), "floating-point overflow in ZOH solar-sail radius"));
    // A zero velocity gives zero angular momentum.
    CHECK(fails_with(S::rhs(0.0, {1, 0, 0, 0, 0, 0}, sp), "singular geometry in ZOH solar-sail angular momentum"));
    // v = 2r, and each component of r x v cancels exactly to 0.
    CHECK(fails_with(S::rhs(0.0, {1, 2, 3, 2, 4, 6}, sp), "singular geometry in ZOH solar-sail angular momentum"));
    // r_x * v_y = 1e100 * 1e300 overflows to infinity in the z component.
    CHECK(fails_with(S::rhs(0.0, {1e100, 0, 0, 0, 1e300, 0}, sp), "floating-point overflow in ZOH solar-sail angular momentum"));
    // r x v of a finite state can be inf - inf: the check still fails, and validation alone reports it.
    const S::State nan_momentum{0, 1e100, 1e100, 0, 1e300, 1e300};
    CHECK(fails_with(S::validate(0.0, nan_momentum, sp), "floating-point overflow in ZOH solar-sail angular momentum"));
    CHECK(fails_with(S::rhs(0.0, nan_momentum, sp), "floating-point overflow in ZOH solar-sail angular momentum"));
    // No range rule on the angles or the lightness.
    CHECK(S::rhs(0.0, {1, 0, 0, 0, 1, 0}, {100.0, -100.0, -3.0}).ok());
}

// ---------------------------------------------------------------------------
// Jacobians

// Central differences at steps h and h/2, extrapolated (error of order h^4).
template <class Model>
typename Model::Jacobians extrapolated_jacobians(const typename Model::State& x, const typename Model::Parameters& p,
                                                 double relative) {
    // Richardson step: D(h) = f' + c*h^2 + ..., so (4*D(h/2) - D(h))/3 cancels the h^2 term. The
    // step scales with max(1, |value|). Every perturbed evaluation is dereferenced without a
    // check, so callers pick points well away from any validation boundary.
    constexpr std::size_t n = Model::state_size, np = Model::parameter_size;
    typename Model::Jacobians out;
    auto column = [&](auto evaluate, double value, std::size_t col, std::size_t width, auto& matrix) {
        const double h = relative * std::max(1.0, std::fabs(value));
        auto diff = [&](double step) {
            auto fp = evaluate(step), fm = evaluate(-step);
            std::array<double, n> d{};
            for (std::size_t i = 0; i < n; ++i) d[i] = ((*fp)[i] - (*fm)[i]) / (2 * step);
            return d;
        };
        const auto d1 = diff(h), d2 = diff(h / 2);
        // Row-major storage: row i is the output component and col is the perturbed input, with
        // width n for the state matrix and np for the parameter matrix.
        for (std::size_t i = 0; i < n; ++i) matrix[i * width + col] = (4 * d2[i] - d1[i]) / 3;
    };
    for (std::size_t j = 0; j < n; ++j)
        column([&](double s) { auto y = x; y[j] += s; return Model::rhs(0.0, y, p); }, x[j], j, n, out.a);
    for (std::size_t k = 0; k < np; ++k)
        column([&](double s) { auto q = p; q[k] += s; return Model::rhs(0.0, x, q); }, p[k], k, np, out.b);
    return out;
}

template <class Model>
void jacobians_match_extrapolated_differences(const typename Model::State& x, const typename Model::Parameters& p) {
    auto j = Model::jacobians(0.0, x, p);
    CHECK(j.ok());
    if (!j.ok()) return;
    // Two base steps must both agree within 2e-7, so the match does not depend on one lucky step
    // size.
    for (double relative : {1e-3, 3e-4}) {
        const auto ref = extrapolated_jacobians<Model>(x, p, relative);
        CHECK(all_close(j->a, ref.a, 2e-7));
        CHECK(all_close(j->b, ref.b, 2e-7));
    }
}

void kepler_jacobians_match_analytic_derivatives() {
    const K::State x{0.8, -0.5, 0.3, 0.2, 0.9, -0.4, 1.7};
    const K::Parameters p{0.3, 0.6, -0.2, 0.9, 0.25};
    auto j = K::jacobians(0.0, x, p);
    CHECK(j.ok());
    if (!j.ok()) return;
    K::StateJacobian a{};
    K::ParameterJacobian b{};
    // Analytic form: dv'/dr = -I/r^3 + 3*r*r^T/r^5, dv'/dm = -T*d/m^2, dv'/dT = d/m and dv'/dd_i =
    // T/m.
    const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2], r = std::sqrt(r2);
    const double m = x[6], thrust = p[0], flow = std::exp(-1.0 / (m * 1e16));
    for (int i = 0; i < 3; ++i) {
        a[i * 7 + 3 + i] = 1.0;
        for (int k = 0; k < 3; ++k)
            a[(3 + i) * 7 + k] = (i == k ? -1.0 / (r2 * r) : 0.0) + 3 * x[i] * x[k] / (r2 * r2 * r);
        a[(3 + i) * 7 + 6] = -thrust * p[1 + i] / (m * m);
        b[(3 + i) * 5 + 0] = p[1 + i] / m;
        b[(3 + i) * 5 + 1 + i] = thrust / m;
    }
    // The mass-rate derivative with respect to mass is left at zero. At m = 1.7 it is of order
    // exp(...)/(m^2 * 1e16), about 3e-17, far below the 1e-8 tolerance.
    b[6 * 5 + 0] = -p[4] * flow;
    b[6 * 5 + 4] = -thrust * flow;
    CHECK(all_close(j->a, a, 1e-8));
    CHECK(all_close(j->b, b, 1e-8));

    // The free-function form fills caller-provided matrices the same way.
    K::StateJacobian fa;
    K::ParameterJacobian fb;
    // Prefilling with 99 makes any entry the free function fails to write differ from the member
    // result, which is compared exactly.
    fa.fill(99.0);
    fb.fill(99.0);
    CHECK(zoh_kepler_fd_jacobian(0.0, x, p, fa, fb).ok() && fa == j->a && fb == j->b);
}

void jacobians_of_every_model_match_extrapolated_differences() {
    // Each model is checked at a generic point well away from its singular sets, as
    // extrapolated_jacobians requires.
    jacobians_match_extrapolated_differences<K>({0.8, -0.5, 0.3, 0.2, 0.9, -0.4, 1.7}, {0.3, 0.6, -0.2, 0.9, 0.25});
    jacobians_match_extrapolated_differences<C>({0.7, 0.2, -0.1, 0.1, -0.3, 0.05, 0.6},
                                                {0.05, 0.3, 0.5, -0.8, 0.7, 0.0121505856});
    jacobians_match_extrapolated_differences<E>({1.3, 0.1, -0.2, 0.15, -0.05, 0.7, 0.9}, {0.03, 0.4, 0.7, -0.5, 0.6});
    jacobians_match_extrapolated_differences<S>({0.9, 0.35, -0.2, -0.3, 0.95, 0.15}, {0.4, 1.1, 0.07});
}

// The step of one column, observed through the result: the column must be the
// central difference of the right-hand side at exactly that step.
template <class Model>
bool state_column_uses_step(const typename Model::State& x, const typename Model::Parameters& p, std::size_t j,
                            double h) {
    // The perturbed points and the divisor h + h are formed here in fixed ways. Exact equality
    // with the Jacobian column then pins the step itself rather than approximating it.
    auto jac = Model::jacobians(0.0, x, p);
    auto y = x, z = x;
    y[j] = h + x[j];
    z[j] = x[j] - h;
    auto fp = Model::rhs(0.0, y, p), fm = Model::rhs(0.0, z, p);
    if (!jac.ok() || !fp.ok() || !fm.ok()) return false;
    constexpr std::size_t n = Model::state_size;
    for (std::size_t i = 0; i < n; ++i)
        if (jac->a[i * n + j] != ((*fp)[i] - (*fm)[i]) / (h + h)) return false;
    return true;
}

void jacobian_steps_and_caps() {
    // The steps expected below are 3e-6 * max(1, |x_j|): 3e-3 for x = 1000 and 3e-6 for 0.5 or
    // -0.3. For the small mass the step is limited to a quarter of its value, 1e-6 / 4 = 2.5e-7.
    const K::State x{1000.0, 0.5, -0.3, 0.2, 0.9, -0.4, 1e-6};
    const K::Parameters p{0.3, 0.6, -0.2, 0.9, 0.25};
    CHECK(state_column_uses_step<K>(x, p, 0, 3e-3));
    CHECK(state_column_uses_step<K>(x, p, 1, 3e-6));
    CHECK(state_column_uses_step<K>(x, p, 2, 3e-6));
    CHECK(state_column_uses_step<K>(x, p, 6, 2.5e-7));  // capped: the minus side sees 7.5e-7
    // The uncapped step must not reproduce the column, which shows that the cap is actually
    // applied.
    CHECK(!state_column_uses_step<K>(x, p, 6, 3e-6));
    K::State unit = x;
    unit[6] = 1.0;
    // With mass 1 the quarter-value limit of 0.25 exceeds 3e-6, so the plain step is used.
    CHECK(state_column_uses_step<K>(unit, p, 6, 3e-6));

    const C::State cx{0.7, 0.2, -0.1, 0.1, -0.3, 0.05, 1e-6};
    CHECK(state_column_uses_step<C>(cx, {0.05, 0.3, 0.5, -0.8, 0.7, 0.3}, 6, 2.5e-7));

    // The equinoctial p of 8e-6 caps at 8e-6 / 4 = 2e-6 and the mass of 2e-6 at 5e-7. The f
    // component of 0.1 keeps the plain 3e-6.
    const E::State ex{8e-6, 0.1, -0.2, 0.15, -0.05, 0.7, 2e-6};
    const E::Parameters epar{0.03, 0.4, 0.7, -0.5, 0.6};
    CHECK(state_column_uses_step<E>(ex, epar, 0, 2e-6));
    CHECK(state_column_uses_step<E>(ex, epar, 6, 5e-7));
    CHECK(state_column_uses_step<E>(ex, epar, 1, 3e-6));

    // The sail is never capped, whatever the sign or size of a component.
    const S::State sx{1e-6, 0.9, -0.2, -0.3, 0.05, 0.15};
    CHECK(state_column_uses_step<S>(sx, {0.4, 1.1, 0.07}, 0, 3e-6));
    CHECK(state_column_uses_step<S>(sx, {0.4, 1.1, 0.07}, 5, 3e-6));
}

void jacobian_errors() {
    const C::State cx{0.7, 0.2, -0.1, 0.1, -0.3, 0.05, 0.6};
    // mu values within 1e-7 of either end, including the ends themselves, are refused by jacobians
    // even though rhs accepts all of them. The check is stricter than the closed interval.
    for (double mu : {0.0, 1.0, 1e-7, 1.0 - 1e-7}) {
        C::Parameters p{0.05, 0.3, 0.5, -0.8, 0.7, mu};
        CHECK(C::rhs(0.0, cx, p).ok());
        CHECK(fails_with(C::jacobians(0.0, cx, p), "invalid mu: must lie in the closed interval [0, 1]"));
    }
    CHECK(C::jacobians(0.0, cx, {0.05, 0.3, 0.5, -0.8, 0.7, 4e-6}).ok());

    // A failing state gives the right-hand side's own error.
    const K::Parameters kp{0.3, 0.6, -0.2, 0.9, 0.25};
    CHECK(fails_with(K::jacobians(0.0, {0, 0, 0, 1, 1, 1, 1}, kp), "singular geometry in ZOH Kepler radius"));
    CHECK(fails_with(K::jacobians(0.0, {1, 0, 0, 0, 1, 0, 0}, kp), "invalid mass: must be greater than zero"));
    CHECK(fails_with(K::jacobians(std::numeric_limits<double>::infinity(), {1, 0, 0, 0, 1, 0, 1}, kp),
                     "time must be finite"));
    // A valid state whose column-0 minus side lands exactly on the origin.
    CHECK(fails_with(K::jacobians(0.0, {3e-6, 0, 0, 0, 1, 0, 1}, kp), "singular geometry in ZOH Kepler radius"));
    // Equinoctial: the p column's minus side is kept positive by the cap.
    CHECK(E::jacobians(0.0, {1e-9, 0.1, -0.2, 0.15, -0.05, 0.7, 1.0}, {0.03, 0.4, 0.7, -0.5, 0.6}).ok());
}

// ---------------------------------------------------------------------------
// Adapters

void adapters_keep_the_first_error() {
    const K::Parameters p{0.1, 1.0, 0.0, 0.0, 1.0};
    // The slot records an error reported through the adapter. Once it is set, the adapter writes
    // NaN into every output component, even for later valid states.
    FirstErrorSlot slot;
    const ZohKeplerDynamics model{};
    auto rhs = zoh_kepler_rhs_forward(model, p, slot);
    K::State dy{};
    rhs(0.0, {1, 0, 0, 0, 1, 0, 1}, dy);
    CHECK(!slot.has_error() && dy == *K::rhs(0.0, {1, 0, 0, 0, 1, 0, 1}, p));
    rhs(0.0, {1, 0, 0, 0, 1, 0, -1}, dy);
    CHECK(slot.has_error());
    bool all_nan = true;
    for (double v : dy) all_nan = all_nan && std::isnan(v);
    CHECK(all_nan);
    // A valid state afterwards still gives NaN, and the stored error is the first one.
    rhs(0.0, {0, 0, 0, 0, 1, 0, 1}, dy);
    rhs(0.0, {1, 0, 0, 0, 1, 0, 1}, dy);
    all_nan = true;
    for (double v : dy) all_nan = all_nan && std::isnan(v);
    CHECK(all_nan);
    auto stored = slot.take();
    CHECK(stored && stored->display() == "invalid mass: must be greater than zero");

    FirstErrorSlot sail_slot;
    const S::Parameters sp{0.3, 0.2, 0.05};
    const ZohSolarSailDynamics sail{};
    auto sail_rhs = zoh_solar_sail_rhs_forward(sail, sp, sail_slot);
    S::State sdy{};
    sail_rhs(0.0, {1, 2, 3, 2, 4, 6}, sdy);
    all_nan = true;
    for (double v : sdy) all_nan = all_nan && std::isnan(v);
    CHECK(all_nan);
    auto sail_error = sail_slot.take();
    CHECK(sail_error && sail_error->display() == "singular geometry in ZOH solar-sail angular momentum");

    // The Pontryagin state-costate adapters fill all fourteen values and keep the model's own error.
    FirstErrorSlot costate_slot;
    // The costate adapter works on fourteen values: seven state entries (position, velocity, mass)
    // followed by seven costates.
    const PontryaginMassValues mass_values{1.0, 0.1, 1.0, 0.5, 1.0};
    const CartesianMassPontryaginDynamics indirect{};
    auto indirect_rhs = ode_rhs_closure(indirect, mass_values, costate_slot);
    PontryaginState state{1, 0, 0, 0, 1, 0, 1, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7};
    PontryaginState rate{};
    indirect_rhs(0.0, state, rate);
    // The adapter's output must equal the direct cartesian_rhs result exactly when no error
    // occurs.
    CHECK(!costate_slot.has_error() && rate == *cartesian_rhs(0.0, state, mass_values));
    state[6] = 0.0;
    indirect_rhs(0.0, state, rate);
    all_nan = true;
    for (double v : rate) all_nan = all_nan && std::isnan(v);
    CHECK(all_nan);
    auto indirect_error = costate_slot.take();
    CHECK(indirect_error && indirect_error->display() == "invalid mass: must be greater than zero");
}

void propagations_through_the_engine() {
    IntegrationOptions options;
    options.relative_tolerance = 1e-12;
    options.absolute_tolerance = 1e-12;

    // Coasting on the unit circle: one period returns to the start; a constant
    // thrust drains the mass linearly.
    ModelProblem<ZohKeplerDynamics> coast;
    // Unit radius and unit speed with mu = 1 give a circular orbit of period 2*pi.
    coast.initial_time = 0.0;
    coast.final_time = 2 * kPi;
    coast.initial_state = {1, 0, 0, 0, 1, 0, 2.0};
    coast.parameters = {0.0, 0.0, 0.0, 0.0, 0.5};
    auto done = propagate_adaptive(ZohKeplerDynamics{}, coast, options);
    CHECK(done.ok() && all_close(done->final_state, coast.initial_state, 1e-9));
    // Thrust 0.01 with a zero direction leaves the orbit unchanged. The mass falls at about 0.5 *
    // 0.01 = 0.005 per unit time, so 2 - 0.005*2*pi is about 1.9686 after one period.
    coast.parameters = {0.01, 0.0, 0.0, 0.0, 0.5};
    done = propagate_adaptive(ZohKeplerDynamics{}, coast, options);
    CHECK(done.ok() && close(done->final_state[6], 2.0 - 0.005 * 2 * kPi, 1e-12));

    // Backward in time on the circle: a quarter period back.
    ModelProblem<ZohKeplerDynamics> back = coast;
    // The copy carries the thrusting parameters set just above, so they are reset to coasting
    // here.
    back.parameters = {0.0, 0.0, 0.0, 0.0, 0.5};
    // Going back pi/2 from (1,0) with velocity (0,1) lands at angle -pi/2: position (0,-1) and
    // velocity (1,0).
    back.final_time = -kPi / 2;
    done = propagate_adaptive(ZohKeplerDynamics{}, back, options);
    CHECK(done.ok() && all_close(done->final_state, {0, -1, 0, 1, 0, 0, 2.0}, 1e-9));

    // The mass runs out during the integration: the model's own error comes
    // back, not an integrator failure.
    ModelProblem<ZohKeplerDynamics> burn = coast;
    // Thrust 1 and coefficient 1 from mass 1 drain about one unit per unit time. The mass reaches
    // zero near t = 1, before the final time of 3.
    burn.parameters = {1.0, 0.0, 0.0, 0.0, 1.0};
    burn.initial_state[6] = 1.0;
    burn.final_time = 3.0;
    auto failed = propagate_adaptive(ZohKeplerDynamics{}, burn, options);
    CHECK(fails_with(failed, "invalid mass: must be greater than zero"));

    // The same through the sail and the equinoctial models: a coasting
    // equinoctial orbit advances only its longitude, at w^2 / p^1.5.
    ModelProblem<ZohEquinoctialDynamics> mee;
    // A nonzero start time is fine because the right-hand side ignores time.
    mee.initial_time = 1.0;
    mee.final_time = 1.5;
    // With p = 1 and f = g = 0, w = 1, so the longitude rate w^2 / p^1.5 is 1. Over 0.5 time units
    // the longitude goes from 0.3 to 0.8, and h and k stay put.
    mee.initial_state = {1.0, 0.0, 0.0, 0.1, 0.2, 0.3, 1.0};
    mee.parameters = {0.0, 1.0, 1.0, 1.0, 1.0};
    auto moved = propagate_adaptive(ZohEquinoctialDynamics{}, mee, options);
    CHECK(moved.ok() && all_close(moved->final_state, {1.0, 0.0, 0.0, 0.1, 0.2, 0.8, 1.0}, 1e-11));

    ModelProblem<ZohSolarSailDynamics> sail;
    sail.initial_time = 0.0;
    sail.final_time = 1.0;
    sail.initial_state = {1, 0, 0, 0, 1, 0};
    // Zero lightness is plain two-body motion on the unit circle, reaching angle 1 radian at t =
    // 1.
    sail.parameters = {0.0, 0.0, 0.0};
    auto sailed = propagate_adaptive(ZohSolarSailDynamics{}, sail, options);
    CHECK(sailed.ok() && all_close(sailed->final_state, {std::cos(1.0), std::sin(1.0), 0, -std::sin(1.0), std::cos(1.0), 0},
                                   1e-10));
    // A sail with lightness 1 and zero cone angle cancels gravity: straight line.
    sail.parameters = {0.0, 0.0, 1.0};
    sailed = propagate_adaptive(ZohSolarSailDynamics{}, sail, options);
    CHECK(sailed.ok() && all_close(sailed->final_state, {1, 1, 0, 0, 1, 0}, 1e-10));
}

void variational_propagation_of_a_zoh_model() {
    // The engine's variational equations over the finite-difference
    // Jacobians: the state-transition matrix of a coasting circular orbit
    // against differences of whole propagations.
    IntegrationOptions options;
    ModelProblem<ZohKeplerDynamics> problem;
    problem.final_time = 1.3;
    problem.initial_state = {1, 0, 0.1, 0, 1, 0.05, 1.5};
    problem.parameters = {0.02, 0.3, 0.4, -0.5, 0.8};
    // The initial state sensitivity is the 7x7 identity. The 35 zero seeds are a 7x5 initial
    // parameter sensitivity.
    std::array<double, 49> identity{};
    for (int i = 0; i < 7; ++i) identity[i * 7 + i] = 1.0;
    const std::array<double, 35> seeds{};
    auto var = propagate_variational<ZohKeplerDynamics, 7>(ZohKeplerDynamics{}, problem, options, identity, seeds);
    CHECK(var.ok());
    if (!var.ok()) return;
    for (int j = 0; j < 7; ++j) {
        const double h = 1e-6;
        auto plus = problem, minus = problem;
        plus.initial_state[j] += h;
        minus.initial_state[j] -= h;
        auto fp = propagate_adaptive(ZohKeplerDynamics{}, plus, options);
        auto fm = propagate_adaptive(ZohKeplerDynamics{}, minus, options);
        CHECK(fp.ok() && fm.ok());
        for (int i = 0; i < 7 && fp.ok() && fm.ok(); ++i)
            CHECK(close(var->final_state.sensitivities[i * 7 + j],
                        (fp->final_state[i] - fm->final_state[i]) / (2 * h), 1e-5));
    }
}

}  // namespace

int main() {
    // The groups run in sequence and do not stop at a failing CHECK. The value from check_report
    // becomes the process exit status.
    kepler_rhs_matches_two_body_with_thrust();
    cr3bp_rhs_matches_the_potential_gradient();
    equinoctial_rhs_matches_cartesian_motion();
    solar_sail_rhs_matches_the_sail_geometry();
    validation_errors_in_order();
    kepler_jacobians_match_analytic_derivatives();
    jacobians_of_every_model_match_extrapolated_differences();
    jacobian_steps_and_caps();
    jacobian_errors();
    adapters_keep_the_first_error();
    propagations_through_the_engine();
    variational_propagation_of_a_zoh_model();
    return check_report("test_zoh_models");
}
