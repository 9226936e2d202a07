/*
 * Generates Taylor coefficients for the Kepler, circular restricted three-body and bicircular
 * models, and propagates them with a fixed-order step loop. Each generator runs its model's
 * dynamics check and seeds coefficient 0 of every row from the state. Then, for i = 0 ... p - 1,
 * it forms coefficient i of the acceleration from entries 0 ... i and writes entry i + 1 of every
 * row, so the table fills strictly upward. taylor_propagate calls a generator once per step, sizes
 * the step with taylor_step_size and sums each row by Horner's rule. The integrate_* entry points
 * choose between it and the adaptive propagator.
 */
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

// Zeroing every row first leaves entries above the order at zero.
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

// The three-body terms of one index i, shared by the three-body and bicircular
// generators. The series are built one index per order, lowest first, with the
// coefficient routines of the series arithmetic, which gives exactly the
// coefficients of rebuilding every series in full at every order.
struct PrimarySeries {
    SeriesCoefficients mu{};            // mu (constant)
    SeriesCoefficients one_minus_mu{};  // 1 - mu (constant)
    SeriesCoefficients d1{};            // x + mu: offset from primary one at (-mu, 0, 0)
    SeriesCoefficients q1{}, r1{};      // |r1|^2 and its -3/2 power
    SeriesCoefficients k1{};            // (1 - mu) / |r1|^3
    SeriesCoefficients d2{};            // x + mu - 1: offset from primary two at (1 - mu, 0, 0)
    SeriesCoefficients q2{}, r2{};
    SeriesCoefficients k2{};            // mu / |r2|^3

    // mu and 1 - mu are built as whole constant series, so their zero coefficients match those the
    // series operations would produce.
    explicit PrimarySeries(double mass_ratio) {
        const TaylorSeries m = series_constant(mass_ratio, TAYLOR_MAX_ORDER);
        mu = m.coefficients;
        one_minus_mu = series_sub(series_constant(1.0, TAYLOR_MAX_ORDER), m).coefficients;
    }

    // Precondition: entries 0 ... i of the x, y, z rows are written and the members hold indices 0
    // ... i - 1. Each line reads only indices up to i of series already extended.
    void extend(const TaylorTable& table, std::size_t i) {
        const auto& y = table[1];
        const auto& z = table[2];
        d1[i] = mu[i] + table[0][i];
        q1[i] = series_sum_of_squares_coefficient(d1, y, z, i);
        r1[i] = series_pow_coefficient(q1, r1, -1.5, i);
        k1[i] = series_mul_coefficient(one_minus_mu, r1, i);
        // The two offsets differ only in their constant term, by -1; every higher coefficient of
        // d2 equals that of d1.
        d2[i] = i == 0 ? d1[0] + -1.0 : d1[i];
        q2[i] = series_sum_of_squares_coefficient(d2, y, z, i);
        r2[i] = series_pow_coefficient(q2, r2, -1.5, i);
        k2[i] = series_mul_coefficient(mu, r2, i);
    }
};

struct RotationConstants {
    SeriesCoefficients two = series_constant(2.0, TAYLOR_MAX_ORDER).coefficients;
    // Built through series_neg, so the zeros above coefficient 0 carry a negative sign, as
    // negating a constant series does.
    SeriesCoefficients minus_two = series_neg(series_constant(2.0, TAYLOR_MAX_ORDER)).coefficients;
};

