/*
 * Computes patched-conic flyby quantities from incoming and outgoing excess velocities; each
 * function checks its scalars and vectors first and reports failure through Result rather than by
 * throwing. flyby_delta_v and flyby_constraints both build B from the incoming speed and compare
 * the requested turn with the largest unpowered turn. flyby_constraints_jacobian runs
 * flyby_constraints only as a check, then differentiates the same two constraints.
 * flyby_outgoing_velocity builds an orthonormal frame around the incoming excess velocity and
 * passes it to rotate_excess_velocity. The batch functions share no state: each maps row i of its
 * lists through the matching single-flyby function.
 */
#include "flyby.hpp"

#include <algorithm>
#include <cmath>

#include "../batch.hpp"

namespace orvik {

namespace {

// Shared check for the three functions that take mu and safe_radius. Non-finite values are
// reported before non-positive ones, so a NaN mu yields non_finite("mu") and never the range
// error.
Status check_flyby_scalars(double mu, double safe_radius) {
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!std::isfinite(safe_radius)) return CoreError::non_finite("radius");
    if (mu <= 0.0 || safe_radius <= 0.0)
        return CoreError::invalid_argument("mu/radius", "must be greater than zero");
    return ok_status();
}

// Cosine of the angle between two vectors, limited to [-1, 1] against rounding.
double clamp_cosine(double c) {
    if (c < -1.0) return -1.0;
    if (c > 1.0) return 1.0;
    return c;
}

}  // namespace

// Only the incoming speed sets B, so the allowed free turn depends on the arrival side alone; the
// outgoing speed enters only through the final impulse.
Result<double> flyby_delta_v(const Vec3& incoming, const Vec3& outgoing, double mu, double safe_radius) {
    ORVIK_CHECK(check_flyby_scalars(mu, safe_radius));
    ORVIK_TRY(const double n_in, norm(incoming));
    ORVIK_TRY(const double n_out, norm(outgoing));
    // A zero speed leaves the angle between the vectors undefined, and the cosine below would
    // divide by zero.
    if (n_in == 0.0 || n_out == 0.0) return CoreError::singular_geometry("flyby_delta_v");
    ORVIK_TRY(const double d, dot(incoming, outgoing));

    // Example: safe_radius = mu = 1 and n_in = 1 give b = 2 and h = asin(0.5) = pi/6, so the
    // largest unpowered turn is pi/3.
    const double b = (safe_radius / mu) * (n_in * n_in) + 1.0;
    // Clamping keeps acos from returning NaN when rounding pushes the ratio just past +-1 for
    // parallel or opposite vectors.
    const double theta = std::acos(clamp_cosine(d / (n_in * n_out)));
    const double h = std::asin(1.0 / b);
    // The part of the turn beyond the largest unpowered turn at safe_radius.
    const double excess = theta - (h + h);
    double dv;
    if (excess > 0.0) {
        // Law of cosines between the incoming excess velocity turned as far as
        // an unpowered flyby allows and the outgoing one.
        const double square = (n_in * n_in + n_out * n_out) - (n_in * (2.0 * n_out)) * std::cos(excess);
        if (square < 0.0) {
            // Cancellation for nearly equal speeds and a small excess turn drove
            // the difference below zero; the same square written as a sum of
            // non-negative terms has no cancellation.
            const double half_sin = std::sin(0.5 * excess);
            const double speed_change = n_out - n_in;
            dv = std::sqrt(speed_change * speed_change + ((4.0 * n_in) * n_out) * (half_sin * half_sin));
        } else {
            // Continuing the example with n_out = 1 and theta = pi/2: excess = pi/6, square = 2 -
            // 2 cos(pi/6) ≈ 0.268, so dv ≈ 0.518.
            dv = std::sqrt(square);
        }
    } else {
        // Within the free turn the flyby does all the rotating, so only the speed difference has
        // to be paid; equal speeds cost nothing.
        dv = std::fabs(n_out - n_in);
    }
    // Very large speeds can overflow the squares to infinity; that is reported as an overflow
    // error rather than returned.
    if (!std::isfinite(dv)) return CoreError::overflow("flyby_delta_v");
    return dv;
}

