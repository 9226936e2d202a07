/*
 * Supplies the parts of EphemerisProvider that are shared by every provider, together with free
 * helpers. The batch methods call the virtual single-epoch methods, so each subclass's own state,
 * acceleration, period or elements does the work for each row. period_from_state derives an
 * osculating period from any provider's state and its central parameter. unsupported and
 * lower_ascii give the providers a common error form and name matching.
 */
#include "provider.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "../batch.hpp"

namespace orvik {

CoreError unsupported(const EphemerisProvider& provider, const char* capability) {
    return CoreError::unsupported_capability(capability, std::string(provider.name()));
}

std::string lower_ascii(std::string_view text) {
    // Only A–Z are shifted; every other byte, including non-ASCII bytes of UTF-8 text, is copied
    // unchanged.
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

Result<std::vector<Vec6>> EphemerisProvider::states_sequential(std::span<const double> epochs) const {
    std::vector<Vec6> out;
    // Space for every epoch is reserved up front; on a failure the rows already computed are
    // discarded together with the vector.
    out.reserve(epochs.size());
    for (double epoch : epochs) {
        ORVIK_TRY(Vec6 row, state(epoch));
        out.push_back(row);
    }
    return out;
}

Result<Rows<Vec6>> EphemerisProvider::states(std::span<const double> epochs, std::uint64_t workers) const {
    // The lambda captures epochs by reference, which is enough because run_rows returns before
    // this call does.
    return run_rows<Vec6>(epochs.size(), workers, [&](std::size_t i) { return state(epochs[i]); });
}

Result<Rows<Vec3>> EphemerisProvider::acceleration_batch(std::span<const double> epochs,
                                                         std::uint64_t workers) const {
    return run_rows<Vec3>(epochs.size(), workers, [&](std::size_t i) { return acceleration(epochs[i]); });
}

Result<Rows<std::optional<double>>> EphemerisProvider::period_batch(std::span<const double> epochs,
                                                                    std::uint64_t workers) const {
    return run_rows<std::optional<double>>(epochs.size(), workers, [&](std::size_t i) { return period(epochs[i]); });
}

Result<Rows<Vec6>> EphemerisProvider::elements_batch(std::span<const double> epochs,
                                                     ElementRepresentation representation,
                                                     std::uint64_t workers) const {
    return run_rows<Vec6>(epochs.size(), workers, [&](std::size_t i) { return elements(epochs[i], representation); });
}

Result<std::optional<double>> period_from_state(const EphemerisProvider& provider, double epoch_mjd2000) {
    if (!std::isfinite(epoch_mjd2000)) return CoreError::non_finite("epoch_mjd2000");
    // Taken from parameters(), so a provider without a central parameter fails here before its
    // state is evaluated.
    const std::optional<double> mu = provider.parameters().central_mu;
    if (!mu) return unsupported(provider, "central_mu");
    ORVIK_TRY(const Vec6 s, provider.state(epoch_mjd2000));
    ORVIK_TRY(const double r, norm(Vec3{s[0], s[1], s[2]}));
    // Specific orbital energy v²/2 − mu/r; for a circular orbit v² = mu/r, so the energy is
    // −mu/(2r) and the next lines give a = r.
    const double energy = (s[3] * s[3] + s[4] * s[4] + s[5] * s[5]) / 2.0 - *mu / r;
    // Zero, positive and NaN energies all yield an absent period rather than an error.
    if (!(energy < 0.0)) return std::optional<double>{};
    const double a = -*mu / (2.0 * energy);
    return std::optional<double>{2.0 * std::numbers::pi * std::sqrt(a * a * a / *mu)};
}

}  // namespace orvik
