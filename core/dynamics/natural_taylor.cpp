// Taylor coefficient generators of the two-body, circular restricted
// three-body and bicircular models.
#include "natural_taylor.hpp"

#include <array>
#include <cmath>
#include <cstddef>

namespace orvik {

namespace {

using taylor_detail::clamp_order;
using taylor_detail::integrate_entries;
using taylor_detail::start_table;

// The constant series of the rotating-frame terms and of the three-body
// primaries, with the coefficients series_constant, series_sub and
// series_neg give them.
struct PrimaryConstants {
    ConstantSeries mu;                     // mu
    ConstantSeries one_minus_mu;           // 1 - mu
    ConstantSeries two{2.0, 0.0};          // 2
    ConstantSeries minus_two{-2.0, -0.0};  // -2

    explicit PrimaryConstants(double mass_ratio)
        : mu{mass_ratio, 0.0}, one_minus_mu{1.0 - mass_ratio, 0.0 - 0.0} {}
};

// The sum of (x_k x_{n-k} + y_k y_{n-k}) + z_k z_{n-k} over k = 0 ... n, from 0.
double squared_radius_coefficient(const TaylorTable& table, std::size_t n) {
    const auto& x = table[0];
    const auto& y = table[1];
    const auto& z = table[2];
    double sum = 0.0;
    for (std::size_t k = 0; k <= n; ++k) sum = sum + ((x[k] * x[n - k] + y[k] * y[n - k]) + z[k] * z[n - k]);
    return sum;
}

}  // namespace

// Order i needs R[i], which needs the positions of order i, which come from the
// velocities of order i - 1: so R[i + 1] is formed during order i, beside
// Q[i], rather than after the accelerations of order i. Every sum keeps its
// own order of terms; only independent sums are interleaved.
ORVIK_TAYLOR_SCALAR Status kepler_taylor_coefficients(const Vec6& state, const KeplerParameters& parameters,
                                                      std::uint64_t order, TaylorTable& table, double time) {
    ORVIK_CHECK(validate_kepler_dynamics(time, state, parameters));
    start_table(state, table);
    const double minus_mu = -parameters[0];
    const std::size_t p = clamp_order(order);
    // R: r^2 = x^2 + y^2 + z^2, Q: r^-3, both carried from order to order.
    // (Uncleared: read only at entries already written.)
    std::array<double, TAYLOR_CAPACITY> r2;
    std::array<double, TAYLOR_CAPACITY> q;
    auto& x = table[0];
    auto& y = table[1];
    auto& z = table[2];
    auto& vx = table[3];
    auto& vy = table[4];
    auto& vz = table[5];
    if (p == 0) return ok_status();

    r2[0] = squared_radius_coefficient(table, 0);
    q[0] = std::pow(r2[0], -1.5);
    integrate_entries(table, 0, (0.0 + x[0] * q[0]) * minus_mu, (0.0 + y[0] * q[0]) * minus_mu,
                      (0.0 + z[0] * q[0]) * minus_mu);
    if (p > 1) r2[1] = squared_radius_coefficient(table, 1);
    for (std::size_t i = 1; i < p; ++i) {
        const double next = static_cast<double>(i + 1);
        // The positions of order i + 1, as integrate_entries writes them.
        x[i + 1] = vx[i] / next;
        y[i + 1] = vy[i] / next;
        z[i + 1] = vz[i] / next;
        // Q[i] by Miller's recurrence for (r^2)^-1.5, beside R[i + 1].
        const double di = static_cast<double>(i);
        const double alpha_i = -1.5 * di;
        const std::size_t n = i + 1;
        double s = 0.0;
        double r = 0.0;
        for (std::size_t k = 0; k < i; ++k) {
            s = s + ((alpha_i - MINUS_HALVES[k]) * r2[i - k]) * q[k];
            r = r + ((x[k] * x[n - k] + y[k] * y[n - k]) + z[k] * z[n - k]);
        }
        r = r + ((x[i] * x[1] + y[i] * y[1]) + z[i] * z[1]);
        r2[n] = r + ((x[n] * x[0] + y[n] * y[0]) + z[n] * z[0]);
        q[i] = s / (r2[0] * di);
        double sx = 0.0, sy = 0.0, sz = 0.0;
        for (std::size_t k = 0; k <= i; ++k) {
            sx = sx + x[k] * q[i - k];
            sy = sy + y[k] * q[i - k];
            sz = sz + z[k] * q[i - k];
        }
        vx[i + 1] = (sx * minus_mu) / next;
        vy[i + 1] = (sy * minus_mu) / next;
        vz[i + 1] = (sz * minus_mu) / next;
    }
    return ok_status();
}

// The three-body and bicircular generators build every series one index per
// order, lowest first: coefficient i of each operation depends only on
// coefficients 0 ... i of its operands, so this gives exactly the coefficients
// of rebuilding every series in full at every order. Every sum keeps the
// order of terms of its operation; independent sums run side by side, the
// products with a constant factor take one multiplication (constant_product),
// and the squares of y and z serve every distance that holds them. The local
// series are left uncleared: each is read only at entries already written.
ORVIK_TAYLOR_SCALAR Status cr3bp_taylor_coefficients(const Vec6& state, const Cr3bpParameters& parameters,
                                                     std::uint64_t order, TaylorTable& table, double time) {
    ORVIK_CHECK(validate_cr3bp_dynamics(time, state, parameters));
    start_table(state, table);
    const std::size_t p = clamp_order(order);
    const PrimaryConstants c(parameters[0]);
    SeriesCoefficients d1;       // x + mu: offset from primary one at (-mu, 0, 0)
    SeriesCoefficients d2;       // x + mu - 1: offset from primary two at (1 - mu, 0, 0)
    SeriesCoefficients q1, r1;   // |r1|^2 and its -3/2 power
    SeriesCoefficients q2, r2;
    SeriesCoefficients k1;       // (1 - mu) / |r1|^3
    SeriesCoefficients k2;       // mu / |r2|^3
    SeriesCoefficients k;        // k2 + k1
    SeriesCoefficients minus_k;  // -(k2 + k1)
    auto& x = table[0];
    auto& y = table[1];
    auto& z = table[2];
    const auto& vx = table[3];
    const auto& vy = table[4];
    const auto& vz = table[5];
    if (p == 0) return ok_status();

    // Order 0.
    d1[0] = c.mu.value + x[0];
    q1[0] = series_sum_of_squares_coefficient(d1, y, z, 0);
    r1[0] = std::pow(q1[0], -1.5);
    k1[0] = r1[0] * c.one_minus_mu.value;
    d2[0] = d1[0] + -1.0;
    q2[0] = series_sum_of_squares_coefficient(d2, y, z, 0);
    r2[0] = std::pow(q2[0], -1.5);
    k2[0] = r2[0] * c.mu.value;
    {
        // ax = ((x + 2 vy) - k1 d1) - k2 d2
        const double ax = ((x[0] + vy[0] * c.two.value) - d1[0] * k1[0]) - d2[0] * k2[0];
        // ay = (y - 2 vx) - (k2 + k1) y; az = -(k2 + k1) z
        k[0] = k2[0] + k1[0];
        minus_k[0] = -k[0];
        const double ay = (y[0] + vx[0] * c.minus_two.value) - y[0] * k[0];
        const double az = z[0] * minus_k[0];
        integrate_entries(table, 0, ax, ay, az);
    }
    if (p == 1) return ok_status();
    // Whether vx, vy, r1 and r2 are finite up to the order before the current one.
    bool finite = std::isfinite(vx[0]) && std::isfinite(vy[0]) && std::isfinite(r1[0]) && std::isfinite(r2[0]);
    // The distances of order 1.
    d1[1] = c.mu.zero + x[1];
    d2[1] = d1[1];
    q1[1] = series_sum_of_squares_coefficient(d1, y, z, 1);
    q2[1] = series_sum_of_squares_coefficient(d2, y, z, 1);

    // Order i, with the squared distances of order i + 1 formed beside it:
    // they need only the positions of order i + 1, which come from the
    // velocities of order i.
    for (std::size_t i = 1; i < p; ++i) {
        const std::size_t n = i + 1;
        const double next = static_cast<double>(n);
        x[n] = vx[i] / next;
        y[n] = vy[i] / next;
        z[n] = vz[i] / next;
        d1[n] = c.mu.zero + x[n];
        d2[n] = d1[n];
        // Order i: the two powers, and the products up to their last term.
        const double di = static_cast<double>(i);
        const double alpha_i = -1.5 * di;
        double s1 = 0.0, s2 = 0.0;
        double k1d1 = k1[0] * d1[i], k2d2 = k2[0] * d2[i], ky = k[0] * y[i], mkz = minus_k[0] * z[i];
        // Order i + 1: the squares up to their last term.
        double d1d1 = d1[0] * d1[n], d2d2 = d2[0] * d2[n], yy = y[0] * y[n], zz = z[0] * z[n];
        // (In groups of few sums, which the processor's registers hold.)
        for (std::size_t j = 1; j < i; ++j) {
            const std::size_t m = i - j;
            k1d1 = k1d1 + k1[j] * d1[m];
            k2d2 = k2d2 + k2[j] * d2[m];
            ky = ky + k[j] * y[m];
            mkz = mkz + minus_k[j] * z[m];
        }
        for (std::size_t j = 1; j < i; ++j) {
            const double weight = alpha_i - MINUS_HALVES[j - 1];
            s1 = s1 + (weight * q1[n - j]) * r1[j - 1];
            s2 = s2 + (weight * q2[n - j]) * r2[j - 1];
            const std::size_t l = n - j;
            d1d1 = d1d1 + d1[j] * d1[l];
            d2d2 = d2d2 + d2[j] * d2[l];
            yy = yy + y[j] * y[l];
            zz = zz + z[j] * z[l];
        }
        {
            const double weight = alpha_i - MINUS_HALVES[i - 1];
            s1 = s1 + (weight * q1[1]) * r1[i - 1];
            s2 = s2 + (weight * q2[1]) * r2[i - 1];
            d1d1 = d1d1 + d1[i] * d1[1];
            d2d2 = d2d2 + d2[i] * d2[1];
            yy = yy + y[i] * y[1];
            zz = zz + z[i] * z[1];
        }
        r1[i] = s1 / (q1[0] * di);
        r2[i] = s2 / (q2[0] * di);
        k1[i] = constant_product(c.one_minus_mu, r1, i, finite);
        k2[i] = constant_product(c.mu, r2, i, finite);
        k[i] = k2[i] + k1[i];
        minus_k[i] = -k[i];

        // ax = ((x + 2 vy) - k1 d1) - k2 d2; ay = (y - 2 vx) - (k2 + k1) y; az = -(k2 + k1) z
        const double ax = ((x[i] + constant_product(c.two, vy, i, finite)) - (k1d1 + d1[0] * k1[i])) -
                          (k2d2 + d2[0] * k2[i]);
        const double ay = (y[i] + constant_product(c.minus_two, vx, i, finite)) - (ky + y[0] * k[i]);
        const double az = mkz + z[0] * minus_k[i];
        finite = finite && std::isfinite(vx[i]) && std::isfinite(vy[i]) && std::isfinite(r1[i]) &&
                 std::isfinite(r2[i]);
        table[3][n] = ax / next;
        table[4][n] = ay / next;
        table[5][n] = az / next;

        q1[n] = ((d1d1 + d1[0] * d1[n]) + (yy + y[0] * y[n])) + (zz + z[0] * z[n]);
        q2[n] = ((d2d2 + d2[0] * d2[n]) + (yy + y[0] * y[n])) + (zz + z[0] * z[n]);
    }
    return ok_status();
}

ORVIK_TAYLOR_SCALAR Status bcp_taylor_coefficients(const Vec6& state, const BcpParameters& parameters,
                                                   std::uint64_t order, TaylorTable& table, double time) {
    ORVIK_CHECK(validate_bcp_dynamics(time, state, parameters));
    start_table(state, table);
    const std::size_t p = clamp_order(order);
    const PrimaryConstants c(parameters[0]);
    const TaylorSeries mu_sun_series = series_constant(parameters[1], TAYLOR_MAX_ORDER);
    const SeriesCoefficients& mu_sun = mu_sun_series.coefficients;
    const SeriesCoefficients minus_mu_sun = series_neg(mu_sun_series).coefficients;
    const SeriesCoefficients rho = series_constant(parameters[2], TAYLOR_MAX_ORDER).coefficients;
    const SeriesCoefficients omega = series_constant(parameters[3], TAYLOR_MAX_ORDER).coefficients;
    const SeriesCoefficients time_series = series_time(time, TAYLOR_MAX_ORDER).coefficients;

    // Read only at entries already written, as in the three-body generator.
    SeriesCoefficients d1, d2, q1, r1, q2, r2, k1, k2;         // the primaries, as for the CR3BP
    SeriesCoefficients theta, sun_sin, sun_cos, sun_x, sun_y;  // Sun at rho (cos, sin)(omega (t + s))
    SeriesCoefficients d3x, d3y, q3, r3, k3;                   // offset from the Sun, mu_sun / |r3|^3
    SeriesCoefficients rho2, inverse_rho2, indirect;           // -mu_sun / rho^2 (constant)
    SeriesCoefficients minus_k1;
    const auto& x = table[0];
    const auto& y = table[1];
    const auto& z = table[2];
    const auto& vx = table[3];
    const auto& vy = table[4];
    if (p == 0) return ok_status();

    // The indirect term depends on the parameters alone; its coefficients are
    // those the loop below would form order by order. It is constant (zeros
    // above coefficient 0) for every valid rho_sun, which the products with it
    // rely on.
    bool indirect_constant = true;
    for (std::size_t i = 0; i < p; ++i) {
        rho2[i] = series_mul_coefficient(rho, rho, i);
        inverse_rho2[i] = series_pow_coefficient(rho2, inverse_rho2, -1.0, i);
        indirect[i] = series_mul_coefficient(minus_mu_sun, inverse_rho2, i);
        if (i > 0 && indirect[i] != 0.0) indirect_constant = false;
    }

    // Order 0.
    theta[0] = series_mul_coefficient(omega, time_series, 0);
    series_sin_cos_coefficient(theta, sun_sin, sun_cos, 0);
    sun_x[0] = series_mul_coefficient(rho, sun_cos, 0);
    sun_y[0] = series_mul_coefficient(rho, sun_sin, 0);
    d1[0] = c.mu.value + x[0];
    q1[0] = series_sum_of_squares_coefficient(d1, y, z, 0);
    r1[0] = series_pow_coefficient(q1, r1, -1.5, 0);
    k1[0] = r1[0] * c.one_minus_mu.value;
    d2[0] = d1[0] + -1.0;
    q2[0] = series_sum_of_squares_coefficient(d2, y, z, 0);
    r2[0] = series_pow_coefficient(q2, r2, -1.5, 0);
    k2[0] = r2[0] * c.mu.value;
    d3x[0] = x[0] - sun_x[0];
    d3y[0] = y[0] - sun_y[0];
    q3[0] = series_sum_of_squares_coefficient(d3x, d3y, z, 0);
    r3[0] = series_pow_coefficient(q3, r3, -1.5, 0);
    k3[0] = series_mul_coefficient(mu_sun, r3, 0);
    {
        // ax = ind cos + ((((x + 2 vy) - k1 d1) - k2 d2) - k3 d3x)
        const double ax =
            series_mul_coefficient(indirect, sun_cos, 0) +
            ((((x[0] + vy[0] * c.two.value) - series_mul_coefficient(k1, d1, 0)) -
              series_mul_coefficient(k2, d2, 0)) -
             series_mul_coefficient(k3, d3x, 0));
        // ay = ind sin + ((((y - 2 vx) - k1 y) - k2 y) - k3 d3y)
        const double ay =
            series_mul_coefficient(indirect, sun_sin, 0) +
            ((((y[0] + vx[0] * c.minus_two.value) - series_mul_coefficient(k1, y, 0)) -
              series_mul_coefficient(k2, y, 0)) -
             series_mul_coefficient(k3, d3y, 0));
        // az = ((-k1 z) - k2 z) - k3 z
        minus_k1[0] = -k1[0];
        const double az = (series_mul_coefficient(minus_k1, z, 0) - series_mul_coefficient(k2, z, 0)) -
                          series_mul_coefficient(k3, z, 0);
        integrate_entries(table, 0, ax, ay, az);
    }
    // Whether vx, vy, r1, r2, r3 and the Sun's sine and cosine are finite up
    // to the order before the current one.
    bool finite = std::isfinite(vx[0]) && std::isfinite(vy[0]) && std::isfinite(r1[0]) && std::isfinite(r2[0]) &&
                  std::isfinite(r3[0]) && std::isfinite(sun_sin[0]) && std::isfinite(sun_cos[0]);

    for (std::size_t i = 1; i < p; ++i) {
        theta[i] = series_mul_coefficient(omega, time_series, i);
        series_sin_cos_coefficient(theta, sun_sin, sun_cos, i);
        sun_x[i] = constant_product(rho, sun_cos, i, finite);
        sun_y[i] = constant_product(rho, sun_sin, i, finite);
        d1[i] = c.mu.zero + x[i];
        d2[i] = d1[i];
        d3x[i] = x[i] - sun_x[i];
        d3y[i] = y[i] - sun_y[i];

        // The sums of the products of order i up to their last term.
        double d1d1 = d1[0] * d1[i], d2d2 = d2[0] * d2[i], d3xd3x = d3x[0] * d3x[i], d3yd3y = d3y[0] * d3y[i];
        double yy = y[0] * y[i], zz = z[0] * z[i];
        double k1d1 = k1[0] * d1[i], k2d2 = k2[0] * d2[i], k3d3x = k3[0] * d3x[i];
        double k1y = k1[0] * y[i], k2y = k2[0] * y[i], k3d3y = k3[0] * d3y[i];
        double mk1z = minus_k1[0] * z[i], k2z = k2[0] * z[i], k3z = k3[0] * z[i];
        // (In groups of few sums, which the processor's registers hold.)
        for (std::size_t j = 1; j < i; ++j) {
            const std::size_t m = i - j;
            d1d1 = d1d1 + d1[j] * d1[m];
            d2d2 = d2d2 + d2[j] * d2[m];
            d3xd3x = d3xd3x + d3x[j] * d3x[m];
            d3yd3y = d3yd3y + d3y[j] * d3y[m];
            yy = yy + y[j] * y[m];
            zz = zz + z[j] * z[m];
        }
        for (std::size_t j = 1; j < i; ++j) {
            const std::size_t m = i - j;
            k1d1 = k1d1 + k1[j] * d1[m];
            k2d2 = k2d2 + k2[j] * d2[m];
            k3d3x = k3d3x + k3[j] * d3x[m];
            k1y = k1y + k1[j] * y[m];
            k2y = k2y + k2[j] * y[m];
        }
        for (std::size_t j = 1; j < i; ++j) {
            const std::size_t m = i - j;
            k3d3y = k3d3y + k3[j] * d3y[m];
            mk1z = mk1z + minus_k1[j] * z[m];
            k2z = k2z + k2[j] * z[m];
            k3z = k3z + k3[j] * z[m];
        }
        d1d1 = d1d1 + d1[0] * d1[i];
        d2d2 = d2d2 + d2[0] * d2[i];
        d3xd3x = d3xd3x + d3x[0] * d3x[i];
        d3yd3y = d3yd3y + d3y[0] * d3y[i];
        yy = yy + y[0] * y[i];
        zz = zz + z[0] * z[i];
        q1[i] = (d1d1 + yy) + zz;
        q2[i] = (d2d2 + yy) + zz;
        q3[i] = (d3xd3x + d3yd3y) + zz;
        inverse_cube_coefficients<3>({&q1, &q2, &q3}, {&r1, &r2, &r3}, i);
        k1[i] = constant_product(c.one_minus_mu, r1, i, finite);
        k2[i] = constant_product(c.mu, r2, i, finite);
        k3[i] = constant_product(mu_sun, r3, i, finite);
        minus_k1[i] = -k1[i];

        const bool sun_finite = finite && std::isfinite(sun_cos[i]) && std::isfinite(sun_sin[i]);
        const double ind_cos = indirect_constant ? constant_product(indirect, sun_cos, i, finite)
                                                 : series_mul_coefficient(indirect, sun_cos, i);
        const double ind_sin = indirect_constant ? constant_product(indirect, sun_sin, i, finite)
                                                 : series_mul_coefficient(indirect, sun_sin, i);
        const double ax = ind_cos + ((((x[i] + constant_product(c.two, vy, i, finite)) - (k1d1 + d1[0] * k1[i])) -
                                      (k2d2 + d2[0] * k2[i])) -
                                     (k3d3x + d3x[0] * k3[i]));
        const double ay = ind_sin + ((((y[i] + constant_product(c.minus_two, vx, i, finite)) - (k1y + y[0] * k1[i])) -
                                      (k2y + y[0] * k2[i])) -
                                     (k3d3y + d3y[0] * k3[i]));
        const double az = ((mk1z + z[0] * minus_k1[i]) - (k2z + z[0] * k2[i])) - (k3z + z[0] * k3[i]);
        finite = sun_finite && std::isfinite(vx[i]) && std::isfinite(vy[i]) && std::isfinite(r1[i]) &&
                 std::isfinite(r2[i]) && std::isfinite(r3[i]);
        integrate_entries(table, i, ax, ay, az);
    }
    return ok_status();
}

Result<PropagationResult<6>> taylor_propagate_kepler(const PropagationProblem<6, 1>& problem,
                                                     const IntegrationOptions& options) {
    // The body sits at the origin, where the coordinates resolve every distance.
    const auto resolved = [](double, const Vec6&, const KeplerParameters&) { return ok_status(); };
    return taylor_propagate<KeplerDynamics>(problem, options, kepler_taylor_coefficients, resolved);
}

Result<PropagationResult<6>> taylor_propagate_cr3bp(const PropagationProblem<6, 1>& problem,
                                                    const IntegrationOptions& options) {
    const auto resolved = [](double, const Vec6& state, const Cr3bpParameters& parameters) {
        return cr3bp_check_resolved(state, parameters);
    };
    return taylor_propagate<Cr3bpDynamics>(problem, options, cr3bp_taylor_coefficients, resolved);
}

Result<PropagationResult<6>> taylor_propagate_bcp(const PropagationProblem<6, 4>& problem,
                                                  const IntegrationOptions& options) {
    return taylor_propagate<BcpDynamics>(problem, options, bcp_taylor_coefficients, bcp_check_resolved);
}

}  // namespace orvik
