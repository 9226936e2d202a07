// Python functions of the zero-order-hold models: right-hand sides for one
// state and one control, and propagations over piecewise-constant schedules,
// each for one state or a batch of states.
#include <array>
#include <utility>
#include <vector>

#include "../core/batch.hpp"
#include "../core/dynamics/zoh.hpp"
#include "../core/dynamics/zoh_schedule.hpp"
#include "../core/math/linalg.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

// A sequence (not a string) of control lists, one per batch row, each a
// sequence of control rows of any length.
struct ControlLists {
    // One control list per batch row, filled by load. run_schedule_batch moves each entry out, so
    // after a batch call the entries are left moved-from.
    std::vector<FloatRows> lists;
};

// The binding layer reads a Python argument into Storage through load, which returns false to
// reject it. fill_default leaves the storage as it was constructed.
template <>
struct Converter<ControlLists> {
    using Storage = ControlLists;
    static bool load(PyObject* o, Storage& s) {
        // A non-sequence is rejected before any item is read.
        if (!check_sequence(o)) return false;
        // A tuple: reading an item may run code that changes a list.
        const Ref items = Ref::steal(PySequence_Tuple(o));
        if (!items) return false;
        const Py_ssize_t n = PyTuple_GET_SIZE(items.get());
        // The lists are cleared before resizing, so nothing from an earlier load survives. Each
        // slot is default-constructed, then filled in place.
        s.lists.clear();
        s.lists.resize(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i) {
            FloatRows& rows = s.lists[static_cast<std::size_t>(i)];
            // PyTuple_GET_ITEM gives a borrowed item, which stays alive because items holds the
            // tuple. The first item that load_rows rejects stops the loop: earlier slots keep
            // their rows and later slots stay empty.
            if (!load_rows(PyTuple_GET_ITEM(items.get(), i), rows)) return false;
        }
        return true;
    }
    static void fill_default(const Default&, Storage&) {}
};

