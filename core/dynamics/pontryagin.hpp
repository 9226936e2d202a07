// Indirect (Pontryagin) low-thrust dynamics: the validated problem constants,
// the minimizing control that follows from the primer vector, the fourteen-value
// state-costate right-hand sides and the minimized Hamiltonians, in Cartesian
// and in modified equinoctial coordinates, for the mass-optimal and the
// time-optimal criterion.
//
// State-costate vectors hold fourteen values:
//   Cartesian    [x, y, z, vx, vy, vz, m, lx, ly, lz, lvx, lvy, lvz, lm]
//   equinoctial  [p, f, g, h, k, L, m, lp, lf, lg, lh, lk, lL, lm]
// Parameter values:
//   mass-optimal [mu, maximum_thrust, exhaust_velocity, barrier, lambda0]
//   time-optimal [mu, maximum_thrust, exhaust_velocity]
//
// The costate rates are minus the transposed state Jacobian applied to the
// costates, the Jacobian taken by forward-mode differentiation of the state
// dynamics at the control held fixed.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "../error.hpp"
#include "../rows.hpp"

namespace orvik {

using PontryaginState = std::array<double, 14>;
using PontryaginMassValues = std::array<double, 5>;
using PontryaginTimeValues = std::array<double, 3>;

// ---------------------------------------------------------------------------
// Parameters as given by the caller (unvalidated)
// ---------------------------------------------------------------------------

struct PontryaginMassParameters {
    PontryaginMassValues values{};  // mu, maximum_thrust, exhaust_velocity, barrier, lambda0
};
struct PontryaginTimeParameters {
    PontryaginTimeValues values{};  // mu, maximum_thrust, exhaust_velocity
};

// Tag (variant index): 0 mass-optimal, 1 time-optimal.
using PontryaginParameters = std::variant<PontryaginMassParameters, PontryaginTimeParameters>;

// The parameter list of one criterion: exactly 3 values when time-optimal, 5
// when mass-optimal, else DimensionMismatch(3 or 5, count). Values are stored
// unchanged; nothing else is checked.
Result<PontryaginParameters> parse_pontryagin_parameters(bool time_optimal, std::span<const double> values);

// ---------------------------------------------------------------------------
// Model and control
// ---------------------------------------------------------------------------

// The constants of one problem. `barrier` is present exactly when the model is
// mass-optimal; a time-optimal model has lambda0 = 1.
class PontryaginModel {
public:
    static PontryaginModel mass_optimal(const PontryaginMassValues& values) {
        return PontryaginModel(values[0], values[1], values[2], values[3], values[4], false);
    }
    static PontryaginModel time_optimal(const PontryaginTimeValues& values) {
        return PontryaginModel(values[0], values[1], values[2], std::nullopt, 1.0, true);
    }
    static PontryaginModel from_values(const PontryaginMassValues& values) { return mass_optimal(values); }
    static PontryaginModel from_values(const PontryaginTimeValues& values) { return time_optimal(values); }
    static PontryaginModel from_parameters(const PontryaginParameters& parameters);

    double mu() const noexcept { return mu_; }
    double maximum_thrust() const noexcept { return maximum_thrust_; }
    double exhaust_velocity() const noexcept { return exhaust_velocity_; }
    const std::optional<double>& barrier() const noexcept { return barrier_; }
    double lambda0() const noexcept { return lambda0_; }
    bool is_time_optimal() const noexcept { return time_optimal_; }

private:
    PontryaginModel(double mu, double maximum_thrust, double exhaust_velocity, std::optional<double> barrier,
                    double lambda0, bool time_optimal)
        : mu_(mu),
          maximum_thrust_(maximum_thrust),
          exhaust_velocity_(exhaust_velocity),
          barrier_(barrier),
          lambda0_(lambda0),
          time_optimal_(time_optimal) {}

