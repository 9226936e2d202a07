/*
 * Builds, evaluates and differentiates zero-order-hold legs, whose control is held constant on
 * each interval of a time grid, for four dynamics models that share one templated code path.
 * Construction checks the cut, the integration options, the schedule and both endpoint states,
 * then stores the forward segment count trunc(segments * cut). Every evaluation splits the leg at
 * that count: a forward half runs from the initial state through segments 0 .. k-1, and a backward
 * half runs from the final state through segments n-1 .. k, so segment_bounds and the segment
 * order must agree across mismatch, history and sensitivities. The Jacobian chains the per-segment
 * state-transition matrices, control sensitivities and end derivatives from variational
 * propagation into initial, final, control and time-grid blocks. The public functions dispatch on
 * the leg's variant with std::visit, and the batch functions run them per leg through run_batch.
 */
#include "zoh.hpp"

#include "../batch.hpp"
#include "../dynamics/zoh_schedule.hpp"
#include "../integration/adaptive.hpp"
#include "../integration/variational.hpp"
#include "../math/finite.hpp"
#include "../math/decimal.hpp"

#include <cmath>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace orvik {

namespace {

// ---------------------------------------------------------------------------
// Construction

// The schedule validation of a model's control rows.
Result<ZohSchedule> check_schedule(std::vector<double> boundaries, std::vector<std::array<double, 4>> controls) {
    return validate_zoh_schedule(std::move(boundaries), std::move(controls));
}
// The two-value overload serves the model whose control rows hold two values. build_leg reaches
// the right overload through the type of Leg::Control.
Result<ZohSailSchedule> check_schedule(std::vector<double> boundaries,
                                       std::vector<std::array<double, 2>> controls) {
    return validate_zoh_schedule_two_controls(std::move(boundaries), std::move(controls));
}

// The one-interval propagation, request check and integrator-error mapping of
// each model.
Result<ModelResult<ZohKeplerDynamics>> propagate_interval(const ZohKeplerDynamics& model,
                                                          const ModelProblem<ZohKeplerDynamics>& problem,
                                                          const IntegrationOptions& options) {
    return propagate_zoh_kepler_interval(model, problem, options);
}
Result<ModelResult<ZohCr3bpDynamics>> propagate_interval(const ZohCr3bpDynamics& model,
                                                         const ModelProblem<ZohCr3bpDynamics>& problem,
                                                         const IntegrationOptions& options) {
    return propagate_zoh_cr3bp_interval(model, problem, options);
}
Result<ModelResult<ZohEquinoctialDynamics>> propagate_interval(const ZohEquinoctialDynamics& model,
                                                               const ModelProblem<ZohEquinoctialDynamics>& problem,
                                                               const IntegrationOptions& options) {
    return propagate_zoh_equinoctial_interval(model, problem, options);
}
Result<ModelResult<ZohSolarSailDynamics>> propagate_interval(const ZohSolarSailDynamics& model,
                                                             const ModelProblem<ZohSolarSailDynamics>& problem,
                                                             const IntegrationOptions& options) {
    return propagate_zoh_solar_sail_interval(model, problem, options);
}

Status validate_request(const ZohKeplerDynamics& model, const ModelProblem<ZohKeplerDynamics>& problem,
                        const IntegrationOptions& options) {
    return validate_zoh_kepler_request(model, problem, options);
}
Status validate_request(const ZohCr3bpDynamics& model, const ModelProblem<ZohCr3bpDynamics>& problem,
                        const IntegrationOptions& options) {
    return validate_zoh_cr3bp_request(model, problem, options);
}
Status validate_request(const ZohEquinoctialDynamics& model, const ModelProblem<ZohEquinoctialDynamics>& problem,
                        const IntegrationOptions& options) {
    return validate_zoh_equinoctial_request(model, problem, options);
}
Status validate_request(const ZohSolarSailDynamics& model, const ModelProblem<ZohSolarSailDynamics>& problem,
                        const IntegrationOptions& options) {
    return validate_zoh_solar_sail_request(model, problem, options);
}

// The model argument only selects the overload; the error is built from the failure alone.
CoreError solver_error(const ZohKeplerDynamics&, const Dop853Failure& failure) {
    return plain_solver_error_zoh_kepler(failure);
}
CoreError solver_error(const ZohCr3bpDynamics&, const Dop853Failure& failure) {
    return plain_solver_error_zoh_cr3bp(failure);
}
CoreError solver_error(const ZohEquinoctialDynamics&, const Dop853Failure& failure) {
    return plain_solver_error_zoh_equinoctial(failure);
}
CoreError solver_error(const ZohSolarSailDynamics&, const Dop853Failure& failure) {
    return plain_solver_error_zoh_solar_sail(failure);
}

// Checks run in a fixed order: the cut, then the options, then the schedule, then each endpoint
// against the model at its own grid node with the parameters of the adjacent segment. The first
// failure is returned.
template <class Leg>
Result<ZohLeg> build_leg(const typename Leg::State& initial_state, std::vector<typename Leg::Control> controls,
                         const typename Leg::State& final_state, std::vector<double> time_grid,
                         const typename Leg::Constants& constants, double cut, const IntegrationOptions& options) {
    using Model = typename Leg::ModelType;
    // NaN and infinities stop here, so the range message below only concerns finite values.
    if (!std::isfinite(cut)) return CoreError::non_finite("cut");
    // Written negated so that any value outside the closed range [0, 1] is refused.
    if (!(cut >= 0.0 && cut <= 1.0)) return CoreError::invalid_argument("cut", "must lie in 0..=1");
    ORVIK_CHECK(validate_integration_options(options));
    ORVIK_TRY(auto schedule, check_schedule(std::move(time_grid), std::move(controls)));

    Leg leg;
    leg.options = options;
    leg.controls = std::move(schedule).controls();
    leg.time_grid = std::move(schedule).boundaries();
    leg.initial_state = initial_state;
    leg.final_state = final_state;
    leg.constants = constants;
    leg.cut = cut;
    // The number of segments is the number of control rows, one per grid interval.
    const std::size_t segments = leg.controls.size();
    ORVIK_CHECK(Model::validate(leg.time_grid.front(), leg.initial_state, leg.segment_parameters(0)));
    ORVIK_CHECK(Model::validate(leg.time_grid.back(), leg.final_state, leg.segment_parameters(segments - 1)));
    // The product is truncated toward zero. For example, 5 segments with cut 0.5 give 2.5, so 2
    // forward and 3 backward segments; cut 1 puts every segment in the forward half and cut 0 puts
    // every segment in the backward half.
    leg.forward_segment_count = static_cast<std::uint64_t>(static_cast<double>(segments) * cut);
    return ZohLeg{std::move(leg)};
}

}  // namespace

