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

struct TaylorSeries {
    std::array<double, TAYLOR_CAPACITY> coefficients{};  // entry k: coefficient of s^k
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

}  // namespace orvik
