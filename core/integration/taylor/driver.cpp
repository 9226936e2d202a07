#include "driver.hpp"

#include "../../math/fma.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik {

namespace {

constexpr double INFINITE = std::numeric_limits<double>::infinity();

// Largest |c_j[k]| / w_j over the six rows, at least 0; NaN as soon as one ratio is NaN.
double weighted_maximum(const TaylorTable& table, const std::array<double, 6>& weights, std::size_t k) {
    double m = 0.0;
    for (std::size_t j = 0; j < 6; ++j) {
        const double v = std::fabs(table[j][k]) / weights[j];
        if (std::isnan(v)) return v;
        if (v > m) m = v;
    }
    return m;
}

// The Horner sums of the six rows at h, each step one fused multiply-add.
// A fused multiply-add is exactly rounded whether the processor or the
// mathematical library forms it, so both versions below give the same bits;
// the first is used where the processor has the instruction.
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define ORVIK_TAYLOR_FMA_DISPATCH 1
__attribute__((target("fma"))) void horner_rows_fma(const TaylorTable& table, std::size_t order, double h,
                                                    Vec6& x) {
    for (std::size_t j = 0; j < 6; ++j) {
        const auto& c = table[j];
        double acc = 0.0;
        for (std::size_t k = order; k >= 1; --k) acc = __builtin_fma(acc, h, c[k]);
        x[j] = __builtin_fma(acc, h, c[0]);
    }
}
#endif

void horner_rows_library(const TaylorTable& table, std::size_t order, double h, Vec6& x) {
    for (std::size_t j = 0; j < 6; ++j) {
        const auto& c = table[j];
        double acc = 0.0;
        for (std::size_t k = order; k >= 1; --k) acc = std::fma(acc, h, c[k]);
        x[j] = std::fma(acc, h, c[0]);
    }
}

}  // namespace

namespace taylor_detail {

void horner_rows(const TaylorTable& table, std::size_t order, double h, Vec6& x) {
#if defined(ORVIK_TAYLOR_FMA_DISPATCH)
    if (processor_has_fma()) {
        horner_rows_fma(table, order, h, x);
        return;
    }
#endif
    horner_rows_library(table, order, h, x);
}

}  // namespace taylor_detail

std::uint64_t taylor_order(double relative_tolerance, double absolute_tolerance) {
    const double ceiling = std::ceil(-0.5 * std::log(std::min(relative_tolerance, absolute_tolerance)));
    // A negative (or NaN) ceiling counts as 0; the order is at most 24 anyway.
    std::uint64_t count = 0;
    if (ceiling > 0.0) count = ceiling >= 64.0 ? 64 : static_cast<std::uint64_t>(ceiling);
    return std::min(std::max<std::uint64_t>(count + 1, 8), TAYLOR_MAX_ORDER);
}

double taylor_step_size(const TaylorTable& table, const Vec6& state, std::uint64_t order,
                        double relative_tolerance, double absolute_tolerance) {
    if (order < 2) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t p = taylor_detail::clamp_order(order);
    std::array<double, 6> weights;
    for (std::size_t j = 0; j < 6; ++j)
        weights[j] = absolute_tolerance + relative_tolerance * std::max(std::fabs(state[j]), 1.0);
    const double a = weighted_maximum(table, weights, p - 1);
    const double b = weighted_maximum(table, weights, p);
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    const double h_a = a > 0.0 ? std::pow(a, -1.0 / static_cast<double>(p - 1)) : INFINITE;
    const double h_b = b > 0.0 ? std::pow(b, -1.0 / static_cast<double>(p)) : INFINITE;
    return 0.75 * std::min(h_a, h_b);
}

}  // namespace orvik