namespace {

using State7 = std::array<double, 7>;
using State6 = std::array<double, 6>;

// ---------------------------------------------------------------------------
// Right-hand sides, single state (time 0). The direction is checked before
// the state.

Result<State7> zoh_kepler_rhs_body(const FloatSeq& state, double thrust, const FloatSeq& direction,
                                   double mass_flow_coefficient) {
    ORVIK_TRY(const Vec3 d, fixed<3>(direction));
    ORVIK_TRY(const State7 x, fixed<7>(state));
    // The control is packed as thrust, the three direction components, then the mass-flow
    // coefficient.
    return evaluate_zoh_kepler_rhs(0.0, x, {thrust, d[0], d[1], d[2], mass_flow_coefficient});
}

Result<State7> zoh_cr3bp_rhs_body(const FloatSeq& state, double thrust, const FloatSeq& direction,
                                  double mass_flow_coefficient, double mu) {
    ORVIK_TRY(const Vec3 d, fixed<3>(direction));
    ORVIK_TRY(const State7 x, fixed<7>(state));
    // The CR3BP control has the same five leading values as Kepler's, with mu appended as a sixth.
    return evaluate_zoh_cr3bp_rhs(0.0, x, {thrust, d[0], d[1], d[2], mass_flow_coefficient, mu});
}

Result<State7> zoh_equinoctial_rhs_body(const FloatSeq& state, double thrust, const FloatSeq& rtn_direction,
                                        double mass_flow_coefficient) {
    ORVIK_TRY(const Vec3 d, fixed<3>(rtn_direction));
    ORVIK_TRY(const State7 x, fixed<7>(state));
    // The direction is taken in the radial, transverse and normal frame named by rtn_direction,
    // and packed in the same order as Kepler's.
    return evaluate_zoh_equinoctial_rhs(0.0, x, {thrust, d[0], d[1], d[2], mass_flow_coefficient});
}

// The sail state has six components and no mass. Its control is the two angles and the lightness,
// and there is no direction to check.
Result<State6> zoh_solar_sail_rhs_body(const FloatSeq& state, double alpha, double beta, double lightness) {
    ORVIK_TRY(const State6 x, fixed<6>(state));
    return evaluate_zoh_solar_sail_rhs(0.0, x, {alpha, beta, lightness});
}

// ---------------------------------------------------------------------------
// Right-hand sides, batches: the rows and their controls are copied with the
// lock held, then evaluated without it.

// State columns, direction columns, thrust count, direction rows, in order;
// op(state, thrust, direction) evaluates one row.
template <class Op>
PyObject* run_thrust_batch(const Array2& states, const Array1& thrust, const Array2& direction,
                           std::uint64_t workers, Op op) {
    ORVIK_PY_TRY(const Rows<State7> state_rows, read_rows<7>(states));
    ORVIK_PY_TRY(const Rows<Vec3> direction_rows, read_rows<3>(direction));
    const std::size_t n = state_rows.size();
    // The thrust values are read against n, the number of state rows, so the thrust length is
    // tested against the states, not against the directions.
    ORVIK_PY_TRY(const Rows<double> thrusts, read_values(thrust, n));
    // The direction count is compared last. For example, 4 state rows with 3 direction rows
    // returns "dimension mismatch: expected 4, got 3".
    if (direction_rows.size() != n) return raise(CoreError::dimension_mismatch(n, direction_rows.size()));
    // The lambda only touches the C++ copies and op, never a Python object. run_batch returns
    // results in row order, and if rows fail it reports the lowest failing row. to_array builds
    // the Python array after without_gil has returned.
    return to_array(without_gil([&] {
        return run_batch<State7>(n, workers,
                                 [&](std::size_t i) { return op(state_rows[i], thrusts[i], direction_rows[i]); });
    }));
}

PyObject* zoh_kepler_rhs_batch_body(const Array2& states, const Array1& thrust, const Array2& direction,
                                    double mass_flow_coefficient, std::uint64_t workers) {
    // The lambda captures the coefficient by value, so each row gets its own thrust and direction
    // but the same coefficient.
    const auto op = [mass_flow_coefficient](const State7& x, double t, const Vec3& d) {
        return evaluate_zoh_kepler_rhs(0.0, x, {t, d[0], d[1], d[2], mass_flow_coefficient});
    };
    return run_thrust_batch(states, thrust, direction, workers, op);
}

PyObject* zoh_cr3bp_rhs_batch_body(const Array2& states, const Array1& thrust, const Array2& direction,
                                   double mass_flow_coefficient, double mu, std::uint64_t workers) {
    // mu and the coefficient are shared by every row. Only the state, thrust and direction vary
    // per row.
    const auto op = [mass_flow_coefficient, mu](const State7& x, double t, const Vec3& d) {
        return evaluate_zoh_cr3bp_rhs(0.0, x, {t, d[0], d[1], d[2], mass_flow_coefficient, mu});
    };
    return run_thrust_batch(states, thrust, direction, workers, op);
}

PyObject* zoh_equinoctial_rhs_batch_body(const Array2& states, const Array1& thrust,
                                         const Array2& rtn_direction, double mass_flow_coefficient,
                                         std::uint64_t workers) {
    // This is the same as the Kepler op apart from the dynamics evaluated. The direction columns
    // are read as RTN components.
    const auto op = [mass_flow_coefficient](const State7& x, double t, const Vec3& d) {
        return evaluate_zoh_equinoctial_rhs(0.0, x, {t, d[0], d[1], d[2], mass_flow_coefficient});
    };
    return run_thrust_batch(states, thrust, rtn_direction, workers, op);
}

PyObject* zoh_solar_sail_rhs_batch_body(const Array2& states, const Array1& alpha, const Array1& beta,
                                        double lightness, std::uint64_t workers) {
    // The sail batch does not use run_thrust_batch, because its per-row control is two scalars,
    // not a thrust and a 3-vector.
    ORVIK_PY_TRY(const Rows<State6> state_rows, read_rows<6>(states));
    const std::size_t n = state_rows.size();
    // Both alpha and beta must have one value per state row. Alpha is checked first, so when both
    // are wrong the alpha error is returned.
    ORVIK_PY_TRY(const Rows<double> alphas, read_values(alpha, n));
    ORVIK_PY_TRY(const Rows<double> betas, read_values(beta, n));
    return to_array(without_gil([&] {
        return run_batch<State6>(n, workers, [&](std::size_t i) {
            // Lightness is one value for the whole batch, captured by reference through [&].
            return evaluate_zoh_solar_sail_rhs(0.0, state_rows[i], {alphas[i], betas[i], lightness});
        });
    }));
}

// ---------------------------------------------------------------------------
// Schedule propagations

PyObject* propagate_zoh_cr3bp_body(const FloatSeq& state, const FloatSeq& boundaries, FloatRows& controls,
                                   double mass_flow_coefficient, double mu, bool backward,
                                   double relative_tolerance, double absolute_tolerance,
                                   std::optional<double> maximum_step) {
    // A state of any length other than seven is rejected here, before the options are built or the
    // boundaries are copied.
    ORVIK_PY_TRY(const State7 x, fixed<7>(state));
    const IntegrationOptions options =
        caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    // The boundaries are copied into an owned vector while the interpreter lock is still held, so
    // the propagation below reads no Python-owned memory.
    std::vector<double> times = boundaries.to_vector();
    // The times and controls are moved into the propagation. The caller's controls are consumed,
    // which is why they are passed by non-const reference.
    return to_py(without_gil([&] {
        // A default-constructed dynamics object is passed in, and the constants go as trailing
        // arguments: coefficient, then mu.
        return propagate_zoh_segments_cr3bp(ZohCr3bpDynamics{}, std::move(times), std::move(controls), x,
                                            backward, options, mass_flow_coefficient, mu);
    }));
}

PyObject* propagate_zoh_kepler_body(const FloatSeq& state, const FloatSeq& boundaries, FloatRows& controls,
                                    double mass_flow_coefficient, bool backward, double relative_tolerance,
                                    double absolute_tolerance, std::optional<double> maximum_step) {
    ORVIK_PY_TRY(const State7 x, fixed<7>(state));
    const IntegrationOptions options =
        caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    std::vector<double> times = boundaries.to_vector();
    return to_py(without_gil([&] {
        // This has the same shape as the CR3BP call without mu. The direction flag and options
        // come before the coefficient.
        return propagate_zoh_segments_kepler(ZohKeplerDynamics{}, std::move(times), std::move(controls), x,
                                             backward, options, mass_flow_coefficient);
    }));
}

PyObject* propagate_zoh_equinoctial_body(const FloatSeq& state, const FloatSeq& boundaries, FloatRows& controls,
                                         double mass_flow_coefficient, bool backward, double relative_tolerance,
                                         double absolute_tolerance, std::optional<double> maximum_step) {
    ORVIK_PY_TRY(const State7 x, fixed<7>(state));
    const IntegrationOptions options =
        caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    std::vector<double> times = boundaries.to_vector();
    return to_py(without_gil([&] {
        // The equinoctial schedule takes the same argument order as Kepler's.
        return propagate_zoh_segments_equinoctial(ZohEquinoctialDynamics{}, std::move(times),
                                                  std::move(controls), x, backward, options,
                                                  mass_flow_coefficient);
    }));
}

PyObject* propagate_zoh_solar_sail_body(const FloatSeq& state, const FloatSeq& boundaries, FloatRows& controls,
                                        double lightness, bool backward, double relative_tolerance,
                                        double absolute_tolerance, std::optional<double> maximum_step) {
    // The solar-sail state has six components. Lightness takes the place that the mass-flow
    // coefficient holds in the thrust models.
    ORVIK_PY_TRY(const State6 x, fixed<6>(state));
    const IntegrationOptions options =
        caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    std::vector<double> times = boundaries.to_vector();
    return to_py(without_gil([&] {
        return propagate_zoh_segments_solar_sail(ZohSolarSailDynamics{}, std::move(times),
                                                 std::move(controls), x, backward, options, lightness);
    }));
}

// Batches: state columns, then the counts of boundary sequences and control
// lists against the state rows; the schedules are moved into the row records
// with the lock held, and every row propagates its own copies without it.
template <std::size_t N, class RowFn>
PyObject* run_schedule_batch(const Array2& states, FloatRows& boundaries, ControlLists& controls, bool backward,
                             double relative_tolerance, double absolute_tolerance,
                             std::optional<double> maximum_step, std::uint64_t workers, RowFn row_fn) {
    using StateRows = std::vector<std::array<double, N>>;
    // The state rows fix n. Each schedule count below is compared against it.
    ORVIK_PY_TRY(const StateRows state_rows, read_rows<N>(states));
    const std::size_t n = state_rows.size();
    // Boundaries are compared before controls. For example, 3 states with 2 boundary sequences
    // gives "dimension mismatch: expected 3, got 2".
    if (boundaries.size() != n) return raise(CoreError::dimension_mismatch(n, boundaries.size()));
    if (controls.lists.size() != n) return raise(CoreError::dimension_mismatch(n, controls.lists.size()));
    // The direction flag and integration options are the same for every row, so they are built
    // once and passed by const reference to each row_fn call.
    const ZohBatchShared shared{backward,
                                caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step)};
    // Nothing here compares a row's boundary count with its control count; each row's schedule
    // goes on as given.
    std::vector<ZohBatchRow<N>> rows(n);
    for (std::size_t i = 0; i < n; ++i) {
        rows[i].state = state_rows[i];
        // Moving, rather than copying, leaves the caller's boundaries and control lists empty or
        // moved-from after the call.
        rows[i].boundaries = std::move(boundaries[i]);
        rows[i].controls = std::move(controls.lists[i]);
    }
    return to_array(without_gil([&] {
        // Each index i reads only rows[i], so concurrent rows share nothing but shared and the
        // captures of row_fn.
        return run_batch<std::array<double, N>>(n, workers,
                                                [&](std::size_t i) { return row_fn(shared, rows[i]); });
    }));
}

