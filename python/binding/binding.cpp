/*
 * Connects Python calls to native routines. It matches positional and keyword arguments to a
 * signature's slots, converts Python objects to native floats, counts, booleans, text, float
 * sequences and NumPy float64 arrays, and converts results back. It also wraps native buffers as
 * NumPy arrays and builds heap types from a ClassSpec. Failures leave a Python exception set and
 * return false or null. Large arrays are only checked by load_array and held in pending, and
 * settle_array must run after every argument is converted to re-check and copy them, possibly
 * across workers.
 */
#include "binding.hpp"

#include "../../core/batch.hpp"

#include <cstdio>
#include <cstdlib>

namespace orvik::py {

// ---------------------------------------------------------------------------
// Panic

void raise_panic(const char* text) {
    // PyErr_SetObject takes its own reference to value, so the local one is released afterwards;
    // if even the fallback string cannot be created, value is null and Py_XDECREF skips it.
    try {
        PyObject* type = panic_exception_type();
        const char* message = text ? text : "native code failed without a message";
        PyObject* value = PyUnicode_FromString(message);
        if (!value) {
            PyErr_Clear();
            value = PyUnicode_FromString("native code failed");
        }
        PyErr_SetObject(type, value);
        Py_XDECREF(value);
    } catch (...) {
        if (!std::current_exception()) throw;  // the thread is being ended (see guard)
        std::fputs("uncaught panic at ffi boundary\n", stderr);
        // Any other exception escaping here aborts with a note on stderr rather than unwinding
        // into the interpreter.
        std::abort();
    }
}

// ---------------------------------------------------------------------------
// Argument matching

namespace {

// Owner "Box" and name "get" give "Box.get()"; an empty owner gives just "get()".
std::string call_name(const Signature& sig) {
    std::string text;
    if (!sig.owner.empty()) {
        text += sig.owner;
        text += '.';
    }
    text += sig.name;
    text += "()";
    return text;
}

// When some parameters have defaults the message gives a range. Example: required 1, count 3 and 4
// given reads "takes from 1 to 3 positional arguments but 4 were given".
void raise_too_many(const Signature& sig, Py_ssize_t given) {
    const char* verb = given == 1 ? "was" : "were";
    if (sig.required != sig.count) {
        PyErr_Format(PyExc_TypeError, "%s takes from %zu to %zu positional arguments but %zd %s given",
                     call_name(sig).c_str(), sig.required, sig.count, given, verb);
    } else {
        PyErr_Format(PyExc_TypeError, "%s takes %zu positional arguments but %zd %s given",
                     call_name(sig).c_str(), sig.count, given, verb);
    }
}

// Only parameters of kind Required count as missing; empty slots of defaulted parameters stay null
// for the caller. Names are joined as 'a', 'a' and 'b', or 'a', 'b', and 'c'.
bool report_missing(const Signature& sig, PyObject** slots) {
    std::vector<std::string_view> missing;
    for (std::size_t i = 0; i < sig.count; ++i)
        if (!slots[i] && sig.params[i].def.kind == Default::Kind::Required) missing.push_back(sig.params[i].name);
    if (missing.empty()) return true;
    std::string list;
    for (std::size_t i = 0; i < missing.size(); ++i) {
        if (i > 0) {
            if (missing.size() == 2)
                list += " and ";
            else if (i + 1 == missing.size())
                list += ", and ";
            else
                list += ", ";
        }
        list += "'";
        list += missing[i];
        list += "'";
    }
    PyErr_Format(PyExc_TypeError, "%s missing %zu required positional argument%s: %s", call_name(sig).c_str(),
                 missing.size(), missing.size() == 1 ? "" : "s", list.c_str());
    return false;
}

// Places one keyword argument; false with TypeError set on failure.
bool place_keyword(const Signature& sig, PyObject* key, PyObject* value, PyObject** slots) {
    // A non-str key, or a str with no UTF-8 form, drops any pending error and raises the same
    // TypeError.
    Py_ssize_t length = 0;
    const char* text = PyUnicode_Check(key) ? PyUnicode_AsUTF8AndSize(key, &length) : nullptr;
    if (!text) {
        PyErr_Clear();
        PyErr_Format(PyExc_TypeError, "%s keywords must be strings", call_name(sig).c_str());
        return false;
    }
    const std::string_view name(text, static_cast<std::size_t>(length));
    // Linear search by name; a slot already filled by position or an earlier keyword is a
    // duplicate, and the stored value is a borrowed reference.
    for (std::size_t i = 0; i < sig.count; ++i) {
        if (name == sig.params[i].name) {
            if (slots[i]) {
                PyErr_Format(PyExc_TypeError, "%s got multiple values for argument '%s'", call_name(sig).c_str(),
                             std::string(sig.params[i].name).c_str());
                return false;
            }
            slots[i] = value;
            return true;
        }
    }
    PyErr_Format(PyExc_TypeError, "%s got an unexpected keyword argument '%U'", call_name(sig).c_str(), key);
    return false;
}

}  // namespace

bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots) {
    // Clears the vectorcall offset flag that nargs may carry, leaving the plain positional count.
    nargs = PyVectorcall_NARGS(nargs);
    const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
    // Fast path: exactly all parameters by position.
    if (nkw == 0 && static_cast<std::size_t>(nargs) == sig.count) {
        // Slots hold borrowed references, valid only as long as the call's argument array.
        for (std::size_t i = 0; i < sig.count; ++i) slots[i] = args[i];
        return true;
    }
    if (static_cast<std::size_t>(nargs) > sig.count) {
        raise_too_many(sig, nargs);
        return false;
    }
    for (std::size_t i = 0; i < sig.count; ++i) slots[i] = i < static_cast<std::size_t>(nargs) ? args[i] : nullptr;
    // Vectorcall stores keyword values right after the positionals, so the value for kwnames[k] is
    // args[nargs + k].
    for (Py_ssize_t k = 0; k < nkw; ++k)
        if (!place_keyword(sig, PyTuple_GET_ITEM(kwnames, k), args[nargs + k], slots)) return false;
    return report_missing(sig, slots);
}

bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
    const Py_ssize_t nargs = args ? PyTuple_GET_SIZE(args) : 0;
    if (static_cast<std::size_t>(nargs) > sig.count) {
        raise_too_many(sig, nargs);
        return false;
    }
    for (std::size_t i = 0; i < sig.count; ++i)
        slots[i] = i < static_cast<std::size_t>(nargs) ? PyTuple_GET_ITEM(args, i) : nullptr;
    if (kwargs) {
        Py_ssize_t pos = 0;
        PyObject* key;
        PyObject* value;
        // PyDict_Next yields borrowed keys and values; the first failing keyword ends the match.
        while (PyDict_Next(kwargs, &pos, &key, &value))
            if (!place_keyword(sig, key, value, slots)) return false;
    }
    return report_missing(sig, slots);
}

// Appends "while processing '<name>'" to the pending exception through add_note. With no error set
// nothing happens, and a failure to build or attach the note is cleared so the original error is
// restored.
void add_processing_note(std::string_view name) {
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    if (!type) return;
    // Normalization turns a lazily raised error into an instance on which add_note can be called.
    PyErr_NormalizeException(&type, &value, &traceback);
    if (value) {
        PyObject* note = PyUnicode_FromFormat("while processing '%s'", std::string(name).c_str());
        if (note) {
            PyObject* r = PyObject_CallMethod(value, "add_note", "O", note);
            Py_DECREF(note);
            if (r)
                Py_DECREF(r);
            else
                PyErr_Clear();
        } else {
            PyErr_Clear();
        }
    }
    // The traceback is also attached to the instance so it stays with the exception; PyErr_Restore
    // then takes back ownership of all three.
    if (traceback && value) PyException_SetTraceback(value, traceback);
    PyErr_Restore(type, value, traceback);
}

