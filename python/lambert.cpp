// Python classes LambertProblem and LambertSolution and the Lambert batch.
#include <span>

#include "../core/astro/lambert.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

// Declared here and defined after the property tables, at the end of the file.
template <>
struct ClassOf<LambertSolution> {
    static constexpr const char* name = "LambertSolution";
    static PyTypeObject* get();
};

template <>
struct ClassOf<LambertProblem> {
    static constexpr const char* name = "LambertProblem";
    static PyTypeObject* get();
};

namespace {

// ---------------------------------------------------------------------------
// LambertSolution

Vec3 solution_departure_velocity(const LambertSolution& s) { return s.departure_velocity; }
// Each getter returns a copy of one solution field.
Vec3 solution_arrival_velocity(const LambertSolution& s) { return s.arrival_velocity; }
double solution_x(const LambertSolution& s) { return s.x; }
std::uint64_t solution_iterations(const LambertSolution& s) { return s.iterations; }
std::uint64_t solution_revolutions(const LambertSolution& s) { return s.revolutions; }

// Maps the branch to its Python name. Zero breaks out to the final return, which also covers any
// value outside the three listed.
PyObject* solution_path(const LambertSolution& s) {
    switch (s.branch) {
        case LambertBranch::Left:
            return PyUnicode_FromString("left");
        case LambertBranch::Right:
            return PyUnicode_FromString("right");
        case LambertBranch::Zero:
            break;
    }
    return PyUnicode_FromString("zero");
}

// Read-only properties only; LambertSolution has no methods.
PyGetSetDef solution_getset[] = {
    ORVIK_GETTER_ENTRY("departure_velocity", solution_departure_velocity,
                       "Departure velocity at the initial position."),
    ORVIK_GETTER_ENTRY("arrival_velocity", solution_arrival_velocity, "Arrival velocity at the final position."),
    ORVIK_GETTER_ENTRY("x", solution_x, "Izzo solver variable for this branch."),
    ORVIK_GETTER_ENTRY("iterations", solution_iterations, "Householder iterations used for this branch."),
    ORVIK_GETTER_ENTRY("revolutions", solution_revolutions, "Number of complete revolutions."),
    ORVIK_GETTER_ENTRY("path", solution_path, "Deterministic branch name: `zero`, `left`, or `right`."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// LambertProblem

Result<LambertProblem> lambert_problem_new(const FloatSeq& initial_position, const FloatSeq& final_position,
                                           double time, double mu, bool clockwise,
                                           std::uint64_t maximum_revolutions) {
    // Both positions must have exactly three components. solve takes clockwise and the revolution
    // limit before time and mu, which is not the Python argument order.
    ORVIK_TRY(const Vec3 r1, fixed<3>(initial_position));
    ORVIK_TRY(const Vec3 r2, fixed<3>(final_position));
    return LambertProblem::solve(r1, r2, clockwise, maximum_revolutions, time, mu);
}
ORVIK_CONSTRUCTOR(lambert_problem_new, "LambertProblem",
                  "LambertProblem(initial_position, final_position, time, mu, clockwise=False, "
                  "maximum_revolutions=1)\n--\n\n"
                  "Solved single- or multi-revolution Lambert boundary-value problem.");

// One position given as an exact list or tuple of three exact floats; false
// for anything else.
bool plain_position(PyObject* o, Vec3& out) {
    // Only exact lists and tuples pass, so subclasses and other sequences take the general path.
    // The PySequence_Fast macros are valid on these two types.
    if (!(PyList_CheckExact(o) || PyTuple_CheckExact(o)) || PySequence_Fast_GET_SIZE(o) != 3) return false;
    PyObject* const* items = PySequence_Fast_ITEMS(o);
    for (std::size_t k = 0; k < 3; ++k) {
        // An int component such as 1 is not an exact float, so [1, 0, 0] falls back to the general
        // entry, which converts it.
        if (!PyFloat_CheckExact(items[k])) return false;
        out[k] = PyFloat_AS_DOUBLE(items[k]);
    }
    return true;
}

// The constructor. The common call, the two positions as lists or tuples of
// three floats, the time and mu as floats and at most `clockwise` after them,
// all by position, converts to the same values as the general entry without
// its matching and buffers; every other call goes to the general entry, which
// also reports every conversion error.
PyObject* lambert_problem_construct(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    // args is normally an exact tuple; anything else counts as zero arguments and takes the
    // general path.
    const Py_ssize_t n = PyTuple_CheckExact(args) ? PyTuple_GET_SIZE(args) : 0;
    // Any keyword, even one matching a default, sends the call to the general entry.
    if ((kwargs == nullptr || PyDict_GET_SIZE(kwargs) == 0) && (n == 4 || n == 5)) {
        PyObject* const* items = &PyTuple_GET_ITEM(args, 0);
        Vec3 r1;
        Vec3 r2;
        if (plain_position(items[0], r1) && plain_position(items[1], r2) && PyFloat_CheckExact(items[2]) &&
            PyFloat_CheckExact(items[3]) && (n == 4 || items[4] == Py_True || items[4] == Py_False)) {
            const double time = PyFloat_AS_DOUBLE(items[2]);
            const double mu = PyFloat_AS_DOUBLE(items[3]);
            // With four arguments clockwise is false, the same as the signature's default.
            const bool clockwise = n == 5 && items[4] == Py_True;
            return guard([&]() -> PyObject* {
                // The revolution limit is 1 here because the fast path never receives one, and 1
                // is the constructor's default.
                return finish_new(type, LambertProblem::solve(r1, r2, clockwise, 1, time, mu));
            });
        }
    }
    // Handles every other form of call, including calls this fast path would also accept, with
    // full error reporting.
    return constructor_entry<&lambert_problem_new_signature, lambert_problem_new>(type, args, kwargs);
}

// Each access builds a new list of new LambertSolution copies. PyList_SET_ITEM takes over item's
// reference. If an item fails, the partly filled list is dropped with its Ref.
PyObject* problem_solutions(const LambertProblem& p) {
    const auto& solutions = p.solutions();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(solutions.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < solutions.size(); ++i) {
        PyObject* item = make_instance(LambertSolution(solutions[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}
// Each getter returns a copy of the value the problem was solved with.
std::uint64_t problem_maximum_revolutions(const LambertProblem& p) { return p.maximum_revolutions(); }
Vec3 problem_initial_position(const LambertProblem& p) { return p.initial_position(); }
Vec3 problem_final_position(const LambertProblem& p) { return p.final_position(); }
double problem_time(const LambertProblem& p) { return p.time(); }
double problem_mu(const LambertProblem& p) { return p.mu(); }
bool problem_clockwise(const LambertProblem& p) { return p.clockwise(); }

// solutions is rebuilt on every read, so two reads give distinct lists of equal solutions.
PyGetSetDef problem_getset[] = {
    ORVIK_GETTER_ENTRY("solutions", problem_solutions,
                       "Ordered zero-revolution then left/right multi-revolution solutions."),
    ORVIK_GETTER_ENTRY("maximum_revolutions", problem_maximum_revolutions,
                       "Maximum revolution count with returned solutions."),
    ORVIK_GETTER_ENTRY("initial_position", problem_initial_position, "Initial position."),
    ORVIK_GETTER_ENTRY("final_position", problem_final_position, "Final position."),
    ORVIK_GETTER_ENTRY("time", problem_time, "Time of flight."),
    ORVIK_GETTER_ENTRY("mu", problem_mu, "Gravitational parameter."),
    ORVIK_GETTER_ENTRY("clockwise", problem_clockwise, "Whether clockwise/retrograde motion was requested."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// ---------------------------------------------------------------------------
// Batch

PyObject* lambert_problem_batch_body(const Array2& initial_positions, const Array2& final_positions,
                                     const Array1& times, double mu, bool clockwise,
                                     std::uint64_t maximum_revolutions, std::uint64_t workers) {
    // N comes from initial_positions. final_positions and times must both have N entries, e.g. 3
    // initial and 2 final rows raise dimension_mismatch(3, 2).
    ORVIK_PY_TRY(const auto initial, read_rows<3>(initial_positions));
    ORVIK_PY_TRY(const auto final, read_rows<3>(final_positions));
    const std::size_t n = initial.size();
    if (final.size() != n) return raise(CoreError::dimension_mismatch(n, final.size()));
    const std::vector<double> time_values = read_values(times);
    if (time_values.size() != n) return raise(CoreError::dimension_mismatch(n, time_values.size()));

    // Rows are assembled under the lock. mu, the revolution limit and clockwise are shared by
    // every row; only the positions and time differ.
    std::vector<LambertRow> rows(n);
    for (std::size_t i = 0; i < n; ++i)
        rows[i] = LambertRow{initial[i], final[i], time_values[i], mu, maximum_revolutions, clockwise};

    // The batch returns one result, so any failure raises a single error and no partial list is
    // returned.
    auto solved = without_gil([&] { return orvik::lambert_problem_batch(rows, workers); });
    if (!solved.ok()) return raise(solved.error());
    std::vector<LambertProblem>& problems = solved.value();
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(problems.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < problems.size(); ++i) {
        // Each solved problem is moved into its own instance, in input order.
        PyObject* item = make_instance(std::move(problems[i]));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
    }
    return list.release();
}

}  // namespace

// Methods, slots and the constructor entry are null; the class exposes only the getters in
// solution_getset.
PyTypeObject* ClassOf<LambertSolution>::get() {
    static PyTypeObject* cache = nullptr;
    static const ClassSpec spec{"builtins.LambertSolution",
                                "One deterministic branch of a Lambert solution family.",
                                sizeof(Boxed<LambertSolution>),
                                nullptr,
                                solution_getset,
                                nullptr,
                                &dealloc_boxed<LambertSolution>,
                                nullptr,
                                nullptr};
    return define_class(cache, spec);
}

// Construction goes through lambert_problem_construct, which tries the fast path first.
PyTypeObject* ClassOf<LambertProblem>::get() {
    static PyTypeObject* cache = nullptr;
    static const ClassSpec spec{
        "builtins.LambertProblem",
        lambert_problem_new_doc,
        sizeof(Boxed<LambertProblem>),
        nullptr,
        problem_getset,
        nullptr,
        &dealloc_boxed<LambertProblem>,
        &lambert_problem_construct,
        nullptr};
    return define_class(cache, spec);
}

// Exported accessors that return the same cached type objects as the ClassOf specializations.
PyTypeObject* lambert_solution_type_object() { return ClassOf<LambertSolution>::get(); }
PyTypeObject* lambert_problem_type_object() { return ClassOf<LambertProblem>::get(); }

// Module-level function; the per-row solving runs without the interpreter lock.
ORVIK_DEF(lambert_problem_batch, lambert_problem_batch_body,
          "lambert_problem_batch(initial_positions, final_positions, times, mu, clockwise=False, "
          "maximum_revolutions=1, workers=0)\n--\n\n"
          "Solve `N` independent Lambert problems while releasing the GIL.");

}  // namespace orvik::py
