/*
 * Builds and evaluates providers that follow a fixed two-body orbit about one central body. Each
 * factory first converts its reference epoch to integer microseconds, then takes exactly six
 * values, either as a Cartesian state or as classical elements that are validated and converted.
 * build then checks the planet constants and propagates the state over zero seconds as a test,
 * discarding the result, before constructing the provider. state propagates the stored reference
 * state over the time elapsed since that epoch with the Lagrange coefficients, and elements and
 * period both work from that propagated state.
 */
#include "keplerian.hpp"

#include <cmath>

#include "../astro/anomalies.hpp"
#include "../astro/elements.hpp"
#include "../astro/propagation/propagation.hpp"
#include "../math/constants.hpp"
#include "../time/epoch.hpp"

namespace orvik {

namespace {

// An absent value passes; a present one must be finite, and the negated comparison also rejects
// zero and negative values.
Status check_optional_positive(std::optional<double> value, const char* name) {
    if (!value) return ok_status();
    if (!std::isfinite(*value)) return CoreError::non_finite(name);
    if (!(*value > 0.0)) return CoreError::invalid_argument(name, "must be greater than zero when provided");
    return ok_status();
}

// Copies a span into a fixed Vec6; any length other than six fails with DimensionMismatch(6,
// size).
Result<Vec6> six_values(std::span<const double> values) {
    if (values.size() != 6) return CoreError::dimension_mismatch(6, values.size());
    Vec6 out;
    for (std::size_t k = 0; k < 6; ++k) out[k] = values[k];
    return out;
}

// The checks run in order: planet constants first, then a propagation over zero seconds whose
// result is discarded and which only confirms that the state can be propagated with central_mu.
Result<KeplerianProvider> build(std::int64_t reference_microseconds, const Vec6& state, double central_mu,
                                std::string name, std::optional<double> body_mu, std::optional<double> radius,
                                std::optional<double> safe_radius) {
    ORVIK_CHECK(validate_keplerian_planet(body_mu, radius, safe_radius, central_mu));
    ORVIK_CHECK(propagate_lagrangian(state, 0.0, central_mu));
    ProviderParameters parameters{central_mu, body_mu, radius, safe_radius};
    return KeplerianProvider(std::move(name), parameters, reference_microseconds, state, central_mu);
}

}  // namespace

Status validate_keplerian_planet(std::optional<double> body_mu, std::optional<double> radius,
                                 std::optional<double> safe_radius, double central_mu) {
    // The non-finite check precedes the sign check, so NaN and infinities report NonFinite.
    if (!std::isfinite(central_mu)) return CoreError::non_finite("central_mu");
    if (!(central_mu > 0.0)) return CoreError::invalid_argument("central_mu", "must be greater than zero");
    ORVIK_CHECK(check_optional_positive(body_mu, "body_mu"));
    ORVIK_CHECK(check_optional_positive(radius, "radius"));
    ORVIK_CHECK(check_optional_positive(safe_radius, "safe_radius"));
    // Checked only when both values are present; equal values are accepted.
    if (radius && safe_radius && *safe_radius < *radius)
        return CoreError::invalid_argument("safe_radius", "must be at least the physical radius");
    return ok_status();
}

Result<KeplerianProvider> new_keplerian_from_state(double reference_epoch_mjd2000, std::span<const double> state,
                                                   double central_mu, std::string name,
                                                   std::optional<double> body_mu, std::optional<double> radius,
                                                   std::optional<double> safe_radius) {
    // The epoch is converted before the values are counted, so a bad epoch is reported even when
    // the state also has the wrong length.
    ORVIK_TRY(const std::int64_t reference, epoch_from_day_count(reference_epoch_mjd2000, DayScale::Mjd2000));
    ORVIK_TRY(const Vec6 reference_state, six_values(state));
    return build(reference, reference_state, central_mu, std::move(name), body_mu, radius, safe_radius);
}

Result<KeplerianProvider> new_keplerian_from_classical(double reference_epoch_mjd2000,
                                                       std::span<const double> elements, double central_mu,
                                                       std::string name, std::optional<double> body_mu,
                                                       std::optional<double> radius,
                                                       std::optional<double> safe_radius) {
    ORVIK_TRY(const std::int64_t reference, epoch_from_day_count(reference_epoch_mjd2000, DayScale::Mjd2000));
    ORVIK_TRY(const Vec6 classical, six_values(elements));
    ORVIK_CHECK(validate_classical_elements(classical));
    // Inclination is checked only after the general element validation.
    ORVIK_CHECK(check_inclination(classical[2]));
    // The reference state is Cartesian even when the input is classical, so state and elements
    // always start from Cartesian values.
    ORVIK_TRY(const Vec6 reference_state, classical_to_cartesian(classical, central_mu));
    return build(reference, reference_state, central_mu, std::move(name), body_mu, radius, safe_radius);
}

KeplerianProvider::KeplerianProvider(std::string name, ProviderParameters parameters,
                                     std::int64_t reference_microseconds, const Vec6& reference_state, double mu)
    : name_(std::move(name)),
      parameters_(parameters),
      reference_microseconds_(reference_microseconds),
      reference_state_(reference_state),
      mu_(mu) {}

Result<Vec6> KeplerianProvider::state(double epoch_mjd2000) const {
    if (!std::isfinite(epoch_mjd2000)) return CoreError::non_finite("epoch_mjd2000");
    // Elapsed seconds from the stored reference: with reference day 0 and epoch day 1.5, dt = 1.5
    // × DAY_TO_SECONDS = 129600 s; epochs before the reference give a negative dt.
    const double dt = (epoch_mjd2000 - orvik::epoch_mjd2000(reference_microseconds_)) * DAY_TO_SECONDS;
    return propagate_lagrangian_state(reference_state_, dt, mu_);
}

Result<Vec3> KeplerianProvider::acceleration(double) const { return unsupported(*this, "acceleration"); }

Result<std::optional<double>> KeplerianProvider::period(double epoch_mjd2000) const {
    return period_from_state(*this, epoch_mjd2000);
}

Result<Vec6> KeplerianProvider::elements(double epoch_mjd2000, ElementRepresentation representation) const {
    // Every representation is computed from the propagated state, so epoch and propagation errors
    // come before any conversion error.
    ORVIK_TRY(const Vec6 s, state(epoch_mjd2000));
    switch (representation) {
        case ElementRepresentation::classical_true:
            return cartesian_to_classical(s, mu_);
        case ElementRepresentation::classical_mean: {
            ORVIK_TRY(Vec6 elements, cartesian_to_classical(s, mu_));
            // Mean anomaly is defined here only for a positive semi-major axis; any other value
            // fails before the anomaly conversion is attempted.
            if (!(elements[0] > 0.0))
                return CoreError::invalid_argument("representation",
                                                   "mean anomaly elements require an elliptic orbit");
            ORVIK_TRY(elements[5], true_to_mean_anomaly(elements[5], elements[1]));
            return elements;
        }
        case ElementRepresentation::modified_equinoctial:
            return cartesian_to_modified_equinoctial(s, false, mu_);
        case ElementRepresentation::modified_equinoctial_retrograde:
            return cartesian_to_modified_equinoctial(s, true, mu_);
    }
    // Reached only for a value outside the four named enumerators.
    return CoreError::invalid_argument("representation", "unknown element representation");
}

}  // namespace orvik
