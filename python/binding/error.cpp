/*
 * Supplies the module's exception classes and turns core errors into Python exceptions. Each class
 * accessor creates its class lazily on first call and keeps it in a file-level cache for reuse.
 * Every class except the panic one derives from the OrvikError base, so the base is created first.
 * core_error_to_pyerr picks a class by error kind, sets the exception with the error's display
 * text, and returns nullptr so a binding can return its result directly.
 */
#include "error.hpp"

#include <cstdlib>
#include <cstdio>

#include "binding.hpp"

namespace orvik::py {

namespace {

// Exception classes live for the process. Creation happens under the
// interpreter lock; if the interpreter lets another thread in while a class is
// being created, the first class stored wins and the other is dropped, so
// every caller sees one object.
PyObject* create_exception(PyObject*& cache, const char* dotted, const char* doc, PyObject* base) {
    if (cache) return cache;
    // A null base means creating the base class already failed; returning nullptr passes that
    // failure on without creating anything.
    if (!base) return nullptr;
    PyObject* created = PyErr_NewExceptionWithDoc(dotted, doc, base, nullptr);
    if (!created) {
        PyErr_Clear();
        raise_panic("Failed to initialize new exception type.");
        return nullptr;
    }
    if (cache) {
        Py_DECREF(created);
        return cache;
    }
    cache = created;
    return cache;
}

PyObject* orvik_error_cache = nullptr;
PyObject* convergence_cache = nullptr;
PyObject* singular_cache = nullptr;
PyObject* unsupported_cache = nullptr;
PyObject* integration_cache = nullptr;
PyObject* panic_cache = nullptr;

}  // namespace

PyObject* orvik_error_type() {
    return create_exception(orvik_error_cache, "_orvik_native.OrvikError",
                            "Base exception for orvik-native numerical failures.", PyExc_RuntimeError);
}

PyObject* convergence_error_type() {
    return create_exception(convergence_cache, "_orvik_native.ConvergenceError",
                            "An iterative numerical algorithm did not converge.", orvik_error_type());
}

PyObject* singular_geometry_error_type() {
    return create_exception(singular_cache, "_orvik_native.SingularGeometryError",
                            "The supplied geometry is singular for the requested operation.", orvik_error_type());
}

PyObject* unsupported_capability_error_type() {
    return create_exception(unsupported_cache, "_orvik_native.UnsupportedCapabilityError",
                            "A provider or backend does not implement a requested capability.",
                            orvik_error_type());
}

PyObject* integration_error_type() {
    return create_exception(integration_cache, "_orvik_native.IntegrationError",
                            "A numerical integration could not be completed.", orvik_error_type());
}

PyObject* panic_exception_type() {
    // Unlike create_exception, this has no raise_panic fallback, because it is the type that
    // fallback would raise.
    if (panic_cache) return panic_cache;
    PyObject* created = PyErr_NewExceptionWithDoc(
        "orvik_native.PanicException",
        "An unexpected failure inside native code. Derived from BaseException so that it is not "
        "swallowed by `except Exception`.",
        PyExc_BaseException, nullptr);
    if (!created) {
        // Nothing sensible is left to raise.
        std::fputs("uncaught panic at ffi boundary\n", stderr);
        std::abort();
    }
    if (panic_cache) {
        Py_DECREF(created);
        return panic_cache;
    }
    panic_cache = created;
    return panic_cache;
}

PyObject* exception_class_for(const CoreError& error) {
    // The three input-validation kinds map to the builtin ValueError and Overflow maps to
    // OverflowError. DatasetUnavailable has no subclass and gets the OrvikError base.
    switch (error.kind()) {
        case ErrorKind::InvalidArgument:
        case ErrorKind::NonFinite:
        case ErrorKind::DimensionMismatch:
            return PyExc_ValueError;
        case ErrorKind::SingularGeometry:
            return singular_geometry_error_type();
        case ErrorKind::NoConvergence:
            return convergence_error_type();
        case ErrorKind::UnsupportedCapability:
            return unsupported_capability_error_type();
        case ErrorKind::Overflow:
            return PyExc_OverflowError;
        case ErrorKind::IntegrationFailed:
            return integration_error_type();
        case ErrorKind::DatasetUnavailable:
            return orvik_error_type();
    }
    // Reached only for a kind value that no case above matches.
    return PyExc_RuntimeError;
}

PyObject* core_error_to_pyerr(const CoreError& error) {
    PyObject* cls = exception_class_for(error);
    // nullptr here means creating the class failed, so the error from that failure stays in place
    // instead of this one.
    if (!cls) return nullptr;  // the panic exception is already set
    const std::string text = error.display();
    PyObject* message = PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
    // A failed string conversion leaves its own exception set, and nothing is raised for the core
    // error.
    if (!message) return nullptr;
    // PyErr_SetObject does not steal the message, so the local reference is released right after.
    PyErr_SetObject(cls, message);
    Py_DECREF(message);
    // Always nullptr, on success too, so a binding can write `return raise(err);`.
    return nullptr;
}

}  // namespace orvik::py
