// The binding layer between the numerical core and the interpreter.
//
// How to add a Python function
// ----------------------------
// 1. Write the body as a static C++ function whose parameter types say how
//    each Python argument is converted (see "Converters" below) and whose
//    return type is either PyObject* (a new reference, or nullptr with an
//    error set) or any type `to_py` knows (double, bool, std::uint64_t,
//    std::string, std::array<double, N>, std::array<std::array<double, C>, R>,
//    std::vector<double>, or a Result<> of one of these: a CoreError is raised).
// 2. Declare it once, next to the body, by its docstring:
//
//        static Result<double> dot_body(const FloatSeq& left, const FloatSeq& right) {
//            ORVIK_TRY(Vec3 l, fixed<3>(left));
//            ORVIK_TRY(Vec3 r, fixed<3>(right));
//            return orvik::dot(l, r);
//        }
//        ORVIK_DEF(dot, dot_body, "dot(left, right)\n--\n\nCompute ...");
//
//    The docstring's text signature (the line before "--") is the only
//    declaration of the parameters: their names, order and defaults are read
//    from it at compile time, and a malformed signature, a name other than the
//    function's, a default spelling outside text_signature::kDefaults or a
//    default the body's parameter type cannot take fails to compile.
//    Defaults: `workers=0` (count or float), `cut=0.5` (float),
//    `clockwise=False`, `scale="mjd2000"`, `maximum_step=None` (optional).
//    The macro defines `PyMethodDef dot_def`; declare it in
//    python/binding/registration.hpp and put `&dot_def` in its place in the
//    module's registration lists (python/binding/module.cpp,
//    python/binding/registration.cpp).
// 3. Batch bodies: read array rows with read_rows<K>/read_values (in parameter
//    order, after all arguments are converted), call the core batch driver with
//    the interpreter lock released through `without_gil`, and return the result
//    through `to_array` (new float64 arrays adopting the native buffer).
//
// Every entry runs inside `guard`: a C++ exception anywhere below (including
// one carried back from a worker thread) becomes the panic exception instead
// of crashing the interpreter.
//
// How to add a class (a native record T kept by value in the instance)
// ---------------------------------------------------------------------
//     template <> struct ClassOf<Thing> {           // in namespace orvik::py
//         static constexpr const char* name = "Thing";
//         static PyTypeObject* get();               // the class object, made on first use
//     };
//     static Result<Thing> thing_new(double x, std::optional<double> y);
//     static double thing_x(const Thing& t);                       // property
//     static Result<double> thing_add(const Thing& t, double y);   // method
//     ORVIK_CONSTRUCTOR(thing_new, "Thing", "Thing(x, y=None)\n--\n\nA thing.");
//     static PyMethodDef thing_methods[] = {
//         ORVIK_METHOD_ENTRY("Thing", thing_add, "add($self, y)\n--\n\nAdd."),
//         {nullptr, nullptr, 0, nullptr}};
//     static PyGetSetDef thing_getset[] = {ORVIK_GETTER_ENTRY("x", thing_x, "Doc."), {}};
//     PyTypeObject* ClassOf<Thing>::get() {
//         static PyTypeObject* cache = nullptr;
//         static const ClassSpec spec{"builtins.Thing", thing_new_doc,
//             sizeof(Boxed<Thing>), thing_methods, thing_getset, /*extra_slots*/ nullptr,
//             &dealloc_boxed<Thing>, &constructor_entry<&thing_new_signature, thing_new>,
//             /*init_attributes*/ nullptr};
//         return define_class(cache, spec);
//     }
//     PyTypeObject* thing_type_object() { return ClassOf<Thing>::get(); }
// Declare the accessor in python/binding/registration.hpp and put
// `&thing_type_object` in the registration lists. Parameters of a body typed
// `const Thing&` accept exactly that class; new instances come from
// make_instance(Thing{...}).
// Static methods use ORVIK_STATIC_ENTRY; protocol slots (repr, richcompare,
// hash, number add...) go in extra_slots as {Py_tp_repr, fn} and wrap their
// body in `guard`. Methods, like constructors, are declared by their
// docstrings; their TypeError texts name "Thing.add()" / "Thing.__new__()".
// The dotted name is the module, a dot and the class name; a class of the
// module "builtins" ("builtins.Thing") keeps that whole name as its type name.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#define PY_ARRAY_UNIQUE_SYMBOL orvik_native_ARRAY_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#ifndef ORVIK_IMPORT_ARRAY
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "../../core/error.hpp"
#include "../../core/math/linalg.hpp"
#include "../../core/rows.hpp"
#include "error.hpp"