// ---------------------------------------------------------------------------
// Segment context

template <class Model>
CoreError segment_error(bool forward, std::size_t segment, CoreError inner, double start, double end) {
    // Produces a message such as "backward segment 3 [t_start, t_end]: inner". The bounds are
    // printed in integration order, so a backward segment shows its later node first.
    std::string message = forward ? "forward" : "backward";
    message += " segment ";
    message += std::to_string(segment);
    message += " [";
    message += positional_decimal(start);
    message += ", ";
    message += positional_decimal(end);
    message += "]: ";
    message += inner.display();
    // The error is always reported as an integration failure under the model's display name,
    // whatever kind the inner error was.
    return CoreError::integration_failed(Model::display_name, std::move(message));
}

namespace {

// Start and end node of segment i in integration order.
template <class Leg>
std::pair<double, double> segment_bounds(const Leg& leg, std::size_t i, bool forward) {
    // A backward segment starts at its later node t[i+1] and ends at t[i]. Segment i uses control
    // row i in both directions.
    return forward ? std::pair{leg.time_grid[i], leg.time_grid[i + 1]}
                   : std::pair{leg.time_grid[i + 1], leg.time_grid[i]};
}

// ---------------------------------------------------------------------------
// Mismatch

template <class Leg>
Result<typename Leg::State> segment_step(const Leg& leg, std::size_t i, const typename Leg::State& state,
                                         bool forward) {
    using Model = typename Leg::ModelType;
    const auto [start, end] = segment_bounds(leg, i, forward);
    ModelProblem<Model> problem;
    problem.initial_time = start;
    problem.final_time = end;
    problem.initial_state = state;
    problem.parameters = leg.segment_parameters(i);
    auto result = propagate_interval(Model{}, problem, leg.options);
    // Failures are wrapped with the direction, index and bounds of the segment so batch callers
    // can locate them.
    if (!result.ok()) return segment_error<Model>(forward, i, std::move(result).error(), start, end);
    return result.value().final_state;
}

template <class Leg>
Result<std::vector<double>> mismatch(const Leg& leg) {
    const std::size_t segments = leg.segment_count();
    const std::size_t k = static_cast<std::size_t>(leg.forward_segment_count);
    typename Leg::State forward_state = leg.initial_state;
    // With k = 0 this loop does nothing, and the forward state stays the initial state.
    for (std::size_t i = 0; i < k; ++i) {
        ORVIK_TRY(forward_state, segment_step(leg, i, forward_state, true));
    }
    typename Leg::State backward_state = leg.final_state;
    // The `i-- > k` form visits segments-1 down to k and stops cleanly even when k is 0, without
    // unsigned wrap-around.
    for (std::size_t i = segments; i-- > k;) {
        ORVIK_TRY(backward_state, segment_step(leg, i, backward_state, false));
    }
    std::vector<double> out(Leg::n);
    // The result is forward minus backward for every component, including the last component,
    // which is mass in the seven-value models.
    for (std::size_t j = 0; j < Leg::n; ++j) out[j] = forward_state[j] - backward_state[j];
    return out;
}

// ---------------------------------------------------------------------------
// State history

// The model's right-hand side in reversed time s = T - t: dy/ds = -f(T - s, y),
// keeping the first failure in the slot like the forward adapters.
template <class Model>
class ZohRhsBackward {
public:
    using State = typename Model::State;
    using Parameters = typename Model::Parameters;
    // start_time is the later node of the segment, which reversed time s = 0 maps to. The
    // parameters and the slot are held by pointer, so both must outlive the functor.
    ZohRhsBackward(double start_time, const Parameters& parameters, FirstErrorSlot& slot)
        : start_time_(start_time), parameters_(&parameters), slot_(&slot) {}