// Falls back to tp_name when the qualified name or its UTF-8 form cannot be obtained, clearing
// that error so only the caller's message is raised.
std::string type_qualname(PyObject* o) {
    PyObject* name = PyType_GetQualName(Py_TYPE(o));
    if (!name) {
        PyErr_Clear();
        return Py_TYPE(o)->tp_name;
    }
    const char* text = PyUnicode_AsUTF8(name);
    std::string out = text ? text : Py_TYPE(o)->tp_name;
    if (!text) PyErr_Clear();
    Py_DECREF(name);
    return out;
}

void raise_not_instance(PyObject* o, const char* target) {
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", type_qualname(o).c_str(), target);
}

// ---------------------------------------------------------------------------
// Converters

bool load_float(PyObject* o, double& out) {
    // Exact floats are read directly; anything else goes through PyFloat_AsDouble, which may run
    // __float__ or __index__, and -1.0 is a failure only when an error is also set.
    if (PyFloat_CheckExact(o)) {
        out = PyFloat_AS_DOUBLE(o);
        return true;
    }
    const double v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// Negative values and values above 2^64 - 1 raise OverflowError; non-ints must supply __index__,
// so floats are rejected by PyNumber_Index.
bool load_count(PyObject* o, std::uint64_t& out) {
    if (PyLong_CheckExact(o)) {
        const unsigned long long v = PyLong_AsUnsignedLongLong(o);
        if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
        out = v;
        return true;
    }
    PyObject* index = PyNumber_Index(o);
    if (!index) return false;
    const unsigned long long v = PyLong_AsUnsignedLongLong(index);
    Py_DECREF(index);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return false;
    out = v;
    return true;
}

// Accepts only True, False and NumPy bool scalars; ints such as 1 raise TypeError instead of being
// read as truth values.
bool load_bool(PyObject* o, bool& out) {
    if (o == Py_True || o == Py_False) {
        out = (o == Py_True);
        return true;
    }
    if (PyArray_IsScalar(o, Bool)) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) return false;
        out = truth != 0;
        return true;
    }
    raise_not_instance(o, "bool");
    return false;
}

bool load_text(PyObject* o, TextArg& out) {
    if (!PyUnicode_Check(o)) {
        raise_not_instance(o, "str");
        return false;
    }
    Py_ssize_t size = 0;
    // The view points into the str's cached UTF-8 data, so it is valid only while the caller keeps
    // the object alive.
    if (const char* text = PyUnicode_AsUTF8AndSize(o, &size)) {
        out.view = std::string_view(text, static_cast<std::size_t>(size));
        return true;
    }
    // A str with lone surrogates has no strict UTF-8 form; it is re-encoded with surrogatepass
    // into bytes held by out.owner, which the view then points into. Any other error is returned
    // as is.
    if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) return false;
    PyErr_Clear();
    out.owner = Ref::steal(PyUnicode_AsEncodedString(o, "utf-8", "surrogatepass"));
    if (!out.owner) return false;
    out.view = std::string_view(PyBytes_AS_STRING(out.owner.get()),
                                static_cast<std::size_t>(PyBytes_GET_SIZE(out.owner.get())));
    return true;
}

namespace {

// Reads the items of a list or tuple into `dst` (capacity checked by caller).
bool read_items(PyObject* const* items, Py_ssize_t n, double* dst) {
    for (Py_ssize_t i = 0; i < n; ++i)
        if (!load_float(items[i], dst[i])) return false;
    return true;
}

// Reads the items of a list. An item's __float__ may change or empty the list
// while it runs, so from the first item that is not an exact float or int on,
// the items are read from a snapshot of the list.
bool read_list_items(PyObject* list, Py_ssize_t n, double* dst) {
    PyObject* const* items = PySequence_Fast_ITEMS(list);
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Exact floats and ints convert without running Python code, so the list cannot change
        // while these are read in place.
        PyObject* item = items[i];
        if (PyFloat_CheckExact(item)) {
            dst[i] = PyFloat_AS_DOUBLE(item);
        } else if (PyLong_CheckExact(item)) {
            dst[i] = PyLong_AsDouble(item);
            if (dst[i] == -1.0 && PyErr_Occurred()) return false;
        } else {
            // The slice holds its own references to the remaining n - i items, so they outlive any
            // change a __float__ makes to the list.
            const Ref snapshot = Ref::steal(PyList_GetSlice(list, i, n));
            if (!snapshot) return false;
            return read_items(PySequence_Fast_ITEMS(snapshot.get()), n - i, dst + i);
        }
    }
    return true;
}

}  // namespace

