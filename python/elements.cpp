// Python functions over the element conversions and their Jacobians.
#include "../core/astro/element_jacobians.hpp"
#include "../core/astro/elements.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

// Reads the Python sequence through fixed<6> into a Vec6, so the core conversion only ever
// receives exactly six values. ORVIK_TRY binds that Vec6 before the call, and every scalar body
// below follows this same pattern.
Result<Vec6> cartesian_to_classical_body(const FloatSeq& state, double mu) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::cartesian_to_classical(s, mu);
}

// Unlike the others, this scalar path calls validated_classical_to_cartesian rather than a plain
// conversion. The batch form further down calls classical_to_cartesian_batch instead, so the two
// paths do not go through the same function.
Result<Vec6> classical_to_cartesian_body(const FloatSeq& elements, double mu) {
    ORVIK_TRY(Vec6 e, fixed<6>(elements));
    return orvik::validated_classical_to_cartesian(e, mu);
}

// Takes no mu: the core classical-to-equinoctial conversion is given only the elements and the
// retrograde flag. This matches the Python signature, which lists just elements and
// retrograde=False.
Result<Vec6> classical_to_modified_equinoctial_body(const FloatSeq& elements, bool retrograde) {
    ORVIK_TRY(Vec6 e, fixed<6>(elements));
    return orvik::classical_to_modified_equinoctial(e, retrograde);
}

Result<Vec6> modified_equinoctial_to_classical_body(const FloatSeq& elements, bool retrograde) {
    ORVIK_TRY(Vec6 e, fixed<6>(elements));
    return orvik::modified_equinoctial_to_classical(e, retrograde);
}

// Python receives (state, mu, retrograde) but the core function takes (state, retrograde, mu), and
// the swap happens here. Every Cartesian–equinoctial body below, whether scalar, Jacobian or
// batch, swaps the same way, so a new parameter must be placed with both orders in mind.
Result<Vec6> cartesian_to_modified_equinoctial_body(const FloatSeq& state, double mu, bool retrograde) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::cartesian_to_modified_equinoctial(s, retrograde, mu);
}

Result<Vec6> modified_equinoctial_to_cartesian_body(const FloatSeq& elements, double mu, bool retrograde) {
    ORVIK_TRY(Vec6 e, fixed<6>(elements));
    return orvik::modified_equinoctial_to_cartesian(e, retrograde, mu);
}

// Returns a Mat6 from the analytic Jacobian routine evaluated at this single state. The docstring
// promises it is row-major, so any change to how a Mat6 reaches Python has to keep that layout.
Result<Mat6> cartesian_to_modified_equinoctial_jacobian_body(const FloatSeq& state, double mu, bool retrograde) {
    ORVIK_TRY(Vec6 s, fixed<6>(state));
    return orvik::cartesian_to_modified_equinoctial_jacobian(s, retrograde, mu);
}

Result<Mat6> modified_equinoctial_to_cartesian_jacobian_body(const FloatSeq& elements, double mu, bool retrograde) {
    ORVIK_TRY(Vec6 e, fixed<6>(elements));
    return orvik::modified_equinoctial_to_cartesian_jacobian(e, retrograde, mu);
}

// Batch bodies return a raw PyObject* and use ORVIK_PY_TRY to read the N x 6 array into rows of
// six. The read happens before the lambda, while the interpreter lock is held, and to_array builds
// the Python result from the lambda's return value. Only the core batch call runs inside
// without_gil, so read_rows and to_array, which handle Python objects, have to stay outside it.
PyObject* cartesian_to_classical_batch_body(const Array2& states, double mu, std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(states));
    return to_array(without_gil([&] { return orvik::cartesian_to_classical_batch(rows, mu, workers); }));
}

// The batch conversion goes through classical_to_cartesian_batch, not the validated function that
// the scalar classical_to_cartesian body uses.
PyObject* classical_to_cartesian_batch_body(const Array2& elements, double mu, std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(elements));
    return to_array(without_gil([&] { return orvik::classical_to_cartesian_batch(rows, mu, workers); }));
}

