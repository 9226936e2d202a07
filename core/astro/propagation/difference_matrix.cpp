// The difference form of the transition matrix (difference_matrix.hpp): the partials of the
// difference-form solution, their rounding bounds and the estimate they are judged by.
#include "difference_matrix.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "closed_forms.hpp"
#include "transition.hpp"

namespace orvik {
using namespace transition;

namespace {

// First-order rounding bounds, after the running error analysis of Wilkinson (Rounding Errors
// in Algebraic Processes, 1963; Higham, Accuracy and Stability of Numerical Algorithms, 2002,
// sec. 3.3). `v` bounds the magnitude of a quantity, `e` its error in units of 2^-52 (twice the
// unit roundoff, which absorbs the small constants). Sums add the magnitudes of their terms, so
// a cancelling sum keeps the size of its terms before cancellation; every operation adds its own
// rounding. Signs play no part, so one evaluation bounds any column and either conic branch.
struct Bound {
    double v;
    double e;
};


inline Bound operator+(Bound x, Bound y) { return Bound{x.v + y.v, (x.e + y.e) + (x.v + y.v)}; }
inline Bound operator*(Bound x, Bound y) { return Bound{x.v * y.v, (x.v * y.e + y.v * x.e) + x.v * y.v}; }
inline Bound operator*(double k, Bound x) { return Bound{k * x.v, k * x.e}; }  // k exact (a power of two or 1.5)
// A quantity known by its actual value, with the error bound gathered while forming it.
inline Bound settle(Bound x, double value) { return Bound{std::fabs(value), x.e}; }
inline Bound exact(double value) { return Bound{std::fabs(value), 0.0}; }
inline Bound rounded(double value) { return Bound{std::fabs(value), std::fabs(value)}; }
// 1 / y, for |y| > 0: the relative error of y carries over, plus one rounding.
inline Bound reciprocal(Bound y) {
    const double inverse = 1.0 / y.v;
    return Bound{inverse, (y.e * inverse + 1.0) * inverse};
}

// A value with a running bound of its rounding error (in units of 2^-52), for the second,
// column-by-column estimate of the difference-form matrix: the formulas below run once on doubles
// (the matrix) and, where needed, once on these (its error). Each operation adds the inherited
// errors, weighted as first-order perturbation theory gives, and one rounding of its result
// (Higham, Accuracy and Stability of Numerical Algorithms, 2002, sec. 3.3).
struct Tracked {
    double x;
    double e = 0.0;
};

inline Tracked tracked(double x) { return Tracked{x, 0.0}; }
inline Tracked operator-(Tracked a) { return Tracked{-a.x, a.e}; }
inline Tracked operator+(Tracked a, Tracked b) {
    const double x = a.x + b.x;
    return Tracked{x, (a.e + b.e) + std::fabs(x)};
}
inline Tracked operator-(Tracked a, Tracked b) {
    const double x = a.x - b.x;
    return Tracked{x, (a.e + b.e) + std::fabs(x)};
}
inline Tracked operator*(Tracked a, Tracked b) {
    const double x = a.x * b.x;
    return Tracked{x, (std::fabs(a.x) * b.e + std::fabs(b.x) * a.e) + std::fabs(x)};
}
inline Tracked operator/(Tracked a, Tracked b) {
    const double x = a.x / b.x;
    return Tracked{x, (a.e + std::fabs(x) * b.e) / std::fabs(b.x) + std::fabs(x)};
}
inline Tracked operator+(Tracked a, double b) { return a + tracked(b); }
inline Tracked operator+(double a, Tracked b) { return tracked(a) + b; }
inline Tracked operator-(Tracked a, double b) { return a - tracked(b); }
inline Tracked operator-(double a, Tracked b) { return tracked(a) - b; }
inline Tracked operator*(Tracked a, double b) { return a * tracked(b); }
inline Tracked operator*(double a, Tracked b) { return tracked(a) * b; }
inline Tracked operator/(Tracked a, double b) { return a / tracked(b); }
inline Tracked operator/(double a, Tracked b) { return tracked(a) / b; }
inline Tracked root(Tracked a) {
    const double x = std::sqrt(a.x);
    return Tracked{x, 0.5 * a.e / x + x};
}
inline double root(double a) { return std::sqrt(a); }
inline double value(Tracked a) { return a.x; }
inline double value(double a) { return a; }

// The fields of the difference-form solution that its partials use; sin and cos of the anomaly
// difference on an ellipse, sinh and cosh on a hyperbola.
template <class T>
struct SolutionOf {
    T r0, r, energy, sigma0, a, e_s, e_c, f, sin_d, cos_d;
};

// Partial derivatives of the Lagrange coefficients with respect to one
// component of the initial state.
template <class T>
struct PartialsOf {
    T f;
    T g;
    T f_dot;
    T g_dot;
};

// The factors of the partials below that are the same for every column, each formed exactly as
// the formula of one column writes it (so every column keeps its rounding).
template <class T>
struct PartialFactors {
    T sqrt_mu, energy_factor, a_factor, e_c_factor, dm_factor, sqrt_abs_a, e_s_factor, one_minus_c, derivative;
    T r_sigma, r_a, r_delta, f_r0, f_a, f_delta, g_a, g_delta, one_minus_f, r0_sigma0;
    T fd_r0, fd_delta, fd_a, fd_r, gd_a, gd_r, gd_delta;
};

template <class T>
PartialFactors<T> partial_factors(const SolutionOf<T>& p, double time, double mu) {
    PartialFactors<T> k{};
    k.sqrt_mu = root(T{mu});
    const T sqrt_mu = k.sqrt_mu;
    const T r0 = p.r0;
    const T r = p.r;
    const T sigma0 = p.sigma0;
    const T a = p.a;
    k.energy_factor = mu / (r0 * r0);
    k.a_factor = mu / (2.0 * (p.energy * p.energy));
    k.e_c_factor = r0 / (a * a);
    k.one_minus_f = 1.0 - p.f;
    k.r0_sigma0 = r0 * sigma0;
    if (value(a) > 0.0) {
        const T s = p.sin_d;
        const T c = p.cos_d;
        const T sqrt_a = root(a);
        k.sqrt_abs_a = sqrt_a;
        k.dm_factor = -1.5 * time * sqrt_mu / (a * a * sqrt_a);
        k.e_s_factor = sigma0 / (2.0 * (a * sqrt_a));
        k.one_minus_c = 1.0 - c;
        k.derivative = p.e_s * s + 1.0 - p.e_c * c;
        k.r_sigma = sqrt_a * s;
        k.r_a = (1.0 - c) + sigma0 * s / (2.0 * sqrt_a);
        k.r_delta = sigma0 * sqrt_a * c - (r0 - a) * s;
        k.f_a = (1.0 - c) / r0;
        k.gd_a = -((1.0 - c) / r);
    } else {
        const T sh = p.sin_d;
        const T ch = p.cos_d;
        const T q = root(-a);
        const T q3 = q * q * q;
        k.sqrt_abs_a = q;
        k.dm_factor = 1.5 * time * sqrt_mu / (q3 * q * q);
        k.e_s_factor = sigma0 / (2.0 * q3);
        k.one_minus_c = ch - 1.0;  // ch - 1 on this branch
        k.derivative = p.e_s * sh + p.e_c * ch - 1.0;
        k.r_sigma = q * sh;
        k.r_a = (1.0 - ch) - sigma0 * sh / (2.0 * q);
        k.r_delta = (r0 - a) * sh + sigma0 * q * ch;
        k.f_a = -((1.0 - ch) / r0);
        k.gd_a = (1.0 - ch) / r;
    }
    // The rest alike on both branches, with sqrt|a| and sin and cos, or sinh and cosh.
    const T sqrt_abs_a = k.sqrt_abs_a, s = p.sin_d, c = p.cos_d;
    k.f_r0 = a * (1.0 - c) / (r0 * r0);
    k.f_delta = (a / r0) * s;
    k.g_a = r0 * s / (2.0 * sqrt_abs_a);
    k.g_delta = r0 * sqrt_abs_a * c;
    k.fd_r0 = sqrt_abs_a * s / (r * r0 * r0);
    k.fd_delta = sqrt_abs_a * c / (r0 * r);
    k.fd_a = s / (2.0 * sqrt_abs_a * r0 * r);
    k.fd_r = sqrt_abs_a * s / (r * r * r0);
    k.gd_r = a * (1.0 - c) / (r * r);
    k.gd_delta = (a / r) * s;
    return k;
}

// Column j of the Lagrangian STM: derivatives of every intermediate of the
// difference-form solution, by implicit differentiation of Kepler's equation.
// With running error bounds, the error of the anomaly difference's partial is handed back in
// `delta_error` and not carried further (see difference_form_error).
template <class T>
PartialsOf<T> lagrangian_partials(const SolutionOf<T>& p, const PartialFactors<T>& k, const Vec6& state,
                                  std::size_t j, double* delta_error = nullptr) {
    const T r0 = p.r0;
    const T sigma0 = p.sigma0;
    const T a = p.a;

    T d_r0;
    T d_sigma0;
    T d_energy;
    if (j < 3) {
        const double r0k = state[j];
        d_r0 = r0k / r0;
        d_sigma0 = state[j + 3] / k.sqrt_mu;
        d_energy = k.energy_factor * (r0k / r0);
    } else {
        d_r0 = T{0.0};
        d_sigma0 = state[j - 3] / k.sqrt_mu;
        d_energy = T{state[j]};
    }
    const T d_a = k.a_factor * d_energy;
    const T d_e_c = k.e_c_factor * d_a - d_r0 / a;

    PartialsOf<T> out{};
    T sqrt_mu_d_g;
    T d_f_dot_over_sqrt_mu;
    const T d_dm = k.dm_factor * d_a;
    if (value(a) > 0.0) {
        const T s = p.sin_d;
        const T c = p.cos_d;
        const T sqrt_a = k.sqrt_abs_a;
        const T d_e_s = d_sigma0 / sqrt_a - k.e_s_factor * d_a;
        T d_delta = (s * d_e_c + d_dm - k.one_minus_c * d_e_s) / k.derivative;
        if constexpr (std::is_same_v<T, Tracked>) std::swap(*delta_error, d_delta.e);
        const T d_r = k.r_sigma * d_sigma0 + c * d_r0 + k.r_a * d_a + k.r_delta * d_delta;
        out.f = k.f_r0 * d_r0 - k.f_a * d_a - k.f_delta * d_delta;
        sqrt_mu_d_g = k.g_a * d_a + k.r_sigma * d_r0 + k.g_delta * d_delta +
                      k.one_minus_f * (sigma0 * d_r0 + r0 * d_sigma0) - k.r0_sigma0 * out.f;
        d_f_dot_over_sqrt_mu = k.fd_r0 * d_r0 - k.fd_delta * d_delta - k.fd_a * d_a + k.fd_r * d_r;
        out.g_dot = k.gd_a * d_a + k.gd_r * d_r - k.gd_delta * d_delta;
    } else {
        const T sh = p.sin_d;
        const T ch = p.cos_d;
        const T q = k.sqrt_abs_a;
        const T d_e_s = d_sigma0 / q + k.e_s_factor * d_a;
        T d_delta = (d_dm - k.one_minus_c * d_e_s - sh * d_e_c) / k.derivative;
        if constexpr (std::is_same_v<T, Tracked>) std::swap(*delta_error, d_delta.e);
        const T d_r = k.r_sigma * d_sigma0 + ch * d_r0 + k.r_a * d_a + k.r_delta * d_delta;
        out.f = k.f_a * d_a + k.f_r0 * d_r0 + k.f_delta * d_delta;
        sqrt_mu_d_g = k.r_sigma * d_r0 - k.g_a * d_a + k.g_delta * d_delta +
                      k.one_minus_f * (sigma0 * d_r0 + r0 * d_sigma0) - k.r0_sigma0 * out.f;
        d_f_dot_over_sqrt_mu = k.fd_r0 * d_r0 + k.fd_a * d_a - k.fd_delta * d_delta + k.fd_r * d_r;
        out.g_dot = k.gd_delta * d_delta - k.gd_a * d_a + k.gd_r * d_r;
    }
    out.g = sqrt_mu_d_g / k.sqrt_mu;
    out.f_dot = k.sqrt_mu * d_f_dot_over_sqrt_mu;
    return out;
}

// What the column-by-column stage of difference_form_error takes from its first stage: the
// solution with the error bounds of its fields, those of sqrt(mu) G, Fdot / sqrt(mu) and Gdot,
// and the values it shares.
struct ColumnStage {
    SolutionOf<Tracked> solution;
    double g_error, f_dot_error, g_dot_error;
    double sqrt_mu, inv_length, inv_speed, derivative, inverse_motion, inv_r, common;
};

// With `entries`, also the largest error bound of the entries of each block (in units of 2^-52, in
// the scaled units, before the terms common to every entry).
[[gnu::noinline]] double column_error(const LagrangianPropagation& p, const ColumnStage& k, const Vec6& state,
                                      double time, double mu, double length, double speed, double size,
                                      BlockSizes* entries = nullptr) {
    const Tracked f_t{p.f, k.solution.f.e};
    const Tracked g_t{p.g, k.g_error / k.sqrt_mu};
    const Tracked fd_t{p.f_dot, k.f_dot_error * k.sqrt_mu};
    const Tracked gd_t{p.g_dot, k.g_dot_error};
    const double d[6] = {length, length, length, speed, speed, speed};
    double worst = 0.0;
    // An error in the partial of the anomaly difference moves every intermediate as one move of
    // the arc's end: the column then moves by d(state)/d(anomaly) = (v, -mu r / r^3) D / n times
    // it, whatever the sizes of the intermediates it passes through.
    const double v1 = std::sqrt((p.state[3] * p.state[3] + p.state[4] * p.state[4]) + p.state[5] * p.state[5]);
    const double along = std::fabs(k.derivative) * k.inverse_motion;  // dt / d(anomaly)
    const double along_position = v1 * along * k.inv_length;
    const double along_velocity = mu * (k.inv_r * k.inv_r) * along * k.inv_speed;
    const PartialFactors<Tracked> factors = partial_factors(k.solution, time, mu);
    for (std::size_t j = 0; j < 6; ++j) {
        double delta_error = 0.0;
        const PartialsOf<Tracked> dj = lagrangian_partials(k.solution, factors, state, j, &delta_error);
        for (std::size_t i = 0; i < 3; ++i) {
            Tracked upper_t = state[i] * dj.f + state[i + 3] * dj.g;
            Tracked lower_t = state[i] * dj.f_dot + state[i + 3] * dj.g_dot;
            if (j == i) {
                upper_t = upper_t + f_t;
                lower_t = lower_t + fd_t;
            } else if (j == i + 3) {
                upper_t = upper_t + g_t;
                lower_t = lower_t + gd_t;
            }
            const double upper_error = (upper_t.e * k.inv_length + delta_error * along_position) * d[j];
            const double lower_error = (lower_t.e * k.inv_speed + delta_error * along_velocity) * d[j];
            worst = std::max(worst, std::max(upper_error, lower_error));
            if (entries) {
                const std::size_t c = j < 3 ? 0 : 1;
                entries->b[c] = std::max(entries->b[c], upper_error);
                entries->b[2 + c] = std::max(entries->b[2 + c], lower_error);
            }
        }
    }
    return ROUNDING * (worst / size + k.common);
}

// Estimated error of the difference-form matrix relative to its largest entry, both in units of
// the initial length |r0| and speed |v0| (the units in which the matrix is compared).
//
// The solution is rounded in three places, each bounded by the running analysis above:
// - its inputs: the energy cancels (|v0|^2 / 2 against mu / r0), and its relative error passes
//   to a, sqrt|a|, the mean motion, e_s and e_c = 1 - r0 / a; the mean-anomaly difference
//   t n carries |t n| times that error however many revolutions are dropped;
// - the anomaly difference: Newton stops at the rounding of the Kepler residual (the sizes of
//   dM, e_s (1 - cos dE) and e_c sin dE) divided by its derivative D = 1 + e_s sin dE - e_c cos dE
//   (e_s sinh dH + e_c cosh dH - 1), plus its own step test; that error moves sin, cos and
//   everything formed from them. D, r, F, G, Fdot and Gdot are sums of such terms: on a
//   hyperbola crossing its periapsis from far out the terms grow as the square of the start's
//   distance over |a| while D and r stay of order one, and the quotients below magnify them;
// - the partials of F, G, Fdot and Gdot and the final sums r0_i dF + v0_i dG + F: evaluated for
//   one column that bounds all six (a position step of |r0| and a velocity step of |v0| move r0
//   by at most |r0|, sigma0 by at most |r0| |v0| / sqrt(mu) and the energy by at most
//   max(mu / |r0|, |v0|^2)).
//
// With `block_error` (and the matrix's `blocks`), the bound of each block's entries instead, in the
// scaled units and not relative to the size (for block_resolved): always from the column stage,
// with the moved end of the arc taken block by block (below).
double difference_form_error(const LagrangianPropagation& p, const PartialFactors<double>& matrix_factors,
                             const Vec6& state, double time, double mu, double length, double speed, double size,
                             double sin_d, double cos_d, const BlockSizes* blocks = nullptr,
                             BlockSizes* block_error = nullptr) {
    // Divisions are few here: the estimate is formed on every call. sqrt(mu) and sqrt|a| are the
    // matrix's own (the same roots of the same values).
    const double sqrt_mu = matrix_factors.sqrt_mu;
    const double inv_sqrt_mu = 1.0 / sqrt_mu;
    const double r0 = p.initial_radius;
    const double inv_length = 1.0 / length;
    const double inv_speed = 1.0 / speed;
    const double a_abs = std::fabs(p.semi_major_axis);
    const double sqrt_a = matrix_factors.sqrt_abs_a;  // sqrt(a) or sqrt(-a): sqrt|a|
    const double v0_squared = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    const double potential = mu * inv_length;  // mu / r0 (length is r0)
    const double energy_terms = 0.5 * v0_squared + potential;
    // r0, sigma0 and the energy are rounded once and used throughout: the solution is then exact for
    // an initial state moved by a backward error of relative size `backward` (the energy's rounding
    // moves the speed by (|v0|^2 / 2 + mu / r0) / |v0|^2 of it). Such a move of the initial state
    // changes the matrix by about its own size times as much: a term backward * size below. The
    // quantities formed from them (a, e_s, e_c, n, ...) are then rounded afresh, each use
    // inconsistently with the others, and those roundings are followed through the formulas.
    const double backward = 3.0 * energy_terms / std::max(v0_squared, potential) + 5.0;
    const double energy_rel = 2.0;
    const double a_rel = energy_rel + 2.0;
    const Bound one = exact(1.0);
    const Bound r0b{r0, r0};
    const Bound inv_r0 = reciprocal(r0b);
    const Bound sigma{std::fabs(p.sigma0), std::fabs(p.sigma0)};
    const Bound ab{a_abs, a_rel * a_abs};
    const Bound inv_a = reciprocal(ab);
    const Bound sqa{sqrt_a, (0.5 * a_rel + 1.0) * sqrt_a};
    const Bound inv_sqa = reciprocal(sqa);
    const Bound e_s = settle(sigma * inv_sqa, p.sigma0_over_sqrt_abs_a);
    const Bound e_c = settle(one + r0b * inv_a, p.one_minus_r0_over_a);
    const Bound r0_minus_a = settle(r0b + ab, r0 - p.semi_major_axis);

    // Mean-anomaly difference: t n with n = sqrt(mu / |a|^3) carries 1.5 times the error of a.
    const double inverse_motion = a_abs * sqrt_a * inv_sqrt_mu;  // 1 / n
    const double mean_raw = std::fabs(time) / inverse_motion;
    const double mean_error = mean_raw * (1.5 * a_rel + 3.0) + 8.0;

    const double delta = std::fabs(p.delta_anomaly);
    const double one_minus = std::fabs(1.0 - cos_d);
    const Bound s0 = rounded(sin_d);
    const Bound omc0{one_minus, std::fabs(cos_d) + one_minus};
    // The derivative D of the Kepler residual at the solution, recomputed as the partials do.
    const double derivative = p.semi_major_axis > 0.0
                                  ? (p.sigma0_over_sqrt_abs_a * sin_d + 1.0 - p.one_minus_r0_over_a * cos_d)
                                  : (p.sigma0_over_sqrt_abs_a * sin_d + p.one_minus_r0_over_a * cos_d - 1.0);
    if (!(std::fabs(derivative) > 0.0))
        return std::numeric_limits<double>::infinity();
    const Bound residual = (Bound{mean_raw, mean_error} + rounded(delta)) + (e_s * omc0 + e_c * s0);
    // Newton leaves the anomaly difference off by the rounding of the residual over D, plus its
    // step test. An anomaly difference that is off is the exact one of another time: t moves by
    // that error times dt/d(anomaly) = D / n. Moving the end of the arc moves the matrix by
    // dt A(t) Phi, A the variational matrix [[0, I], [-mu / r^3 (I - 3 r r^T / r^2), 0]]: an entry of
    // A Phi in the scaled units is at most max(|v0| / |r0|, 3.1 mu |r0| / (r^3 |v0|)) times the
    // largest of Phi (3.1 = GRAVITY_GRADIENT_ROW_SUM, the largest row sum of the gradient). This error
    // is therefore taken as such, not as a rounding of every sin and cos of the anomaly (their
    // moves are one motion along the orbit and cancel as the exact terms do).
    const double time_error =
        (residual.e + 4.0 * std::max(delta, 1.0) * std::fabs(derivative)) * inverse_motion;


    const Bound sb = s0;
    const Bound cb = rounded(cos_d);
    const Bound omc{one_minus, (cb.e + one_minus)};
    const Bound d_b = settle((e_s * sb + one) + e_c * cb, derivative);
    const Bound inv_d = reciprocal(d_b);
    const Bound sig_sqa = sigma * sqa;
    const Bound rb = settle((ab + r0_minus_a * cb) + sig_sqa * sb, p.final_radius);
    const Bound inv_r = reciprocal(rb);
    const double flow =
        std::max(speed * inv_length, GRAVITY_GRADIENT_ROW_SUM * mu * length * (inv_r.v * inv_r.v) * inv_r.v * inv_speed);
    const double arc_end = time_error * flow;
    const Bound fb = settle(one + (ab * inv_r0) * omc, p.f);
    const Bound gb = settle((r0b * sqa) * sb + (sigma * ab) * omc, p.g * sqrt_mu);  // sqrt(mu) G
    const Bound fdb = settle(sqa * sb * inv_r0 * inv_r, p.f_dot * inv_sqrt_mu);  // Fdot / sqrt(mu)
    const Bound gdb = settle(one + (ab * inv_r) * omc, p.g_dot);
    const Bound one_minus_f = settle(one + fb, 1.0 - p.f);

    // The bounding column.
    const Bound d_r0{r0, r0};
    const double sigma_step = r0 * speed * inv_sqrt_mu;
    const Bound d_sigma{sigma_step, 2.0 * sigma_step};
    const double energy_step = std::max(potential, speed * speed);
    const Bound d_energy{energy_step, 4.0 * energy_step};
    const double da_coefficient = mu / (2.0 * (p.energy * p.energy));
    const Bound d_a = Bound{da_coefficient, (2.0 * energy_rel + 3.0) * da_coefficient} * d_energy;
    const Bound d_e_c = (r0b * inv_a * inv_a) * d_a + d_r0 * inv_a;
    const Bound d_dm = (1.5 * exact(time * sqrt_mu)) * (inv_a * inv_a * inv_sqa) * d_a;
    const Bound d_e_s = d_sigma * inv_sqa + (0.5 * (sigma * inv_a * inv_sqa)) * d_a;
    const Bound d_delta = ((sb * d_e_c + d_dm) + omc * d_e_s) * inv_d;
    const Bound d_r = ((sqa * sb) * d_sigma + cb * d_r0) + ((omc + 0.5 * (sigma * sb * inv_sqa)) * d_a) +
                      (sig_sqa * cb + r0_minus_a * sb) * d_delta;
    const Bound d_f = ((ab * omc * inv_r0 * inv_r0) * d_r0 + (omc * inv_r0) * d_a) + (ab * inv_r0 * sb) * d_delta;
    const Bound d_g = ((0.5 * (r0b * sb * inv_sqa)) * d_a + (sqa * sb) * d_r0) + (r0b * sqa * cb) * d_delta +
                      (one_minus_f * (sigma * d_r0 + r0b * d_sigma) + (r0b * sigma) * d_f);  // sqrt(mu) dG
    const Bound d_fd = ((sqa * sb * inv_r * inv_r0 * inv_r0) * d_r0 + (sqa * cb * inv_r0 * inv_r) * d_delta) +
                       ((0.5 * (sb * inv_sqa * inv_r0 * inv_r)) * d_a + (sqa * sb * inv_r * inv_r * inv_r0) * d_r);
    const Bound d_gd = ((omc * inv_r) * d_a + (ab * omc * inv_r * inv_r) * d_r) + (ab * inv_r * sb) * d_delta;

    // Entries in the units of the initial state: a position row divides by |r0|, a velocity row
    // by |v0|; |r0_i| <= |r0|, |v0_i| <= |v0|.
    const double g_scale = speed * inv_sqrt_mu;  // v0_i dG = v0_i (sqrt(mu) dG) / sqrt(mu)
    const double fd_scale = length * sqrt_mu;  // r0_i dFdot = r0_i sqrt(mu) d(Fdot / sqrt(mu))
    const double upper = ((length * d_f.e + g_scale * d_g.e) + 2.0 * (length * d_f.v + g_scale * d_g.v) +
                          std::max(length * (fb.e + fb.v), g_scale * (gb.e + gb.v))) *
                         inv_length;
    const double lower = ((fd_scale * d_fd.e + speed * d_gd.e) + 2.0 * (fd_scale * d_fd.v + speed * d_gd.v) +
                          std::max(fd_scale * (fdb.e + fdb.v), speed * (gdb.e + gdb.v))) *
                         inv_speed;
    const double common = backward * size + arc_end;
    const double envelope = ROUNDING * (std::max(upper, lower) / size + common);
    if (resolved(envelope) && !block_error) return envelope;

    // The bounding column ignores the signs with which the steps of one column move r0, sigma0
    // and the energy, and their moves of a, e_s, e_c, ... largely cancel in the partials (far out
    // on a hyperbola e_s and e_c move together). Where it does not pass, the partials run again
    // column by column with their actual values and running error bounds, and the entries of the
    // matrix are bounded one by one (out of line: ordinary arcs pass the bounding column).
    const auto signed_bound = [](double value, const Bound& b) { return Tracked{value, b.e}; };
    const ColumnStage stage{
        SolutionOf<Tracked>{signed_bound(r0, r0b), signed_bound(p.final_radius, rb),
                            Tracked{p.energy, std::fabs(p.energy)}, signed_bound(p.sigma0, sigma),
                            signed_bound(p.semi_major_axis, ab), signed_bound(p.sigma0_over_sqrt_abs_a, e_s),
                            signed_bound(p.one_minus_r0_over_a, e_c), signed_bound(p.f, fb), signed_bound(sin_d, sb),
                            signed_bound(cos_d, cb)},
        gb.e, fdb.e, gdb.e, sqrt_mu, inv_length, inv_speed, derivative, inverse_motion, inv_r.v, common};
    if (!block_error) return column_error(p, stage, state, time, mu, length, speed, size);
    BlockSizes entries{{0.0, 0.0, 0.0, 0.0}};
    const double bound = column_error(p, stage, state, time, mu, length, speed, size, &entries);
    // The end of the arc, moved by dt, moves the matrix by dt A Phi; in the scaled units the position
    // rows by dt (|v0| / |r0|) times the velocity rows of the same columns, the velocity rows by
    // dt (|r0| / |v0|) times G, the gravity gradient mu / r^3 (I - 3 u u^T), applied to the position
    // rows: an entry of G x is at most GRAVITY_GRADIENT_ROW_SUM mu / r^3 times the largest of x.
    // Block by block this replaces the bound of `flow` on the whole matrix: near the pericentre of
    // a nearly rectilinear orbit G is large, but it acts only on the position rows, which are small
    // there beside the velocity rows.
    const double ratio = speed * inv_length;
    const double gradient = GRAVITY_GRADIENT_ROW_SUM * mu * (inv_r.v * inv_r.v) * inv_r.v * (length * inv_speed);
    const double scaled_blocks[4] = {blocks->b[0], blocks->b[1] * ratio, blocks->b[2] / ratio, blocks->b[3]};
    const double moved[4] = {time_error * ratio * scaled_blocks[2], time_error * ratio * scaled_blocks[3],
                             time_error * gradient * scaled_blocks[0], time_error * gradient * scaled_blocks[1]};
    // Each block's bound is also at most the bound of every entry (either stage's, times the size).
    const double uniform = std::min(envelope, bound) * size;
    for (std::size_t b = 0; b < 4; ++b)
        block_error->b[b] = std::min(ROUNDING * ((entries.b[b] + backward * size * size) + moved[b]), uniform);
    return bound;
}


// A first test of ordinary ellipses (e up to 0.65), formed inline from few products: an upper
// bound of the envelope of difference_form_error (its bounding column), so that where it passes
// that envelope passes too and is what difference_form_error returns.
// The envelope is built from magnitudes and error bounds by + and * of non-negative numbers and by
// reciprocals, so it grows with each magnitude it is given and falls with the magnitude each
// reciprocal is taken of. In units a = mu = 1 (the envelope is a ratio; every term of it is
// homogeneous in length and time) the gates below bound them all: r0 and r in [1 - k, 1 + k]
// (k = 0.65; so a / r0, a / r <= 1 / (1 - k)), the Kepler derivative D >= 1 - k, |e_s|, |e_c|,
// |r0 - a| <= k, |sigma0| <= 1, |v0|^2 in [(1 - k) / (1 + k), (1 + k) / (1 - k)] (0.1% slack),
// |sin|, |cos| <= 1, 0 <= 1 - cos <= 2, |D| <= 3, |F|, |Gdot| <= 1 + 2 / (1 - k),
// |1 - F| <= 2 / (1 - k), |sqrt(mu) G| <= 1 + k + 2, |Fdot / sqrt(mu)| <= 1 / (1 - k)^2, the
// coefficient mu / (2 energy^2) = 2 a^2 / mu <= 2.01, backward <= 3 * 1.5 + 5 < 10, max(x, y)
// <= x + y and max(delta, 1) <= delta + 1. Run through the envelope's own formulas with these
// bounds, the envelope's two parts are polynomials of degree one, with N = |t| n the mean-anomaly
// difference and delta = |dE|:
//   max(upper, lower) <= 1.15e7 + 4.5e6 N,   arc_end <= 1.46e4 + 2.86e3 N + 3.89e3 delta,
//   envelope <= 2^-52 ((1.15e7 + 4.5e6 N) / size + 10 size + arc_end)
// (arc_end = time_error flow with time_error <= 54.7 + 11 N + 15 delta and flow <= 3.1 (1 + k) /
// ((1 - k)^3 sqrt 0.212) = 259.1, 3.1 the gradient's row sum GRAVITY_GRADIENT_ROW_SUM)
// (coefficients rounded up; the 1.01 below covers the rounding of the bound and of the values the
// gates compare). Infinite where a gate fails: the full estimate then decides.
inline double ellipse_first_bound(const LagrangianPropagation& p, const PartialFactors<double>& factors,
                                  const Vec6& state, double time, double mu, double size, double sin_d,
                                  double cos_d) {
    constexpr double k = 0.65;
    const double a = p.semi_major_axis;
    const double r0 = p.initial_radius;
    const double r = p.final_radius;
    const double lo = (1.0 - k) * a;
    const double hi = (1.0 + k) * a;
    const double e_s = p.sigma0_over_sqrt_abs_a;
    const double e_c = p.one_minus_r0_over_a;
    const double derivative = e_s * sin_d + 1.0 - e_c * cos_d;
    const double v0_squared_a = ((state[3] * state[3] + state[4] * state[4]) + state[5] * state[5]) * a;
    if (!(r0 >= lo && r0 <= hi && r >= lo && r <= hi && derivative >= 1.0 - k && std::fabs(e_s) <= k &&
          std::fabs(e_c) <= k && v0_squared_a >= 0.212 * mu && v0_squared_a <= 4.718 * mu))
        return std::numeric_limits<double>::infinity();
    const double w = a * factors.sqrt_abs_a;                        // a^1.5, N = |t| sqrt(mu) / w
    const double tm = std::fabs(time) * factors.sqrt_mu;
    const double delta_w = std::fabs(p.delta_anomaly) * w;
    const double columns = 1.15e7 * w + 4.5e6 * tm;                 // max(upper, lower) w
    const double arc_end = (1.46e4 * w + 2.86e3 * tm) + 3.89e3 * delta_w;  // arc_end w
    return (1.01 * ROUNDING) * ((columns + arc_end * size) / (w * size) + 10.0 * size);
}


// The verdict on partials that do not pass their estimate, judged block by block (each block
// against its own bound), which the hand-over takes after Reynolds' matrix of the arc.
//
// A start far below the circular speed is judged once more in units of |r0| and the circular speed
// sqrt(mu / |r0|). In units of |v0| the velocity-position block is |r0| / |v0| times its entries and
// makes the size, and the backward term (a move of the initial state by `backward` units of 2^-52
// moves the matrix by about that times its size, times its size) squares that ratio, though such a
// move of the state moves the block's entries by that ratio once: a fall from 1e-122 of the circular
// speed through the pericentre, whose partials are within 1.6e-16, was bounded by 1e108. (A move of
// its state by 8 units of 2^-52 moves its matrix by up to 2.3e-15 of its size, against 9.4e-15 of the
// backward term in the circular units, carried back.) A block's entries and the bound of its entries
// scale alike between the units: the position-velocity block by |v0| / sqrt(mu / |r0|) into those
// of |v0|, the velocity-position block by its inverse, the others not at all; the promise is then
// judged there, as ever. The bounding column takes a velocity step of the speed unit, which must not
// lie below |v0| (it moves the energy by |v0| times the step, at most the larger of mu / |r0| and the
// step's square): the circular speed serves where |v0| lies below it.
[[gnu::noinline]] DifferenceVerdict partials_not_passed(const LagrangianPropagation& p,
                                                        const PartialFactors<double>& factors, const Vec6& state,
                                                        double time, double mu, double length, double speed,
                                                        double size, const BlockSizes& blocks, double sin_d,
                                                        double cos_d, const Mat6& stm) {
    BlockSizes block_error{};
    difference_form_error(p, factors, state, time, mu, length, speed, size, sin_d, cos_d, &blocks, &block_error);
    if (block_resolved(block_error, stm, state, mu)) return DifferenceVerdict::passed_by_block;
    const double circular = std::sqrt(mu / length);
    if (!(speed < circular)) return DifferenceVerdict::not_passed;
    BlockSizes slow_error{};
    difference_form_error(p, factors, state, time, mu, length, circular, scaled_size(blocks, length, circular), sin_d,
                          cos_d, &blocks, &slow_error);
    slow_error.b[1] = slow_error.b[1] * (speed / circular);
    slow_error.b[2] = slow_error.b[2] * (circular / speed);
    return block_resolved(slow_error, stm, state, mu) ? DifferenceVerdict::passed_by_block
                                                      : DifferenceVerdict::not_passed;
}

}  // namespace

Result<DifferenceVerdict> transition::difference_form_matrix(const Vec6& state, double time, double mu,
                                                             LagrangianPropagation& p, Mat6& stm, bool safeguarded) {
    ORVIK_CHECK(propagate_lagrangian_into(state, time, mu, p, safeguarded));
    if (time == 0.0) {
        stm = identity6();
        return DifferenceVerdict::passed;
    }
    // An infinite semi-major axis marks the near-parabolic band of the states (|energy| r0 / mu
    // below 1e-3), propagated by universal variables. The difference-form matrix below cannot
    // serve there: its coefficients carry a / r0 = mu / (2 |energy| r0), which magnifies the
    // rounding of 1 - cos dE and of the anomaly solution; against a 60-digit finite-difference
    // matrix it is off by up to 3.1e-7 at measures from 3e-4 and its iteration fails to converge
    // in cases up to 2.6e-4. Outside the states' band the difference form is off by up to 1.3e-8
    // (measures 1.1e-3 to 1.3e-3) and within 8.9e-10 from 2.6e-3 on.
    // States handed over to another closed form (coefficients false: the band above, and arcs the
    // difference form cannot resolve) have no difference-form solution to differentiate: the
    // hand-over gives Reynolds' matrix of the arc. A state of exactly zero energy (as computed) is
    // refused as the parabolic limit.
    if (!p.coefficients || !std::isfinite(p.semi_major_axis)) {
        if (p.energy == 0.0)
            return CoreError::invalid_argument("state", "the Lagrangian STM is undefined at the exact parabolic limit");
        return DifferenceVerdict::handed_over;
    }

    // The partials and their estimate take da / d(energy) = mu / (2 energy^2), whose square can leave
    // double's range where the state's own guards (on mu / |a|^3, mu |a| and r0 r) pass: on a fast
    // hyperbola given with a large mu (energy beyond 2^512) it overflows, the coefficient and its
    // bound are both 0, and every column loses its moves through the energy unseen. Out of its normal
    // range the arc leaves the caller's range: in its own units the square is far inside it (there the
    // state's guards refuse long before: |a|^3 >= mu / 2^1024 bounds energy^2 by mu^(4/3) 2^681).
    if (!in_normal_range(p.energy * p.energy))
        return CoreError::overflow("state_transition_matrix_lagrangian");

    const bool elliptic = p.semi_major_axis > 0.0;
    const double sin_d = elliptic ? std::sin(p.delta_anomaly) : std::sinh(p.delta_anomaly);
    const double cos_d = elliptic ? std::cos(p.delta_anomaly) : std::cosh(p.delta_anomaly);
    const SolutionOf<double> solution{p.initial_radius, p.final_radius,     p.energy, p.sigma0, p.semi_major_axis,
                                      p.sigma0_over_sqrt_abs_a, p.one_minus_r0_over_a, p.f, sin_d, cos_d};
    const PartialFactors<double> factors = partial_factors(solution, time, mu);
    // Column by column; any non-finite entry gives the same Overflow.
    for (std::size_t j = 0; j < 6; ++j) {
        const PartialsOf<double> d = lagrangian_partials(solution, factors, state, j);
        for (std::size_t i = 0; i < 3; ++i) {
            const double r0i = state[i];
            const double v0i = state[i + 3];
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
            stm[i][j] = upper;
            stm[i + 3][j] = lower;
        }
    }
    const double length = p.initial_radius;
    const double speed = speed_unit(state, length, mu);
    const BlockSizes blocks = block_sizes(stm);
    const double size = scaled_size(blocks, length, speed);
    // Ordinary ellipses pass a first test that bounds the estimate from above; the estimate itself
    // decides where it does not.
    if (elliptic && resolved(ellipse_first_bound(p, factors, state, time, mu, size, sin_d, cos_d)))
        return DifferenceVerdict::passed;
    const double error = difference_form_error(p, factors, state, time, mu, length, speed, size, sin_d, cos_d);
    if (resolved(error)) return DifferenceVerdict::passed;
    // Where the partials do not pass, the hand-over tries Reynolds' matrix of the arc before the
    // partials judged block by block (out of line: ordinary arcs pass above).
    return partials_not_passed(p, factors, state, time, mu, length, speed, size, blocks, sin_d, cos_d, stm);
}

}  // namespace orvik