    double mu_;
    double maximum_thrust_;
    double exhaust_velocity_;
    std::optional<double> barrier_;
    double lambda0_;
    bool time_optimal_;
};

// The minimizing control at one state-costate vector. The direction is a unit
// vector in Cartesian axes, or radial-transverse-normal for the equinoctial
// model.
struct PontryaginControl {
    double throttle = 0.0;
    std::array<double, 3> direction{};
    double switching_function = 0.0;
};

// mu, maximum_thrust (zero allowed), exhaust_velocity, lambda0, then the
// barrier when present: NonFinite(name), or InvalidArgument(name, "must be
// greater than zero" / "must be greater than or equal to zero").
Status validate_pontryagin_parameters(const PontryaginModel& model);
Status validate_pontryagin_barrier(double barrier);

// NonFinite "time", then NonFinite "state".
Status validate_pontryagin_state(double time, const PontryaginState& state);

// The checks of the minimizing control: the mass, the geometry (radius for the
// contexts "cartesian" and "cartesian_rhs", semilatus rectum and radial
// denominator for every other context), the primer norm and a finite control
// (Overflow "Pontryagin minimizing control").
Status pontryagin_minimizing_control(const PontryaginState& state, const PontryaginModel& model,
                                     const char* context);

// Primer, switching function, throttle and direction. SingularGeometry
// "Cartesian Pontryagin primer norm" / "equinoctial Pontryagin primer norm" for
// a zero primer.
Result<PontryaginControl> cartesian_primer_control(const PontryaginState& state, const PontryaginModel& model);
Result<PontryaginControl> equinoctial_primer_control(const PontryaginState& state, const PontryaginModel& model);

// Control entries: build and validate the model, check the state (NonFinite
// "state"), then the minimizing control. No time is involved.
Result<PontryaginControl> cartesian_control_mass(const PontryaginState& state, const PontryaginMassValues& values);
Result<PontryaginControl> cartesian_control_time(const PontryaginState& state, const PontryaginTimeValues& values);
Result<PontryaginControl> equinoctial_control_mass(const PontryaginState& state,
                                                   const PontryaginMassValues& values);
Result<PontryaginControl> equinoctial_control_time(const PontryaginState& state,
                                                   const PontryaginTimeValues& values);

// ---------------------------------------------------------------------------
// State-costate dynamics
// ---------------------------------------------------------------------------

// A value with its partial derivatives with respect to the seven state slots.
struct Dual7 {
    double value = 0.0;
    std::array<double, 7> partials{};
};
using DualState7 = std::array<Dual7, 7>;

// The state rates (slots 0-6) with their partials, at a fixed control.
DualState7 cartesian_dynamics_dual(const DualState7& state, const PontryaginModel& model,
                                   const PontryaginControl& control);
DualState7 equinoctial_dynamics_dual(const DualState7& state, const PontryaginModel& model,
                                     const PontryaginControl& control);

// Overflow(context) unless all fourteen values are finite.
Status check_pontryagin_rhs_finite(const PontryaginState& values, const char* context);

// The fourteen rates at the primer control of the state. Overflow "Cartesian
// Pontryagin dynamics" / "equinoctial Pontryagin dynamics" when a rate is not
// finite.
Result<PontryaginState> cartesian_state_costate_rhs(const PontryaginState& state, const PontryaginModel& model);
Result<PontryaginState> equinoctial_state_costate_rhs(const PontryaginState& state,
                                                      const PontryaginModel& model);

// Input checks of the right-hand sides: finite time and state, the constants,
// then the checks of the minimizing control.
Status check_cartesian_rhs_inputs(double time, const PontryaginState& state, const PontryaginMassValues& values);
Status check_cartesian_rhs_inputs(double time, const PontryaginState& state, const PontryaginTimeValues& values);
Status check_equinoctial_rhs_inputs(double time, const PontryaginState& state,
                                    const PontryaginMassValues& values);
Status check_equinoctial_rhs_inputs(double time, const PontryaginState& state,
                                    const PontryaginTimeValues& values);

// Right-hand sides: the input checks, then the state-costate rates. The time
// enters only the checks.
Result<PontryaginState> cartesian_rhs(double time, const PontryaginState& state, const PontryaginMassValues& values);
Result<PontryaginState> cartesian_rhs(double time, const PontryaginState& state, const PontryaginTimeValues& values);
Result<PontryaginState> equinoctial_rhs(double time, const PontryaginState& state,
                                        const PontryaginMassValues& values);
Result<PontryaginState> equinoctial_rhs(double time, const PontryaginState& state,
                                        const PontryaginTimeValues& values);

// Minimized Hamiltonians, for a model the caller has validated: NonFinite
// "state", the control checks, then Overflow "Cartesian Pontryagin Hamiltonian"
// / "equinoctial Pontryagin Hamiltonian" for a non-finite value.
Result<double> cartesian_hamiltonian(const PontryaginState& state, const PontryaginModel& model);
Result<double> equinoctial_hamiltonian(const PontryaginState& state, const PontryaginModel& model);

// ---------------------------------------------------------------------------
// Models for the integration engine
// ---------------------------------------------------------------------------

template <bool TimeOptimal>
struct PontryaginModelShape {
    static constexpr std::size_t state_size = 14;
    static constexpr std::size_t parameter_size = TimeOptimal ? 3 : 5;
    using State = PontryaginState;
    using Parameters = std::array<double, parameter_size>;
};

template <bool TimeOptimal>
struct CartesianPontryaginDynamics : PontryaginModelShape<TimeOptimal> {
    using State = PontryaginState;
    using Parameters = typename PontryaginModelShape<TimeOptimal>::Parameters;
    static constexpr const char* name() {
        return TimeOptimal ? "Cartesian time-optimal Pontryagin dynamics"
                           : "Cartesian mass-optimal Pontryagin dynamics";
    }
    static Status validate(double time, const State& state, const Parameters& parameters) {
        return check_cartesian_rhs_inputs(time, state, parameters);
    }
    static Result<State> rhs(double time, const State& state, const Parameters& parameters) {
        return cartesian_rhs(time, state, parameters);
    }
};

template <bool TimeOptimal>
struct EquinoctialPontryaginDynamics : PontryaginModelShape<TimeOptimal> {
    using State = PontryaginState;
    using Parameters = typename PontryaginModelShape<TimeOptimal>::Parameters;
    static constexpr const char* name() {
        return TimeOptimal ? "equinoctial time-optimal Pontryagin dynamics"
                           : "equinoctial mass-optimal Pontryagin dynamics";
    }
    static Status validate(double time, const State& state, const Parameters& parameters) {
        return check_equinoctial_rhs_inputs(time, state, parameters);
    }
    static Result<State> rhs(double time, const State& state, const Parameters& parameters) {
        return equinoctial_rhs(time, state, parameters);
    }
};

using CartesianMassPontryaginDynamics = CartesianPontryaginDynamics<false>;
using CartesianTimePontryaginDynamics = CartesianPontryaginDynamics<true>;
using EquinoctialMassPontryaginDynamics = EquinoctialPontryaginDynamics<false>;
using EquinoctialTimePontryaginDynamics = EquinoctialPontryaginDynamics<true>;

// ---------------------------------------------------------------------------
// Batch rows and batch drivers
// ---------------------------------------------------------------------------

// One row of a batch, with the criterion of the shared parameters: the
// right-hand side at time 0, the control entry, or the validated model's
// Hamiltonian.
Result<PontryaginState> pontryagin_cartesian_rhs_batch_row(const PontryaginState& row,
                                                           const PontryaginParameters& parameters);
Result<PontryaginState> pontryagin_equinoctial_rhs_batch_row(const PontryaginState& row,
                                                             const PontryaginParameters& parameters);
Result<PontryaginControl> pontryagin_cartesian_control_batch_row(const PontryaginState& row,
                                                                 const PontryaginParameters& parameters);
Result<PontryaginControl> pontryagin_equinoctial_control_batch_row(const PontryaginState& row,
                                                                   const PontryaginParameters& parameters);
Result<double> pontryagin_cartesian_hamiltonian_batch_row(const PontryaginState& row,
                                                          const PontryaginParameters& parameters);
Result<double> pontryagin_equinoctial_hamiltonian_batch_row(const PontryaginState& row,
                                                            const PontryaginParameters& parameters);

// The rows above over all rows under the batch convention (workers checked
// first, every row evaluated, the lowest failing row's error).
Result<Rows<PontryaginState>> pontryagin_cartesian_rhs_batch(std::span<const PontryaginState> rows,
                                                             const PontryaginParameters& parameters,
                                                             std::uint64_t workers);
Result<Rows<PontryaginState>> pontryagin_equinoctial_rhs_batch(std::span<const PontryaginState> rows,
                                                               const PontryaginParameters& parameters,
                                                               std::uint64_t workers);
Result<std::vector<PontryaginControl>> pontryagin_cartesian_control_batch(
    std::span<const PontryaginState> rows, const PontryaginParameters& parameters, std::uint64_t workers);
Result<std::vector<PontryaginControl>> pontryagin_equinoctial_control_batch(
    std::span<const PontryaginState> rows, const PontryaginParameters& parameters, std::uint64_t workers);
Result<Rows<double>> pontryagin_cartesian_hamiltonian_batch(std::span<const PontryaginState> rows,
                                                            const PontryaginParameters& parameters,
                                                            std::uint64_t workers);
Result<Rows<double>> pontryagin_equinoctial_hamiltonian_batch(std::span<const PontryaginState> rows,
                                                              const PontryaginParameters& parameters,
                                                              std::uint64_t workers);

}  // namespace orvik