// A str is itself a sequence, so it is rejected first with its own message.
bool check_sequence(PyObject* o) {
    if (PyUnicode_Check(o)) {
        PyErr_SetString(PyExc_TypeError, "a str cannot be read as a sequence of floats");
        return false;
    }
    if (!PySequence_Check(o)) {
        raise_not_instance(o, "Sequence");
        return false;
    }
    return true;
}

// Three sources: an exact list or tuple read from its item array, a one-dimensional native-order
// float64 array copied directly, and any other sequence converted with PySequence_Fast. size_ is
// set only when every value was read.
bool FloatSeq::load(PyObject* o) {
    PyObject* fast = nullptr;
    PyObject* const* items;
    Py_ssize_t n;
    if (PyList_CheckExact(o) || PyTuple_CheckExact(o)) {
        items = PySequence_Fast_ITEMS(o);
        n = PySequence_Fast_GET_SIZE(o);
    } else if (PyArray_Check(o) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) == 1 &&
               PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)), NPY_DOUBLE) &&
               PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(o))) {
        // A float64 vector: copy its values without making a float per item.
        auto* array = reinterpret_cast<PyArrayObject*>(o);
        const std::size_t count = static_cast<std::size_t>(PyArray_DIM(array, 0));
        // The copy follows the array's stride, so a strided view such as a[::2] reads the right
        // elements.
        copy_values(array, buffer(count));
        size_ = count;
        return true;
    } else {
        if (!check_sequence(o)) return false;
        fast = PySequence_Fast(o, "expected a sequence");
        if (!fast) return false;
        items = PySequence_Fast_ITEMS(fast);
        n = PySequence_Fast_GET_SIZE(fast);
    }
    double* dst = buffer(static_cast<std::size_t>(n));
    // Only an exact list is read in place; any other sequence (a list
    // subclass among them) is read from its snapshot, in iteration order.
    const bool ok = PyList_CheckExact(o) ? read_list_items(o, n, dst) : read_items(items, n, dst);
    Py_XDECREF(fast);
    if (ok) size_ = static_cast<std::size_t>(n);
    return ok;
}

bool load_rows(PyObject* o, FloatRows& out) {
    if (!check_sequence(o)) return false;
    // A tuple: reading a row may run code that changes a list of rows.
    PyObject* fast = PySequence_Tuple(o);
    if (!fast) return false;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast);
    PyObject* const* items = PySequence_Fast_ITEMS(fast);
    // On failure out keeps the rows read before the failing one.
    out.clear();
    out.reserve(static_cast<std::size_t>(n));
    bool ok = true;
    for (Py_ssize_t i = 0; i < n && ok; ++i) {
        FloatSeq row;
        ok = row.load(items[i]);
        if (ok) out.push_back(row.to_vector());
    }
    Py_DECREF(fast);
    return ok;
}

namespace {

// Rows [begin, end) of a one- or two-dimensional float64 array (any strides)
// into a row-major buffer.
struct ArrayRowsCopy {
    const char* base;
    npy_intp row_stride;
    npy_intp column_stride;
    std::size_t columns;
    bool packed;  // rows follow each other without gaps, aligned
    double* dst;