PyObject* propagate_zoh_cr3bp_batch_body(const Array2& states, FloatRows& boundaries, ControlLists& controls,
                                         double mass_flow_coefficient, double mu, bool backward,
                                         double relative_tolerance, double absolute_tolerance,
                                         std::optional<double> maximum_step, std::uint64_t workers) {
    // row_fn has the signature run_schedule_batch calls: the shared settings and one row record.
    // It carries the model constants by value.
    const auto row_fn = [mass_flow_coefficient, mu](const ZohBatchShared& shared, const ZohBatchRow<7>& row) {
        return propagate_zoh_cr3bp_batch_row(shared, mass_flow_coefficient, mu, row);
    };
    // N is 7 for the thrust models: each row has a seven-component state.
    return run_schedule_batch<7>(states, boundaries, controls, backward, relative_tolerance, absolute_tolerance,
                                 maximum_step, workers, row_fn);
}

PyObject* propagate_zoh_kepler_batch_body(const Array2& states, FloatRows& boundaries, ControlLists& controls,
                                          double mass_flow_coefficient, bool backward,
                                          double relative_tolerance, double absolute_tolerance,
                                          std::optional<double> maximum_step, std::uint64_t workers) {
    // This is the same as the CR3BP row function without mu.
    const auto row_fn = [mass_flow_coefficient](const ZohBatchShared& shared, const ZohBatchRow<7>& row) {
        return propagate_zoh_kepler_batch_row(shared, mass_flow_coefficient, row);
    };
    return run_schedule_batch<7>(states, boundaries, controls, backward, relative_tolerance, absolute_tolerance,
                                 maximum_step, workers, row_fn);
}

