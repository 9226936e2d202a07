// Guarded fixed-size vector and matrix routines. Every input component is
// tested for finiteness before use and every result component after.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <vector>

#include "../error.hpp"
#include "finite.hpp"

namespace orvik {

using Vec3 = std::array<double, 3>;
using Vec6 = std::array<double, 6>;
using Vec7 = std::array<double, 7>;
using Mat3 = std::array<Vec3, 3>;
using Mat6 = std::array<Vec6, 6>;

// The largest magnitude of three consecutive values (a position or a velocity of a state, a vector).
inline double largest_magnitude(const double* v) noexcept {
    return std::max(std::max(std::fabs(v[0]), std::fabs(v[1])), std::fabs(v[2]));
}

// The 6 x 6 identity.
inline Mat6 identity6() noexcept {
    Mat6 m{};
    for (std::size_t i = 0; i < 6; ++i) m[i][i] = 1.0;
    return m;
}

// The rows as rows of exactly K values: DimensionMismatch(K, length) at the
// first row of another length; no rows give an empty result.
template <std::size_t K>
Result<std::vector<std::array<double, K>>> fixed_rows(const std::vector<std::vector<double>>& rows) {
    std::vector<std::array<double, K>> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        if (row.size() != K) return CoreError::dimension_mismatch(K, row.size());
        std::array<double, K> values;
        for (std::size_t j = 0; j < K; ++j) values[j] = row[j];
        out.push_back(values);
    }
    return out;
}

// The products of `cross`, each component one fused multiply-add, unchecked.
[[gnu::always_inline]] inline Vec3 fused_cross(const Vec3& l, const Vec3& r) noexcept {
    return Vec3{std::fma(l[1], r[2], -(r[1] * l[2])), std::fma(l[2], r[0], -(r[2] * l[0])),
                std::fma(l[0], r[1], -(r[0] * l[1]))};
}

Result<double> dot(const Vec3& left, const Vec3& right);
Result<double> norm(const Vec3& vector);
Result<Vec3> cross(const Vec3& left, const Vec3& right);
Result<Vec3> normalize(const Vec3& vector);
Result<Mat3> skew(const Vec3& vector);
Result<Mat3> matrix_multiply_3x3(const Mat3& left, const Mat3& right);
Result<Mat6> matrix_multiply_6x6(const Mat6& left, const Mat6& right);
Result<Vec6> matrix_vector_multiply(const Mat6& matrix, const Vec6& vector);

}  // namespace orvik

#include <cstdint>
#include <span>
#include <vector>

#include "../rows.hpp"

namespace orvik {

// Batch drivers over rows of three-vectors (paired inputs must have equal length).
Result<Rows<double>> dot_batch(std::span<const Vec3> left, std::span<const Vec3> right,
                               std::uint64_t workers);
Result<Rows<Vec3>> cross_batch(std::span<const Vec3> left, std::span<const Vec3> right,
                               std::uint64_t workers);
Result<Rows<double>> norm_batch(std::span<const Vec3> rows, std::uint64_t workers);
Result<Rows<Vec3>> normalize_batch(std::span<const Vec3> rows, std::uint64_t workers);
Result<Rows<Mat3>> skew_batch(std::span<const Vec3> rows, std::uint64_t workers);

}  // namespace orvik
