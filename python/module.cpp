// Module definition and registration of every public name, in a fixed order.
#define ORVIK_IMPORT_ARRAY
#include "binding.hpp"
#include "registration.hpp"

#include "../core/math/constants.hpp"

#include <string_view>

namespace orvik::py {

namespace {

// Appends `name` to the module's __all__ (creating the list if needed) and
// sets the attribute. Steals `object`. Returns 0 or -1 with an error set.
int add_attribute(PyObject* module, const char* name, PyObject* object) {
    // Callers pass a constructor's result straight in, so null means that constructor already
    // failed and left its error set; there is no reference to release.
    if (!object) return -1;
    PyObject* all = PyObject_GetAttrString(module, "__all__");
    // On the first call for a fresh module an empty list is created and attached, so every later
    // call finds and extends that same list. PyErr_Clear drops whatever error the lookup raised,
    // not only a missing attribute.
    if (!all) {
        PyErr_Clear();
        all = PyList_New(0);
        // Setting the attribute does not take over the local reference, so `all` is still owned
        // here and is released on every exit path below.
        if (!all || PyObject_SetAttrString(module, "__all__", all) < 0) {
            Py_XDECREF(all);
            Py_DECREF(object);
            return -1;
        }
    }
    // One string object serves both as the entry appended to __all__ and as the key of the final
    // attribute set.
    PyObject* key = PyUnicode_FromString(name);
    if (!key) {
        Py_DECREF(all);
        Py_DECREF(object);
        raise_panic("could not create an attribute name");
        return -1;
    }
    // An existing __all__ that is not a list, such as a tuple, takes this failure path instead of
    // being extended; the error from a failed append is cleared so that raise_panic reports the
    // message built below.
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
    // The list now holds its own reference to key and the module holds the list, so the local
    // reference can go.
    Py_DECREF(all);
    // SetAttr takes its own references to key and object, so both local ones are dropped whatever
    // rc is; if it fails, the name has already been appended to __all__.
    const int rc = PyObject_SetAttr(module, key, object);
    Py_DECREF(key);
    Py_DECREF(object);
    return rc;
}

// The module becomes the function's self and its name becomes the function's __module__; if
// PyCFunction_NewEx fails, add_attribute receives null and returns -1.
int add_function(PyObject* module, PyMethodDef* def) {
    PyObject* module_name = PyModule_GetNameObject(module);
    if (!module_name) return -1;
    PyObject* function = PyCFunction_NewEx(def, module, module_name);
    // PyCFunction_NewEx keeps its own reference to the name, so the one from
    // PyModule_GetNameObject can be released at once.
    Py_DECREF(module_name);
    return add_attribute(module, def->ml_name, function);
}

// The accessor's result is treated as a borrowed reference: one reference is added here for
// add_attribute to steal, and the module then holds it.
int add_class(PyObject* module, const char* name, PyTypeObject* (*accessor)()) {
    PyTypeObject* type = accessor();
    if (!type) return -1;
    Py_INCREF(type);
    return add_attribute(module, name, reinterpret_cast<PyObject*>(type));
}

// Same ownership pattern as add_class: the borrowed exception type gets one extra reference, which
// add_attribute takes over.
int add_exception(PyObject* module, const char* name, PyObject* (*accessor)()) {
    PyObject* type = accessor();
    if (!type) return -1;
    Py_INCREF(type);
    return add_attribute(module, name, type);
}

PyObject* port_status_body() { return PyUnicode_FromString("phase 18: release candidate"); }

}  // namespace

// Binds port_status_body under the Python name port_status; register_module_contents adds it first
// through port_status_def.
ORVIK_FUNCTION0(port_status, port_status_body,
                "port_status()\n--\n\nReturn the implementation status of the native core.");

// Each name is looked up first as a function and then as a class, so a name in both registries is
// added only as a function. A name found in neither is passed over without error. The first failed
// addition returns -1 at once, and the earlier names of the list stay on the module.
int add_names(PyObject* module, std::initializer_list<const char*> names) {
    // Functions and classes whose code is not part of this build are absent;
    // the rest keep their order.
    for (const char* name : names) {
        if (PyMethodDef* def = find_function(name)) {
            if (add_function(module, def) < 0) return -1;
        } else if (auto accessor = find_class(name)) {
            if (add_class(module, name, accessor) < 0) return -1;
        }
    }
    return 0;
}

namespace {

struct Constant {
    const char* name;
    double value;
};

// The order here is the order in which these names enter __all__, after the exception types and
// before the function lists.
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

// Each step returns -1 on its first failure, and the module keeps whatever was added before it.
// The call order fixes the order of __all__: port_status, the five exception types, the constants,
// three name lists, then the five register_ calls.
int register_module_contents(PyObject* module) {
    if (add_function(module, &port_status_def) < 0) return -1;

    if (add_exception(module, "OrvikError", &orvik_error_type) < 0) return -1;
    if (add_exception(module, "ConvergenceError", &convergence_error_type) < 0) return -1;
    if (add_exception(module, "SingularGeometryError", &singular_geometry_error_type) < 0) return -1;
    if (add_exception(module, "UnsupportedCapabilityError", &unsupported_capability_error_type) < 0) return -1;
    if (add_exception(module, "IntegrationError", &integration_error_type) < 0) return -1;

    // A failed PyFloat_FromDouble gives null, which add_attribute reports as a failure before
    // touching __all__.
    for (const Constant& c : kConstants)
        if (add_attribute(module, c.name, PyFloat_FromDouble(c.value)) < 0) return -1;

    // Names in a list keep their relative order in __all__, even when some of them are skipped.
    if (add_names(module, {"jd_to_mjd",
                           "jd_to_mjd2000",
                           "mjd_to_jd",
                           "mjd_to_mjd2000",
                           "mjd2000_to_jd",
                           "mjd2000_to_mjd",
                           "stumpff_c",
                           "stumpff_s",
                           "stumpff_c_batch",
                           "stumpff_s_batch",
                           "elliptic_kepler_residual",
                           "elliptic_kepler_derivative",
                           "elliptic_kepler_second_derivative",
                           "hyperbolic_kepler_residual",
                           "hyperbolic_kepler_derivative",
                           "hyperbolic_kepler_second_derivative",
                           "elliptic_difference_residual",
                           "elliptic_difference_derivative",
                           "elliptic_difference_second_derivative",
                           "hyperbolic_difference_residual",
                           "hyperbolic_difference_derivative",
                           "hyperbolic_difference_second_derivative",
                           "universal_kepler_residual",
                           "universal_kepler_derivative",
                           "universal_kepler_second_derivative",
                           "dot",
                           "dot_batch",
                           "norm",
                           "norm_batch",
                           "normalize",
                           "normalize_batch",
                           "cross",
                           "cross_batch",
                           "skew",
                           "skew_batch"}) < 0)
        return -1;

    // These resolve through find_class unless a function of the same name exists; each class goes
    // to add_class with the accessor that find_class returned.
    if (add_names(module, {"SimsFlanaganLeg", "SimsFlanaganAlphaLeg", "ZohModel", "ZohLeg", "Optimality"}) < 0)
        return -1;

    if (add_names(module, {"kepler_rhs",
                           "kepler_rhs_batch",
                           "cr3bp_rhs",
                           "cr3bp_rhs_batch",
                           "bcp_rhs",
                           "bcp_rhs_batch",
                           "cr3bp_effective_potential",
                           "cr3bp_effective_potential_batch",
                           "cr3bp_jacobi_constant",
                           "cr3bp_jacobi_constant_batch",
                           "zoh_kepler_rhs",
                           "zoh_kepler_rhs_batch",
                           "zoh_cr3bp_rhs",
                           "zoh_cr3bp_rhs_batch",
                           "zoh_equinoctial_rhs",
                           "zoh_equinoctial_rhs_batch",
                           "zoh_solar_sail_rhs",
                           "zoh_solar_sail_rhs_batch",
                           "propagate_zoh_kepler",
                           "propagate_zoh_kepler_batch",
                           "propagate_zoh_cr3bp",
                           "propagate_zoh_cr3bp_batch",
                           "propagate_zoh_equinoctial",
                           "propagate_zoh_equinoctial_batch",
                           "propagate_zoh_solar_sail",
                           "propagate_zoh_solar_sail_batch",
                           "propagate_kepler_dynamics",
                           "propagate_kepler_dynamics_batch",
                           "propagate_cr3bp",
                           "propagate_cr3bp_batch",
                           "propagate_bcp",
                           "propagate_bcp_batch",
                           "propagate_kepler_dynamics_with_stm",
                           "propagate_kepler_dynamics_with_stm_batch",
                           "propagate_cr3bp_with_stm",
                           "propagate_cr3bp_with_stm_batch",
                           "propagate_bcp_with_stm",
                           "propagate_bcp_with_stm_batch",
                           "pontryagin_cartesian_rhs",
                           "pontryagin_cartesian_rhs_batch",
                           "pontryagin_equinoctial_rhs",
                           "pontryagin_equinoctial_rhs_batch",
                           "pontryagin_cartesian_control",
                           "pontryagin_cartesian_control_batch",
                           "pontryagin_equinoctial_control",
                           "pontryagin_equinoctial_control_batch",
                           "pontryagin_cartesian_hamiltonian",
                           "pontryagin_cartesian_hamiltonian_batch",
                           "pontryagin_equinoctial_hamiltonian",
                           "pontryagin_equinoctial_hamiltonian_batch",
                           "propagate_pontryagin_cartesian",
                           "propagate_pontryagin_cartesian_batch",
                           "propagate_pontryagin_equinoctial",
                           "propagate_pontryagin_equinoctial_batch"}) < 0)
        return -1;

    // These run last, so anything they add follows every name above in __all__, in this call
    // order.
    if (register_elements_functions(module) < 0) return -1;
    if (register_planet_class(module) < 0) return -1;
    if (register_mission_functions(module) < 0) return -1;
    if (register_propagation_functions(module) < 0) return -1;
    if (register_epoch_and_anomalies(module) < 0) return -1;
    return 0;
}

// This is the only Py_mod_exec slot. The import machinery calls it after creating the module, and
// a result of -1 makes the import fail with the error that is set.
int module_exec(PyObject* module) {
    return guard(
        [&]() -> int {
            // Exec slots receive whatever the create step produced; this check stops anything
            // other than a module object before attributes are added.
            if (!PyModule_Check(module)) {
                PyErr_SetString(PyExc_TypeError, "expected a module object");
                return -1;
            }
            // Loads NumPy's C API table before any registration runs; on failure an error is
            // already set and the module gets no names.
            if (_import_array() < 0) return -1;
            return register_module_contents(module);
        },
        -1);
}

// Multi-phase initialisation with one exec slot and the zero terminator; with no create slot,
// Python builds an ordinary module object.
PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&module_exec)},
    {0, nullptr},
};

// m_size 0 means there is no per-module state. The method table is null because module_exec
// attaches every function through add_function. The name must match the suffix of
// PyInit__orvik_native.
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

// Returns the definition itself rather than a module; Python then creates the module and runs
// module_exec.
PyMODINIT_FUNC PyInit__orvik_native(void) { return PyModuleDef_Init(&orvik::py::module_def); }