// Largest |c_j[k]| / w_j over the six rows, at least 0; NaN as soon as one ratio is NaN.
double weighted_maximum(const TaylorTable& table, const std::array<double, 6>& weights, std::size_t k) {
    // The ratios are at least 0, so starting m at 0 returns 0 for an all-zero column.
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
    // Sums from the highest coefficient down. For order 2: acc = c2, then c2 h + c1, then (c2 h +
    // c1) h + c0. The unsigned k stops after 1.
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
    // A zero-length interval counts as forward; the check below returns it at once.
    const double direction = final_time - t < 0.0 ? -1.0 : 1.0;
    const std::uint64_t order = taylor_order(options.relative_tolerance, options.absolute_tolerance);
    const std::size_t p = static_cast<std::size_t>(order);

    PropagationResult<6> result;
    result.final_time = final_time;
    // An empty interval returns the initial state without generating coefficients, with zero steps
    // and evaluations.
    if (direction * (final_time - t) <= 0.0) {
        result.final_state = x;
        return result;
    }

    std::uint64_t steps = 0;
    std::uint64_t order_sum = 0;
    TaylorTable table;
    for (;;) {
        // The count is checked before a step, so maximum_steps steps may all complete. A limit of
        // 0 fails on a non-empty interval.
        if (steps == options.maximum_steps)
            return CoreError::integration_failed(model.name(), "maximum step count exceeded");
        ORVIK_CHECK(generate(x, problem.parameters, order, table, t));

        // The rule's step is capped in turn by the first-step option, the maximum step and the
        // rest of the interval. capped keeps a NaN, and the check below refuses it.
        double h = taylor_step_size(table, x, order, options.relative_tolerance, options.absolute_tolerance);
        if (steps == 0 && options.initial_step) h = capped(h, *options.initial_step);
        if (options.maximum_step) h = capped(h, *options.maximum_step);
        h = capped(h, std::fabs(final_time - t));
        h = direction * h;
        // t + h == t catches a step too small to move the time in double precision; without it the
        // loop would never advance.
        if (!std::isfinite(h) || h == 0.0 || t + h == t)
            return CoreError::integration_failed(model.name(), "Taylor step size underflow");

        order_sum += order;
        for (std::size_t j = 0; j < 6; ++j) x[j] = horner(table[j], p, h);
        t = t + h;
        if (!all_finite(x))
            return CoreError::integration_failed(model.name(), "propagation produced a non-finite state");
        ORVIK_CHECK(model.validate(t, x, problem.parameters));
        ++steps;
        // Ends once the time reaches or passes the final time. A NaN distance also ends the loop.
        if (!(direction * (final_time - t) > 0.0)) break;
    }
    result.final_state = x;
    result.evaluations = order_sum;
    result.accepted_steps = steps;
    result.rejected_steps = 0;
    return result;
}

}  // namespace

// For tolerances of 1e-12: -0.5 ln(1e-12) = 13.82, ceiling 14, order 15. For 1e-6: ceiling 7,
// order 8, the lower bound.
std::uint64_t taylor_order(double relative_tolerance, double absolute_tolerance) {
    const double ceiling = std::ceil(-0.5 * std::log(std::min(relative_tolerance, absolute_tolerance)));
    // A negative (or NaN) ceiling counts as 0; the order is at most 24 anyway.
    std::uint64_t count = 0;
    // A zero tolerance gives an infinite ceiling; the cap at 64 keeps the cast defined.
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
    // p passes fill entries 1 ... p, since pass i writes entry i + 1.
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
            // The weight 0.5 k - 1.5 i is alpha i - (alpha + 1) k with alpha = -1.5.
            for (std::size_t k = 0; k < i; ++k) s = s + ((0.5 * static_cast<double>(k) - 1.5 * di) * r2[i - k]) * q[k];
            q[i] = s / (r2[0] * di);
        }
        double sx = 0.0, sy = 0.0, sz = 0.0;
        for (std::size_t k = 0; k <= i; ++k) {
            sx = sx + x[k] * q[i - k];
            sy = sy + y[k] * q[i - k];
            sz = sz + z[k] * q[i - k];
        }
        // Coefficient i of the acceleration -mu r / |r|^3, from the Cauchy product of each
        // coordinate with q.
        integrate_entries(table, i, sx * minus_mu, sy * minus_mu, sz * minus_mu);
    }
    return ok_status();
}

