// Sims-Flanagan low-thrust legs: an arc cut into n segments, each coasting on a
// Kepler orbit with one impulsive velocity change at its middle. A forward half
// runs from the departure through segments 0 .. k-1 and a backward half from the
// arrival, backward in time, through segments n-1 .. k; the mismatch is the
// difference of the two halves where they meet.
//
// Seven-value states are [x, y, z, vx, vy, vz, m]. Units are the caller's as
// long as they are consistent (SI elsewhere in the system).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../error.hpp"
#include "../math/linalg.hpp"

namespace orvik {

// One boundary condition of a leg: position and velocity, then the mass.
struct SimsFlanaganEndpoint {
    Vec6 state{};
    double mass = 0.0;
};

// The five scalars of a leg, in this order.
struct SimsFlanaganParameters {
    double time_of_flight = 0.0;
    double maximum_thrust = 0.0;
    double exhaust_velocity = 0.0;
    double mu = 0.0;
    double cut = 0.0;
};

// Fixed-duration leg: every segment lasts time_of_flight / n.
struct SimsFlanaganLeg {
    std::vector<Vec3> throttles;
    SimsFlanaganEndpoint departure;
    SimsFlanaganEndpoint arrival;
    SimsFlanaganParameters parameters;
    std::uint64_t forward_segment_count = 0;
};

// Variable-duration leg: segment i lasts segment_durations[i]. The stored
// time_of_flight is the caller's and is not compared with the durations.
struct SimsFlanaganAlphaLeg {
    std::vector<Vec3> throttles;
    std::vector<double> segment_durations;
    SimsFlanaganEndpoint departure;
    SimsFlanaganEndpoint arrival;
    SimsFlanaganParameters parameters;
    std::uint64_t forward_segment_count = 0;
};

// Seven-value state of an endpoint.
Vec7 sims_flanagan_endpoint_state(const SimsFlanaganEndpoint& endpoint);

// Finite state (NonFinite "state"), non-zero and finite squared radius
// (SingularGeometry / Overflow "Sims-Flanagan endpoint radius"), finite and
// positive mass (NonFinite / InvalidArgument "mass").
Status check_sims_flanagan_endpoint(const SimsFlanaganEndpoint& endpoint);

Result<SimsFlanaganParameters> validate_low_thrust_parameters(double time_of_flight, double maximum_thrust,
                                                              double exhaust_velocity, double mu, double cut);

// trunc(cut * n) in double precision.
std::uint64_t sims_flanagan_forward_segment_count(double cut, std::size_t segments);

// Construction. `parameters` holds the raw scalars; everything is validated here.
Result<SimsFlanaganLeg> new_sims_flanagan_leg(const SimsFlanaganEndpoint& departure, std::vector<Vec3> throttles,
                                              const SimsFlanaganEndpoint& arrival,
                                              const SimsFlanaganParameters& parameters);
Result<SimsFlanaganAlphaLeg> new_sims_flanagan_leg_with_durations(const SimsFlanaganEndpoint& departure,
                                                                  std::vector<Vec3> throttles,
                                                                  std::vector<double> segment_durations,
                                                                  const SimsFlanaganEndpoint& arrival,
                                                                  const SimsFlanaganParameters& parameters);
// Durations time_of_flight * (w_i / sum w); the weights are checked first.
Result<SimsFlanaganAlphaLeg> sims_flanagan_from_time_weights(const SimsFlanaganEndpoint& departure,
                                                             std::vector<Vec3> throttles,
                                                             std::vector<double> time_weights,
                                                             const SimsFlanaganEndpoint& arrival,
                                                             const SimsFlanaganParameters& parameters);

// One half leg: forward from the departure through segments 0 .. k-1, or
// backward from the arrival through segments n-1 .. k. `durations` holds at
// least n values.
Result<Vec7> sims_flanagan_half_leg(const Vec7& endpoint, std::span<const Vec3> throttles,
                                    std::span<const double> durations, const SimsFlanaganParameters& parameters,
                                    std::uint64_t forward_segment_count, bool forward);

// Forward half minus backward half, [dx, dy, dz, dvx, dvy, dvz, dm].
Result<Vec7> sims_flanagan_mismatch(const Vec7& departure, const Vec7& arrival, std::span<const Vec3> throttles,
                                    std::span<const double> durations, const SimsFlanaganParameters& parameters,
                                    std::uint64_t forward_segment_count);

Result<Vec7> sims_flanagan_mismatch_constraints(const SimsFlanaganLeg& leg);
Result<Vec7> sims_flanagan_alpha_mismatch_constraints(const SimsFlanaganAlphaLeg& leg);

// Sensitivities of a half-leg state: 7 rows (x .. m) of N = 3n + 8 columns:
// the half's own endpoint (0 .. 6), throttle j of segment i (7 + 3i + j), and
// time_of_flight (N - 1).
using SimsFlanaganSensitivities = std::array<std::vector<double>, 7>;

// [I7 | 0] with 3n + 8 columns.
SimsFlanaganSensitivities sims_flanagan_sensitivity_seed(std::size_t segments);

// A coast by the signed time h; eta is dh / d(time_of_flight).
Status sims_flanagan_coast_sensitivities(Vec7& state, SimsFlanaganSensitivities& sensitivities, double h,
                                         double eta, double mu);

// The impulse of segment i with sign s (+1 forward, -1 backward); tau is
// d(dt) / d(time_of_flight).
Status sims_flanagan_impulse_sensitivities(Vec7& state, SimsFlanaganSensitivities& sensitivities,
                                           const Vec3& throttle, std::size_t segment, double dt, double tau,
                                           double maximum_thrust, double exhaust_velocity, double s);

Result<std::pair<Vec7, SimsFlanaganSensitivities>> sims_flanagan_half_leg_sensitivities(
    const Vec7& endpoint, std::span<const Vec3> throttles, std::size_t segments,
    const SimsFlanaganParameters& parameters, std::uint64_t forward_segment_count, bool forward,
    SimsFlanaganSensitivities sensitivities, double dt, double tau);

using Mat7 = std::array<Vec7, 7>;

// Derivatives of the mismatch of a fixed-duration leg. Rows in mismatch order;
// control_time has 3n + 1 columns: u_0x, u_0y, u_0z, u_1x, ..., time_of_flight.
struct SimsFlanaganJacobian {
    Mat7 departure{};
    Mat7 arrival{};
    std::array<std::vector<double>, 7> control_time;
};

// Computed as given for a leg in units near its own, else in its own units (its departure radius and
// mu of order one) and scaled back exactly: an overflow where a block of one unit leaves double's
// range in the caller's units (an entry overflows, or the block's largest entry is not normal).
Result<SimsFlanaganJacobian> sims_flanagan_mismatch_jacobian(const SimsFlanaganLeg& leg);

// ((ux^2 + uy^2) + uz^2) - 1 per throttle triple.
std::vector<double> sims_flanagan_throttle_constraints(std::span<const Vec3> throttles);
// n rows of 3n values: 2u of triple i in columns 3i .. 3i + 2.
std::vector<std::vector<double>> sims_flanagan_throttle_jacobian(std::span<const Vec3> throttles);

// Batches over lists of legs: every leg evaluated, results in input order, the
// error of the lowest failing leg otherwise.
Result<std::vector<Vec7>> sims_flanagan_mismatch_constraints_batch(std::span<const SimsFlanaganLeg> legs,
                                                                   std::uint64_t workers);
Result<std::vector<Vec7>> sims_flanagan_alpha_mismatch_constraints_batch(
    std::span<const SimsFlanaganAlphaLeg> legs, std::uint64_t workers);
Result<std::vector<SimsFlanaganJacobian>> sims_flanagan_mismatch_jacobian_batch(
    std::span<const SimsFlanaganLeg> legs, std::uint64_t workers);

// Throttle constraints and Jacobians of one leg of either kind.
std::vector<double> sims_flanagan_throttle_constraints_batch_row(const SimsFlanaganLeg& leg);
std::vector<double> sims_flanagan_alpha_throttle_constraints_batch_row(const SimsFlanaganAlphaLeg& leg);

Result<std::vector<std::vector<double>>> sims_flanagan_throttle_constraints_batch(
    std::span<const SimsFlanaganLeg> legs, std::uint64_t workers);
Result<std::vector<std::vector<double>>> sims_flanagan_alpha_throttle_constraints_batch(
    std::span<const SimsFlanaganAlphaLeg> legs, std::uint64_t workers);
Result<std::vector<std::vector<std::vector<double>>>> sims_flanagan_throttle_jacobian_batch(
    std::span<const SimsFlanaganLeg> legs, std::uint64_t workers);
Result<std::vector<std::vector<std::vector<double>>>> sims_flanagan_alpha_throttle_jacobian_batch(
    std::span<const SimsFlanaganAlphaLeg> legs, std::uint64_t workers);

}  // namespace orvik