namespace orvik::py {

// ---------------------------------------------------------------------------
// Owned references

class Ref {
public:
    Ref() = default;
    static Ref steal(PyObject* o) { return Ref(o); }
    static Ref borrow(PyObject* o) {
        Py_XINCREF(o);
        return Ref(o);
    }
    Ref(const Ref& other) : ptr_(other.ptr_) { Py_XINCREF(ptr_); }
    Ref(Ref&& other) noexcept : ptr_(other.ptr_) { other.ptr_ = nullptr; }
    Ref& operator=(Ref other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    ~Ref() { Py_XDECREF(ptr_); }
    PyObject* get() const { return ptr_; }
    PyObject* release() {
        PyObject* p = ptr_;
        ptr_ = nullptr;
        return p;
    }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit Ref(PyObject* o) : ptr_(o) {}
    PyObject* ptr_ = nullptr;
};

// ---------------------------------------------------------------------------
// Panic guard and the interpreter lock

// Raises the panic exception (derived from BaseException) with `text`.
void raise_panic(const char* text);

// Runs `body` (returning a PyObject*-like value); C++ exceptions become the
// panic exception and the entry returns `failure`. The forced unwind of a
// thread that the interpreter ends (pthread_exit while it retakes the lock
// during finalisation) is not an error and has no exception object: the
// catch-all tells it apart by the empty current_exception() and lets it go on,
// so this function must not be noexcept. No handler names its type, which
// would bind a reference to an object that does not exist.
template <class F, class R = std::invoke_result_t<F>>
R guard(F&& body, R failure = R{}) {
    try {
        return body();
    } catch (const std::exception& e) {
        raise_panic(e.what());
    } catch (...) {
        if (!std::current_exception()) throw;  // a forced unwind
        raise_panic(nullptr);
    }
    return failure;
}

// Runs `f` with the interpreter lock released; the lock is retaken before
// returning or passing on the exception of `f`. `f` must not touch Python
// objects (so nothing in it is ended by the interpreter).
//
// The lock is retaken in plain code, outside every handler and never in a
// destructor: during interpreter finalisation PyEval_RestoreThread ends a
// daemon thread with pthread_exit, whose forced unwind must be free to leave
// through every frame (a noexcept destructor would turn it into
// std::terminate).
template <class F>
auto without_gil(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
        without_gil([&] {
            f();
            return true;
        });
    } else {
        std::optional<R> result;
        std::exception_ptr thrown;
        PyThreadState* state = PyEval_SaveThread();
        try {
            result.emplace(f());
        } catch (...) {
            thrown = std::current_exception();
        }
        PyEval_RestoreThread(state);
        if (thrown) std::rethrow_exception(thrown);
        return std::move(*result);
    }
}

// ---------------------------------------------------------------------------
// Parameters and argument matching

// A parameter's default as the text signature spells it.
struct Default {
    enum class Kind : std::uint8_t { Required, Float, Count, Bool, Text, None } kind = Kind::Required;
    double f = 0.0;        // Float, and Count (the same value as a float)
    std::uint64_t u = 0;   // Count
    bool b = false;        // Bool
    std::string_view s{};  // Text, without its quotes
};

struct Param {
    std::string_view name;
    Default def;
};

struct Signature {
    std::string_view owner;  // the class of a method or constructor, empty for a function
    std::string_view name;   // "dot", "to_iso" or "__new__" (TypeError texts name "{owner}.{name}()")
    const Param* params;
    std::size_t count;
    std::size_t required;  // parameters without default (they come first)
};

// Reading a docstring's text signature, "name(a, b=0.5)\n--\n\n...", at
// compile time. Every callable is declared by its docstring alone: parameter
// names, their order and their defaults come from the text signature. A
// malformed signature or a default spelling not listed in `kDefaults` stops
// the build (a call to `bad_text_signature` cannot be evaluated).
namespace text_signature {

void bad_text_signature(const char* why);

struct Spelling {
    std::string_view text;
    Default value;
};

inline constexpr Spelling kDefaults[] = {
    {"0", {Default::Kind::Count, 0.0, 0, false, {}}},
    {"1", {Default::Kind::Count, 1.0, 1, false, {}}},
    {"2", {Default::Kind::Count, 2.0, 2, false, {}}},
    {"100000", {Default::Kind::Count, 100000.0, 100000, false, {}}},
    {"0.0", {Default::Kind::Float, 0.0, 0, false, {}}},
    {"0.5", {Default::Kind::Float, 0.5, 0, false, {}}},
    {"1e-12", {Default::Kind::Float, 1e-12, 0, false, {}}},
    {"1e-5", {Default::Kind::Float, 1e-5, 0, false, {}}},
    {"None", {Default::Kind::None, 0.0, 0, false, {}}},
    {"False", {Default::Kind::Bool, 0.0, 0, false, {}}},
    {"\"Unknown\"", {Default::Kind::Text, 0.0, 0, false, "Unknown"}},
    {"\"mjd2000\"", {Default::Kind::Text, 0.0, 0, false, "mjd2000"}},
    {"\"classical_true\"", {Default::Kind::Text, 0.0, 0, false, "classical_true"}},
};

// The text between the parentheses, with a leading "$self" or "$type"
// removed, and the callable's name before them.
struct Line {
    std::string_view name;
    std::string_view list;
};

// Index searches that compare characters only: string_view::find compares
// pointers with null, which is not a constant expression for text kept in a
// template's static member under some code-generation options.
consteval std::size_t index_of(std::string_view text, std::string_view needle) {
    for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
        std::size_t k = 0;
        while (k < needle.size() && text[i + k] == needle[k]) ++k;
        if (k == needle.size()) return i;
    }
    return std::string_view::npos;
}
consteval std::size_t index_of(std::string_view text, char c) {
    for (std::size_t i = 0; i < text.size(); ++i)
        if (text[i] == c) return i;
    return std::string_view::npos;
}

consteval Line split_line(std::string_view doc) {
    const std::size_t end = index_of(doc, "\n--\n\n");
    if (end == std::string_view::npos) bad_text_signature("no \"--\" line after the text signature");
    const std::string_view line = doc.substr(0, end);
    const std::size_t open = index_of(line, '(');
    if (open == std::string_view::npos || open == 0 || line.back() != ')')
        bad_text_signature("the text signature is not name(...)");
    for (char c : line.substr(0, open))
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            bad_text_signature("the callable's name is not an identifier");
    std::string_view list = line.substr(open + 1, line.size() - open - 2);
    for (std::string_view self : {std::string_view("$self"), std::string_view("$type")}) {
        if (list == self)
            list = {};
        else if (list.starts_with(self) && list.substr(self.size()).starts_with(", "))
            list.remove_prefix(self.size() + 2);
    }
    return Line{line.substr(0, open), list};
}

consteval std::size_t count(std::string_view doc) {
    const std::string_view list = split_line(doc).list;
    if (list.empty()) return 0;
    std::size_t n = 1;
    for (char c : list) n += c == ',';
    return n;
}

template <std::size_t N>
struct Parsed {
    std::string_view name;
    Param params[N > 0 ? N : 1];
    std::size_t required = 0;
};

consteval Param parse_param(std::string_view text) {
    const std::size_t eq = index_of(text, '=');
    const std::string_view name = text.substr(0, eq);
    if (name.empty()) bad_text_signature("a parameter without a name");
    for (char c : name)
        if (!(c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
            bad_text_signature("a parameter name is not an identifier");
    if (eq == std::string_view::npos) return Param{name, Default{}};
    const std::string_view spelling = text.substr(eq + 1);
    for (const Spelling& known : kDefaults)
        if (known.text == spelling) return Param{name, known.value};
    bad_text_signature("a default spelling outside the supported list");
    return Param{};
}

template <std::size_t N>
consteval Parsed<N> parse(std::string_view doc) {
    const Line line = split_line(doc);
    Parsed<N> out{};
    out.name = line.name;
    std::string_view rest = line.list;
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t comma = index_of(rest, ',');
        const std::string_view item = rest.substr(0, comma);
        out.params[i] = parse_param(item);
        if (comma != std::string_view::npos) {
            rest.remove_prefix(comma + 1);
            if (!rest.starts_with(' ')) bad_text_signature("parameters are separated by \", \"");
            rest.remove_prefix(1);
        }
        for (std::size_t j = 0; j < i; ++j)
            if (out.params[j].name == out.params[i].name) bad_text_signature("a repeated parameter name");
        if (out.params[i].def.kind == Default::Kind::Required) {
            if (out.required != i) bad_text_signature("a parameter without default after one with a default");
            ++out.required;
        }
    }
    return out;
}

// A string literal as a template argument (for declarations inside tables).
template <std::size_t N>
struct Literal {
    char text[N];
    consteval Literal(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
    constexpr std::string_view view() const { return std::string_view(text, N - 1); }
};

}  // namespace text_signature

// Whether a parameter of body type T can take a default of this kind: the
// converter of T reads the field of Default that the kind fills. Converters of
// other types accept no default unless they specialise this.
template <class T>
struct DefaultFits {
    static constexpr bool check(Default::Kind k) { return k == Default::Kind::Required; }
};
template <>
struct DefaultFits<double> {
    static constexpr bool check(Default::Kind k) {
        return k == Default::Kind::Required || k == Default::Kind::Float || k == Default::Kind::Count;
    }
};
template <>
struct DefaultFits<std::uint64_t> {
    static constexpr bool check(Default::Kind k) { return k == Default::Kind::Required || k == Default::Kind::Count; }
};
template <>
struct DefaultFits<bool> {
    static constexpr bool check(Default::Kind k) { return k == Default::Kind::Required || k == Default::Kind::Bool; }
};
template <>
struct DefaultFits<std::string_view> {
    static constexpr bool check(Default::Kind k) { return k == Default::Kind::Required || k == Default::Kind::Text; }
};
template <>
struct DefaultFits<PyObject*> {
    static constexpr bool check(Default::Kind k) { return k == Default::Kind::Required || k == Default::Kind::None; }
};
template <class T>
struct DefaultFits<std::optional<T>> {
    static constexpr bool check(Default::Kind k) { return k == Default::Kind::Required || k == Default::Kind::None; }
};

// Whether the body's parameter types take the declared defaults.
template <class... A>
consteval bool defaults_fit(const Signature& sig, std::tuple<A...>*) {
    if (sig.count != sizeof...(A)) return false;
    std::size_t i = 0;
    return (DefaultFits<std::remove_cv_t<std::remove_reference_t<A>>>::check(sig.params[i++].def.kind) && ...);
}

namespace text_signature {

template <std::size_t N>
struct Name {
    char text[N + 1]{};
};
template <std::size_t N>
consteval Name<N> name_of(std::string_view name) {
    Name<N> out{};
    for (std::size_t i = 0; i < N; ++i) out.text[i] = name[i];
    return out;
}

// A method or static method declared inside a method table by its owner and
// docstring.
template <Literal Owner, Literal Doc>
struct Method {
    // Copies of the arguments: the parsed names point into them.
    static constexpr auto owner = Owner;
    static constexpr auto doc = Doc;
    static constexpr std::size_t count = text_signature::count(doc.view());
    static constexpr Parsed<count> parsed = parse<count>(doc.view());
    static constexpr Signature signature{owner.view(), parsed.name, parsed.params, count, parsed.required};
    static constexpr Name<parsed.name.size()> name = name_of<parsed.name.size()>(parsed.name);
};

}  // namespace text_signature

// Fills slots[0..count) with borrowed arguments (nullptr where absent).
// Returns false with TypeError set on a matching failure. `kwnames` is a tuple
// of keyword names whose values follow the positional ones in `args`.
bool match_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames,
                    PyObject** slots);
// The same for a tuple of positional arguments and a keyword dictionary.
bool match_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

// Adds the note "while processing '{name}'" to the pending exception.
void add_processing_note(std::string_view name);

// The qualified name of an object's type (for TypeError texts).
std::string type_qualname(PyObject* o);
// Raises TypeError "'{type}' object is not an instance of '{target}'".
void raise_not_instance(PyObject* o, const char* target);

// ---------------------------------------------------------------------------
// Converters

// A sequence of floats, copied out of any Python sequence (not str). Small
// sequences live in an inline buffer: no allocation on the fast path.
class FloatSeq {
public:
    FloatSeq() = default;
    FloatSeq(const FloatSeq&) = delete;
    FloatSeq& operator=(const FloatSeq&) = delete;
    std::size_t size() const { return size_; }
    const double* data() const { return heap_.empty() ? inline_ : heap_.data(); }
    double operator[](std::size_t i) const { return data()[i]; }
    const double* begin() const { return data(); }
    const double* end() const { return data() + size_; }
    std::vector<double> to_vector() const { return std::vector<double>(begin(), end()); }
    // Fills from a Python object; false with an exception set on failure.
    bool load(PyObject* o);

private:
    static constexpr std::size_t kInline = 16;
    // Room for n values: the inline buffer, or a heap buffer beyond its size.
    double* buffer(std::size_t n) {
        if (n <= kInline) return inline_;
        heap_.resize(n);
        return heap_.data();
    }
    double inline_[kInline];
    std::vector<double> heap_;
    std::size_t size_ = 0;
};

// The fixed-length view of a FloatSeq: DimensionMismatch(N, size) otherwise.
template <std::size_t N>
Result<std::array<double, N>> fixed(const FloatSeq& seq) {
    if (seq.size() != N) return CoreError::dimension_mismatch(N, seq.size());
    std::array<double, N> out;
    std::memcpy(out.data(), seq.data(), N * sizeof(double));
    return out;
}

// A sequence of sequences of floats (rows of any lengths).
using FloatRows = std::vector<std::vector<double>>;

// A float64 NumPy array of exactly N dimensions, copied into native memory
// (row-major) before the body runs. Converting a later argument may run Python
// code that reshapes the array, changes its dtype, or frees and replaces its
// buffer. A small array is copied the moment it is accepted, so the call sees
// it as it was then. A large one is kept by reference and copied once all
// arguments are converted (settle_array), from the array as it is at that
// moment, after the acceptance tests have been run again on it: no Python code
// runs between those tests and the copy, which may then use the worker pool
// of the call's `workers` while the calling thread keeps the interpreter lock.
struct ArrayCopy {
    std::size_t rows = 0;
    std::size_t columns = 1;
    // Taken by the first row reader.
    mutable Rows<double> values;
    // The accepted array while its copy is pending.
    Ref pending;
};
template <int N>
struct Array : ArrayCopy {};
using Array1 = Array<1>;
using Array2 = Array<2>;

// Module classes: a record T kept by value in a Python object.
template <class T>
struct Boxed {
    PyObject_HEAD
    T value;
};

// Specialised by each class: `static PyTypeObject* get()` returns the class
// object (created on first use) or nullptr with an exception set; `name` is
// the class name used in TypeError texts.
template <class T>
struct ClassOf;

template <class T, class = void>
struct IsBoundClass : std::false_type {};
template <class T>
struct IsBoundClass<T, std::void_t<decltype(ClassOf<T>::get())>> : std::true_type {};

bool load_float(PyObject* o, double& out);
bool load_count(PyObject* o, std::uint64_t& out);
bool load_bool(PyObject* o, bool& out);
struct TextArg;
bool load_text(PyObject* o, TextArg& out);
bool load_rows(PyObject* o, FloatRows& out);
// False with TypeError set unless `o` can be read as a sequence of floats (or
// of rows of floats): a str cannot, nor an object that is not a Sequence.
bool check_sequence(PyObject* o);
// Accepts a float64 array of exactly `ndim` dimensions and copies it, or keeps
// it for settle_array when it is large.
bool load_array(PyObject* o, int ndim, ArrayCopy& out);
// Copies an array kept by load_array, once every argument is converted, on the
// pool that `workers` names if that pool is idle (the calling thread keeps the
// interpreter lock meanwhile) or else on the calling thread. False, with the
// acceptance TypeError set, if the array no longer passes the acceptance tests.
bool settle_array(ArrayCopy& a, int ndim, std::uint64_t workers);
// Copies a one-dimensional float64 array's values (any stride) into `dst`.
void copy_values(PyArrayObject* array, double* dst);

template <class T, class = void>
struct Converter;

template <>
struct Converter<double> {
    using Storage = double;
    static bool load(PyObject* o, Storage& s) { return load_float(o, s); }
    static void fill_default(const Default& d, Storage& s) { s = d.f; }
};
template <>
struct Converter<std::uint64_t> {
    using Storage = std::uint64_t;
    static bool load(PyObject* o, Storage& s) { return load_count(o, s); }
    static void fill_default(const Default& d, Storage& s) { s = d.u; }
};
template <>
struct Converter<bool> {
    using Storage = bool;
    static bool load(PyObject* o, Storage& s) { return load_bool(o, s); }
    static void fill_default(const Default& d, Storage& s) { s = d.b; }
};
// Text, as UTF-8. A str holding lone surrogates is kept with them encoded
// as such (so that validation, not conversion, rejects it).
struct TextArg {
    Ref owner;
    std::string_view view;
};
template <>
struct Converter<std::string_view> {
    using Storage = TextArg;
    static bool load(PyObject* o, Storage& s) { return load_text(o, s); }
    static void fill_default(const Default& d, Storage& s) { s.view = d.s; }
};
template <>
struct Converter<FloatSeq> {
    using Storage = FloatSeq;
    static bool load(PyObject* o, Storage& s) { return s.load(o); }
    static void fill_default(const Default&, Storage&) {}
};
template <>
struct Converter<FloatRows> {
    using Storage = FloatRows;
    static bool load(PyObject* o, Storage& s) { return load_rows(o, s); }
    static void fill_default(const Default&, Storage&) {}
};
template <int N>
struct Converter<Array<N>> {
    using Storage = Array<N>;
    static bool load(PyObject* o, Storage& s) { return load_array(o, N, s); }
    static void fill_default(const Default&, Storage&) {}
};
template <>
struct Converter<PyObject*> {
    using Storage = PyObject*;
    static bool load(PyObject* o, Storage& s) {
        s = o;
        return true;
    }
    static void fill_default(const Default&, Storage& s) { s = Py_None; }
};
template <class T>
struct Converter<std::optional<T>> {
    using Storage = std::optional<typename Converter<T>::Storage>;
    static bool load(PyObject* o, Storage& s) {
        if (o == Py_None) return true;
        s.emplace();
        return Converter<T>::load(o, *s);
    }
    static void fill_default(const Default&, Storage&) {}
};
// An instance of a module class, passed to the body as `const T&`.
template <class T>
struct Converter<T, std::enable_if_t<IsBoundClass<T>::value>> {
    using Storage = const T*;
    static bool load(PyObject* o, Storage& s) {
        PyTypeObject* type = ClassOf<T>::get();
        if (!type) return false;
        if (Py_TYPE(o) != type) {
            raise_not_instance(o, ClassOf<T>::name);
            return false;
        }
        s = &reinterpret_cast<Boxed<T>*>(o)->value;
        return true;
    }
    static void fill_default(const Default&, Storage& s) { s = nullptr; }
};

inline std::string_view unwrap(TextArg& s) { return s.view; }
// A sequence (not a str) of instances of exactly one module class. The
// records are copied in input order while the interpreter lock is held, so a
// batch works on its own data once the lock is released. Specialise
// RecordCopy for records whose copy needs more than the copy constructor.
template <class T>
struct InstanceList {
    std::vector<T> items;
};
template <class T>
struct RecordCopy {
    static T copy(const T& value) { return value; }
};
template <class T>
struct Converter<InstanceList<T>> {
    using Storage = InstanceList<T>;
    static bool load(PyObject* o, Storage& s) {
        PyTypeObject* type = ClassOf<T>::get();
        if (!type) return false;
        if (PyUnicode_Check(o) || !PySequence_Check(o)) {
            raise_not_instance(o, "Sequence");
            return false;
        }
        Ref fast = Ref::steal(PySequence_Fast(o, "expected a sequence"));
        if (!fast) return false;
        const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
        PyObject* const* items = PySequence_Fast_ITEMS(fast.get());
        for (Py_ssize_t i = 0; i < n; ++i) {
            if (Py_TYPE(items[i]) != type) {
                raise_not_instance(items[i], ClassOf<T>::name);
                return false;
            }
        }
        s.items.reserve(static_cast<std::size_t>(n));
        for (Py_ssize_t i = 0; i < n; ++i)
            s.items.push_back(RecordCopy<T>::copy(reinterpret_cast<Boxed<T>*>(items[i])->value));
        return true;
    }
    static void fill_default(const Default&, Storage&) {}
};

template <class S>
decltype(auto) unwrap(S& s) {
    if constexpr (std::is_pointer_v<S> && !std::is_same_v<S, PyObject*>)
        return *s;
    else
        return (s);
}

template <class T>
using ConvOf = Converter<std::remove_cv_t<std::remove_reference_t<T>>>;

// ---------------------------------------------------------------------------
// Results to Python

PyObject* to_py(double v);
PyObject* to_py(bool v);
PyObject* to_py(std::uint64_t v);
PyObject* to_py(const std::string& v);
PyObject* to_py(const std::vector<double>& v);
inline PyObject* to_py(PyObject* o) { return o; }
inline PyObject* to_py(const CoreError& e) { return raise(e); }
// The tuple (first, second) of two new references, which it consumes; nullptr
// if either is nullptr (its error stays set).
PyObject* pair(PyObject* first, PyObject* second);

template <std::size_t N>
PyObject* to_py(const std::array<double, N>& v);
template <std::size_t R, std::size_t C>
PyObject* to_py(const std::array<std::array<double, C>, R>& m);
template <class T>
PyObject* to_py(const std::vector<T>& values);

// A new list of `convert(item)` for the items of `values` (anything with
// size() and operator[]; `convert` returns a new reference, or nullptr with an
// error set), or nullptr with the item's error set.
template <class Range, class Convert>
PyObject* list_of(const Range& values, Convert convert) {
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(values.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < values.size(); ++i) {
        PyObject* item = convert(values[i]);
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

// A new list of the items of `values` converted by to_py.
template <class Range>
PyObject* list_of(const Range& values) {
    return list_of(values, [](const auto& item) { return to_py(item); });
}

template <std::size_t N>
PyObject* to_py(const std::array<double, N>& v) {
    return list_of(v);
}

template <std::size_t R, std::size_t C>
PyObject* to_py(const std::array<std::array<double, C>, R>& m) {
    return list_of(m);
}

template <class T>
PyObject* to_py(Result<T>&& r) {
    if (!r.ok()) return raise(r.error());
    return to_py(std::move(r).value());
}
template <class T>
PyObject* to_py(const std::vector<T>& values) {
    return list_of(values);
}

// ---------------------------------------------------------------------------
// NumPy rows

// DimensionMismatch(width, columns) unless the array has `width` columns.
Status check_columns(const Array2& a, std::size_t width);

// The rows of a two-dimensional float64 array as owned rows of width K (the
// copy taken at conversion; each array is read once).
template <std::size_t K>
Result<Rows<std::array<double, K>>> read_rows(const Array2& a) {
    static_assert(sizeof(std::array<double, K>) == K * sizeof(double));
    ORVIK_CHECK(check_columns(a, K));
    return std::move(a.values).template reinterpret<std::array<double, K>>();
}
// A one-dimensional array's values.
inline Rows<double> read_values(const Array1& a) { return std::move(a.values); }
// A one-dimensional array's values, one for each of `rows` rows read before:
// DimensionMismatch(rows, entries) otherwise.
Result<Rows<double>> read_values(const Array1& a, std::size_t rows);

// Keeps a native buffer alive for the array that adopted it.
struct BufferOwner {
    virtual ~BufferOwner() = default;
};
template <class V>
struct VectorOwner final : BufferOwner {
    explicit VectorOwner(V&& v) : values(std::move(v)) {}
    V values;
};

// A new C-ordered float64 array of the given shape over `data`, kept alive by
// `owner` (consumed); the element count equals the product of the shape.
PyObject* adopt_buffer(BufferOwner* owner, double* data, std::initializer_list<npy_intp> shape);

// Arrays from batch results: (N,), (N, K) or (N, R, C). The new array takes
// over the container's buffer without copying it.
template <class V>
PyObject* adopt_rows(V&& values) {
    using T = typename V::value_type;
    static_assert(sizeof(T) % sizeof(double) == 0);
    const npy_intp n = static_cast<npy_intp>(values.size());
    auto* owner = new VectorOwner<V>(std::move(values));
    auto* data = reinterpret_cast<double*>(owner->values.data());
    if constexpr (std::is_same_v<T, double>) {
        return adopt_buffer(owner, data, {n});
    } else if constexpr (std::is_same_v<T, std::array<double, sizeof(T) / sizeof(double)>>) {
        return adopt_buffer(owner, data, {n, static_cast<npy_intp>(sizeof(T) / sizeof(double))});
    } else {
        using Row = typename T::value_type;
        static_assert(std::is_same_v<Row, std::array<double, sizeof(Row) / sizeof(double)>>);
        return adopt_buffer(owner, data,
                            {n, static_cast<npy_intp>(sizeof(T) / sizeof(Row)),
                             static_cast<npy_intp>(sizeof(Row) / sizeof(double))});
    }
}
template <class T>
PyObject* to_array(std::vector<T>&& values) {
    return adopt_rows(std::move(values));
}
template <class T>
PyObject* to_array(Rows<T>&& values) {
    return adopt_rows(std::move(values));
}
template <class V>
PyObject* to_array(Result<V>&& r) {
    if (!r.ok()) return raise(r.error());
    return to_array(std::move(r).value());
}

// ---------------------------------------------------------------------------
// Entries

template <class F>
struct FnTraits;
template <class R, class... A>
struct FnTraits<R (*)(A...)> {
    using Return = R;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

template <class ArgsTuple>
struct Convert;
template <class... A>
struct Convert<std::tuple<A...>> {
    using Storage = std::tuple<typename ConvOf<A>::Storage...>;
    template <std::size_t I>
    static bool one(const Signature& sig, PyObject* slot, Storage& storage) {
        using C = ConvOf<std::tuple_element_t<I, std::tuple<A...>>>;
        if (!slot) {
            C::fill_default(sig.params[I].def, std::get<I>(storage));
            return true;
        }
        if (C::load(slot, std::get<I>(storage))) return true;
        add_processing_note(sig.params[I].name);
        return false;
    }
    template <class S>
    struct ArrayRank : std::integral_constant<int, 0> {};
    template <int N>
    struct ArrayRank<Array<N>> : std::integral_constant<int, N> {};
    static constexpr bool kHasArrays = ((ArrayRank<typename ConvOf<A>::Storage>::value != 0) || ...);

    // The converted `workers` argument, or 1 (the calling thread) if there is none.
    template <std::size_t... I>
    static std::uint64_t workers_of(const Signature& sig, Storage& storage, std::index_sequence<I...>) {
        std::uint64_t workers = 1;
        auto pick = [&](const Param& param, const auto& value) {
            if constexpr (std::is_same_v<std::remove_cvref_t<decltype(value)>, std::uint64_t>)
                if (param.name == "workers") workers = value;
        };
        (pick(sig.params[I], std::get<I>(storage)), ...);
        return workers;
    }
    template <std::size_t I>
    static bool settle(const Signature& sig, Storage& storage, std::uint64_t workers) {
        using S = std::tuple_element_t<I, Storage>;
        if constexpr (ArrayRank<S>::value != 0) {
            if (!settle_array(std::get<I>(storage), ArrayRank<S>::value, workers)) {
                add_processing_note(sig.params[I].name);
                return false;
            }
        }
        return true;
    }
    template <std::size_t... I>
    static bool all(const Signature& sig, PyObject** slots, Storage& storage, std::index_sequence<I...> seq) {
        if (!(one<I>(sig, slots[I], storage) && ...)) return false;
        if constexpr (kHasArrays) {
            // Large arrays are copied now, in parameter order, with `workers` known.
            const std::uint64_t workers = workers_of(sig, storage, seq);
            return (settle<I>(sig, storage, workers) && ...);
        }
        return true;
    }
};

template <class R>
PyObject* finish(R&& r) {
    return to_py(std::forward<R>(r));
}

template <auto Fn, class Storage, std::size_t... I>
PyObject* call_with(Storage& storage, std::index_sequence<I...>) {
    return finish(Fn(unwrap(std::get<I>(storage))...));
}

template <auto Fn, class Storage, class Self, std::size_t... I>
PyObject* call_method_with(Self& self, Storage& storage, std::index_sequence<I...>) {
    return finish(Fn(self, unwrap(std::get<I>(storage))...));
}

// Module-level (and static-method) fast-call entry.
template <const Signature* S, auto Fn>
PyObject* function_entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(defaults_fit(*S, static_cast<typename FnTraits<decltype(Fn)>::Args*>(nullptr)),
                  "the text signature does not match the body's parameters");
    return guard([&]() -> PyObject* {
        using Traits = FnTraits<decltype(Fn)>;
        using Conv = Convert<typename Traits::Args>;
        constexpr std::size_t N = Traits::arity;
        PyObject* slots[N > 0 ? N : 1];
        if (!match_fastcall(*S, args, nargs, kwnames, slots)) return nullptr;
        typename Conv::Storage storage;
        if (!Conv::all(*S, slots, storage, std::make_index_sequence<N>{})) return nullptr;
        return call_with<Fn>(storage, std::make_index_sequence<N>{});
    });
}

template <class F>
struct MethodTraits;
template <class R, class Self, class... A>
struct MethodTraits<R (*)(Self, A...)> {
    using SelfType = std::remove_cv_t<std::remove_reference_t<Self>>;
    using Args = std::tuple<A...>;
    static constexpr std::size_t arity = sizeof...(A);
};

// Instance-method fast-call entry: Fn(const T& self, args...).
template <const Signature* S, auto Fn>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    static_assert(defaults_fit(*S, static_cast<typename MethodTraits<decltype(Fn)>::Args*>(nullptr)),
                  "the text signature does not match the body's parameters");
    return guard([&]() -> PyObject* {
        using Traits = MethodTraits<decltype(Fn)>;
        using T = typename Traits::SelfType;
        using Conv = Convert<typename Traits::Args>;
        constexpr std::size_t N = Traits::arity;
        PyObject* slots[N > 0 ? N : 1];
        if (!match_fastcall(*S, args, nargs, kwnames, slots)) return nullptr;
        typename Conv::Storage storage;
        if (!Conv::all(*S, slots, storage, std::make_index_sequence<N>{})) return nullptr;
        T& record = reinterpret_cast<Boxed<T>*>(self)->value;
        return call_method_with<Fn>(record, storage, std::make_index_sequence<N>{});
    });
}

// A new instance of `type`, whose instances hold a T, holding `value`.
template <class T, class U>
PyObject* box_into(PyTypeObject* type, U&& value) {
    PyObject* o = type->tp_alloc(type, 0);
    if (!o) return nullptr;
    new (&reinterpret_cast<Boxed<T>*>(o)->value) T(std::forward<U>(value));
    return o;
}

// Makes a new instance of class T holding `value`.
template <class T>
PyObject* make_instance(T&& value) {
    using V = std::remove_cv_t<std::remove_reference_t<T>>;
    PyTypeObject* type = ClassOf<V>::get();
    if (!type) return nullptr;
    return box_into<V>(type, std::forward<T>(value));
}

template <class T>
PyObject* finish_new(PyTypeObject* type, Result<T>&& r) {
    if (!r.ok()) return raise(r.error());
    return box_into<T>(type, std::move(r).value());
}

template <class F>
struct ConstructorTraits {
    using Args = typename FnTraits<F>::Args;
    static constexpr bool takes_type = false;
};
template <class R, class... A>
struct ConstructorTraits<R (*)(PyTypeObject*, A...)> {
    using Args = std::tuple<A...>;
    static constexpr bool takes_type = true;
};

// Constructor entry (tp_new): Fn(args...) -> Result<T>, or
// Fn(PyTypeObject* type, args...) -> PyObject* for bodies that build the
// instance themselves (e.g. with finish_new) or raise their own errors.
template <const Signature* S, auto Fn>
PyObject* constructor_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static_assert(defaults_fit(*S, static_cast<typename ConstructorTraits<decltype(Fn)>::Args*>(nullptr)),
                  "the text signature does not match the body's parameters");
    return guard([&]() -> PyObject* {
        using Traits = ConstructorTraits<decltype(Fn)>;
        using Conv = Convert<typename Traits::Args>;
        constexpr std::size_t N = std::tuple_size_v<typename Traits::Args>;
        PyObject* slots[N > 0 ? N : 1];
        if (!match_tuple_dict(*S, args, kwargs, slots)) return nullptr;
        typename Conv::Storage storage;
        if (!Conv::all(*S, slots, storage, std::make_index_sequence<N>{})) return nullptr;
        if constexpr (Traits::takes_type) {
            return std::apply([type](auto&... s) { return Fn(type, unwrap(s)...); }, storage);
        } else {
            auto result = std::apply([](auto&... s) { return Fn(unwrap(s)...); }, storage);
            return finish_new(type, std::move(result));
        }
    });
}

// Property getter entry: Fn(const T& self) -> value.
template <auto Fn>
PyObject* getter_entry(PyObject* self, void*) {
    return guard([&]() -> PyObject* {
        using Traits = MethodTraits<decltype(Fn)>;
        using T = typename Traits::SelfType;
        return finish(Fn(reinterpret_cast<Boxed<T>*>(self)->value));
    });
}

template <class T>
void dealloc_boxed(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    reinterpret_cast<Boxed<T>*>(self)->value.~T();
    type->tp_free(self);
    Py_DECREF(type);
}

// ---------------------------------------------------------------------------
// Classes

struct ClassSpec {
    const char* dotted_name;  // "orvik_native._orvik_native.Epoch", "builtins.LambertProblem"
    const char* doc;
    int basicsize;
    PyMethodDef* methods;     // may be nullptr
    PyGetSetDef* getset;      // may be nullptr
    PyType_Slot* extra_slots; // protocol slots, terminated by {0, nullptr}; may be nullptr
    destructor dealloc;
    newfunc constructor;      // nullptr: the class cannot be instantiated
    // Sets class attributes on the new type; false with an error set.
    bool (*init_attributes)(PyTypeObject*);
};

// Creates the class described by `spec` (once per process: `cache` holds
// it afterwards). Returns a borrowed pointer, or nullptr with an error set.
PyTypeObject* define_class(PyTypeObject*& cache, const ClassSpec& spec);

}  // namespace orvik::py

