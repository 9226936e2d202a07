// Registration routines for the later groups of module names.
#pragma once

#include "binding.hpp"

namespace orvik::py {

// Adds the named functions and classes in order; names not built are skipped.
int add_names(PyObject* module, std::initializer_list<const char*> names);

int register_elements_functions(PyObject* module);
int register_planet_class(PyObject* module);
int register_mission_functions(PyObject* module);
int register_propagation_functions(PyObject* module);
int register_epoch_and_anomalies(PyObject* module);

}  // namespace orvik::py
