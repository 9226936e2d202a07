// The Python class `Epoch` over the core epoch routines, and the conversions
// between the day counts (JD, MJD, MJD2000).
#include "../core/time/epoch.hpp"

#include <limits>
#include <string>
#include <tuple>
#include <utility>

#include "binding/binding.hpp"

namespace orvik::py {

// Declared ahead of its definition at the end of the namespace, so that ClassOf<Epoch>::get can
// return it before the method, property and slot tables it is built from exist.
PyTypeObject* epoch_type_object();

// Binds the C++ Epoch to the Python name "Epoch" and its type object; the binding layer looks up
// the Python class of an Epoch value through this specialization.
template <>
struct ClassOf<Epoch> {
    static constexpr const char* name = "Epoch";
    static PyTypeObject* get() { return epoch_type_object(); }
};

namespace {

// Calendar fields: integers through the interpreter's index protocol, refused
// (OverflowError) when outside the 32-bit field type.
template <class Int>
struct Field {
    // Starts at zero, which a parameter default overwrites through fill_default.
    Int value = 0;
};
using SignedField = Field<std::int32_t>;
using UnsignedField = Field<std::uint32_t>;

// Reads any integer, or any object with __index__, into Int. A float such as 3.0 is refused by
// PyNumber_Index with TypeError. Values outside Int raise OverflowError: month=2**32 exceeds the
// uint32 maximum 4294967295, and month=-1 is below the unsigned minimum 0, so both fail.
template <class Int>
bool load_field(PyObject* o, Field<Int>& out) {
    // PyNumber_Index returns a new reference, which is released as soon as the value has been
    // read.
    PyObject* index = PyNumber_Index(o);
    if (!index) return false;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // -1 is also a valid field value, so only a set error indicator marks a failed read.
    if (v == -1 && PyErr_Occurred()) return false;
    // overflow is nonzero when the integer does not fit a long long at all; the two bounds then
    // narrow the range to Int itself, e.g. 3000000000 passes the first test but not the int32
    // bound for year.
    if (overflow != 0 || v < static_cast<long long>(std::numeric_limits<Int>::min()) ||
        v > static_cast<long long>(std::numeric_limits<Int>::max())) {
        PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
        return false;
    }
    out.value = static_cast<Int>(v);
    return true;
}

}  // namespace

// Lets SignedField and UnsignedField appear as parameter types of bound bodies: a passed argument
// goes through load_field, and an omitted one takes the default's u member cast to Int.
template <class Int>
struct Converter<Field<Int>> {
    using Storage = Field<Int>;
    static bool load(PyObject* o, Storage& s) { return load_field(o, s); }
    static void fill_default(const Default& d, Storage& s) { s.value = static_cast<Int>(d.u); }
};
// Only defaults of kind Required or Count may be declared for a Field parameter; every other kind
// fails this check.
template <class Int>
struct DefaultFits<Field<Int>> {
    static constexpr bool check(Default::Kind k) { return k == Default::Kind::Required || k == Default::Kind::Count; }
};

namespace {

// Wraps a microsecond count in a new Python Epoch instance.
PyObject* new_epoch(std::int64_t microseconds) { return make_instance(Epoch{microseconds}); }

// An error result becomes a raised Python exception (nullptr return); a value becomes a new
// instance.
PyObject* new_epoch(Result<std::int64_t>&& r) {
    if (!r.ok()) return raise(r.error());
    return new_epoch(r.value());
}

// Reads the count straight from the boxed storage with no type check, so self must already be an
// Epoch instance: the slot's own self, or an object that passed is_epoch.
std::int64_t count_of(PyObject* self) { return reinterpret_cast<Boxed<Epoch>*>(self)->value.microseconds; }

// Exact type match: an instance of a subclass is not an epoch here. When the type object comes
// back null, this returns false and the caller checks the error indicator.
bool is_epoch(PyObject* o) {
    PyTypeObject* type = epoch_type_object();
    return type && Py_TYPE(o) == type;
}

// Constructor

PyObject* epoch_new_body(PyTypeObject* type, double value, std::string_view scale_name) {
    // The scale name is checked before any number is converted, so a bad scale raises ValueError
    // even when the value would also be refused.
    const std::optional<DayScale> scale = day_scale_from_name(scale_name);
    if (!scale) {
        PyErr_SetString(PyExc_ValueError, "scale must be 'mjd2000', 'mjd', or 'jd'");
        return nullptr;
    }
    // A day count that the core conversion refuses stops here as a raised error.
    ORVIK_PY_TRY(const std::int64_t microseconds, epoch_from_day_count(value, *scale));
    // The instance is built for the type that was called, not necessarily the Epoch type object
    // itself.
    return finish_new(type, Result<Epoch>(Epoch{microseconds}));
}

// The line before `--` in the docstring is the text signature that Python's introspection shows
// for the constructor.
ORVIK_CONSTRUCTOR(epoch_new, "Epoch",
                  "Epoch(value=0.0, scale=\"mjd2000\")\n--\n\n"
                  "A microsecond-resolution proleptic-Gregorian epoch.\n\n"
                  "The default numeric scale is MJD2000. Julian day values are arithmetic\n"
                  "counts and do not model leap seconds, TT, or TDB. A binary64 JD value near\n"
                  "J2000 has roughly 40-microsecond spacing; use MJD2000 or calendar\n"
                  "construction when single-microsecond input resolution is required.");

// Static factories

PyObject* from_iso_body(std::string_view text) { return new_epoch(epoch_from_iso(text)); }

// Each field has already passed the 32-bit range check in load_field. Whether the date and time
// form a valid calendar value is decided by epoch_from_calendar.
PyObject* from_calendar_body(SignedField year, UnsignedField month, UnsignedField day, UnsignedField hour,
                             UnsignedField minute, UnsignedField second, UnsignedField millisecond,
                             UnsignedField microsecond) {
    return new_epoch(epoch_from_calendar(year.value, month.value, day.value, hour.value, minute.value,
                                         second.value, millisecond.value, microsecond.value));
}

// The clock read returns a result, so a failure is raised rather than returned as an epoch.
PyObject* now_body() { return new_epoch(epoch_now()); }

// Methods and properties

std::string to_iso_body(const Epoch& self) { return epoch_to_iso(self.microseconds); }

// Any failure reported by the core routine, such as an offset it will not apply, reaches Python as
// an exception.
PyObject* add_days_body(const Epoch& self, double days) {
    return new_epoch(epoch_add_days(self.microseconds, days));
}

PyObject* sub_days_body(const Epoch& self, double days) {
    return new_epoch(epoch_sub_days(self.microseconds, days));
}

PyObject* add_seconds_body(const Epoch& self, double seconds) {
    return new_epoch(epoch_add_seconds(self.microseconds, seconds));
}

// The difference is self minus other, so an earlier self gives a negative number of seconds.
Result<double> seconds_since_body(const Epoch& self, const Epoch& other) {
    return epoch_seconds_since(self.microseconds, other.microseconds);
}

// The three day-count getters return binary64 days, so they can lose the single-microsecond
// resolution that the integer property below keeps exactly.
double mjd2000_getter(const Epoch& self) { return epoch_mjd2000(self.microseconds); }
double mjd_getter(const Epoch& self) { return epoch_mjd(self.microseconds); }
double jd_getter(const Epoch& self) { return epoch_jd(self.microseconds); }
// Returned as a Python int, exact for every count.
PyObject* microseconds_getter(const Epoch& self) { return PyLong_FromLongLong(self.microseconds); }

// Static entries are called on the class (Epoch.from_iso), method entries on an instance. The
// all-null row ends the table, as CPython requires.
PyMethodDef epoch_methods[] = {
    ORVIK_STATIC_ENTRY("Epoch", from_iso_body,
                       "from_iso(text)\n--\n\n"
                       "Parse a cropped ISO calendar string, including extended signed years."),
    ORVIK_STATIC_ENTRY("Epoch", from_calendar_body,
                       "from_calendar(year, month, day, hour=0, minute=0, second=0, millisecond=0, "
                       "microsecond=0)"
                       "\n--\n\nConstruct an epoch from validated calendar components."),
    ORVIK_STATIC_ENTRY("Epoch", now_body,
                       "now()\n--\n\nReturn an epoch sampled from the current system clock."),
    ORVIK_METHOD_ENTRY("Epoch", to_iso_body,
                       "to_iso($self)\n--\n\nReturn the canonical six-fractional-digit ISO representation."),
    ORVIK_METHOD_ENTRY("Epoch", add_days_body,
                       "add_days($self, days)\n--\n\nReturn a new epoch offset by a finite number of days."),
    ORVIK_METHOD_ENTRY("Epoch", sub_days_body,
                       "sub_days($self, days)\n--\n\n"
                       "Return a new epoch offset backwards by a finite number of days."),
    ORVIK_METHOD_ENTRY("Epoch", add_seconds_body,
                       "add_seconds($self, seconds)\n--\n\n"
                       "Return a new epoch offset by a finite number of seconds."),
    ORVIK_METHOD_ENTRY("Epoch", seconds_since_body,
                       "seconds_since($self, other)\n--\n\nReturn `self - other` in seconds."),
    {nullptr, nullptr, 0, nullptr}};

// Only getters are listed, so every property is read-only.
PyGetSetDef epoch_getset[] = {
    ORVIK_GETTER_ENTRY("mjd2000", mjd2000_getter, "Modified Julian Date 2000, in days."),
    ORVIK_GETTER_ENTRY("mjd", mjd_getter, "Modified Julian Date, in days."),
    ORVIK_GETTER_ENTRY("jd", jd_getter, "Julian Date, in days."),
    ORVIK_GETTER_ENTRY("microseconds_since_mjd2000", microseconds_getter,
                       "Signed internal microseconds from 2000-01-01T00:00:00."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// Protocol slots

PyObject* epoch_str(PyObject* self) {
    // The same ISO text that to_iso returns.
    return guard([&]() -> PyObject* { return to_py(epoch_to_iso(count_of(self))); });
}

// Builds text that evaluates back to an equal epoch through from_iso, e.g. Epoch.from_iso('<iso
// text>').
PyObject* epoch_repr(PyObject* self) {
    return guard([&]() -> PyObject* {
        return to_py("Epoch.from_iso('" + epoch_to_iso(count_of(self)) + "')");
    });
}

// Two epochs compare by their microsecond counts alone.
PyObject* epoch_richcompare(PyObject* self, PyObject* other, int op) {
    return guard([&]() -> PyObject* {
        if (!is_epoch(self) || !is_epoch(other)) {
            // is_epoch can return false because the type lookup failed with an error set;
            // returning NotImplemented over a pending error is not allowed, so the error
            // propagates instead.
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NOTIMPLEMENTED;
        }
        const std::int64_t a = count_of(self);
        const std::int64_t b = count_of(other);
        Py_RETURN_RICHCOMPARE(a, b, op);
    });
}

// Equal counts always hash alike, which keeps hashing consistent with ==. -1 is CPython's error
// value for tp_hash and is also what the guard returns on failure.
Py_hash_t epoch_tp_hash(PyObject* self) {
    return guard([&]() -> Py_hash_t { return static_cast<Py_hash_t>(epoch_hash(count_of(self))); },
                 Py_hash_t{-1});
}

// `epoch + days` and `epoch - days`. Any other pairing (a number on the left,
// two epochs, a text) is left to the interpreter, which raises TypeError.
template <Result<std::int64_t> (*Op)(std::int64_t, double)>
PyObject* epoch_number_op(PyObject* left, PyObject* right) {
    // The interpreter calls this slot for `2.0 + e` too, with the number as left, so the left
    // check refuses it. An epoch on the right, as in `e - e2`, is refused as well.
    return guard([&]() -> PyObject* {
        if (!is_epoch(left) || is_epoch(right)) {
            if (PyErr_Occurred()) return nullptr;
            Py_RETURN_NOTIMPLEMENTED;
        }
        double amount = 0.0;
        // A text such as "1" fails load_float with TypeError, which is an Exception, so it is
        // cleared and the pairing is declined.
        if (!load_float(right, amount)) {
            // An amount that does not convert is not ours to add; interrupts still propagate.
            if (!PyErr_ExceptionMatches(PyExc_Exception)) return nullptr;
            PyErr_Clear();
            Py_RETURN_NOTIMPLEMENTED;
        }
        // Op is epoch_add_days for + and epoch_sub_days for -, so `e - 2` computes
        // epoch_sub_days(count, 2.0), the same as e.sub_days(2).
        return new_epoch(Op(count_of(left), amount));
    });
}

// Arithmetic slots take days, not seconds; add_seconds exists only as a method. The zero row ends
// the table.
PyType_Slot epoch_slots[] = {
    {Py_tp_repr, reinterpret_cast<void*>(&epoch_repr)},
    {Py_tp_str, reinterpret_cast<void*>(&epoch_str)},
    {Py_tp_richcompare, reinterpret_cast<void*>(&epoch_richcompare)},
    {Py_tp_hash, reinterpret_cast<void*>(&epoch_tp_hash)},
    {Py_nb_add, reinterpret_cast<void*>(&epoch_number_op<&epoch_add_days>)},
    {Py_nb_subtract, reinterpret_cast<void*>(&epoch_number_op<&epoch_sub_days>)},
    {0, nullptr}};

// Day-count conversions

Result<double> jd_to_mjd_body(double value) { return orvik::jd_to_mjd(value); }
// These wrappers return Result, so a conversion the core refuses raises instead of returning a
// float.
Result<double> jd_to_mjd2000_body(double value) { return orvik::jd_to_mjd2000(value); }
Result<double> mjd_to_jd_body(double value) { return orvik::mjd_to_jd(value); }
Result<double> mjd_to_mjd2000_body(double value) { return orvik::mjd_to_mjd2000(value); }
Result<double> mjd2000_to_jd_body(double value) { return orvik::mjd2000_to_jd(value); }
Result<double> mjd2000_to_mjd_body(double value) { return orvik::mjd2000_to_mjd(value); }

}  // namespace

// cache and spec are function-local statics, so every call hands define_class the same pair.
PyTypeObject* epoch_type_object() {
    static PyTypeObject* cache = nullptr;
    // The dotted name sets the class's module and name as Python reports them. Construction goes
    // through constructor_entry, which parses arguments against the signature declared by
    // ORVIK_CONSTRUCTOR and then calls epoch_new_body.
    static const ClassSpec spec{"orvik_native._orvik_native.Epoch",
                                epoch_new_doc,
                                static_cast<int>(sizeof(Boxed<Epoch>)),
                                epoch_methods,
                                epoch_getset,
                                epoch_slots,
                                &dealloc_boxed<Epoch>,
                                &constructor_entry<&epoch_new_signature, epoch_new_body>,
                                nullptr};
    return define_class(cache, spec);
}

// Module-level functions, separate from the Epoch class.
ORVIK_DEF(jd_to_mjd, jd_to_mjd_body,
          "jd_to_mjd(value)\n--\n\nConvert Julian date to modified Julian date, in days.");
ORVIK_DEF(mjd_to_jd, mjd_to_jd_body,
          "mjd_to_jd(value)\n--\n\nConvert modified Julian date to Julian date, in days.");
ORVIK_DEF(jd_to_mjd2000, jd_to_mjd2000_body,
          "jd_to_mjd2000(value)\n--\n\nConvert Julian date to MJD2000, in days.");
ORVIK_DEF(mjd2000_to_jd, mjd2000_to_jd_body,
          "mjd2000_to_jd(value)\n--\n\nConvert MJD2000 to Julian date, in days.");
ORVIK_DEF(mjd2000_to_mjd, mjd2000_to_mjd_body,
          "mjd2000_to_mjd(value)\n--\n\nConvert MJD2000 to modified Julian date, in days.");
ORVIK_DEF(mjd_to_mjd2000, mjd_to_mjd2000_body,
          "mjd_to_mjd2000(value)\n--\n\nConvert modified Julian date to MJD2000, in days.");

}  // namespace orvik::py
