// Truncated power series in the step variable s (time since the start of a
// Taylor step) and the arithmetic the coefficient generators are built from.
//
// A series holds 25 coefficients (orders 0 to 24) and its order n: only the
// coefficients 0 ... n are meaningful, and every series built here carries
// zeros above its order. Each operation visits the indices 0 ... order of its
// first (or only) operand, gives its result that order, and reads a second
// operand at the same indices whatever that operand's own order; the zeros
// above the order make that read the truncated polynomial.
//
// Nothing allocates: series are fixed-size values returned by value.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

// The generators' sums are strict left-to-right chains; vectorising the
// products beside them only makes the processor wait for coefficients just
// stored (wide loads over narrow stores), so the generators are kept scalar.
#if defined(__GNUC__) && !defined(__clang__)
#define ORVIK_TAYLOR_SCALAR __attribute__((optimize("no-tree-vectorize")))
#else
#define ORVIK_TAYLOR_SCALAR
#endif

namespace orvik {

inline constexpr std::size_t TAYLOR_CAPACITY = 25;
inline constexpr std::uint64_t TAYLOR_MAX_ORDER = TAYLOR_CAPACITY - 1;

using SeriesCoefficients = std::array<double, TAYLOR_CAPACITY>;

struct TaylorSeries {
    SeriesCoefficients coefficients{};  // entry k: coefficient of s^k
    std::uint64_t order = 0;                              // highest meaningful index

