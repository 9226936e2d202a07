// Python functions of the MIMA and MIMA2 low-thrust estimates.
#include "../core/astro/mima.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

namespace {

// The tuple holds maximum_mass first and acceleration second. If Py_BuildValue fails, its nullptr
// is returned unchanged.
PyObject* estimate_tuple(const MimaEstimate& e) { return Py_BuildValue("(dd)", e.maximum_mass, e.acceleration); }

// Splits the estimates into two parallel arrays, so index i of each holds the values of the same
// estimate. An empty input gives two empty arrays.
PyObject* estimate_arrays(Rows<MimaEstimate>&& estimates) {
    Rows<double> masses(estimates.size());
    Rows<double> accelerations(estimates.size());
    for (std::size_t i = 0; i < estimates.size(); ++i) {
        masses[i] = estimates[i].maximum_mass;
        accelerations[i] = estimates[i].acceleration;
    }
    // Mass array first and acceleration array second, matching the order of the single-estimate
    // tuple.
    return pair(to_array(std::move(masses)), to_array(std::move(accelerations)));
}

PyObject* mima_body(const FloatSeq& departure_delta_v, const FloatSeq& arrival_delta_v, double time,
                    double maximum_thrust, double effective_exhaust_velocity) {
    // Both impulse vectors must have exactly 3 values. ORVIK_PY_TRY returns on the first failure,
    // so a bad departure vector is reported before the arrival vector is checked.
    ORVIK_PY_TRY(Vec3 departure, fixed<3>(departure_delta_v));
    ORVIK_PY_TRY(Vec3 arrival, fixed<3>(arrival_delta_v));
    ORVIK_PY_TRY(MimaEstimate e,
                 orvik::mima(departure, arrival, time, maximum_thrust, effective_exhaust_velocity));
    return estimate_tuple(e);
}

PyObject* mima2_body(const FloatSeq& initial_state, const FloatSeq& departure_delta_v,
                     const FloatSeq& arrival_delta_v, double time, double maximum_thrust,
                     double effective_exhaust_velocity, double mu) {
    // mima2 also needs a 6-value state and mu, which the plain mima does not take.
    ORVIK_PY_TRY(Vec6 state, fixed<6>(initial_state));
    ORVIK_PY_TRY(Vec3 departure, fixed<3>(departure_delta_v));
    ORVIK_PY_TRY(Vec3 arrival, fixed<3>(arrival_delta_v));
    ORVIK_PY_TRY(MimaEstimate e,
                 orvik::mima2(state, departure, arrival, time, maximum_thrust, effective_exhaust_velocity, mu));
    return estimate_tuple(e);
}

PyObject* mima_batch_body(const Array2& departure_delta_v, const Array2& arrival_delta_v, const Array1& times,
                          double maximum_thrust, double effective_exhaust_velocity, std::uint64_t workers) {
    ORVIK_PY_TRY(auto departure, read_rows<3>(departure_delta_v));
    ORVIK_PY_TRY(auto arrival, read_rows<3>(arrival_delta_v));
    // The times get no length check here, so matching the number of times to the number of rows is
    // left to the core batch.
    Rows<double> t = read_values(times);
    // Every input is read while the lock is held; only the core batch runs with it released, and
    // its error is turned into a Python exception afterwards.
    ORVIK_PY_TRY(Rows<MimaEstimate> estimates, without_gil([&] {
                     return orvik::mima_batch(departure, arrival, t, maximum_thrust, effective_exhaust_velocity,
                                              workers);
                 }));
    // The estimates are moved so their storage passes into estimate_arrays instead of being
    // copied.
    return estimate_arrays(std::move(estimates));
}

PyObject* mima2_batch_body(const Array2& initial_states, const Array2& departure_delta_v,
                           const Array2& arrival_delta_v, const Array1& times, double maximum_thrust,
                           double effective_exhaust_velocity, double mu, std::uint64_t workers) {
    ORVIK_PY_TRY(auto states, read_rows<6>(initial_states));
    ORVIK_PY_TRY(auto departure, read_rows<3>(departure_delta_v));
    ORVIK_PY_TRY(auto arrival, read_rows<3>(arrival_delta_v));
    // As in mima_batch_body, the states, both sets of impulses and the times are read under the
    // lock, and their counts are not compared here.
    Rows<double> t = read_values(times);
    ORVIK_PY_TRY(Rows<MimaEstimate> estimates, without_gil([&] {
                     return orvik::mima2_batch(states, departure, arrival, t, maximum_thrust,
                                               effective_exhaust_velocity, mu, workers);
                 }));
    return estimate_arrays(std::move(estimates));
}

}  // namespace

ORVIK_DEF(mima, mima_body,
          "mima(departure_delta_v, arrival_delta_v, time, maximum_thrust, effective_exhaust_velocity)\n--\n\n"
          "Return `(maximum_mass, characteristic_acceleration)` from MIMA.");
ORVIK_DEF(mima2, mima2_body,
          "mima2(initial_state, departure_delta_v, arrival_delta_v, time, maximum_thrust, "
          "effective_exhaust_velocity, mu)\n--\n\n"
          "Return the STM-based `(maximum_mass, acceleration)` MIMA2 estimate.");
ORVIK_DEF(mima_batch, mima_batch_body,
          "mima_batch(departure_delta_v, arrival_delta_v, times, maximum_thrust, effective_exhaust_velocity, "
          "workers=0)\n--\n\n"
          "Batch-evaluate MIMA approximations.");
ORVIK_DEF(mima2_batch, mima2_batch_body,
          "mima2_batch(initial_states, departure_delta_v, arrival_delta_v, times, maximum_thrust, "
          "effective_exhaust_velocity, mu, workers=0)\n--\n\n"
          "Batch-evaluate STM-based MIMA2 approximations.");

}  // namespace orvik::py
