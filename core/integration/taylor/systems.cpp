#include "systems.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace orvik {

namespace {

constexpr double INFINITE = std::numeric_limits<double>::infinity();

std::size_t clamp_order(std::uint64_t order) {
    return static_cast<std::size_t>(std::min(order, TAYLOR_MAX_ORDER));
}

void start_table(const Vec6& state, TaylorTable& table) {
    for (auto& row : table) row.fill(0.0);
    for (std::size_t j = 0; j < 6; ++j) table[j][0] = state[j];
}

// Entry i + 1 of each row from the order-i velocities and accelerations.
void integrate_entries(TaylorTable& table, std::size_t i, double ax, double ay, double az) {
    const double next = static_cast<double>(i + 1);
    for (std::size_t axis = 0; axis < 3; ++axis) table[axis][i + 1] = table[axis + 3][i] / next;
    table[3][i + 1] = ax / next;
    table[4][i + 1] = ay / next;
    table[5][i + 1] = az / next;
}

// Row j of the table as a series of order i (the entries above i are still zero).
TaylorSeries row_series(const TaylorTable& table, std::size_t j, std::size_t i) {
    TaylorSeries s;
    s.coefficients = table[j];
    s.order = i;
    return s;
}

struct PrimaryTerms {
    TaylorSeries d1;  // x + mu: offset from primary one at (-mu, 0, 0)
    TaylorSeries k1;  // (1 - mu) / |r1|^3
    TaylorSeries d2;  // x + mu - 1: offset from primary two at (1 - mu, 0, 0)
    TaylorSeries k2;  // mu / |r2|^3
};

PrimaryTerms primary_terms(const TaylorSeries& mu, const TaylorSeries& one, const TaylorSeries& x,
                           const TaylorSeries& y, const TaylorSeries& z) {
    PrimaryTerms t;
    t.d1 = series_add(mu, x);
    t.k1 = series_mul(series_sub(one, mu), series_pow(series_sum_of_squares(t.d1, y, z), -1.5));
    t.d2 = series_shift(t.d1, -1.0);
    t.k2 = series_mul(mu, series_pow(series_sum_of_squares(t.d2, y, z), -1.5));
    return t;
}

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

// The smaller of h and a cap; a NaN h stays NaN.
double capped(double h, double cap) { return cap < h ? cap : h; }

double horner(const std::array<double, TAYLOR_CAPACITY>& c, std::size_t order, double h) {
    double acc = 0.0;
    for (std::size_t k = order; k >= 1; --k) acc = std::fma(acc, h, c[k]);
    return std::fma(acc, h, c[0]);
}

// The step loop shared by the three models. `Model` supplies the display name
// and the check run after every step; `generate` fills the coefficient table.
template <class Model, class Generator>
Result<PropagationResult<6>> taylor_propagate(const PropagationProblem<6, Model::parameter_size>& problem,
                                              const IntegrationOptions& options, Generator generate) {
    const Model model{};
    ORVIK_CHECK(validate_propagation_problem(model, problem, options));

    const double final_time = problem.final_time;
    double t = problem.initial_time;
    Vec6 x = problem.initial_state;
    const double direction = final_time - t < 0.0 ? -1.0 : 1.0;
    const std::uint64_t order = taylor_order(options.relative_tolerance, options.absolute_tolerance);
    const std::size_t p = static_cast<std::size_t>(order);

    PropagationResult<6> result;
    result.final_time = final_time;
    if (direction * (final_time - t) <= 0.0) {
        result.final_state = x;
        return result;
    }

    std::uint64_t steps = 0;
    std::uint64_t order_sum = 0;
    TaylorTable table;
    for (;;) {
        if (steps == options.maximum_steps)
            return CoreError::integration_failed(model.name(), "maximum step count exceeded");
        ORVIK_CHECK(generate(x, problem.parameters, order, table, t));

        double h = taylor_step_size(table, x, order, options.relative_tolerance, options.absolute_tolerance);
        if (steps == 0 && options.initial_step) h = capped(h, *options.initial_step);
        if (options.maximum_step) h = capped(h, *options.maximum_step);
        h = capped(h, std::fabs(final_time - t));
        h = direction * h;
        if (!std::isfinite(h) || h == 0.0 || t + h == t)
            return CoreError::integration_failed(model.name(), "Taylor step size underflow");

        order_sum += order;
        for (std::size_t j = 0; j < 6; ++j) x[j] = horner(table[j], p, h);
        t = t + h;
        if (!all_finite(x))
            return CoreError::integration_failed(model.name(), "propagation produced a non-finite state");
        ORVIK_CHECK(model.validate(t, x, problem.parameters));
        ++steps;
        if (!(direction * (final_time - t) > 0.0)) break;
    }
    result.final_state = x;
    result.evaluations = order_sum;
    result.accepted_steps = steps;
    result.rejected_steps = 0;
    return result;
}

}  // namespace

