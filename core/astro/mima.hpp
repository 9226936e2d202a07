// Low-thrust estimates of an impulsive two-burn transfer: the acceleration a
// low-thrust spacecraft needs to fly it and the largest initial mass that the
// maximum thrust can carry at that acceleration.
//
//   mima   closed formula from the two impulses;
//   mima2  two constant-acceleration arcs, switched at the fraction of the
//          transfer time where their magnitudes are equal, fitted to the
//          impulsive final-state change through state-transition matrices.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../math/linalg.hpp"
#include "../rows.hpp"

namespace orvik {

struct MimaEstimate {
    double maximum_mass = 0.0;
    double acceleration = 0.0;
};

struct Mima2Residual {
    double residual = 0.0;
    double acceleration = 0.0;  // |u1|
};

// The same answer in any units (impulses times 2^k, the time times 2^m): the acceleration and the
// mass are normal doubles, or the estimate is refused with Overflow "mima"; zero impulses are
// SingularGeometry "mima".
Result<MimaEstimate> mima(const Vec3& departure_delta_v, const Vec3& arrival_delta_v, double time,
                          double maximum_thrust, double effective_exhaust_velocity);

// Residual of the switching search at s, mapped to the fraction
// a = (s / sqrt(s^2 + 1) + 1) / 2 in (0, 1): a^2 (1 - a)^2 (|u2|^2 - |u1|^2).
// Overflow "mima2" where, for a in (0, 1), the squared accelerations or the residual leave
// double's range (an underflow would read as a root, or as no acceleration).
Result<Mima2Residual> mima2_residual(const Vec6& initial_state, const Vec3& departure_delta_v,
                                     const Vec3& arrival_delta_v, double s, double time, double mu);

// The same answer in any units: where a run in the caller's units leaves double's range, the
// transfer is solved in units of its own (exact powers of two) and the result scaled back. The
// acceleration and the mass are normal doubles, or the estimate is refused with Overflow "mima2";
// only impulses without effect on the final state (zero) give an acceleration of 0 and a mass of
// +inf.
Result<MimaEstimate> mima2(const Vec6& initial_state, const Vec3& departure_delta_v, const Vec3& arrival_delta_v,
                           double time, double maximum_thrust, double effective_exhaust_velocity, double mu);

// Rows pair departure[i], arrival[i], times[i]; DimensionMismatch for unequal
// counts (against the departure count), then the workers limit.
Result<Rows<MimaEstimate>> mima_batch(std::span<const Vec3> departure_delta_v,
                                      std::span<const Vec3> arrival_delta_v, std::span<const double> times,
                                      double maximum_thrust, double effective_exhaust_velocity,
                                      std::uint64_t workers);

// Rows pair initial_states[i] with the delta-v rows and times[i]; counts are
// tested against the number of states (departure, arrival, times in turn).
Result<Rows<MimaEstimate>> mima2_batch(std::span<const Vec6> initial_states,
                                       std::span<const Vec3> departure_delta_v,
                                       std::span<const Vec3> arrival_delta_v, std::span<const double> times,
                                       double maximum_thrust, double effective_exhaust_velocity, double mu,
                                       std::uint64_t workers);

}  // namespace orvik
