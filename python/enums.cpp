// The Python enumerations ZohModel and Optimality.
//
// Each member is one object for the whole process, created with its class
// and kept in a cell per member; the class attributes and every function that
// returns a member hand out that object. Members behave like integers only
// towards int() and ==/!=: they are unhashable, unordered and no index.
#include "enums.hpp"

#include <cstddef>

namespace orvik::py {

namespace {

using ZohModelObject = Boxed<ZohModel>;
using OptimalityObject = Boxed<Optimality>;

// Member cells, indexed by value; filled once and never emptied.
PyObject* zoh_model_cells[4] = {nullptr, nullptr, nullptr, nullptr};
PyObject* optimality_cells[2] = {nullptr, nullptr};

constexpr const char* kZohModelNames[4] = {"Kepler", "Cr3bp", "Equinoctial", "SolarSail"};
constexpr const char* kZohModelReprs[4] = {"ZohModel.Kepler", "ZohModel.Cr3bp", "ZohModel.Equinoctial",
                                           "ZohModel.SolarSail"};
constexpr const char* kOptimalityNames[2] = {"Mass", "Time"};

// The cached member of `type` in `cell`, made on first request; a new reference.
template <class T>
PyObject* cached_member(PyTypeObject* type, PyObject*& cell, T value) {
    if (!cell) {
        PyObject* o = type->tp_alloc(type, 0);
        if (!o) return nullptr;
        reinterpret_cast<Boxed<T>*>(o)->value = value;
        if (cell)
            Py_DECREF(o);  // another thread filled the cell meanwhile
        else
            cell = o;      // the cell keeps this reference for the process
    }
    Py_INCREF(cell);
    return cell;
}

// Sets the class attributes of the new type to its members, in value order.
template <class T, std::size_t N>
bool set_members(PyTypeObject* type, PyObject* (&cells)[N], const char* const (&names)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        PyObject* member = cached_member(type, cells[i], static_cast<T>(i));
        if (!member) return false;
        const int status = PyObject_SetAttrString(reinterpret_cast<PyObject*>(type), names[i], member);
        Py_DECREF(member);
        if (status < 0) return false;
    }
    return true;
}

bool zoh_model_init_attributes(PyTypeObject* type) {
    return set_members<ZohModel>(type, zoh_model_cells, kZohModelNames);
}
bool optimality_init_attributes(PyTypeObject* type) {
    return set_members<Optimality>(type, optimality_cells, kOptimalityNames);
}

template <class T>
std::uint8_t value_of(PyObject* self) {
    return static_cast<std::uint8_t>(reinterpret_cast<Boxed<T>*>(self)->value);
}

// == and != against a member of the same class (by value) or anything the
// interpreter converts to a signed 64-bit integer; NotImplemented otherwise.
template <class T>
PyObject* member_richcompare(PyObject* self, PyObject* other, int op, PyTypeObject* (*type_object)()) {
    return guard([&]() -> PyObject* {
        const long long v = value_of<T>(self);
        PyTypeObject* type = type_object();
        if (!type) return nullptr;
        long long n;
        if (PyObject_TypeCheck(other, type)) {
            n = value_of<T>(other);
        } else {
            n = PyLong_AsLongLong(other);
            if (n == -1 && PyErr_Occurred()) {
                PyErr_Clear();
                Py_RETURN_NOTIMPLEMENTED;
            }
        }
        if (op == Py_EQ) return PyBool_FromLong(v == n);
        if (op == Py_NE) return PyBool_FromLong(v != n);
        Py_RETURN_NOTIMPLEMENTED;
    });
}

PyObject* zoh_model_repr(PyObject* self) {
    return guard([&]() -> PyObject* { return PyUnicode_FromString(kZohModelReprs[value_of<ZohModel>(self) & 3]); });
}
PyObject* zoh_model_int(PyObject* self) {
    return guard([&]() -> PyObject* { return PyLong_FromLong(value_of<ZohModel>(self)); });
}
PyObject* zoh_model_richcompare(PyObject* self, PyObject* other, int op) {
    return member_richcompare<ZohModel>(self, other, op, &zoh_model_type_object);
}

PyObject* optimality_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        return PyUnicode_FromString(value_of<Optimality>(self) == 0 ? "Optimality.Mass" : "Optimality.Time");
    });
}
PyObject* optimality_int(PyObject* self) {
    return guard([&]() -> PyObject* { return PyLong_FromLong(value_of<Optimality>(self)); });
}
PyObject* optimality_richcompare(PyObject* self, PyObject* other, int op) {
    return member_richcompare<Optimality>(self, other, op, &optimality_type_object);
}

PyType_Slot zoh_model_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&zoh_model_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&zoh_model_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&zoh_model_richcompare)},
    {0, nullptr}};

PyType_Slot optimality_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&optimality_repr)},
    {Py_nb_int, reinterpret_cast<void*>(&optimality_int)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&optimality_richcompare)},
    {0, nullptr}};

// Reads the member value of `o`, an instance of `type` named `class_name`.
template <class T>
bool load_member(PyObject* o, PyTypeObject* type, const char* class_name, T& out) {
    if (!type) return false;
    if (!PyObject_TypeCheck(o, type)) {
        if (o == Py_None)
            PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", class_name);
        else
            raise_not_instance(o, class_name);
        return false;
    }
    out = reinterpret_cast<Boxed<T>*>(o)->value;
    return true;
}

}  // namespace

PyTypeObject* zoh_model_type_object() {
    static PyTypeObject* cache = nullptr;
    static const ClassSpec spec{"builtins.ZohModel",
                                "Built-in dynamics for a generic ZOH leg.",
                                sizeof(ZohModelObject),
                                nullptr,
                                nullptr,
                                zoh_model_slots,
                                &dealloc_boxed<ZohModel>,
                                nullptr,
                                &zoh_model_init_attributes};
    return define_class(cache, spec);
}

PyTypeObject* optimality_type_object() {
    static PyTypeObject* cache = nullptr;
    static const ClassSpec spec{"builtins.Optimality",
                                "Indirect low-thrust optimality criterion.",
                                sizeof(OptimalityObject),
                                nullptr,
                                nullptr,
                                optimality_slots,
                                &dealloc_boxed<Optimality>,
                                nullptr,
                                &optimality_init_attributes};
    return define_class(cache, spec);
}

PyObject* zoh_model_member(ZohModel model) {
    PyTypeObject* type = zoh_model_type_object();
    if (!type) return nullptr;
    const auto index = static_cast<std::size_t>(model) & 3;
    return cached_member(type, zoh_model_cells[index], static_cast<ZohModel>(index));
}

PyObject* optimality_member(Optimality optimality) {
    PyTypeObject* type = optimality_type_object();
    if (!type) return nullptr;
    const std::size_t index = optimality == Optimality::Mass ? 0 : 1;
    return cached_member(type, optimality_cells[index], static_cast<Optimality>(index));
}

bool load_zoh_model(PyObject* o, ZohModel& out) {
    return load_member(o, zoh_model_type_object(), "ZohModel", out);
}

bool load_optimality(PyObject* o, Optimality& out) {
    return load_member(o, optimality_type_object(), "Optimality", out);
}

}  // namespace orvik::py
