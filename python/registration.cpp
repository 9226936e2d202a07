/*
 * Implements the registration routines declared in registration.hpp. Each routine hands add_names
 * one fixed list of public names for a group and returns add_names's int status unchanged. The
 * names refer to functions and classes defined through ORVIK_DEF in the binding files, such as
 * propagation.cpp, and add_names adds them in list order while skipping any that were not built. A
 * name has to appear in one of these lists to be added by these routines.
 */
#include "registration.hpp"

namespace orvik::py {

// Eight scalar conversions come first, then their eight _batch counterparts in the same order.
// Each batch name therefore sits eight places after its scalar form.
int register_elements_functions(PyObject* module) {
    return add_names(module, {"cartesian_to_classical",
                              "classical_to_cartesian",
                              "classical_to_modified_equinoctial",
                              "modified_equinoctial_to_classical",
                              "cartesian_to_modified_equinoctial",
                              "modified_equinoctial_to_cartesian",
                              "cartesian_to_modified_equinoctial_jacobian",
                              "modified_equinoctial_to_cartesian_jacobian",
                              "cartesian_to_classical_batch",
                              "classical_to_cartesian_batch",
                              "classical_to_modified_equinoctial_batch",
                              "modified_equinoctial_to_classical_batch",
                              "cartesian_to_modified_equinoctial_batch",
                              "modified_equinoctial_to_cartesian_batch",
                              "cartesian_to_modified_equinoctial_jacobian_batch",
                              "modified_equinoctial_to_cartesian_jacobian_batch"});
}

// Planet is a class, but it goes through the same add_names path as the function names; this group
// holds just that one name.
int register_planet_class(PyObject* module) { return add_names(module, {"Planet"}); }

// The two Lambert types and lambert_problem_batch come first. After them, each function is
// followed immediately by its _batch form, so a new function added here keeps that pattern by
// inserting both names together.
int register_mission_functions(PyObject* module) {
    return add_names(module, {"LambertSolution",
                              "LambertProblem",
                              "lambert_problem_batch",
                              "hohmann",
                              "hohmann_batch",
                              "bielliptic",
                              "bielliptic_batch",
                              "alpha_to_direct",
                              "alpha_to_direct_batch",
                              "direct_to_alpha",
                              "direct_to_alpha_batch",
                              "eta_to_direct",
                              "eta_to_direct_batch",
                              "direct_to_eta",
                              "direct_to_eta_batch",
                              "flyby_constraints",
                              "flyby_constraints_batch",
                              "flyby_constraints_jacobian",
                              "flyby_constraints_jacobian_batch",
                              "flyby_delta_v",
                              "flyby_delta_v_batch",
                              "flyby_outgoing_velocity",
                              "flyby_outgoing_velocity_batch",
                              "mima",
                              "mima_batch",
                              "mima2",
                              "mima2_batch"});
}

// This lists the eleven names that propagation.cpp defines with ORVIK_DEF, in a different order
// from the definitions, with the Lagrangian form leading. A name defined there but dropped from
// this list is not added by this routine.
int register_propagation_functions(PyObject* module) {
    return add_names(module, {"propagate_lagrangian",
                              "propagate_universal",
                              "propagate_keplerian",
                              "propagate_lagrangian_with_stm",
                              "state_transition_matrix_lagrangian",
                              "state_transition_matrix_reynolds",
                              "propagate_lagrangian_batch",
                              "propagate_universal_batch",
                              "propagate_keplerian_batch",
                              "propagate_lagrangian_with_stm_batch",
                              "propagate_lagrangian_grid"});
}

// Epoch comes first, then the fourteen scalar anomaly conversions defined in
// stumpff_kepler_anomalies.cpp. Their fourteen _batch forms follow in matching order.
int register_epoch_and_anomalies(PyObject* module) {
    return add_names(module, {"Epoch",
                              "mean_to_eccentric_anomaly",
                              "eccentric_to_mean_anomaly",
                              "eccentric_to_true_anomaly",
                              "true_to_eccentric_anomaly",
                              "mean_to_true_anomaly",
                              "true_to_mean_anomaly",
                              "gudermannian_to_true_anomaly",
                              "true_to_gudermannian_anomaly",
                              "hyperbolic_mean_to_anomaly",
                              "hyperbolic_anomaly_to_mean",
                              "hyperbolic_anomaly_to_true",
                              "true_to_hyperbolic_anomaly",
                              "hyperbolic_mean_to_true",
                              "true_to_hyperbolic_mean",
                              "mean_to_eccentric_anomaly_batch",
                              "eccentric_to_mean_anomaly_batch",
                              "eccentric_to_true_anomaly_batch",
                              "true_to_eccentric_anomaly_batch",
                              "mean_to_true_anomaly_batch",
                              "true_to_mean_anomaly_batch",
                              "gudermannian_to_true_anomaly_batch",
                              "true_to_gudermannian_anomaly_batch",
                              "hyperbolic_mean_to_anomaly_batch",
                              "hyperbolic_anomaly_to_mean_batch",
                              "hyperbolic_anomaly_to_true_batch",
                              "true_to_hyperbolic_anomaly_batch",
                              "hyperbolic_mean_to_true_batch",
                              "true_to_hyperbolic_mean_batch"});
}

}  // namespace orvik::py
