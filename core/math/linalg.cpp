/*
 * Checked vector and matrix operations on three-vectors and fixed square matrices. Non-finite
 * inputs fail as NonFinite, naming the argument, and non-finite results fail as Overflow. The
 * batch drivers run these operations per row through run_rows_kernel and run_rows. Each row kernel
 * computes a fully finite row inline with exactly the scalar routine's operations. It hands any
 * other row to the scalar routine, whose error is recorded in the FirstFailure together with that
 * row's index. A library-fma or hardware-fma kernel is picked once per call; both give identical
 * bits.
 */
#include "linalg.hpp"

namespace orvik {

namespace {

// The length of norm and normalize: hypot(hypot(x, y), z).
inline double length(const Vec3& v) { return std::hypot(std::hypot(v[0], v[1]), v[2]); }

}  // namespace

Result<double> dot(const Vec3& left, const Vec3& right) {
    if (!all_finite(left)) return CoreError::non_finite("left");
    if (!all_finite(right)) return CoreError::non_finite("right");
    // The z product is rounded alone, and each fma then adds one more product with a single
    // rounding. The batch kernel repeats this order to get the same bits.
    const double d = std::fma(left[0], right[0], std::fma(left[1], right[1], left[2] * right[2]));
    // Finite inputs can still overflow: components of 1e200 give a product of 1e400, which is
    // infinity.
    if (!std::isfinite(d)) return CoreError::overflow("dot");
    return d;
}

Result<double> norm(const Vec3& vector) {
    if (!all_finite(vector)) return CoreError::non_finite("vector");
    // Nested hypot never squares a component, so the result overflows only when the true length
    // exceeds double's range. For example, 1.5e308 in each component gives infinity.
    const double n = length(vector);
    if (!std::isfinite(n)) return CoreError::overflow("norm");
    return n;
}

Result<Vec3> cross(const Vec3& l, const Vec3& r) {
    if (!all_finite(l)) return CoreError::non_finite("left");
    if (!all_finite(r)) return CoreError::non_finite("right");
    // Each component rounds one product and then fuses the other. When both products overflow, inf
    // - inf gives NaN, which is reported as Overflow.
    const Vec3 c = fused_cross(l, r);
    if (!all_finite(c)) return CoreError::overflow("cross");
    return c;
}

Result<Vec3> normalize(const Vec3& v) {
    if (!all_finite(v)) return CoreError::non_finite("vector");
    const double n = length(v);
    if (!std::isfinite(n)) return CoreError::overflow("norm");
    // Only an all-zero vector has length zero. Any other finite vector passes the check and is
    // divided.
    if (n == 0.0) return CoreError::singular_geometry("normalize");
    return Vec3{v[0] / n, v[1] / n, v[2] / n};
}

Result<Mat3> skew(const Vec3& v) {
    if (!all_finite(v)) return CoreError::non_finite("vector");
    // The matrix is built so that multiplying it by w gives cross(v, w). Negating a finite value
    // cannot overflow, so the result is not checked.
    return Mat3{Vec3{0.0, -v[2], v[1]}, Vec3{v[2], 0.0, -v[0]}, Vec3{-v[1], v[0], 0.0}};
}

namespace {

template <std::size_t N>
Result<std::array<std::array<double, N>, N>> multiply_square(const std::array<std::array<double, N>, N>& left,
                                                             const std::array<std::array<double, N>, N>& right) {
    std::array<std::array<double, N>, N> out{};
    for (std::size_t i = 0; i < N; ++i) {
        for (std::size_t j = 0; j < N; ++j) {
            for (std::size_t k = 0; k < N; ++k) {
                // For each output entry, row i of left and column j of right are checked, left
                // before right at each k. An error therefore names whichever non-finite operand is
                // met first.
                if (!std::isfinite(left[i][k])) return CoreError::non_finite("left");
                if (!std::isfinite(right[k][j])) return CoreError::non_finite("right");
            }
            double acc = 0.0;
            // The products are accumulated from k = 0 with one rounding per step, so the sum
            // depends on this order.
            for (std::size_t k = 0; k < N; ++k) acc = std::fma(left[i][k], right[k][j], acc);
            if (!std::isfinite(acc)) return CoreError::overflow("matrix_multiply");
            out[i][j] = acc;
        }
    }
    return out;
}

}  // namespace

Result<Mat3> matrix_multiply_3x3(const Mat3& left, const Mat3& right) { return multiply_square<3>(left, right); }

Result<Mat6> matrix_multiply_6x6(const Mat6& left, const Mat6& right) { return multiply_square<6>(left, right); }

Result<Vec6> matrix_vector_multiply(const Mat6& matrix, const Vec6& vector) {
    Vec6 out{};
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t k = 0; k < 6; ++k) {
            // This follows the same scheme as multiply_square: row i of the matrix and the whole
            // vector are checked before each output component.
            if (!std::isfinite(matrix[i][k])) return CoreError::non_finite("matrix");
            if (!std::isfinite(vector[k])) return CoreError::non_finite("vector");
        }
        double acc = 0.0;
        for (std::size_t k = 0; k < 6; ++k) acc = std::fma(matrix[i][k], vector[k], acc);
        if (!std::isfinite(acc)) return CoreError::overflow("matrix_vector_multiply");
        out[i] = acc;
    }
    return out;
}

}  // namespace orvik

