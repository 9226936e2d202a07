// Python functions over the vector routines. Scalar bodies take each vector as a
// sequence, check its length and call the core routine; batch bodies read the
// N x 3 rows, release the interpreter lock around the core batch driver and
// return a new array.
#include "../core/math/linalg.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

// fixed<3> refuses a sequence of any other length with an error result, so dot([1, 2], [3, 4, 5])
// raises before the core routine runs.
Result<double> dot_body(const FloatSeq& left, const FloatSeq& right) {
    ORVIK_TRY(Vec3 l, fixed<3>(left));
    ORVIK_TRY(Vec3 r, fixed<3>(right));
    return orvik::dot(l, r);
}

Result<double> norm_body(const FloatSeq& vector) {
    ORVIK_TRY(Vec3 v, fixed<3>(vector));
    return orvik::norm(v);
}

// The core routine decides what a vector that cannot be normalized returns; its error, if any, is
// raised.
Result<Vec3> normalize_body(const FloatSeq& vector) {
    ORVIK_TRY(Vec3 v, fixed<3>(vector));
    return orvik::normalize(v);
}

Result<Vec3> cross_body(const FloatSeq& left, const FloatSeq& right) {
    ORVIK_TRY(Vec3 l, fixed<3>(left));
    ORVIK_TRY(Vec3 r, fixed<3>(right));
    return orvik::cross(l, r);
}

// The result is the 3 x 3 matrix built by orvik::skew, returned row-major.
Result<Mat3> skew_body(const FloatSeq& vector) {
    ORVIK_TRY(Vec3 v, fixed<3>(vector));
    return orvik::skew(v);
}

// Both arrays are read while the interpreter lock is held. The released section uses only l, r and
// workers, and touches no Python object. Row-count agreement is left to the core batch routine.
PyObject* dot_batch_body(const Array2& left, const Array2& right, std::uint64_t workers) {
    ORVIK_PY_TRY(auto l, read_rows<3>(left));
    ORVIK_PY_TRY(auto r, read_rows<3>(right));
    // workers is passed through unchanged; its default in the signature is 0.
    return to_array(without_gil([&] { return orvik::dot_batch(l, r, workers); }));
}

PyObject* cross_batch_body(const Array2& left, const Array2& right, std::uint64_t workers) {
    ORVIK_PY_TRY(auto l, read_rows<3>(left));
    ORVIK_PY_TRY(auto r, read_rows<3>(right));
    return to_array(without_gil([&] { return orvik::cross_batch(l, r, workers); }));
}

// Single-array batches follow the same order: read rows under the lock, compute without it,
// convert the result to a new array.
PyObject* norm_batch_body(const Array2& vectors, std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<3>(vectors));
    return to_array(without_gil([&] { return orvik::norm_batch(rows, workers); }));
}

PyObject* normalize_batch_body(const Array2& vectors, std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<3>(vectors));
    return to_array(without_gil([&] { return orvik::normalize_batch(rows, workers); }));
}

PyObject* skew_batch_body(const Array2& vectors, std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<3>(vectors));
    return to_array(without_gil([&] { return orvik::skew_batch(rows, workers); }));
}

}  // namespace

ORVIK_DEF(dot, dot_body,
          "dot(left, right)\n--\n\nCompute the Euclidean dot product of two three-vectors.");
ORVIK_DEF(norm, norm_body, "norm(vector)\n--\n\nCompute the Euclidean norm of a three-vector.");
ORVIK_DEF(skew, skew_body,
          "skew(vector)\n--\n\nReturn the row-major 3 × 3 skew-symmetric matrix of a three-vector.");
ORVIK_DEF(cross, cross_body,
          "cross(left, right)\n--\n\nCompute the right-handed cross product of two three-vectors.");
ORVIK_DEF(normalize, normalize_body, "normalize(vector)\n--\n\nReturn a normalized three-vector.");

ORVIK_DEF(dot_batch, dot_batch_body,
          "dot_batch(left, right, workers=0)\n--\n\nCompute ordered dot products for two `N x 3` arrays.");
ORVIK_DEF(norm_batch, norm_batch_body,
          "norm_batch(vectors, workers=0)\n--\n\nCompute ordered norms for an `N x 3` array.");
ORVIK_DEF(skew_batch, skew_batch_body,
          "skew_batch(vectors, workers=0)\n--\n\nBuild ordered skew matrices for an `N x 3` vector array.");
ORVIK_DEF(cross_batch, cross_batch_body,
          "cross_batch(left, right, workers=0)\n--\n\nCompute ordered cross products for two `N x 3` arrays.");
ORVIK_DEF(normalize_batch, normalize_batch_body,
          "normalize_batch(vectors, workers=0)\n--\n\nNormalize an ordered `N x 3` vector array.");

}  // namespace orvik::py