Status cr3bp_taylor_coefficients(const Vec6& state, const Cr3bpParameters& parameters, std::uint64_t order,
                                 TaylorTable& table, double time) {
    ORVIK_CHECK(validate_cr3bp_dynamics(time, state, parameters));
    start_table(state, table);
    const std::size_t p = clamp_order(order);
    const RotationConstants c;
    PrimarySeries pr(parameters[0]);
    SeriesCoefficients k{};        // k2 + k1
    SeriesCoefficients minus_k{};  // -(k2 + k1)
    const auto& x = table[0];
    const auto& y = table[1];
    const auto& z = table[2];
    const auto& vx = table[3];
    const auto& vy = table[4];
    for (std::size_t i = 0; i < p; ++i) {
        // Must run before the terms below, which read k1, d1, k2 and d2 at index i.
        pr.extend(table, i);
        // ax = ((x + 2 vy) - k1 d1) - k2 d2
        const double ax = ((x[i] + series_mul_coefficient(c.two, vy, i)) - series_mul_coefficient(pr.k1, pr.d1, i)) -
                          series_mul_coefficient(pr.k2, pr.d2, i);
        // ay = (y - 2 vx) - (k2 + k1) y; az = -(k2 + k1) z
        k[i] = pr.k2[i] + pr.k1[i];
        minus_k[i] = -k[i];
        const double ay = (y[i] + series_mul_coefficient(c.minus_two, vx, i)) - series_mul_coefficient(k, y, i);
        const double az = series_mul_coefficient(minus_k, z, i);
        integrate_entries(table, i, ax, ay, az);
    }
    return ok_status();
}

Status bcp_taylor_coefficients(const Vec6& state, const BcpParameters& parameters, std::uint64_t order,
                               TaylorTable& table, double time) {
    ORVIK_CHECK(validate_bcp_dynamics(time, state, parameters));
    start_table(state, table);
    const std::size_t p = clamp_order(order);
    const RotationConstants c;
    PrimarySeries pr(parameters[0]);
    const TaylorSeries mu_sun_series = series_constant(parameters[1], TAYLOR_MAX_ORDER);
    const SeriesCoefficients& mu_sun = mu_sun_series.coefficients;
    const SeriesCoefficients minus_mu_sun = series_neg(mu_sun_series).coefficients;
    const SeriesCoefficients rho = series_constant(parameters[2], TAYLOR_MAX_ORDER).coefficients;
    const SeriesCoefficients omega = series_constant(parameters[3], TAYLOR_MAX_ORDER).coefficients;
    // t + s, the time at offset s into the step, from which the Sun's angle is expanded.
    const SeriesCoefficients time_series = series_time(time, TAYLOR_MAX_ORDER).coefficients;

    SeriesCoefficients theta{}, sun_sin{}, sun_cos{}, sun_x{}, sun_y{};  // Sun at rho (cos, sin)(omega (t + s))
    SeriesCoefficients d3x{}, d3y{}, q3{}, r3{}, k3{};                     // offset from the Sun, mu_sun / |r3|^3
    SeriesCoefficients rho2{}, inverse_rho2{}, indirect{};                 // -mu_sun / rho^2 (constant)
    SeriesCoefficients minus_k1{};
    const auto& x = table[0];
    const auto& y = table[1];
    const auto& z = table[2];
    const auto& vx = table[3];
    const auto& vy = table[4];
    for (std::size_t i = 0; i < p; ++i) {
        // theta = omega (t + s), so the Sun moves on a circle of radius rho at rate omega.
        theta[i] = series_mul_coefficient(omega, time_series, i);
        series_sin_cos_coefficient(theta, sun_sin, sun_cos, i);
        sun_x[i] = series_mul_coefficient(rho, sun_cos, i);
        sun_y[i] = series_mul_coefficient(rho, sun_sin, i);

        pr.extend(table, i);
        d3x[i] = x[i] - sun_x[i];
        d3y[i] = y[i] - sun_y[i];
        q3[i] = series_sum_of_squares_coefficient(d3x, d3y, z, i);
        r3[i] = series_pow_coefficient(q3, r3, -1.5, i);
        k3[i] = series_mul_coefficient(mu_sun, r3, i);
        // rho^2 and its inverse are constant series, yet they are extended each index so that
        // their products match the full-series arithmetic.
        rho2[i] = series_mul_coefficient(rho, rho, i);
        inverse_rho2[i] = series_pow_coefficient(rho2, inverse_rho2, -1.0, i);
        indirect[i] = series_mul_coefficient(minus_mu_sun, inverse_rho2, i);

        // ax = ind cos + ((((x + 2 vy) - k1 d1) - k2 d2) - k3 d3x)
        const double ax =
            series_mul_coefficient(indirect, sun_cos, i) +
            ((((x[i] + series_mul_coefficient(c.two, vy, i)) - series_mul_coefficient(pr.k1, pr.d1, i)) -
              series_mul_coefficient(pr.k2, pr.d2, i)) -
             series_mul_coefficient(k3, d3x, i));
        // ay = ind sin + ((((y - 2 vx) - k1 y) - k2 y) - k3 d3y)
        const double ay =
            series_mul_coefficient(indirect, sun_sin, i) +
            ((((y[i] + series_mul_coefficient(c.minus_two, vx, i)) - series_mul_coefficient(pr.k1, y, i)) -
              series_mul_coefficient(pr.k2, y, i)) -
             series_mul_coefficient(k3, d3y, i));
        // az = ((-k1 z) - k2 z) - k3 z
        minus_k1[i] = -pr.k1[i];
        const double az = (series_mul_coefficient(minus_k1, z, i) - series_mul_coefficient(pr.k2, z, i)) -
                          series_mul_coefficient(k3, z, i);
        integrate_entries(table, i, ax, ay, az);
    }
    return ok_status();
}

