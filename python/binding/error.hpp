// The module's exception classes and the one conversion of core errors into
// Python exceptions.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "../../core/error.hpp"

namespace orvik::py {

// Exception classes, created once per process on first use. Return a borrowed
// reference, or nullptr with an error set.
PyObject* orvik_error_type();
PyObject* convergence_error_type();
PyObject* singular_geometry_error_type();
PyObject* unsupported_capability_error_type();
PyObject* integration_error_type();
PyObject* panic_exception_type();

// The exception class that a core error maps to (borrowed reference).
PyObject* exception_class_for(const CoreError& error);

// Sets the Python exception for `error` (class by variant, message = its
// display text) and returns nullptr.
PyObject* core_error_to_pyerr(const CoreError& error);
inline PyObject* raise(const CoreError& error) { return core_error_to_pyerr(error); }

}  // namespace orvik::py
