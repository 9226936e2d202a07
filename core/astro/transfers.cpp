/*
 * Computes the impulse magnitudes, total delta-v and transfer time of Hohmann and bi-elliptic
 * transfers from the vis-viva relation: each impulse is the gap between a circular speed and the
 * speed on a transfer ellipse at the same radius. Inputs are validated first, and a non-finite
 * result becomes an overflow error. The batch functions pair equal-length spans row by row with a
 * shared mu.
 */
#include "transfers.hpp"

#include <cmath>
#include <numbers>

#include "../batch.hpp"

namespace orvik {

namespace {

Status check_mu(double mu) {
    // Finiteness is tested first because NaN fails the comparison below and would pass.
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (mu <= 0.0) return CoreError::invalid_argument("mu", "must be greater than zero");
    return ok_status();
}

Status check_radius(double r) {
    if (!std::isfinite(r)) return CoreError::non_finite("radius");
    if (r <= 0.0) return CoreError::invalid_argument("radius", "must be greater than zero");
    return ok_status();
}

}  // namespace

Result<HohmannTransfer> hohmann(double r1, double r2, double mu) {
    ORVIK_CHECK(check_mu(mu));
    ORVIK_CHECK(check_radius(r1));
    ORVIK_CHECK(check_radius(r2));

    const double s = r1 + r2;
    const double circular1 = mu / r1;
    const double circular2 = mu / r2;
    // The ellipse speed squared is mu/r1 · 2r2/s, from vis-viva with a = s/2. Example: r1 = 1, r2
    // = 3, mu = 1 gives dv1 ≈ 0.2247 and dv2 ≈ 0.1691. fabs makes the result independent of which
    // radius is larger.
    const double dv1 = std::fabs(std::sqrt(circular1) - std::sqrt(circular1 * ((2.0 * r2) / s)));
    const double dv2 = std::fabs(std::sqrt(circular2) - std::sqrt(circular2 * ((2.0 * r1) / s)));

    HohmannTransfer out;
    out.total_delta_v = dv1 + dv2;
    // Large radii can overflow, so each result is checked rather than returned as infinity.
    if (!std::isfinite(out.total_delta_v)) return CoreError::overflow("hohmann");
    // Half the period of the ellipse with semi-major axis s / 2.
    out.transfer_time = std::sqrt(s * (s * s) / (mu * 8.0)) * std::numbers::pi;
    if (!std::isfinite(out.transfer_time)) return CoreError::overflow("hohmann");
    out.impulses = {dv1, dv2};
    return out;
}

Result<BiellipticTransfer> bielliptic(double r1, double r2, double rb, double mu) {
    ORVIK_CHECK(check_mu(mu));
    ORVIK_CHECK(check_radius(r1));
    ORVIK_CHECK(check_radius(r2));
    ORVIK_CHECK(check_radius(rb));

    const double s1 = r1 + rb;  // major axis of the first half ellipse
    const double s2 = r2 + rb;  // and of the second
    const double circular1 = mu / r1;
    const double circular2 = mu / r2;
    const double circularb = mu / rb;
    const double dv1 = std::fabs(std::sqrt(circular1 * ((2.0 * rb) / s1)) - std::sqrt(circular1));
    const double dv2 =
        std::fabs(std::sqrt(((2.0 * r2) / s2) * circularb) - std::sqrt(circularb * ((2.0 * r1) / s1)));
    const double dv3 = std::fabs(std::sqrt(circular2) - std::sqrt(circular2 * ((2.0 * rb) / s2)));

    BiellipticTransfer out;
    out.total_delta_v = (dv1 + dv2) + dv3;
    if (!std::isfinite(out.total_delta_v)) return CoreError::overflow("bielliptic");
    // Each half period is π·sqrt(a³/mu) with a = s/2, which equals π·sqrt(s³/(8mu)).
    const double half1 = std::sqrt(((s1 * s1) * s1) / (8.0 * mu));
    const double half2 = std::sqrt(((s2 * s2) * s2) / (8.0 * mu));
    out.transfer_time = (half1 + half2) * std::numbers::pi;
    if (!std::isfinite(out.transfer_time)) return CoreError::overflow("bielliptic");
    out.impulses = {dv1, dv2, dv3};
    return out;
}

Result<Rows<HohmannTransfer>> hohmann_batch(std::span<const double> r1, std::span<const double> r2,
                                            double mu, std::uint64_t workers) {
    return run_rows_paired<HohmannTransfer>(r1.size(), r2.size(), workers,
                                            [&](std::size_t i) { return hohmann(r1[i], r2[i], mu); });
}

Result<Rows<BiellipticTransfer>> bielliptic_batch(std::span<const double> r1, std::span<const double> r2,
                                                  std::span<const double> rb, double mu,
                                                  std::uint64_t workers) {
    // Both checks compare with r1's size, so a mismatch reports r1's count first.
    ORVIK_CHECK(check_paired(r1.size(), r2.size()));
    ORVIK_CHECK(check_paired(r1.size(), rb.size()));
    return run_rows<BiellipticTransfer>(
        r1.size(), workers, [&](std::size_t i) { return bielliptic(r1[i], r2[i], rb[i], mu); });
}

}  // namespace orvik
