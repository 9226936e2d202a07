// Module definition and registration of every public name, in a fixed order.
#define ORVIK_IMPORT_ARRAY
#include "binding.hpp"
#include "registration.hpp"

#include "../../core/math/constants.hpp"

#include <cstring>

namespace orvik::py {

namespace {

// Appends `name` to the module's __all__ (creating the list if needed) and
// sets the attribute. Steals `object`. Returns 0 or -1 with an error set.
int add_attribute(PyObject* module, const char* name, PyObject* object) {
    // A null object means the caller's constructor failed (for example PyFloat_FromDouble) with an
    // error already set. There is nothing to release, so the steal contract still holds.
    if (!object) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    // The first registered name finds no __all__. An empty list is made and attached, and `all`
    // keeps the reference from PyList_New, which is released after the append.
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(object);
            return -1;
        }
    }
    PyObject* key = PyUnicode_FromString(name);
    if (!key) {
        Py_DECREF(all);
        Py_DECREF(object);
        raise_panic("could not create an attribute name");
        return -1;
    }
    // This also covers an __all__ that exists but is not a list. The underlying error is cleared
    // and replaced by a panic that names the attribute.
    if (!PyList_Check(all) || PyList_Append(all, key) < 0) {
        Py_DECREF(all);
        Py_DECREF(key);
        Py_DECREF(object);
        PyErr_Clear();
        std::string text = "could not append __name__ to __all__: ";
        text += name;
        raise_panic(text.c_str());
        return -1;
    }
    Py_DECREF(all);
    // The name is already in __all__ at this point. PyObject_SetAttr does not steal `object`, so
    // the decref that follows completes the steal promised to the caller.
    const int rc = PyObject_SetAttr(module, key, object);
    Py_DECREF(key);
    Py_DECREF(object);
    return rc;
}

int add_function(PyObject* module, PyMethodDef* def) {
    // The module's name becomes the function's __module__. Its reference can be dropped right
    // after, because PyCFunction_NewEx takes its own.
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    Py_DECREF(module_name);
    return add_attribute(module, def->ml_name, function);
}

// Adds a class under its type's short name ("Epoch" of
// "orvik_native._orvik_native.Epoch").
int add_class(PyObject* module, PyTypeObject* (*accessor)()) {
    // The accessor returns nullptr with an error set when building the type fails.
    PyTypeObject* type = accessor();
    if (!type) return -1;
    // Takes the text after the last dot, e.g. "orvik_native._orvik_native.Epoch" gives "Epoch". A
    // name with no dot is used whole.
    const char* dot = std::strrchr(type->tp_name, '.');
    // add_attribute steals one reference, so one is added here to leave the accessor's own
    // reference in place.
    Py_INCREF(type);
    return add_attribute(module, dot ? dot + 1 : type->tp_name, reinterpret_cast<PyObject*>(type));
}

int add_exception(PyObject* module, const char* name, PyObject* (*accessor)()) {
    PyObject* type = accessor();
    if (!type) return -1;
    // The exception accessors return borrowed references, and add_attribute steals one, so it is
    // taken here first.
    Py_INCREF(type);
    return add_attribute(module, name, type);
}

PyObject* port_status_body() { return PyUnicode_FromString("phase 18: release candidate"); }

}  // namespace

// Produces the port_status_def entry that register_module_contents adds first.
ORVIK_DEF(port_status, port_status_body,
          "port_status()\n--\n\nReturn the implementation status of the native core.");

int add(PyObject* module, std::initializer_list<Registrant> items) {
    // A Registrant with a non-null function is added as a function; any other entry is treated as
    // a class accessor.
    for (const Registrant& item : items) {
        if (item.function) {
            // Stops at the first failure. Names added before it stay on the module and in __all__.
            if (add_function(module, item.function) < 0) return -1;
        } else if (add_class(module, item.type) < 0) {
            return -1;
        }
    }
    return 0;
}

