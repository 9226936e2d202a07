// Reynolds' form of the transition matrix, Y(t) Y(0)^-1 from the fundamental matrix of the
// initial and final states: its inverse by elimination, its error estimate, its computation in
// units of the initial state and in quadruple precision.
#include "reynolds.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <type_traits>
#include <utility>

#include "../../math/finite.hpp"
#include "../../math/quad.hpp"
#include "closed_forms.hpp"
#include "matrix_hand_over.hpp"
#include "propagation.hpp"
#include "reynolds_form.hpp"

namespace orvik {

using namespace transition;

namespace {

constexpr double PIVOT_THRESHOLD = 0x1p-52;  // 2.220446049250313e-16, absolute


// Bounds on the sizes, before cancellation, of the entries of the fundamental matrix Y(r, v, t)
// (reynolds_fundamental_matrix) in its position rows [0] and velocity rows [1], column by column:
// the rotations are the components themselves; -N rho = -(r x (v x rho) + h x rho) sums terms up
// to |r| |v| |rho| each (h = r x v itself cancels when r and v are nearly parallel), L rho =
// k r x (r x rho) - v x (v x rho) terms up to (k |r|^2 + |v|^2) |rho|; the last column is
// 1.5 t v - r and 0.5 v - 1.5 t k r.
struct FundamentalSizes {
    double rows[2][6];
};

FundamentalSizes fundamental_sizes(double r, double v, double rho, double sigma, double t, double mu) {
    const double k = mu / (r * (r * r));
    const double n = 3.0 * (r * v);
    const double l = 2.0 * (k * (r * r) + v * v);
    const double at = std::fabs(t);
    return FundamentalSizes{{{r, r, r, n * rho, n * sigma, 1.5 * at * v + r},
                             {v, v, v, l * rho, l * sigma, 0.5 * v + 1.5 * at * k * r}}};
}

// The rounding of Reynolds' matrix per entry of Y, in units of the rounding unit `unit` (2^-52, or
// quad's) and of the entry's size before cancellation (fundamental_sizes), by row block (position,
// velocity) and column; first order, u = unit / 2 the unit roundoff.
// - Y(t) X: each entry of the product is a chain of six fused multiply-adds (in quad a product and
//   a sum apart), off by at most u (|s_1| + ... + |s_6|) <= 6 u sum_k |Y_ik| |X_kj|: 3 units.
// - Y(t) from a final state off by one unit (position over |r|, velocity over |v|): the rotation
//   columns and 1.5 t v - r move by one unit of their sizes; -N rho (N bilinear in r and v, of
//   norm at most 2 |r| |v| per unit of each) by 4 |r| |v| |rho| against the size 3 |r| |v| |rho|:
//   4/3; L rho by 3 (k = mu / r^3) + 2 units of k |r|^2 |rho| and 2 of |v|^2 |rho| against
//   2 (k |r|^2 + |v|^2) |rho|: 2.5; 0.5 v - 1.5 t k r by 2 (the gradient k (I - 3 u u^T), of
//   norm 2 k).
// - Y's own rounding: the rotations are copies (none); 1.5 t v_i - r_i takes 3 u of 1.5 |t| |v_i|
//   and u of the result: 1.5 units; k is formed to 10.5 u (the sum of squares 3 u, its root 2.5 u,
//   the cube 9.5 u, the quotient), so 0.5 v_i - 1.5 t k r_i takes 14.5 u of its size: 7.25 units;
//   N = P Q + [h x] (cross-product matrices; a diagonal entry of P Q sums two products, the others
//   are one; h = r x v) and its product with rho (two sums of three products) take at most
//   11 u |r| |v| |rho| (the largest over the directions of r, v and rho of their terms, entry by
//   entry), 11/6 units of 3 |r| |v| |rho|; L = k P P - Q Q with rho, 17.5 u of k |r|^2 |rho| (k's
//   10.5 u among them) and 6 u of |v|^2 |rho|: 4.375 units of 2 (k |r|^2 + |v|^2) |rho|. (The
//   rounding of rho and sigma themselves is none: -N w, L w is the flow of w . A, A the
//   Laplace-Runge-Lenz vector, for any constant w, and Y(t) and Y(0) take the same rho and sigma.)
// Together, for Y(t) X: 4, 4, 4, 3 + 4/3 + 11/6, the same, 3 + 1 + 1.5 (position rows) and 4, 4, 4,
// 3 + 2.5 + 4.375, the same, 3 + 2 + 7.25 (velocity rows), rounded up below. For Y(0) X - I, as
// rounded (the residual: six products and six sums, 3 units, the same way) plus Y(0)'s own rounding
// at t = 0 from the exact initial state (its last column is then exact): 3 and 3 + 11/6, 3 and
// 3 + 4.375.
constexpr double PRODUCT_ROUNDING[2][6] = {{4.0, 4.0, 4.0, 6.25, 6.25, 5.5}, {4.0, 4.0, 4.0, 10.0, 10.0, 12.25}};
constexpr double RESIDUAL_ROUNDING[2][6] = {{3.0, 3.0, 3.0, 5.0, 5.0, 3.0}, {3.0, 3.0, 3.0, 7.5, 7.5, 3.0}};

// y_0 and x in the precision they were formed in (double or quad), `unit` its rounding unit.
template <class M>
ReynoldsError reynolds_error(const Mat6& phi, const M& y_0, const M& x, const Vec6& initial, const Vec6& final,
                      double time, double mu, double length, double speed, double size, double unit = ROUNDING,
                      BlockSizes* blocks = nullptr) {
    using T = std::remove_cvref_t<decltype(x[0][0])>;
    const double d[6] = {length, length, length, speed, speed, speed};
    const double r0 = std::sqrt((initial[0] * initial[0] + initial[1] * initial[1]) + initial[2] * initial[2]);
    const double v0 = std::sqrt((initial[3] * initial[3] + initial[4] * initial[4]) + initial[5] * initial[5]);
    const double r1 = std::sqrt((final[0] * final[0] + final[1] * final[1]) + final[2] * final[2]);
    const double v1 = std::sqrt((final[3] * final[3] + final[4] * final[4]) + final[5] * final[5]);
    const double rho = std::sqrt(r0 / mu);
    const double sigma = r0 * v0 / mu;
    const FundamentalSizes yt = fundamental_sizes(r1, v1, rho, sigma, time, mu);
    const FundamentalSizes y0 = fundamental_sizes(r0, v0, rho, sigma, 0.0, mu);
    // The sizes of Y's entries weighted by their rounding (in units of `unit`).
    double wt[2][6], w0[2][6];
    for (std::size_t b = 0; b < 2; ++b)
        for (std::size_t k = 0; k < 6; ++k) {
            wt[b][k] = PRODUCT_ROUNDING[b][k] * yt.rows[b][k];
            w0[b][k] = RESIDUAL_ROUNDING[b][k] * y0.rows[b][k];
        }
    // zt[b][j] and z0[b][j]: (W |X| D) in row block b (position, velocity) and column j, W the
    // weighted sizes of Y(t) and of Y(0).
    double zt[2][6] = {};
    double z0[2][6] = {};
    for (std::size_t k = 0; k < 6; ++k)
        for (std::size_t j = 0; j < 6; ++j) {
            const double xkj = std::fabs(static_cast<double>(x[k][j])) * d[j];
            for (std::size_t b = 0; b < 2; ++b) {
                zt[b][j] += wt[b][k] * xkj;
                z0[b][j] += w0[b][k] * xkj;
            }
        }
    double cancellation = 0.0;
    // g[m] = the largest (|R| + unit W0 |X|) D entry of row m.
    double g[6];
    double rows[6];
    for (std::size_t j = 0; j < 6; ++j) cancellation = std::max(cancellation, std::max(zt[0][j] / length, zt[1][j] / speed));
    for (std::size_t m = 0; m < 6; ++m) {
        // Row m of Y(0) X - I, each entry summed over k in order (the rows of X side by side).
        T residual[6] = {};
        residual[m] = -1.0;
        for (std::size_t k = 0; k < 6; ++k)
            for (std::size_t n = 0; n < 6; ++n) residual[n] += y_0[m][k] * x[k][n];
        double largest = 0.0;
        double row = 0.0;
        for (std::size_t n = 0; n < 6; ++n) {
            const double entry = std::fabs(static_cast<double>(residual[n])) * d[n] + unit * z0[m < 3 ? 0 : 1][n];
            largest = std::max(largest, entry);
            row += entry;
        }
        g[m] = largest;
        rows[m] = row / d[m];
    }
    // Phi - Phi_exact = Phi (I + R)^-1 R exactly: with S = D^-1 R D and rho = ||S|| (largest row sum),
    // (I + S)^-1 S = S - S (I + S)^-1 S, whose entries in row m are at most s_m + rho_m s / (1 - rho)
    // (s_m the largest of row m, s the largest of all): the second-order part, and no bound where
    // rho >= 1 (the computed inverse is not an inverse of Y(0) at all).
    {
        double rho = 0.0, s = 0.0;
        for (std::size_t m = 0; m < 6; ++m) rho = std::max(rho, rows[m]), s = std::max(s, g[m] / d[m]);
        if (!(rho < 0.5)) {
            constexpr double unbounded = std::numeric_limits<double>::infinity();
            if (blocks)
                for (std::size_t k = 0; k < 4; ++k) blocks[0].b[k] = blocks[1].b[k] = unbounded;
            return ReynoldsError{0.0, unbounded};
        }
        const double second = s / (1.0 - rho);
        for (std::size_t m = 0; m < 6; ++m) g[m] += d[m] * (rows[m] * second);
    }
    double conditioning = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
        double sum = 0.0;
        for (std::size_t m = 0; m < 6; ++m) sum += std::fabs(phi[i][m]) * g[m];
        conditioning = std::max(conditioning, sum / d[i]);
    }
    if (blocks) {
        // Both parts by block, in the scaled units and not relative to the size (block_resolved):
        // the cancellation of row block b and column block c, the conditioning of row block b.
        for (std::size_t b = 0; b < 2; ++b)
            for (std::size_t c = 0; c < 2; ++c) {
                double cancelled = 0.0;
                double conditioned = 0.0;
                for (std::size_t j = 3 * c; j < 3 * c + 3; ++j) cancelled = std::max(cancelled, zt[b][j] / d[3 * b]);
                for (std::size_t i = 3 * b; i < 3 * b + 3; ++i) {
                    double sum = 0.0;
                    for (std::size_t m = 0; m < 6; ++m) sum += std::fabs(phi[i][m]) * g[m];
                    conditioned = std::max(conditioned, sum / d[i]);
                }
                blocks[0].b[2 * b + c] = unit * cancelled;
                blocks[1].b[2 * b + c] = conditioned;
            }
    }
    cancellation = unit * cancellation;
    return ReynoldsError{cancellation / size, conditioning / size};
}

// Reynolds' formulation runs in double and, where double cannot resolve it, in quad: its vectors
// and matrices over either.
template <class T>
using Vec3Of = std::array<T, 3>;
template <class T>
using Mat3Of = std::array<Vec3Of<T>, 3>;
template <class T>
using Vec6Of = std::array<T, 6>;
template <class T>
using Mat6Of = std::array<Vec6Of<T>, 6>;

inline double fused(double a, double b, double c) { return std::fma(a, b, c); }
// (In quad a product and a sum, rounded apart: software fma is slow and double's bits are not at stake.)
inline quad fused(quad a, quad b, quad c) { return a * b + c; }

// left * right, each entry a chain of fused multiply-adds over k in order, unchecked.
template <class T, std::size_t N>
std::array<std::array<T, N>, N> product(const std::array<std::array<T, N>, N>& left,
                                        const std::array<std::array<T, N>, N>& right) {
    std::array<std::array<T, N>, N> out{};
    for (std::size_t i = 0; i < N; ++i)
        for (std::size_t j = 0; j < N; ++j) {
            T acc = 0.0;
            for (std::size_t k = 0; k < N; ++k) acc = fused(left[i][k], right[k][j], acc);
            out[i][j] = acc;
        }
    return out;
}

template <class T>
Mat3Of<T> cross_matrix(const Vec3Of<T>& w) {
    return Mat3Of<T>{Vec3Of<T>{0.0, -w[2], w[1]}, Vec3Of<T>{w[2], 0.0, -w[0]}, Vec3Of<T>{-w[1], w[0], 0.0}};
}

template <class T>
Vec3Of<T> apply3(const Mat3Of<T>& m, const Vec3Of<T>& v) {
    Vec3Of<T> out{};
    for (std::size_t i = 0; i < 3; ++i) out[i] = (m[i][0] * v[0] + m[i][1] * v[1]) + m[i][2] * v[2];
    return out;
}

template <class T>
Result<Mat6Of<T>> fundamental_matrix(const Vec3Of<T>& r0, const Vec3Of<T>& v0, const Vec3Of<T>& r,
                                     const Vec3Of<T>& v, T t, T mu);
template <class T>
Result<Mat6Of<T>> gauss_jordan_inverse(const Mat6Of<T>& matrix, double pivot_threshold);

// The validation of state_transition_matrix_reynolds, first failure wins: the initial state, time
// and mu as the propagators validate them, then the final state alike.
Status validate_reynolds_inputs(const Vec6& initial_state, const Vec6& final_state, double time, double mu) {
    ORVIK_CHECK(validate_two_body_inputs(initial_state, time, mu));
    ORVIK_CHECK(require_finite(final_state, "state"));
    if (position_at_origin(final_state)) return CoreError::singular_geometry("two_body_propagation");
    return ok_status();
}

Result<ReynoldsMatrix> reynolds_matrix(const Vec6& initial_state, const Vec6& final_state, double time, double mu) {
    ORVIK_CHECK(validate_reynolds_inputs(initial_state, final_state, time, mu));

    const Vec3 r0{initial_state[0], initial_state[1], initial_state[2]};
    const Vec3 v0{initial_state[3], initial_state[4], initial_state[5]};
    const Vec3 r1{final_state[0], final_state[1], final_state[2]};
    const Vec3 v1{final_state[3], final_state[4], final_state[5]};
    // The matrices stay in their results (no copies of 36 entries on the way).
    auto y_t_result = reynolds_fundamental_matrix(r0, v0, r1, v1, time, mu);
    if (!y_t_result.ok()) return std::move(y_t_result).error();
    const Mat6& y_t = *y_t_result;
    auto y_0_result = reynolds_fundamental_matrix(r0, v0, r0, v0, 0.0, mu);
    if (!y_0_result.ok()) return std::move(y_0_result).error();
    const Mat6& y_0 = *y_0_result;
    auto y_0_inverse_result = invert_matrix6(y_0);
    if (!y_0_inverse_result.ok()) return std::move(y_0_inverse_result).error();
    const Mat6& y_0_inverse = *y_0_inverse_result;
    // The product as matrix_multiply_6x6 forms it; its inputs are finite, so it fails exactly
    // where an entry is not.
    const Mat6 phi_value = product(y_t, y_0_inverse);
    if (!all_finite(phi_value)) return CoreError::overflow("state_transition_matrix_reynolds");
    const Mat6* phi = &phi_value;
    const double length = std::sqrt((r0[0] * r0[0] + r0[1] * r0[1]) + r0[2] * r0[2]);
    const double speed = speed_unit(initial_state, length, mu);
    const double size = scaled_size(block_sizes(*phi), length, speed);
    const ReynoldsError error =
        reynolds_error(*phi, y_0, y_0_inverse, initial_state, final_state, time, mu, length, speed, size);
    return ReynoldsMatrix{*phi, error, length, speed};
}

}  // namespace