std::uint64_t taylor_order(double relative_tolerance, double absolute_tolerance) {
    const double ceiling = std::ceil(-0.5 * std::log(std::min(relative_tolerance, absolute_tolerance)));
    // A negative (or NaN) ceiling counts as 0; the order is at most 24 anyway.
    std::uint64_t count = 0;
    if (ceiling > 0.0) count = ceiling >= 64.0 ? 64 : static_cast<std::uint64_t>(ceiling);
    return std::min(std::max<std::uint64_t>(count + 1, 8), TAYLOR_MAX_ORDER);
}

Status kepler_taylor_coefficients(const Vec6& state, const KeplerParameters& parameters, std::uint64_t order,
                                  TaylorTable& table, double time) {
    ORVIK_CHECK(validate_kepler_dynamics(time, state, parameters));
    start_table(state, table);
    const double minus_mu = -parameters[0];
    const std::size_t p = clamp_order(order);
    // R: r^2 = x^2 + y^2 + z^2, Q: r^-3, both carried from order to order.
    std::array<double, TAYLOR_CAPACITY> r2{};
    std::array<double, TAYLOR_CAPACITY> q{};
    const auto& x = table[0];
    const auto& y = table[1];
    const auto& z = table[2];
    for (std::size_t i = 0; i < p; ++i) {
        double sum = 0.0;
        for (std::size_t k = 0; k <= i; ++k) sum = sum + ((x[k] * x[i - k] + y[k] * y[i - k]) + z[k] * z[i - k]);
        r2[i] = sum;
        if (i == 0) {
            q[0] = std::pow(r2[0], -1.5);
        } else {
            // Miller's recurrence for (r^2)^-1.5.
            const double di = static_cast<double>(i);
            double s = 0.0;
            for (std::size_t k = 0; k < i; ++k) s = s + ((0.5 * static_cast<double>(k) - 1.5 * di) * r2[i - k]) * q[k];
            q[i] = s / (r2[0] * di);
        }
        double sx = 0.0, sy = 0.0, sz = 0.0;
        for (std::size_t k = 0; k <= i; ++k) {
            sx = sx + x[k] * q[i - k];
            sy = sy + y[k] * q[i - k];
            sz = sz + z[k] * q[i - k];
        }
        integrate_entries(table, i, sx * minus_mu, sy * minus_mu, sz * minus_mu);
    }
    return ok_status();
}

Status cr3bp_taylor_coefficients(const Vec6& state, const Cr3bpParameters& parameters, std::uint64_t order,
                                 TaylorTable& table, double time) {
    ORVIK_CHECK(validate_cr3bp_dynamics(time, state, parameters));
    start_table(state, table);
    const std::size_t p = clamp_order(order);
    for (std::size_t i = 0; i < p; ++i) {
        const TaylorSeries mu = series_constant(parameters[0], i);
        const TaylorSeries one = series_constant(1.0, i);
        const TaylorSeries two = series_constant(2.0, i);
        const TaylorSeries x = row_series(table, 0, i);
        const TaylorSeries y = row_series(table, 1, i);
        const TaylorSeries z = row_series(table, 2, i);
        const TaylorSeries vx = row_series(table, 3, i);
        const TaylorSeries vy = row_series(table, 4, i);
        const PrimaryTerms pt = primary_terms(mu, one, x, y, z);

        const TaylorSeries ax = series_sub(
            series_sub(series_add(x, series_mul(two, vy)), series_mul(pt.k1, pt.d1)), series_mul(pt.k2, pt.d2));
        const TaylorSeries k = series_add(pt.k2, pt.k1);
        const TaylorSeries ay = series_sub(series_add(y, series_mul(series_neg(two), vx)), series_mul(k, y));
        const TaylorSeries az = series_mul(series_neg(k), z);
        integrate_entries(table, i, ax[i], ay[i], az[i]);
    }
    return ok_status();
}