#include "../batch.hpp"
#include "fma.hpp"

namespace orvik {

namespace {

// Row kernels of the vector batches. A row whose inputs and result are all
// finite is computed here with the same operations, in the same order, as the
// checked routine above; any other row is handed to that routine, which gives
// its error exactly as a scalar call would. fma is exactly rounded whether the
// processor or the C library computes it, so the hardware form gives the same
// bits as std::fma.

struct LibraryFma {
    // The two fma policies. HardwareFma is only instantiated inside functions compiled for the fma
    // target, where __builtin_fma can become the instruction.
    [[gnu::always_inline]] static double fma(double a, double b, double c) { return std::fma(a, b, c); }
};
struct HardwareFma {
    [[gnu::always_inline]] static double fma(double a, double b, double c) { return __builtin_fma(a, b, c); }
};

[[gnu::always_inline]] inline bool finite3(const Vec3& v) {
    // Bitwise & evaluates all three tests without short-circuit branches.
    return std::isfinite(v[0]) & std::isfinite(v[1]) & std::isfinite(v[2]);
}

template <class T>
[[gnu::always_inline]] inline void record(Result<T>&& checked, std::size_t i, T* out, detail::FirstFailure& failure) {
    // On failure, out[i] is left unwritten and the error is recorded together with row i.
    if (checked.ok())
        out[i] = std::move(checked).value();
    else
        failure.record(i, std::move(checked).error());
}

template <class F>
[[gnu::always_inline]] inline void dot_rows(const Vec3* left, const Vec3* right, std::size_t begin, std::size_t end,
                                            double* out, detail::FirstFailure& failure) {
    for (std::size_t i = begin; i < end; ++i) {
        const Vec3& l = left[i];
        const Vec3& r = right[i];
        if (finite3(l) & finite3(r)) {
            // The operand order is the same as in dot, so the inline path and the scalar call
            // return identical bits.
            const double d = F::fma(l[0], r[0], F::fma(l[1], r[1], l[2] * r[2]));
            if (std::isfinite(d)) {
                out[i] = d;
                continue;
            }
        }
        // The row had a non-finite input or result, so dot is called to produce the NonFinite or
        // Overflow error a scalar call would give.
        record(dot(l, r), i, out, failure);
    }
}

template <class F>
[[gnu::always_inline]] inline void cross_rows(const Vec3* left, const Vec3* right, std::size_t begin,
                                              std::size_t end, Vec3* out, detail::FirstFailure& failure) {
    for (std::size_t i = begin; i < end; ++i) {
        const Vec3& l = left[i];
        const Vec3& r = right[i];
        if (finite3(l) & finite3(r)) {
            // This is the same expression as fused_cross, so finite rows match cross bit for bit.
            const Vec3 c{F::fma(l[1], r[2], -(r[1] * l[2])), F::fma(l[2], r[0], -(r[2] * l[0])),
                         F::fma(l[0], r[1], -(r[0] * l[1]))};
            if (finite3(c)) {
                out[i] = c;
                continue;
            }
        }
        record(cross(l, r), i, out, failure);
    }
}

void dot_rows_library(const Vec3* left, const Vec3* right, std::size_t begin, std::size_t end, double* out,
                      detail::FirstFailure& failure) {
    dot_rows<LibraryFma>(left, right, begin, end, out, failure);
}
void cross_rows_library(const Vec3* left, const Vec3* right, std::size_t begin, std::size_t end, Vec3* out,
                        detail::FirstFailure& failure) {
    cross_rows<LibraryFma>(left, right, begin, end, out, failure);
}

#if defined(__x86_64__) || defined(__i386__)
// These are compiled for the fma target and reached only when processor_has_fma reports the
// instruction.
[[gnu::target("fma")]] void dot_rows_hardware(const Vec3* left, const Vec3* right, std::size_t begin,
                                              std::size_t end, double* out, detail::FirstFailure& failure) {
    dot_rows<HardwareFma>(left, right, begin, end, out, failure);
}
[[gnu::target("fma")]] void cross_rows_hardware(const Vec3* left, const Vec3* right, std::size_t begin,
                                                std::size_t end, Vec3* out, detail::FirstFailure& failure) {
    cross_rows<HardwareFma>(left, right, begin, end, out, failure);
}
#else
// Elsewhere the hardware names alias the library kernels, so the selection in the drivers still
// compiles. processor_has_fma is constant false there.
constexpr auto dot_rows_hardware = dot_rows_library;
constexpr auto cross_rows_hardware = cross_rows_library;
#endif

}  // namespace

Result<Rows<double>> dot_batch(std::span<const Vec3> left, std::span<const Vec3> right, std::uint64_t workers) {
    // The spans are paired row by row, so their lengths go through check_paired first.
    ORVIK_CHECK(check_paired(left.size(), right.size()));
    // The kernel is chosen once per call, outside the rows. The lambda captures the pointer and
    // the spans by reference.
    auto* rows = processor_has_fma() ? &dot_rows_hardware : &dot_rows_library;
    return run_rows_kernel<double>(
        left.size(), workers, [&](std::size_t begin, std::size_t end, double* out, detail::FirstFailure& failure) {
            rows(left.data(), right.data(), begin, end, out, failure);
        });
}

Result<Rows<Vec3>> cross_batch(std::span<const Vec3> left, std::span<const Vec3> right, std::uint64_t workers) {
    ORVIK_CHECK(check_paired(left.size(), right.size()));
    auto* rows = processor_has_fma() ? &cross_rows_hardware : &cross_rows_library;
    return run_rows_kernel<Vec3>(
        left.size(), workers, [&](std::size_t begin, std::size_t end, Vec3* out, detail::FirstFailure& failure) {
            rows(left.data(), right.data(), begin, end, out, failure);
        });
}

Result<Rows<double>> norm_batch(std::span<const Vec3> rows, std::uint64_t workers) {
    return run_rows_kernel<double>(
        rows.size(), workers, [&](std::size_t begin, std::size_t end, double* out, detail::FirstFailure& failure) {
            for (std::size_t i = begin; i < end; ++i) {
                const Vec3& v = rows[i];
                if (finite3(v)) {
                    // This is the same length as norm, so the inline results match the scalar
                    // ones.
                    const double n = length(v);
                    if (std::isfinite(n)) {
                        out[i] = n;
                        continue;
                    }
                }
                record(norm(v), i, out, failure);
            }
        });
}

Result<Rows<Vec3>> normalize_batch(std::span<const Vec3> rows, std::uint64_t workers) {
    return run_rows_kernel<Vec3>(
        rows.size(), workers, [&](std::size_t begin, std::size_t end, Vec3* out, detail::FirstFailure& failure) {
            for (std::size_t i = begin; i < end; ++i) {
                const Vec3& v = rows[i];
                if (finite3(v)) {
                    const double n = length(v);
                    // A zero length takes the fallback, where normalize reports SingularGeometry.
                    if (std::isfinite(n) && n != 0.0) {
                        out[i] = Vec3{v[0] / n, v[1] / n, v[2] / n};
                        continue;
                    }
                }
                record(normalize(v), i, out, failure);
            }
        });
}

Result<Rows<Mat3>> skew_batch(std::span<const Vec3> rows, std::uint64_t workers) {
    // There is no inline path here: each row calls skew, whose only failure is a non-finite input.
    return run_rows<Mat3>(rows.size(), workers, [&](std::size_t i) { return skew(rows[i]); });
}

}  // namespace orvik
