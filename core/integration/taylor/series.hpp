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
#include <cstddef>
#include <cstdint>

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
// whole-series operations are written with them. i must not exceed 24.
double series_mul_coefficient(const SeriesCoefficients& a, const SeriesCoefficients& b, std::size_t i);
// p holds q^exponent at indices 0 ... i - 1.
double series_pow_coefficient(const SeriesCoefficients& q, const SeriesCoefficients& p, double exponent,
                              std::size_t i);
double series_sum_of_squares_coefficient(const SeriesCoefficients& x, const SeriesCoefficients& y,
                                         const SeriesCoefficients& z, std::size_t i);
// Writes sin[i] and cos[i] from theta and the entries 0 ... i - 1 of sin and cos.
void series_sin_cos_coefficient(const SeriesCoefficients& theta, SeriesCoefficients& sin,
                                SeriesCoefficients& cos, std::size_t i);

}  // namespace orvik