Status bcp_taylor_coefficients(const Vec6& state, const BcpParameters& parameters, std::uint64_t order,
                               TaylorTable& table, double time) {
    ORVIK_CHECK(validate_bcp_dynamics(time, state, parameters));
    start_table(state, table);
    const std::size_t p = clamp_order(order);
    for (std::size_t i = 0; i < p; ++i) {
        const TaylorSeries mu = series_constant(parameters[0], i);
        const TaylorSeries mu_sun = series_constant(parameters[1], i);
        const TaylorSeries rho = series_constant(parameters[2], i);
        const TaylorSeries omega = series_constant(parameters[3], i);
        const TaylorSeries one = series_constant(1.0, i);
        const TaylorSeries two = series_constant(2.0, i);
        const TaylorSeries x = row_series(table, 0, i);
        const TaylorSeries y = row_series(table, 1, i);
        const TaylorSeries z = row_series(table, 2, i);
        const TaylorSeries vx = row_series(table, 3, i);
        const TaylorSeries vy = row_series(table, 4, i);

        // The Sun at rho (cos, sin)(omega (t + s)).
        const SeriesSinCos sun = series_sin_cos(series_mul(omega, series_time(time, i)));
        const TaylorSeries sun_x = series_mul(rho, sun.cos);
        const TaylorSeries sun_y = series_mul(rho, sun.sin);

        const PrimaryTerms pt = primary_terms(mu, one, x, y, z);
        const TaylorSeries d3x = series_sub(x, sun_x);
        const TaylorSeries d3y = series_sub(y, sun_y);
        const TaylorSeries k3 = series_mul(mu_sun, series_pow(series_sum_of_squares(d3x, d3y, z), -1.5));
        // Indirect term -mu_sun / rho^2 along the Sun's direction.
        const TaylorSeries indirect = series_mul(series_neg(mu_sun), series_pow(series_mul(rho, rho), -1.0));

        const TaylorSeries ax = series_add(
            series_mul(indirect, sun.cos),
            series_sub(series_sub(series_sub(series_add(x, series_mul(two, vy)), series_mul(pt.k1, pt.d1)),
                                  series_mul(pt.k2, pt.d2)),
                       series_mul(k3, d3x)));
        const TaylorSeries ay = series_add(
            series_mul(indirect, sun.sin),
            series_sub(series_sub(series_sub(series_add(y, series_mul(series_neg(two), vx)), series_mul(pt.k1, y)),
                                  series_mul(pt.k2, y)),
                       series_mul(k3, d3y)));
        const TaylorSeries az =
            series_sub(series_sub(series_mul(series_neg(pt.k1), z), series_mul(pt.k2, z)), series_mul(k3, z));
        integrate_entries(table, i, ax[i], ay[i], az[i]);
    }
    return ok_status();
}

double taylor_step_size(const TaylorTable& table, const Vec6& state, std::uint64_t order,
                        double relative_tolerance, double absolute_tolerance) {
    if (order < 2) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t p = clamp_order(order);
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

Result<PropagationResult<6>> taylor_propagate_kepler(const PropagationProblem<6, 1>& problem,
                                                     const IntegrationOptions& options) {
    return taylor_propagate<KeplerDynamics>(problem, options, kepler_taylor_coefficients);
}

Result<PropagationResult<6>> taylor_propagate_cr3bp(const PropagationProblem<6, 1>& problem,
                                                    const IntegrationOptions& options) {
    return taylor_propagate<Cr3bpDynamics>(problem, options, cr3bp_taylor_coefficients);
}

Result<PropagationResult<6>> taylor_propagate_bcp(const PropagationProblem<6, 4>& problem,
                                                  const IntegrationOptions& options) {
    return taylor_propagate<BcpDynamics>(problem, options, bcp_taylor_coefficients);
}

}  // namespace orvik