// Works with squared speeds, so c1 and B need no square root; only the cosine uses sqrt(s_in *
// s_out).
Result<FlybyConstraints> flyby_constraints(const Vec3& incoming, const Vec3& outgoing, double mu,
                                           double safe_radius) {
    ORVIK_CHECK(check_flyby_scalars(mu, safe_radius));
    ORVIK_TRY(const double s_in, dot(incoming, incoming));
    ORVIK_TRY(const double s_out, dot(outgoing, outgoing));
    if (s_in == 0.0 || s_out == 0.0) return CoreError::singular_geometry("flyby_constraints");
    ORVIK_TRY(const double d, dot(incoming, outgoing));

    // Same B as in flyby_delta_v, since s_in is n_in squared up to rounding.
    const double b = (safe_radius / mu) * s_in + 1.0;
    const double cos_theta = clamp_cosine(d / std::sqrt(s_in * s_out));
    // c2 = 1 - 2/B^2 - cos(theta). With b = 2, c2 = 0.5 - cos(theta): 0 at theta = pi/3 and 0.5 at
    // a right-angle turn, so a positive c2 marks a turn beyond the unpowered limit.
    return FlybyConstraints{s_in - s_out, (-2.0 / (b * b) + 1.0) - cos_theta};
}

Result<FlybyJacobian> flyby_constraints_jacobian(const Vec3& incoming, const Vec3& outgoing, double mu,
                                                 double safe_radius) {
    // Called only for its checks (finite, positive mu and radius, non-zero vectors) and its values
    // are discarded; the norms below are therefore non-zero.
    ORVIK_CHECK(flyby_constraints(incoming, outgoing, mu, safe_radius));
    ORVIK_TRY(const double n_in, norm(incoming));
    ORVIK_TRY(const double n_out, norm(outgoing));
    ORVIK_TRY(const double d, dot(incoming, outgoing));

    const double nn = n_in * n_out;
    const double cos_theta = d / nn;
    const double b = (safe_radius / mu) * (n_in * n_in) + 1.0;
    // Derivative of -2 / B^2 per unit of an incoming component.
    const double k = ((8.0 * safe_radius) / mu) / (b * (b * b));

    FlybyJacobian jac{};
    for (std::size_t j = 0; j < 3; ++j) {
        // Row 0 is the gradient of |v_in|^2 - |v_out|^2, which is 2 v_in on the incoming columns
        // and -2 v_out on the outgoing ones.
        jac[0][j] = 2.0 * incoming[j];
        jac[0][j + 3] = -2.0 * outgoing[j];
        // Row 1 adds k v_in, from -2/B^2 because B depends only on v_in, to minus the gradient of
        // cos(theta) = d/(n_in n_out). That gradient is v_out/(n_in n_out) - v_in
        // cos(theta)/n_in^2 in v_in, and symmetrically in v_out.
        jac[1][j] = k * incoming[j] - (outgoing[j] / nn - (incoming[j] * cos_theta) / (n_in * n_in));
        jac[1][j + 3] = -(incoming[j] / nn - (outgoing[j] * cos_theta) / (n_out * n_out));
    }
    return jac;
}

Vec3 rotate_excess_velocity(const Vec3& planet_velocity, double excess_speed, double turn_angle, const Vec3& e1,
                            const Vec3& e2, const Vec3& e3, double beta) {
    const double along = excess_speed * std::cos(turn_angle);
    const double sin_turn = std::sin(turn_angle);
    const double across2 = sin_turn * (excess_speed * std::cos(beta));
    const double across3 = sin_turn * (excess_speed * std::sin(beta));
    Vec3 out;
    for (std::size_t j = 0; j < 3; ++j)
        out[j] = ((planet_velocity[j] + along * e1[j]) + across2 * e2[j]) + across3 * e3[j];
    return out;
}

