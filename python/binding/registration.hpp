// Registration of the module's public names, in a fixed order. The lists
// name the definitions themselves: module functions by their PyMethodDef
// (defined by ORVIK_DEF in the area files) and classes by their type-object
// accessor.
#pragma once

#include "binding.hpp"

#include <initializer_list>

namespace orvik::py {

// One entry of a registration list: a module function or a class.
struct Registrant {
    // The constructor is not explicit, so a bare &name_def inside a braced registration list
    // converts to a Registrant on its own. Such an entry holds only the function and leaves type
    // null.
    Registrant(PyMethodDef* def) : function(def) {}
    // Takes the accessor function itself, so a list names a class as &planet_type_object. Only the
    // function that returns the type object is stored here; the type object itself is not fetched.
    Registrant(PyTypeObject* (*accessor)()) : type(accessor) {}
    // A Registrant built by either constructor has exactly one of function and type non-null, and
    // that tells the entry's kind apart.
    PyMethodDef* function = nullptr;
    // Pointer to a function that takes no arguments and returns the class's PyTypeObject. It stays
    // null for function entries.
    PyTypeObject* (*type)() = nullptr;
};

// Adds the functions and classes in order, each under its own name, to the
// module and its __all__. Returns 0, or -1 with an error set.
int add(PyObject* module, std::initializer_list<Registrant> items);

// Each register_ function passes one fixed list to add and returns its 0 or -1. The lists
// themselves are in registration.cpp.
int register_elements_functions(PyObject* module);
// Registers a single class and no functions.
int register_planet_class(PyObject* module);
// Covers the two Lambert classes and the mission functions together with their batch forms.
int register_mission_functions(PyObject* module);
// Covers the Lagrangian, universal and Keplerian propagations and the two transition-matrix
// functions. It does not include the numerical propagations declared further down.
int register_propagation_functions(PyObject* module);
// Also registers the Epoch class, ahead of the anomaly functions.
int register_epoch_and_anomalies(PyObject* module);

// Class type objects.
PyTypeObject* epoch_type_object();
// A registration list stores the accessor and not its result, so a list only needs this
// declaration to be visible in order to name the class.
PyTypeObject* planet_type_object();
PyTypeObject* lambert_solution_type_object();
PyTypeObject* lambert_problem_type_object();
PyTypeObject* sims_flanagan_leg_type_object();
PyTypeObject* sims_flanagan_alpha_leg_type_object();
PyTypeObject* zoh_model_type_object();
PyTypeObject* zoh_leg_type_object();
PyTypeObject* optimality_type_object();

// Module functions.
extern PyMethodDef cartesian_to_classical_def;
// Each extern declaration refers to the one PyMethodDef object that ORVIK_DEF defines in an area
// file, so a list takes the address of that very object. A declared name with no matching
// definition fails only when the program is linked.
extern PyMethodDef classical_to_cartesian_def;
extern PyMethodDef classical_to_modified_equinoctial_def;
extern PyMethodDef modified_equinoctial_to_classical_def;
extern PyMethodDef cartesian_to_modified_equinoctial_def;
extern PyMethodDef modified_equinoctial_to_cartesian_def;
extern PyMethodDef cartesian_to_modified_equinoctial_jacobian_def;
extern PyMethodDef modified_equinoctial_to_cartesian_jacobian_def;
// The _batch forms start here and follow the single-value conversions above in the same order.
extern PyMethodDef cartesian_to_classical_batch_def;
extern PyMethodDef classical_to_cartesian_batch_def;
extern PyMethodDef classical_to_modified_equinoctial_batch_def;
extern PyMethodDef modified_equinoctial_to_classical_batch_def;
extern PyMethodDef cartesian_to_modified_equinoctial_batch_def;
extern PyMethodDef modified_equinoctial_to_cartesian_batch_def;
extern PyMethodDef cartesian_to_modified_equinoctial_jacobian_batch_def;
extern PyMethodDef modified_equinoctial_to_cartesian_jacobian_batch_def;
// From here the mission functions are declared in the same sequence that
// register_mission_functions lists them, each single form followed by its _batch form.
extern PyMethodDef lambert_problem_batch_def;
extern PyMethodDef hohmann_def;
extern PyMethodDef hohmann_batch_def;
extern PyMethodDef bielliptic_def;
extern PyMethodDef bielliptic_batch_def;
extern PyMethodDef alpha_to_direct_def;
extern PyMethodDef alpha_to_direct_batch_def;
extern PyMethodDef direct_to_alpha_def;
extern PyMethodDef direct_to_alpha_batch_def;
extern PyMethodDef eta_to_direct_def;
extern PyMethodDef eta_to_direct_batch_def;
extern PyMethodDef direct_to_eta_def;
extern PyMethodDef direct_to_eta_batch_def;
extern PyMethodDef flyby_constraints_def;
extern PyMethodDef flyby_constraints_batch_def;
extern PyMethodDef flyby_constraints_jacobian_def;
extern PyMethodDef flyby_constraints_jacobian_batch_def;
extern PyMethodDef flyby_delta_v_def;
extern PyMethodDef flyby_delta_v_batch_def;
extern PyMethodDef flyby_outgoing_velocity_def;
extern PyMethodDef flyby_outgoing_velocity_batch_def;
extern PyMethodDef mima_def;
extern PyMethodDef mima_batch_def;
extern PyMethodDef mima2_def;
extern PyMethodDef mima2_batch_def;
// The propagation functions are declared in the same order that register_propagation_functions
// lists them.
extern PyMethodDef propagate_lagrangian_def;
extern PyMethodDef propagate_universal_def;
extern PyMethodDef propagate_keplerian_def;
extern PyMethodDef propagate_lagrangian_with_stm_def;
extern PyMethodDef state_transition_matrix_lagrangian_def;
extern PyMethodDef state_transition_matrix_reynolds_def;
extern PyMethodDef propagate_lagrangian_batch_def;
extern PyMethodDef propagate_universal_batch_def;
extern PyMethodDef propagate_keplerian_batch_def;
extern PyMethodDef propagate_lagrangian_with_stm_batch_def;
extern PyMethodDef propagate_lagrangian_grid_def;
// Fourteen single anomaly conversions come first, then the fourteen _batch forms starting at
// mean_to_eccentric_anomaly_batch_def.
extern PyMethodDef mean_to_eccentric_anomaly_def;
extern PyMethodDef eccentric_to_mean_anomaly_def;
extern PyMethodDef eccentric_to_true_anomaly_def;
extern PyMethodDef true_to_eccentric_anomaly_def;
extern PyMethodDef mean_to_true_anomaly_def;
extern PyMethodDef true_to_mean_anomaly_def;
extern PyMethodDef gudermannian_to_true_anomaly_def;
extern PyMethodDef true_to_gudermannian_anomaly_def;
extern PyMethodDef hyperbolic_mean_to_anomaly_def;
extern PyMethodDef hyperbolic_anomaly_to_mean_def;
extern PyMethodDef hyperbolic_anomaly_to_true_def;
extern PyMethodDef true_to_hyperbolic_anomaly_def;
extern PyMethodDef hyperbolic_mean_to_true_def;
extern PyMethodDef true_to_hyperbolic_mean_def;
extern PyMethodDef mean_to_eccentric_anomaly_batch_def;
extern PyMethodDef eccentric_to_mean_anomaly_batch_def;
extern PyMethodDef eccentric_to_true_anomaly_batch_def;
extern PyMethodDef true_to_eccentric_anomaly_batch_def;
extern PyMethodDef mean_to_true_anomaly_batch_def;
extern PyMethodDef true_to_mean_anomaly_batch_def;
extern PyMethodDef gudermannian_to_true_anomaly_batch_def;
extern PyMethodDef true_to_gudermannian_anomaly_batch_def;
extern PyMethodDef hyperbolic_mean_to_anomaly_batch_def;
extern PyMethodDef hyperbolic_anomaly_to_mean_batch_def;
extern PyMethodDef hyperbolic_anomaly_to_true_batch_def;
extern PyMethodDef true_to_hyperbolic_anomaly_batch_def;
extern PyMethodDef hyperbolic_mean_to_true_batch_def;
extern PyMethodDef true_to_hyperbolic_mean_batch_def;
// The six date conversions are declared without _batch forms.
extern PyMethodDef jd_to_mjd_def;
extern PyMethodDef jd_to_mjd2000_def;
extern PyMethodDef mjd_to_jd_def;
extern PyMethodDef mjd_to_mjd2000_def;
extern PyMethodDef mjd2000_to_jd_def;
extern PyMethodDef mjd2000_to_mjd_def;
extern PyMethodDef stumpff_c_def;
extern PyMethodDef stumpff_s_def;
extern PyMethodDef stumpff_c_batch_def;
extern PyMethodDef stumpff_s_batch_def;
// These are declared in threes per equation (residual, first and second derivative) for five
// equations, none of them with a _batch form.
extern PyMethodDef elliptic_kepler_residual_def;
extern PyMethodDef elliptic_kepler_derivative_def;
extern PyMethodDef elliptic_kepler_second_derivative_def;
extern PyMethodDef hyperbolic_kepler_residual_def;
extern PyMethodDef hyperbolic_kepler_derivative_def;
extern PyMethodDef hyperbolic_kepler_second_derivative_def;
extern PyMethodDef elliptic_difference_residual_def;
extern PyMethodDef elliptic_difference_derivative_def;
extern PyMethodDef elliptic_difference_second_derivative_def;
extern PyMethodDef hyperbolic_difference_residual_def;
extern PyMethodDef hyperbolic_difference_derivative_def;
extern PyMethodDef hyperbolic_difference_second_derivative_def;
extern PyMethodDef universal_kepler_residual_def;
extern PyMethodDef universal_kepler_derivative_def;
extern PyMethodDef universal_kepler_second_derivative_def;
// Vector helpers, each followed by its _batch form.
extern PyMethodDef dot_def;
extern PyMethodDef dot_batch_def;
extern PyMethodDef norm_def;
extern PyMethodDef norm_batch_def;
extern PyMethodDef normalize_def;
extern PyMethodDef normalize_batch_def;
extern PyMethodDef cross_def;
extern PyMethodDef cross_batch_def;
extern PyMethodDef skew_def;
extern PyMethodDef skew_batch_def;
// The ten declarations from here to cr3bp_jacobi_constant_batch_def name what the ORVIK_DEF calls
// in dynamics.cpp define. Each declared name is the first ORVIK_DEF argument with _def appended.
extern PyMethodDef kepler_rhs_def;
extern PyMethodDef kepler_rhs_batch_def;
extern PyMethodDef cr3bp_rhs_def;
extern PyMethodDef cr3bp_rhs_batch_def;
extern PyMethodDef bcp_rhs_def;
extern PyMethodDef bcp_rhs_batch_def;
extern PyMethodDef cr3bp_effective_potential_def;
extern PyMethodDef cr3bp_effective_potential_batch_def;
extern PyMethodDef cr3bp_jacobi_constant_def;
extern PyMethodDef cr3bp_jacobi_constant_batch_def;
// The zoh_ right-hand sides and their propagations, each single form followed by its _batch form.
extern PyMethodDef zoh_kepler_rhs_def;
extern PyMethodDef zoh_kepler_rhs_batch_def;
extern PyMethodDef zoh_cr3bp_rhs_def;
extern PyMethodDef zoh_cr3bp_rhs_batch_def;
extern PyMethodDef zoh_equinoctial_rhs_def;
extern PyMethodDef zoh_equinoctial_rhs_batch_def;
extern PyMethodDef zoh_solar_sail_rhs_def;
extern PyMethodDef zoh_solar_sail_rhs_batch_def;
extern PyMethodDef propagate_zoh_kepler_def;
extern PyMethodDef propagate_zoh_kepler_batch_def;
extern PyMethodDef propagate_zoh_cr3bp_def;
extern PyMethodDef propagate_zoh_cr3bp_batch_def;
extern PyMethodDef propagate_zoh_equinoctial_def;
extern PyMethodDef propagate_zoh_equinoctial_batch_def;
extern PyMethodDef propagate_zoh_solar_sail_def;
extern PyMethodDef propagate_zoh_solar_sail_batch_def;
// The twelve declarations from here to propagate_bcp_with_stm_batch_def name the functions that
// ORVIK_DEF defines in dynamics_propagation.cpp.
extern PyMethodDef propagate_kepler_dynamics_def;
extern PyMethodDef propagate_kepler_dynamics_batch_def;
extern PyMethodDef propagate_cr3bp_def;
extern PyMethodDef propagate_cr3bp_batch_def;
extern PyMethodDef propagate_bcp_def;
extern PyMethodDef propagate_bcp_batch_def;
extern PyMethodDef propagate_kepler_dynamics_with_stm_def;
extern PyMethodDef propagate_kepler_dynamics_with_stm_batch_def;
extern PyMethodDef propagate_cr3bp_with_stm_def;
extern PyMethodDef propagate_cr3bp_with_stm_batch_def;
extern PyMethodDef propagate_bcp_with_stm_def;
extern PyMethodDef propagate_bcp_with_stm_batch_def;
// The pontryagin_ functions, again declared in single and _batch pairs.
extern PyMethodDef pontryagin_cartesian_rhs_def;
extern PyMethodDef pontryagin_cartesian_rhs_batch_def;
extern PyMethodDef pontryagin_equinoctial_rhs_def;
extern PyMethodDef pontryagin_equinoctial_rhs_batch_def;
extern PyMethodDef pontryagin_cartesian_control_def;
extern PyMethodDef pontryagin_cartesian_control_batch_def;
extern PyMethodDef pontryagin_equinoctial_control_def;
extern PyMethodDef pontryagin_equinoctial_control_batch_def;
extern PyMethodDef pontryagin_cartesian_hamiltonian_def;
extern PyMethodDef pontryagin_cartesian_hamiltonian_batch_def;
extern PyMethodDef pontryagin_equinoctial_hamiltonian_def;
extern PyMethodDef pontryagin_equinoctial_hamiltonian_batch_def;
extern PyMethodDef propagate_pontryagin_cartesian_def;
extern PyMethodDef propagate_pontryagin_cartesian_batch_def;
extern PyMethodDef propagate_pontryagin_equinoctial_def;
extern PyMethodDef propagate_pontryagin_equinoctial_batch_def;

}  // namespace orvik::py
