// The hand-over between the two forms of the transition matrix (matrix_hand_over.hpp): Reynolds'
// matrix where the difference form's cannot serve, in double and in quad, of the arc's final state
// and of each final state a closed form resolves; and the difference form's matrix where Reynolds'
// does not pass. The forms' own matrices and estimates stay in their files (difference_matrix.cpp,
// reynolds.cpp); what is taken here is the order in which one form's failure passes to the other.
#include "matrix_hand_over.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "../../math/finite.hpp"
#include "../../math/quad.hpp"
#include "closed_forms.hpp"
#include "difference_matrix.hpp"
#include "reynolds_form.hpp"

namespace orvik::transition {

namespace {

// |1 - e^2| below which Reynolds' matrix of the double-precision state is not taken in the
// near-parabolic band of the states (handed_over_state_matrix): the quad path serves.
constexpr double LAGRANGIAN_STM_REFUSAL_BAND = 7e-6;

// |1 - e^2| = 2 |energy| h^2 / mu^2, without forming the eccentricity.
double one_minus_e_squared_magnitude(const Vec6& state, double energy, double mu) {
    const double hx = state[1] * state[5] - state[2] * state[4];
    const double hy = state[2] * state[3] - state[0] * state[5];
    const double hz = state[0] * state[4] - state[1] * state[3];
    return (2.0 * std::fabs(energy) / mu) * (((hx * hx + hy * hy) + hz * hz) / mu);
}

// Reynolds' matrix of the arc from its final state in quad (universal variables, extended_universal),
// where neither the difference form's partials nor Reynolds' matrix of the double-precision final
// state pass: first Reynolds' matrix in double of that state rounded to double, then in quad.
// Unresolved with `reason` where neither passes; universal variables' state in quad is then kept in
// `kept` where it is resolved, for resolved_end_matrix.
Status extended_matrix(const Vec6& state, double time, double mu, double length, Mat6& stm, const char* reason,
                       std::optional<closed_form::ExtendedState>& kept) {
    auto unresolved = [&] { return CoreError::unresolved("state_transition_matrix_lagrangian", reason); };
    auto extended = closed_form::extended_universal(state, time, mu);
    if (!extended.ok()) return unresolved();
    const double state_error = extended->error.relative();
    if (!(state_error <= closed_form::ACCEPTED_ESTIMATE)) return unresolved();
    Vec6 rounded{};
    for (std::size_t i = 0; i < 6; ++i) rounded[i] = static_cast<double>(extended->state[i]);
    if (all_finite(rounded)) {
        auto reynolds = reynolds_in_initial_units(state, length, rounded, time, mu);
        if (reynolds.ok() &&
            resolved(reynolds->error.total(state_error + 0.5 * ROUNDING))) {
            stm = reynolds->phi;
            return ok_status();
        }
    }
    if (auto matrix = reynolds_of_extended(state, length, *extended, time, mu)) {
        stm = *matrix;
        return ok_status();
    }
    kept.emplace(*extended);
    return unresolved();
}

// A final state of the arc that a closed form resolved, with the relative bound of its error
// (position over |r|, velocity over |v|).
struct ResolvedEnd {
    Vec6 state;
    double error;
};

// The arcs that universal variables in quad leave unresolved (their iteration fails, or neither of
// their matrices passes) may still have a final state that a closed form in double resolved: far
// crossings of a hyperbola that the difference form or the elements resolve, and arcs too short
// for quad's iteration to tell from a step. Reynolds' matrix of such a state is formed first in
// double, where the state's bound scales the cancellation part of the estimate, and then in quad,
// where the bound reaches the matrix through its derivatives in the final state (sharper where
// Y(t) Y(0)^-1 cancels, as far out on a hyperbola). The state is the double given, exactly, so its
// bound is the route's alone.
bool resolved_end_matrix(const Vec6& state, double time, double mu, double length, const ResolvedEnd* ends,
                         std::size_t count, const closed_form::ExtendedState* extended, Mat6& stm) {
    for (std::size_t n = 0; n < count; ++n) {
        auto reynolds = reynolds_in_initial_units(state, length, ends[n].state, time, mu);
        if (reynolds.ok() &&
            resolved(reynolds->error.total(ends[n].error + 0.5 * ROUNDING))) {
            stm = reynolds->phi;
            return true;
        }
    }
    // In quad, each estimate also by block (block_resolved): first with universal variables' state in
    // quad where it is resolved, then with the state of the smallest bound (the others carry more
    // into the matrix through the same derivatives).
    BlockSizes blocks{};
    if (extended) {
        auto matrix = extended_reynolds_of_arc(state, length, *extended, time, mu, &blocks);
        if (matrix.ok() && block_resolved(blocks, matrix->phi, state, mu)) {
            stm = matrix->phi;
            return true;
        }
    }
    std::size_t best = 0;
    for (std::size_t n = 1; n < count; ++n)
        if (ends[n].error < ends[best].error) best = n;
    if (best < count) {
        const std::size_t n = best;
        const Vec6& end = ends[n].state;
        const double r1 = std::sqrt((end[0] * end[0] + end[1] * end[1]) + end[2] * end[2]);
        const double v1 = std::sqrt((end[3] * end[3] + end[4] * end[4]) + end[5] * end[5]);
        // The bound plus a rounding of each component (the norms above are themselves rounded).
        const double bound = ends[n].error + ROUNDING;
        const double final_error[6] = {bound * r1, bound * r1, bound * r1, bound * v1, bound * v1, bound * v1};
        quad final_q[6];
        for (std::size_t k = 0; k < 6; ++k) final_q[k] = end[k];
        auto matrix = extended_reynolds(state, length, final_q, final_error, time, mu, &blocks);
        if (matrix.ok() && (resolved(matrix->error) ||
                            block_resolved(blocks, matrix->phi, state, mu))) {
            stm = matrix->phi;
            return true;
        }
    }
    return false;
}

// The final states the closed forms resolve for this arc, each with its bound: the Lagrangian
// record's own (the bound of the state it handed over, or else the difference form's estimate, or
// the vouching of an accepted other route, the smallest), and those of universal variables and of
// the elements where their estimates pass. Reynolds' matrix of each is tried (resolved_end_matrix)
// where extended_matrix did not resolve the arc: `refusal` is then kept where none passes.
Status resolved_ends_fallback(const LagrangianPropagation& p, const Vec6& state, double time, double mu,
                              double length, Mat6& stm, Status refusal,
                              const std::optional<closed_form::ExtendedState>& extended) {
    ResolvedEnd ends[3];
    std::size_t count = 0;
    double own = std::numeric_limits<double>::infinity();
    if (!p.coefficients && std::isfinite(p.semi_major_axis)) own = p.state_error;
    if (p.coefficients) {
        auto lagrangian = closed_form::lagrangian_route(state, time, mu);
        if (lagrangian.ok() && lagrangian->state == p.state) own = std::min(own, lagrangian->error.relative());
    }
    for (auto route : {&closed_form::universal_route, &closed_form::element_route_from_state}) {
        auto other = closed_form::route_in_arc_units(route, state, time, mu);
        if (!(other.ok() && other->error.accepted())) continue;
        own = std::min(own, closed_form::vouched_bound(*other, p.state));
        if (other->state != p.state) ends[count++] = ResolvedEnd{other->state, other->error.relative()};
    }
    if (own <= closed_form::ACCEPTED_ESTIMATE) {
        // The record's own state first: its bound is the smallest of those that vouch for it.
        for (std::size_t n = count; n > 0; --n) ends[n] = ends[n - 1];
        ends[0] = ResolvedEnd{p.state, own};
        ++count;
    }
    if (resolved_end_matrix(state, time, mu, length, ends, count, extended ? &*extended : nullptr, stm))
        return ok_status();
    return refusal;
}

// The matrix of a handed-over state where Reynolds' matrix in double of that state does not pass:
// extended_matrix, then the resolved final states.
Status handed_over_matrix(const LagrangianPropagation& p, const Vec6& state, double time, double mu, Mat6& stm) {
    std::optional<closed_form::ExtendedState> extended;
    Status status = extended_matrix(state, time, mu, p.initial_radius, stm,
                                    "Reynolds' matrix of the handed-over state cannot be resolved to 1e-6 in double "
                                    "or quadruple precision",
                                    extended);
    if (status.ok()) return status;
    return resolved_ends_fallback(p, state, time, mu, p.initial_radius, stm, std::move(status), extended);
}

// Inside the near-parabolic band of the states (an infinite semi-major axis in the record) the
// matrix is Reynolds' Y(t) Y(0)^-1 of the initial state and the universal-variable final state,
// whose loss is the conditioning of Y(0): about 9 mu / (|energy| r0) on these orbits, and growing
// further as the angular momentum falls. |1 - e^2| = 2 |energy| h^2 / mu^2 therefore tracks its
// error; |energy| r0 / mu does not (nearly radial states are off by up to 1e2 at measures up to
// 5e-4).
// Measured against the 60-digit matrix (largest entry error over the largest entry, both in
// units of the initial length and speed): unit and 7000 km periapsis SI problems, e = 1 -/+
// 1e-7 ... 1e-2, inclined and retrograde, true anomaly 0, 1 and -2 rad, times +/-0.03 to 3 in
// units of sqrt(rp^3 / mu); 6000 random states (any orientation, true anomaly within +/-2.5
// rad, |energy| r0 / mu from 1e-8 to 2e-3, the same times); nearly radial states (tangential
// speed down to 1e-6 of the speed). Reynolds' matrix is within 1.8e-11 at 1 - e^2 from 3e-4,
// 5.5e-11 from 1e-4, 2.1e-10 from 3e-5, 6.3e-10 from 1e-5, and off by up to 1.8e-9 from 3e-6,
// 6.8e-9 from 1e-6 and 6.4e-8 from 1e-7; its last error above 1e-9 lies at 1 - e^2 = 6e-6.
// Below LAGRANGIAN_STM_REFUSAL_BAND, and wherever Reynolds' matrix of the double-precision
// state cannot be formed or resolved, the matrix is Reynolds' of the final state from quad
// universal variables (extended_matrix), in double and then in quad, each with its estimate.
// From the band's edge on the double-precision Reynolds' matrix is within 9.3e-10.
// States handed over for other reasons (arcs the difference form cannot resolve) take Reynolds'
// matrix of the initial and the handed-over final state where its estimate passes, counting the
// bound that the handed-over state carries (in the band, that of the route that resolved it).
Status handed_over_state_matrix(const LagrangianPropagation& p, const Vec6& state, double time, double mu,
                                Mat6& stm) {
    if (one_minus_e_squared_magnitude(state, p.energy, mu) >= LAGRANGIAN_STM_REFUSAL_BAND) {
        auto reynolds = reynolds_in_initial_units(state, p.initial_radius, p.state, time, mu);
        if (reynolds.ok() && resolved(reynolds->error.total(p.state_error))) {
            stm = reynolds->phi;
            return ok_status();
        }
    }
    return handed_over_matrix(p, state, time, mu, stm);
}

// extended_matrix first; where it does not pass either, the partials judged block by block, then
// the resolved final states.
Status unresolved_partials_matrix(const LagrangianPropagation& p, const Vec6& state, double time, double mu,
                                  double length, bool partials_by_block, Mat6& stm) {
    const Mat6 partials = stm;
    std::optional<closed_form::ExtendedState> extended;
    Status status = extended_matrix(state, time, mu, length, stm,
                                    "the partials of the difference-form solution cannot be resolved to 1e-6 in "
                                    "double precision, nor Reynolds' matrix in double or quadruple precision",
                                    extended);
    if (status.ok()) return status;
    stm = partials;
    if (partials_by_block) return ok_status();
    return resolved_ends_fallback(p, state, time, mu, length, stm, std::move(status), extended);
}

}  // namespace

// The difference form's matrix where it passes; where it leaves the arc, the hand-over above.
Status lagrangian_matrix(const Vec6& state, double time, double mu, LagrangianPropagation& p, Mat6& stm,
                         bool safeguarded) {
    ORVIK_TRY(const DifferenceVerdict verdict, difference_form_matrix(state, time, mu, p, stm, safeguarded));
    if (verdict == DifferenceVerdict::passed) return ok_status();
    if (verdict == DifferenceVerdict::handed_over) return handed_over_state_matrix(p, state, time, mu, stm);
    const bool partials_by_block = verdict == DifferenceVerdict::passed_by_block;
    return unresolved_partials_matrix(p, state, time, mu, p.initial_radius, partials_by_block, stm);
}

// Where the state given is the arc's own, the Lagrangian matrix (returned only where its own estimate
// passes) is the matrix wanted. Where quad universal variables do not resolve the arc, its own final
// state is the Lagrangian form's (within 1e-6). A last resort does not stop where the Lagrangian
// iteration gives up (its hops on nearly radial hyperbolas depend on the last bits of the inputs,
// and so on their units): the equation is then solved in a bracket.
std::optional<Mat6> lagrangian_matrix_of_arc(const Vec6& initial_state, const Vec6& final_state, double time,
                                             double mu, bool agrees) {
    LagrangianPropagation lagrangian;
    Mat6 stm{};
    if (!lagrangian_matrix(initial_state, time, mu, lagrangian, stm, true).ok()) return std::nullopt;
    const Vec6& a = lagrangian.state;
    Vec6 off{};
    for (std::size_t k = 0; k < 6; ++k) off[k] = final_state[k] - a[k];
    using closed_form::norm3;
    if (agrees || (norm3(off[0], off[1], off[2]) <= PROMISED_ACCURACY * norm3(a[0], a[1], a[2]) &&
                   norm3(off[3], off[4], off[5]) <= PROMISED_ACCURACY * norm3(a[3], a[4], a[5])))
        return stm;
    return std::nullopt;
}

}  // namespace orvik::transition