    // A 1-D array is treated as rows of one column, leaving column_stride unused. packed holds for
    // an aligned C-contiguous 2-D array or an aligned 1-D array with an 8-byte stride and allows
    // one memcpy per range.
    explicit ArrayRowsCopy(PyArrayObject* arr, double* out)
        : base(static_cast<const char*>(PyArray_DATA(arr))),
          row_stride(PyArray_STRIDE(arr, 0)),
          column_stride(PyArray_NDIM(arr) == 2 ? PyArray_STRIDE(arr, 1) : 0),
          columns(PyArray_NDIM(arr) == 2 ? static_cast<std::size_t>(PyArray_DIM(arr, 1)) : 1),
          packed(PyArray_ISALIGNED(arr) &&
                 (PyArray_NDIM(arr) == 2 ? PyArray_IS_C_CONTIGUOUS(arr)
                                         : row_stride == static_cast<npy_intp>(sizeof(double)))),
          dst(out) {}

    // Writes rows [begin, end) at dst + begin * columns, so disjoint row ranges fill disjoint
    // parts of dst and can be copied independently. The strided path copies element by element
    // with memcpy, which also handles unaligned and negative strides.
    void copy(std::size_t begin, std::size_t end) const {
        if (begin >= end || columns == 0) return;
        double* to = dst + begin * columns;
        if (packed) {
            std::memcpy(to, base + static_cast<npy_intp>(begin * columns * sizeof(double)),
                        (end - begin) * columns * sizeof(double));
            return;
        }
        for (std::size_t i = begin; i < end; ++i) {
            const char* row = base + static_cast<npy_intp>(i) * row_stride;
            for (std::size_t j = 0; j < columns; ++j)
                std::memcpy(to++, row + static_cast<npy_intp>(j) * column_stride, sizeof(double));
        }
    }
    // A plain function taking a void* context and row bounds, the form handed to
    // detail::run_if_idle.
    static void run(void* raw, std::size_t begin, std::size_t end) {
        static_cast<const ArrayRowsCopy*>(raw)->copy(begin, end);
    }
};

// Arrays from this size on are copied once all arguments are converted,
// possibly by a pool; smaller ones when they are accepted.
constexpr std::size_t kSettledFrom = std::size_t{1} << 20;

// Requires the exact dimension count, a float64-equivalent dtype and native byte order; anything
// else, float32 arrays included, is rejected rather than cast.
bool acceptable(PyObject* o, int ndim) {
    return PyArray_Check(o) && PyArray_NDIM(reinterpret_cast<PyArrayObject*>(o)) == ndim &&
           PyArray_EquivTypenums(PyArray_TYPE(reinterpret_cast<PyArrayObject*>(o)), NPY_DOUBLE) &&
           PyArray_ISNOTSWAPPED(reinterpret_cast<PyArrayObject*>(o));
}

void take_shape(PyArrayObject* arr, int ndim, ArrayCopy& out) {
    out.rows = static_cast<std::size_t>(PyArray_DIM(arr, 0));
    out.columns = ndim == 2 ? static_cast<std::size_t>(PyArray_DIM(arr, 1)) : 1;
}

}  // namespace

void copy_values(PyArrayObject* arr, double* dst) {
    ArrayRowsCopy(arr, dst).copy(0, static_cast<std::size_t>(PyArray_DIM(arr, 0)));
}

