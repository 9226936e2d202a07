#include "stm.hpp"

#include <cmath>
#include <utility>

#include "../../batch.hpp"
#include "../../math/finite.hpp"
#include "propagation.hpp"

namespace orvik {

namespace {

constexpr double PIVOT_THRESHOLD = 0x1p-52;  // 2.220446049250313e-16, absolute
// |1 - e^2| below which the Lagrangian STM is refused in the near-parabolic band of the states
// (see state_transition_matrix_lagrangian).
constexpr double LAGRANGIAN_STM_REFUSAL_BAND = 7e-6;

Mat6 identity6() {
    Mat6 m{};
    for (std::size_t i = 0; i < 6; ++i) m[i][i] = 1.0;
    return m;
}

// Partial derivatives of the Lagrange coefficients with respect to one
// component of the initial state.
struct CoefficientPartials {
    double f;
    double g;
    double f_dot;
    double g_dot;
};

// Column j of the Lagrangian STM: derivatives of every intermediate of the
// difference-form solution, by implicit differentiation of Kepler's equation.
CoefficientPartials lagrangian_partials(const LagrangianPropagation& p, const Vec6& state, double time, double mu,
                                        std::size_t j) {
    const double sqrt_mu = std::sqrt(mu);
    const double r0 = p.initial_radius;
    const double r = p.final_radius;
    const double energy = p.energy;
    const double sigma0 = p.sigma0;
    const double a = p.semi_major_axis;
    const double e_s = p.sigma0_over_sqrt_abs_a;
    const double e_c = p.one_minus_r0_over_a;
    const double delta = p.delta_anomaly;
    const double f = p.f;

    double d_r0;
    double d_sigma0;
    double d_energy;
    if (j < 3) {
        const double r0k = state[j];
        d_r0 = r0k / r0;
        d_sigma0 = state[j + 3] / sqrt_mu;
        d_energy = (mu / (r0 * r0)) * (r0k / r0);
    } else {
        d_r0 = 0.0;
        d_sigma0 = state[j - 3] / sqrt_mu;
        d_energy = state[j];
    }
    const double d_a = (mu / (2.0 * (energy * energy))) * d_energy;
    const double d_e_c = (r0 / (a * a)) * d_a - d_r0 / a;

    CoefficientPartials out{};
    double sqrt_mu_d_g;
    double d_f_dot_over_sqrt_mu;
    if (a > 0.0) {
        const double s = std::sin(delta);
        const double c = std::cos(delta);
        const double sqrt_a = std::sqrt(a);
        const double d_dm = -1.5 * time * sqrt_mu / (a * a * sqrt_a) * d_a;
        const double d_e_s = d_sigma0 / sqrt_a - (sigma0 / (2.0 * (a * sqrt_a))) * d_a;
        const double d_delta = (s * d_e_c + d_dm - (1.0 - c) * d_e_s) / (e_s * s + 1.0 - e_c * c);
        const double d_r = sqrt_a * s * d_sigma0 + c * d_r0 + ((1.0 - c) + sigma0 * s / (2.0 * sqrt_a)) * d_a +
                           (sigma0 * sqrt_a * c - (r0 - a) * s) * d_delta;
        out.f = (a * (1.0 - c) / (r0 * r0)) * d_r0 - ((1.0 - c) / r0) * d_a - (a / r0) * s * d_delta;
        sqrt_mu_d_g = (r0 * s / (2.0 * sqrt_a)) * d_a + sqrt_a * s * d_r0 + r0 * sqrt_a * c * d_delta +
                      (1.0 - f) * (sigma0 * d_r0 + r0 * d_sigma0) - r0 * sigma0 * out.f;
        d_f_dot_over_sqrt_mu = (sqrt_a * s / (r * r0 * r0)) * d_r0 - (sqrt_a * c / (r0 * r)) * d_delta -
                               (s / (2.0 * sqrt_a * r0 * r)) * d_a + (sqrt_a * s / (r * r * r0)) * d_r;
        out.g_dot = -((1.0 - c) / r) * d_a + (a * (1.0 - c) / (r * r)) * d_r - (a / r) * s * d_delta;
    } else {
        const double sh = std::sinh(delta);
        const double ch = std::cosh(delta);
        const double q = std::sqrt(-a);
        const double q3 = q * q * q;
        const double d_dn = 1.5 * time * sqrt_mu / (q3 * q * q) * d_a;
        const double d_e_s = d_sigma0 / q + (sigma0 / (2.0 * q3)) * d_a;
        const double d_delta = (d_dn - (ch - 1.0) * d_e_s - sh * d_e_c) / (e_s * sh + e_c * ch - 1.0);
        const double d_r = q * sh * d_sigma0 + ch * d_r0 + ((1.0 - ch) - sigma0 * sh / (2.0 * q)) * d_a +
                           ((r0 - a) * sh + sigma0 * q * ch) * d_delta;
        out.f = -((1.0 - ch) / r0) * d_a + (a * (1.0 - ch) / (r0 * r0)) * d_r0 + (a / r0) * sh * d_delta;
        sqrt_mu_d_g = q * sh * d_r0 - (r0 * sh / (2.0 * q)) * d_a + r0 * q * ch * d_delta +
                      (1.0 - f) * (sigma0 * d_r0 + r0 * d_sigma0) - r0 * sigma0 * out.f;
        d_f_dot_over_sqrt_mu = (q * sh / (r * r0 * r0)) * d_r0 + (sh / (2.0 * q * r0 * r)) * d_a -
                               (q * ch / (r0 * r)) * d_delta + (q * sh / (r * r * r0)) * d_r;
        out.g_dot = (a / r) * sh * d_delta - ((1.0 - ch) / r) * d_a + (a * (1.0 - ch) / (r * r)) * d_r;
    }
    out.g = sqrt_mu_d_g / sqrt_mu;
    out.f_dot = sqrt_mu * d_f_dot_over_sqrt_mu;
    return out;
}

Mat3 cross_matrix(const Vec3& w) {
    return Mat3{Vec3{0.0, -w[2], w[1]}, Vec3{w[2], 0.0, -w[0]}, Vec3{-w[1], w[0], 0.0}};
}

Vec3 apply3(const Mat3& m, const Vec3& v) {
    Vec3 out{};
    for (std::size_t i = 0; i < 3; ++i) out[i] = (m[i][0] * v[0] + m[i][1] * v[1]) + m[i][2] * v[2];
    return out;
}

Status validate_state_block(const Vec6& state) { return require_finite(state, "state"); }

bool position_is_origin(const Vec6& state) {
    return state[0] * state[0] + state[1] * state[1] + state[2] * state[2] == 0.0;
}

// |1 - e^2| = 2 |energy| h^2 / mu^2, without forming the eccentricity.
double one_minus_e_squared_magnitude(const Vec6& state, double energy, double mu) {
    const double hx = state[1] * state[5] - state[2] * state[4];
    const double hy = state[2] * state[3] - state[0] * state[5];
    const double hz = state[0] * state[4] - state[1] * state[3];
    return (2.0 * std::fabs(energy) / mu) * (((hx * hx + hy * hy) + hz * hz) / mu);
}

// Reynolds' matrix computed in units of the initial radius r0 (`length`) and the speed
// sqrt(mu / r0), then scaled back: in SI units the entries of Y(0) span many decades and its
// pivoted inverse loses up to three more digits (off by up to 5.6e-8 at |energy| r0 / mu = 3.5e-5
// on LEO states).
Result<Mat6> reynolds_in_initial_units(const Vec6& initial_state, double length, const Vec6& final_state, double time,
                                       double mu) {
    const double speed = std::sqrt(mu / length);
    const double scale[6] = {length, length, length, speed, speed, speed};
    Vec6 initial{};
    Vec6 final{};
    for (std::size_t i = 0; i < 6; ++i) {
        initial[i] = initial_state[i] / scale[i];
        final[i] = final_state[i] / scale[i];
    }
    ORVIK_TRY(const Mat6 unit, state_transition_matrix_reynolds(initial, final, time / (length / speed), 1.0));
    Mat6 out{};
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) out[i][j] = unit[i][j] * scale[i] / scale[j];
    if (!all_finite(out)) return CoreError::overflow("state_transition_matrix_lagrangian");
    return out;
}

}  // namespace

