// Patched-conic relations of a planetary flyby.
//
// For an excess speed v and a flyby radius r, B = (r / mu) v^2 + 1 and the turn
// of an unpowered flyby is delta = 2 asin(1 / B), so cos(delta) = 1 - 2 / B^2.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../math/linalg.hpp"

namespace orvik {

// [c1, c2]: c1 = |v_in|^2 - |v_out|^2 (zero for an unpowered flyby) and
// c2 = cos(delta_max) - cos(theta) (<= 0 when the turn theta is feasible).
using FlybyConstraints = std::array<double, 2>;

// Row-major 2 x 6: rows c1, c2; columns incoming x, y, z then outgoing x, y, z.
using FlybyJacobian = std::array<std::array<double, 6>, 2>;

// Smallest impulse joining the incoming and outgoing excess velocities when the
// flyby may not pass below safe_radius.
Result<double> flyby_delta_v(const Vec3& incoming, const Vec3& outgoing, double mu, double safe_radius);

Result<FlybyConstraints> flyby_constraints(const Vec3& incoming, const Vec3& outgoing, double mu,
                                           double safe_radius);

// Gradients of the two constraints with respect to both excess velocities.
Result<FlybyJacobian> flyby_constraints_jacobian(const Vec3& incoming, const Vec3& outgoing, double mu,
                                                 double safe_radius);

// planet_velocity + m (cos(delta) e1 + sin(delta) (cos(beta) e2 + sin(beta) e3)).
// No checks: the caller validates the result.
Vec3 rotate_excess_velocity(const Vec3& planet_velocity, double excess_speed, double turn_angle, const Vec3& e1,
                            const Vec3& e2, const Vec3& e3, double beta);

// Outgoing inertial velocity of an unpowered flyby at periapsis_radius; beta
// orients the flyby plane about the incoming excess velocity, measured from
// e2 = unit(e1 x planet_velocity) towards e3 = e1 x e2.
Result<Vec3> flyby_outgoing_velocity(const Vec3& incoming, const Vec3& planet_velocity, double periapsis_radius,
                                     double beta, double mu);

// Batches: row n pairs row n of each list; outgoing (or planet_velocity) must
// have as many rows as incoming, then periapsis_radius and beta as well.
Result<Rows<double>> flyby_delta_v_batch(std::span<const Vec3> incoming, std::span<const Vec3> outgoing,
                                         double mu, double safe_radius, std::uint64_t workers);
Result<Rows<FlybyConstraints>> flyby_constraints_batch(std::span<const Vec3> incoming,
                                                       std::span<const Vec3> outgoing, double mu,
                                                       double safe_radius, std::uint64_t workers);
Result<Rows<FlybyJacobian>> flyby_constraints_jacobian_batch(std::span<const Vec3> incoming,
                                                             std::span<const Vec3> outgoing, double mu,
                                                             double safe_radius, std::uint64_t workers);
Result<Rows<Vec3>> flyby_outgoing_velocity_batch(std::span<const Vec3> incoming,
                                                 std::span<const Vec3> planet_velocity,
                                                 std::span<const double> periapsis_radius,
                                                 std::span<const double> beta, double mu,
                                                 std::uint64_t workers);

}  // namespace orvik