bool load_array(PyObject* o, int ndim, ArrayCopy& out) {
    if (o == Py_None) {
        PyErr_SetString(PyExc_TypeError, "'None' is not an instance of 'ndarray'");
        return false;
    }
    if (!acceptable(o, ndim)) {
        raise_not_instance(o, "ndarray");
        return false;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    take_shape(arr, ndim, out);
    // The threshold is in bytes: 1 MiB is 131,072 doubles, so a 512 × 256 array is deferred to
    // settle_array while a 512 × 255 one is copied now.
    if (out.rows * out.columns * sizeof(double) >= kSettledFrom) {
        out.pending = Ref::borrow(o);
        return true;
    }
    // Copied now, before any later argument's conversion can run Python code:
    // no Python code runs between the checks above and the copy.
    out.values = Rows<double>::for_copy(out.rows * out.columns);
    ArrayRowsCopy(arr, out.values.data()).copy(0, out.rows);
    return true;
}

bool settle_array(ArrayCopy& a, int ndim, std::uint64_t workers) {
    // Small arrays were already copied by load_array.
    if (!a.pending) return true;
    // Moving pending out leaves it empty, so settling the same ArrayCopy again returns at once.
    const Ref held = std::move(a.pending);
    PyObject* o = held.get();
    // Later arguments' conversions may have changed the array: it is tested
    // again and read as it is now. From here to the end of the copy no Python
    // code runs, so its buffer, shape and strides stay as they are now.
    if (!acceptable(o, ndim)) {
        raise_not_instance(o, "ndarray");
        return false;
    }
    auto* arr = reinterpret_cast<PyArrayObject*>(o);
    // The shape is read again because the array may have been resized since load_array.
    take_shape(arr, ndim, a);
    // For a pool, pages are left to fault in parallel in the threads that copy.
    a.values = workers == 1 ? Rows<double>::for_copy(a.rows * a.columns) : Rows<double>(a.rows * a.columns);
    if (a.values.empty()) return true;
    ArrayRowsCopy copy(arr, a.values.data());
    // The copier lives in this frame and is passed as the void* context for ArrayRowsCopy::run.
    detail::run_if_idle(a.rows, workers, &ArrayRowsCopy::run, &copy);
    return true;
}

// ---------------------------------------------------------------------------
// Results

PyObject* to_py(double v) { return PyFloat_FromDouble(v); }
PyObject* to_py(bool v) { return PyBool_FromLong(v ? 1 : 0); }
PyObject* to_py(std::uint64_t v) { return PyLong_FromUnsignedLongLong(v); }
PyObject* to_py(const std::string& v) {
    return PyUnicode_FromStringAndSize(v.data(), static_cast<Py_ssize_t>(v.size()));
}
PyObject* to_py(const std::vector<double>& v) { return list_of(v); }

// Takes ownership of both results, so a null from either releases the other; PyTuple_Pack adds its
// own references and the Refs drop the originals.
PyObject* pair(PyObject* first, PyObject* second) {
    Ref a = Ref::steal(first);
    Ref b = Ref::steal(second);
    if (!a || !b) return nullptr;
    return PyTuple_Pack(2, a.get(), b.get());
}

// ---------------------------------------------------------------------------
// NumPy rows

Status check_columns(const Array2& a, std::size_t width) {
    // Mismatch errors carry the expected width first, then the actual one.
    if (a.columns != width) return CoreError::dimension_mismatch(width, static_cast<std::uint64_t>(a.columns));
    return ok_status();
}

Result<Rows<double>> read_values(const Array1& a, std::size_t rows) {
    if (a.rows != rows) return CoreError::dimension_mismatch(rows, static_cast<std::uint64_t>(a.rows));
    return std::move(a.values);
}

namespace {

constexpr const char* kBufferCapsule = "orvik_native.buffer";

// Runs when the capsule, set as an array's base, is released, deleting the native owner together
// with the last array using its data.
void free_buffer(PyObject* capsule) {
    delete static_cast<BufferOwner*>(PyCapsule_GetPointer(capsule, kBufferCapsule));
}

}  // namespace

// Wraps data as a float64 NumPy array without copying, tying the owner's lifetime to the array.
// Example: shape {3, 4} gives nd 2 and count 12. On each failure path the owner is freed once and
// null is returned with an error set.
PyObject* adopt_buffer(BufferOwner* owner, double* data, std::initializer_list<npy_intp> shape) {
    npy_intp dims[NPY_MAXDIMS];
    int nd = 0;
    npy_intp count = 1;
    for (npy_intp d : shape) {
        dims[nd++] = d;
        count *= d;
    }
    // An empty shape gets a fresh zero-size array instead, so the owner is freed at once and no
    // capsule is made.
    if (count == 0) {
        delete owner;
        return PyArray_ZEROS(nd, dims, NPY_DOUBLE, 0);
    }
    PyObject* capsule = PyCapsule_New(owner, kBufferCapsule, &free_buffer);
    if (!capsule) {
        delete owner;
        return nullptr;
    }
    PyObject* array = PyArray_SimpleNewFromData(nd, dims, NPY_DOUBLE, data);
    if (!array) {
        // Releasing the capsule runs free_buffer, which deletes the owner.
        Py_DECREF(capsule);
        return nullptr;
    }
    // PyArray_SetBaseObject consumes the capsule reference even when it fails, so on failure only
    // the array is released here.
    if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array), capsule) < 0) {
        Py_DECREF(array);
        return nullptr;
    }
    return array;
}