    void operator()(double s, const State& y, State& dy) const {
        // Once a failure is stored, every later call returns NaN without calling the model again.
        if (slot_->has_error()) {
            dy.fill(std::numeric_limits<double>::quiet_NaN());
            return;
        }
        // Here t = T - s, so s increasing walks backward in t from the segment's later node.
        auto derivative = Model::rhs(start_time_ - s, y, *parameters_);
        if (!derivative.ok()) {
            slot_->store(std::move(derivative).error());
            dy.fill(std::numeric_limits<double>::quiet_NaN());
            return;
        }
        dy = derivative.value();
        // The sign flips because dt/ds = -1.
        for (double& v : dy) v = -v;
        // A model that succeeds but returns a non-finite derivative is recorded as an integration
        // failure, and NaN is returned to the integrator.
        if (!all_finite(dy)) {
            slot_->store(CoreError::integration_failed(Model::display_name,
                                                       "right-hand side returned a non-finite derivative"));
            dy.fill(std::numeric_limits<double>::quiet_NaN());
        }
    }

private:
    double start_time_;
    const Parameters* parameters_;
    FirstErrorSlot* slot_;
};

// One integration from t0 to t1 with the states at the requested times (already
// validated, strictly monotone from t0 toward t1). Each requested time is served
// from the step that contains it; a time the integrator reached gives that state.
template <class Model, class Rhs>
Result<std::vector<typename Model::State>> propagate_adaptive_dense(Rhs& rhs, double t0,
                                                                    const typename Model::State& y0, double t1,
                                                                    const IntegrationOptions& options,
                                                                    std::span<const double> times,
                                                                    FirstErrorSlot& slot) {
    using State = typename Model::State;
    std::vector<State> samples;
    samples.reserve(times.size());
    // A zero-length interval returns just the initial state as a single sample, whatever number of
    // times was requested.
    if (t0 == t1) {
        samples.push_back(y0);
        return samples;
    }
    Dop853Settings settings = detail::dop853_settings(options);
    // Dense output lets requested times that fall inside a step be interpolated rather than
    // forcing steps onto them.
    settings.dense_output = true;
    const double direction = t1 > t0 ? 1.0 : -1.0;
    std::size_t next = 0;
    // The callback receives each step's end time, state and interpolant, which may be null. It
    // serves every pending time equal to t from the state itself, serves every time strictly
    // before t in the integration direction from the interpolant, and stops at the first time
    // beyond t. For example, going forward with t = 2, a request of 1.5 is interpolated and a
    // request of 2.5 waits for a later step.
    auto observe = [&](double t, const State& y, const Dop853Dense<State>* dense) {
        while (next < times.size()) {
            const double requested = times[next];
            if (requested == t) {
                samples.push_back(y);
            } else if (dense != nullptr && direction * (requested - t) < 0.0) {
                State value;
                dense->evaluate(requested, value);
                samples.push_back(value);
            } else {
                break;
            }
            ++next;
        }
    };
    Dop853Counters counters;
    std::optional<Dop853Failure> failure = dop853_integrate(rhs, t0, y0, t1, settings, observe, counters);
    // A stored right-hand-side error wins over the integrator's failure, because the NaN it
    // injected would otherwise surface only as a solver error.
    if (std::optional<CoreError> stored = slot.take()) return std::move(*stored);
    if (failure) return solver_error(Model{}, *failure);
    // Interpolated samples are checked as well as step states, and the first non-finite one fails
    // the whole segment.
    for (const State& sample : samples) {
        ORVIK_CHECK(check_final_state_finite(Model::display_name, sample));
    }
    return samples;
}

// Sample times of a segment from ts to te: ts + ((te - ts) j) / (S - 1), the
// last one te itself.
void sample_times(double ts, double te, std::vector<double>& times) {
    // The count is at least two, because zoh_leg_state_history refuses fewer, so the divisor is
    // never zero.
    const std::size_t count = times.size();
    const double span = te - ts;
    const double divisor = static_cast<double>(count - 1);
    // For example, ts = 0, te = 1 and three samples give 0, 0.5 and 1. When ts > te the span is
    // negative and the times descend.
    for (std::size_t j = 0; j + 1 < count; ++j) times[j] = ts + (span * static_cast<double>(j)) / divisor;
    // The last time is set exactly to te, so rounding cannot leave it short of the integration
    // end.
    times[count - 1] = te;
}

template <class Leg>
Result<std::vector<typename Leg::State>> sample_segment(const Leg& leg, std::size_t i,
                                                        const typename Leg::State& state, bool forward,
                                                        std::uint64_t samples_per_segment) {
    using Model = typename Leg::ModelType;
    using State = typename Leg::State;
    const auto [start, end] = segment_bounds(leg, i, forward);
    const typename Leg::Parameters parameters = leg.segment_parameters(i);
    std::vector<double> times;
    try {
        // An oversized count can throw on resize; both exceptions become an invalid-argument error
        // instead of escaping.
        times.resize(static_cast<std::size_t>(samples_per_segment));
    } catch (const std::bad_alloc&) {
        return CoreError::invalid_argument("samples_per_segment", "is too large to allocate");
    } catch (const std::length_error&) {
        return CoreError::invalid_argument("samples_per_segment", "is too large to allocate");
    }
    sample_times(start, end, times);
    FirstErrorSlot slot;
    Result<std::vector<State>> samples = std::vector<State>{};
    if (forward) {
        ModelProblem<Model> problem;
        problem.initial_time = start;
        problem.final_time = end;
        problem.initial_state = state;
        problem.parameters = parameters;
        // The forward path uses the model's own request validation and the shared right-hand-side
        // closure.
        ORVIK_CHECK(validate_request(Model{}, problem, leg.options));
        ORVIK_CHECK(validate_evaluation_times(times, start, end));
        const Model model{};
        auto rhs = ode_rhs_closure(model, problem.parameters, slot);
        samples = propagate_adaptive_dense<Model>(rhs, start, state, end, leg.options, times, slot);
    } else {
        // The backward path integrates in reversed time from 0 to start - end, which is positive
        // because start is the later node. The checks here are performed by hand, since the
        // reversed problem is not a ModelProblem.
        const double duration = start - end;
        if (!std::isfinite(duration)) return CoreError::non_finite("final_time");
        ORVIK_CHECK(require_finite(state, "initial_state"));
        ORVIK_CHECK(require_finite(parameters, "parameters"));
        ORVIK_CHECK(validate_integration_options(leg.options));
        ORVIK_CHECK(Model::validate(start, state, parameters));
        // The times are mapped to s = start - t. For example, start 10 and end 8 with times 10, 9,
        // 8 give 0, 1, 2. Samples still come back in the order of the original descending times.
        for (double& t : times) t = start - t;
        ORVIK_CHECK(validate_evaluation_times(times, 0.0, duration));
        ZohRhsBackward<Model> rhs(start, parameters, slot);
        samples = propagate_adaptive_dense<Model>(rhs, 0.0, state, duration, leg.options, times, slot);
    }
    // An empty sample list is turned into an explicit failure, because the caller reads the last
    // sample as the next segment's start state.
    if (samples.ok() && samples.value().empty())
        return CoreError::integration_failed(Model::display_name, "dense propagation returned no samples");
    return samples;
}

template <class Leg>
Result<ZohHalfHistory> history_half(const Leg& leg, bool forward, std::uint64_t samples_per_segment) {
    using Model = typename Leg::ModelType;
    const std::size_t segments = leg.segment_count();
    const std::size_t k = static_cast<std::size_t>(leg.forward_segment_count);
    // The forward half covers k segments and the backward half covers segments - k.
    const std::size_t count = forward ? k : segments - k;
    ZohHalfHistory out;
    out.reserve(count);
    typename Leg::State state = forward ? leg.initial_state : leg.final_state;
    for (std::size_t step = 0; step < count; ++step) {
        // Backward steps visit segment n-1 first and segment k last.
        const std::size_t i = forward ? step : segments - 1 - step;
        // Errors from sample_segment already carry no segment context, so it is added once here.
        auto samples = sample_segment(leg, i, state, forward, samples_per_segment);
        if (!samples.ok()) {
            const auto [start, end] = segment_bounds(leg, i, forward);
            return segment_error<Model>(forward, i, std::move(samples).error(), start, end);
        }
        const auto& values = samples.value();
        std::vector<std::vector<double>> entry;
        entry.reserve(values.size());
        for (const auto& v : values) entry.emplace_back(v.begin(), v.end());
        out.push_back(std::move(entry));
        // The last sample is the segment's end node, because the last requested time equals the
        // end. It seeds the next segment in integration order.
        state = values.back();
    }
    return out;
}

template <class Leg>
Result<ZohLegHistory> history(const Leg& leg, std::uint64_t samples_per_segment) {
    // The forward half is sampled first; if it fails, the backward half is never integrated.
    ORVIK_TRY(ZohHalfHistory forward, history_half(leg, true, samples_per_segment));
    ORVIK_TRY(ZohHalfHistory backward, history_half(leg, false, samples_per_segment));
    return ZohLegHistory{std::move(forward), std::move(backward)};
}

// ---------------------------------------------------------------------------
// Segment sensitivities

template <class Leg>
using SensitivityOf = ZohSegmentSensitivity<Leg::n, Leg::c>;

}  // namespace

