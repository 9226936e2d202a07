/*
 * Groups the module's public functions and classes into one list per area and passes each list to
 * add, which, as declared, adds the entries in the order written. A list mixes two kinds of entry:
 * the address of a PyMethodDef declared in registration.hpp and the address of a type-object
 * accessor. Registrant's two implicit constructors turn each address into the matching kind inside
 * the braced list. Every register_ function returns add's status unchanged, so a -1 from add goes
 * straight to the caller.
 */
#include "registration.hpp"

namespace orvik::py {

// Lists the eight single-value conversions and Jacobians first, then their eight _batch forms in
// the same order, which makes sixteen entries.
int register_elements_functions(PyObject* module) {
    return add(module, {&cartesian_to_classical_def,
                        &classical_to_cartesian_def,
                        &classical_to_modified_equinoctial_def,
                        &modified_equinoctial_to_classical_def,
                        &cartesian_to_modified_equinoctial_def,
                        &modified_equinoctial_to_cartesian_def,
                        &cartesian_to_modified_equinoctial_jacobian_def,
                        &modified_equinoctial_to_cartesian_jacobian_def,
                        &cartesian_to_classical_batch_def,
                        &classical_to_cartesian_batch_def,
                        &classical_to_modified_equinoctial_batch_def,
                        &modified_equinoctial_to_classical_batch_def,
                        &cartesian_to_modified_equinoctial_batch_def,
                        &modified_equinoctial_to_cartesian_batch_def,
                        &cartesian_to_modified_equinoctial_jacobian_batch_def,
                        &modified_equinoctial_to_cartesian_jacobian_batch_def});
}

// A one-entry list: &planet_type_object is a function pointer, so it goes through Registrant's
// accessor constructor and is added as a class rather than a function.
int register_planet_class(PyObject* module) { return add(module, {&planet_type_object}); }

// Two classes come first, lambert_solution before lambert_problem, both named by accessor. Then
// come lambert_problem_batch_def, which has no single form in this list, and twelve functions,
// each directly followed by its _batch form, for 27 entries in all.
int register_mission_functions(PyObject* module) {
    return add(module, {&lambert_solution_type_object,
                        &lambert_problem_type_object,
                        &lambert_problem_batch_def,
                        &hohmann_def,
                        &hohmann_batch_def,
                        &bielliptic_def,
                        &bielliptic_batch_def,
                        &alpha_to_direct_def,
                        &alpha_to_direct_batch_def,
                        &direct_to_alpha_def,
                        &direct_to_alpha_batch_def,
                        &eta_to_direct_def,
                        &eta_to_direct_batch_def,
                        &direct_to_eta_def,
                        &direct_to_eta_batch_def,
                        &flyby_constraints_def,
                        &flyby_constraints_batch_def,
                        &flyby_constraints_jacobian_def,
                        &flyby_constraints_jacobian_batch_def,
                        &flyby_delta_v_def,
                        &flyby_delta_v_batch_def,
                        &flyby_outgoing_velocity_def,
                        &flyby_outgoing_velocity_batch_def,
                        &mima_def,
                        &mima_batch_def,
                        &mima2_def,
                        &mima2_batch_def});
}

// Lists six single-state functions, then the _batch forms of the four propagate_ ones, then
// propagate_lagrangian_grid_def. The two state_transition_matrix_ functions have no batch entry in
// this list.
int register_propagation_functions(PyObject* module) {
    return add(module, {&propagate_lagrangian_def,
                        &propagate_universal_def,
                        &propagate_keplerian_def,
                        &propagate_lagrangian_with_stm_def,
                        &state_transition_matrix_lagrangian_def,
                        &state_transition_matrix_reynolds_def,
                        &propagate_lagrangian_batch_def,
                        &propagate_universal_batch_def,
                        &propagate_keplerian_batch_def,
                        &propagate_lagrangian_with_stm_batch_def,
                        &propagate_lagrangian_grid_def});
}

// The Epoch class goes first, named by its accessor. Then come fourteen anomaly conversions,
// followed by their fourteen _batch forms in matching order.
int register_epoch_and_anomalies(PyObject* module) {
    return add(module, {&epoch_type_object,
                        &mean_to_eccentric_anomaly_def,
                        &eccentric_to_mean_anomaly_def,
                        &eccentric_to_true_anomaly_def,
                        &true_to_eccentric_anomaly_def,
                        &mean_to_true_anomaly_def,
                        &true_to_mean_anomaly_def,
                        &gudermannian_to_true_anomaly_def,
                        &true_to_gudermannian_anomaly_def,
                        &hyperbolic_mean_to_anomaly_def,
                        &hyperbolic_anomaly_to_mean_def,
                        &hyperbolic_anomaly_to_true_def,
                        &true_to_hyperbolic_anomaly_def,
                        &hyperbolic_mean_to_true_def,
                        &true_to_hyperbolic_mean_def,
                        &mean_to_eccentric_anomaly_batch_def,
                        &eccentric_to_mean_anomaly_batch_def,
                        &eccentric_to_true_anomaly_batch_def,
                        &true_to_eccentric_anomaly_batch_def,
                        &mean_to_true_anomaly_batch_def,
                        &true_to_mean_anomaly_batch_def,
                        &gudermannian_to_true_anomaly_batch_def,
                        &true_to_gudermannian_anomaly_batch_def,
                        &hyperbolic_mean_to_anomaly_batch_def,
                        &hyperbolic_anomaly_to_mean_batch_def,
                        &hyperbolic_anomaly_to_true_batch_def,
                        &true_to_hyperbolic_anomaly_batch_def,
                        &hyperbolic_mean_to_true_batch_def,
                        &true_to_hyperbolic_mean_batch_def});
}

}  // namespace orvik::py
