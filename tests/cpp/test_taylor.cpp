// Taylor series arithmetic against closed-form series.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <utility>

#include "check.hpp"
#include "integration/taylor/series.hpp"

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

}  // namespace

int main() {
    exponential_series();
    geometric_and_binomial_series();
    inverse_cube_of_a_distance();
    sine_and_cosine();
    orders_and_truncation();
    return check_report("test_taylor");
}