// S0 = [I | 0] and the control seeds through each segment of a half, in
// integration order.
template <class Leg>
Result<std::vector<ZohSegmentSensitivity<Leg::n, Leg::c>>> zoh_leg_sensitivities(const Leg& leg, bool forward) {
    using Model = typename Leg::ModelType;
    constexpr std::size_t n = Leg::n;
    constexpr std::size_t c = Leg::c;
    constexpr std::size_t p = Leg::p;
    // The augmented sensitivity has m = n + c columns: the n state columns followed by the c
    // control columns.
    constexpr std::size_t m = n + c;
    const std::size_t segments = leg.segment_count();
    const std::size_t k = static_cast<std::size_t>(leg.forward_segment_count);
    const std::size_t count = forward ? k : segments - k;
    std::vector<SensitivityOf<Leg>> out;
    // A half with no segments, for example the forward half when k = 0, yields an empty list.
    if (count == 0) return out;
    out.reserve(count);

    // S0 = [I | 0]; the seeds select the control parameters.
    std::array<double, n * m> initial{};
    for (std::size_t r = 0; r < n; ++r) initial[r * m + r] = 1.0;
    std::array<double, p * m> seeds{};
    // Seed row l selects control column n + l. Rows c .. p-1 stay zero, so parameters after the
    // controls get no sensitivity.
    for (std::size_t l = 0; l < c; ++l) seeds[l * m + n + l] = 1.0;

    typename Leg::State state = forward ? leg.initial_state : leg.final_state;
    for (std::size_t step = 0; step < count; ++step) {
        const std::size_t i = forward ? step : segments - 1 - step;
        const auto [start, end] = segment_bounds(leg, i, forward);
        ModelProblem<Model> problem;
        problem.initial_time = start;
        problem.final_time = end;
        problem.initial_state = state;
        problem.parameters = leg.segment_parameters(i);
        // The same identity start and seeds are reused for every segment. Each record is therefore
        // relative to its own segment start, and jacobian does the chaining.
        auto propagated = propagate_variational<Model, m>(Model{}, problem, leg.options, initial, seeds);
        if (!propagated.ok()) return segment_error<Model>(forward, i, std::move(propagated).error(), start, end);
        const AugmentedState<n, m>& y = propagated.value().final_state;
        // The model's derivative at the segment end, on the propagated state, feeds the time-grid
        // columns. For a backward segment, end is the earlier node.
        auto end_rhs = Model::rhs(end, y.state, problem.parameters);
        if (!end_rhs.ok()) return segment_error<Model>(forward, i, std::move(end_rhs).error(), start, end);
        SensitivityOf<Leg> record;
        for (std::size_t r = 0; r < n; ++r) {
            // The n x m augmented block is split into the n x n state transition and the n x c
            // control sensitivity, both row-major.
            for (std::size_t j = 0; j < n; ++j) record.state_transition[r * n + j] = y.sensitivities[r * m + j];
            for (std::size_t j = 0; j < c; ++j)
                record.control_sensitivity[r * c + j] = y.sensitivities[r * m + n + j];
        }
        record.end_rhs = end_rhs.value();
        out.push_back(record);
        // The propagated state becomes the start of the next segment in integration order.
        state = y.state;
    }
    return out;
}

