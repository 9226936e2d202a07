// Taylor series arithmetic against closed-form series; the Taylor-series
// integrator against closed-form orbits, the analytic two-body propagation,
// the Jacobi integral and a fine fixed-step Runge-Kutta solution.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <utility>

#include "astro/propagation/propagation.hpp"
#include "check.hpp"
#include "dynamics/natural_propagation.hpp"
#include "dynamics/natural_taylor.hpp"
#include "integration/taylor/series.hpp"
#include "math/finite.hpp"

using namespace orvik;

namespace {

bool near(double got, double want, double tol) {
    return std::fabs(got - want) <= tol * std::fmax(1.0, std::fabs(want));
}

// Checks coefficients 0 ... n of s against want(k) and the zeros above n.
template <class F>
bool matches(const TaylorSeries& s, std::uint64_t n, F want, double tol) {
    if (s.order != n) return false;
    for (std::uint64_t k = 0; k < TAYLOR_CAPACITY; ++k) {
        const double expected = k <= n ? want(k) : 0.0;
        if (!near(s[k], expected, tol)) {
            std::fprintf(stderr, "  coefficient %llu: got %.17g, want %.17g\n",
                         static_cast<unsigned long long>(k), s[k], expected);
            return false;
        }
    }
    return true;
}

TaylorSeries from(std::uint64_t n, double (*f)(std::uint64_t)) {
    TaylorSeries s;
    s.order = n;
    for (std::uint64_t k = 0; k <= n; ++k) s[k] = f(k);
    return s;
}

double factorial(std::uint64_t k) {
    double f = 1.0;
    for (std::uint64_t i = 2; i <= k; ++i) f *= static_cast<double>(i);
    return f;
}

// exp(s) times itself and exp(s) squared by the power routine are both exp(2 s);
// the square root of exp(2 s) is exp(s) again.
void exponential_series() {
    const TaylorSeries e = from(24, [](std::uint64_t k) { return 1.0 / factorial(k); });
    const auto e2 = [](std::uint64_t k) { return std::ldexp(1.0, static_cast<int>(k)) / factorial(k); };
    CHECK(matches(series_mul(e, e), 24, e2, 1e-15));
    CHECK(matches(series_pow(e, 2.0), 24, e2, 1e-14));
    CHECK(matches(series_pow(series_mul(e, e), 0.5), 24, [](std::uint64_t k) { return 1.0 / factorial(k); },
                  1e-14));
    // exp(-3 s) = (exp(s))^-3.
    CHECK(matches(series_pow(e, -3.0), 24,
                  [](std::uint64_t k) { return std::pow(-3.0, static_cast<double>(k)) / factorial(k); }, 1e-13));
}

// 1/(1 - s) = 1 + s + s^2 + ...; (1 - s)^-2 = sum (k + 1) s^k; (1 + s)^0.5 by the binomial series.
void geometric_and_binomial_series() {
    TaylorSeries one_minus_s = series_constant(1.0, 24);
    one_minus_s[1] = -1.0;
    CHECK(matches(series_pow(one_minus_s, -1.0), 24, [](std::uint64_t) { return 1.0; }, 1e-15));
    CHECK(matches(series_pow(one_minus_s, -2.0), 24, [](std::uint64_t k) { return k + 1.0; }, 1e-15));
    // The product of the geometric series with (1 - s) is exactly 1.
    const TaylorSeries geometric = series_pow(one_minus_s, -1.0);
    CHECK(matches(series_mul(geometric, one_minus_s), 24, [](std::uint64_t k) { return k == 0 ? 1.0 : 0.0; },
                  0.0));
    const TaylorSeries one_plus_s = series_add(series_constant(1.0, 24), series_time(0.0, 24));
    CHECK(matches(series_pow(one_plus_s, 0.5), 24,
                  [](std::uint64_t k) {
                      double c = 1.0;  // binomial(1/2, k)
                      for (std::uint64_t i = 0; i < k; ++i) c *= (0.5 - static_cast<double>(i)) / (i + 1.0);
                      return c;
                  },
                  1e-15));
}

// (r0 + r1 s)^2 given as its three coefficients, raised to -1.5, is
// (r0 + r1 s)^-3 = r0^-3 sum binomial(-3, k) (r1 / r0)^k s^k.
void inverse_cube_of_a_distance() {
    for (const auto& [r0, r1] : {std::pair{2.0, 0.5}, std::pair{1.0, -1.0}, std::pair{0.3, 7.0}}) {
        TaylorSeries q = series_constant(r0 * r0, 5);
        q[1] = 2.0 * r0 * r1;
        q[2] = r1 * r1;
        const TaylorSeries p = series_pow(q, -1.5);
        CHECK(p.order == 5);
        double binomial = 1.0;
        for (std::uint64_t k = 0; k <= 5; ++k) {
            const double want = std::pow(r0, -3.0) * binomial * std::pow(r1 / r0, static_cast<double>(k));
            CHECK(near(p[k], want, 1e-13));
            binomial *= (-3.0 - static_cast<double>(k)) / (k + 1.0);
        }
        for (std::size_t k = 6; k < TAYLOR_CAPACITY; ++k) CHECK(p[k] == 0.0);
    }
}

// sin and cos of theta = w t + w s: coefficient k is w^k/k! times the k-th
// derivative of sin or cos at w t; sin^2 + cos^2 = 1 to all orders.
void sine_and_cosine() {
    for (const auto& [w, t] : {std::pair{1.0, 0.0}, std::pair{0.925195985520347, 3.7}, std::pair{-2.5, -0.4}}) {
        TaylorSeries theta = series_time(t, 24);
        theta = series_mul(series_constant(w, 24), theta);
        const SeriesSinCos sc = series_sin_cos(theta);
        const double a = w * t;
        const auto deriv = [a](std::uint64_t k, bool sine) {
            const double phase = a + (sine ? 0.0 : 1.5707963267948966) + 1.5707963267948966 * k;
            return std::sin(phase);
        };
        const auto wk = [w](std::uint64_t k) { return std::pow(w, static_cast<double>(k)) / factorial(k); };
        CHECK(matches(sc.sin, 24, [&](std::uint64_t k) { return wk(k) * deriv(k, true); }, 1e-14));
        CHECK(matches(sc.cos, 24, [&](std::uint64_t k) { return wk(k) * deriv(k, false); }, 1e-14));
        CHECK(near(sc.sin[2], -w * w * std::sin(a) / 2.0, 1e-16));
        const TaylorSeries unit = series_add(series_mul(sc.sin, sc.sin), series_mul(sc.cos, sc.cos));
        CHECK(matches(unit, 24, [](std::uint64_t k) { return k == 0 ? 1.0 : 0.0; }, 1e-14));
        // The same identity through the sum of three squares, with a zero third series.
        const TaylorSeries unit3 = series_sum_of_squares(sc.sin, sc.cos, series_constant(0.0, 24));
        CHECK(matches(unit3, 24, [](std::uint64_t k) { return k == 0 ? 1.0 : 0.0; }, 1e-14));
    }
}

// Orders: the result takes the first operand's order, a lower-order second
// operand reads as its polynomial, and an order-0 series behaves as a number.
void orders_and_truncation() {
    // (1 + 2 s + 3 s^2) of order 6 times (4 + 5 s) of order 1: 4 + 13 s + 22 s^2 + 15 s^3.
    TaylorSeries a = series_constant(1.0, 6);
    a[1] = 2.0;
    a[2] = 3.0;
    TaylorSeries b = series_constant(4.0, 1);
    b[1] = 5.0;
    const double product[] = {4.0, 13.0, 22.0, 15.0};
    CHECK(matches(series_mul(a, b), 6, [&](std::uint64_t k) { return k < 4 ? product[k] : 0.0; }, 0.0));
    // Truncated at the first operand's order.
    CHECK(matches(series_mul(b, a), 1, [&](std::uint64_t k) { return product[k]; }, 0.0));
    CHECK(series_add(b, a).order == 1 && series_add(b, a)[2] == 0.0 && series_add(b, a)[1] == 7.0);
    CHECK(series_sub(a, b).order == 6 && series_sub(a, b)[0] == -3.0 && series_sub(a, b)[2] == 3.0);
    CHECK(series_neg(a).order == 6 && series_neg(a)[1] == -2.0 && series_neg(a)[3] == 0.0);
    const TaylorSeries shifted = series_shift(a, -1.0);
    CHECK(shifted.order == 6 && shifted[0] == 0.0 && shifted[1] == 2.0 && shifted[2] == 3.0);

    // Order 0: a number.
    const TaylorSeries x = series_constant(2.25, 0);
    CHECK(matches(series_mul(x, b), 0, [](std::uint64_t) { return 9.0; }, 0.0));
    CHECK(matches(series_pow(x, -1.5), 0, [](std::uint64_t) { return std::pow(2.25, -1.5); }, 0.0));
    const SeriesSinCos sc = series_sin_cos(x);
    CHECK(matches(sc.sin, 0, [](std::uint64_t) { return std::sin(2.25); }, 0.0));
    CHECK(matches(sc.cos, 0, [](std::uint64_t) { return std::cos(2.25); }, 0.0));

    // A constant series stays constant under the power.
    CHECK(matches(series_pow(series_constant(5.0, 24), -1.0), 24, [](std::uint64_t k) { return k ? 0.0 : 0.2; },
                  0.0));
    // The time series drops its s term at order 0.
    CHECK(matches(series_time(3.5, 0), 0, [](std::uint64_t) { return 3.5; }, 0.0));
    CHECK(matches(series_time(3.5, 1), 1, [](std::uint64_t k) { return k ? 1.0 : 3.5; }, 0.0));
    CHECK(matches(series_time(-1.0, 24), 24, [](std::uint64_t k) { return k == 0 ? -1.0 : k == 1 ? 1.0 : 0.0; },
                  0.0));
}

// ---------------------------------------------------------------------------
// Coefficient generators
// ---------------------------------------------------------------------------

constexpr double HALF_PI = 1.5707963267948966;

// A circular orbit of radius a and angular rate w about the origin, at phase
// phi: coefficient k of x is a w^k / k! cos(phi + k pi / 2), of y the same with
// sin, and of the velocities the derivatives of those.
bool circular_table(const TaylorTable& table, std::uint64_t p, double a, double w, double rate, double phi,
                    double tol) {
    bool ok = true;
    for (std::uint64_t k = 0; k < TAYLOR_CAPACITY; ++k) {
        const double dk = static_cast<double>(k);
        const double c = k <= p ? a * std::pow(w, dk) / factorial(k) : 0.0;
        const double cv = k <= p ? a * std::pow(w, dk + 1.0) / factorial(k) : 0.0;
        const double want[6] = {c * std::cos(phi + HALF_PI * dk), c * std::sin(phi + HALF_PI * dk), 0.0,
                                cv * std::cos(phi + HALF_PI * (dk + 1.0)),
                                cv * std::sin(phi + HALF_PI * (dk + 1.0)), 0.0};
        for (std::size_t j = 0; j < 6; ++j) {
            // Coefficients shrink like w^k / k!, while the sums that form them
            // hold terms up to 2^k times larger (binomial sums that cancel), at
            // `rate`, the inertial rate plus the frame's in the rotating frame:
            // rounding is measured against that.
            const double scale = a * std::pow(2.0 * rate, dk) / factorial(k);
            if (!(std::fabs(table[j][k] - want[j]) <= tol * std::fmax(scale, 1e-300))) {
                std::fprintf(stderr, "  row %zu coefficient %llu: got %.17g, want %.17g\n", j,
                             static_cast<unsigned long long>(k), table[j][k], want[j]);
                ok = false;
            }
        }
    }
    return ok;
}

Vec6 circular_state(double a, double w, double phi) {
    return {a * std::cos(phi), a * std::sin(phi), 0.0, -a * w * std::sin(phi), a * w * std::cos(phi), 0.0};
}

// Two-body coefficients of a circular orbit; the three-body and bicircular
// generators with all the mass on the body at the origin (mu = 0 puts primary
// one there, mu = 1 primary two) and no Sun see the same orbit turning at
// n - 1 in the rotating frame.
void generators_on_circular_orbits() {
    for (std::uint64_t p : {8ull, 15ull, 24ull}) {
        for (const auto& [a, phi] : {std::pair{1.0, 0.5}, std::pair{0.3, 2.0}, std::pair{4.0, -1.0}}) {
            TaylorTable table;
            const double mu = 3.5;
            const double n = std::sqrt(mu / (a * a * a));
            CHECK(kepler_taylor_coefficients(circular_state(a, n, phi), {mu}, p, table, 7.0).ok());
            CHECK(circular_table(table, p, a, n, n, phi, 1e-12));

            const double w = std::pow(a, -1.5) - 1.0;  // unit mass, rotating frame
            for (double mass_ratio : {0.0, 1.0}) {
                CHECK(cr3bp_taylor_coefficients(circular_state(a, w, phi), {mass_ratio}, p, table, 7.0).ok());
                CHECK(circular_table(table, p, a, w, std::fabs(w) + 1.0, phi, 1e-12));
                const BcpParameters bcp{mass_ratio, 0.0, 17.0, -0.9};
                CHECK(bcp_taylor_coefficients(circular_state(a, w, phi), bcp, p, table, 7.0).ok());
                CHECK(circular_table(table, p, a, w, std::fabs(w) + 1.0, phi, 1e-12));
            }
        }
    }
    // The generators run the model's check first.
    TaylorTable table;
    const auto at_origin = kepler_taylor_coefficients(Vec6{}, {1.0}, 15, table, 0.0);
    CHECK(!at_origin.ok() && at_origin.error().kind() == ErrorKind::SingularGeometry);
    const auto on_primary = cr3bp_taylor_coefficients({-0.25, 0, 0, 1, 0, 0}, {0.25}, 15, table, 0.0);
    CHECK(!on_primary.ok() && std::strcmp(on_primary.error().label(), "CR3BP primary-one distance") == 0);
    const auto bad_sun = bcp_taylor_coefficients({0.5, 0, 0, 0, 0, 0}, {0.01, 1.0, 0.0, 1.0}, 15, table, 0.0);
    CHECK(!bad_sun.ok() && bad_sun.error().kind() == ErrorKind::InvalidArgument);
}

// The three-body and bicircular equations rebuilt in full, every series of
// order i, at every order i from the whole-series operations: the generators
// build the same series one index at a time and must agree bit for bit.
TaylorTable rebuilt_table(const Vec6& state, const BcpParameters& q, std::uint64_t p, double t, bool sun) {
    TaylorTable table{};
    for (std::size_t j = 0; j < 6; ++j) table[j][0] = state[j];
    const auto row = [&](std::size_t j, std::uint64_t i) {
        TaylorSeries s;
        s.coefficients = table[j];
        s.order = i;
        return s;
    };
    for (std::uint64_t i = 0; i < p; ++i) {
        const TaylorSeries X = row(0, i), Y = row(1, i), Z = row(2, i), VX = row(3, i), VY = row(4, i);
        const TaylorSeries MU = series_constant(q[0], i), ONE = series_constant(1.0, i),
                           TWO = series_constant(2.0, i);
        const TaylorSeries D1 = series_add(MU, X);
        const TaylorSeries K1 = series_mul(series_sub(ONE, MU), series_pow(series_sum_of_squares(D1, Y, Z), -1.5));
        TaylorSeries D2 = D1;
        D2[0] = D2[0] - 1.0;
        const TaylorSeries K2 = series_mul(MU, series_pow(series_sum_of_squares(D2, Y, Z), -1.5));
        TaylorSeries AX, AY, AZ;
        const TaylorSeries XR = series_add(X, series_mul(TWO, VY));
        const TaylorSeries YR = series_add(Y, series_mul(series_neg(TWO), VX));
        if (!sun) {
            AX = series_sub(series_sub(XR, series_mul(K1, D1)), series_mul(K2, D2));
            const TaylorSeries K = series_add(K2, K1);
            AY = series_sub(YR, series_mul(K, Y));
            AZ = series_mul(series_neg(K), Z);
        } else {
            const TaylorSeries MU_SUN = series_constant(q[1], i), RHO = series_constant(q[2], i),
                               OMEGA = series_constant(q[3], i);
            const SeriesSinCos SC = series_sin_cos(series_mul(OMEGA, series_time(t, i)));
            const TaylorSeries D3X = series_sub(X, series_mul(RHO, SC.cos));
            const TaylorSeries D3Y = series_sub(Y, series_mul(RHO, SC.sin));
            const TaylorSeries K3 = series_mul(MU_SUN, series_pow(series_sum_of_squares(D3X, D3Y, Z), -1.5));
            const TaylorSeries IND = series_mul(series_neg(MU_SUN), series_pow(series_mul(RHO, RHO), -1.0));
            AX = series_add(series_mul(IND, SC.cos),
                            series_sub(series_sub(series_sub(XR, series_mul(K1, D1)), series_mul(K2, D2)),
                                       series_mul(K3, D3X)));
            AY = series_add(series_mul(IND, SC.sin),
                            series_sub(series_sub(series_sub(YR, series_mul(K1, Y)), series_mul(K2, Y)),
                                       series_mul(K3, D3Y)));
            AZ = series_sub(series_sub(series_mul(series_neg(K1), Z), series_mul(K2, Z)), series_mul(K3, Z));
        }
        const double next = static_cast<double>(i + 1);
        for (std::size_t axis = 0; axis < 3; ++axis) table[axis][i + 1] = table[axis + 3][i] / next;
        table[3][i + 1] = AX[i] / next;
        table[4][i + 1] = AY[i] / next;
        table[5][i + 1] = AZ[i] / next;
    }
    return table;
}

void generators_match_full_rebuild() {
    const struct {
        Vec6 state;
        BcpParameters q;
        double t;
    } cases[] = {
        {{0.8, 0.1, 0.02, 0.1, 0.4, 0.0}, {0.01215058560962404, 328900.54, 388.81, -0.925195985520347}, 1.3},
        {{-0.3, 0.6, 0.1, 0.2, -0.1, -0.7}, {0.5, 2.0, 2.5, 0.0}, -4.0},
        {{1.2, -0.05, 0.0, 0.0, 0.0, 0.0}, {0.0, 0.0, 1.0, 3.0}, 0.0},
    };
    for (const auto& c : cases) {
        for (std::uint64_t p : {8ull, 15ull, 24ull}) {
            TaylorTable got;
            CHECK(cr3bp_taylor_coefficients(c.state, {c.q[0]}, p, got, c.t).ok());
            const TaylorTable want3 = rebuilt_table(c.state, c.q, p, c.t, false);
            CHECK(std::memcmp(&got, &want3, sizeof got) == 0);
            CHECK(bcp_taylor_coefficients(c.state, c.q, p, got, c.t).ok());
            const TaylorTable want4 = rebuilt_table(c.state, c.q, p, c.t, true);
            CHECK(std::memcmp(&got, &want4, sizeof got) == 0);
        }
    }
}

// At rest on the unit circle with all the mass on one primary every
// coefficient above order 0 is a zero whose sign the sums decide; close to a
// primary and fast, the high-order coefficients overflow. The generators
// still give, entry for entry, what the full rebuild gives (signed zeros,
// infinities and finite values to the bit, NaN where NaN).
void generators_match_full_rebuild_when_degenerate() {
    const auto same = [](const TaylorTable& a, const TaylorTable& b) {
        for (std::size_t j = 0; j < 6; ++j)
            for (std::size_t k = 0; k < TAYLOR_CAPACITY; ++k) {
                const bool both_nan = std::isnan(a[j][k]) && std::isnan(b[j][k]);
                if (!both_nan && std::memcmp(&a[j][k], &b[j][k], sizeof(double)) != 0) return false;
            }
        return true;
    };
    const struct {
        Vec6 state;
        BcpParameters q;
    } cases[] = {
        {{-0.3 + 1e-100, 1e-101, 0.0, 1e40, 3e40, 0.0}, {0.3, 0.5, 3.0, 1.0}},    // at primary one
        {{0.7 + 1e-80, 0.0, 1e-81, 0.0, 1e30, 0.0}, {0.3, 0.5, 3.0, 1.0}},        // at primary two
        {{1.0 + 1e-80, 0.0, -1e-81, 0.0, -1e30, 0.0}, {0.0, 0.0, 2.0, 0.0}},      // massless primary two
        {{1.5, 1e-90, 0.0, 1e30, 0.0, 0.0}, {0.3, 0.5, 1.5, 0.0}},                // at the Sun
    };
    const Vec6 rests[] = {{0.0, 1.0, 0.0, 0.0, 0.0, 0.0}, {-0.0, 1.0, -0.0, -0.0, 0.0, -0.0},
                          {0.0, -1.0, -0.0, 0.0, -0.0, 0.0}};
    for (const Vec6& rest : rests) {
        for (double mu : {0.0, 1.0}) {
            const BcpParameters q{mu, 0.0, 5.0, 2.0};
            TaylorTable got;
            CHECK(cr3bp_taylor_coefficients(rest, {mu}, 15, got, 0.5).ok());
            CHECK(same(got, rebuilt_table(rest, q, 15, 0.5, false)));
            CHECK(bcp_taylor_coefficients(rest, q, 15, got, 0.5).ok());
            CHECK(same(got, rebuilt_table(rest, q, 15, 0.5, true)));
        }
    }
    for (const auto& c : cases) {
        for (std::uint64_t p : {8ull, 15ull, 24ull}) {
            TaylorTable got;
            if (c.state[0] < 1.4) {
                CHECK(cr3bp_taylor_coefficients(c.state, {c.q[0]}, p, got, 0.5).ok());
                const TaylorTable want3 = rebuilt_table(c.state, c.q, p, 0.5, false);
                CHECK(!all_finite(want3) && same(got, want3));
            }
            CHECK(bcp_taylor_coefficients(c.state, c.q, p, got, 0.5).ok());
            const TaylorTable want4 = rebuilt_table(c.state, c.q, p, 0.5, true);
            CHECK(!all_finite(want4) && same(got, want4));
        }
    }
}

// ---------------------------------------------------------------------------
// Step rule and order
// ---------------------------------------------------------------------------

void step_rule_and_order() {
    // Weights are atol + rtol max(|x|, 1) = 2e-12 for a state of small values.
    const Vec6 state{0.5, -0.25, 0.0, 0.0, 1.0, -1.0};
    TaylorTable table{};
    CHECK(std::isinf(taylor_step_size(table, state, 8, 1e-12, 1e-12)));
    table[0][7] = 2e-12 * 128.0;    // A = 2^7: h_A = 1/2
    table[4][8] = -2e-12 * 65536.0;  // B = 2^16: h_B = 1/4
    CHECK(near(taylor_step_size(table, state, 8, 1e-12, 1e-12), 0.75 * 0.25, 1e-15));
    table[4][8] = 0.0;
    CHECK(near(taylor_step_size(table, state, 8, 1e-12, 1e-12), 0.75 * 0.5, 1e-15));
    // |x| above 1 scales the weight: row 4 holds 1.0, row 5 holds -3.0 (weight 4e-12 + ... ).
    table = {};
    const Vec6 big{0, 0, 0, 0, 0, -3.0};
    table[5][8] = (1e-12 + 1e-12 * 3.0) * 256.0;  // B = 2^8: h_B = 1/2
    CHECK(near(taylor_step_size(table, big, 8, 1e-12, 1e-12), 0.375, 1e-15));
    table[2][7] = std::nan("");
    CHECK(std::isnan(taylor_step_size(table, big, 8, 1e-12, 1e-12)));

    const struct {
        double rtol, atol;
        std::uint64_t order;
    } orders[] = {{1e-3, 1e-3, 8},   {1e-6, 1.0, 8},     {1e-9, 1e-9, 12},  {1e-12, 1e-12, 15}, {1.0, 1e-12, 15},
                  {1e-16, 1e-16, 20}, {1e-20, 1e-3, 24}, {1e-300, 1.0, 24}, {1e300, 1e300, 8}};
    for (const auto& c : orders) CHECK(taylor_order(c.rtol, c.atol) == c.order);
}

// ---------------------------------------------------------------------------
// Propagation
// ---------------------------------------------------------------------------

IntegrationOptions options(double tol = 1e-12) {
    IntegrationOptions o;
    o.relative_tolerance = tol;
    o.absolute_tolerance = tol;
    return o;
}

bool same_error(const CoreError& e, ErrorKind kind, const char* label, const char* owned = nullptr) {
    return e.kind() == kind && std::strcmp(e.label(), label) == 0 && (owned == nullptr || e.owned() == owned);
}

double max_abs_diff(const Vec6& a, const Vec6& b) {
    double m = 0.0;
    for (std::size_t j = 0; j < 6; ++j) m = std::fmax(m, std::fabs(a[j] - b[j]));
    return m;
}

// Elliptic, hyperbolic, inclined, forward and backward two-body orbits
// against Kepler's equation.
void kepler_against_analytic_propagation() {
    const struct {
        Vec6 state;
        double mu, t0, t1, tol;
    } cases[] = {
        {{1.0, 0.0, 0.0, 0.0, 1.3, 0.0}, 1.0, 0.0, 40.0, 1e-10},           // e = 0.69, several periods
        {{1.0, 0.0, 0.0, 0.0, 1.3, 0.0}, 1.0, 5.0, -35.0, 1e-10},          // backward
        {{0.7, -0.4, 0.3, 0.2, 0.9, 0.5}, 1.0, 0.0, 12.0, 1e-10},          // inclined
        {{1.0, 0.2, 0.0, 0.1, 2.0, 0.3}, 1.0, 0.0, 20.0, 1e-10},           // hyperbolic
        {{7000.0, 0.0, 0.0, 0.0, 7.5, 1.0}, 398600.4418, 0.0, 86400.0, 1e-8},  // kilometres and seconds
    };
    for (const auto& c : cases) {
        PropagationProblem<6, 1> problem{c.t0, c.t1, c.state, {c.mu}};
        const auto r = taylor_propagate_kepler(problem, options());
        const auto want = propagate_lagrangian_state(c.state, c.t1 - c.t0, c.mu);
        CHECK(r.ok() && want.ok());
        if (!r.ok() || !want.ok()) continue;
        double scale = 0.0;
        for (double v : *want) scale = std::fmax(scale, std::fabs(v));
        CHECK(max_abs_diff(r->final_state, *want) <= c.tol * scale);
        CHECK(r->final_time == c.t1 && r->rejected_steps == 0 && r->accepted_steps > 1);
        CHECK(r->evaluations == 15 * r->accepted_steps);
    }
    // A looser tolerance takes fewer, lower-order steps and still lands near.
    PropagationProblem<6, 1> problem{0.0, 40.0, {1.0, 0.0, 0.0, 0.0, 1.3, 0.0}, {1.0}};
    const auto loose = taylor_propagate_kepler(problem, options(1e-6));
    const auto tight = taylor_propagate_kepler(problem, options());
    const auto want = propagate_lagrangian_state(problem.initial_state, 40.0, 1.0);
    CHECK(loose.ok() && tight.ok() && loose->evaluations == 8 * loose->accepted_steps &&
          loose->accepted_steps < tight->accepted_steps && max_abs_diff(loose->final_state, *want) < 1e-3);
}

double jacobi(const Vec6& s, double mu) {
    const double r1 = std::sqrt((s[0] + mu) * (s[0] + mu) + s[1] * s[1] + s[2] * s[2]);
    const double r2 = std::sqrt((s[0] + mu - 1.0) * (s[0] + mu - 1.0) + s[1] * s[1] + s[2] * s[2]);
    const double omega = 0.5 * (s[0] * s[0] + s[1] * s[1]) + (1.0 - mu) / r1 + mu / r2;
    return 2.0 * omega - (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
}

// The Jacobi integral is kept along three-body arcs, and running an arc back
// returns to its start.
void cr3bp_keeps_jacobi_constant() {
    const double mu = 0.01215058560962404;
    const Vec6 starts[] = {
        {0.8369, 0.0, 0.0, 0.0, 0.0, 0.0},                       // near L1, drifting away
        {1.1, 0.0, 0.05, 0.0, -0.2, 0.0},                        // about the Moon, out of plane
        {0.5, 0.1, 0.0, -0.3, 0.6, 0.0},                         // about the Earth
        {-0.95, 0.2, -0.1, 0.15, -0.5, 0.3},
    };
    for (const Vec6& s : starts) {
        PropagationProblem<6, 1> forward{0.0, 6.0, s, {mu}};
        const auto r = taylor_propagate_cr3bp(forward, options());
        CHECK(r.ok());
        if (!r.ok()) continue;
        CHECK(std::fabs(jacobi(r->final_state, mu) - jacobi(s, mu)) <= 1e-10 * std::fabs(jacobi(s, mu)));
        CHECK(r->evaluations == 15 * r->accepted_steps && r->final_time == 6.0);
        PropagationProblem<6, 1> back{6.0, 0.0, r->final_state, {mu}};
        const auto b = taylor_propagate_cr3bp(back, options());
        CHECK(b.ok() && max_abs_diff(b->final_state, s) < 1e-8);
    }
}

// The bicircular equations written out, for a reference solution.
Vec6 bcp_derivative(double t, const Vec6& s, const BcpParameters& p) {
    const double mu = p[0], ms = p[1], rho = p[2], w = p[3];
    const double th = w * t;
    const double sx = rho * std::cos(th), sy = rho * std::sin(th);
    const double r1[3] = {s[0] + mu, s[1], s[2]};
    const double r2[3] = {s[0] + mu - 1.0, s[1], s[2]};
    const double r3[3] = {s[0] - sx, s[1] - sy, s[2]};
    const auto cube = [](const double* r) { return std::pow(r[0] * r[0] + r[1] * r[1] + r[2] * r[2], 1.5); };
    const double c1 = (1.0 - mu) / cube(r1), c2 = mu / cube(r2), c3 = ms / cube(r3);
    const double ind = ms / (rho * rho);
    return {s[3], s[4], s[5],
            s[0] + 2.0 * s[4] - c1 * r1[0] - c2 * r2[0] - c3 * r3[0] - ind * std::cos(th),
            s[1] - 2.0 * s[3] - c1 * r1[1] - c2 * r2[1] - c3 * r3[1] - ind * std::sin(th),
            -c1 * r1[2] - c2 * r2[2] - c3 * r3[2]};
}

Vec6 rk4(double t0, double t1, Vec6 s, const BcpParameters& p, int steps) {
    const double h = (t1 - t0) / steps;
    for (int i = 0; i < steps; ++i) {
        const double t = t0 + h * i;
        const auto add = [](const Vec6& a, const Vec6& b, double f) {
            Vec6 r;
            for (std::size_t j = 0; j < 6; ++j) r[j] = a[j] + f * b[j];
            return r;
        };
        const Vec6 k1 = bcp_derivative(t, s, p);
        const Vec6 k2 = bcp_derivative(t + h / 2, add(s, k1, h / 2), p);
        const Vec6 k3 = bcp_derivative(t + h / 2, add(s, k2, h / 2), p);
        const Vec6 k4 = bcp_derivative(t + h, add(s, k3, h), p);
        for (std::size_t j = 0; j < 6; ++j) s[j] += h / 6 * (k1[j] + 2 * k2[j] + 2 * k3[j] + k4[j]);
    }
    return s;
}

// Bicircular arcs, starting away from time 0 so the Sun's phase matters,
// against a fine Runge-Kutta solution (good to about 1e-11 on these arcs); a
// Sun that is close and heavy makes its terms count, in either direction.
void bcp_against_runge_kutta() {
    const struct {
        Vec6 state;
        BcpParameters p;
        double t0, t1;
    } cases[] = {
        {{0.8, 0.1, 0.02, 0.1, 0.4, 0.0}, {0.01215058560962404, 328900.54, 388.81, -0.925195985520347}, 1.3, 3.3},
        {{0.3, 0.4, 0.0, -0.2, 0.3, 0.1}, {0.2, 0.5, 3.0, 1.7}, 2.0, 0.5},
        {{-0.3, 0.6, 0.1, 0.2, -0.1, 0.0}, {0.5, 2.0, 2.5, 0.0}, -1.0, 0.5},
    };
    for (const auto& c : cases) {
        PropagationProblem<6, 4> problem{c.t0, c.t1, c.state, c.p};
        const auto r = taylor_propagate_bcp(problem, options());
        const Vec6 want = rk4(c.t0, c.t1, c.state, c.p, 200000);
        CHECK(r.ok() && max_abs_diff(r->final_state, want) < 1e-9);
        CHECK(r.ok() && r->final_time == c.t1 && r->evaluations == 15 * r->accepted_steps);
    }
}

// The state at rest on the unit circle of the three-body problem with mu = 0
// is a fixed point in the rotating frame: every coefficient above order 0 is
// exactly zero, the rule's step is unbounded, and the step limits alone set
// the step count.
void step_limits_on_a_fixed_point() {
    const Vec6 rest{0.0, 1.0, 0.0, 0.0, 0.0, 0.0};
    const struct {
        double t0, t1;
        std::optional<double> initial_step, maximum_step;
        std::uint64_t maximum_steps, steps;
    } cases[] = {
        {0.0, 1.0, {}, {}, 1, 1},       {0.0, 1.0, {}, 0.25, 4, 4},     {0.0, 1.0, 0.25, {}, 100, 2},
        {1.0, 0.0, {}, 0.25, 100, 4},   {0.0, 1.0, 0.125, 0.25, 5, 5},  {5.0, -1e6, {}, {}, 1, 1},
        // -0.75 + fl(2^53 + 0.75) rounds to 2^53 - 1: the one step still ends on the final time.
        {-0.75, 9007199254740992.0, {}, {}, 1, 1},
    };
    for (const auto& c : cases) {
        IntegrationOptions o = options();
        o.initial_step = c.initial_step;
        o.maximum_step = c.maximum_step;
        o.maximum_steps = c.maximum_steps;
        const auto r = taylor_propagate_cr3bp({c.t0, c.t1, rest, {0.0}}, o);
        CHECK(r.ok() && r->final_state == rest && r->accepted_steps == c.steps &&
              r->evaluations == 15 * c.steps && r->final_time == c.t1);
        // One step fewer allowed: the step limit fails the propagation.
        o.maximum_steps = c.steps - 1;
        if (o.maximum_steps == 0) continue;
        const auto limited = taylor_propagate_cr3bp({c.t0, c.t1, rest, {0.0}}, o);
        CHECK(!limited.ok() && same_error(limited.error(), ErrorKind::IntegrationFailed, "CR3BP dynamics",
                                          "maximum step count exceeded"));
    }
    // The same fixed point under the bicircular model without a Sun.
    const auto bcp = taylor_propagate_bcp({0.0, 3.0, rest, {0.0, 0.0, 5.0, 2.0}}, options(1e-20));
    CHECK(bcp.ok() && bcp->final_state == rest && bcp->accepted_steps == 1 && bcp->evaluations == 24);
}

// maximum_step below the rule's step: all steps but the last have its length.
void maximum_step_caps_every_step() {
    IntegrationOptions o = options(1e-6);
    o.maximum_step = 0.1;
    const Vec6 orbit{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    const auto r = taylor_propagate_kepler({0.0, 1.05, orbit, {1.0}}, o);
    CHECK(r.ok() && r->accepted_steps == 11);
    o.maximum_steps = 10;
    const auto limited = taylor_propagate_kepler({0.0, 1.05, orbit, {1.0}}, o);
    CHECK(!limited.ok() && same_error(limited.error(), ErrorKind::IntegrationFailed, "Kepler dynamics",
                                      "maximum step count exceeded"));
}

// Free drift (gravity far below the last bit) with the step capped at 0.1,
// from initial times whose ulp 0.1 is no multiple of, so every clock sum
// t + 0.1 is rounded: the drift still covers the requested interval, and the
// steps are those of the same drift from time zero, which it equals.
void large_initial_times_keep_the_interval() {
    IntegrationOptions o = options();
    o.maximum_step = 0.1;
    const Vec6 drifting{1000.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    const struct {
        double t0, t1;
    } cases[] = {{1e9, 1e9 + 100.0}, {1e9, 1e9 - 100.0}, {-7.5e8, -7.5e8 + 100.0}, {3e5, 3e5 - 100.0}};
    for (const auto& c : cases) {
        const auto r = taylor_propagate_kepler({c.t0, c.t1, drifting, {1e-20}}, o);
        const auto from_zero = taylor_propagate_kepler({0.0, c.t1 - c.t0, drifting, {1e-20}}, o);
        CHECK(r.ok() && from_zero.ok());
        if (!r.ok() || !from_zero.ok()) continue;
        // 1000 sums of 0.1 into y round by at most 1000 half-ulps of 100.
        CHECK(std::fabs(r->final_state[1] - (c.t1 - c.t0)) <= 1e-11 && r->final_state[4] == 1.0);
        CHECK(r->final_state == from_zero->final_state && r->accepted_steps == from_zero->accepted_steps);
    }
}

// The entry points route to the Taylor driver with the switch set, and to the
// adaptive engine without it; both land on the same state.
void entry_points() {
    const PropagationProblem<6, 1> kepler{0.0, 7.0, {1.0, 0.0, 0.2, 0.0, 1.2, 0.1}, {1.0}};
    const PropagationProblem<6, 1> cr3bp{0.0, 4.0, {0.5, 0.1, 0.0, -0.3, 0.6, 0.0}, {0.01215058560962404}};
    const PropagationProblem<6, 4> bcp{1.0, -1.0, {0.8, 0.1, 0.02, 0.1, 0.4, 0.0}, {0.0121, 3.0, 5.0, 0.9}};
    const auto same = [](const Result<PropagationResult<6>>& a, const Result<PropagationResult<6>>& b) {
        return a.ok() && b.ok() && a->final_state == b->final_state && a->evaluations == b->evaluations &&
               a->accepted_steps == b->accepted_steps;
    };
    const auto close = [](const Result<PropagationResult<6>>& a, const Result<PropagationResult<6>>& b) {
        return a.ok() && b.ok() && max_abs_diff(a->final_state, b->final_state) < 1e-9;
    };
    const IntegrationOptions o = options();
    CHECK(same(integrate_kepler_dynamics(true, kepler, o), taylor_propagate_kepler(kepler, o)));
    CHECK(same(integrate_cr3bp(true, cr3bp, o), taylor_propagate_cr3bp(cr3bp, o)));
    CHECK(same(integrate_bcp(true, bcp, o), taylor_propagate_bcp(bcp, o)));
    CHECK(close(integrate_kepler_dynamics(false, kepler, o), taylor_propagate_kepler(kepler, o)));
    CHECK(close(integrate_cr3bp(false, cr3bp, o), taylor_propagate_cr3bp(cr3bp, o)));
    CHECK(close(integrate_bcp(false, bcp, o), taylor_propagate_bcp(bcp, o)));
    const auto adaptive = integrate_kepler_dynamics(false, kepler, o);
    CHECK(adaptive.ok() && adaptive->evaluations != 15 * adaptive->accepted_steps);
}

// Equal times return the validated initial state; request errors come back as
// they are; a fall onto the attracting body ends in an error, never a state.
void zero_intervals_and_failures() {
    const Vec6 s{0.5, 0.1, 0.0, -0.3, 0.6, 0.0};
    const auto same = taylor_propagate_cr3bp({2.5, 2.5, s, {0.1}}, options());
    CHECK(same.ok() && same->final_state == s && same->final_time == 2.5 && same->evaluations == 0 &&
          same->accepted_steps == 0 && same->rejected_steps == 0);
    const auto same_on_primary = taylor_propagate_cr3bp({2.5, 2.5, {0.9, 0, 0, 0, 0, 0}, {0.1}}, options());
    CHECK(!same_on_primary.ok() &&
          same_error(same_on_primary.error(), ErrorKind::SingularGeometry, "CR3BP primary-two distance"));

    IntegrationOptions zero_rtol = options();
    zero_rtol.relative_tolerance = 0.0;
    const auto nan_time = taylor_propagate_kepler({std::nan(""), 1.0, s, {1.0}}, zero_rtol);
    CHECK(!nan_time.ok() && same_error(nan_time.error(), ErrorKind::NonFinite, "initial_time"));
    const auto bad_rtol = taylor_propagate_kepler({0.0, 1.0, s, {1.0}}, zero_rtol);
    CHECK(!bad_rtol.ok() && same_error(bad_rtol.error(), ErrorKind::InvalidArgument, "relative_tolerance"));
    const auto bad_mu = taylor_propagate_cr3bp({0.0, 1.0, s, {1.5}}, options());
    CHECK(!bad_mu.ok() && same_error(bad_mu.error(), ErrorKind::InvalidArgument, "mu"));
    const auto bad_sun = taylor_propagate_bcp({0.0, 1.0, s, {0.1, -1.0, 2.0, 1.0}}, options());
    CHECK(!bad_sun.ok() && same_error(bad_sun.error(), ErrorKind::InvalidArgument, "mu_sun"));

    // Radial fall from rest at r = 1 reaches the centre at t = pi / (2 sqrt 2).
    for (double tol : {1e-6, 1e-12, 1e-20}) {
        const auto fall = taylor_propagate_kepler({0.0, 3.0, {1.0, 0, 0, 0, 0, 0}, {1.0}}, options(tol));
        CHECK(!fall.ok());
        if (fall.ok()) continue;
        const CoreError& e = fall.error();
        const bool integrator = same_error(e, ErrorKind::IntegrationFailed, "Kepler dynamics");
        const bool model = (e.kind() == ErrorKind::SingularGeometry || e.kind() == ErrorKind::Overflow) &&
                           std::strcmp(e.label(), "Kepler dynamics radius") == 0;
        CHECK(integrator || model);
    }
}

}  // namespace

int main() {
    exponential_series();
    geometric_and_binomial_series();
    inverse_cube_of_a_distance();
    sine_and_cosine();
    orders_and_truncation();
    generators_on_circular_orbits();
    generators_match_full_rebuild();
    generators_match_full_rebuild_when_degenerate();
    step_rule_and_order();
    kepler_against_analytic_propagation();
    cr3bp_keeps_jacobi_constant();
    bcp_against_runge_kutta();
    step_limits_on_a_fixed_point();
    maximum_step_caps_every_step();
    large_initial_times_keep_the_interval();
    zero_intervals_and_failures();
    entry_points();
    return check_report("test_taylor");
}
