// Error values of the numerical core. Nothing in the core throws: every
// fallible routine returns Result<T>, which holds either a value or a CoreError.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace orvik {

enum class ErrorKind : std::uint8_t {
    InvalidArgument = 0,
    NonFinite = 1,
    SingularGeometry = 2,
    NoConvergence = 3,
    DimensionMismatch = 4,
    UnsupportedCapability = 5,
    Overflow = 6,
    IntegrationFailed = 7,
    DatasetUnavailable = 8,
};

// `label` holds the static text of the variant (argument name, context,
// capability, model or dataset); `owned` the run-time text (message or provider);
// `first`/`second` the counts (iterations, or expected/got).
class CoreError {
public:
    static CoreError invalid_argument(const char* name, std::string message) {
        return CoreError(ErrorKind::InvalidArgument, name, std::move(message));
    }
    // A value that is not finite: outside double's range (marked as such, see left_range).
    static CoreError non_finite(const char* name) { return CoreError(ErrorKind::NonFinite, name).out_of_range(); }
    static CoreError singular_geometry(const char* context) {
        return CoreError(ErrorKind::SingularGeometry, context);
    }
    static CoreError no_convergence(std::uint64_t iterations, const char* context) {
        CoreError e(ErrorKind::NoConvergence, context);
        e.first_ = iterations;
        return e;
    }
    // A result that the method cannot deliver to its promised accuracy in double precision,
    // raised as a convergence failure: "<context>: <reason>". The reason says what could not be
    // resolved; no iteration count is implied.
    static CoreError unresolved(const char* context, std::string reason) {
        return CoreError(ErrorKind::NoConvergence, context, std::move(reason));
    }
    static CoreError dimension_mismatch(std::uint64_t expected, std::uint64_t got) {
        CoreError e(ErrorKind::DimensionMismatch, "");
        e.first_ = expected;
        e.second_ = got;
        return e;
    }
    static CoreError unsupported_capability(const char* capability, std::string provider) {
        return CoreError(ErrorKind::UnsupportedCapability, capability, std::move(provider));
    }
    // A floating-point overflow in `context`: a value that left double's range (marked as such).
    static CoreError overflow(const char* context) { return CoreError(ErrorKind::Overflow, context).out_of_range(); }
    static CoreError integration_failed(const char* model, std::string message) {
        return CoreError(ErrorKind::IntegrationFailed, model, std::move(message));
    }
    static CoreError dataset_unavailable(const char* name) {
        return CoreError(ErrorKind::DatasetUnavailable, name);
    }

    // The same error, marked as a value that left double's range (an internal value that overflowed,
    // underflowed to zero or became non-finite), which a computation in other units may avoid.
    CoreError out_of_range() && {
        range_ = true;
        return std::move(*this);
    }
    // Whether the error is marked as a value that left double's range.
    bool left_range() const noexcept { return range_; }
    ErrorKind kind() const noexcept { return kind_; }
    const char* label() const noexcept { return label_; }
    const std::string& owned() const noexcept { return owned_; }
    std::uint64_t first() const noexcept { return first_; }
    std::uint64_t second() const noexcept { return second_; }

    // The user-facing message, e.g. "invalid mu: must be greater than zero".
    std::string display() const;

    bool operator==(const CoreError&) const = default;

private:
    CoreError(ErrorKind kind, const char* label, std::string owned = {})
        : kind_(kind), label_(label), owned_(std::move(owned)) {}

    ErrorKind kind_;
    const char* label_;
    std::string owned_;
    std::uint64_t first_ = 0;
    std::uint64_t second_ = 0;
    bool range_ = false;
};

template <class T>
class [[nodiscard]] Result {
public:
    using value_type = T;
    Result(const T& value) : data_(std::in_place_index<0>, value) {}
    Result(T&& value) : data_(std::in_place_index<0>, std::move(value)) {}
    Result(CoreError error) : data_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const noexcept { return data_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return *std::get_if<0>(&data_); }
    const T& value() const& { return *std::get_if<0>(&data_); }
    T&& value() && { return std::move(*std::get_if<0>(&data_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*std::get_if<0>(&data_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    CoreError& error() & { return *std::get_if<1>(&data_); }
    const CoreError& error() const& { return *std::get_if<1>(&data_); }
    CoreError&& error() && { return std::move(*std::get_if<1>(&data_)); }

private:
    std::variant<T, CoreError> data_;
};

struct Unit {};
// Success or a CoreError, for routines that only check.
using Status = Result<Unit>;
inline Status ok_status() { return Unit{}; }

}  // namespace orvik

#define ORVIK_CONCAT_INNER(a, b) a##b
#define ORVIK_CONCAT(a, b) ORVIK_CONCAT_INNER(a, b)

// ORVIK_TRY(auto x, expr): evaluate `expr` (a Result), return its error from the
// enclosing function on failure, otherwise bind the value to the declaration.
#define ORVIK_TRY(decl, expr)                                                   \
    auto ORVIK_CONCAT(orvik_try_, __LINE__) = (expr);                           \
    if (!ORVIK_CONCAT(orvik_try_, __LINE__).ok())                               \
        return std::move(ORVIK_CONCAT(orvik_try_, __LINE__)).error();           \
    decl = std::move(ORVIK_CONCAT(orvik_try_, __LINE__)).value()

// ORVIK_CHECK(expr): evaluate a Status/Result and return its error on failure.
#define ORVIK_CHECK(expr)                                                       \
    do {                                                                        \
        auto orvik_check_ = (expr);                                             \
        if (!orvik_check_.ok()) return std::move(orvik_check_).error();         \
    } while (0)