namespace {

// A state in units of length (its position) and speed (its velocity): scale = the length three
// times, then the speed three times.
Vec6 in_units(const Vec6& state, const double* scale) {
    Vec6 out{};
    for (std::size_t i = 0; i < 6; ++i) out[i] = state[i] / scale[i];
    return out;
}

}  // namespace

// Reynolds' matrix computed in units of the initial radius r0 (`length`) and the speed
// sqrt(mu / r0), then scaled back: in SI units the entries of Y(0) span many decades and its
// pivoted inverse loses up to three more digits (off by up to 5.6e-8 at |energy| r0 / mu = 3.5e-5
// on LEO states). The error estimate is that of the unit computation (the scaling is exact up to
// one rounding per entry).
Result<ReynoldsMatrix> transition::reynolds_in_initial_units(const Vec6& initial_state, double length,
                                                             const Vec6& final_state, double time, double mu) {
    const double speed = std::sqrt(mu / length);
    const double scale[6] = {length, length, length, speed, speed, speed};
    const Vec6 initial = in_units(initial_state, scale);
    const Vec6 final = in_units(final_state, scale);
    ORVIK_TRY(const ReynoldsMatrix unit, reynolds_matrix(initial, final, time / (length / speed), 1.0));
    ReynoldsMatrix out{Mat6{}, unit.error, 0.0, 0.0};  // units unused by its callers
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) out.phi[i][j] = unit.phi[i][j] * scale[i] / scale[j];
    if (!all_finite(out.phi)) return CoreError::overflow("state_transition_matrix_lagrangian");
    return out;
}

