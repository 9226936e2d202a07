// A body on a fixed two-body orbit: a reference Cartesian state at a reference
// epoch, propagated with the Lagrange coefficients about a central body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "provider.hpp"

namespace orvik {

class KeplerianProvider final : public EphemerisProvider {
public:
    // The inputs are taken as validated (see the factories below).
    KeplerianProvider(std::string name, ProviderParameters parameters, std::int64_t reference_microseconds,
                      const Vec6& reference_state, double mu);

    Result<Vec6> state(double epoch_mjd2000) const override;
    std::string_view name() const override { return name_; }
    ProviderParameters parameters() const override { return parameters_; }
    Result<Vec3> acceleration(double epoch_mjd2000) const override;
    Result<std::optional<double>> period(double epoch_mjd2000) const override;
    Result<Vec6> elements(double epoch_mjd2000, ElementRepresentation representation) const override;

    std::int64_t reference_microseconds() const { return reference_microseconds_; }
    const Vec6& reference_state() const { return reference_state_; }

private:
    std::string name_;
    ProviderParameters parameters_;
    std::int64_t reference_microseconds_;
    Vec6 reference_state_;
    double mu_;
};

// central_mu finite and positive; body_mu, radius, safe_radius (each when
// present) finite and positive; safe_radius not below radius.
Status validate_keplerian_planet(std::optional<double> body_mu, std::optional<double> radius,
                                 std::optional<double> safe_radius, double central_mu);

// From a reference state: the epoch as an MJD2000 day count (Epoch rules,
// errors named "mjd2000"), exactly 6 values, validate_keplerian_planet, then a
// zero-time propagation as a check of the state.
Result<KeplerianProvider> new_keplerian_from_state(double reference_epoch_mjd2000, std::span<const double> state,
                                                   double central_mu, std::string name,
                                                   std::optional<double> body_mu, std::optional<double> radius,
                                                   std::optional<double> safe_radius);

// From classical true-anomaly elements [a, e, i, Omega, omega, nu]: the epoch,
// exactly 6 values, validate_classical_elements, an inclination in [0, pi],
// classical_to_cartesian with central_mu, then as from a state.
Result<KeplerianProvider> new_keplerian_from_classical(double reference_epoch_mjd2000,
                                                       std::span<const double> elements, double central_mu,
                                                       std::string name, std::optional<double> body_mu,
                                                       std::optional<double> radius,
                                                       std::optional<double> safe_radius);

}  // namespace orvik
