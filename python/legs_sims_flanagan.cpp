// Python classes SimsFlanaganLeg and SimsFlanaganAlphaLeg over the core
// Sims-Flanagan legs, with their batch methods over lists of legs.
#include <span>
#include <utility>
#include <vector>

#include "../core/leg/sims_flanagan.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

// Declared here and defined after the member tables at the end of the file.
template <>
struct ClassOf<SimsFlanaganLeg> {
    static constexpr const char* name = "SimsFlanaganLeg";
    static PyTypeObject* get();
};

template <>
struct ClassOf<SimsFlanaganAlphaLeg> {
    static constexpr const char* name = "SimsFlanaganAlphaLeg";
    static PyTypeObject* get();
};

// Batch bodies take legs as this list; its items member holds the converted leg records.
template <class Leg>
using LegList = InstanceList<Leg>;

namespace {

// ---------------------------------------------------------------------------
// Construction

// Length of the state, then the endpoint checks.
Result<SimsFlanaganEndpoint> read_endpoint(const FloatSeq& state, double mass) {
    // Exactly six state values are required before the endpoint check runs on the state and mass
    // together.
    ORVIK_TRY(const Vec6 values, fixed<6>(state));
    const SimsFlanaganEndpoint endpoint{values, mass};
    ORVIK_CHECK(check_sims_flanagan_endpoint(endpoint));
    return endpoint;
}

// The departure with the throttle rows, then the arrival, then the scalars.
struct LegInputs {
    SimsFlanaganEndpoint departure;
    std::vector<Vec3> throttles;
    SimsFlanaganEndpoint arrival;
    SimsFlanaganParameters parameters;
};

// Inputs are checked in argument order, so the first failure decides the error raised: a bad
// departure state is reported even when mu is also invalid.
Result<LegInputs> read_leg_inputs(const FloatSeq& departure_state, double departure_mass, const FloatRows& throttles,
                                  const FloatSeq& arrival_state, double arrival_mass, double time_of_flight,
                                  double maximum_thrust, double exhaust_velocity, double mu, double cut) {
    ORVIK_TRY(const SimsFlanaganEndpoint departure, read_endpoint(departure_state, departure_mass));
    ORVIK_TRY(std::vector<Vec3> rows, fixed_rows<3>(throttles));  // an empty list passes here
    ORVIK_TRY(const SimsFlanaganEndpoint arrival, read_endpoint(arrival_state, arrival_mass));
    // Validates time of flight, thrust, exhaust velocity, mu and cut together into one parameter
    // record.
    ORVIK_TRY(const SimsFlanaganParameters parameters,
              validate_low_thrust_parameters(time_of_flight, maximum_thrust, exhaust_velocity, mu, cut));
    return LegInputs{departure, std::move(rows), arrival, parameters};
}

// After the shared checks, new_sims_flanagan_leg may still refuse the combination, e.g. on how the
// throttle rows relate to the parameters, and its error is raised.
Result<SimsFlanaganLeg> leg_new(const FloatSeq& departure_state, double departure_mass, const FloatRows& throttles,
                                const FloatSeq& arrival_state, double arrival_mass, double time_of_flight,
                                double maximum_thrust, double exhaust_velocity, double mu, double cut) {
    ORVIK_TRY(LegInputs in, read_leg_inputs(departure_state, departure_mass, throttles, arrival_state, arrival_mass,
                                            time_of_flight, maximum_thrust, exhaust_velocity, mu, cut));
    // The throttle rows are moved into the leg rather than copied.
    return new_sims_flanagan_leg(in.departure, std::move(in.throttles), in.arrival, in.parameters);
}
ORVIK_CONSTRUCTOR(leg_new, "SimsFlanaganLeg",
                  "SimsFlanaganLeg(departure_state, departure_mass, throttles, arrival_state, arrival_mass, "
                  "time_of_flight, maximum_thrust, exhaust_velocity, mu, cut=0.5)\n--\n\n"
                  "Fixed-duration Sims\u2013Flanagan low-thrust leg.");

// The durations are passed to the core routine as given; any check on their count or sum belongs
// to new_sims_flanagan_leg_with_durations.
Result<SimsFlanaganAlphaLeg> alpha_leg_new(const FloatSeq& departure_state, double departure_mass,
                                           const FloatRows& throttles, const FloatSeq& segment_durations,
                                           const FloatSeq& arrival_state, double arrival_mass, double time_of_flight,
                                           double maximum_thrust, double exhaust_velocity, double mu, double cut) {
    ORVIK_TRY(LegInputs in, read_leg_inputs(departure_state, departure_mass, throttles, arrival_state, arrival_mass,
                                            time_of_flight, maximum_thrust, exhaust_velocity, mu, cut));
    return new_sims_flanagan_leg_with_durations(in.departure, std::move(in.throttles), segment_durations.to_vector(),
                                                in.arrival, in.parameters);
}
ORVIK_CONSTRUCTOR(alpha_leg_new, "SimsFlanaganAlphaLeg",
                  "SimsFlanaganAlphaLeg(departure_state, departure_mass, throttles, segment_durations, arrival_state, "
                  "arrival_mass, time_of_flight, maximum_thrust, exhaust_velocity, mu, cut=0.5)\n--\n\n"
                  "Variable-duration Sims\u2013Flanagan low-thrust leg.");

// Static factory on SimsFlanaganAlphaLeg. It returns the Python object itself, so each failure is
// raised through ORVIK_PY_TRY.
PyObject* alpha_from_time_weights(const FloatSeq& departure_state, double departure_mass, const FloatRows& throttles,
                                  const FloatSeq& time_weights, const FloatSeq& arrival_state, double arrival_mass,
                                  double time_of_flight, double maximum_thrust, double exhaust_velocity, double mu,
                                  double cut) {
    ORVIK_PY_TRY(LegInputs in,
                 read_leg_inputs(departure_state, departure_mass, throttles, arrival_state, arrival_mass,
                                 time_of_flight, maximum_thrust, exhaust_velocity, mu, cut));
    // The core routine turns the weights into segment durations; a failure there is raised before
    // any instance is made.
    ORVIK_PY_TRY(SimsFlanaganAlphaLeg leg,
                 sims_flanagan_from_time_weights(in.departure, std::move(in.throttles), time_weights.to_vector(),
                                                 in.arrival, in.parameters));
    // The finished leg is moved into a new SimsFlanaganAlphaLeg instance.
    return make_instance(std::move(leg));
}

// ---------------------------------------------------------------------------
// Evaluation

PyObject* jacobian_to_py(const SimsFlanaganJacobian& j) {
    // Each part is built in turn, and a failure returns nullptr while the parts already made are
    // released by their Refs. PyTuple_Pack adds its own references, in the order departure,
    // arrival, control.
    Ref control = Ref::steal(list_of(j.control_time));
    if (!control) return nullptr;
    Ref departure = Ref::steal(to_py(j.departure));
    if (!departure) return nullptr;
    Ref arrival = Ref::steal(to_py(j.arrival));
    if (!arrival) return nullptr;
    return PyTuple_Pack(3, departure.get(), arrival.get(), control.get());
}

// Both mismatch methods return seven values, converted to a Python sequence or raised on error.
Result<Vec7> leg_mismatch(const SimsFlanaganLeg& leg) { return sims_flanagan_mismatch_constraints(leg); }
Result<Vec7> alpha_mismatch(const SimsFlanaganAlphaLeg& leg) { return sims_flanagan_alpha_mismatch_constraints(leg); }

// Returns the three-part tuple from jacobian_to_py.
PyObject* leg_jacobian(const SimsFlanaganLeg& leg) {
    ORVIK_PY_TRY(const SimsFlanaganJacobian j, sims_flanagan_mismatch_jacobian(leg));
    return jacobian_to_py(j);
}

// Shared by both classes: they read only the throttles.
template <class Leg>
std::vector<double> throttle_constraints(const Leg& leg) {
    // Only the throttle rows are read, so both leg types give the same constraints for equal
    // throttles.
    return sims_flanagan_throttle_constraints(leg.throttles);
}
template <class Leg>
std::vector<std::vector<double>> throttle_jacobian(const Leg& leg) {
    return sims_flanagan_throttle_jacobian(leg.throttles);
}
template <class Leg>
std::uint64_t segment_count(const Leg& leg) {
    // One segment per throttle row, so a leg built from an empty throttle list reports zero.
    return leg.throttles.size();
}
template <class Leg>
std::uint64_t forward_segment_count(const Leg& leg) {
    return leg.forward_segment_count;
}
template <class Leg>
std::uint64_t backward_segment_count(const Leg& leg) {
    // Total minus forward, e.g. 10 throttle rows with forward_segment_count 6 give 4. This relies
    // on the forward count never exceeding the row count.
    return leg.throttles.size() - leg.forward_segment_count;
}
template <class Leg>
double cut(const Leg& leg) {
    return leg.parameters.cut;
}
template <class Leg>
double time_of_flight(const Leg& leg) {
    return leg.parameters.time_of_flight;
}
// Returns a copy of the stored durations.
std::vector<double> segment_durations(const SimsFlanaganAlphaLeg& leg) { return leg.segment_durations; }

// ---------------------------------------------------------------------------
// Batches: the records were copied by the `legs` conversion; they are moved
// out and dropped while the interpreter lock is released.

template <class Leg, class Batch>
auto run_leg_batch(LegList<Leg>& list, std::uint64_t workers, Batch batch) {
    // Inside the released section, the records are moved into a local const vector, so they are
    // freed when the lambda ends, still without the lock. list.items is left empty afterwards.
    return without_gil([&] {
        const std::vector<Leg> legs = std::move(list.items);
        return batch(std::span<const Leg>(legs), workers);
    });
}

PyObject* leg_mismatch_batch(LegList<SimsFlanaganLeg>& legs, std::uint64_t workers) {
    // Each batch function receives the legs in input order along with workers.
    return to_py(run_leg_batch(legs, workers, &sims_flanagan_mismatch_constraints_batch));
}
PyObject* leg_throttle_constraints_batch(LegList<SimsFlanaganLeg>& legs, std::uint64_t workers) {
    return to_py(run_leg_batch(legs, workers, &sims_flanagan_throttle_constraints_batch));
}
PyObject* leg_jacobian_batch(LegList<SimsFlanaganLeg>& legs, std::uint64_t workers) {
    // An error from the batch is raised; otherwise each Jacobian becomes a tuple through
    // jacobian_to_py, in input order.
    auto r = run_leg_batch(legs, workers, &sims_flanagan_mismatch_jacobian_batch);
    if (!r.ok()) return raise(r.error());
    return list_of(r.value(), jacobian_to_py);
}
PyObject* leg_throttle_jacobian_batch(LegList<SimsFlanaganLeg>& legs, std::uint64_t workers) {
    return to_py(run_leg_batch(legs, workers, &sims_flanagan_throttle_jacobian_batch));
}

PyObject* alpha_mismatch_batch(LegList<SimsFlanaganAlphaLeg>& legs, std::uint64_t workers) {
    return to_py(run_leg_batch(legs, workers, &sims_flanagan_alpha_mismatch_constraints_batch));
}
PyObject* alpha_throttle_constraints_batch(LegList<SimsFlanaganAlphaLeg>& legs, std::uint64_t workers) {
    return to_py(run_leg_batch(legs, workers, &sims_flanagan_alpha_throttle_constraints_batch));
}
PyObject* alpha_throttle_jacobian_batch(LegList<SimsFlanaganAlphaLeg>& legs, std::uint64_t workers) {
    return to_py(run_leg_batch(legs, workers, &sims_flanagan_alpha_throttle_jacobian_batch));
}

// ---------------------------------------------------------------------------
// Member tables

#define MISMATCH_DOC "mismatch_constraints($self)\n--\n\nEvaluate mismatch `[delta_r, delta_v, delta_m]`."
// These docstrings are shared by both classes' tables so that the two leg types describe equal
// methods identically.
#define THROTTLE_CONSTRAINTS_DOC \
    "throttle_constraints($self)\n--\n\nEvaluate one `dot(u,u) - 1` constraint per segment."
#define THROTTLE_JACOBIAN_DOC "throttle_jacobian($self)\n--\n\nReturn the throttle-constraint Jacobian."
#define MISMATCH_BATCH_DOC \
    "mismatch_constraints_batch(legs, workers=0)\n--\n\nBatch-evaluate mismatch constraints in input order."
#define THROTTLE_CONSTRAINTS_BATCH_DOC \
    "throttle_constraints_batch(legs, workers=0)\n--\n\nBatch-evaluate throttle constraints in input order."
#define THROTTLE_JACOBIAN_BATCH_DOC \
    "throttle_jacobian_batch(legs, workers=0)\n--\n\nBatch-evaluate throttle Jacobians in input order."

// Batch entries are static, so they are called on the class with a list of legs rather than on one
// leg.
PyMethodDef leg_methods[] = {
    ORVIK_METHOD_ENTRY("SimsFlanaganLeg", leg_mismatch, MISMATCH_DOC),
    ORVIK_METHOD_ENTRY("SimsFlanaganLeg", throttle_constraints<SimsFlanaganLeg>,
                       THROTTLE_CONSTRAINTS_DOC),
    ORVIK_METHOD_ENTRY("SimsFlanaganLeg", leg_jacobian,
                       "mismatch_jacobian($self)\n--\n\n"
                       "Return departure, arrival, and control/time mismatch Jacobian rows."),
    ORVIK_METHOD_ENTRY("SimsFlanaganLeg", throttle_jacobian<SimsFlanaganLeg>,
                       THROTTLE_JACOBIAN_DOC),
    ORVIK_STATIC_ENTRY("SimsFlanaganLeg", leg_mismatch_batch, MISMATCH_BATCH_DOC),
    ORVIK_STATIC_ENTRY("SimsFlanaganLeg", leg_throttle_constraints_batch,
                       THROTTLE_CONSTRAINTS_BATCH_DOC),
    ORVIK_STATIC_ENTRY("SimsFlanaganLeg", leg_jacobian_batch,
                       "mismatch_jacobian_batch(legs, workers=0)\n--\n\n"
                       "Batch-evaluate mismatch Jacobians in input order."),
    ORVIK_STATIC_ENTRY("SimsFlanaganLeg", leg_throttle_jacobian_batch,
                       THROTTLE_JACOBIAN_BATCH_DOC),
    {nullptr, nullptr, 0, nullptr}};

// Read-only properties derived from the throttles and the parameters.
PyGetSetDef leg_getset[] = {
    ORVIK_GETTER_ENTRY("segment_count", segment_count<SimsFlanaganLeg>, "Total segment count."),
    ORVIK_GETTER_ENTRY("forward_segment_count", forward_segment_count<SimsFlanaganLeg>,
                       "Segments propagated from departure."),
    ORVIK_GETTER_ENTRY("backward_segment_count", backward_segment_count<SimsFlanaganLeg>,
                       "Segments propagated backward from arrival."),
    ORVIK_GETTER_ENTRY("cut", cut<SimsFlanaganLeg>, "Cut fraction."),
    ORVIK_GETTER_ENTRY("time_of_flight", time_of_flight<SimsFlanaganLeg>, "Complete time of flight."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Unlike SimsFlanaganLeg, this table has no mismatch_jacobian method or batch, and it adds the
// from_time_weights factory.
PyMethodDef alpha_methods[] = {
    ORVIK_STATIC_ENTRY("SimsFlanaganAlphaLeg", alpha_from_time_weights,
                       "from_time_weights(departure_state, departure_mass, throttles, time_weights, arrival_state, "
                       "arrival_mass, time_of_flight, maximum_thrust, exhaust_velocity, mu, cut=0.5)\n--\n\n"
                       "Construct a leg after normalizing positive weights to the time of\nflight."),
    ORVIK_METHOD_ENTRY("SimsFlanaganAlphaLeg", alpha_mismatch, MISMATCH_DOC),
    ORVIK_METHOD_ENTRY("SimsFlanaganAlphaLeg",
                       throttle_constraints<SimsFlanaganAlphaLeg>, THROTTLE_CONSTRAINTS_DOC),
    ORVIK_METHOD_ENTRY("SimsFlanaganAlphaLeg", throttle_jacobian<SimsFlanaganAlphaLeg>,
                       THROTTLE_JACOBIAN_DOC),
    ORVIK_STATIC_ENTRY("SimsFlanaganAlphaLeg", alpha_mismatch_batch,
                       MISMATCH_BATCH_DOC),
    ORVIK_STATIC_ENTRY("SimsFlanaganAlphaLeg",
                       alpha_throttle_constraints_batch, THROTTLE_CONSTRAINTS_BATCH_DOC),
    ORVIK_STATIC_ENTRY("SimsFlanaganAlphaLeg", alpha_throttle_jacobian_batch,
                       THROTTLE_JACOBIAN_BATCH_DOC),
    {nullptr, nullptr, 0, nullptr}};

// Adds segment_durations to the properties shared with SimsFlanaganLeg.
PyGetSetDef alpha_getset[] = {
    ORVIK_GETTER_ENTRY("segment_durations", segment_durations, "Direct segment durations."),
    ORVIK_GETTER_ENTRY("segment_count", segment_count<SimsFlanaganAlphaLeg>, "Total segment count."),
    ORVIK_GETTER_ENTRY("forward_segment_count", forward_segment_count<SimsFlanaganAlphaLeg>,
                       "Segments propagated from departure."),
    ORVIK_GETTER_ENTRY("backward_segment_count", backward_segment_count<SimsFlanaganAlphaLeg>,
                       "Segments propagated backward from arrival."),
    ORVIK_GETTER_ENTRY("cut", cut<SimsFlanaganAlphaLeg>, "Cut fraction."),
    ORVIK_GETTER_ENTRY("time_of_flight", time_of_flight<SimsFlanaganAlphaLeg>, "Complete time of flight."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Construction goes through constructor_entry with leg_new's signature; the alpha class below uses
// alpha_leg_new.
PyTypeObject* ClassOf<SimsFlanaganLeg>::get() {
    static PyTypeObject* cache = nullptr;
    static const ClassSpec spec{
        "builtins.SimsFlanaganLeg",
        leg_new_doc,
        static_cast<int>(sizeof(Boxed<SimsFlanaganLeg>)),
        leg_methods,
        leg_getset,
        nullptr,
        &dealloc_boxed<SimsFlanaganLeg>,
        &constructor_entry<&leg_new_signature, leg_new>,
        nullptr};
    return define_class(cache, spec);
}

PyTypeObject* ClassOf<SimsFlanaganAlphaLeg>::get() {
    static PyTypeObject* cache = nullptr;
    static const ClassSpec spec{
        "builtins.SimsFlanaganAlphaLeg",
        alpha_leg_new_doc,
        static_cast<int>(sizeof(Boxed<SimsFlanaganAlphaLeg>)),
        alpha_methods,
        alpha_getset,
        nullptr,
        &dealloc_boxed<SimsFlanaganAlphaLeg>,
        &constructor_entry<&alpha_leg_new_signature, alpha_leg_new>,
        nullptr};
    return define_class(cache, spec);
}

// Exported accessors returning the cached type objects.
PyTypeObject* sims_flanagan_leg_type_object() { return ClassOf<SimsFlanaganLeg>::get(); }
PyTypeObject* sims_flanagan_alpha_leg_type_object() { return ClassOf<SimsFlanaganAlphaLeg>::get(); }

}  // namespace orvik::py