// ---------------------------------------------------------------------------
// Classes

PyTypeObject* define_class(PyTypeObject*& cache, const ClassSpec& spec) {
    // Later calls return the cached type without building a new one.
    if (cache) return cache;
    std::vector<PyType_Slot> slots;
    slots.push_back({Py_tp_doc, const_cast<char*>(spec.doc)});
    slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(spec.dealloc)});
    if (spec.methods) slots.push_back({Py_tp_methods, spec.methods});
    if (spec.getset) slots.push_back({Py_tp_getset, spec.getset});
    if (spec.constructor) slots.push_back({Py_tp_new, reinterpret_cast<void*>(spec.constructor)});
    // extra_slots is read up to its zero-slot terminator, and a terminator is appended after all
    // slots, as PyType_FromSpec requires.
    if (spec.extra_slots)
        for (PyType_Slot* s = spec.extra_slots; s->slot != 0; ++s) slots.push_back(*s);
    slots.push_back({0, nullptr});
    unsigned int flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
    if (!spec.constructor) flags |= Py_TPFLAGS_DISALLOW_INSTANTIATION;
    PyType_Spec type_spec{spec.dotted_name, spec.basicsize, 0, flags, slots.data()};
    PyObject* type = PyType_FromSpec(&type_spec);
    if (!type) return nullptr;
    if (spec.init_attributes) {
        // Class attributes are set before the type is frozen for users.
        auto* t = reinterpret_cast<PyTypeObject*>(type);
        // The immutable flag is lifted only while init_attributes sets class attributes, and
        // PyType_Modified invalidates attribute caches built meanwhile.
        t->tp_flags &= ~Py_TPFLAGS_IMMUTABLETYPE;
        const bool ok = spec.init_attributes(t);
        t->tp_flags |= Py_TPFLAGS_IMMUTABLETYPE;
        PyType_Modified(t);
        if (!ok) {
            // The original error becomes the __cause__ of a RuntimeError naming the class by its
            // last dotted component, and the half-built type is released.
            PyObject *etype, *evalue, *etb;
            PyErr_Fetch(&etype, &evalue, &etb);
            PyErr_NormalizeException(&etype, &evalue, &etb);
            const char* short_name = std::strrchr(spec.dotted_name, '.');
            PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s",
                         short_name ? short_name + 1 : spec.dotted_name);
            PyObject *ntype, *nvalue, *ntb;
            PyErr_Fetch(&ntype, &nvalue, &ntb);
            PyErr_NormalizeException(&ntype, &nvalue, &ntb);
            if (evalue) PyException_SetCause(nvalue, evalue);  // steals evalue
            Py_XDECREF(etype);
            Py_XDECREF(etb);
            PyErr_Restore(ntype, nvalue, ntb);
            Py_DECREF(type);
            return nullptr;
        }
    }
    // init_attributes may have filled the cache through a nested call; the type stored first wins
    // and this one is dropped, so every caller gets the same object.
    if (cache) {
        Py_DECREF(type);
        return cache;
    }
    cache = reinterpret_cast<PyTypeObject*>(type);
    return cache;
}

}  // namespace orvik::py
