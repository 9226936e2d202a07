// Falls into a body under the Runge-Kutta engines: an observer that ends the
// integration, the three-body and bicircular encounter checks, and the runs
// that never reach a body, which take exactly the steps they took without the
// check.
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "dynamics/natural.hpp"
#include "integration/adaptive.hpp"
#include "integration/variational.hpp"

using namespace orvik;

namespace {

constexpr double kMu = 0.01215058439470971;
const BcpParameters kBcp{kMu, 328900.55970856483, 388.811143, -0.925195985};

// The same models without the encounter check: what the engines did before it.
template <class Base>
struct Unchecked {
    static constexpr std::size_t state_size = Base::state_size;
    static constexpr std::size_t parameter_size = Base::parameter_size;
    using State = typename Base::State;
    using Parameters = typename Base::Parameters;
    static constexpr const char* name() { return Base::name(); }
    static Status validate(double t, const State& x, const Parameters& p) { return Base::validate(t, x, p); }
    static auto rhs(double t, const State& x, const Parameters& p) { return Base::rhs(t, x, p); }
    static auto jacobians(double t, const State& x, const Parameters& p) { return Base::jacobians(t, x, p); }
};
static_assert(DifferentiableDynamicsModel<Unchecked<Cr3bpDynamics>>);
static_assert(!EncounterCheckingModel<Unchecked<Cr3bpDynamics>>);

template <class Model>
ModelProblem<Model> problem(const Vec6& state, double final_time, const typename Model::Parameters& parameters,
                            double initial_time = 0.0) {
    ModelProblem<Model> out;
    out.initial_time = initial_time;
    out.final_time = final_time;
    out.initial_state = state;
    out.parameters = parameters;
    return out;
}

// The state and its transition matrix, from the identity.
template <class Model>
auto variational(const Vec6& state, double final_time, const typename Model::Parameters& parameters,
                 const IntegrationOptions& options, double initial_time = 0.0) {
    std::array<double, 36> identity{};
    for (std::size_t i = 0; i < 6; ++i) identity[i * 6 + i] = 1.0;
    return propagate_variational<Model, 6>(Model{}, problem<Model>(state, final_time, parameters, initial_time),
                                           options, identity, std::array<double, Model::parameter_size * 6>{});
}

template <class Model>
auto adaptive(const Vec6& state, double final_time, const typename Model::Parameters& parameters,
              const IntegrationOptions& options) {
    return propagate_adaptive(Model{}, problem<Model>(state, final_time, parameters), options);
}

bool is_singular(const CoreError& e, const char* context) {
    return e.kind() == ErrorKind::SingularGeometry && e.display() == std::string("singular geometry in ") + context;
}

bool bits_equal(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

template <std::size_t N>
bool same_bits(const std::array<double, N>& a, const std::array<double, N>& b) {
    for (std::size_t i = 0; i < N; ++i)
        if (!bits_equal(a[i], b[i])) return false;
    return true;
}

template <std::size_t N, std::size_t M>
bool same_bits(const AugmentedState<N, M>& a, const AugmentedState<N, M>& b) {
    return same_bits(a.state, b.state) && same_bits(a.sensitivities, b.sensitivities);
}

// At rest relative to a primary on the x axis (inertial frame), `d` beyond it.
Vec6 at_rest_beside(double centre, double d) { return {centre + d, 0.0, 0.0, 0.0, -d, 0.0}; }

// At rest relative to that primary, `d` from it along the unit vector u: the rotating frame's
// velocity cancels e_z x r.
Vec6 at_rest_towards(double centre, const Vec3& u, double d) {
    const Vec3 r{d * u[0], d * u[1], d * u[2]};
    return {centre + r[0], r[1], r[2], r[1], -r[0], 0.0};
}

// The two-body time of a fall from rest at distance d into a body of parameter gm.
double fall_time(double d, double gm) { return std::acos(-1.0) / (2.0 * std::sqrt(2.0)) * d * std::sqrt(d / gm); }

Vec3 unit(double x, double y, double z) {
    const double n = std::sqrt(x * x + y * y + z * z);
    return {x / n, y / n, z / n};
}

// ---------------------------------------------------------------------------

void observer_ends_the_integration() {
    // y' = y from 0 to 10: the observer stops at its third accepted point.
    auto rhs = [](double, const std::array<double, 1>& y, std::array<double, 1>& dy) { dy[0] = y[0]; };
    int seen = 0;
    double last_t = -1.0;
    auto stop_third = [&](double t, const std::array<double, 1>&, const Dop853Dense<std::array<double, 1>>*) {
        ++seen;
        last_t = t;
        return seen < 3;
    };
    Dop853Counters counters;
    const auto failure = dop853_integrate(rhs, 0.0, std::array<double, 1>{1.0}, 10.0, Dop853Settings{}, stop_third,
                                          counters);
    CHECK(!failure);
    CHECK(seen == 3);  // the initial point and two accepted steps, then nothing more
    CHECK(counters.accepted_steps == 2);
    CHECK(last_t > 0.0 && last_t < 10.0);
    // Stopping at the initial point takes no step at all.
    auto stop_first = [](double, const std::array<double, 1>&, const Dop853Dense<std::array<double, 1>>*) {
        return false;
    };
    CHECK(!dop853_integrate(rhs, 0.0, std::array<double, 1>{1.0}, 10.0, Dop853Settings{}, stop_first, counters));
    CHECK(counters.accepted_steps == 0 && counters.rejected_steps == 0);
}

void falls_end_within_a_thousand_steps() {
    // Without the check, the fall into the Moon grinds on with collapsing steps (tens of
    // thousands of them); with it, each fall ends with the model's error within 1000 step
    // attempts (the Moon's in about 250, the Sun's in about 500), in both engines and both
    // directions.
    IntegrationOptions options;
    options.maximum_steps = 1000;
    const Vec6 moon = at_rest_beside(1.0 - kMu, 1e-3);
    for (double tf : {0.05, -0.05}) {
        const auto with_stm = variational<Cr3bpDynamics>(moon, tf, {kMu}, options);
        CHECK(!with_stm.ok() && is_singular(with_stm.error(), "CR3BP primary-two distance"));
        const auto plain = adaptive<Cr3bpDynamics>(moon, tf, {kMu}, options);
        CHECK(!plain.ok() && is_singular(plain.error(), "CR3BP primary-two distance"));
        const auto unchecked = variational<Unchecked<Cr3bpDynamics>>(moon, tf, {kMu}, options);
        CHECK(!unchecked.ok() && unchecked.error().kind() == ErrorKind::IntegrationFailed);
    }
    const auto earth = variational<Cr3bpDynamics>(at_rest_beside(-kMu, 1e-3), 0.05, {kMu}, options);
    CHECK(!earth.ok() && is_singular(earth.error(), "CR3BP primary-one distance"));
    const auto bcp_moon = variational<BcpDynamics>(moon, 0.05, kBcp, options);
    CHECK(!bcp_moon.ok() && is_singular(bcp_moon.error(), "BCP primary-two distance"));
    // Co-moving with the Sun 1e-3 from its centre.
    const double rho = kBcp[2], omega = kBcp[3];
    const Vec6 sun{rho + 1e-3, 0.0, 0.0, 0.0, omega * (rho + 1e-3), 0.0};
    for (double tf : {1e-6, -1e-6}) {
        const auto fall = variational<BcpDynamics>(sun, tf, kBcp, options);
        CHECK(!fall.ok() && is_singular(fall.error(), "BCP Sun distance"));
    }
}

void falls_from_every_direction() {
    // Falls that come in across the line of the primaries, where the steps collapse far outside
    // the encounter radius: the unchecked engine grinds to its step limit, the checked one ends
    // each with the body's error at once (here within 20 step attempts), in both models, both
    // directions and at loose and tight tolerances.
    IntegrationOptions options;
    options.maximum_steps = 20;
    IntegrationOptions thousand;
    thousand.maximum_steps = 1000;
    const Vec6 across = at_rest_towards(1.0 - kMu, {0.0, -1.0, 0.0}, 1e-3);
    const auto stalled = variational<Unchecked<Cr3bpDynamics>>(across, 1.0, {kMu}, thousand);
    CHECK(!stalled.ok() && stalled.error().kind() == ErrorKind::IntegrationFailed);
    for (const Vec3& u : {unit(0, -1, 0), unit(0, 1, 0), unit(0, 0, 1), unit(1, 1, 1), unit(-0.3, -0.9, 0.3)}) {
        for (double tolerance : {1e-8, 1e-12, 1e-14}) {
            options.relative_tolerance = options.absolute_tolerance = tolerance;
            for (double tf : {1.0, -1.0}) {
                const auto moon = variational<Cr3bpDynamics>(at_rest_towards(1.0 - kMu, u, 1e-3), tf, {kMu}, options);
                CHECK(!moon.ok() && is_singular(moon.error(), "CR3BP primary-two distance"));
                const auto earth = variational<BcpDynamics>(at_rest_towards(-kMu, u, 1e-3), tf, kBcp, options);
                CHECK(!earth.ok() && is_singular(earth.error(), "BCP primary-one distance"));
            }
        }
    }
    // The Sun at rest 1e-3 from its centre at time 1.3, where it stands off the x axis.
    const double rho = kBcp[2], omega = kBcp[3], theta = omega * 1.3;
    const Vec3 u{std::cos(theta), std::sin(theta), 0.0};
    const Vec3 r{1e-3 * u[1], -1e-3 * u[0], 0.0};  // across the Sun's direction
    const Vec6 sun{rho * u[0] + r[0], rho * u[1] + r[1], r[2], -rho * omega * u[1] + r[1],
                   rho * omega * u[0] - r[0], 0.0};
    options.relative_tolerance = options.absolute_tolerance = 1e-12;
    for (double tf : {1.3 + 1e-6, 1.3 - 1e-6}) {
        const auto fall = variational<BcpDynamics>(sun, tf, kBcp, options, 1.3);
        CHECK(!fall.ok() && is_singular(fall.error(), "BCP Sun distance"));
    }
    // With mu = 0 the primary of unit mass sits at the origin, where the coordinates resolve every
    // distance; its fall ends when the time no longer resolves the pericentre passage.
    const auto origin = variational<Cr3bpDynamics>(at_rest_towards(0.0, unit(0, -1, 0), 1e-2), 1.0, {0.0}, options);
    CHECK(!origin.ok() && is_singular(origin.error(), "CR3BP primary-one distance"));
}

template <class Result>
void check_same_run(const Result& checked, const Result& unchecked) {
    CHECK(checked.ok() && unchecked.ok());
    if (!checked.ok() || !unchecked.ok()) return;
    const auto& a = checked.value();
    const auto& b = unchecked.value();
    CHECK(a.accepted_steps == b.accepted_steps && a.rejected_steps == b.rejected_steps);
    CHECK(a.evaluations == b.evaluations && bits_equal(a.final_time, b.final_time));
    CHECK(same_bits(a.final_state, b.final_state));
}

void runs_that_reach_no_body_keep_every_step() {
    // A pass 1e-6 from the Moon (the fall above with a transverse speed), there and back, and
    // ordinary arcs: every step and every bit as without the check.
    const Vec6 flyby{1.0 - kMu + 1e-3, 0.0, 0.0, 0.0, -1e-3 + 0.156, 0.0};
    const Vec6 cislunar{0.7, 0.1, 0.05, 0.1, 0.3, 0.0};
    IntegrationOptions options;
    for (const auto& [state, tf] : {std::pair{flyby, 1e-3}, std::pair{flyby, -1e-3}, std::pair{cislunar, 3.0}}) {
        const auto a = variational<Cr3bpDynamics>(state, tf, {kMu}, options);
        const auto b = variational<Unchecked<Cr3bpDynamics>>(state, tf, {kMu}, options);
        check_same_run(a, b);
        const auto c = variational<BcpDynamics>(state, tf, kBcp, options);
        const auto d = variational<Unchecked<BcpDynamics>>(state, tf, kBcp, options);
        check_same_run(c, d);
        const auto e = adaptive<Cr3bpDynamics>(state, tf, {kMu}, options);
        const auto f = adaptive<Unchecked<Cr3bpDynamics>>(state, tf, {kMu}, options);
        check_same_run(e, f);
    }
    // Passes 1e-6 from the Moon at k times the squared circular speed, falls across the line whose
    // final time comes before the body (they end 1.8e-5 and 3.9e-6 from it), an L1 Lyapunov orbit
    // and a low lunar orbit.
    std::vector<std::pair<Vec6, double>> runs;
    for (double k : {2.2, 2.5, 4.0, 9.0}) {
        const Vec6 pass{1.0 - kMu + 1e-6, 0.0, 0.0, 0.0, std::sqrt(k * kMu / 1e-6) - 1e-6, 0.0};
        runs.push_back({pass, 1e-3});
        runs.push_back({pass, -1e-3});
    }
    const double fall = fall_time(1e-3, kMu);
    const Vec6 across = at_rest_towards(1.0 - kMu, {0.0, -1.0, 0.0}, 1e-3);
    for (double fraction : {0.999, 0.9999})
        runs.push_back({at_rest_towards(1.0 - kMu, unit(-1, 1, 1), 1e-3), -fraction * fall});
    runs.push_back({across, 0.999 * fall});
    runs.push_back({{0.82, 0.0, 0.0, 0.0, 0.16248227764910214, 0.0}, 2.780141659134372});
    runs.push_back({{1.0 - kMu + 0.005, 0.0, 0.0, 0.0, std::sqrt(kMu / 0.005) - 0.005, 0.0}, -0.25});
    for (const auto& [state, tf] : runs) {
        check_same_run(variational<Cr3bpDynamics>(state, tf, {kMu}, options),
                       variational<Unchecked<Cr3bpDynamics>>(state, tf, {kMu}, options));
        check_same_run(variational<BcpDynamics>(state, tf, kBcp, options),
                       variational<Unchecked<BcpDynamics>>(state, tf, kBcp, options));
    }
    // Across the line, 3.9e-6 from the Moon at the end: beside the nearness where its steps
    // collapse (they grind, but come through), the check must still not end it.
    check_same_run(variational<Cr3bpDynamics>(across, 0.9999 * fall, {kMu}, options),
                   variational<Unchecked<Cr3bpDynamics>>(across, 0.9999 * fall, {kMu}, options));
}

void near_misses_keep_every_step() {
    // Near-radial orbits whose two-body pericentre ahead lies, at the start, inside the radius
    // about the Earth (0.97 and 0.76 of it): the Moon's and the Sun's pulls turn their small
    // angular momentum on the way in, and the runs pass 1.5 and 1.3 radii from the Earth. The check
    // must not end them: they take every step they take without it.
    const Vec6 earth_pass{-0.04840645751261491, -0.14047362673256122, 0.10170751005377716,
                          -0.14073770666648686, 0.03639703348318582, 0.00010084093583102642};
    IntegrationOptions options;
    CHECK(cr3bp_check_encounter(1.3, earth_pass, {kMu}, options, 2.0).ok());
    check_same_run(variational<Cr3bpDynamics>(earth_pass, 2.0, {kMu}, options, 1.3),
                   variational<Unchecked<Cr3bpDynamics>>(earth_pass, 2.0, {kMu}, options, 1.3));
    const Vec6 bcp_pass{0.10431964708692876, 0.06909237764787109, 0.05003348360941984,
                        -0.04187564136479162, -0.18268656967487873, -0.04765177674337514};
    IntegrationOptions loose;
    loose.relative_tolerance = loose.absolute_tolerance = 1.0700361336271697e-10;
    check_same_run(variational<BcpDynamics>(bcp_pass, 0.12114939008080598, kBcp, loose),
                   variational<Unchecked<BcpDynamics>>(bcp_pass, 0.12114939008080598, kBcp, loose));
}

void encounter_radius() {
    // At the default tolerances the radius about the Moon lies between 5e-8 and 1.2e-7, outside
    // the coordinates' own resolution (1.5e-8) where the steps of a fall begin to collapse
    // (about 4.3e-8); at 1e-10 it falls back to that resolution, which holds at any tolerance.
    IntegrationOptions tight;
    IntegrationOptions loose;
    loose.relative_tolerance = loose.absolute_tolerance = 1e-10;
    IntegrationOptions looser;
    looser.relative_tolerance = looser.absolute_tolerance = 1e-6;
    auto beside_moon = [](double d) { return Vec6{1.0 - kMu + d, 0.0, 0.0, 0.0, 0.0, 0.0}; };
    CHECK(!cr3bp_check_encounter(0.0, beside_moon(5e-8), {kMu}, tight, 0.0).ok());
    CHECK(cr3bp_check_encounter(0.0, beside_moon(1.2e-7), {kMu}, tight, 0.0).ok());
    CHECK(cr3bp_check_encounter(0.0, beside_moon(5e-8), {kMu}, loose, 0.0).ok());
    CHECK(!cr3bp_check_encounter(0.0, beside_moon(1.4e-8), {kMu}, looser, 0.0).ok());
    CHECK(cr3bp_check_encounter(0.0, beside_moon(1.6e-8), {kMu}, looser, 0.0).ok());
    // The larger tolerance counts: a loose absolute tolerance loosens the radius too.
    IntegrationOptions mixed;
    mixed.absolute_tolerance = 1e-10;
    CHECK(cr3bp_check_encounter(0.0, beside_moon(5e-8), {kMu}, mixed, 0.0).ok());
    // A massless primary is never reached; a body at the origin neither (mu = 0 puts the
    // primary of unit mass there).
    CHECK(cr3bp_check_encounter(0.0, {1.0 + 1e-12, 0.0, 0.0, 0.0, 0.0, 0.0}, {0.0}, tight, 0.0).ok());
    CHECK(cr3bp_check_encounter(0.0, {1e-12, 0.0, 0.0, 0.0, 0.0, 0.0}, {0.0}, tight, 0.0).ok());
    // Primary two's coordinate is formed as (x + mu) - 1 and rounded with x + mu, about 1, whatever
    // mu: its resolution bound stays sqrt(eps) = 1.5e-8 as mu nears 1, where the body holds all
    // the mass and sits at the origin.
    for (double mu : {kMu, 0.5, 0.999999, 1.0}) {
        CHECK(!cr3bp_check_resolved({1.0 - mu + 1.4e-8, 0.0, 0.0, 0.0, 0.0, 0.0}, {mu}).ok());
        CHECK(cr3bp_check_resolved({1.0 - mu, 1.6e-8, 0.0, 0.0, 0.0, 0.0}, {mu}).ok());
    }
    BcpParameters no_sun = kBcp;
    no_sun[1] = 0.0;
    CHECK(bcp_check_encounter(0.0, {kBcp[2] + 1e-7, 0.0, 0.0, 0.0, 0.0, 0.0}, no_sun, tight, 0.0).ok());
    const auto sun = bcp_check_encounter(0.0, {kBcp[2] + 1e-5, 0.0, 0.0, 0.0, 0.0, 0.0}, kBcp, tight, 0.0);
    CHECK(!sun.ok() && is_singular(sun.error(), "BCP Sun distance"));
}

}  // namespace

int main() {
    observer_ends_the_integration();
    falls_end_within_a_thousand_steps();
    falls_from_every_direction();
    runs_that_reach_no_body_keep_every_step();
    near_misses_keep_every_step();
    encounter_radius();
    return check_report("test_encounters");
}
