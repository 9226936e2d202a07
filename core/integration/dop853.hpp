// Dormand-Prince 8(5,3): an explicit Runge-Kutta integrator of order 8 with
// embedded 5th and 3rd order error estimates, automatic step-size control and
// initial step, step limits, stiffness detection and 7th order dense output.
//
// The integrator is a template over the state vector: a std::array<double, K>
// or any type for which Dop853Vector is specialised (component count, component
// access, text form, error sum and distance).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>

namespace orvik {

enum class Dop853FailureKind : std::uint8_t {
    MaximumSteps,
    StepSizeTooSmall,
    Stiffness,
    BadInput,
};

// A failure of the integrator; `text` is the complete user-facing text.
struct Dop853Failure {
    Dop853FailureKind kind;
    std::string text;
};

struct Dop853Settings {
    double relative_tolerance = 1e-12;
    double absolute_tolerance = 1e-12;
    double initial_step = 0.0;  // magnitude of the first trial step; 0: chosen automatically
    double minimum_step = 0.0;
    double maximum_step = std::numeric_limits<double>::infinity();
    std::uint64_t maximum_steps = 100000;      // step attempts, accepted or rejected
    std::uint64_t maximum_rejections = 100;    // carried for the caller; not consulted
    std::uint64_t stiffness_test_interval = 1000;  // 0 disables the stiffness test
    bool dense_output = false;
};

struct Dop853Counters {
    std::uint64_t evaluations = 0;
    std::uint64_t accepted_steps = 0;
    std::uint64_t rejected_steps = 0;
};

// Numbers in the failure texts: shortest round-trip digits, positional for zero
// and 1e-4 <= |x| < 1e16 (with at least one decimal), exponent form otherwise;
// "NaN", "inf", "-inf".
std::string format_failure_number(double value);
// "[v0, v1, ...]" with each value written as above.
std::string format_state_values(std::span<const double> values);
// The complete failure text for the point (t, y), y already written as text.
std::string dop853_failure_text(Dop853FailureKind kind, double t, const std::string& state_text);
// "Bad input: {description}. Check your problem definition, ..."
std::string dop853_bad_input_text(const std::string& description);

// Operations the integrator needs of a state type.
template <class State>
struct Dop853Vector;

template <std::size_t K>
struct Dop853Vector<std::array<double, K>> {
    static constexpr std::size_t size = K;
    static std::string text(const std::array<double, K>& y) { return format_state_values(y); }
};

// Dense output of the last accepted step [t_old, t_old + h]: a 7th order
// polynomial per component.
template <class State>
class Dop853Dense {
public:
    double t_old() const noexcept { return t_old_; }
    double step() const noexcept { return h_; }
    // The interpolated state at t (meaningful for t within the step).
    void evaluate(double t, State& out) const;

private:
    template <class S, class Rhs, class Observer>
    friend std::optional<Dop853Failure> dop853_integrate(Rhs& rhs, double t0, const S& y0, double t_end,
                                                         const Dop853Settings& settings, Observer&& observer,
                                                         Dop853Counters& counters);
    double t_old_ = 0.0;
    double h_ = 0.0;
    std::array<State, 8> coefficients_{};
};

// Integrates dy/dt = rhs(t, y) from (t0, y0) to t_end (either direction).
// rhs(t, y, dy) writes the derivative. observer(t, y, dense) is called with the
// initial point (dense == nullptr) and after every accepted step (dense points to
// the step's interpolant when dense output is on, else nullptr). Returns nothing
// on success, else the failure, which carries the last accepted point. The
// counters hold the evaluations (including those that choose the first step)
// and the accepted and rejected steps.
template <class State, class Rhs, class Observer>
std::optional<Dop853Failure> dop853_integrate(Rhs& rhs, double t0, const State& y0, double t_end,
                                              const Dop853Settings& settings, Observer&& observer,
                                              Dop853Counters& counters);

}  // namespace orvik