namespace {

// ---------------------------------------------------------------------------
// Mismatch Jacobian

template <std::size_t N>
using Square = std::array<double, N * N>;

template <std::size_t N>
Square<N> identity() {
    Square<N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i * N + i] = 1.0;
    return out;
}

// Row-major (N x K) times (K x C); each entry summed over the inner index in
// increasing order from zero.
template <std::size_t N, std::size_t K, std::size_t C>
std::array<double, N * C> multiply(const std::array<double, N * K>& a, const std::array<double, K * C>& b) {
    // The sum is accumulated in a fixed order, so results are reproducible to the last bit.
    std::array<double, N * C> out{};
    for (std::size_t r = 0; r < N; ++r) {
        for (std::size_t j = 0; j < C; ++j) {
            double sum = 0.0;
            for (std::size_t q = 0; q < K; ++q) sum += a[r * K + q] * b[q * C + j];
            out[r * C + j] = sum;
        }
    }
    return out;
}

template <std::size_t N>
std::array<double, N> multiply_vector(const Square<N>& a, const std::array<double, N>& v) {
    // The vector is treated as an N x 1 matrix.
    return multiply<N, N, 1>(a, v);
}

// Columns c i .. c i + c - 1 set to scale times the N x C matrix.
template <std::size_t N, std::size_t C>
void scatter_control_columns(std::vector<std::vector<double>>& block, std::size_t segment, double scale,
                             const std::array<double, N * C>& values) {
    // Entries are overwritten, not added. The forward half writes segments 0 .. k-1 and the
    // backward half writes k .. n-1, so the columns never overlap.
    for (std::size_t r = 0; r < N; ++r) {
        for (std::size_t l = 0; l < C; ++l) block[r][C * segment + l] = scale * values[r * C + l];
    }
}