    double operator[](std::size_t k) const noexcept { return coefficients[k]; }
    double& operator[](std::size_t k) noexcept { return coefficients[k]; }
};

struct SeriesSinCos {
    TaylorSeries sin;
    TaylorSeries cos;
};

// c + 0 s + ... of order n.
TaylorSeries series_constant(double value, std::uint64_t order);
// t + s of order n (the s term is dropped at order 0).
TaylorSeries series_time(double time, std::uint64_t order);

TaylorSeries series_add(const TaylorSeries& a, const TaylorSeries& b);
TaylorSeries series_sub(const TaylorSeries& a, const TaylorSeries& b);
TaylorSeries series_neg(const TaylorSeries& a);
// a with its coefficient 0 increased by `offset` (a coordinate measured from a shifted origin).
TaylorSeries series_shift(const TaylorSeries& a, double offset);

// Cauchy product truncated at a's order.
TaylorSeries series_mul(const TaylorSeries& a, const TaylorSeries& b);
// q^exponent by Miller's recurrence; q[0] must be non-zero (not checked).
TaylorSeries series_pow(const TaylorSeries& q, double exponent);
// x*x + y*y + z*z, of x's order.
TaylorSeries series_sum_of_squares(const TaylorSeries& x, const TaylorSeries& y, const TaylorSeries& z);
// (sin theta, cos theta), both of theta's order.
SeriesSinCos series_sin_cos(const TaylorSeries& theta);

// Coefficient i alone. Coefficient i of every operation above depends only on
// the coefficients 0 ... i of its operands (and 0 ... i - 1 of its own result),
// so a series built one index at a time with these routines, lowest index
// first, equals bit for bit the series the whole-series operation returns (for
// the sum of squares: when the three series have the same order). The
// whole-series operations are written with them. i must not exceed 24. They
// are defined here, inline, because the coefficient generators call them in
// their innermost loops.
inline double series_mul_coefficient(const SeriesCoefficients& a, const SeriesCoefficients& b, std::size_t i) {
    if (i == 0) return b[0] * a[0];
    // (a0 b_i + a1 b_{i-1} + ... + a_{i-1} b_1) + b0 a_i, left to right.
    double sum = a[0] * b[i];
    for (std::size_t k = 1; k < i; ++k) sum = sum + a[k] * b[i - k];
    return sum + b[0] * a[i];
}

// p holds q^exponent at indices 0 ... i - 1.
inline double series_pow_coefficient(const SeriesCoefficients& q, const SeriesCoefficients& p, double exponent,
                                     std::size_t i) {
    // p = q^alpha satisfies q p' = alpha q' p; matching the coefficients of
    // s^(i-1) gives p_i = sum_{k<i} (alpha i - (alpha + 1) k) q_{i-k} p_k / (q_0 i).
    if (i == 0) return std::pow(q[0], exponent);
    const double di = static_cast<double>(i);
    const double alpha_i = exponent * di;
    const double alpha_plus_one = exponent + 1.0;
    double sum = 0.0;
    for (std::size_t k = 0; k < i; ++k) {
        const double weight = alpha_i - alpha_plus_one * static_cast<double>(k);
        sum = sum + (weight * q[i - k]) * p[k];
    }
    return sum / (q[0] * di);
}

inline double series_sum_of_squares_coefficient(const SeriesCoefficients& x, const SeriesCoefficients& y,
                                                const SeriesCoefficients& z, std::size_t i) {
    return (series_mul_coefficient(x, x, i) + series_mul_coefficient(y, y, i)) + series_mul_coefficient(z, z, i);
}

namespace series_detail {

inline void sin_cos(double x, double& s, double& c) noexcept {
#if defined(__GLIBC__)
    ::sincos(x, &s, &c);
#else
    s = std::sin(x);
    c = std::cos(x);
#endif
}

}  // namespace series_detail

// Writes sin[i] and cos[i] from theta and the entries 0 ... i - 1 of sin and cos.
inline void series_sin_cos_coefficient(const SeriesCoefficients& theta, SeriesCoefficients& sin,
                                       SeriesCoefficients& cos, std::size_t i) {
    // sin' = theta' cos and cos' = -theta' sin, coefficient by coefficient.
    if (i == 0) {
        series_detail::sin_cos(theta[0], sin[0], cos[0]);
        return;
    }
    double sum_s = 0.0;
    double sum_c = 0.0;
    for (std::size_t k = 1; k <= i; ++k) {
        const double dk = theta[k] * static_cast<double>(k);
        sum_s = sum_s + dk * cos[i - k];
        sum_c = sum_c - dk * sin[i - k];
    }
    const double di = static_cast<double>(i);
    sin[i] = sum_s / di;
    cos[i] = sum_c / di;
}

// ---------------------------------------------------------------------------
// Kernels of the coefficient generators
// ---------------------------------------------------------------------------

// A constant series: `value` at coefficient 0 and zeros of the sign of `zero`
// above it (series_constant gives +0, series_neg of a constant -0).
struct ConstantSeries {
    double value;
    double zero;
};

// Coefficient i >= 1 of the product c b of a constant series c and a series
// b: series_mul_coefficient(c, b, i), with one multiplication where it can.
// That sum adds to c0 b_i only products of a zero coefficient of c with a
// coefficient of b; while b_0 ... b_{i-1} are finite (`lower_finite`) these
// are zeros, and adding zeros to a non-zero finite number leaves it exactly
// as it is. Otherwise (a zero or non-finite leading term, whose sign or NaN
// the other terms decide, or a non-finite lower coefficient of b) the sum is
// formed in full.
inline double constant_product(const ConstantSeries& c, const SeriesCoefficients& b, std::size_t i,
                               bool lower_finite) {
    const double head = c.value * b[i];
    if (lower_finite && head != 0.0 && std::isfinite(head)) return head;
    double sum = head;
    for (std::size_t k = 1; k < i; ++k) sum = sum + c.zero * b[i - k];
    return sum + b[0] * c.zero;
}

// The same for a constant series held as coefficients (zeros above 0, of any sign).
inline double constant_product(const SeriesCoefficients& c, const SeriesCoefficients& b, std::size_t i,
                               bool lower_finite) {
    const double head = c[0] * b[i];
    if (lower_finite && head != 0.0 && std::isfinite(head)) return head;
    return series_mul_coefficient(c, b, i);
}

// -k / 2 for k = 0 ... 24 (exact): (alpha + 1) k for alpha = -1.5, the second
// part of the weights alpha i - (alpha + 1) k of Miller's recurrence.
constexpr std::array<double, TAYLOR_CAPACITY> MINUS_HALVES = [] {
    std::array<double, TAYLOR_CAPACITY> h{};
    for (std::size_t k = 0; k < TAYLOR_CAPACITY; ++k) h[k] = -0.5 * static_cast<double>(k);
    return h;
}();

// Miller's recurrence for exponent -1.5 (series_pow_coefficient) on several
// series at once, index i >= 1: each p[i] from its q and p[0 ... i - 1],
// every sum formed in the same order as for one series alone.
template <std::size_t N>
inline void inverse_cube_coefficients(const std::array<const SeriesCoefficients*, N>& q,
                                      const std::array<SeriesCoefficients*, N>& p, std::size_t i) {
    const double di = static_cast<double>(i);
    const double alpha_i = -1.5 * di;
    std::array<double, N> sum{};
    for (std::size_t k = 0; k < i; ++k) {
        const double weight = alpha_i - MINUS_HALVES[k];
        for (std::size_t n = 0; n < N; ++n) sum[n] = sum[n] + (weight * (*q[n])[i - k]) * (*p[n])[k];
    }
    for (std::size_t n = 0; n < N; ++n) (*p[n])[i] = sum[n] / ((*q[n])[0] * di);
}

}  // namespace orvik
