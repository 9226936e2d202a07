/*
 * Builds whole truncated series from the per-coefficient routines of series.hpp. Every result
 * takes its first operand's order, clamped to 24, and is filled from index 0 up to that order,
 * lowest first. That order lets the recurrences of pow and sin/cos read lower coefficients of
 * their own result already written. Coefficients above the order keep the zero the empty series
 * starts with.
 */
#include "series.hpp"

#include <algorithm>
#include <cmath>

namespace orvik {

namespace {

// The highest index an operation visits. Series built here never exceed the
// capacity; the clamp keeps a hand-made record with a larger order in bounds.
std::size_t top(const TaylorSeries& a) noexcept {
    return static_cast<std::size_t>(std::min(a.order, TAYLOR_MAX_ORDER));
}

// A zeroed series whose order is clamped to 24, so a request of 30 gives order 24 and keeps every
// later loop bound top(r) inside the 25 entries.
TaylorSeries empty_of_order(std::uint64_t order) noexcept {
    TaylorSeries r;
    r.order = std::min(order, TAYLOR_MAX_ORDER);
    return r;
}

}  // namespace

TaylorSeries series_constant(double value, std::uint64_t order) {
    TaylorSeries r = empty_of_order(order);
    r[0] = value;
    return r;
}

TaylorSeries series_time(double time, std::uint64_t order) {
    TaylorSeries r = empty_of_order(order);
    r[0] = time;
    // At order 0 the s term would lie above the order, so it stays zero to keep the
    // zeros-above-order rule.
    if (r.order >= 1) r[1] = 1.0;
    return r;
}

TaylorSeries series_add(const TaylorSeries& a, const TaylorSeries& b) {
    TaylorSeries r = empty_of_order(a.order);
    for (std::size_t k = 0, n = top(a); k <= n; ++k) r[k] = a[k] + b[k];
    return r;
}

TaylorSeries series_sub(const TaylorSeries& a, const TaylorSeries& b) {
    TaylorSeries r = empty_of_order(a.order);
    for (std::size_t k = 0, n = top(a); k <= n; ++k) r[k] = a[k] - b[k];
    return r;
}

TaylorSeries series_neg(const TaylorSeries& a) {
    TaylorSeries r = empty_of_order(a.order);
    for (std::size_t k = 0, n = top(a); k <= n; ++k) r[k] = -a[k];
    return r;
}

TaylorSeries series_shift(const TaylorSeries& a, double offset) {
    TaylorSeries r = empty_of_order(a.order);
    for (std::size_t k = 0, n = top(a); k <= n; ++k) r[k] = a[k];
    // Only coefficient 0 changes; every higher coefficient is copied from a unchanged.
    r[0] = a[0] + offset;
    return r;
}

TaylorSeries series_mul(const TaylorSeries& a, const TaylorSeries& b) {
    TaylorSeries r = empty_of_order(a.order);
    for (std::size_t i = 0, n = top(a); i <= n; ++i) r[i] = series_mul_coefficient(a.coefficients, b.coefficients, i);
    return r;
}

TaylorSeries series_pow(const TaylorSeries& q, double exponent) {
    TaylorSeries p = empty_of_order(q.order);
    // Each p[i] reads p[0 ... i - 1] from earlier passes, so the loop must run upward.
    for (std::size_t i = 0, n = top(q); i <= n; ++i)
        p[i] = series_pow_coefficient(q.coefficients, p.coefficients, exponent, i);
    return p;
}

TaylorSeries series_sum_of_squares(const TaylorSeries& x, const TaylorSeries& y, const TaylorSeries& z) {
    // Each square has the order of its own series (zeros above it).
    TaylorSeries r = series_mul(x, x);
    const TaylorSeries yy = series_mul(y, y);
    const TaylorSeries zz = series_mul(z, z);
    const std::size_t n = top(r);
    // r already holds x*x; adding yy and then zz index by index gives (xx + yy) + zz, the grouping
    // of series_sum_of_squares_coefficient.
    for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] + yy[k];
    for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] + zz[k];
    return r;
}

SeriesSinCos series_sin_cos(const TaylorSeries& theta) {
    // sin and cos are filled in one pass because coefficient i of each needs the lower
    // coefficients of the other.
    SeriesSinCos r{empty_of_order(theta.order), empty_of_order(theta.order)};
    for (std::size_t i = 0, n = top(theta); i <= n; ++i)
        series_sin_cos_coefficient(theta.coefficients, r.sin.coefficients, r.cos.coefficients, i);
    return r;
}

}  // namespace orvik