// ---- Reynolds' matrix in quadruple precision --------------------------------------------------------
//
// Where double precision cannot resolve Y(t) Y(0)^-1 (Y(0) ill-conditioned near zero energy, the
// product cancelling far along a hyperbola), the same formulas run in quad, in units of the initial
// radius and the circular speed there, and the result is rounded once to double. Its bound: the
// estimate of reynolds_error at quad's unit; the error of the final state it is given, through the
// matrix's own derivatives in that state (central differences in quad, one component at a time:
// sum_k |dPhi / dx_k| dx_k, first order, which is far below the sizes-before-cancellation bound
// where the product cancels); and the final rounding of each entry.
Result<ExtendedReynolds> transition::extended_reynolds(const Vec6& initial_state, double length,
                                                       const quad* final_state, const double* final_error,
                                                       double time, double mu, BlockSizes* block_error) {
    const quad speed = qsqrt(quad(mu) / length);
    const quad scale[6] = {length, length, length, speed, speed, speed};
    Vec6Of<quad> initial{};
    Vec6Of<quad> final{};
    for (std::size_t i = 0; i < 6; ++i) {
        initial[i] = quad(initial_state[i]) / scale[i];
        final[i] = final_state[i] / scale[i];
    }
    const quad t = quad(time) / (quad(length) / speed);
    const Vec3Of<quad> r0{initial[0], initial[1], initial[2]};
    const Vec3Of<quad> v0{initial[3], initial[4], initial[5]};
    auto fundamental_at = [&](const Vec6Of<quad>& end) {
        return fundamental_matrix<quad>(r0, v0, Vec3Of<quad>{end[0], end[1], end[2]},
                                        Vec3Of<quad>{end[3], end[4], end[5]}, t, quad(1));
    };
    ORVIK_TRY(const Mat6Of<quad> y_t, fundamental_at(final));
    ORVIK_TRY(const Mat6Of<quad> y_0, fundamental_matrix<quad>(r0, v0, r0, v0, quad(0), quad(1)));
    ORVIK_TRY(const Mat6Of<quad> x, gauss_jordan_inverse<quad>(y_0, QUAD_EPS));
    const Mat6Of<quad> phi_q = product(y_t, x);
    if (!all_finite(phi_q)) return CoreError::overflow("state_transition_matrix_reynolds");

    Mat6 phi_unit{};
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) phi_unit[i][j] = static_cast<double>(phi_q[i][j]);
    Vec6 initial_d{}, final_d{};
    for (std::size_t i = 0; i < 6; ++i) {
        initial_d[i] = static_cast<double>(initial[i]);
        final_d[i] = static_cast<double>(final[i]);
    }
    const double unit_length = std::sqrt((initial_d[0] * initial_d[0] + initial_d[1] * initial_d[1]) +
                                         initial_d[2] * initial_d[2]);
    const double unit_speed = speed_unit(initial_d, unit_length, 1.0);
    const double size = scaled_size(block_sizes(phi_unit), unit_length, unit_speed);
    if (!(size > 0.0)) return CoreError::overflow("state_transition_matrix_reynolds");
    BlockSizes parts[2];
    const ReynoldsError rounding = reynolds_error(phi_unit, y_0, x, initial_d, final_d, static_cast<double>(t), 1.0,
                                                  unit_length, unit_speed, size, QUAD_EPS,
                                                  block_error ? parts : nullptr);

    // The final state's error: steps of 2^-40 of the final radius and speed, in quad.
    constexpr double STEP = 0x1p-40;
    const double r1 = std::sqrt((final_d[0] * final_d[0] + final_d[1] * final_d[1]) + final_d[2] * final_d[2]);
    const double v1 = std::sqrt((final_d[3] * final_d[3] + final_d[4] * final_d[4]) + final_d[5] * final_d[5]);
    double spread[6][6] = {};
    double worst_ratio = 0.0;  // the largest error over step: the weight of the differences' own rounding
    for (std::size_t k = 0; k < 6; ++k) {
        const double error_k = final_error[k] / static_cast<double>(scale[k]);
        if (!(error_k > 0.0)) continue;
        const double step = STEP * (k < 3 ? r1 : v1);
        if (!(step > 0.0)) return CoreError::overflow("state_transition_matrix_reynolds");
        Vec6Of<quad> up = final, down = final;
        up[k] += step;
        down[k] -= step;
        ORVIK_TRY(const Mat6Of<quad> y_up, fundamental_at(up));
        ORVIK_TRY(const Mat6Of<quad> y_down, fundamental_at(down));
        const Mat6Of<quad> phi_up = product(y_up, x);
        const Mat6Of<quad> phi_down = product(y_down, x);
        const double weight = error_k / (2.0 * step);
        for (std::size_t i = 0; i < 6; ++i)
            for (std::size_t j = 0; j < 6; ++j)
                spread[i][j] += std::fabs(static_cast<double>(phi_up[i][j] - phi_down[i][j])) * weight;
        worst_ratio = std::max(worst_ratio, error_k / step);
    }
    const double d[6] = {unit_length, unit_length, unit_length, unit_speed, unit_speed, unit_speed};
    double moved = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) moved = std::max(moved, spread[i][j] * d[j] / d[i]);
    const double error = rounding.cancellation * (1.0 + 6.0 * worst_ratio) + rounding.conditioning + moved / size +
                         ROUNDING;
    if (block_error) {
        const BlockSizes sizes = block_sizes(phi_unit);
        for (std::size_t b = 0; b < 2; ++b)
            for (std::size_t c = 0; c < 2; ++c) {
                double shifted = 0.0;
                for (std::size_t i = 3 * b; i < 3 * b + 3; ++i)
                    for (std::size_t j = 3 * c; j < 3 * c + 3; ++j) shifted = std::max(shifted, spread[i][j] * d[j] / d[i]);
                const std::size_t k = 2 * b + c;
                // The block's own largest entry in the scaled units (d_j / d_i of the block), for the
                // final rounding of its entries.
                const double block_size = sizes.b[k] * d[3 * c] / d[3 * b];
                block_error->b[k] = parts[0].b[k] * (1.0 + 6.0 * worst_ratio) + parts[1].b[k] + shifted +
                                    ROUNDING * block_size;
            }
    }

    ExtendedReynolds out{Mat6{}, error};
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j)
            out.phi[i][j] = static_cast<double>(phi_q[i][j] * scale[i] / scale[j]);
    if (!all_finite(out.phi)) return CoreError::overflow("state_transition_matrix_reynolds");
    return out;
}