// Raise-on-error helper for bodies returning PyObject*.
#define ORVIK_PY_TRY(decl, expr)                                                \
    auto ORVIK_CONCAT(orvik_pytry_, __LINE__) = (expr);                         \
    if (!ORVIK_CONCAT(orvik_pytry_, __LINE__).ok())                             \
        return ::orvik::py::raise(ORVIK_CONCAT(orvik_pytry_, __LINE__).error()); \
    decl = std::move(ORVIK_CONCAT(orvik_pytry_, __LINE__)).value()

#define ORVIK_ENTRY_CAST(...) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)(void)>(__VA_ARGS__))

// A module function `id` with body `fn`, declared by its docstring `doc`
// ("id(a, b=0.5)\n--\n\nSummary."). Defines `PyMethodDef id_def`, which
// the module's registration lists name.
#define ORVIK_DEF(id, fn, doc)                                                                 \
    static constexpr auto id##_declared =                                                       \
        ::orvik::py::text_signature::parse<::orvik::py::text_signature::count(doc)>(doc);         \
    static_assert(id##_declared.name == #id, "the text signature names another function");   \
    static constexpr ::orvik::py::Signature id##_signature{                                     \
        {}, id##_declared.name, id##_declared.params, ::orvik::py::text_signature::count(doc), \
        id##_declared.required};                                                                \
    PyMethodDef id##_def = {#id, ORVIK_ENTRY_CAST(&::orvik::py::function_entry<&id##_signature, fn>), \
                              METH_FASTCALL | METH_KEYWORDS, doc}

