// Python class ZohLeg over the core zero-order-hold legs. Every evaluation
// runs on a private copy of the leg with the interpreter lock released; the
// batch methods copy all legs first and evaluate them on the worker pools.
#include <span>
#include <utility>
#include <vector>

#include "../core/leg/zoh.hpp"
#include "binding/binding.hpp"
#include "enums.hpp"
#include "binding/propagation_options.hpp"

namespace orvik::py {

// Specialization that gives the Python-visible name and the lazily built type object for ZohLeg;
// get() below builds the type from a static spec and hands it a static cache.
template <>
struct ClassOf<ZohLeg> {
    static constexpr const char* name = "ZohLeg";
    static PyTypeObject* get();
};

// Leg records are copied with their storage trimmed to size.
template <>
struct RecordCopy<ZohLeg> {
    // Uses the same clone that on_copy takes before each evaluation, so copies made by the binding
    // layer and per-call copies both go through zoh_leg_clone.
    static ZohLeg copy(const ZohLeg& leg) { return zoh_leg_clone(leg); }
};
using ZohLegList = InstanceList<ZohLeg>;

namespace {

// ---------------------------------------------------------------------------
// Construction

// The lengths of the states, of every control row and of the constants, in
// that order, then the core construction of the model.
template <std::size_t N, std::size_t C, std::size_t K, class Build>
Result<ZohLeg> build(Build&& construct, const FloatSeq& initial_state, const FloatRows& controls,
                     const FloatSeq& final_state, const FloatSeq& time_grid, const FloatSeq& constants, double cut,
                     const IntegrationOptions& options) {
    // Each fixed check returns its error at once through ORVIK_TRY, so a bad initial state is
    // reported before the controls are looked at. For build<7, 4, 1>, an initial state of 6 values
    // fails here and the later arguments are never checked.
    ORVIK_TRY(const auto initial, fixed<N>(initial_state));
    // The checked control rows are non-const so they can be moved into the core constructor rather
    // than copied.
    ORVIK_TRY(auto rows, fixed_rows<C>(controls));
    ORVIK_TRY(const auto final_values, fixed<N>(final_state));
    ORVIK_TRY(const auto constant_values, fixed<K>(constants));
    // The time grid has no fixed length and is only turned into a vector, while cut and the
    // options pass through unchanged, so their checks belong to the core constructor.
    return construct(initial, std::move(rows), final_values, time_grid.to_vector(), constant_values, cut, options);
}

// Picks the state, control and constant lengths for the chosen model, then builds the leg with
// propagation options taken from the caller's arguments.
Result<ZohLeg> leg_new(ZohModel model, const FloatSeq& initial_state, const FloatRows& controls,
                       const FloatSeq& final_state, const FloatSeq& time_grid, const FloatSeq& constants,
                       double cut, double relative_tolerance, double absolute_tolerance,
                       std::optional<double> maximum_step, std::uint64_t maximum_steps) {
    // maximum_steps is assigned after the helper returns, so the caller's value replaces whatever
    // the helper put there.
    IntegrationOptions options = caller_propagation_options(relative_tolerance, absolute_tolerance, maximum_step);
    options.maximum_steps = maximum_steps;
    // Kepler and Equinoctial both take 7 states, 4 controls per row and 1 constant; Cr3bp differs
    // only in taking 2 constants. A Cr3bp call with a single constant therefore fails in fixed<2>.
    switch (model) {
        case ZohModel::Kepler:
            return build<7, 4, 1>(&new_zoh_leg_kepler, initial_state, controls, final_state, time_grid, constants,
                                  cut, options);
        case ZohModel::Cr3bp:
            return build<7, 4, 2>(&new_zoh_leg_cr3bp, initial_state, controls, final_state, time_grid, constants,
                                  cut, options);
        case ZohModel::Equinoctial:
            return build<7, 4, 1>(&new_zoh_leg_equinoctial, initial_state, controls, final_state, time_grid,
                                  constants, cut, options);
        case ZohModel::SolarSail:
            // SolarSail leaves the switch and is built after it with 6 states, 2 controls per row
            // and 1 constant. Any model value matched by none of the cases also reaches that
            // build.
            break;
    }
    return build<6, 2, 1>(&new_zoh_leg_solar_sail, initial_state, controls, final_state, time_grid, constants, cut,
                          options);
}
ORVIK_CONSTRUCTOR(leg_new, "ZohLeg",
                  "ZohLeg(model, initial_state, controls, final_state, time_grid, constants, cut=0.5, "
                  "relative_tolerance=1e-12, absolute_tolerance=1e-12, maximum_step=None, maximum_steps=100000)\n--\n\n"
                  "Generic zero-order-hold low-thrust leg using a built-in native model.");

// ---------------------------------------------------------------------------
// Properties

PyObject* model_of(const ZohLeg& leg) { return zoh_model_member(leg.model()); }
// These getters read the stored leg directly, with the lock held and without a copy, unlike the
// evaluations below.
std::uint64_t state_dimension(const ZohLeg& leg) { return leg.state_dimension(); }
std::uint64_t control_dimension(const ZohLeg& leg) { return leg.control_dimension(); }
std::uint64_t segment_count(const ZohLeg& leg) { return leg.segment_count(); }
std::uint64_t forward_segment_count(const ZohLeg& leg) { return leg.forward_segment_count(); }
std::uint64_t backward_segment_count(const ZohLeg& leg) { return leg.backward_segment_count(); }

// ---------------------------------------------------------------------------
// Results to Python

PyObject* jacobian_to_py(const ZohLegJacobian& j) {
    // Each block is held by an owning Ref, so when a later conversion fails and nullptr is
    // returned, the blocks already made are released rather than leaked. The tuple order is
    // initial, final, control, then time grid.
    Ref initial = Ref::steal(to_py(j.initial_block));
    if (!initial) return nullptr;
    Ref final_block = Ref::steal(to_py(j.final_block));
    if (!final_block) return nullptr;
    Ref control = Ref::steal(to_py(j.control_block));
    if (!control) return nullptr;
    Ref time_grid = Ref::steal(to_py(j.time_grid_block));
    if (!time_grid) return nullptr;
    // PyTuple_Pack takes its own reference to each item, so the Refs releasing theirs on return
    // leaves the tuple as the sole owner.
    return PyTuple_Pack(4, initial.get(), final_block.get(), control.get(), time_grid.get());
}

PyObject* history_to_py(const ZohLegHistory& h) {
    // The forward samples come first and the backward samples second.
    return pair(to_py(h.forward), to_py(h.backward));
}

// ---------------------------------------------------------------------------
// Evaluation on a private copy, the lock released.

template <class Op>
auto on_copy(const ZohLeg& leg, Op op) {
    // The clone reads the leg owned by the Python object, so it is made before the lock is
    // released. The lambda then works only on this copy.
    ZohLeg copy = zoh_leg_clone(leg);
    return without_gil([&] {
        // Moving the copy into a local inside the lambda means its storage is freed when the
        // lambda returns, still without the lock; the outer copy is left moved-from.
        const ZohLeg own = std::move(copy);
        return op(own);
    });
}

PyObject* leg_mismatch(const ZohLeg& leg) {
    // A core error becomes a Python exception through raise. Conversion of the values happens only
    // after the lock is held again.
    auto r = on_copy(leg, [](const ZohLeg& l) { return zoh_leg_mismatch_constraints(l); });
    if (!r.ok()) return raise(r.error());
    return to_py(r.value());
}

PyObject* leg_jacobian(const ZohLeg& leg) {
    auto r = on_copy(leg, [](const ZohLeg& l) { return zoh_leg_mismatch_jacobian(l); });
    if (!r.ok()) return raise(r.error());
    return jacobian_to_py(r.value());
}

PyObject* leg_history(const ZohLeg& leg, std::uint64_t samples_per_segment) {
    // samples_per_segment is captured by reference, which is fine because the lambda runs to
    // completion before leg_history returns.
    auto r = on_copy(leg, [&](const ZohLeg& l) { return zoh_leg_state_history(l, samples_per_segment); });
    if (!r.ok()) return raise(r.error());
    return history_to_py(r.value());
}

// ---------------------------------------------------------------------------
// Batches: the copies are moved out and dropped while the lock is released;
// batch(legs) runs the core batch over them.

template <class Batch>
auto run_legs(ZohLegList& list, Batch batch) {
    // The legs are moved out of the list, which leaves list.items emptied, and they are destroyed
    // when the lambda ends, without the lock. The batch sees them only as a read-only span in the
    // list's order.
    return without_gil([&] {
        const std::vector<ZohLeg> legs = std::move(list.items);
        return batch(std::span<const ZohLeg>(legs));
    });
}

PyObject* mismatch_batch(ZohLegList& legs, std::uint64_t workers) {
    // workers is passed straight to the core batch; the value 0 is the docstring default.
    auto r = run_legs(legs, [&](std::span<const ZohLeg> l) { return zoh_leg_mismatch_constraints_batch(l, workers); });
    if (!r.ok()) return raise(r.error());
    return to_py(r.value());
}

PyObject* jacobian_batch(ZohLegList& legs, std::uint64_t workers) {
    auto r = run_legs(legs, [&](std::span<const ZohLeg> l) { return zoh_leg_mismatch_jacobian_batch(l, workers); });
    if (!r.ok()) return raise(r.error());
    // Each Jacobian is converted with jacobian_to_py, giving a list of 4-tuples in the same order
    // as the legs.
    return list_of(r.value(), jacobian_to_py);
}

PyObject* history_batch(ZohLegList& legs, std::uint64_t samples_per_segment, std::uint64_t workers) {
    // Samples every leg with the same samples_per_segment; the result list holds one (forward,
    // backward) pair per leg.
    auto r = run_legs(legs, [&](std::span<const ZohLeg> l) {
        return zoh_leg_state_history_batch(l, samples_per_segment, workers);
    });
    if (!r.ok()) return raise(r.error());
    return list_of(r.value(), history_to_py);
}

// ---------------------------------------------------------------------------
// Member tables

PyMethodDef leg_methods[] = {
    ORVIK_METHOD_ENTRY("ZohLeg", leg_mismatch,
                       "mismatch_constraints($self)\n--\n\n"
                       "Evaluate `forward_state - backward_state` while releasing the GIL."),
    ORVIK_METHOD_ENTRY("ZohLeg", leg_jacobian,
                       "mismatch_jacobian($self)\n--\n\n"
                       "Return initial, final, control, and time-grid Jacobian rows.\n\n"
                       "Built-in model Jacobians use centered differences with a relative\n"
                       "step of `3e-6`; integrator tolerances are not derivative-accuracy\n"
                       "guarantees, and pinned validation uses scaled bounds up to `3e-5`."),
    ORVIK_METHOD_ENTRY("ZohLeg", leg_history,
                       "state_history($self, samples_per_segment=2)\n--\n\n"
                       "Sample every propagated segment, releasing the GIL."),
    ORVIK_STATIC_ENTRY("ZohLeg", mismatch_batch,
                       "mismatch_constraints_batch(legs, workers=0)\n--\n\n"
                       "Evaluate multiple legs in input order while releasing the GIL."),
    ORVIK_STATIC_ENTRY("ZohLeg", jacobian_batch,
                       "mismatch_jacobian_batch(legs, workers=0)\n--\n\n"
                       "Evaluate multiple leg Jacobians in input order while releasing the GIL."),
    ORVIK_STATIC_ENTRY("ZohLeg", history_batch,
                       "state_history_batch(legs, samples_per_segment=2, workers=0)\n--\n\n"
                       "Sample multiple leg histories in input order while releasing the GIL."),
    {nullptr, nullptr, 0, nullptr}};

// Like leg_methods, this table ends with an all-null entry, which is how the Python C API finds
// the end of the table.
PyGetSetDef leg_getset[] = {
    ORVIK_GETTER_ENTRY("model", model_of, "Selected built-in dynamics."),
    ORVIK_GETTER_ENTRY("state_dimension", state_dimension, "State dimension."),
    ORVIK_GETTER_ENTRY("control_dimension", control_dimension, "Control dimension."),
    ORVIK_GETTER_ENTRY("segment_count", segment_count, "Total number of segments."),
    ORVIK_GETTER_ENTRY("forward_segment_count", forward_segment_count, "Number of forward segments."),
    ORVIK_GETTER_ENTRY("backward_segment_count", backward_segment_count, "Number of backward segments."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// The spec is static, so the tables and doc it points to stay valid for as long as the type
// exists. Its basic size is sizeof(Boxed<ZohLeg>), and dealloc_boxed<ZohLeg> is its deallocator.
PyTypeObject* ClassOf<ZohLeg>::get() {
    static PyTypeObject* cache = nullptr;
    static const ClassSpec spec{
        "builtins.ZohLeg",
        leg_new_doc,
        static_cast<int>(sizeof(Boxed<ZohLeg>)),
        leg_methods,
        leg_getset,
        nullptr,
        &dealloc_boxed<ZohLeg>,
        &constructor_entry<&leg_new_signature, leg_new>,
        nullptr};
    return define_class(cache, spec);
}

// Non-template entry point that returns the same type object as ClassOf<ZohLeg>::get().
PyTypeObject* zoh_leg_type_object() { return ClassOf<ZohLeg>::get(); }

}  // namespace orvik::py