double taylor_step_size(const TaylorTable& table, const Vec6& state, std::uint64_t order,
                        double relative_tolerance, double absolute_tolerance) {
    // Below order 2 the exponent -1 / (p - 1) would divide by zero.
    if (order < 2) return std::numeric_limits<double>::quiet_NaN();
    const std::size_t p = clamp_order(order);
    std::array<double, 6> weights;
    for (std::size_t j = 0; j < 6; ++j)
        weights[j] = absolute_tolerance + relative_tolerance * std::max(std::fabs(state[j]), 1.0);
    const double a = weighted_maximum(table, weights, p - 1);
    // The last two coefficients estimate the truncation error.
    const double b = weighted_maximum(table, weights, p);
    if (std::isnan(a) || std::isnan(b)) return std::numeric_limits<double>::quiet_NaN();
    const double h_a = a > 0.0 ? std::pow(a, -1.0 / static_cast<double>(p - 1)) : INFINITE;
    const double h_b = b > 0.0 ? std::pow(b, -1.0 / static_cast<double>(p)) : INFINITE;
    // Example: p = 15, a = 1e14 and b = 1e15 give h_a = h_b = 0.1, so the step is 0.075.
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

Result<PropagationResult<6>> integrate_kepler_dynamics(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                                       const IntegrationOptions& options) {
    // With use_taylor the fixed-order Taylor loop runs; otherwise the adaptive propagator runs on
    // the same problem and options.
    if (use_taylor) return taylor_propagate_kepler(problem, options);
    return propagate_adaptive(KeplerDynamics{}, problem, options);
}

Result<PropagationResult<6>> integrate_cr3bp(bool use_taylor, const PropagationProblem<6, 1>& problem,
                                             const IntegrationOptions& options) {
    if (use_taylor) return taylor_propagate_cr3bp(problem, options);
    return propagate_adaptive(Cr3bpDynamics{}, problem, options);
}

Result<PropagationResult<6>> integrate_bcp(bool use_taylor, const PropagationProblem<6, 4>& problem,
                                           const IntegrationOptions& options) {
    if (use_taylor) return taylor_propagate_bcp(problem, options);
    return propagate_adaptive(BcpDynamics{}, problem, options);
}

}  // namespace orvik