PyObject* propagate_zoh_equinoctial_batch_body(const Array2& states, FloatRows& boundaries,
                                               ControlLists& controls, double mass_flow_coefficient,
                                               bool backward, double relative_tolerance,
                                               double absolute_tolerance, std::optional<double> maximum_step,
                                               std::uint64_t workers) {
    // The equinoctial row function differs from Kepler's only in the core routine it calls.
    const auto row_fn = [mass_flow_coefficient](const ZohBatchShared& shared, const ZohBatchRow<7>& row) {
        return propagate_zoh_equinoctial_batch_row(shared, mass_flow_coefficient, row);
    };
    return run_schedule_batch<7>(states, boundaries, controls, backward, relative_tolerance, absolute_tolerance,
                                 maximum_step, workers, row_fn);
}

PyObject* propagate_zoh_solar_sail_batch_body(const Array2& states, FloatRows& boundaries,
                                              ControlLists& controls, double lightness, bool backward,
                                              double relative_tolerance, double absolute_tolerance,
                                              std::optional<double> maximum_step, std::uint64_t workers) {
    // N is 6 here to match the six-component sail state. Lightness is the only model constant.
    const auto row_fn = [lightness](const ZohBatchShared& shared, const ZohBatchRow<6>& row) {
        return propagate_zoh_solar_sail_batch_row(shared, lightness, row);
    };
    return run_schedule_batch<6>(states, boundaries, controls, backward, relative_tolerance, absolute_tolerance,
                                 maximum_step, workers, row_fn);
}

}  // namespace

// ---------------------------------------------------------------------------
// Declarations

ORVIK_DEF(zoh_kepler_rhs, zoh_kepler_rhs_body,
          "zoh_kepler_rhs(state, thrust, direction, mass_flow_coefficient)\n--\n\n"
          "Evaluate normalized seven-state low-thrust Kepler dynamics.");
// Each definition pairs a Python name with its body and a docstring. In CPython, a first line
// followed by "--" and a blank line is read as the function's text signature.
ORVIK_DEF(zoh_kepler_rhs_batch, zoh_kepler_rhs_batch_body,
          "zoh_kepler_rhs_batch(states, thrust, direction, mass_flow_coefficient, workers=0)\n--\n\n"
          "Batch-evaluate normalized low-thrust Kepler dynamics.");
ORVIK_DEF(zoh_cr3bp_rhs, zoh_cr3bp_rhs_body,
          "zoh_cr3bp_rhs(state, thrust, direction, mass_flow_coefficient, mu)\n--\n\n"
          "Evaluate seven-state low-thrust CR3BP dynamics.");