// Column j += scale times v.
template <std::size_t N>
void accumulate_scaled_column(std::vector<std::vector<double>>& block, std::size_t column, double scale,
                              const std::array<double, N>& v) {
    // The time-grid block is added to rather than overwritten, because node k receives
    // contributions from both halves.
    for (std::size_t r = 0; r < N; ++r) {
        const double term = scale * v[r];
        block[r][column] = block[r][column] + term;
    }
}

template <std::size_t N>
std::vector<std::vector<double>> rows_of(const Square<N>& m, double scale) {
    std::vector<std::vector<double>> out(N, std::vector<double>(N));
    for (std::size_t r = 0; r < N; ++r) {
        // scale only chooses the sign: exactly 1.0 copies the matrix, and any other value negates
        // it.
        for (std::size_t j = 0; j < N; ++j) out[r][j] = scale == 1.0 ? m[r * N + j] : -m[r * N + j];
    }
    return out;
}

template <class Leg>
Result<ZohLegJacobian> jacobian(const Leg& leg) {
    constexpr std::size_t n = Leg::n;
    constexpr std::size_t c = Leg::c;
    using Vector = std::array<double, n>;
    const std::size_t segments = leg.segment_count();
    const std::size_t k = static_cast<std::size_t>(leg.forward_segment_count);

    ZohLegJacobian out;
    // The control block has one column per control of each segment. The time-grid block has one
    // column per grid node, segments + 1 in all.
    out.control_block.assign(n, std::vector<double>(c * segments, 0.0));
    out.time_grid_block.assign(n, std::vector<double>(segments + 1, 0.0));

    // Forward half: P_k = I, P_i = P_(i+1) Phi_i.
    ORVIK_TRY(const auto forward, zoh_leg_sensitivities(leg, true));
    // chain[i] carries a perturbation at the start of forward segment i to the meeting point. For
    // example, with k = 2, chain[2] = I, chain[1] = Phi_1 and chain[0] = Phi_1 Phi_0.
    std::vector<Square<n>> chain(k + 1);
    chain[k] = identity<n>();
    for (std::size_t i = k; i-- > 0;) chain[i] = multiply<n, n, n>(chain[i + 1], forward[i].state_transition);
    out.initial_block = rows_of<n>(chain[0], 1.0);
    for (std::size_t i = 0; i < k; ++i) {
        // The controls of segment i act at that segment's end, so they reach the meeting point
        // through chain[i+1].
        scatter_control_columns<n, c>(out.control_block, i, 1.0,
                                      multiply<n, n, c>(chain[i + 1], forward[i].control_sensitivity));
    }
    // Node 0 gets minus segment 0's end derivative carried by chain[1]. Node k gets plus the last
    // forward segment's end derivative, since chain[k] = I. Each interior node j gets segment
    // j-1's end derivative carried through segment j, minus segment j's own end derivative, all
    // carried by chain[j+1].
    if (k >= 1) {
        accumulate_scaled_column<n>(out.time_grid_block, 0, -1.0,
                                    multiply_vector<n>(chain[1], forward[0].end_rhs));
        accumulate_scaled_column<n>(out.time_grid_block, k, 1.0,
                                    multiply_vector<n>(chain[k], forward[k - 1].end_rhs));
        for (std::size_t j = 1; j < k; ++j) {
            Vector carried = multiply_vector<n>(forward[j].state_transition, forward[j - 1].end_rhs);
            for (std::size_t r = 0; r < n; ++r) carried[r] = carried[r] - forward[j].end_rhs[r];
            accumulate_scaled_column<n>(out.time_grid_block, j, 1.0, multiply_vector<n>(chain[j + 1], carried));
        }
    }

    // Backward half: records in integration order, segment i at N - 1 - i;
    // R_k = I, R_(i+1) = R_i Psi_i.
    ORVIK_TRY(const auto backward, zoh_leg_sensitivities(leg, false));
    // Backward records are stored in integration order, segment n-1 first, so segment i sits at
    // index segments-1-i.
    auto record = [&](std::size_t i) -> const SensitivityOf<Leg>& { return backward[segments - 1 - i]; };
    // back_chain[i-k] carries a perturbation of the backward state at node i to the meeting point.
    // For example, with 4 segments and k = 1, it holds I, Psi_1, Psi_1 Psi_2 and Psi_1 Psi_2
    // Psi_3.
    std::vector<Square<n>> back_chain(segments - k + 1);  // R_i at i - k
    back_chain[0] = identity<n>();
    for (std::size_t i = k; i < segments; ++i)
        back_chain[i + 1 - k] = multiply<n, n, n>(back_chain[i - k], record(i).state_transition);
    // The final-state block is negated because the backward half is subtracted in the mismatch.
    out.final_block = rows_of<n>(back_chain[segments - k], -1.0);
    for (std::size_t i = segments; i-- > k;) {
        // The sign is negative for the same reason. Segment i's controls reach the meeting point
        // through R_i.
        scatter_control_columns<n, c>(out.control_block, i, -1.0,
                                      multiply<n, n, c>(back_chain[i - k], record(i).control_sensitivity));
    }
    // Node segments takes the last segment's end derivative through R_last, and node k takes minus
    // record(k)'s end derivative through R_k = I. Interior nodes j in k+1 .. last mirror the
    // forward rule, with the sign negated.
    if (k < segments) {
        const std::size_t last = segments - 1;
        accumulate_scaled_column<n>(out.time_grid_block, segments, 1.0,
                                    multiply_vector<n>(back_chain[last - k], record(last).end_rhs));
        accumulate_scaled_column<n>(out.time_grid_block, k, -1.0,
                                    multiply_vector<n>(back_chain[0], record(k).end_rhs));
        for (std::size_t j = last; j > k; --j) {
            Vector carried = multiply_vector<n>(record(j - 1).state_transition, record(j).end_rhs);
            for (std::size_t r = 0; r < n; ++r) carried[r] = carried[r] - record(j - 1).end_rhs[r];
            accumulate_scaled_column<n>(out.time_grid_block, j, -1.0,
                                        multiply_vector<n>(back_chain[j - 1 - k], carried));
        }
    }

    // Non-finite entries in the control or time-grid blocks are reported as an overflow.
    ORVIK_CHECK(require_finite(out.control_block, "ZOH leg control Jacobian", CoreError::overflow));
    ORVIK_CHECK(require_finite(out.time_grid_block, "ZOH leg time-grid Jacobian", CoreError::overflow));
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public entry points

Result<ZohLeg> new_zoh_leg_kepler(const std::array<double, 7>& initial_state,
                                  std::vector<std::array<double, 4>> controls,
                                  const std::array<double, 7>& final_state, std::vector<double> time_grid,
                                  const std::array<double, 1>& constants, double cut,
                                  const IntegrationOptions& options) {
    return build_leg<ZohKeplerLeg>(initial_state, std::move(controls), final_state, std::move(time_grid),
                                   constants, cut, options);
}

Result<ZohLeg> new_zoh_leg_cr3bp(const std::array<double, 7>& initial_state,
                                 std::vector<std::array<double, 4>> controls,
                                 const std::array<double, 7>& final_state, std::vector<double> time_grid,
                                 const std::array<double, 2>& constants, double cut,
                                 const IntegrationOptions& options) {
    return build_leg<ZohCr3bpLeg>(initial_state, std::move(controls), final_state, std::move(time_grid), constants,
                                  cut, options);
}

Result<ZohLeg> new_zoh_leg_equinoctial(const std::array<double, 7>& initial_state,
                                       std::vector<std::array<double, 4>> controls,
                                       const std::array<double, 7>& final_state, std::vector<double> time_grid,
                                       const std::array<double, 1>& constants, double cut,
                                       const IntegrationOptions& options) {
    return build_leg<ZohEquinoctialLeg>(initial_state, std::move(controls), final_state, std::move(time_grid),
                                        constants, cut, options);
}

Result<ZohLeg> new_zoh_leg_solar_sail(const std::array<double, 6>& initial_state,
                                      std::vector<std::array<double, 2>> controls,
                                      const std::array<double, 6>& final_state, std::vector<double> time_grid,
                                      const std::array<double, 1>& constants, double cut,
                                      const IntegrationOptions& options) {
    return build_leg<ZohSolarSailLeg>(initial_state, std::move(controls), final_state, std::move(time_grid),
                                      constants, cut, options);
}

// The copy is made of whichever model's leg the variant holds. Shrinking the grid and control
// vectors leaves the copy without spare capacity.
ZohLeg zoh_leg_clone(const ZohLeg& leg) {
    return std::visit(
        [](const auto& source) {
            auto copy = source;
            copy.time_grid.shrink_to_fit();
            copy.controls.shrink_to_fit();
            return ZohLeg{std::move(copy)};
        },
        leg.data);
}

// These explicit instantiations give the four models' versions of this non-inline template
// definitions that other translation units can link against.
template CoreError segment_error<ZohKeplerDynamics>(bool, std::size_t, CoreError, double, double);
template CoreError segment_error<ZohCr3bpDynamics>(bool, std::size_t, CoreError, double, double);
template CoreError segment_error<ZohEquinoctialDynamics>(bool, std::size_t, CoreError, double, double);
template CoreError segment_error<ZohSolarSailDynamics>(bool, std::size_t, CoreError, double, double);

Result<std::vector<double>> zoh_leg_mismatch_constraints(const ZohLeg& leg) {
    return std::visit([](const auto& l) { return mismatch(l); }, leg.data);
}

Result<ZohLegHistory> zoh_leg_state_history(const ZohLeg& leg, std::uint64_t samples_per_segment) {
    // Two samples are the minimum, because sample_times divides by the count minus one.
    if (samples_per_segment < 2) return CoreError::invalid_argument("samples_per_segment", "must be at least two");
    // A sample count whose history cannot be held is refused before anything
    // is integrated. The history keeps every sample of every segment as its
    // own vector of n doubles; the segment being sampled also needs its sample
    // times and states.
    const std::size_t n = leg.state_dimension();
    // Each kept sample costs its vector object, rounded up to whole doubles, plus n doubles. For
    // example, with a 24-byte vector object and n = 7, that is 3 + 7 = 10 doubles.
    const std::size_t per_sample = (sizeof(std::vector<double>) + sizeof(double) - 1) / sizeof(double) + n;
    const std::size_t max = std::numeric_limits<std::size_t>::max();
    const std::size_t segments = leg.segment_count();
    // This bound guarantees that segments * per_sample + (n + 1) cannot overflow size_t. The extra
    // n + 1 covers the state and the sample time of the segment being sampled.
    bool fits = segments <= (max - (n + 1)) / per_sample;
    const std::size_t doubles_per_count = fits ? segments * per_sample + (n + 1) : 0;
    // doubles_per_count is zero only when fits is already false, and && short-circuits, so the
    // division never divides by zero.
    fits = fits && samples_per_segment <= max / doubles_per_count;
    if (fits) {
        try {
            std::vector<double> probe;
            // The probe only tests whether the allocator can supply the whole history at once. It
            // is released at the end of the try block.
            probe.reserve(static_cast<std::size_t>(samples_per_segment) * doubles_per_count);
        } catch (const std::bad_alloc&) {
            fits = false;
        } catch (const std::length_error&) {
            fits = false;
        }
    }
    if (!fits) return CoreError::invalid_argument("samples_per_segment", "is too large to allocate");
    return std::visit([&](const auto& l) { return history(l, samples_per_segment); }, leg.data);
}

Result<ZohLegJacobian> zoh_leg_mismatch_jacobian(const ZohLeg& leg) {
    return std::visit([](const auto& l) { return jacobian(l); }, leg.data);
}

Result<std::vector<std::vector<double>>> zoh_leg_mismatch_constraints_batch(std::span<const ZohLeg> legs,
                                                                            std::uint64_t workers) {
    // Each leg i is evaluated with the single-leg function; how workers and errors are combined is
    // left to run_batch.
    return run_batch<std::vector<double>>(legs.size(), workers,
                                          [&](std::size_t i) { return zoh_leg_mismatch_constraints(legs[i]); });
}

Result<std::vector<ZohLegHistory>> zoh_leg_state_history_batch(std::span<const ZohLeg> legs,
                                                               std::uint64_t samples_per_segment,
                                                               std::uint64_t workers) {
    return run_batch<ZohLegHistory>(legs.size(), workers, [&](std::size_t i) {
        return zoh_leg_state_history(legs[i], samples_per_segment);
    });
}

Result<std::vector<ZohLegJacobian>> zoh_leg_mismatch_jacobian_batch(std::span<const ZohLeg> legs,
                                                                    std::uint64_t workers) {
    return run_batch<ZohLegJacobian>(legs.size(), workers,
                                     [&](std::size_t i) { return zoh_leg_mismatch_jacobian(legs[i]); });
}

// The instantiations cover three seven-state, four-control models and the six-state, two-control
// sail model, matching the Jacobian's use of Leg::n and Leg::c.
template Result<std::vector<ZohSegmentSensitivity<7, 4>>> zoh_leg_sensitivities(const ZohKeplerLeg&, bool);
template Result<std::vector<ZohSegmentSensitivity<7, 4>>> zoh_leg_sensitivities(const ZohCr3bpLeg&, bool);
template Result<std::vector<ZohSegmentSensitivity<7, 4>>> zoh_leg_sensitivities(const ZohEquinoctialLeg&, bool);
template Result<std::vector<ZohSegmentSensitivity<6, 2>>> zoh_leg_sensitivities(const ZohSolarSailLeg&, bool);

}  // namespace orvik