Result<StatePropagationWithStm> state_transition_matrix_lagrangian(const Vec6& state, double time, double mu) {
    ORVIK_TRY(const LagrangianPropagation p, propagate_lagrangian(state, time, mu));
    if (time == 0.0) return StatePropagationWithStm{p.state, identity6()};
    // An infinite semi-major axis marks the near-parabolic band of the states (|energy| r0 / mu
    // below 1e-3), propagated by universal variables. The difference-form matrix below cannot
    // serve there: its coefficients carry a / r0 = mu / (2 |energy| r0), which magnifies the
    // rounding of 1 - cos dE and of the anomaly solution; against a 60-digit finite-difference
    // matrix it is off by up to 3.1e-7 at measures from 3e-4 and its iteration fails to converge
    // in cases up to 2.6e-4. Inside the band the matrix is Reynolds' Y(t) Y(0)^-1 of the initial
    // state and the universal-variable final state, whose loss is the conditioning of Y(0): about
    // 9 mu / (|energy| r0) on these orbits, and growing further as the angular momentum falls.
    // |1 - e^2| = 2 |energy| h^2 / mu^2 therefore tracks its error; |energy| r0 / mu does not
    // (nearly radial states are off by up to 1e2 at measures up to 5e-4).
    // Measured against the 60-digit matrix (largest entry error over the largest entry, both in
    // units of the initial length and speed): unit and 7000 km periapsis SI problems, e = 1 -/+
    // 1e-7 ... 1e-2, inclined and retrograde, true anomaly 0, 1 and -2 rad, times +/-0.03 to 3 in
    // units of sqrt(rp^3 / mu); 6000 random states (any orientation, true anomaly within +/-2.5
    // rad, |energy| r0 / mu from 1e-8 to 2e-3, the same times); nearly radial states (tangential
    // speed down to 1e-6 of the speed). Reynolds' matrix is within 1.8e-11 at 1 - e^2 from 3e-4,
    // 5.5e-11 from 1e-4, 2.1e-10 from 3e-5, 6.3e-10 from 1e-5, and off by up to 1.8e-9 from 3e-6,
    // 6.8e-9 from 1e-6 and 6.4e-8 from 1e-7; its last error above 1e-9 lies at 1 - e^2 = 6e-6.
    // The matrix is refused below LAGRANGIAN_STM_REFUSAL_BAND, at zero energy and wherever
    // Reynolds' matrix cannot be formed (radial states, overflow); from that edge on it is within
    // 9.3e-10. Outside the states' band the difference form is off by up to 1.3e-8 (measures
    // 1.1e-3 to 1.3e-3) and within 8.9e-10 from 2.6e-3 on.
    if (!std::isfinite(p.semi_major_axis)) {
        if (p.energy != 0.0 && one_minus_e_squared_magnitude(state, p.energy, mu) >= LAGRANGIAN_STM_REFUSAL_BAND) {
            auto reynolds = reynolds_in_initial_units(state, p.initial_radius, p.state, time, mu);
            if (reynolds.ok()) return StatePropagationWithStm{p.state, *reynolds};
        }
        return CoreError::invalid_argument("state", "the Lagrangian STM is undefined at the exact parabolic limit");
    }

    CoefficientPartials partials[6];
    for (std::size_t j = 0; j < 6; ++j) partials[j] = lagrangian_partials(p, state, time, mu, j);

    StatePropagationWithStm out;
    out.state = p.state;
    for (std::size_t i = 0; i < 3; ++i) {
        const double r0i = state[i];
        const double v0i = state[i + 3];
        for (std::size_t j = 0; j < 6; ++j) {
            const CoefficientPartials& d = partials[j];
            double upper = r0i * d.f + v0i * d.g;
            double lower = r0i * d.f_dot + v0i * d.g_dot;
            if (j == i) {
                upper = upper + p.f;
                lower = lower + p.f_dot;
            } else if (j == i + 3) {
                upper = upper + p.g;
                lower = lower + p.g_dot;
            }
            if (!std::isfinite(upper) || !std::isfinite(lower))
                return CoreError::overflow("state_transition_matrix_lagrangian");
            out.stm[i][j] = upper;
            out.stm[i + 3][j] = lower;
        }
    }
    return out;
}