ORVIK_DEF(zoh_cr3bp_rhs_batch, zoh_cr3bp_rhs_batch_body,
          "zoh_cr3bp_rhs_batch(states, thrust, direction, mass_flow_coefficient, mu, workers=0)\n--\n\n"
          "Batch-evaluate low-thrust CR3BP dynamics.");
ORVIK_DEF(zoh_equinoctial_rhs, zoh_equinoctial_rhs_body,
          "zoh_equinoctial_rhs(state, thrust, rtn_direction, mass_flow_coefficient)\n--\n\n"
          "Evaluate normalized modified-equinoctial low-thrust dynamics.");
ORVIK_DEF(zoh_equinoctial_rhs_batch, zoh_equinoctial_rhs_batch_body,
          "zoh_equinoctial_rhs_batch(states, thrust, rtn_direction, mass_flow_coefficient, "
          "workers=0)\n--\n\n"
          "Batch-evaluate modified-equinoctial low-thrust dynamics.");
ORVIK_DEF(zoh_solar_sail_rhs, zoh_solar_sail_rhs_body,
          "zoh_solar_sail_rhs(state, alpha, beta, lightness)\n--\n\n"
          "Evaluate normalized ideal solar-sail dynamics.");
ORVIK_DEF(zoh_solar_sail_rhs_batch, zoh_solar_sail_rhs_batch_body,
          "zoh_solar_sail_rhs_batch(states, alpha, beta, lightness, workers=0)\n--\n\n"
          "Batch-evaluate ideal solar-sail dynamics.");

// The single-state propagations list the schedule as boundaries, then controls, followed by the
// model constants and the optional integration settings.
ORVIK_DEF(propagate_zoh_kepler, propagate_zoh_kepler_body,
          "propagate_zoh_kepler(state, boundaries, controls, mass_flow_coefficient, backward=False, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate a piecewise-constant low-thrust Kepler schedule.");
// Each batch form repeats its single-state signature with plural states and a trailing workers
// argument.
ORVIK_DEF(propagate_zoh_kepler_batch, propagate_zoh_kepler_batch_body,
          "propagate_zoh_kepler_batch(states, boundaries, controls, mass_flow_coefficient, "
          "backward=False, relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, "
          "workers=0)\n--\n\n"
          "Batch-propagate piecewise-constant low-thrust Kepler schedules.");
// mu comes after the coefficient, matching the parameter order of propagate_zoh_cr3bp_body.
ORVIK_DEF(propagate_zoh_cr3bp, propagate_zoh_cr3bp_body,
          "propagate_zoh_cr3bp(state, boundaries, controls, mass_flow_coefficient, mu, backward=False, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate a piecewise-constant low-thrust CR3BP schedule.");
ORVIK_DEF(propagate_zoh_cr3bp_batch, propagate_zoh_cr3bp_batch_body,
          "propagate_zoh_cr3bp_batch(states, boundaries, controls, mass_flow_coefficient, mu, "
          "backward=False, relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, "
          "workers=0)\n--\n\n"
          "Batch-propagate piecewise-constant low-thrust CR3BP schedules.");
ORVIK_DEF(propagate_zoh_equinoctial, propagate_zoh_equinoctial_body,
          "propagate_zoh_equinoctial(state, boundaries, controls, mass_flow_coefficient, backward=False, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate a piecewise-constant modified-equinoctial low-thrust schedule.");
ORVIK_DEF(propagate_zoh_equinoctial_batch, propagate_zoh_equinoctial_batch_body,
          "propagate_zoh_equinoctial_batch(states, boundaries, controls, mass_flow_coefficient, "
          "backward=False, relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, "
          "workers=0)\n--\n\n"
          "Batch-propagate piecewise-constant equinoctial schedules.");
// The sail schedule takes lightness alone where the thrust models take the mass-flow coefficient.
ORVIK_DEF(propagate_zoh_solar_sail, propagate_zoh_solar_sail_body,
          "propagate_zoh_solar_sail(state, boundaries, controls, lightness, backward=False, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate a piecewise-constant ideal solar-sail attitude schedule.");
ORVIK_DEF(propagate_zoh_solar_sail_batch, propagate_zoh_solar_sail_batch_body,
          "propagate_zoh_solar_sail_batch(states, boundaries, controls, lightness, backward=False, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, workers=0)\n--\n\n"
          "Batch-propagate piecewise-constant ideal solar-sail schedules.");

}  // namespace orvik::py