namespace {

struct Constant {
    const char* name;
    double value;
};

// Each entry becomes a module-level float. They are added in this order, which is also their order
// in __all__.
constexpr Constant kConstants[] = {
    {"PI", PI},
    {"HALF_PI", HALF_PI},
    {"ASTRONOMICAL_UNIT", ASTRONOMICAL_UNIT},
    {"CAVENDISH_CONSTANT", CAVENDISH_CONSTANT},
    {"MU_SUN", MU_SUN},
    {"MU_EARTH", MU_EARTH},
    {"MU_MOON", MU_MOON},
    {"EARTH_ORBITAL_VELOCITY", EARTH_ORBITAL_VELOCITY},
    {"EARTH_J2", EARTH_J2},
    {"EARTH_RADIUS", EARTH_RADIUS},
    {"DEGREES_TO_RADIANS", DEGREES_TO_RADIANS},
    {"RADIANS_TO_DEGREES", RADIANS_TO_DEGREES},
    {"DAY_TO_SECONDS", DAY_TO_SECONDS},
    {"SECONDS_TO_DAY", SECONDS_TO_DAY},
    {"JULIAN_YEAR_DAYS", JULIAN_YEAR_DAYS},
    {"DAYS_TO_JULIAN_YEAR", DAYS_TO_JULIAN_YEAR},
    {"STANDARD_GRAVITY", STANDARD_GRAVITY},
    {"CR3BP_MU_EARTH_MOON", CR3BP_MU_EARTH_MOON},
    {"BCP_MU_EARTH_MOON", BCP_MU_EARTH_MOON},
    {"BCP_MU_SUN", BCP_MU_SUN},
    {"BCP_SUN_DISTANCE", BCP_SUN_DISTANCE},
    {"BCP_SUN_ANGULAR_VELOCITY", BCP_SUN_ANGULAR_VELOCITY},
};

// Names reach __all__ in the order they are added here: port_status, the five exception classes,
// the constants, the function and class groups, then the per-area register_* helpers. The first
// step that returns -1 ends registration with its error still set. PanicException is not added as
// a module name.
int register_module_contents(PyObject* module) {
    if (add_function(module, &port_status_def) < 0) return -1;

    if (add_exception(module, "OrvikError", &orvik_error_type) < 0) return -1;
    if (add_exception(module, "ConvergenceError", &convergence_error_type) < 0) return -1;
    if (add_exception(module, "SingularGeometryError", &singular_geometry_error_type) < 0) return -1;
    if (add_exception(module, "UnsupportedCapabilityError", &unsupported_capability_error_type) < 0) return -1;
    if (add_exception(module, "IntegrationError", &integration_error_type) < 0) return -1;

    for (const Constant& c : kConstants)
        if (add_attribute(module, c.name, PyFloat_FromDouble(c.value)) < 0) return -1;

    if (add(module, {&jd_to_mjd_def,
                     &jd_to_mjd2000_def,
                     &mjd_to_jd_def,
                     &mjd_to_mjd2000_def,
                     &mjd2000_to_jd_def,
                     &mjd2000_to_mjd_def,
                     &stumpff_c_def,
                     &stumpff_s_def,
                     &stumpff_c_batch_def,
                     &stumpff_s_batch_def,
                     &elliptic_kepler_residual_def,
                     &elliptic_kepler_derivative_def,
                     &elliptic_kepler_second_derivative_def,
                     &hyperbolic_kepler_residual_def,
                     &hyperbolic_kepler_derivative_def,
                     &hyperbolic_kepler_second_derivative_def,
                     &elliptic_difference_residual_def,
                     &elliptic_difference_derivative_def,
                     &elliptic_difference_second_derivative_def,
                     &hyperbolic_difference_residual_def,
                     &hyperbolic_difference_derivative_def,
                     &hyperbolic_difference_second_derivative_def,
                     &universal_kepler_residual_def,
                     &universal_kepler_derivative_def,
                     &universal_kepler_second_derivative_def,
                     &dot_def,
                     &dot_batch_def,
                     &norm_def,
                     &norm_batch_def,
                     &normalize_def,
                     &normalize_batch_def,
                     &cross_def,
                     &cross_batch_def,
                     &skew_def,
                     &skew_batch_def}) < 0)
        return -1;

    // These five entries are type accessors and are added under their short type names.
    if (add(module, {&sims_flanagan_leg_type_object,
                     &sims_flanagan_alpha_leg_type_object,
                     &zoh_model_type_object,
                     &zoh_leg_type_object,
                     &optimality_type_object}) < 0)
        return -1;

    if (add(module, {&kepler_rhs_def,
                     &kepler_rhs_batch_def,
                     &cr3bp_rhs_def,
                     &cr3bp_rhs_batch_def,
                     &bcp_rhs_def,
                     &bcp_rhs_batch_def,
                     &cr3bp_effective_potential_def,
                     &cr3bp_effective_potential_batch_def,
                     &cr3bp_jacobi_constant_def,
                     &cr3bp_jacobi_constant_batch_def,
                     &zoh_kepler_rhs_def,
                     &zoh_kepler_rhs_batch_def,
                     &zoh_cr3bp_rhs_def,
                     &zoh_cr3bp_rhs_batch_def,
                     &zoh_equinoctial_rhs_def,
                     &zoh_equinoctial_rhs_batch_def,
                     &zoh_solar_sail_rhs_def,
                     &zoh_solar_sail_rhs_batch_def,
                     &propagate_zoh_kepler_def,
                     &propagate_zoh_kepler_batch_def,
                     &propagate_zoh_cr3bp_def,
                     &propagate_zoh_cr3bp_batch_def,
                     &propagate_zoh_equinoctial_def,
                     &propagate_zoh_equinoctial_batch_def,
                     &propagate_zoh_solar_sail_def,
                     &propagate_zoh_solar_sail_batch_def,
                     &propagate_kepler_dynamics_def,
                     &propagate_kepler_dynamics_batch_def,
                     &propagate_cr3bp_def,
                     &propagate_cr3bp_batch_def,
                     &propagate_bcp_def,
                     &propagate_bcp_batch_def,
                     &propagate_kepler_dynamics_with_stm_def,
                     &propagate_kepler_dynamics_with_stm_batch_def,
                     &propagate_cr3bp_with_stm_def,
                     &propagate_cr3bp_with_stm_batch_def,
                     &propagate_bcp_with_stm_def,
                     &propagate_bcp_with_stm_batch_def,
                     &pontryagin_cartesian_rhs_def,
                     &pontryagin_cartesian_rhs_batch_def,
                     &pontryagin_equinoctial_rhs_def,
                     &pontryagin_equinoctial_rhs_batch_def,
                     &pontryagin_cartesian_control_def,
                     &pontryagin_cartesian_control_batch_def,
                     &pontryagin_equinoctial_control_def,
                     &pontryagin_equinoctial_control_batch_def,
                     &pontryagin_cartesian_hamiltonian_def,
                     &pontryagin_cartesian_hamiltonian_batch_def,
                     &pontryagin_equinoctial_hamiltonian_def,
                     &pontryagin_equinoctial_hamiltonian_batch_def,
                     &propagate_pontryagin_cartesian_def,
                     &propagate_pontryagin_cartesian_batch_def,
                     &propagate_pontryagin_equinoctial_def,
                     &propagate_pontryagin_equinoctial_batch_def}) < 0)
        return -1;

    // Each helper uses the same 0 or -1 convention as add and stops the chain on failure.
    if (register_elements_functions(module) < 0) return -1;
    if (register_planet_class(module) < 0) return -1;
    if (register_mission_functions(module) < 0) return -1;
    if (register_propagation_functions(module) < 0) return -1;
    if (register_epoch_and_anomalies(module) < 0) return -1;
    return 0;
}

int module_exec(PyObject* module) {
    // The body runs inside guard with -1 as its failure value, so module_exec always returns 0 or
    // -1.
    return guard(
        [&]() -> int {
            if (!PyModule_Check(module)) {
                PyErr_SetString(PyExc_TypeError, "expected a module object");
                return -1;
            }
            // Sets up the NumPy C API in this file, which defines ORVIK_IMPORT_ARRAY. It runs
            // before any contents are registered, and a failure leaves NumPy's import error set.
            if (_import_array() < 0) return -1;
            return register_module_contents(module);
        },
        -1);
}

// Multi-phase initialization: the interpreter creates the module and then runs module_exec from
// the exec slot. The zero entry ends the slot list.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// An m_size of 0 means no per-module state. The method table is null because every function is
// added in module_exec instead.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "_orvik_native",
    "Native extension module for the `orvik_native` Python package.",
    0,
    nullptr,
    module_slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace orvik::py

// PyModuleDef_Init returns the definition itself rather than a module. The interpreter then builds
// the module from module_def and runs its slots.
PyMODINIT_FUNC PyInit__orvik_native(void) { return PyModuleDef_Init(&orvik::py::module_def); }
