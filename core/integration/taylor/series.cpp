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

TaylorSeries empty_of_order(std::uint64_t order) noexcept {
    TaylorSeries r;
    r.order = std::min(order, TAYLOR_MAX_ORDER);
    return r;
}

void sin_cos(double x, double& s, double& c) noexcept {
#if defined(__GLIBC__)
    ::sincos(x, &s, &c);
#else
    s = std::sin(x);
    c = std::cos(x);
#endif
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
    r[0] = a[0] + offset;
    return r;
}

double series_mul_coefficient(const SeriesCoefficients& a, const SeriesCoefficients& b, std::size_t i) {
    if (i == 0) return b[0] * a[0];
    // (a0 b_i + a1 b_{i-1} + ... + a_{i-1} b_1) + b0 a_i, left to right.
    double sum = a[0] * b[i];
    for (std::size_t k = 1; k < i; ++k) sum = sum + a[k] * b[i - k];
    return sum + b[0] * a[i];
}

double series_pow_coefficient(const SeriesCoefficients& q, const SeriesCoefficients& p, double exponent,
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

double series_sum_of_squares_coefficient(const SeriesCoefficients& x, const SeriesCoefficients& y,
                                         const SeriesCoefficients& z, std::size_t i) {
    return (series_mul_coefficient(x, x, i) + series_mul_coefficient(y, y, i)) + series_mul_coefficient(z, z, i);
}

void series_sin_cos_coefficient(const SeriesCoefficients& theta, SeriesCoefficients& sin, SeriesCoefficients& cos,
                                std::size_t i) {
    // sin' = theta' cos and cos' = -theta' sin, coefficient by coefficient.
    if (i == 0) {
        sin_cos(theta[0], sin[0], cos[0]);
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

TaylorSeries series_mul(const TaylorSeries& a, const TaylorSeries& b) {
    TaylorSeries r = empty_of_order(a.order);
    for (std::size_t i = 0, n = top(a); i <= n; ++i) r[i] = series_mul_coefficient(a.coefficients, b.coefficients, i);
    return r;
}

TaylorSeries series_pow(const TaylorSeries& q, double exponent) {
    TaylorSeries p = empty_of_order(q.order);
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
    for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] + yy[k];
    for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] + zz[k];
    return r;
}

SeriesSinCos series_sin_cos(const TaylorSeries& theta) {
    SeriesSinCos r{empty_of_order(theta.order), empty_of_order(theta.order)};
    for (std::size_t i = 0, n = top(theta); i <= n; ++i)
        series_sin_cos_coefficient(theta.coefficients, r.sin.coefficients, r.cos.coefficients, i);
    return r;
}

}  // namespace orvik