// workers is handed to the core batch function unchanged; the docstring shows 0 as its Python
// default. Like the scalar classical-to-equinoctial body, this one takes no mu.
PyObject* classical_to_modified_equinoctial_batch_body(const Array2& elements, bool retrograde,
                                                       std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(elements));
    return to_array(
        without_gil([&] { return orvik::classical_to_modified_equinoctial_batch(rows, retrograde, workers); }));
}

PyObject* modified_equinoctial_to_classical_batch_body(const Array2& elements, bool retrograde,
                                                       std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(elements));
    return to_array(
        without_gil([&] { return orvik::modified_equinoctial_to_classical_batch(rows, retrograde, workers); }));
}

PyObject* cartesian_to_modified_equinoctial_batch_body(const Array2& states, double mu, bool retrograde,
                                                       std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(states));
    return to_array(without_gil(
        [&] { return orvik::cartesian_to_modified_equinoctial_batch(rows, retrograde, mu, workers); }));
}

PyObject* modified_equinoctial_to_cartesian_batch_body(const Array2& elements, double mu, bool retrograde,
                                                       std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(elements));
    return to_array(without_gil(
        [&] { return orvik::modified_equinoctial_to_cartesian_batch(rows, retrograde, mu, workers); }));
}

// The core call yields one 6x6 Jacobian per input row instead of one six-element row. It takes the
// same arguments, in the same swapped order, as the plain Cartesian-to-equinoctial batch.
PyObject* cartesian_to_modified_equinoctial_jacobian_batch_body(const Array2& states, double mu, bool retrograde,
                                                                std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(states));
    return to_array(without_gil(
        [&] { return orvik::cartesian_to_modified_equinoctial_jacobian_batch(rows, retrograde, mu, workers); }));
}

PyObject* modified_equinoctial_to_cartesian_jacobian_batch_body(const Array2& elements, double mu,
                                                                bool retrograde, std::uint64_t workers) {
    ORVIK_PY_TRY(auto rows, read_rows<6>(elements));
    return to_array(without_gil(
        [&] { return orvik::modified_equinoctial_to_cartesian_jacobian_batch(rows, retrograde, mu, workers); }));
}

}  // namespace

// Each docstring opens with the Python signature, a "--" line and a blank line. That is the
// CPython text-signature layout that lets inspect.signature report parameters and defaults. A
// signature edited here must keep the parameter order of the body it is paired with.
ORVIK_DEF(cartesian_to_classical, cartesian_to_classical_body,
          "cartesian_to_classical(state, mu)\n--\n\n"
          "Convert a Cartesian `[x,y,z,vx,vy,vz]` state to `[a,e,i,Omega,omega,nu]`.");
ORVIK_DEF(classical_to_cartesian, classical_to_cartesian_body,
          "classical_to_cartesian(elements, mu)\n--\n\n"
          "Convert classical `[a,e,i,Omega,omega,nu]` elements to a Cartesian state.");
// The two classical–equinoctial entries list no mu, matching their bodies, which take only
// elements and retrograde.
ORVIK_DEF(classical_to_modified_equinoctial, classical_to_modified_equinoctial_body,
          "classical_to_modified_equinoctial(elements, retrograde=False)\n--\n\n"
          "Convert classical elements to modified equinoctial `[p,f,g,h,k,L]`.");
ORVIK_DEF(modified_equinoctial_to_classical, modified_equinoctial_to_classical_body,
          "modified_equinoctial_to_classical(elements, retrograde=False)\n--\n\n"
          "Convert modified equinoctial elements to classical elements.");
ORVIK_DEF(cartesian_to_modified_equinoctial, cartesian_to_modified_equinoctial_body,
          "cartesian_to_modified_equinoctial(state, mu, retrograde=False)\n--\n\n"
          "Convert a Cartesian state directly to modified equinoctial elements.");
