// Taylor-series propagation of one interval: the step loop shared by every
// model that supplies a coefficient generator.
//
// Each step generates the Taylor coefficients of the trajectory through the
// current state by recurrences on the equations of motion, takes a step whose
// length comes from the last two coefficients, and sums the series by Horner's
// rule. The order is fixed for a whole propagation, from the tolerances, and no
// step is ever rejected.
//
// The coefficient table holds one row per state component (x, y, z, vx, vy,
// vz); entry k of a row is the coefficient of s^k, s the time since the start
// of the step. Everything lives on the stack; only error texts allocate.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "../../error.hpp"
#include "../../math/linalg.hpp"
#include "../clock.hpp"
#include "../problem.hpp"
#include "series.hpp"

namespace orvik {

using TaylorTable = std::array<std::array<double, TAYLOR_CAPACITY>, 6>;

// The expansion order for the tolerances: ceil(-ln(min(rtol, atol)) / 2) + 1,
// kept within [8, 24] (15 for tolerances of 1e-12).
std::uint64_t taylor_order(double relative_tolerance, double absolute_tolerance);

// The unsigned step length 0.75 min(A^(-1/(p-1)), B^(-1/p)), with A and B the
// largest weighted magnitudes of the coefficients of orders p - 1 and p
// (weights atol + rtol max(|x_j|, 1)); +inf when both are zero. NaN when a
// coefficient is NaN or the order is below 2.
double taylor_step_size(const TaylorTable& table, const Vec6& state, std::uint64_t order,
                        double relative_tolerance, double absolute_tolerance);

namespace taylor_detail {

inline std::size_t clamp_order(std::uint64_t order) {
    return static_cast<std::size_t>(std::min(order, TAYLOR_MAX_ORDER));
}

inline void start_table(const Vec6& state, TaylorTable& table) {
    std::memset(&table, 0, sizeof table);
    for (std::size_t j = 0; j < 6; ++j) table[j][0] = state[j];
}

// Entry i + 1 of each row from the order-i velocities and accelerations.
inline void integrate_entries(TaylorTable& table, std::size_t i, double ax, double ay, double az) {
    const double next = static_cast<double>(i + 1);
    for (std::size_t axis = 0; axis < 3; ++axis) table[axis][i + 1] = table[axis + 3][i] / next;
    table[3][i + 1] = ax / next;
    table[4][i + 1] = ay / next;
    table[5][i + 1] = az / next;
}

// The smaller of h and a cap; a NaN h stays NaN.
inline double capped(double h, double cap) { return cap < h ? cap : h; }

// The Horner sums of the six rows at h (orders `order` down to 0), each step
// one fused multiply-add.
void horner_rows(const TaylorTable& table, std::size_t order, double h, Vec6& x);

}  // namespace taylor_detail

// Propagates the problem from its initial to its final time (either order)
// with the coefficients of `generate`, which fills coefficients 0 ... order of
// the trajectory through (time, state) after running the model's own check
// there:
//   Status generate(const Vec6& state, const Parameters& parameters,
//                   std::uint64_t order, TaylorTable& table, double time)
// `Model` supplies the display name and the check run after every step.
//   Status resolved(double time, const Vec6& state, const Parameters& parameters)
// refuses a state nearer a body than the coordinates resolve; it runs at the
// initial state of a non-empty interval and after the model check of every
// step, so a trajectory that falls into a body ends there with its error
// instead of coming back with a meaningless state.
// Request and model-check errors are returned unchanged; the integrator's own
// failures are IntegrationFailed with the model's display name and one of
// "maximum step count exceeded", "Taylor step size underflow",
// "propagation produced a non-finite state". The result carries the requested
// final time, `evaluations` = the order times the number of steps, and no
// rejected steps.
template <DynamicsModel Model, class Generator, class Resolved>
Result<PropagationResult<6>> taylor_propagate(const PropagationProblem<6, Model::parameter_size>& problem,
                                              const IntegrationOptions& options, Generator generate,
                                              Resolved resolved) {
    const Model model{};
    ORVIK_CHECK(validate_propagation_problem(model, problem, options));

    const double final_time = problem.final_time;
    Vec6 x = problem.initial_state;
    const double direction = final_time - problem.initial_time < 0.0 ? -1.0 : 1.0;
    const std::uint64_t order = taylor_order(options.relative_tolerance, options.absolute_tolerance);
    const std::size_t p = static_cast<std::size_t>(order);

    PropagationResult<6> result;
    result.final_time = final_time;
    if (direction * (final_time - problem.initial_time) <= 0.0) {
        result.final_state = x;
        return result;
    }

    ORVIK_CHECK(resolved(problem.initial_time, x, problem.parameters));

    // The clock carries the rounding of each t + h (clock.hpp), so the steps
    // are those of the step rule, the state is summed over exactly those
    // steps, and the interval integrated is final_time - initial_time to the
    // rounding of the last step alone, however far from zero the times lie.
    // clock.high, the double nearest the clock, is the time of the state.
    CompensatedClock clock{problem.initial_time, 0.0};
    std::uint64_t steps = 0;
    std::uint64_t order_sum = 0;
    TaylorTable table;
    for (;;) {
        if (steps == options.maximum_steps)
            return CoreError::integration_failed(model.name(), "maximum step count exceeded");
        const double t = clock.high;
        ORVIK_CHECK(generate(x, problem.parameters, order, table, t));

        double h = taylor_step_size(table, x, order, options.relative_tolerance, options.absolute_tolerance);
        if (steps == 0 && options.initial_step) h = taylor_detail::capped(h, *options.initial_step);
        if (options.maximum_step) h = taylor_detail::capped(h, *options.maximum_step);
        // The step that covers the rest of the interval is the last one and
        // ends on the final time itself. The rest may be below an ulp of t
        // when the previous step stopped just short of the final time; such a
        // step is still a real one, so t + h == t fails only the others.
        const double remaining = std::fabs(clock.until(final_time));
        const bool last = !(h < remaining);
        h = taylor_detail::capped(h, remaining);
        h = direction * h;
        if (!std::isfinite(h) || h == 0.0 || (!last && t + h == t))
            return CoreError::integration_failed(model.name(), "Taylor step size underflow");

        order_sum += order;
        taylor_detail::horner_rows(table, p, h, x);
        clock = clock.after(h, last, final_time);
        if (!all_finite(x))
            return CoreError::integration_failed(model.name(), "propagation produced a non-finite state");
        ORVIK_CHECK(model.validate(clock.high, x, problem.parameters));
        ORVIK_CHECK(resolved(clock.high, x, problem.parameters));
        ++steps;
        // A step below the rest may still leave none of it once rounded.
        if (last || !(direction * clock.until(final_time) > 0.0)) break;
    }
    result.final_state = x;
    result.evaluations = order_sum;
    result.accepted_steps = steps;
    result.rejected_steps = 0;
    return result;
}

}  // namespace orvik
