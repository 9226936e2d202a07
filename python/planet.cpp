// The Planet class: an immutable owner of one shared ephemeris provider.
// Single-epoch queries hold the interpreter lock; batch queries copy the
// epochs, keep their own reference to the provider and release the lock for
// the whole provider call.
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../core/ephemeris/jpl_low_precision.hpp"
#include "../core/ephemeris/keplerian.hpp"
#include "../core/ephemeris/provider.hpp"
#include "../core/ephemeris/vsop2013.hpp"
#include "binding/binding.hpp"

namespace orvik::py {

// Boxed inside the Python object; copying this struct copies the pointer, which is how
// run_released keeps the provider alive for a call without going through the Python object.
struct Planet {
    ProviderPtr provider;
};

// Gives the binding layer the Python class name and the type object for Planet values; get is
// defined at the end of this file.
template <>
struct ClassOf<Planet> {
    static constexpr const char* name = "Planet";
    static PyTypeObject* get();
};

namespace {

// V drops reference and const, so an lvalue argument is copied and an rvalue is moved into a new
// heap object, which from then on is reachable only as const.
template <class P>
PyObject* wrap_provider(P&& provider) {
    using V = std::remove_cv_t<std::remove_reference_t<P>>;
    return make_instance(Planet{std::make_shared<const V>(std::forward<P>(provider))});
}

// For an rvalue Result, both this overload and the plain one match, and partial ordering picks
// this more specialised one, so a failed factory raises its error instead of being wrapped as a
// provider.
template <class P>
PyObject* wrap_provider(Result<P>&& provider) {
    if (!provider.ok()) return raise(provider.error());
    return wrap_provider(std::move(provider).value());
}

// More specialised again: a factory that already returns a shared pointer is adopted as it is,
// with no further allocation or copy of the provider.
template <class P>
PyObject* wrap_provider(Result<std::shared_ptr<const P>>&& provider) {
    if (!provider.ok()) return raise(provider.error());
    return make_instance(Planet{std::move(provider).value()});
}

// An empty optional becomes a new reference to None, so callers can return the result directly.
PyObject* optional_to_py(std::optional<double> value) {
    if (value) return PyFloat_FromDouble(*value);
    Py_RETURN_NONE;
}

// The element representation of an exact (case-sensitive) text; ValueError otherwise.
std::optional<ElementRepresentation> parse_representation(std::string_view text) {
    if (text == "classical_true") return ElementRepresentation::classical_true;
    if (text == "classical_mean") return ElementRepresentation::classical_mean;
    if (text == "modified_equinoctial") return ElementRepresentation::modified_equinoctial;
    if (text == "modified_equinoctial_retrograde") return ElementRepresentation::modified_equinoctial_retrograde;
    // Reached only when no name matched; callers see nullopt and return null with this ValueError
    // already set.
    PyErr_SetString(PyExc_ValueError,
                    "representation must be classical_true, classical_mean, modified_equinoctial, or "
                    "modified_equinoctial_retrograde");
    return std::nullopt;
}

// Runs a batch operation of the provider with the interpreter lock released;
// the call owns a reference to the provider and the copied epochs until it ends.
template <class Op>
auto run_released(const Planet& self, const Array1& epochs_array, Op op) {
    // The epochs are copied into Rows while the lock is still held, so the provider works only on
    // memory this call owns.
    Rows<double> epochs = read_values(epochs_array);
    // A second owner of the provider for the length of the call.
    ProviderPtr provider = self.provider;
    return without_gil([&] {
        auto result = op(*provider, std::span<const double>(epochs));
        // Both owners are dropped while the lock is still released. If this was the last
        // reference, the provider's destruction and the freeing of the epoch copy also happen
        // without the lock.
        provider.reset();
        epochs = Rows<double>();
        return result;
    });
}

// ---------------------------------------------------------------------------
// Static factories

PyObject* vsop2013_body(std::string_view name, double threshold) {
    // threshold is passed unchanged to new_vsop2013, and any error that call returns reaches
    // Python through wrap_provider.
    return wrap_provider(new_vsop2013(name, threshold));
}

// Unconditionally true in this binding.
bool vsop2013_available_body() { return true; }

double vsop2013_minimum_threshold_body() { return VSOP2013_MINIMUM_THRESHOLD; }

// A fixed list in a fixed order; it uses earth_moon where the JPL list uses earth, and it includes
// pluto, which that list lacks.
PyObject* vsop2013_supported_bodies_body() {
    return to_py(std::vector<std::string>{"mercury", "venus", "earth_moon", "mars", "jupiter", "saturn", "uranus",
                                          "neptune", "pluto"});
}

// The safe-radius override has to happen here, on the mutable local provider, because
// wrap_provider stores the provider as const. None keeps the model's own value.
PyObject* jpl_low_precision_body(std::string_view name, std::optional<double> safe_radius) {
    ORVIK_PY_TRY(JplLowPrecisionProvider provider, new_jpl_low_precision(name));
    if (safe_radius) {
        const Status replaced = provider.override_safe_radius(*safe_radius);
        if (!replaced.ok()) return raise(replaced.error());
    }
    return wrap_provider(std::move(provider));
}

PyObject* jpl_supported_bodies_body() {
    return to_py(std::vector<std::string>{"mercury", "venus", "earth", "mars", "jupiter", "saturn", "uranus",
                                          "neptune"});
}

// The state is viewed in place rather than copied. The name is copied into a std::string because
// the view only lives for this call, while the provider keeps a name that name_getter reads back.
PyObject* keplerian_from_state_body(double reference_epoch_mjd2000, const FloatSeq& state, double central_mu,
                                   std::string_view name, std::optional<double> body_mu,
                                   std::optional<double> radius, std::optional<double> safe_radius) {
    return wrap_provider(new_keplerian_from_state(reference_epoch_mjd2000,
                                                  std::span<const double>(state.data(), state.size()),
                                                  central_mu, std::string(name), body_mu, radius, safe_radius));
}

// Same conversions as keplerian_from_state, with a classical element sequence in place of the
// Cartesian state.
PyObject* keplerian_from_classical_body(double reference_epoch_mjd2000, const FloatSeq& elements,
                                       double central_mu, std::string_view name, std::optional<double> body_mu,
                                       std::optional<double> radius, std::optional<double> safe_radius) {
    return wrap_provider(new_keplerian_from_classical(
        reference_epoch_mjd2000, std::span<const double>(elements.data(), elements.size()), central_mu,
        std::string(name), body_mu, radius, safe_radius));
}

// ---------------------------------------------------------------------------
// Queries

Result<Vec6> state_body(const Planet& self, double epoch_mjd2000) { return self.provider->state(epoch_mjd2000); }

// The provider's Result reaches to_array only after run_released returns, so building the array or
// raising the error happens with the lock held.
PyObject* states_body(const Planet& self, const Array1& epochs_mjd2000, std::uint64_t workers) {
    return to_array(run_released(self, epochs_mjd2000, [workers](const EphemerisProvider& p, auto epochs) {
        return p.states(epochs, workers);
    }));
}

// Runs with the lock held, unlike the batch form.
Result<Vec3> acceleration_body(const Planet& self, double epoch_mjd2000) {
    return self.provider->acceleration(epoch_mjd2000);
}

PyObject* acceleration_batch_body(const Planet& self, const Array1& epochs_mjd2000, std::uint64_t workers) {
    return to_array(run_released(self, epochs_mjd2000, [workers](const EphemerisProvider& p, auto epochs) {
        return p.acceleration_batch(epochs, workers);
    }));
}

// The representation is parsed before the provider is called, so a bad name fails with ValueError
// without any evaluation.
PyObject* elements_body(const Planet& self, double epoch_mjd2000, std::string_view representation) {
    const std::optional<ElementRepresentation> parsed = parse_representation(representation);
    if (!parsed) return nullptr;
    return to_py(self.provider->elements(epoch_mjd2000, *parsed));
}

PyObject* elements_batch_body(const Planet& self, const Array1& epochs_mjd2000, std::string_view representation,
                              std::uint64_t workers) {
    const std::optional<ElementRepresentation> parsed = parse_representation(representation);
    if (!parsed) return nullptr;
    // Copied into a plain value so that the lambda captures it by value for the released call.
    const ElementRepresentation chosen = *parsed;
    return to_array(run_released(self, epochs_mjd2000, [chosen, workers](const EphemerisProvider& p, auto epochs) {
        return p.elements_batch(epochs, chosen, workers);
    }));
}

// ORVIK_PY_TRY unwraps the provider's result, and the optional inside becomes a float or None.
PyObject* period_body(const Planet& self, double epoch_mjd2000) {
    ORVIK_PY_TRY(const std::optional<double> period, self.provider->period(epoch_mjd2000));
    return optional_to_py(period);
}

// Returns a Python list rather than an array because each entry may be None. The list is built
// after the lock is back, with one optional_to_py call per entry.
PyObject* period_batch_body(const Planet& self, const Array1& epochs_mjd2000, std::uint64_t workers) {
    ORVIK_PY_TRY(const Rows<std::optional<double>> periods,
                 run_released(self, epochs_mjd2000, [workers](const EphemerisProvider& p, auto epochs) {
                     return p.period_batch(epochs, workers);
                 }));
    return list_of(periods, optional_to_py);
}

// Answered by one real evaluation at epoch 0.0; any failure there, whatever its cause, gives
// False, and its error is dropped without being raised.
bool has_acceleration_body(const Planet& self) { return self.provider->acceleration(0.0).ok(); }

// ---------------------------------------------------------------------------
// Properties

PyObject* name_getter(const Planet& self) {
    // Names are kept byte for byte, lone surrogates of the caller's text included.
    const std::string_view name = self.provider->name();
    // The explicit length keeps embedded NUL bytes. Bytes that are invalid UTF-8 for reasons other
    // than surrogates make this return null with UnicodeDecodeError.
    return PyUnicode_DecodeUTF8(name.data(), static_cast<Py_ssize_t>(name.size()), "surrogatepass");
}
// A parameter the provider does not have comes back as None rather than raising; the same holds
// for the three getters below.
PyObject* central_mu_getter(const Planet& self) { return optional_to_py(self.provider->parameters().central_mu); }
PyObject* body_mu_getter(const Planet& self) { return optional_to_py(self.provider->parameters().body_mu); }
PyObject* radius_getter(const Planet& self) { return optional_to_py(self.provider->parameters().radius); }
PyObject* safe_radius_getter(const Planet& self) {
    return optional_to_py(self.provider->parameters().safe_radius);
}

// Static entries are the constructors and catalogue queries called on the class itself; method
// entries need an instance. The all-null entry ends the table.
PyMethodDef planet_methods[] = {
    ORVIK_STATIC_ENTRY("Planet", vsop2013_body,
                       "vsop2013(name, threshold=1e-5)\n--\n\nConstruct a VSOP2013 analytical planetary ephemeris."),
    ORVIK_STATIC_ENTRY("Planet", vsop2013_available_body,
                       "vsop2013_available()\n--\n\nReturn whether VSOP2013 coefficient data is compiled in."),
    ORVIK_STATIC_ENTRY("Planet",
                       vsop2013_minimum_threshold_body,
                       "vsop2013_minimum_threshold()\n--\n\n"
                       "Return the smallest embedded VSOP2013 coefficient threshold."),
    ORVIK_STATIC_ENTRY("Planet",
                       vsop2013_supported_bodies_body,
                       "vsop2013_supported_bodies()\n--\n\nReturn the canonical names supported by VSOP2013."),
    ORVIK_STATIC_ENTRY("Planet", jpl_low_precision_body,
                       "jpl_low_precision(name, safe_radius=None)\n--\n\n"
                       "Construct a JPL low-precision heliocentric planetary ephemeris."),
    ORVIK_STATIC_ENTRY("Planet", jpl_supported_bodies_body,
                       "jpl_supported_bodies()\n--\n\n"
                       "Return the canonical names supported by the JPL low-precision model."),
    ORVIK_STATIC_ENTRY("Planet", keplerian_from_state_body,
                       "keplerian_from_state(reference_epoch_mjd2000, state, central_mu, name=\"Unknown\", "
                       "body_mu=None, radius=None, safe_radius=None)\n--\n\n"
                       "Construct a Keplerian planet from a reference Cartesian state."),
    ORVIK_STATIC_ENTRY("Planet", keplerian_from_classical_body,
                       "keplerian_from_classical(reference_epoch_mjd2000, elements, central_mu, name=\"Unknown\", "
                       "body_mu=None, radius=None, safe_radius=None)\n--\n\n"
                       "Construct a Keplerian planet from classical true-anomaly elements."),
    ORVIK_METHOD_ENTRY("Planet", state_body,
                       "state($self, epoch_mjd2000)\n--\n\nEvaluate `[x,y,z,vx,vy,vz]` at an MJD2000 epoch."),
    ORVIK_METHOD_ENTRY("Planet", states_body,
                       "states($self, epochs_mjd2000, workers=0)\n--\n\n"
                       "Evaluate an epoch array in parallel while releasing the Python GIL."),
    ORVIK_METHOD_ENTRY("Planet", acceleration_batch_body,
                       "acceleration_batch($self, epochs_mjd2000, workers=0)\n--\n\n"
                       "Evaluate an acceleration epoch batch while releasing the Python GIL."),
    ORVIK_METHOD_ENTRY("Planet", elements_batch_body,
                       "elements_batch($self, epochs_mjd2000, representation=\"classical_true\", workers=0)\n--\n\n"
                       "Evaluate an orbital-element epoch batch while releasing the GIL."),
    ORVIK_METHOD_ENTRY("Planet", period_batch_body,
                       "period_batch($self, epochs_mjd2000, workers=0)\n--\n\n"
                       "Evaluate an orbital-period epoch batch while releasing the GIL."),
    ORVIK_METHOD_ENTRY("Planet", acceleration_body,
                       "acceleration($self, epoch_mjd2000)\n--\n\nEvaluate optional Cartesian acceleration."),
    ORVIK_METHOD_ENTRY("Planet", elements_body,
                       "elements($self, epoch_mjd2000, representation=\"classical_true\")\n--\n\n"
                       "Return osculating elements in the named representation."),
    ORVIK_METHOD_ENTRY("Planet", period_body,
                       "period($self, epoch_mjd2000)\n--\n\n"
                       "Return orbital period in seconds, or `None` for a hyperbolic orbit."),
    ORVIK_METHOD_ENTRY("Planet", has_acceleration_body,
                       "has_acceleration($self)\n--\n\n"
                       "Return whether this provider has native acceleration support."),
    {nullptr, nullptr, 0, nullptr}};

// Each property reads the provider's value on every access; nothing is stored on the Python
// object.
PyGetSetDef planet_getset[] = {
    ORVIK_GETTER_ENTRY("name", name_getter, "Provider/body name."),
    ORVIK_GETTER_ENTRY("central_mu", central_mu_getter, "Central-body gravitational parameter when available."),
    ORVIK_GETTER_ENTRY("body_mu", body_mu_getter, "Provider-body gravitational parameter when available."),
    ORVIK_GETTER_ENTRY("radius", radius_getter, "Physical radius when available."),
    ORVIK_GETTER_ENTRY("safe_radius", safe_radius_getter, "Safe encounter radius when available."),
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

}  // namespace

// Both statics live for the whole process. cache starts null and is handed to define_class
// together with the spec on every call, so every call works from the same pair.
PyTypeObject* ClassOf<Planet>::get() {
    static PyTypeObject* cache = nullptr;
    // The builtins. prefix makes Planet.__module__ report builtins, and the basic size is that of
    // Boxed<Planet>.
    static const ClassSpec spec{"builtins.Planet",
                                "Thread-safe owner of an ephemeris provider.",
                                sizeof(Boxed<Planet>),
                                planet_methods,
                                planet_getset,
                                nullptr,
                                &dealloc_boxed<Planet>,
                                nullptr,
                                nullptr};
    return define_class(cache, spec);
}

// A plain function with the PyTypeObject* (*)() shape that add_class in module.cpp takes as its
// accessor.
PyTypeObject* planet_type_object() { return ClassOf<Planet>::get(); }

}  // namespace orvik::py