Result<ExtendedReynolds> transition::extended_reynolds_of_arc(const Vec6& initial_state, double length,
                                                              const closed_form::ExtendedState& end, double time,
                                                              double mu, BlockSizes* block_error) {
    const double bound = end.error.relative();
    const quad* q = end.state;
    const double r1 = static_cast<double>(closed_form::norm3(q[0], q[1], q[2]));
    const double v1 = static_cast<double>(closed_form::norm3(q[3], q[4], q[5]));
    const double final_error[6] = {bound * r1, bound * r1, bound * r1, bound * v1, bound * v1, bound * v1};
    return extended_reynolds(initial_state, length, q, final_error, time, mu, block_error);
}

std::optional<Mat6> transition::reynolds_of_extended(const Vec6& initial_state, double length,
                                                     const closed_form::ExtendedState& end, double time, double mu) {
    auto matrix = extended_reynolds_of_arc(initial_state, length, end, time, mu);
    if (matrix.ok() && resolved(matrix->error)) return matrix->phi;
    return std::nullopt;
}

Result<Mat6> reynolds_fundamental_matrix(const Vec3& r0, const Vec3& v0, const Vec3& r, const Vec3& v, double t,
                                         double mu) {
    return fundamental_matrix<double>(r0, v0, r, v, t, mu);
}