Result<Vec3> flyby_outgoing_velocity(const Vec3& incoming, const Vec3& planet_velocity, double periapsis_radius,
                                     double beta, double mu) {
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!std::isfinite(periapsis_radius)) return CoreError::non_finite("radius");
    if (periapsis_radius <= 0.0 || mu <= 0.0)
        return CoreError::invalid_argument("mu/radius", "must be greater than zero");
    // The scalars are checked before the vectors are touched, so bad scalars are reported even
    // when the velocities are also bad.
    if (!std::isfinite(beta)) return CoreError::non_finite("beta");

    const Vec3 excess{incoming[0] - planet_velocity[0], incoming[1] - planet_velocity[1],
                      incoming[2] - planet_velocity[2]};
    if (!all_finite(excess)) return CoreError::non_finite("vector");
    // Nested hypot avoids squaring the components, so magnitudes near the top of double's range
    // stay finite where a sum of squares would overflow.
    const double m = std::hypot(std::hypot(excess[0], excess[1]), excess[2]);
    if (!std::isfinite(m)) return CoreError::overflow("norm");
    if (m == 0.0) return CoreError::singular_geometry("flyby_outgoing_velocity");

    // Same B and half-turn as the unpowered limit in flyby_delta_v, taken at the given periapsis.
    // For example, (periapsis_radius / mu) m^2 = 1 gives turn = pi/3.
    const double h = std::asin(1.0 / ((periapsis_radius / mu) * (m * m) + 1.0));
    const double turn = h + h;
    ORVIK_TRY(const Vec3 e1, normalize(excess));
    // The normal is perpendicular to e1 by construction. When planet_velocity is zero or parallel
    // to the excess velocity this normal is zero, and the outcome is whatever normalize returns
    // for it, passed on by ORVIK_TRY.
    ORVIK_TRY(const Vec3 normal, cross(e1, planet_velocity));
    ORVIK_TRY(const Vec3 e2, normalize(normal));
    // e3 needs no normalizing because it is the cross product of two orthonormal vectors.
    ORVIK_TRY(const Vec3 e3, cross(e1, e2));

    const Vec3 out = rotate_excess_velocity(planet_velocity, m, turn, e1, e2, e3, beta);
    if (!all_finite(out)) return CoreError::overflow("flyby_outgoing_velocity");
    return out;
}

Result<Rows<double>> flyby_delta_v_batch(std::span<const Vec3> incoming, std::span<const Vec3> outgoing,
                                         double mu, double safe_radius, std::uint64_t workers) {
    // Each row depends only on row i of both lists and on the shared mu and safe_radius. The
    // lambda captures by reference, so the spans must outlive the call.
    return run_rows_paired<double>(incoming.size(), outgoing.size(), workers, [&](std::size_t i) {
        return flyby_delta_v(incoming[i], outgoing[i], mu, safe_radius);
    });
}

Result<Rows<FlybyConstraints>> flyby_constraints_batch(std::span<const Vec3> incoming,
                                                       std::span<const Vec3> outgoing, double mu,
                                                       double safe_radius, std::uint64_t workers) {
    return run_rows_paired<FlybyConstraints>(incoming.size(), outgoing.size(), workers, [&](std::size_t i) {
        return flyby_constraints(incoming[i], outgoing[i], mu, safe_radius);
    });
}

Result<Rows<FlybyJacobian>> flyby_constraints_jacobian_batch(std::span<const Vec3> incoming,
                                                             std::span<const Vec3> outgoing, double mu,
                                                             double safe_radius, std::uint64_t workers) {
    return run_rows_paired<FlybyJacobian>(incoming.size(), outgoing.size(), workers, [&](std::size_t i) {
        return flyby_constraints_jacobian(incoming[i], outgoing[i], mu, safe_radius);
    });
}

Result<Rows<Vec3>> flyby_outgoing_velocity_batch(std::span<const Vec3> incoming,
                                                 std::span<const Vec3> planet_velocity,
                                                 std::span<const double> periapsis_radius,
                                                 std::span<const double> beta, double mu,
                                                 std::uint64_t workers) {
    const std::size_t n = incoming.size();
    // All three extra lists are checked against the length of incoming before any row is computed.
    ORVIK_CHECK(check_paired(n, planet_velocity.size()));
    ORVIK_CHECK(check_paired(n, periapsis_radius.size()));
    ORVIK_CHECK(check_paired(n, beta.size()));
    return run_rows<Vec3>(n, workers, [&](std::size_t i) {
        return flyby_outgoing_velocity(incoming[i], planet_velocity[i], periapsis_radius[i], beta[i], mu);
    });
}

}  // namespace orvik
