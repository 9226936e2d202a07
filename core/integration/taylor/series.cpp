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

TaylorSeries series_mul(const TaylorSeries& a, const TaylorSeries& b) {
    TaylorSeries r = empty_of_order(a.order);
    r[0] = b[0] * a[0];
    for (std::size_t i = 1, n = top(a); i <= n; ++i) {
        // (a0 b_i + a1 b_{i-1} + ... + a_{i-1} b_1) + b0 a_i, left to right.
        double sum = a[0] * b[i];
        for (std::size_t k = 1; k < i; ++k) sum = sum + a[k] * b[i - k];
        r[i] = sum + b[0] * a[i];
    }
    return r;
}

TaylorSeries series_pow(const TaylorSeries& q, double exponent) {
    // p = q^alpha satisfies q p' = alpha q' p; matching the coefficients of
    // s^(i-1) gives p_i = sum_{k<i} (alpha i - (alpha + 1) k) q_{i-k} p_k / (q_0 i).
    TaylorSeries p = empty_of_order(q.order);
    p[0] = std::pow(q[0], exponent);
    const double alpha_plus_one = exponent + 1.0;
    for (std::size_t i = 1, n = top(q); i <= n; ++i) {
        const double di = static_cast<double>(i);
        const double alpha_i = exponent * di;
        double sum = 0.0;
        for (std::size_t k = 0; k < i; ++k) {
            const double weight = alpha_i - alpha_plus_one * static_cast<double>(k);
            sum = sum + (weight * q[i - k]) * p[k];
        }
        p[i] = sum / (q[0] * di);
    }
    return p;
}

TaylorSeries series_sum_of_squares(const TaylorSeries& x, const TaylorSeries& y, const TaylorSeries& z) {
    TaylorSeries r = series_mul(x, x);
    const TaylorSeries yy = series_mul(y, y);
    const TaylorSeries zz = series_mul(z, z);
    const std::size_t n = top(r);
    for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] + yy[k];
    for (std::size_t k = 0; k <= n; ++k) r[k] = r[k] + zz[k];
    return r;
}

SeriesSinCos series_sin_cos(const TaylorSeries& theta) {
    // sin' = theta' cos and cos' = -theta' sin, coefficient by coefficient.
    SeriesSinCos r{empty_of_order(theta.order), empty_of_order(theta.order)};
    TaylorSeries& s = r.sin;
    TaylorSeries& c = r.cos;
    sin_cos(theta[0], s[0], c[0]);
    for (std::size_t j = 1, n = top(theta); j <= n; ++j) {
        double sum_s = 0.0;
        double sum_c = 0.0;
        for (std::size_t k = 1; k <= j; ++k) {
            const double dk = theta[k] * static_cast<double>(k);
            sum_s = sum_s + dk * c[j - k];
            sum_c = sum_c - dk * s[j - k];
        }
        const double dj = static_cast<double>(j);
        s[j] = sum_s / dj;
        c[j] = sum_c / dj;
    }
    return r;
}

}  // namespace orvik
