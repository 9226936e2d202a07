#include "linalg.hpp"

namespace orvik {

Result<double> dot(const Vec3& left, const Vec3& right) {
    if (!all_finite(left)) return CoreError::non_finite("left");
    if (!all_finite(right)) return CoreError::non_finite("right");
    const double d = std::fma(left[0], right[0], std::fma(left[1], right[1], left[2] * right[2]));
    if (!std::isfinite(d)) return CoreError::overflow("dot");
    return d;
}

Result<double> norm(const Vec3& vector) {
    if (!all_finite(vector)) return CoreError::non_finite("vector");
    const double n = std::hypot(std::hypot(vector[0], vector[1]), vector[2]);
    if (!std::isfinite(n)) return CoreError::overflow("norm");
    return n;
}

Result<Vec3> cross(const Vec3& l, const Vec3& r) {
    if (!all_finite(l)) return CoreError::non_finite("left");
    if (!all_finite(r)) return CoreError::non_finite("right");
    const Vec3 c{std::fma(l[1], r[2], -(r[1] * l[2])), std::fma(l[2], r[0], -(r[2] * l[0])),
                 std::fma(l[0], r[1], -(r[0] * l[1]))};
    if (!all_finite(c)) return CoreError::overflow("cross");
    return c;
}

Result<Vec3> normalize(const Vec3& v) {
    if (!all_finite(v)) return CoreError::non_finite("vector");
    const double n = std::hypot(std::hypot(v[0], v[1]), v[2]);
    if (!std::isfinite(n)) return CoreError::overflow("norm");
    if (n == 0.0) return CoreError::singular_geometry("normalize");
    return Vec3{v[0] / n, v[1] / n, v[2] / n};
}

Result<Mat3> skew(const Vec3& v) {
    if (!all_finite(v)) return CoreError::non_finite("vector");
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
                if (!std::isfinite(left[i][k])) return CoreError::non_finite("left");
                if (!std::isfinite(right[k][j])) return CoreError::non_finite("right");
            }
            double acc = 0.0;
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

namespace orvik {

Result<Rows<double>> dot_batch(std::span<const Vec3> left, std::span<const Vec3> right,
                               std::uint64_t workers) {
    return run_rows_paired<double>(left.size(), right.size(), workers,
                                   [&](std::size_t i) { return dot(left[i], right[i]); });
}

Result<Rows<Vec3>> cross_batch(std::span<const Vec3> left, std::span<const Vec3> right,
                               std::uint64_t workers) {
    return run_rows_paired<Vec3>(left.size(), right.size(), workers,
                                 [&](std::size_t i) { return cross(left[i], right[i]); });
}

Result<Rows<double>> norm_batch(std::span<const Vec3> rows, std::uint64_t workers) {
    return run_rows<double>(rows.size(), workers, [&](std::size_t i) { return norm(rows[i]); });
}

Result<Rows<Vec3>> normalize_batch(std::span<const Vec3> rows, std::uint64_t workers) {
    return run_rows<Vec3>(rows.size(), workers, [&](std::size_t i) { return normalize(rows[i]); });
}

Result<Rows<Mat3>> skew_batch(std::span<const Vec3> rows, std::uint64_t workers) {
    return run_rows<Mat3>(rows.size(), workers, [&](std::size_t i) { return skew(rows[i]); });
}

}  // namespace orvik
