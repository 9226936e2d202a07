// Natural dynamics models over a six-value Cartesian state [x, y, z, vx, vy, vz]:
// two-body motion, the circular restricted three-body problem in the synodic
// frame and the bicircular (Earth-Moon-Sun) problem, with their analytic
// Jacobians, and the two integrals of the three-body problem.
//
// Every operation validates its own inputs first, allocates nothing on success
// and reports through Result. The model types are stateless: every value they
// use arrives in the time, state and parameters.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "../error.hpp"
#include "../integration/problem.hpp"
#include "../math/linalg.hpp"
#include "../rows.hpp"

namespace orvik {

// Parameter vectors, in model order.
using KeplerParameters = std::array<double, 1>;  // [mu]
using Cr3bpParameters = std::array<double, 1>;   // [mu]
using BcpParameters = std::array<double, 4>;     // [mu, mu_sun, rho_sun, omega_sun]

// A = df/dx (6 x 6) and B = df/dp (6 x P), both row-major and flat.
template <std::size_t P>
using NaturalJacobians = ModelJacobians<6, P>;

// Acceleration -gm r / |r|^3 of a point mass at relative position r, and its
// gradient with respect to r (row-major).
struct PointMassTerm {
    Vec3 acceleration;
    Mat3 gradient;
};

inline constexpr const char* KEPLER_DYNAMICS_NAME = "Kepler dynamics";
inline constexpr const char* CR3BP_DYNAMICS_NAME = "CR3BP dynamics";
inline constexpr const char* BCP_DYNAMICS_NAME = "BCP dynamics";

Result<PointMassTerm> point_mass_acceleration_gradient(const Vec3& relative, const char* context, double gm);

// Overflow(name) unless all of A, then all of B, are finite.
Status check_jacobians_finite(const char* name, const std::array<double, 36>& a, const std::array<double, 6>& b);
Status check_bcp_jacobians_finite(const std::array<double, 36>& a, const std::array<double, 24>& b);

// The positive effective potential
// Omega = (x^2 + y^2) / 2 + (1 - mu) / |r1| + mu / |r2|
// and the Jacobi constant C = 2 Omega - v^2 of a synodic three-body state.
Result<double> cr3bp_effective_potential(const Vec6& state, double mu);
Result<double> cr3bp_jacobi_constant(const Vec6& state, double mu);

// Whether the synodic coordinates still resolve the motion about each massive
// body (the two primaries, and the Sun of the bicircular model). Near a body
// the coordinates that form the position relative to it are rounded at
// eps s (eps the machine epsilon), s the scale of those coordinates there:
// mu for primary one (x + mu, with x near -mu), 1 for primary two (formed as
// (x + mu) - 1, with x + mu near 1, whatever mu is) and rho_sun for the Sun.
// A position relative to the body is so known only to delta = eps s, and the
// body's potential m / r to about m delta / r^2. Once r^2 < delta (in units of
// the primaries' separation) that error exceeds the potential at unit
// distance, m / 1: the state no longer determines the encounter, which a
// propagation then treats as having reached the body (SingularGeometry with
// its distance context). A massless body, or one at the origin (primary one
// when mu = 0), is never refused here.
Status cr3bp_check_resolved(const Vec6& state, const Cr3bpParameters& parameters);
Status bcp_check_resolved(double time, const Vec6& state, const BcpParameters& parameters);

// Whether an error-controlled (Runge-Kutta) propagation from `time` to
// `final_time` has reached a massive body, or will reach it before the final
// time. First the check above, and the nearness at which the requested
// tolerance can no longer be met: the position relative to the body is known
// only to delta (above), that is to a relative precision delta / r at distance
// r, and the body's pull with it. Once delta / r is no longer small beside the
// tolerance, the rounding of the coordinates alone moves each step's error
// estimate past what the tolerance allows: the step size collapses, and the
// integrator grinds on with ever smaller steps until its step-size or
// step-count limit, hundreds of milliseconds later. Measured with the 8(5,3)
// pair and its transition matrix on radial falls along the line of the
// primaries (into the Moon, the Earth and the bicircular Sun, forward and
// backward, relative tolerances 1e-14 to 1e-10), the collapse set in at
// r = q delta / tol with q from 3e-5 to 2.5e-4, and never at a distance above
// sqrt(delta) where q delta / tol lay below it. A body therefore counts as
// reached when r < 4e-4 delta / tol, or r^2 < delta: tol is the larger of the
// relative and absolute tolerances (near a body the speeds are large, so a
// larger absolute tolerance loosens the control there as well), and no less
// than eps, which no tolerance can go below. At the default tolerances of
// 1e-12 the radius is 8.9e-8 for the Moon (collapse from 4.3e-8 to 5.5e-8),
// 3.5e-5 for the bicircular Sun (collapse at 1.9e-5) and, by the resolution
// bound, 1.6e-9 for the Earth (collapse at 8.8e-10); a pass 1e-6 from the Moon
// stays well outside.
// A fall that comes in across the axis along which the rounding lies sees its
// steps collapse far farther out (near r = 8e-3 delta / tol: 1.8e-6 from the
// Moon at 1e-12), where no fixed radius could tell it from a close pass. It is
// told by its two-body orbit about the body: while the rest of the
// acceleration relative to the body stays below 1e-4 of the body's pull, a
// pericentre of that orbit inside the radius above, or one passed so quickly
// (q^1.5 / sqrt(m) below 10 eps |t| at its time t) that no step can be
// resolved in time, reached before the final time, means the run reaches the
// body, whatever its direction; so does a fall into primary one at the origin
// (mu = 0), where only the time's resolution runs out. The fall ends there,
// at the first point that shows it, long before its steps collapse. A massless
// body is never refused. Error: SingularGeometry with the body's distance
// context.
Status cr3bp_check_encounter(double time, const Vec6& state, const Cr3bpParameters& parameters,
                             const IntegrationOptions& options, double final_time);
Status bcp_check_encounter(double time, const Vec6& state, const BcpParameters& parameters,
                           const IntegrationOptions& options, double final_time);

// The models (DifferentiableDynamicsModel): display name, state and parameter
// sizes, and the three operations. `validate` checks the time, the state and
// the parameters; `rhs` and `jacobians` run it first.
struct KeplerDynamics {
    static constexpr std::size_t state_size = 6;
    static constexpr std::size_t parameter_size = 1;
    using State = Vec6;
    using Parameters = KeplerParameters;
    using Jacobians = NaturalJacobians<1>;
    static constexpr const char* name() { return KEPLER_DYNAMICS_NAME; }
    static Status validate(double time, const State& state, const Parameters& parameters);
    static Result<State> rhs(double time, const State& state, const Parameters& parameters);
    static Result<Jacobians> jacobians(double time, const State& state, const Parameters& parameters);
};

struct Cr3bpDynamics {
    static constexpr std::size_t state_size = 6;
    static constexpr std::size_t parameter_size = 1;
    using State = Vec6;
    using Parameters = Cr3bpParameters;
    using Jacobians = NaturalJacobians<1>;
    static constexpr const char* name() { return CR3BP_DYNAMICS_NAME; }
    static Status validate(double time, const State& state, const Parameters& parameters);
    static Result<State> rhs(double time, const State& state, const Parameters& parameters);
    static Result<Jacobians> jacobians(double time, const State& state, const Parameters& parameters);
    static Status encounter(double time, const State& state, const Parameters& parameters,
                            const IntegrationOptions& options, double final_time) {
        return cr3bp_check_encounter(time, state, parameters, options, final_time);
    }
};

struct BcpDynamics {
    static constexpr std::size_t state_size = 6;
    static constexpr std::size_t parameter_size = 4;
    using State = Vec6;
    using Parameters = BcpParameters;
    using Jacobians = NaturalJacobians<4>;
    static constexpr const char* name() { return BCP_DYNAMICS_NAME; }
    static Status validate(double time, const State& state, const Parameters& parameters);
    static Result<State> rhs(double time, const State& state, const Parameters& parameters);
    static Result<Jacobians> jacobians(double time, const State& state, const Parameters& parameters);
    static Status encounter(double time, const State& state, const Parameters& parameters,
                            const IntegrationOptions& options, double final_time) {
        return bcp_check_encounter(time, state, parameters, options, final_time);
    }
};

// The same operations under their free-function names.
inline constexpr auto& validate_kepler_dynamics = KeplerDynamics::validate;
inline constexpr auto& kepler_rhs = KeplerDynamics::rhs;
inline constexpr auto& kepler_jacobians = KeplerDynamics::jacobians;

inline constexpr auto& validate_cr3bp_dynamics = Cr3bpDynamics::validate;
inline constexpr auto& cr3bp_rhs = Cr3bpDynamics::rhs;
inline constexpr auto& cr3bp_jacobians = Cr3bpDynamics::jacobians;

inline constexpr auto& validate_bcp_dynamics = BcpDynamics::validate;
inline constexpr auto& bcp_rhs = BcpDynamics::rhs;
inline constexpr auto& bcp_jacobians = BcpDynamics::jacobians;

static_assert(DifferentiableDynamicsModel<KeplerDynamics>);
static_assert(DifferentiableDynamicsModel<Cr3bpDynamics>);
static_assert(DifferentiableDynamicsModel<BcpDynamics>);
static_assert(!EncounterCheckingModel<KeplerDynamics>);
static_assert(EncounterCheckingModel<Cr3bpDynamics>);
static_assert(EncounterCheckingModel<BcpDynamics>);

// Batches in row order (batch.hpp): the workers limit, then the error of the
// lowest failing row. The two-body and three-body right-hand sides are taken
// at time 0; row i of the bicircular one at times[i], after
// DimensionMismatch(states, times) for unequal lengths.
Result<Rows<Vec6>> kepler_rhs_batch(std::span<const Vec6> states, const KeplerParameters& parameters,
                                    std::uint64_t workers);
Result<Rows<Vec6>> cr3bp_rhs_batch(std::span<const Vec6> states, const Cr3bpParameters& parameters,
                                   std::uint64_t workers);
Result<Rows<Vec6>> bcp_rhs_batch(std::span<const double> times, std::span<const Vec6> states,
                                 const BcpParameters& parameters, std::uint64_t workers);
Result<Rows<double>> cr3bp_jacobi_constant_batch(std::span<const Vec6> states, double mu, std::uint64_t workers);
Result<Rows<double>> cr3bp_effective_potential_batch(std::span<const Vec6> states, double mu,
                                                     std::uint64_t workers);

}  // namespace orvik
