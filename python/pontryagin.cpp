// Python functions of the indirect (Pontryagin) low-thrust models: right-hand
// sides, minimizing controls and minimized Hamiltonians, singly and in batches.
#include <span>
#include <utility>
#include <vector>

#include "../core/dynamics/pontryagin.hpp"
#include "binding/binding.hpp"
#include "enums.hpp"

namespace orvik::py {

namespace {

// Only Optimality::Time sets the flag. Every other value is parsed with the flag off, which is the
// form the docstrings give for Optimality.Mass: five values [mu, thrust, exhaust_velocity,
// barrier, lambda0] against three for Time. The span views the caller's sequence without copying
// it.
Result<PontryaginParameters> parse_parameters(Optimality optimality, const FloatSeq& parameters) {
    return parse_pontryagin_parameters(optimality == Optimality::Time,
                                       std::span<const double>(parameters.data(), parameters.size()));
}

// The state length, then the parameter count.
Result<std::pair<PontryaginState, PontryaginParameters>> single_inputs(const FloatSeq& state,
                                                                       Optimality optimality,
                                                                       const FloatSeq& parameters) {
    // Fourteen values: seven state entries (position, velocity and mass in the Cartesian layout)
    // followed by their seven costates.
    ORVIK_TRY(PontryaginState s, fixed<14>(state));
    ORVIK_TRY(PontryaginParameters p, parse_parameters(optimality, parameters));
    return std::make_pair(s, p);
}

// The column count, then the parameter count.
Result<std::pair<Rows<PontryaginState>, PontryaginParameters>> batch_inputs(const Array2& states,
                                                                            Optimality optimality,
                                                                            const FloatSeq& parameters) {
    // Every row must have fourteen columns. The rows are read into an owned Rows container while
    // the lock is held, and that container is what the released batch call later works on.
    ORVIK_TRY(Rows<PontryaginState> rows, read_rows<14>(states));
    ORVIK_TRY(PontryaginParameters p, parse_parameters(optimality, parameters));
    return std::make_pair(std::move(rows), p);
}

// (throttle, [d1, d2, d3], switching_function)
PyObject* control_to_py(const PontryaginControl& control) {
    // Each part is owned by a Ref from the moment it is created, so an early return releases the
    // parts already built; for example, a failed switching value frees throttle and direction.
    Ref throttle = Ref::steal(PyFloat_FromDouble(control.throttle));
    if (!throttle) return nullptr;
    Ref direction = Ref::steal(to_py(control.direction));
    if (!direction) return nullptr;
    Ref switching = Ref::steal(PyFloat_FromDouble(control.switching_function));
    if (!switching) return nullptr;
    // PyTuple_Pack adds its own references, so the Refs still drop theirs on return and the tuple
    // ends up owning the three parts.
    return PyTuple_Pack(3, throttle.get(), direction.get(), switching.get());
}

// Runs after the lock is back: a failed batch raises its error; otherwise each control becomes one
// (throttle, direction, switching) tuple in a list.
PyObject* controls_to_py(Result<std::vector<PontryaginControl>>&& result) {
    if (!result.ok()) return raise(result.error());
    return list_of(result.value(), control_to_py);
}

// Builds the model from the parsed parameters and validates it before evaluating, so invalid
// parameters return the validation error and no Hamiltonian is computed. The function pointer lets
// both coordinate sets share this path.
Result<double> hamiltonian_of(const PontryaginState& state, const PontryaginParameters& parameters,
                              Result<double> (*hamiltonian)(const PontryaginState&, const PontryaginModel&)) {
    const PontryaginModel model = PontryaginModel::from_parameters(parameters);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    return hamiltonian(state, model);
}

// ---------------------------------------------------------------------------
// Single vectors

Result<PontryaginState> pontryagin_cartesian_rhs_body(const FloatSeq& state, Optimality optimality,
                                                      const FloatSeq& parameters) {
    // Evaluated by the single-row kernel of the batch code on the parsed pair; the Result goes
    // back to the binding unchanged.
    ORVIK_TRY(auto inputs, single_inputs(state, optimality, parameters));
    return pontryagin_cartesian_rhs_batch_row(inputs.first, inputs.second);
}

Result<PontryaginState> pontryagin_equinoctial_rhs_body(const FloatSeq& state, Optimality optimality,
                                                        const FloatSeq& parameters) {
    ORVIK_TRY(auto inputs, single_inputs(state, optimality, parameters));
    return pontryagin_equinoctial_rhs_batch_row(inputs.first, inputs.second);
}

// Returns a Python tuple rather than a Result because the control has three parts of different
// shape, as control_to_py shows.
PyObject* pontryagin_cartesian_control_body(const FloatSeq& state, Optimality optimality,
                                            const FloatSeq& parameters) {
    ORVIK_PY_TRY(auto inputs, single_inputs(state, optimality, parameters));
    ORVIK_PY_TRY(PontryaginControl control, pontryagin_cartesian_control_batch_row(inputs.first, inputs.second));
    return control_to_py(control);
}

PyObject* pontryagin_equinoctial_control_body(const FloatSeq& state, Optimality optimality,
                                              const FloatSeq& parameters) {
    ORVIK_PY_TRY(auto inputs, single_inputs(state, optimality, parameters));
    ORVIK_PY_TRY(PontryaginControl control,
                 pontryagin_equinoctial_control_batch_row(inputs.first, inputs.second));
    return control_to_py(control);
}

// Unlike the rhs and control bodies, this path goes through hamiltonian_of, which validates the
// model first.
Result<double> pontryagin_cartesian_hamiltonian_body(const FloatSeq& state, Optimality optimality,
                                                     const FloatSeq& parameters) {
    ORVIK_TRY(auto inputs, single_inputs(state, optimality, parameters));
    return hamiltonian_of(inputs.first, inputs.second, &cartesian_hamiltonian);
}

Result<double> pontryagin_equinoctial_hamiltonian_body(const FloatSeq& state, Optimality optimality,
                                                       const FloatSeq& parameters) {
    ORVIK_TRY(auto inputs, single_inputs(state, optimality, parameters));
    return hamiltonian_of(inputs.first, inputs.second, &equinoctial_hamiltonian);
}

// ---------------------------------------------------------------------------
// Batches

PyObject* pontryagin_cartesian_rhs_batch_body(const Array2& states, Optimality optimality,
                                              const FloatSeq& parameters, std::uint64_t workers) {
    // Parsing and row reading happen with the lock held, and only the kernel call runs inside
    // without_gil. The lambda captures inputs and workers by reference; they stay alive because
    // without_gil hands back the lambda's own result, so the lambda has finished before this
    // function goes on.
    ORVIK_PY_TRY(auto inputs, batch_inputs(states, optimality, parameters));
    // to_array receives the kernel's Result after the lock is reacquired and turns it into an
    // array or a raised error.
    return to_array(without_gil([&] { return pontryagin_cartesian_rhs_batch(inputs.first, inputs.second, workers); }));
}

PyObject* pontryagin_equinoctial_rhs_batch_body(const Array2& states, Optimality optimality,
                                                const FloatSeq& parameters, std::uint64_t workers) {
    ORVIK_PY_TRY(auto inputs, batch_inputs(states, optimality, parameters));
    return to_array(
        without_gil([&] { return pontryagin_equinoctial_rhs_batch(inputs.first, inputs.second, workers); }));
}

PyObject* pontryagin_cartesian_control_batch_body(const Array2& states, Optimality optimality,
                                                  const FloatSeq& parameters, std::uint64_t workers) {
    // Controls come back as a list of tuples rather than an array because each control mixes
    // scalars with a 3-vector; those Python objects are built only after without_gil has returned.
    ORVIK_PY_TRY(auto inputs, batch_inputs(states, optimality, parameters));
    return controls_to_py(
        without_gil([&] { return pontryagin_cartesian_control_batch(inputs.first, inputs.second, workers); }));
}

PyObject* pontryagin_equinoctial_control_batch_body(const Array2& states, Optimality optimality,
                                                    const FloatSeq& parameters, std::uint64_t workers) {
    ORVIK_PY_TRY(auto inputs, batch_inputs(states, optimality, parameters));
    return controls_to_py(
        without_gil([&] { return pontryagin_equinoctial_control_batch(inputs.first, inputs.second, workers); }));
}

// Goes straight to the batch kernel rather than through hamiltonian_of, and its result is
// converted by to_array like the rhs batches.
PyObject* pontryagin_cartesian_hamiltonian_batch_body(const Array2& states, Optimality optimality,
                                                      const FloatSeq& parameters, std::uint64_t workers) {
    ORVIK_PY_TRY(auto inputs, batch_inputs(states, optimality, parameters));
    return to_array(
        without_gil([&] { return pontryagin_cartesian_hamiltonian_batch(inputs.first, inputs.second, workers); }));
}

PyObject* pontryagin_equinoctial_hamiltonian_batch_body(const Array2& states, Optimality optimality,
                                                        const FloatSeq& parameters, std::uint64_t workers) {
    ORVIK_PY_TRY(auto inputs, batch_inputs(states, optimality, parameters));
    return to_array(without_gil(
        [&] { return pontryagin_equinoctial_hamiltonian_batch(inputs.first, inputs.second, workers); }));
}

}  // namespace

// A first docstring line followed by "--" and a blank line is CPython's text-signature form, which
// gives the function the __text_signature__ that inspect.signature reads.
ORVIK_DEF(pontryagin_cartesian_rhs, pontryagin_cartesian_rhs_body,
          "pontryagin_cartesian_rhs(state, optimality, parameters)\n--\n\n"
          "Evaluate Cartesian Pontryagin state/costate dynamics.\n\n"
          "`state` is `[x, y, z, vx, vy, vz, m, lx, ly, lz, lvx, lvy, lvz, lm]`.\n"
          "`parameters` is `[mu, thrust, exhaust_velocity, barrier, lambda0]` for\n"
          "`Optimality.Mass` and `[mu, thrust, exhaust_velocity]` for `Optimality.Time`.");

// Same fourteen-value layout as the Cartesian form: six modified equinoctial elements and mass,
// then their seven costates.
ORVIK_DEF(pontryagin_equinoctial_rhs, pontryagin_equinoctial_rhs_body,
          "pontryagin_equinoctial_rhs(state, optimality, parameters)\n--\n\n"
          "Evaluate modified-equinoctial Pontryagin state/costate dynamics.\n\n"
          "`state` is `[p, f, g, h, k, L, m, lp, lf, lg, lh, lk, lL, lm]`.\n"
          "`parameters` follow the order of `pontryagin_cartesian_rhs`.");

// The tuple order matches control_to_py: throttle first, then the direction as a 3-sequence, then
// the switching function.
ORVIK_DEF(pontryagin_cartesian_control, pontryagin_cartesian_control_body,
          "pontryagin_cartesian_control(state, optimality, parameters)\n--\n\n"
          "Return `(throttle, direction, switching_function)` for Cartesian\n"
          "Pontryagin dynamics.");

ORVIK_DEF(pontryagin_equinoctial_control, pontryagin_equinoctial_control_body,
          "pontryagin_equinoctial_control(state, optimality, parameters)\n--\n\n"
          "Return `(throttle, RTN direction, switching_function)` for\n"
          "modified-equinoctial Pontryagin dynamics.");

ORVIK_DEF(pontryagin_cartesian_hamiltonian, pontryagin_cartesian_hamiltonian_body,
          "pontryagin_cartesian_hamiltonian(state, optimality, parameters)\n--\n\n"
          "Evaluate the minimized Cartesian Pontryagin Hamiltonian.");

ORVIK_DEF(pontryagin_equinoctial_hamiltonian, pontryagin_equinoctial_hamiltonian_body,
          "pontryagin_equinoctial_hamiltonian(state, optimality, parameters)\n--\n\n"
          "Evaluate the minimized modified-equinoctial Pontryagin Hamiltonian.");

// workers defaults to 0 and is passed to the kernel unchanged.
ORVIK_DEF(pontryagin_cartesian_rhs_batch, pontryagin_cartesian_rhs_batch_body,
          "pontryagin_cartesian_rhs_batch(states, optimality, parameters, workers=0)\n--\n\n"
          "Batch-evaluate Cartesian Pontryagin dynamics.");

ORVIK_DEF(pontryagin_equinoctial_rhs_batch, pontryagin_equinoctial_rhs_batch_body,
          "pontryagin_equinoctial_rhs_batch(states, optimality, parameters, workers=0)\n--\n\n"
          "Batch-evaluate modified-equinoctial Pontryagin dynamics.");

ORVIK_DEF(pontryagin_cartesian_control_batch, pontryagin_cartesian_control_batch_body,
          "pontryagin_cartesian_control_batch(states, optimality, parameters, workers=0)\n--\n\n"
          "Batch-evaluate Cartesian Pontryagin controls.");

ORVIK_DEF(pontryagin_equinoctial_control_batch, pontryagin_equinoctial_control_batch_body,
          "pontryagin_equinoctial_control_batch(states, optimality, parameters, workers=0)\n--\n\n"
          "Batch-evaluate modified-equinoctial Pontryagin controls.");

ORVIK_DEF(pontryagin_cartesian_hamiltonian_batch, pontryagin_cartesian_hamiltonian_batch_body,
          "pontryagin_cartesian_hamiltonian_batch(states, optimality, parameters, workers=0)\n--\n\n"
          "Batch-evaluate minimized Cartesian Pontryagin Hamiltonians.");

ORVIK_DEF(pontryagin_equinoctial_hamiltonian_batch, pontryagin_equinoctial_hamiltonian_batch_body,
          "pontryagin_equinoctial_hamiltonian_batch(states, optimality, parameters, workers=0)\n--\n\n"
          "Batch-evaluate minimized equinoctial Pontryagin Hamiltonians.");

}  // namespace orvik::py
