// Heliocentric planetary states from the JPL table of approximate planetary
// elements (valid 1800-2050): every element is its J2000 value plus a linear
// rate per Julian century. States are in the ecliptic frame of the table, with
// the Sun's gravitational parameter.
#pragma once

#include <string>
#include <string_view>

#include "provider.hpp"

namespace orvik {

// The J2000 elements and their rates per Julian century: a (AU), e, i, L
// (mean longitude), varpi (longitude of perihelion), Omega (node), angles in
// degrees, in that order; then the body's constants.
struct JplPlanetRow {
    const char* name;
    double elements[6];
    double rates[6];
    double body_mu;      // m^3/s^2
    double radius;       // m
    double safe_factor;  // safe radius / radius
};

class JplLowPrecisionProvider final : public EphemerisProvider {
public:
    JplLowPrecisionProvider(const JplPlanetRow& row, std::string display);

    Result<Vec6> state(double epoch_mjd2000) const override;
    std::string_view name() const override { return display_; }
    ProviderParameters parameters() const override { return parameters_; }
    Result<Vec3> acceleration(double epoch_mjd2000) const override;
    Result<std::optional<double>> period(double epoch_mjd2000) const override;
    Result<Vec6> elements(double epoch_mjd2000, ElementRepresentation representation) const override;

    // Replaces the table's safe radius before the provider is shared: NonFinite
    // "safe_radius", or InvalidArgument "safe_radius" below the physical radius.
    Status override_safe_radius(double safe_radius);

    const JplPlanetRow& row() const { return *row_; }

private:
    const JplPlanetRow* row_;
    std::string display_;
    ProviderParameters parameters_;
};

// The provider of a planet named case-insensitively (ASCII): mercury, venus,
// earth (the Earth-Moon barycentre elements), mars, jupiter, saturn, uranus or
// neptune; InvalidArgument "name" otherwise.
Result<JplLowPrecisionProvider> new_jpl_low_precision(std::string_view name);

// Classical elements [a (m), e, i, Omega, omega, nu] (radians, not reduced) at
// an epoch: NonFinite "epoch_mjd2000", InvalidArgument "epoch_mjd2000" outside
// -73048 < epoch < 18263, then the errors of mean_to_true_anomaly.
Result<Vec6> jpl_lp_elements(const JplLowPrecisionProvider& provider, double epoch_mjd2000);

}  // namespace orvik