// A class constructor declared by the class docstring `doc`, whose text
// signature names the class `owner`: defines `id_doc` (for the ClassSpec) and
// `id_signature` (for constructor_entry); argument errors name "{owner}.__new__()".
#define ORVIK_CONSTRUCTOR(id, owner, doc)                                                        \
    static constexpr const char* id##_doc = doc;                                                  \
    static constexpr auto id##_declared =                                                         \
        ::orvik::py::text_signature::parse<::orvik::py::text_signature::count(doc)>(doc);         \
    static_assert(id##_declared.name == owner, "the class docstring's text signature names another class"); \
    static constexpr ::orvik::py::Signature id##_signature{                                       \
        owner, "__new__", id##_declared.params, ::orvik::py::text_signature::count(doc),          \
        id##_declared.required}

// Method table entries (inside a PyMethodDef array) of class `owner` ("Thing"),
// declared by their docstrings: the method's name comes from the text
// signature, and argument errors name "{owner}.{name}()".
#define ORVIK_METHOD_ENTRY(owner, fn, doc)                                                       \
    {::orvik::py::text_signature::Method<owner, doc>::name.text,                                  \
     ORVIK_ENTRY_CAST(&::orvik::py::method_entry<&::orvik::py::text_signature::Method<owner, doc>::signature, fn>), \
     METH_FASTCALL | METH_KEYWORDS, doc}
#define ORVIK_STATIC_ENTRY(owner, fn, doc)                                                       \
    {::orvik::py::text_signature::Method<owner, doc>::name.text,                                  \
     ORVIK_ENTRY_CAST(&::orvik::py::function_entry<&::orvik::py::text_signature::Method<owner, doc>::signature, fn>), \
     METH_FASTCALL | METH_KEYWORDS | METH_STATIC, doc}
#define ORVIK_GETTER_ENTRY(pyname, fn, doc) \
    {pyname, &::orvik::py::getter_entry<fn>, nullptr, doc, nullptr}