ORVIK_DEF(modified_equinoctial_to_cartesian, modified_equinoctial_to_cartesian_body,
          "modified_equinoctial_to_cartesian(elements, mu, retrograde=False)\n--\n\n"
          "Convert modified equinoctial elements directly to a Cartesian state.");
// Both Jacobian entries describe their result as row-major and analytic. They take the same
// arguments as the matching state conversions.
ORVIK_DEF(cartesian_to_modified_equinoctial_jacobian, cartesian_to_modified_equinoctial_jacobian_body,
          "cartesian_to_modified_equinoctial_jacobian(state, mu, retrograde=False)\n--\n\n"
          "Return the row-major Cartesian-to-equinoctial analytic Jacobian.");
ORVIK_DEF(modified_equinoctial_to_cartesian_jacobian, modified_equinoctial_to_cartesian_jacobian_body,
          "modified_equinoctial_to_cartesian_jacobian(elements, mu, retrograde=False)\n--\n\n"
          "Return the row-major equinoctial-to-Cartesian analytic Jacobian.");

// Each batch entry adds workers as the last Python parameter, matching the trailing std::uint64_t
// workers argument of its body.
ORVIK_DEF(cartesian_to_classical_batch, cartesian_to_classical_batch_body,
          "cartesian_to_classical_batch(states, mu, workers=0)\n--\n\n"
          "Batch-convert an `N x 6` NumPy array of Cartesian states to classical elements.");
ORVIK_DEF(classical_to_cartesian_batch, classical_to_cartesian_batch_body,
          "classical_to_cartesian_batch(elements, mu, workers=0)\n--\n\n"
          "Batch-convert an `N x 6` NumPy array of classical elements to Cartesian states.");
ORVIK_DEF(classical_to_modified_equinoctial_batch, classical_to_modified_equinoctial_batch_body,
          "classical_to_modified_equinoctial_batch(elements, retrograde=False, workers=0)\n--\n\n"
          "Batch-convert an `N x 6` NumPy array of classical elements to equinoctial elements.");
ORVIK_DEF(modified_equinoctial_to_classical_batch, modified_equinoctial_to_classical_batch_body,
          "modified_equinoctial_to_classical_batch(elements, retrograde=False, workers=0)\n--\n\n"
          "Batch-convert an `N x 6` NumPy array of equinoctial elements to classical elements.");
ORVIK_DEF(cartesian_to_modified_equinoctial_batch, cartesian_to_modified_equinoctial_batch_body,
          "cartesian_to_modified_equinoctial_batch(states, mu, retrograde=False, workers=0)\n--\n\n"
          "Batch-convert an `N x 6` NumPy array of Cartesian states to equinoctial elements.");
ORVIK_DEF(modified_equinoctial_to_cartesian_batch, modified_equinoctial_to_cartesian_batch_body,
          "modified_equinoctial_to_cartesian_batch(elements, mu, retrograde=False, workers=0)\n--\n\n"
          "Batch-convert an `N x 6` NumPy array of equinoctial elements to Cartesian states.");
// The Python name and its body are the first two macro arguments, split across lines here only
// because of length.
ORVIK_DEF(cartesian_to_modified_equinoctial_jacobian_batch,
               cartesian_to_modified_equinoctial_jacobian_batch_body,
          "cartesian_to_modified_equinoctial_jacobian_batch(states, mu, retrograde=False, workers=0)\n--\n\n"
          "Batch-evaluate Cartesian-to-equinoctial analytic Jacobians.");
// The last entry mirrors the one above with the direction reversed. Its body still passes
// retrograde before mu to the core batch function.
ORVIK_DEF(modified_equinoctial_to_cartesian_jacobian_batch,
               modified_equinoctial_to_cartesian_jacobian_batch_body,
          "modified_equinoctial_to_cartesian_jacobian_batch(elements, mu, retrograde=False, workers=0)\n--\n\n"
          "Batch-evaluate equinoctial-to-Cartesian analytic Jacobians.");

}  // namespace orvik::py
