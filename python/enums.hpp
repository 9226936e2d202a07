// The Python enumerations ZohModel and Optimality: classes without a
// constructor whose members are one cached object each.
//
// A function parameter typed `ZohModel` or `Optimality` accepts exactly a
// member of that class (integers are refused) and receives its value:
//
//     static PyObject* f(const FloatSeq& state, Optimality optimality, ...);
//
// A function returning a member hands out the cached object with
// zoh_model_member / optimality_member.
#pragma once

#include <cstdint>

#include "../core/dynamics/zoh.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

// The optimality criterion of the indirect low-thrust problems.
enum class Optimality : std::uint8_t { Mass = 0, Time = 1 };

// The classes, created on first use (nullptr with an error set on failure).
PyTypeObject* zoh_model_type_object();
PyTypeObject* optimality_type_object();

// A new reference to the cached member object, or nullptr with an error set.
PyObject* zoh_model_member(ZohModel model);
PyObject* optimality_member(Optimality optimality);

// Reads a member's value; false with a TypeError set when `o` is not a
// member of the class.
bool load_zoh_model(PyObject* o, ZohModel& out);
bool load_optimality(PyObject* o, Optimality& out);

template <>
struct Converter<ZohModel> {
    using Storage = ZohModel;
    static bool load(PyObject* o, Storage& s) { return load_zoh_model(o, s); }
    static void fill_default(const Default&, Storage& s) { s = ZohModel::Kepler; }
};

template <>
struct Converter<Optimality> {
    using Storage = Optimality;
    static bool load(PyObject* o, Storage& s) { return load_optimality(o, s); }
    static void fill_default(const Default&, Storage& s) { s = Optimality::Mass; }
};

}  // namespace orvik::py