Result<Mat6> reynolds_fundamental_matrix(const Vec3& r0, const Vec3& v0, const Vec3& r, const Vec3& v, double t,
                                         double mu) {
    const Mat3 p = cross_matrix(r);
    const Mat3 q = cross_matrix(v);
    auto m1 = matrix_multiply_3x3(p, q);
    if (!m1.ok()) return CoreError::overflow("state_transition_matrix_reynolds");
    auto m2 = matrix_multiply_3x3(p, p);
    if (!m2.ok()) return CoreError::overflow("state_transition_matrix_reynolds");
    auto m3 = matrix_multiply_3x3(q, q);
    if (!m3.ok()) return CoreError::overflow("state_transition_matrix_reynolds");

    const double r0_norm = std::sqrt((r0[0] * r0[0] + r0[1] * r0[1]) + r0[2] * r0[2]);
    const double rho_scale = std::sqrt(mu * r0_norm);
    const Vec3 rho{r0[0] / rho_scale, r0[1] / rho_scale, r0[2] / rho_scale};
    const Vec3 sigma{r0_norm * v0[0] / mu, r0_norm * v0[1] / mu, r0_norm * v0[2] / mu};

    const Vec3 h{r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const Mat3 h_cross = cross_matrix(h);
    Mat3 n{};
    Mat3 l{};
    const double r_norm = std::sqrt(r[2] * r[2] + (r[1] * r[1] + r[0] * r[0]));
    const double k = mu / (r_norm * r_norm * r_norm);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            n[i][j] = (*m1)[i][j] + h_cross[i][j];
            l[i][j] = k * (*m2)[i][j] - (*m3)[i][j];
        }
    }
    const Vec3 n_rho = apply3(n, rho);
    const Vec3 n_sigma = apply3(n, sigma);
    const Vec3 l_rho = apply3(l, rho);
    const Vec3 l_sigma = apply3(l, sigma);

    Mat6 y{};
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            y[i][j] = p[i][j];
            y[i + 3][j] = q[i][j];
        }
        y[i][3] = -n_rho[i];
        y[i + 3][3] = l_rho[i];
        y[i][4] = -n_sigma[i];
        y[i + 3][4] = l_sigma[i];
        y[i][5] = 1.5 * t * v[i] - r[i];
        y[i + 3][5] = 0.5 * v[i] - 1.5 * t * k * r[i];
    }
    if (!all_finite(y)) return CoreError::overflow("state_transition_matrix_reynolds");
    return y;
}

