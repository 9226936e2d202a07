// The ephemeris provider interface: every planet of the system is evaluated
// through an EphemerisProvider held by a shared pointer. Providers are immutable
// after construction, so one provider may be evaluated from many threads at once.
//
// Epochs are days since MJD2000 (2000-01-01T00:00:00; J2000.0 is day 0.5).
// States are Cartesian [x, y, z, vx, vy, vz] in m and m/s, periods in seconds.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.hpp"
#include "../math/constants.hpp"
#include "../math/linalg.hpp"
#include "../rows.hpp"

namespace orvik {

// Physical constants of a provider; each is absent when the provider has none.
struct ProviderParameters {
    std::optional<double> central_mu;   // central body, m^3/s^2
    std::optional<double> body_mu;      // the body itself, m^3/s^2
    std::optional<double> radius;       // physical radius, m
    std::optional<double> safe_radius;  // safe encounter radius, m
};

// The element row returned by the element operations.
enum class ElementRepresentation : std::uint8_t {
    classical_true = 0,                   // [a, e, i, Omega, omega, nu]
    classical_mean = 1,                   // [a, e, i, Omega, omega, M] (elliptic only)
    modified_equinoctial = 2,             // [p, f, g, h, k, L], prograde
    modified_equinoctial_retrograde = 3,  // [p, f, g, h, k, L], retrograde
};

class EphemerisProvider {
public:
    virtual ~EphemerisProvider() = default;

    // Heliocentric state at an epoch.
    virtual Result<Vec6> state(double epoch_mjd2000) const = 0;
    // Display text, borrowed from the provider (it lives as long as the provider).
    virtual std::string_view name() const = 0;
    virtual ProviderParameters parameters() const = 0;
    // Native acceleration; no provider of the system has one (see unsupported()).
    virtual Result<Vec3> acceleration(double epoch_mjd2000) const = 0;

    // `state` per epoch on the calling thread, in order, stopping at the first
    // failing epoch.
    virtual Result<std::vector<Vec6>> states_sequential(std::span<const double> epochs) const;

    // The batch operations run the single-epoch operation of the same provider
    // per epoch through run_rows: workers above 1024 fail before anything else,
    // every row is evaluated, and the lowest failing row's error is the outcome.
    // Their rows are written straight into uninitialised owned buffers.
    virtual Result<Rows<Vec6>> states(std::span<const double> epochs, std::uint64_t workers) const;
    virtual Result<Rows<Vec3>> acceleration_batch(std::span<const double> epochs, std::uint64_t workers) const;
    virtual Result<Rows<std::optional<double>>> period_batch(std::span<const double> epochs,
                                                             std::uint64_t workers) const;
    virtual Result<Rows<Vec6>> elements_batch(std::span<const double> epochs, ElementRepresentation representation,
                                              std::uint64_t workers) const;

    // Osculating period in seconds; absent for a non-elliptic osculating orbit.
    virtual Result<std::optional<double>> period(double epoch_mjd2000) const = 0;
    // Osculating elements in the chosen representation.
    virtual Result<Vec6> elements(double epoch_mjd2000, ElementRepresentation representation) const = 0;
};

using ProviderPtr = std::shared_ptr<const EphemerisProvider>;

// UnsupportedCapability(capability, provider's display text).
CoreError unsupported(const EphemerisProvider& provider, const char* capability);

// The osculating period shared by the providers with a central body: NonFinite
// "epoch_mjd2000" for a non-finite epoch, unsupported "central_mu" without one,
// then the provider's state, the energy v^2/2 - mu/r and 2 pi sqrt(a^3/mu) for
// negative energy (absent otherwise).
Result<std::optional<double>> period_from_state(const EphemerisProvider& provider, double epoch_mjd2000);

// ASCII lower-casing of a body name (other bytes unchanged).
std::string lower_ascii(std::string_view text);

}  // namespace orvik
