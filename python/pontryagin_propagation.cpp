// Python functions that propagate the indirect (Pontryagin) state-costate
// dynamics, singly and in batches.
#include <algorithm>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../core/dynamics/pontryagin_propagation.hpp"
#include "binding/binding.hpp"
#include "enums.hpp"
#include "binding/propagation_options.hpp"

namespace orvik::py {

namespace {

// Only Optimality::Time sets the flag passed to parse_pontryagin_parameters, and every other
// enumerator passes false. The span is a view over the FloatSeq's own buffer, so building it
// copies nothing. Any error from the parser comes back unchanged in the Result.
Result<PontryaginParameters> parse_parameters(Optimality optimality, const FloatSeq& parameters) {
    return parse_pontryagin_parameters(optimality == Optimality::Time,
                                       std::span<const double>(parameters.data(), parameters.size()));
}

using RowPropagation = Result<PontryaginState> (*)(const PontryaginPropagationRow&,
                                                   const PontryaginParameters&, double,
                                                   const IntegrationOptions&);
using BatchPropagation = Result<std::vector<PontryaginState>> (*)(
    std::span<const PontryaginPropagationRow>, const PontryaginParameters&, double, const IntegrationOptions&,
    std::uint64_t);

// The state length, then the parameter count; the values are checked by the
// propagation, run with the interpreter lock released.
PyObject* propagate_single(const FloatSeq& state, double final_time, Optimality optimality,
                           const FloatSeq& parameters, double initial_time, double relative_tolerance,
                           double absolute_tolerance, std::optional<double> maximum_step,
                           RowPropagation propagate) {
    // fixed<14> accepts the state only at its exact length. Because this check runs first, a
    // wrongly sized state is the error returned even when the parameters are also bad.
    ORVIK_PY_TRY(PontryaginState initial, fixed<14>(state));
    ORVIK_PY_TRY(PontryaginParameters values, parse_parameters(optimality, parameters));
    const IntegrationOptions options =
        caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    // The row holds the 14 state values at indices 0 to 13 and the final time at index 14, the
    // same layout propagate_batch builds for each row. For final_time 5.0, row[14] is 5.0. A
    // single call is therefore just a one-row use of the row function.
    PontryaginPropagationRow row;
    std::copy(initial.begin(), initial.end(), row.begin());
    row[14] = final_time;
    // The lambda captures row, values and options by reference and touches nothing else. They stay
    // alive because without_gil returns before this frame ends, so no Python object is read while
    // the lock is released.
    return to_py(without_gil([&] { return propagate(row, values, initial_time, options); }));
}

// The column count, the pairing of the rows with the final times, then the
// parameter count; every value is checked row by row by the propagation.
PyObject* propagate_batch(const Array2& states, const Array1& final_times, Optimality optimality,
                          const FloatSeq& parameters, double initial_time, double relative_tolerance,
                          double absolute_tolerance, std::optional<double> maximum_step,
                          std::uint64_t workers, BatchPropagation propagate) {
    // read_rows<14> yields one 14-value state per array row. Its row count N then fixes how many
    // final times read_values must supply.
    ORVIK_PY_TRY(const Rows<PontryaginState> initial, read_rows<14>(states));
    // Passing initial.size() ties the two inputs together: 3 state rows need 3 final times, with
    // times[i] belonging to row i.
    ORVIK_PY_TRY(const Rows<double> times, read_values(final_times, initial.size()));
    ORVIK_PY_TRY(PontryaginParameters values, parse_parameters(optimality, parameters));
    const IntegrationOptions options =
        caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    // Each of the N rows is filled in place. For N = 2 with final times 1.0 and 2.0, rows[0] gets
    // initial[0] followed by 1.0 at index 14, and rows[1] gets initial[1] followed by 2.0.
    std::vector<PontryaginPropagationRow> rows(initial.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        std::copy(initial[i].begin(), initial[i].end(), rows[i].begin());
        rows[i][14] = times[i];
    }
    // The whole vector goes to the core driver in one call with the lock released, and workers is
    // forwarded untouched. to_array converts the Result of that call into the Python return value.
    return to_array(
        without_gil([&] { return propagate(rows, values, initial_time, options, workers); }));
}

// The four bodies below differ only in the core function pointer they pass on. At this level the
// Cartesian and equinoctial forms share the same 14-value state plus final-time packing.
PyObject* propagate_pontryagin_cartesian_body(const FloatSeq& state, double final_time,
                                              Optimality optimality, const FloatSeq& parameters,
                                              double initial_time, double relative_tolerance,
                                              double absolute_tolerance, std::optional<double> maximum_step) {
    return propagate_single(state, final_time, optimality, parameters, initial_time, relative_tolerance,
                            absolute_tolerance, maximum_step,
                            &propagate_pontryagin_cartesian_batch_row);
}

PyObject* propagate_pontryagin_equinoctial_body(const FloatSeq& state, double final_time,
                                                Optimality optimality, const FloatSeq& parameters,
                                                double initial_time, double relative_tolerance,
                                                double absolute_tolerance,
                                                std::optional<double> maximum_step) {
    return propagate_single(state, final_time, optimality, parameters, initial_time, relative_tolerance,
                            absolute_tolerance, maximum_step,
                            &propagate_pontryagin_equinoctial_batch_row);
}

// The batch bodies also take workers, which propagate_batch passes straight through to the core
// batch driver.
PyObject* propagate_pontryagin_cartesian_batch_body(const Array2& states, const Array1& final_times,
                                                    Optimality optimality, const FloatSeq& parameters,
                                                    double initial_time, double relative_tolerance,
                                                    double absolute_tolerance,
                                                    std::optional<double> maximum_step,
                                                    std::uint64_t workers) {
    return propagate_batch(states, final_times, optimality, parameters, initial_time, relative_tolerance,
                           absolute_tolerance, maximum_step, workers,
                           &propagate_pontryagin_cartesian_batch);
}

PyObject* propagate_pontryagin_equinoctial_batch_body(const Array2& states, const Array1& final_times,
                                                      Optimality optimality, const FloatSeq& parameters,
                                                      double initial_time, double relative_tolerance,
                                                      double absolute_tolerance,
                                                      std::optional<double> maximum_step,
                                                      std::uint64_t workers) {
    return propagate_batch(states, final_times, optimality, parameters, initial_time, relative_tolerance,
                           absolute_tolerance, maximum_step, workers,
                           &propagate_pontryagin_equinoctial_batch);
}

}  // namespace

// The text before the "\n--\n\n" marker is the CPython text-signature form that inspect reads.
// Keep its names and order in step with the body's parameters whenever either changes.
ORVIK_DEF(propagate_pontryagin_cartesian, propagate_pontryagin_cartesian_body,
          "propagate_pontryagin_cartesian(state, final_time, optimality, parameters, initial_time=0.0, "
          "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)\n--\n\n"
          "Propagate Cartesian Pontryagin state/costate dynamics.");

ORVIK_DEF(propagate_pontryagin_equinoctial, propagate_pontryagin_equinoctial_body,
          "propagate_pontryagin_equinoctial(state, final_time, optimality, parameters, "
          "initial_time=0.0, relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None)"
          "\n--\n\n"
          "Propagate modified-equinoctial Pontryagin state/costate dynamics.");

// The batch signatures add workers=0 as the last parameter, matching the batch bodies' final
// argument.
ORVIK_DEF(propagate_pontryagin_cartesian_batch, propagate_pontryagin_cartesian_batch_body,
          "propagate_pontryagin_cartesian_batch(states, final_times, optimality, parameters, "
          "initial_time=0.0, relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, "
          "workers=0)\n--\n\n"
          "Batch-propagate Cartesian Pontryagin states.");

ORVIK_DEF(propagate_pontryagin_equinoctial_batch, propagate_pontryagin_equinoctial_batch_body,
          "propagate_pontryagin_equinoctial_batch(states, final_times, optimality, parameters, "
          "initial_time=0.0, relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, "
          "workers=0)\n--\n\n"
          "Batch-propagate modified-equinoctial Pontryagin states.");

}  // namespace orvik::py