Result<Mat6> state_transition_matrix_reynolds(const Vec6& initial_state, const Vec6& final_state, double time,
                                              double mu) {
    ORVIK_CHECK(validate_state_block(initial_state));
    if (!std::isfinite(time)) return CoreError::non_finite("time");
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
    if (position_is_origin(initial_state)) return CoreError::singular_geometry("two_body_propagation");
    ORVIK_CHECK(validate_state_block(final_state));
    if (position_is_origin(final_state)) return CoreError::singular_geometry("two_body_propagation");

    const Vec3 r0{initial_state[0], initial_state[1], initial_state[2]};
    const Vec3 v0{initial_state[3], initial_state[4], initial_state[5]};
    const Vec3 r1{final_state[0], final_state[1], final_state[2]};
    const Vec3 v1{final_state[3], final_state[4], final_state[5]};
    ORVIK_TRY(const Mat6 y_t, reynolds_fundamental_matrix(r0, v0, r1, v1, time, mu));
    ORVIK_TRY(const Mat6 y_0, reynolds_fundamental_matrix(r0, v0, r0, v0, 0.0, mu));
    ORVIK_TRY(const Mat6 y_0_inverse, invert_matrix6(y_0));
    auto phi = matrix_multiply_6x6(y_t, y_0_inverse);
    if (!phi.ok()) return CoreError::overflow("state_transition_matrix_reynolds");
    return *phi;
}

Result<Mat6> invert_matrix6(const Mat6& matrix) {
    // A non-finite entry would come back as NaNs (or as zeros, for 1/inf)
    // reported as success: refuse it, and check the result likewise.
    if (!all_finite(matrix)) return CoreError::non_finite("matrix");
    Mat6 a = matrix;
    Mat6 b = identity6();
    for (std::size_t i = 0; i < 6; ++i) {
        std::size_t p = i;
        for (std::size_t j = i + 1; j < 6; ++j)
            if (std::fabs(a[p][i]) <= std::fabs(a[j][i])) p = j;
        if (std::fabs(a[p][i]) <= PIVOT_THRESHOLD)
            return CoreError::singular_geometry("state_transition_matrix_reynolds");
        std::swap(a[i], a[p]);
        std::swap(b[i], b[p]);
        const double pivot = a[i][i];
        for (std::size_t c = 0; c < 6; ++c) {
            a[i][c] = a[i][c] / pivot;
            b[i][c] = b[i][c] / pivot;
        }
        for (std::size_t k = 0; k < 6; ++k) {
            if (k == i) continue;
            const double m = a[k][i];
            for (std::size_t c = 0; c < 6; ++c) {
                a[k][c] = a[k][c] - m * a[i][c];
                b[k][c] = b[k][c] - m * b[i][c];
            }
        }
    }
    if (!all_finite(b)) return CoreError::overflow("invert_matrix6");
    return b;
}

Result<Rows<StatePropagationWithStm>> propagate_lagrangian_with_stm_batch(std::span<const Vec6> states,
                                                                          std::span<const double> times,
                                                                          std::uint64_t workers, double mu) {
    return run_rows_paired<StatePropagationWithStm>(
        states.size(), times.size(), workers,
        [&](std::size_t i) { return state_transition_matrix_lagrangian(states[i], times[i], mu); });
}

}  // namespace orvik