namespace {

template <class T>
Result<Mat6Of<T>> fundamental_matrix(const Vec3Of<T>& r0, const Vec3Of<T>& v0, const Vec3Of<T>& r,
                                     const Vec3Of<T>& v, T t, T mu) {
    using Mat3 = Mat3Of<T>;
    using Vec3 = Vec3Of<T>;
    using Mat6 = Mat6Of<T>;
    const Mat3 p = cross_matrix(r);
    const Mat3 q = cross_matrix(v);
    // The products as matrix_multiply_3x3 forms them; a non-finite one leaves a non-finite entry
    // in Y, which fails below with the same Overflow its failure gave.
    const Mat3 m1 = product(p, q);
    const Mat3 m2 = product(p, p);
    const Mat3 m3 = product(q, q);

    const T r0_norm = sqrt_of((r0[0] * r0[0] + r0[1] * r0[1]) + r0[2] * r0[2]);
    const T rho_scale = sqrt_of(mu * r0_norm);
    const Vec3 rho{r0[0] / rho_scale, r0[1] / rho_scale, r0[2] / rho_scale};
    const Vec3 sigma{r0_norm * v0[0] / mu, r0_norm * v0[1] / mu, r0_norm * v0[2] / mu};

    const Vec3 h{r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const Mat3 h_cross = cross_matrix(h);
    Mat3 n{};
    Mat3 l{};
    const T r_norm = sqrt_of(r[2] * r[2] + (r[1] * r[1] + r[0] * r[0]));
    const T k = mu / (r_norm * r_norm * r_norm);
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            n[i][j] = m1[i][j] + h_cross[i][j];
            l[i][j] = k * m2[i][j] - m3[i][j];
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

}  // namespace

namespace {

// The relative departure of a final state from the arc's own (position over |r|, velocity over |v|,
// the larger) plus that state's bound, rounded up: the error the state given carries.
double departure_from(const Vec6& final_state, const quad* q, double bound) {
    quad off[6];
    for (std::size_t k = 0; k < 6; ++k) off[k] = quad(final_state[k]) - q[k];
    const quad r1 = closed_form::norm3(q[0], q[1], q[2]);
    const quad v1 = closed_form::norm3(q[3], q[4], q[5]);
    const quad relative = std::max(closed_form::norm3(off[0], off[1], off[2]) / r1,
                                   closed_form::norm3(off[3], off[4], off[5]) / v1);
    return (static_cast<double>(relative) + bound) * (1.0 + 4.0 * ROUNDING);
}

double departure_from(const Vec6& final_state, const Vec6& other, double bound) {
    quad q[6];
    for (std::size_t k = 0; k < 6; ++k) q[k] = other[k];
    return departure_from(final_state, q, bound);
}

// Above this sensitivity of Reynolds' matrix to its final state, K = the cancellation part of its
// estimate over the rounding unit (a final state off by delta, relative, moves the matrix by up to
// K delta of its size), the state given is measured against the arc before the matrix of double
// precision is returned, and its departure counted. Ordinary orbits stay below 2e3 (measured over
// 9,000 arcs: LEO to GEO ellipses up to 150, Earth escapes over up to three days up to 1.9e3,
// ellipses over 10 to 50 revolutions up to 21); small-body flybys, far hyperbolas and orbits
// next to zero energy reach 1e7 to 1e12, where a state off the arc by a few ulps moves the matrix
// beyond the promise.
constexpr double SENSITIVITY_SCREEN = 0x1p16;

enum class Measured { keep, arc_matrix, further };

}  // namespace

namespace {

// state_transition_matrix_reynolds on validated inputs.
Result<Mat6> reynolds_of_pair(const Vec6& initial_state, const Vec6& final_state, double time, double mu);

// Units of the initial speed, for Reynolds' matrix on an arc whose speed far exceeds the circular
// speed (balanced_units names it): lengths in 2^L as in the arc's own units, times in 2^(L - S),
// S the exponent of the largest velocity component, so that |r0| and |v0| are both of order one.
// The columns of Y grow with the speed ratio 2^s = |v0| / sqrt(mu / |r0|): in units where |r0| is
// 2^a and |v0| is 2^b (mu is then 2^(a + 2b - 2s)), rho = r0 / sqrt(mu |r0|) is of order 2^(s - b),
// sigma = |r0| v0 / mu of 2^(2s - b), N rho of 2^(a + s), L rho of 2^(b + s), N sigma of 2^(a + 2s),
// L sigma of 2^(b + 2s), and the rows of Y(0)^-1 fall as these rise. The larger of sigma and
// L sigma is least at b = 0, N sigma asks a <= 0, and mu, then 2^(a - 2s), stays furthest from
// the bottom of the range at a = 0: here the largest of them is 2^(2s) (Y(t)'s N sigma 2^(2s) times
// |r1| / |r0|), where the arc's own units (b = s) reach 2^(3s) in L sigma and balanced units
// (a = s, b = s / 2) 2^(3s) in N sigma: a near-straight hyperbola with s between about 340 and 500
// is formed here and in neither of those. Exact powers of two that shift with the caller's units as
// the arc's own do (L by k, L - S by m); nothing where mu would fall below double's normal range
// here (s beyond about 511, where sigma leaves the range anyway).
std::optional<closed_form::ArcUnits> speed_units(const Vec6& state, double mu) {
    if (!closed_form::balanced_units(state, mu)) return std::nullopt;
    const double largest = largest_magnitude(&state[0]);
    const double speed = largest_magnitude(&state[3]);
    const int length = std::ilogb(largest), time = length - std::ilogb(speed);
    // mu there is mu 2^(2 T - 3 L), of exponent M + 2 T - 3 L.
    if (std::ilogb(mu) + 2 * time - 3 * length < std::numeric_limits<double>::min_exponent - 1) return std::nullopt;
    return closed_form::ArcUnits{length, time};
}

}  // namespace

Result<Mat6> state_transition_matrix_reynolds(const Vec6& initial_state, const Vec6& final_state, double time,
                                              double mu) {
    constexpr const char* CONTEXT = "state_transition_matrix_reynolds";
    ORVIK_CHECK(validate_reynolds_inputs(initial_state, final_state, time, mu));
    // Across units (closed_forms.hpp), the final state carried with the initial one; last in units
    // of the initial speed, where the formulas of a near-straight hyperbola stay in range longest.
    Result<Mat6> result{Mat6{}};
    Status status = closed_form::across_units<&speed_units>(
        [](const Vec6& initial, const Vec6* final_, double t, double m, Mat6& out) -> Status {
            ORVIK_TRY(out, reynolds_of_pair(initial, *final_, t, m));
            return ok_status();
        },
        [](const Mat6& phi, const Vec6& initial, double m) { return transition::matrix_carried(phi, initial, m, 0); },
        [](Mat6& phi, const closed_form::ArcInUnits& arc, const char* context) {
            return transition::matrix_to_callers(phi, arc, context);
        },
        initial_state, &final_state, time, mu, CONTEXT, *result);
    if (!status.ok()) result = std::move(status).error();
    return result;
}

namespace {

Result<Mat6> reynolds_of_pair(const Vec6& initial_state, const Vec6& final_state, double time, double mu) {
    auto reynolds = reynolds_matrix(initial_state, final_state, time, mu);
    if (!reynolds.ok()) return std::move(reynolds).error();
    // At time zero Y(0) Y(0)^-1 is the identity: formed as at any time (a singular Y(0) is refused
    // alike), and returned exactly, without the rounding of the product.
    if (time == 0.0) return identity6();
    auto passes_with = [&](double state_error) { return resolved(reynolds->error.total(state_error)); };
    if (passes_with(0.0)) {
        if (reynolds->error.cancellation <= SENSITIVITY_SCREEN * ROUNDING) return reynolds->phi;
        // A sensitive matrix: the state given is measured against the arc's own, first from universal
        // variables in double, then in quad, and its departure (with that state's bound) counted. A
        // state rounded from the exact one departs by half an ulp, which the estimate already counts.
        // Where the departure breaks the promise the matrix is the arc's own, from its state in quad.
        // Where the arc cannot be resolved, or the state given is not the arc's (further than 1e-6),
        // the pair is taken as given.
        auto universal = closed_form::route_in_arc_units(&closed_form::universal_route, initial_state, time, mu);
        if (universal.ok() && universal->error.accepted() &&
            passes_with(departure_from(final_state, universal->state, universal->error.relative())))
            return reynolds->phi;
        auto arc = closed_form::extended_universal_safeguarded(initial_state, time, mu);
        if (!(arc.ok() && arc->error.relative() <= closed_form::ACCEPTED_ESTIMATE)) return reynolds->phi;
        const double departure = departure_from(final_state, arc->state, arc->error.relative());
        if (passes_with(departure) || !(departure <= PROMISED_ACCURACY)) return reynolds->phi;
        if (auto matrix = reynolds_of_extended(initial_state, reynolds->length, *arc, time, mu)) return *matrix;
    }
    // In quad. Where the final state given is the arc's own to the closed forms' promise (universal
    // variables in quad agree with it to 1e-6, position over |r| and velocity over |v|, as every
    // state the closed forms return does), Y(t) is formed from their state, which carries only their
    // bound: the error of the state given (its rounding at least) no longer reaches the matrix
    // through Y(0)^-1, which near zero energy magnifies it, and the matrix is the arc's own.
    // Otherwise from the state as given, exact but for its rounding (half an ulp of each component),
    // the error it is taken to carry. First with the arc's state from the first iteration alone (the
    // states these paths have always taken), then, where that does not resolve the arc, from the
    // safeguarded solver.
    auto first = closed_form::extended_universal_first(initial_state, time, mu);
    const bool first_measured = first.ok() && first->error.relative() <= closed_form::ACCEPTED_ESTIMATE;
    // What the arc's state (where it is resolved) says of the state given.
    struct Against {
        bool measured = false;
        bool agrees = false;
        // Where the state given is the arc's (it agrees with it to 1e-6, as a closed form's state does)
        // but may depart from it by more than its rounding: the bound of that departure, component by
        // component (the difference plus the quad state's own bound). A state further off is not the
        // arc's: its pair is taken as given, exact but for its rounding.
        bool departs = false;
        double departure[6] = {};
        double departed = 0.0;  // the same, relative: position over |r|, velocity over |v|
    };
    auto against = [&](const closed_form::ExtendedState* exact) {
        Against out;
        if (!exact) return out;
        out.measured = true;
        const quad* q = exact->state;
        quad off[6];
        for (std::size_t k = 0; k < 6; ++k) off[k] = quad(final_state[k]) - q[k];
        const quad tolerance = PROMISED_ACCURACY;
        const quad r1 = closed_form::norm3(q[0], q[1], q[2]);
        const quad v1 = closed_form::norm3(q[3], q[4], q[5]);
        out.agrees = closed_form::norm3(off[0], off[1], off[2]) <= tolerance * r1 &&
                     closed_form::norm3(off[3], off[4], off[5]) <= tolerance * v1;
        // The state given lies within its difference from the quad state plus that state's bound of
        // the exact one. Where that exceeds half an ulp, the rounding a state given is taken to carry,
        // it is counted: a state within the quad state's own bound of it may still be off the arc by
        // up to that bound, and where the matrix is sensitive to its final state (far along a
        // hyperbola, near the focus) that moves it far.
        const quad bound = exact->error.relative();
        for (std::size_t k = 0; k < 6; ++k) {
            const quad own_bound = bound * (k < 3 ? r1 : v1);
            const quad magnitude = abs_of(off[k]);
            if (out.agrees && magnitude + own_bound > quad(0.5 * ROUNDING * std::fabs(final_state[k])))
                out.departs = true;
            out.departure[k] = static_cast<double>(magnitude + own_bound) * (1.0 + 4.0 * ROUNDING);
        }
        out.departed = departure_from(final_state, q, exact->error.relative());
        return out;
    };
    // The state given, exact but for its rounding, or its departure from the arc counted through
    // the matrix's derivatives where it departs: the matrix of a state off the arc (one from a
    // closed form, within its bound) passes only where that departure keeps the promise.
    auto given = [&](const Against& on) {
        double final_error[6];
        quad final_q[6];
        for (std::size_t k = 0; k < 6; ++k) {
            final_q[k] = final_state[k];
            final_error[k] = 0.5 * ROUNDING * std::fabs(final_state[k]);
        }
        auto extended = extended_reynolds(initial_state, reynolds->length, final_q, final_error, time, mu);
        if (extended.ok() && on.departs) {
            // The matrix itself is the same.
            for (std::size_t k = 0; k < 6; ++k) final_error[k] = std::max(final_error[k], on.departure[k]);
            auto counted = extended_reynolds(initial_state, reynolds->length, final_q, final_error, time, mu);
            if (counted.ok()) {
                extended->error = counted->error;
            } else {
                extended = std::move(counted).error();
            }
        }
        return extended;
    };
    std::optional<Result<ExtendedReynolds>> own;
    const Against on_first = against(first_measured ? &*first : nullptr);
    if (on_first.agrees) {
        own.emplace(extended_reynolds_of_arc(initial_state, reynolds->length, *first, time, mu));
        if (own->ok() && resolved((*own)->error)) return (*own)->phi;
    }
    auto extended = given(on_first);
    const bool given_passes =
        extended.ok() && resolved(extended->error);
    if (given_passes && first_measured) return extended->phi;
    // Where the first iteration did not resolve the arc, the safeguarded solver's state: the state
    // given is measured against it (its departure counted where it departs from the arc by more than
    // its rounding), and where that does not pass, the matrix is the arc's own.
    Against on = on_first;
    if (!first_measured) {
        auto second = closed_form::extended_universal_safeguarded(initial_state, time, mu);
        if (second.ok() && second->error.relative() <= closed_form::ACCEPTED_ESTIMATE) on = against(&*second);
        if (given_passes && !on.departs) return extended->phi;
        if (on.departs) {
            auto counted = given(on);
            if (counted.ok() && resolved(counted->error))
                return counted->phi;
        }
        if (on.agrees) {
            own.emplace(extended_reynolds_of_arc(initial_state, reynolds->length, *second, time, mu));
            if (own->ok() && resolved((*own)->error)) return (*own)->phi;
        }
    }
    // Where the tests above do not pass: Reynolds' matrix in double formed in units of |r0| and |v0|
    // (in the caller's units the position and velocity rows of Y(0) differ in scale by |r0| / |v0|
    // and the elimination's rounding spreads with it). (Not for a state that quad universal variables
    // show is not the arc's: the matrix of such a pair is no arc's matrix.)
    const bool on_the_arc = on.agrees || !on.measured;
    if (on_the_arc) {
        const double length = reynolds->length;
        const double speed = reynolds->speed;
        const double scale[6] = {length, length, length, speed, speed, speed};
        const Vec6 initial = in_units(initial_state, scale);
        const Vec6 final = in_units(final_state, scale);
        auto unit = reynolds_matrix(initial, final, time / (length / speed), mu / (length * (speed * speed)));
        if (unit.ok() && resolved(unit->error.total(on.departs ? on.departed : 0.0))) {
            Mat6 phi{};
            for (std::size_t i = 0; i < 6; ++i)
                for (std::size_t j = 0; j < 6; ++j) phi[i][j] = unit->phi[i][j] * scale[i] / scale[j];
            if (all_finite(phi)) return phi;
        }
    }
    // The other matrix form of the same arc, where the state given is the arc's own (the hand-over).
    if (on_the_arc)
        if (auto lagrangian = lagrangian_matrix_of_arc(initial_state, final_state, time, mu, on.agrees))
            return *lagrangian;
    // Last, where the state given is the arc's (within 1e-6 of universal variables' state in quad),
    // the arc's own matrix from that state with the vector bound of its rounding: far along a nearly
    // parabolic arc the terms of the state cancel, the bound of magnitudes that the quad solvers take
    // lies several times above the vector one, and carried into the matrix it alone can break the
    // margin. From the first iteration or the safeguarded solver, whichever resolves the arc, and
    // judged in units of |r0| and |v0| alone: the same orbit gets the same answer in any units. (Not
    // for a state that the arc's state above already showed is not the arc's.)
    if (on_the_arc) {
        auto arc = closed_form::extended_universal(initial_state, time, mu, true);
        if (arc.ok() && arc->error.relative() <= closed_form::ACCEPTED_ESTIMATE && against(&*arc).agrees) {
            auto matrix = extended_reynolds_of_arc(initial_state, reynolds->length, *arc, time, mu);
            if (matrix.ok() && resolved(matrix->error)) return matrix->phi;
        }
    }
    return CoreError::unresolved("state_transition_matrix_reynolds",
                                 "Y(t) Y(0)^-1 cannot be resolved to 1e-6 in double or quadruple precision (its "
                                 "terms cancel below the rounding of the final state, or Y(0) is ill-conditioned)");
}

}  // namespace

Result<Mat6> invert_matrix6(const Mat6& matrix) {
    // A non-finite entry would come back as NaNs (or as zeros, for 1/inf)
    // reported as success: refuse it, and check the result likewise.
    if (!all_finite(matrix)) return CoreError::non_finite("matrix");
    return gauss_jordan_inverse<double>(matrix, PIVOT_THRESHOLD);
}

namespace {

template <class T>
Result<Mat6Of<T>> gauss_jordan_inverse(const Mat6Of<T>& matrix, double pivot_threshold) {
    using Mat6 = Mat6Of<T>;
    Mat6 a = matrix;
    Mat6 b{};
    for (std::size_t i = 0; i < 6; ++i) b[i][i] = 1.0;
    for (std::size_t i = 0; i < 6; ++i) {
        std::size_t p = i;
        for (std::size_t j = i + 1; j < 6; ++j)
            if (abs_of(a[p][i]) <= abs_of(a[j][i])) p = j;
        if (abs_of(a[p][i]) <= pivot_threshold)
            return CoreError::singular_geometry("state_transition_matrix_reynolds");
        std::swap(a[i], a[p]);
        std::swap(b[i], b[p]);
        const T pivot = a[i][i];
        for (std::size_t c = 0; c < 6; ++c) {
            a[i][c] = a[i][c] / pivot;
            b[i][c] = b[i][c] / pivot;
        }
        for (std::size_t k = 0; k < 6; ++k) {
            if (k == i) continue;
            const T m = a[k][i];
            for (std::size_t c = 0; c < 6; ++c) {
                a[k][c] = a[k][c] - m * a[i][c];
                b[k][c] = b[k][c] - m * b[i][c];
            }
        }
    }
    if (!all_finite(b)) return CoreError::overflow("invert_matrix6");
    return b;
}

}  // namespace

}  // namespace orvik
