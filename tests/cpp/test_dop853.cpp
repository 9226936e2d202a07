// The Dormand-Prince 8(5,3) integrator and the adaptive and variational
// propagation engines: order of accuracy, step control, dense output, failure
// texts and the error paths of the engines, checked against closed-form
// solutions and the analytic two-body propagation.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <tuple>
#include <vector>

#include "astro/propagation/propagation.hpp"
#include "astro/propagation/stm.hpp"
#include "check.hpp"
#include "integration.hpp"
#include "dynamics/natural_propagation.hpp"
#include "dynamics/natural_taylor.hpp"

using namespace orvik;

namespace {

// Quiet NaN and infinity serve as bad inputs for the finiteness checks and as "never" and
// "unbounded" settings. A NaN compares unequal to everything, so a field left at kNaN fails any
// equality check it reaches.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

using S1 = std::array<double, 1>;
using S2 = std::array<double, 2>;

// Observer that accepts any report and does nothing. It is used where only the returned failure or
// the counters matter. The template lets one type serve every state and dense type.
struct NoObserver {
    template <class State, class Dense>
    void operator()(double, const State&, const Dense*) const {}
};

// Keeps the last reported point.
template <class State>
struct LastPoint {
    // Starts at NaN so that a run which never reports fails `last.t == t_end`.
    double t = kNaN;
    State y{};
    // Counts every call. The adaptive test expects one more report than accepted steps.
    int reports = 0;
    void operator()(double time, const State& state, const Dop853Dense<State>*) {
        t = time;
        y = state;
        ++reports;
    }
};

// rfind with position 0 can only match at the start, so this is a prefix test that never scans
// past position 0.
bool starts_with(const std::string& s, const std::string& prefix) { return s.rfind(prefix, 0) == 0; }
// The size check must come first: without it `s.size() - suffix.size()` would wrap around as an
// unsigned value for a short string.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Both kind and full display text must match, so an error of the right kind with another message
// still fails.
bool is_error(const CoreError& e, ErrorKind kind, const std::string& display) {
    return e.kind() == kind && e.display() == display;
}

// x'' = -omega^2 x; parameters [omega]. Counts its right-hand side calls.
struct Oscillator {
    // The state and parameter sizes the engines read from the model; here 2 and 1 match S2 and S1.
    static constexpr std::size_t state_size = 2;
    static constexpr std::size_t parameter_size = 1;
    // Optional counter of right-hand side calls; null leaves them uncounted.
    int* calls = nullptr;
    const char* name() const { return "oscillator dynamics"; }
    // Written as `!(p[0] > 0.0)` so that NaN is rejected along with zero and negative omega.
    Status validate(double, const S2&, const S1& p) const {
        if (!(p[0] > 0.0)) return CoreError::invalid_argument("omega", "must be greater than zero");
        return ok_status();
    }
    Result<S2> rhs(double t, const S2& x, const S1& p) const {
        // Counts before validation, so a call that then fails is still counted.
        if (calls) ++*calls;
        ORVIK_CHECK(validate(t, x, p));
        // First-order form: x' = v, v' = -omega^2 x.
        return S2{x[1], -(p[0] * p[0]) * x[0]};
    }
    // `a` is the row-major 2x2 derivative of the right-hand side in the state, [[0, 1], [-omega^2,
    // 0]]. `b` is its derivative in omega, [0, -2 omega x]. The variational test builds dx/domega
    // from these.
    Result<ModelJacobians<2, 1>> jacobians(double t, const S2& x, const S1& p) const {
        ORVIK_CHECK(validate(t, x, p));
        ModelJacobians<2, 1> j;
        j.a = {0.0, 1.0, -(p[0] * p[0]), 0.0};
        j.b = {0.0, -2.0 * p[0] * x[0]};
        return j;
    }
};

// Two-body motion written out here; parameters [mu].
struct TwoBody {
    static constexpr std::size_t state_size = 6;
    static constexpr std::size_t parameter_size = 1;
    const char* name() const { return "test two-body dynamics"; }
    Status validate(double, const Vec6& x, const S1& p) const {
        // `!(p[0] > 0.0)` also catches NaN. An all-zero state with mu 1 reaches the radius check
        // below instead, which the request test relies on.
        if (!(p[0] > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
        // A body of radius 1e-3 at the centre.
        if (x[0] * x[0] + x[1] * x[1] + x[2] * x[2] < 1e-6) return CoreError::singular_geometry("test radius");
        return ok_status();
    }
    Result<Vec6> rhs(double t, const Vec6& x, const S1& p) const {
        ORVIK_CHECK(validate(t, x, p));
        // k = -mu / r^3, so the acceleration is -mu R / r^3.
        const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
        const double k = -p[0] / (r2 * std::sqrt(r2));
        return Vec6{x[3], x[4], x[5], k * x[0], k * x[1], k * x[2]};
    }
    // `a` is the row-major 6x6 Jacobian. Its upper right block is the identity (position moves
    // with velocity). Its lower left block is the gravity gradient mu (3 x_i x_c / r^5 - delta_ic
    // / r^3). At R = (1, 0, 0) with mu = 1 that block is diag(2, -1, -1). `b` is the derivative of
    // the acceleration in mu, -R / r^3.
    Result<ModelJacobians<6, 1>> jacobians(double t, const Vec6& x, const S1& p) const {
        ORVIK_CHECK(validate(t, x, p));
        const double r2 = x[0] * x[0] + x[1] * x[1] + x[2] * x[2];
        const double r = std::sqrt(r2);
        const double r3 = r2 * r, r5 = r3 * r2;
        ModelJacobians<6, 1> j;
        for (int i = 0; i < 3; ++i) {
            j.a[i * 6 + 3 + i] = 1.0;
            for (int c = 0; c < 3; ++c) {
                j.a[(3 + i) * 6 + c] = p[0] * (3.0 * x[i] * x[c] / r5 - (i == c ? 1.0 / r3 : 0.0));
            }
            j.b[3 + i] = -x[i] / r3;
        }
        return j;
    }
};

// y' = y for t < fail_time; beyond it the right-hand side fails (a collision),
// or returns an infinite derivative.
struct Growth {
    static constexpr std::size_t state_size = 1;
    static constexpr std::size_t parameter_size = 1;
    // Infinity means the right-hand side never fails.
    double fail_time = kInf;
    // Chooses the failure mode past fail_time: an infinite derivative when true, a
    // singular-geometry error when false.
    bool infinite = false;
    int* calls = nullptr;
    const char* name() const { return "growth dynamics"; }
    Status validate(double, const S1& y, const S1&) const {
        // Only a negative y is refused; y' = y from a positive start never goes negative.
        if (y[0] < 0.0) return CoreError::invalid_argument("y", "must not be negative");
        return ok_status();
    }
    Result<S1> rhs(double t, const S1& y, const S1& p) const {
        if (calls) ++*calls;
        ORVIK_CHECK(validate(t, y, p));
        // The comparison is strict, so t == fail_time still gives the ordinary derivative.
        if (t > fail_time) {
            if (infinite) return S1{kInf};
            return CoreError::singular_geometry("growth collision");
        }
        return S1{y[0]};
    }
};

// Oscillator and TwoBody supply jacobians and must meet the differentiable concept. Growth has
// none, so it meets only the plain one, which is all propagate_adaptive needs.
static_assert(DifferentiableDynamicsModel<Oscillator>);
static_assert(DifferentiableDynamicsModel<TwoBody>);
static_assert(DynamicsModel<Growth> && !DifferentiableDynamicsModel<Growth>);

// Largest absolute component difference between two six-component states.
double max_state_gap(const Vec6& a, const Vec6& b) {
    double m = 0.0;
    for (std::size_t i = 0; i < 6; ++i) m = std::max(m, std::fabs(a[i] - b[i]));
    return m;
}

// Sets both tolerances to one value and leaves every other option at its default.
IntegrationOptions options(double tol) {
    IntegrationOptions o;
    o.relative_tolerance = tol;
    o.absolute_tolerance = tol;
    return o;
}

// The table expects the following format. Values from 1e-4 up to below 1e16 are written in plain
// decimal, always with a fractional part. Values outside that range are written as a shortest
// mantissa with an `e` exponent. The signs of zero and infinity are kept. For example, 1e15 gives
// "1000000000000000.0" while 1e16 gives "1e16".
void test_number_format() {
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1e-5, "1e-5"},           {1e-4, "0.0001"},        {1e16, "1e16"},
        {2.0, "2.0"},             {kNaN, "NaN"},           {kInf, "inf"},
        {-kInf, "-inf"},          {0.0, "0.0"},            {-0.0, "-0.0"},
        {-2.5, "-2.5"},           {123456.789, "123456.789"}, {2.5e-5, "2.5e-5"},
        {1.2345e20, "1.2345e20"}, {0.1, "0.1"},            {9999999999999998.0, "9999999999999998.0"},
        {-3e-300, "-3e-300"},     {1.0 / 3.0, "0.3333333333333333"}, {1e15, "1000000000000000.0"},
    };
    for (const Case& c : cases) {
        const std::string got = format_failure_number(c.value);
        // The mismatch is printed before CHECK so that a failure shows which value broke.
        if (got != c.text) std::fprintf(stderr, "  format %.17g: got %s want %s\n", c.value, got.c_str(), c.text);
        CHECK(got == c.text);
    }
    const std::array<double, 6> state{1.0, 0.0, 0.0, 0.0, 1.0, 0.0};
    // A state is written as bracketed, comma-separated numbers in the same format.
    CHECK(format_state_values(state) == "[1.0, 0.0, 0.0, 0.0, 1.0, 0.0]");
    // Every written value reads back as the same double.
    for (double v : {0.1 + 0.2, 1e-4 * 3.0, 6.02214076e23, -1.7976931348623157e308, 4.9e-324}) {
        CHECK(std::strtod(format_failure_number(v).c_str(), nullptr) == v);
    }
}

// Fixed steps (initial = maximum step, loose tolerance): the global error of
// y' = y and of the oscillator falls as h^8.
void test_order_of_accuracy() {
    // With tolerances of 1 and the initial step equal to the step cap, no step is rejected. Each
    // run therefore takes exactly t_end / steps fixed steps of length h.
    auto exp_rhs = [](double, const S1& y, S1& dy) { dy[0] = y[0]; };
    auto osc_rhs = [](double, const S2& y, S2& dy) { dy = {y[1], -y[0]}; };
    std::vector<double> exp_errors, osc_errors;
    const double t_end = 4.0;
    for (int steps : {4, 8, 16}) {
        Dop853Settings s;
        s.relative_tolerance = 1.0;
        s.absolute_tolerance = 1.0;
        s.initial_step = t_end / steps;
        s.maximum_step = t_end / steps;
        Dop853Counters c;
        LastPoint<S1> last1;
        // dop853_integrate returns a failure that tests false on success, as every `CHECK(!...)`
        // here expects.
        CHECK(!dop853_integrate(exp_rhs, 0.0, S1{1.0}, t_end, s, last1, c));
        CHECK(c.accepted_steps == static_cast<std::uint64_t>(steps) && c.rejected_steps == 0);
        CHECK(last1.t == t_end);
        exp_errors.push_back(std::fabs(last1.y[0] - std::exp(t_end)) / std::exp(t_end));

        LastPoint<S2> last2;
        // The counters `c` are reused unchecked for the oscillator. Its exact end point is (cos 4,
        // -sin 4), hence `+ std::sin`.
        CHECK(!dop853_integrate(osc_rhs, 0.0, S2{1.0, 0.0}, t_end, s, last2, c));
        osc_errors.push_back(std::hypot(last2.y[0] - std::cos(t_end), last2.y[1] + std::sin(t_end)));
    }
    for (const auto* errors : {&exp_errors, &osc_errors}) {
        for (std::size_t i = 0; i + 1 < errors->size(); ++i) {
            // Halving h should divide an eighth-order error by 2^8 = 256, giving log2 of the ratio
            // near 8. The band 7.5 to 8.6 allows for the leading term not yet dominating at 4
            // steps.
            const double order = std::log2((*errors)[i] / (*errors)[i + 1]);
            if (!(order > 7.5 && order < 8.6)) std::fprintf(stderr, "  observed order %.3f\n", order);
            CHECK(order > 7.5 && order < 8.6);
        }
    }
}

// Adaptive runs: accuracy follows the tolerance; the counters match the calls
// actually made; a step bound gives at least ten steps; rejections are counted.
void test_step_control() {
    // Shared by the lambda below and reset before each run, so it can be compared with the
    // evaluation counter.
    int calls = 0;
    auto osc_rhs = [&calls](double, const S2& y, S2& dy) {
        ++calls;
        dy = {y[1], -y[0]};
    };
    // Ten periods of cos t bring the exact state back to (1, 0), which the error below measures
    // against.
    const double t_end = 20.0 * M_PI;  // ten periods
    double previous_error = 0.0;
    for (double tol : {1e-6, 1e-9, 1e-12}) {
        Dop853Settings s;
        s.relative_tolerance = s.absolute_tolerance = tol;
        Dop853Counters c;
        LastPoint<S2> last;
        calls = 0;
        CHECK(!dop853_integrate(osc_rhs, 0.0, S2{1.0, 0.0}, t_end, s, last, c));
        const double error = std::hypot(last.y[0] - 1.0, last.y[1]);
        CHECK(error < 1e3 * tol);
        // A tighter tolerance must give a strictly smaller error, in the order 1e-6, 1e-9, 1e-12.
        if (previous_error > 0.0) CHECK(error < previous_error);
        previous_error = error;
        CHECK(c.evaluations == static_cast<std::uint64_t>(calls));
        CHECK(last.t == t_end);
        // One report at the start plus one per accepted step.
        CHECK(last.reports == static_cast<int>(c.accepted_steps) + 1);
    }

    // Bounded steps; an unreachable bound changes nothing; so does the
    // rejection limit, which the integrator does not consult.
    auto run = [&](double max_step, std::uint64_t rejections) {
        Dop853Settings s;
        s.relative_tolerance = s.absolute_tolerance = 1e-10;
        s.maximum_step = max_step;
        s.maximum_rejections = rejections;
        Dop853Counters c;
        LastPoint<S2> last;
        CHECK(!dop853_integrate(osc_rhs, 0.0, S2{1.0, 0.0}, 3.0, s, last, c));
        return std::pair{last.y, c};
    };
    const auto [y_free, c_free] = run(kInf, 100);
    const auto [y_big, c_big] = run(5.0, 1);
    const auto [y_small, c_small] = run(0.3, 100);
    // A cap of 5 exceeds the whole interval of 3, and a rejection limit of 1 is never consulted.
    // The state must match bit for bit, with the same evaluation count.
    CHECK(y_free == y_big && c_free.evaluations == c_big.evaluations);
    // A cap of 0.3 over an interval of 3 forces at least 3 / 0.3 = 10 steps.
    CHECK(c_small.accepted_steps >= 10);
    CHECK(std::fabs(y_small[0] - std::cos(3.0)) < 1e-9);

    // A first step far too long for the tolerance is rejected and counted.
    Dop853Settings s;
    s.relative_tolerance = s.absolute_tolerance = 1e-10;
    // For tolerance 1e-10 a first step of 2.5 on the oscillator is far too long, so it must be
    // rejected at least once.
    s.initial_step = 2.5;
    Dop853Counters c;
    LastPoint<S2> last;
    calls = 0;
    CHECK(!dop853_integrate(osc_rhs, 0.0, S2{1.0, 0.0}, 5.0, s, last, c));
    CHECK(c.rejected_steps >= 1);
    CHECK(c.evaluations == static_cast<std::uint64_t>(calls));
    // The exact velocity at t = 5 is -sin 5.
    CHECK(std::fabs(last.y[1] + std::sin(5.0)) < 1e-8);

    // Backward: from t = 2 down to t = -1 for y' = y.
    auto exp_rhs = [](double, const S1& y, S1& dy) { dy[0] = y[0]; };
    // `s` still carries the positive initial_step of 2.5, yet the run goes from 2 down to -1 and
    // must land on exp(-1).
    LastPoint<S1> back;
    CHECK(!dop853_integrate(exp_rhs, 2.0, S1{std::exp(2.0)}, -1.0, s, back, c));
    CHECK(back.t == -1.0 && std::fabs(back.y[0] - std::exp(-1.0)) < 1e-10);
}

// The dense output of every step matches exp(t) inside the step and its end
// points.
void test_dense_output() {
    auto exp_rhs = [](double, const S1& y, S1& dy) { dy[0] = y[0]; };
    Dop853Settings s;
    s.relative_tolerance = s.absolute_tolerance = 1e-12;
    s.dense_output = true;
    double worst = 0.0;
    int steps = 0;
    double previous_t = 0.0;
    S1 previous_y{1.0};
    bool ends_match = true;
    // The observer receives a dense pointer only on step reports; the start report is handled by
    // the null check. previous_t and previous_y are updated on every report so that each step can
    // be compared with the one before.
    auto observer = [&](double t, const S1& y, const Dop853Dense<S1>* dense) {
        if (dense) {
            ++steps;
            S1 out;
            for (double f : {0.1, 0.25, 0.5, 0.75, 0.9}) {
                const double ts = dense->t_old() + f * dense->step();
                dense->evaluate(ts, out);
                // Relative error of the interpolant at five interior fractions of the step.
                worst = std::max(worst, std::fabs(out[0] - std::exp(ts)) / std::exp(ts));
            }
            dense->evaluate(dense->t_old(), out);
            // At the step's start the interpolant must return the previous reported state exactly,
            // and t_old must be the previous report time.
            ends_match = ends_match && out[0] == previous_y[0] && dense->t_old() == previous_t;
            dense->evaluate(t, out);
            // At the step's end it must agree with the reported state to within 1e-15 relative.
            ends_match = ends_match && std::fabs(out[0] - y[0]) <= 1e-15 * y[0];
        }
        previous_t = t;
        previous_y = y;
    };
    Dop853Counters c;
    CHECK(!dop853_integrate(exp_rhs, 0.0, S1{1.0}, 3.0, s, observer, c));
    CHECK(steps > 1 && ends_match);
    CHECK(worst < 1e-11);
    // Three more evaluations per accepted step for the dense output.
    CHECK(c.evaluations == 2 + 15 * c.accepted_steps + 11 * c.rejected_steps);
}

void test_failures() {
    // Maximum step count: one attempt, accepted, then the limit.
    auto still = [](double, const S2&, S2& dy) { dy = {0.0, 0.0}; };
    Dop853Settings s;
    s.relative_tolerance = s.absolute_tolerance = 1e-9;
    s.initial_step = 0.5;
    s.maximum_step = 0.5;
    s.maximum_steps = 1;
    Dop853Counters c;
    auto f = dop853_integrate(still, 0.0, S2{1.0, 0.0}, 2.0, s, NoObserver{}, c);
    CHECK(f && f->kind == Dop853FailureKind::MaximumSteps);
    CHECK(f && f->text ==
                   "Maximum step count reached at (t, y) = (0.5, [1.0, 0.0]). Try increasing max_steps, relaxing "
                   "tolerances, or shortening the integration interval.");

    // A right-hand side that is NaN everywhere: every step is rejected until the
    // step is too small at the start.
    auto nan_rhs = [](double, const S1&, S1& dy) { dy[0] = kNaN; };
    s = Dop853Settings{};
    c = {};
    f = dop853_integrate(nan_rhs, 1.0, S1{1.0}, 2.0, s, NoObserver{}, c);
    CHECK(f && f->kind == Dop853FailureKind::StepSizeTooSmall);
    CHECK(f && f->text ==
                   "Step size became too small at (t, y) = (1.0, [1.0]). This often indicates stiffness or overly "
                   "tight tolerances. Consider using a stiff solver (DIRK/IRK), relaxing rtol/atol, or rescaling "
                   "the problem.");
    CHECK(c.accepted_steps == 0 && c.rejected_steps > 0);
    // Attempts, rejected ones included, count toward the step limit.
    s.maximum_steps = 5;
    f = dop853_integrate(nan_rhs, 1.0, S1{1.0}, 2.0, s, NoObserver{}, c);
    CHECK(f && f->kind == Dop853FailureKind::MaximumSteps && c.rejected_steps == 5);

    // A stiff problem at a loose tolerance.
    auto stiff = [](double t, const S1& y, S1& dy) { dy[0] = -1e4 * (y[0] - std::cos(t)); };
    s = Dop853Settings{};
    s.relative_tolerance = s.absolute_tolerance = 1e-6;
    f = dop853_integrate(stiff, 0.0, S1{0.0}, 100.0, s, NoObserver{}, c);
    CHECK(f && f->kind == Dop853FailureKind::Stiffness);
    CHECK(f && starts_with(f->text, "Stiffness detected at (t, y) = (") &&
          ends_with(f->text, "]). Switch to a stiff method (e.g., DIRK or IRK) or relax tolerances to improve "
                             "stability."));
    CHECK(c.accepted_steps >= 1000);

    // Settings the integrator refuses.
    auto exp_rhs = [](double, const S1& y, S1& dy) { dy[0] = y[0]; };
    s = Dop853Settings{};
    s.relative_tolerance = -1.0;
    f = dop853_integrate(exp_rhs, 0.0, S1{1.0}, 1.0, s, NoObserver{}, c);
    // The middle of the bad-input text names the offending setting and is not compared.
    CHECK(f && f->kind == Dop853FailureKind::BadInput && starts_with(f->text, "Bad input: ") &&
          ends_with(f->text, ". Check your problem definition, dimensions, and solver options."));
}

// An interval shorter than the small-step threshold at its start (|dt| below
// 10 |t0| eps) is one step, forward and backward; the step is still checked,
// and an attempt that is rejected brings back the step-size failure.
void test_short_intervals() {
    auto exp_rhs = [](double, const S1& y, S1& dy) { dy[0] = y[0]; };
    struct Case {
        double t0, t1;
    };
    // The interval ends are rounded doubles, so dt is taken as the difference actually stored. The
    // cases cover a gap below the threshold at 1e6 (10 x 1e6 x 2.2e-16 is about 2.2e-9), the same
    // gap backward, one unit in the last place at 2.5, and the smallest subnormal after zero.
    const Case cases[] = {{1e6, 1e6 + 1e-9}, {1e6 + 1e-9, 1e6}, {2.5, 2.5000000000000004}, {0.0, 5e-324}};
    for (const Case& k : cases) {
        const double dt = k.t1 - k.t0;
        Dop853Settings s;
        Dop853Counters c;
        LastPoint<S1> last;
        CHECK(!dop853_integrate(exp_rhs, k.t0, S1{1.0}, k.t1, s, last, c));
        CHECK(last.t == k.t1 && last.reports == 2);
        CHECK(c.accepted_steps == 1 && c.rejected_steps == 0);
        // Over such a tiny dt, exp(dt) is 1 + dt to within the 4e-16 allowed.
        CHECK(std::fabs(last.y[0] - std::exp(dt)) <= 4e-16);
    }

    // A step over the short interval that fails its error test cannot shrink.
    auto nan_rhs = [](double, const S1&, S1& dy) { dy[0] = kNaN; };
    Dop853Settings s;
    Dop853Counters c;
    // A NaN derivative makes the single attempt fail. It cannot shrink below the whole short
    // interval, so one rejection ends in StepSizeTooSmall.
    auto f = dop853_integrate(nan_rhs, 1e6, S1{1.0}, 1e6 + 1e-9, s, NoObserver{}, c);
    CHECK(f && f->kind == Dop853FailureKind::StepSizeTooSmall);
    CHECK(c.accepted_steps == 0 && c.rejected_steps == 1);

    // Steps capped below the short interval are steps below the threshold.
    s.maximum_step = 1e-10;
    f = dop853_integrate(exp_rhs, 1e6, S1{1.0}, 1e6 + 1e-9, s, NoObserver{}, c);
    CHECK(f && f->kind == Dop853FailureKind::StepSizeTooSmall);

    // Just above the threshold the interval runs through the ordinary test.
    s = Dop853Settings{};
    LastPoint<S1> last;
    // A gap of 4e-9 exceeds the threshold of about 2.2e-9, so this interval takes the ordinary
    // path.
    CHECK(!dop853_integrate(exp_rhs, 1e6, S1{1.0}, 1e6 + 4e-9, s, last, c));
    CHECK(last.t == 1e6 + 4e-9 && std::fabs(last.y[0] - std::exp((1e6 + 4e-9) - 1e6)) <= 4e-16);
}

void test_options_and_requests() {
    struct Case {
        IntegrationOptions o;
        ErrorKind kind;
        const char* display;
    };
    // Builds default options with one edit applied.
    auto with = [](auto edit) {
        IntegrationOptions o;
        edit(o);
        return o;
    };
    // Cases that set two bad fields fix the order of checks. A NaN relative tolerance is reported
    // before a negative absolute one, initial_step before maximum_step, and maximum_steps before
    // maximum_rejections. A non-finite value gets NonFinite rather than the positivity message,
    // and zero fails like a negative value.
    const Case cases[] = {
        {with([](auto& o) { o.relative_tolerance = 0.0; }), ErrorKind::InvalidArgument,
         "invalid relative_tolerance: must be greater than zero"},
        {with([](auto& o) { o.relative_tolerance = kNaN; o.absolute_tolerance = -1.0; }), ErrorKind::NonFinite,
         "relative_tolerance must be finite"},
        {with([](auto& o) { o.absolute_tolerance = kNaN; }), ErrorKind::NonFinite,
         "absolute_tolerance must be finite"},
        {with([](auto& o) { o.absolute_tolerance = -1e-9; }), ErrorKind::InvalidArgument,
         "invalid absolute_tolerance: must be greater than zero"},
        {with([](auto& o) { o.initial_step = -1.0; o.maximum_step = 0.0; }), ErrorKind::InvalidArgument,
         "invalid initial_step: must be greater than zero"},
        {with([](auto& o) { o.initial_step = kInf; }), ErrorKind::NonFinite, "initial_step must be finite"},
        {with([](auto& o) { o.maximum_step = 0.0; }), ErrorKind::InvalidArgument,
         "invalid maximum_step: must be greater than zero"},
        {with([](auto& o) { o.maximum_step = kInf; }), ErrorKind::NonFinite, "maximum_step must be finite"},
        {with([](auto& o) { o.maximum_steps = 0; o.maximum_rejections = 0; }), ErrorKind::InvalidArgument,
         "invalid maximum_steps: must be greater than zero"},
        {with([](auto& o) { o.maximum_rejections = 0; }), ErrorKind::InvalidArgument,
         "invalid maximum_rejections: must be greater than zero"},
    };
    for (const Case& c : cases) {
        const Status st = validate_integration_options(c.o);
        CHECK(!st.ok() && is_error(st.error(), c.kind, c.display));
    }
    // The defaults themselves pass.
    CHECK(validate_integration_options(IntegrationOptions{}).ok());

    // Request checks: fields, then options, then the model.
    const TwoBody model;
    // A circular orbit of radius 1 with mu = 1 over [0, 1], valid in every respect.
    ModelProblem<TwoBody> good{0.0, 1.0, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0}, {1.0}};
    IntegrationOptions bad_options;
    bad_options.relative_tolerance = -1.0;
    struct RequestCase {
        ModelProblem<TwoBody> p;
        bool bad_opts;
        const char* display;
    };
    auto edit = [&](auto change) {
        auto p = good;
        change(p);
        return p;
    };
    // With bad options present, a non-finite field is still reported first. The zero-state pair
    // shows that the options are checked before the model's own validate, whose singular-geometry
    // error only appears once the options are good.
    const RequestCase requests[] = {
        {edit([](auto& p) { p.initial_time = kNaN; }), true, "initial_time must be finite"},
        {edit([](auto& p) { p.final_time = -kInf; }), true, "final_time must be finite"},
        {edit([](auto& p) { p.initial_state[5] = kNaN; }), true, "initial_state must be finite"},
        {edit([](auto& p) { p.parameters[0] = kNaN; }), true, "parameters must be finite"},
        {edit([](auto& p) { p.initial_state = {}; }), true, "invalid relative_tolerance: must be greater than zero"},
        {edit([](auto& p) { p.initial_state = {}; }), false, "singular geometry in test radius"},
        {edit([](auto& p) { p.parameters[0] = -1.0; }), false, "invalid mu: must be greater than zero"},
    };
    for (const RequestCase& r : requests) {
        const Status st = validate_propagation_problem(model, r.p, r.bad_opts ? bad_options : IntegrationOptions{});
        CHECK(!st.ok() && st.error().display() == r.display);
        // Both engines run the same check first.
        const IntegrationOptions& o = r.bad_opts ? bad_options : IntegrationOptions{};
        auto a = propagate_adaptive(model, r.p, o);
        CHECK(!a.ok() && a.error().display() == r.display);
        auto v = propagate_variational<TwoBody, 6>(model, r.p, o, {}, {});
        CHECK(!v.ok() && v.error().display() == r.display);
    }
    // A final time before the initial time is a valid backward request.
    CHECK(validate_propagation_problem(model, edit([](auto& p) { p.final_time = -5.0; }), {}).ok());
}

void test_evaluation_times() {
    struct Case {
        std::vector<double> times;
        double t0, t1;
        const char* display;  // nullptr: success
    };
    const char* zero = "invalid evaluation_times: a zero-duration propagation accepts only the initial time";
    const char* outside = "invalid evaluation_times: all times must lie in the closed propagation interval";
    const char* monotone = "invalid evaluation_times: times must be strictly monotone in the propagation direction";
    // The cases encode these rules. The list must be non-empty. A zero-duration run, where 0.0 and
    // -0.0 count as equal, accepts only the single initial time, and even a NaN there gets the
    // zero-duration message. Elements are checked in order, so {2.0, NaN} fails on 2.0 as outside
    // before reaching the NaN. Both endpoints are allowed, and times must strictly follow the
    // direction of the interval.
    const Case cases[] = {
        {{}, 0.0, 1.0, "invalid evaluation_times: must contain at least one time"},
        {{}, 2.0, 2.0, "invalid evaluation_times: must contain at least one time"},
        {{2.0}, 2.0, 2.0, nullptr},
        {{0.0}, 0.0, -0.0, nullptr},
        {{2.0, 2.0}, 2.0, 2.0, zero},
        {{2.0 + 1e-9}, 2.0, 2.0, zero},
        {{kNaN}, 2.0, 2.0, zero},
        {{0.5, kNaN}, 0.0, 1.0, "evaluation_time must be finite"},
        {{0.0, 2.0}, 0.0, 1.0, outside},
        {{0.0, 1.0, 1.0}, 0.0, 1.0, monotone},
        {{0.5, 0.25}, 0.0, 1.0, monotone},
        {{0.25, 1.0}, 0.0, 1.0, nullptr},
        {{0.0, 1.0}, 0.0, 1.0, nullptr},
        {{1.0, 0.5, 0.0}, 1.0, 0.0, nullptr},
        {{0.0, 0.5}, 1.0, 0.0, monotone},
        {{2.0, kNaN}, 0.0, 1.0, outside},
        {{-kInf}, 0.0, 1.0, "evaluation_time must be finite"},
    };
    for (const Case& c : cases) {
        const Status st = validate_evaluation_times(c.times, c.t0, c.t1);
        if (c.display == nullptr) {
            CHECK(st.ok());
        } else {
            CHECK(!st.ok() && st.error().display() == c.display);
        }
    }
}

// Elliptic and hyperbolic two-body orbits against the analytic propagation;
// energy is conserved; forward then backward returns the start.
void test_adaptive_two_body() {
    const TwoBody model;
    const double mu = 1.0;
    struct Orbit {
        Vec6 state;
        double time;
    };
    // First orbit: r = 1 and v = sqrt(1.5) give energy 0.75 - 1 = -0.25, so a = 1 / (2 - 1.5) = 2,
    // and it runs three periods 2 pi a^1.5. The second has v^2 = 1.06 below 2 / r (about 2.28), so
    // it is elliptic. The third has v^2 = 2.6 above 2 / r = 2, so it is hyperbolic.
    const Orbit orbits[] = {
        {{1.0, 0.0, 0.0, 0.0, 1.2247448713915890, 0.0}, 3.0 * 2.0 * M_PI * std::pow(1.0 / (2.0 - 1.5), 1.5)},
        {{0.3, -0.8, 0.2, 0.9, 0.4, 0.3}, 7.5},
        {{1.0, 0.0, 0.0, 0.0, 1.6, 0.2}, -4.0},  // hyperbolic, backward
    };
    for (const Orbit& orbit : orbits) {
        ModelProblem<TwoBody> p{0.0, orbit.time, orbit.state, {mu}};
        auto r = propagate_adaptive(model, p, options(1e-12));
        CHECK(r.ok());
        if (!r.ok()) continue;
        CHECK(r->final_time == orbit.time);
        // The analytic Lagrangian propagation supplies the reference final state.
        auto exact = propagate_lagrangian_state(orbit.state, orbit.time, mu);
        CHECK(exact.ok());
        double worst = 0.0;
        for (int i = 0; i < 6; ++i) worst = std::max(worst, std::fabs(r->final_state[i] - exact.value()[i]));
        if (worst > 1e-9) std::fprintf(stderr, "  two-body deviation %.3e\n", worst);
        CHECK(worst < 1e-9);
        auto energy = [mu](const Vec6& x) {
            return 0.5 * (x[3] * x[3] + x[4] * x[4] + x[5] * x[5]) -
                   mu / std::sqrt(x[0] * x[0] + x[1] * x[1] + x[2] * x[2]);
        };
        CHECK(std::fabs(energy(r->final_state) - energy(orbit.state)) < 1e-10 * std::fabs(energy(orbit.state)));
        // Each accepted step costs at least 12 right-hand side evaluations.
        CHECK(r->accepted_steps > 0 && r->evaluations >= 12 * r->accepted_steps);

        // Running back from the computed end must return to the start within 1e-8.
        ModelProblem<TwoBody> back{orbit.time, 0.0, r->final_state, {mu}};
        auto b = propagate_adaptive(model, back, options(1e-12));
        CHECK(b.ok() && b->final_time == 0.0);
        for (int i = 0; b.ok() && i < 6; ++i) CHECK(std::fabs(b->final_state[i] - orbit.state[i]) < 1e-8);
    }
}

void test_engine_paths() {
    // Zero length: 0.0 and -0.0 are equal; the state comes back bit for bit
    // with no evaluation.
    int calls = 0;
    Oscillator osc{&calls};
    // The end -0.0 equals the start 0.0, so nothing is integrated. The inexact 0.1 + 0.2 and the
    // tiny 1e-300 show the state is returned bit for bit. The final time keeps the start's
    // positive zero.
    ModelProblem<Oscillator> p{0.0, -0.0, {0.1 + 0.2, 1e-300}, {2.0}};
    auto r = propagate_adaptive(osc, p, options(1e-9));
    CHECK(r.ok() && r->final_state == p.initial_state && r->final_time == 0.0 && !std::signbit(r->final_time));
    CHECK(r.ok() && r->evaluations == 0 && r->accepted_steps == 0 && r->rejected_steps == 0 && calls == 0);

    // Model failure during the integration: returned unchanged; the model is
    // not called again after it failed.
    int growth_calls = 0;
    // Fails past t = 0.5 with a singular-geometry error, which must come back unchanged rather
    // than wrapped.
    Growth failing{0.5, false, &growth_calls};
    ModelProblem<Growth> g{0.0, 1.0, {1.0}, {0.0}};
    auto e = propagate_adaptive(failing, g, options(1e-10));
    CHECK(!e.ok() && is_error(e.error(), ErrorKind::SingularGeometry, "singular geometry in growth collision"));
    const int calls_at_failure = growth_calls;
    // The adapter answers NaN without calling the model once the slot is full.
    FirstErrorSlot slot;
    const S1 params{0.0};
    auto adapter = ode_rhs_closure(failing, params, slot);
    S1 dy{};
    growth_calls = 0;
    adapter(0.75, S1{1.0}, dy);
    CHECK(slot.has_error() && std::isnan(dy[0]) && growth_calls == 1);
    adapter(0.25, S1{1.0}, dy);
    CHECK(std::isnan(dy[0]) && growth_calls == 1);
    auto taken = slot.take();
    CHECK(taken && taken->display() == "singular geometry in growth collision" && !slot.has_error());
    adapter(0.25, S1{1.0}, dy);
    CHECK(dy[0] == 1.0 && growth_calls == 2);
    CHECK(calls_at_failure > 0);

    // Backward: y' = y from 0 down to -1.
    Growth plain{};
    ModelProblem<Growth> neg{0.0, -1.0, {1.0}, {0.0}};
    auto back = propagate_adaptive(plain, neg, options(1e-12));
    CHECK(back.ok() && back->final_time == -1.0 && std::fabs(back->final_state[0] - std::exp(-1.0)) < 1e-12);

    // Infinite derivative.
    Growth infinite{0.5, true, nullptr};
    // An infinite derivative is not a model error. It is reported as IntegrationFailed with the
    // model's name.
    e = propagate_adaptive(infinite, g, options(1e-10));
    CHECK(!e.ok() && is_error(e.error(), ErrorKind::IntegrationFailed,
                              "integration of growth dynamics failed: right-hand side returned a non-finite "
                              "derivative"));

    // Integrator failure wrapped with the model's name.
    IntegrationOptions one = options(1e-12);
    one.maximum_steps = 1;
    ModelProblem<Oscillator> long_run{0.0, 50.0, {1.0, 0.0}, {1.0}};
    // A step limit of 1 over a run of 50 stops after one step. The integrator's text is prefixed
    // with the model's name.
    auto limited = propagate_adaptive(Oscillator{}, long_run, one);
    CHECK(!limited.ok() && limited.error().kind() == ErrorKind::IntegrationFailed &&
          starts_with(limited.error().display(),
                      "integration of oscillator dynamics failed: Maximum step count reached at (t, y) = ("));

    // maximum_rejections changes nothing; a maximum_step above the interval
    // changes nothing.
    IntegrationOptions a = options(1e-10), b = options(1e-10);
    a.maximum_rejections = 1;
    b.maximum_step = 1e6;
    ModelProblem<Oscillator> q{1.0, 4.0, {0.3, -0.7}, {1.3}};
    auto ra = propagate_adaptive(Oscillator{}, q, a);
    auto rb = propagate_adaptive(Oscillator{}, q, b);
    auto rc = propagate_adaptive(Oscillator{}, q, options(1e-10));
    CHECK(ra.ok() && rb.ok() && rc.ok());
    CHECK(ra->final_state == rc->final_state && rb->final_state == rc->final_state);
    CHECK(ra->evaluations == rc->evaluations && rb->accepted_steps == rc->accepted_steps);
    b.maximum_step = 0.3;
    auto rd = propagate_adaptive(Oscillator{}, q, b);
    CHECK(rd.ok() && rd->accepted_steps >= 10);
}

// Sensitivities: the two-body STM against the analytic one; the oscillator's
// derivative with respect to omega through a parameter seed; error paths.
void test_variational() {
    const TwoBody model;
    // Row-major 6x6 identity; the diagonal lies at every seventh entry.
    std::array<double, 36> identity{};
    for (int i = 0; i < 6; ++i) identity[i * 7] = 1.0;
    const Vec6 x0{0.3, -0.8, 0.2, 0.9, 0.4, 0.3};
    for (double t : {2.5, -1.5}) {
        // The runs start at t = 1, while the analytic transition matrix takes only the duration t,
        // forward 2.5 and backward -1.5.
        ModelProblem<TwoBody> p{1.0, 1.0 + t, x0, {1.0}};
        auto r = propagate_variational<TwoBody, 6>(model, p, options(1e-12), identity, {});
        auto exact = state_transition_matrix_lagrangian(x0, t, 1.0);
        CHECK(r.ok() && exact.ok());
        if (!r.ok() || !exact.ok()) continue;
        CHECK(r->final_time == 1.0 + t);
        double worst = 0.0;
        for (int i = 0; i < 6; ++i) {
            worst = std::max(worst, std::fabs(r->final_state.state[i] - exact->state[i]));
            for (int j = 0; j < 6; ++j) {
                // Relative error with a floor of 1, so entries near zero are judged by absolute
                // error.
                worst = std::max(worst, std::fabs(r->final_state.sensitivities[i * 6 + j] - exact->stm[i][j]) /
                                            std::max(1.0, std::fabs(exact->stm[i][j])));
            }
        }
        if (worst > 1e-8) std::fprintf(stderr, "  STM deviation %.3e\n", worst);
        CHECK(worst < 1e-8);
        // The state alone follows the adaptive engine's path closely.
        auto plain = propagate_adaptive(model, p, options(1e-12));
        CHECK(plain.ok() && std::fabs(plain->final_state[0] - r->final_state.state[0]) < 1e-9);
    }

    // x = cos(omega t) at omega = 1: dx/domega = -t sin t, from the seed of omega.
    ModelProblem<Oscillator> q{0.0, 4.0, {1.0, 0.0}, {1.0}};
    // Three sensitivity columns: two for the initial state and one for omega. The initial matrix
    // is row-major 2x3, [I | 0], and the seed {0, 0, 1} maps omega to column 2. From x = cos(omega
    // t) and v = -omega sin(omega t) at omega = 1, the entries are dx/dx0 = cos 4, dx/dv0 = sin 4,
    // dx/domega = -4 sin 4 and dv/domega = -(sin 4 + 4 cos 4).
    auto v = propagate_variational<Oscillator, 3>(Oscillator{}, q, options(1e-12), {1, 0, 0, 0, 1, 0}, {0, 0, 1});
    CHECK(v.ok());
    if (v.ok()) {
        const auto& s = v->final_state.sensitivities;
        CHECK(std::fabs(s[0] - std::cos(4.0)) < 1e-10 && std::fabs(s[1] - std::sin(4.0)) < 1e-10);
        CHECK(std::fabs(s[2] + 4.0 * std::sin(4.0)) < 1e-9);
        CHECK(std::fabs(s[5] + (std::sin(4.0) + 4.0 * std::cos(4.0))) < 1e-9);
    }

    // Zero length: the exact identity and zero counters; options still checked.
    ModelProblem<TwoBody> zero{3.0, 3.0, x0, {1.0}};
    auto z = propagate_variational<TwoBody, 6>(model, zero, options(1e-12), identity, {});
    CHECK(z.ok() && z->final_state.sensitivities == identity && z->final_state.state == x0 && z->evaluations == 0 &&
          z->accepted_steps == 0 && z->final_time == 3.0);
    // Even with no integration the options are checked, so a zero tolerance still fails.
    auto zero_bad = propagate_variational<TwoBody, 6>(model, zero, options(0.0), identity, {});
    CHECK(!zero_bad.ok() && zero_bad.error().display() == "invalid relative_tolerance: must be greater than zero");

    // Non-finite matrices, in order.
    auto s_bad = identity;
    s_bad[20] = kNaN;
    // Both matrices are bad here, and the sensitivities are reported first.
    auto e = propagate_variational<TwoBody, 6>(model, zero, options(1e-12), s_bad, {kInf});
    CHECK(!e.ok() && is_error(e.error(), ErrorKind::NonFinite, "initial_sensitivities must be finite"));
    e = propagate_variational<TwoBody, 6>(model, zero, options(1e-12), identity, {0, 0, kInf, 0, 0, 0});
    CHECK(!e.ok() && is_error(e.error(), ErrorKind::NonFinite, "parameter_seeds must be finite"));

    // A radial plunge onto the central body: the model's own error, not an
    // integrator text.
    ModelProblem<TwoBody> plunge{0.0, 10.0, {1.0, 0.0, 0.0, 0.0, 0.0, 0.0}, {1.0}};
    e = propagate_variational<TwoBody, 6>(model, plunge, options(1e-12), identity, {});
    CHECK(!e.ok() && e.error().display() == "singular geometry in test radius");
    auto ea = propagate_adaptive(model, plunge, options(1e-12));
    CHECK(!ea.ok() && ea.error().display() == "singular geometry in test radius");

    // Step limit: the text shows the last accepted point in the augmented form.
    IntegrationOptions one = options(1e-12);
    one.maximum_steps = 1;
    one.maximum_step = 0.125;
    one.initial_step = 0.125;
    ModelProblem<Oscillator> still{0.0, 1.0, {0.0, 0.0}, {1.0}};
    // A zero state with omega = 1 stays zero. One step of 0.125 is taken before the limit, and the
    // text shows the augmented state at t = 0.125.
    auto limited = propagate_variational<Oscillator, 2>(Oscillator{}, still, one, {1, 0, 0, 1}, {0, 0});
    const std::string expected =
        "integration of oscillator dynamics failed: Maximum step count reached at (t, y) = (0.125, "
        "AugmentedState { state: [0.0, 0.0], sensitivities: [[";
    CHECK(!limited.ok() && starts_with(limited.error().display(), expected));
    // The point after one step of the flow: Phi = [[cos, sin], [-sin, cos]].
    if (!limited.ok()) {
        const std::string text = limited.error().display();
        // The index just after "[[" is the first matrix entry, which must be cos 0.125.
        const auto open = text.find("[[") + 2;
        const double phi00 = std::strtod(text.c_str() + open, nullptr);
        CHECK(std::fabs(phi00 - std::cos(0.125)) < 1e-12);
        CHECK(ends_with(text, "]] }). Try increasing max_steps, relaxing tolerances, or shortening the integration "
                              "interval."));
    }

    AugmentedState<2, 3> shown;
    shown.state = {1.0, -0.0};
    shown.sensitivities = {1.0, 2.5, 1e-5, kNaN, 0.0, 1e16};
    // Sensitivities print as rows of the state length: a 2x3 array gives two rows of three, in the
    // failure number format.
    CHECK(augmented_state_debug(shown) ==
          "AugmentedState { state: [1.0, -0.0], sensitivities: [[1.0, 2.5, 1e-5], [NaN, 0.0, 1e16]] }");

    // The error weights ignore a NaN magnitude.
    AugmentedState<1, 1> y, y_new, err;
    y.state = {kNaN};
    y_new.state = {2.0};
    err.state = {1.5};
    y.sensitivities = {-4.0};
    y_new.sensitivities = {1.0};
    err.sensitivities = {5.0};
    // The expected value fits with the fourth argument as the absolute tolerance and the fifth as
    // the relative one. The state weight is 1 + 0.5 x 2 = 2 (the NaN is skipped), giving 1.5 / 2 =
    // 0.75. The sensitivity weight is 1 + 0.5 x max(4, 1) = 3, giving 5 / 3.
    CHECK(augmented_error_sum(y, y_new, err, 1.0, 0.5) == 0.75 * 0.75 + (5.0 / 3.0) * (5.0 / 3.0));
    // One running sum in component order: three terms of 2^-54 after a 1 are
    // each lost to rounding, where a separate sum of the matrix would carry.
    AugmentedState<1, 3> small, small_err;
    small_err.state = {1.0};
    small_err.sensitivities = {0x1p-27, 0x1p-27, 0x1p-27};
    // Each squared term is 2^-54, below half an ulp of 1 (2^-53), so 1 + 2^-54 rounds back to 1
    // three times. A separate matrix sum of 3 x 2^-54 added at once would round up to 1 + 2^-52.
    CHECK(augmented_error_sum(small, small, small_err, 1.0, 0.0) == ((1.0 + 0x1p-54) + 0x1p-54) + 0x1p-54);
    CHECK(augmented_error_sum(small, small, small_err, 1.0, 0.0) == 1.0);
    AugmentedState<1, 1> k;
    k.state = {2.0};
    k.sensitivities = {-1.0};
    // y_new += 0.5 k: 2 + 1 = 3 and 1 - 0.5 = 0.5. Doubling then gives (6, 1), whose squared
    // distance to (2, -1) is 4^2 + 2^2 = 20.
    augmented_axpy(y_new, k, 0.5);
    CHECK(y_new.state[0] == 3.0 && y_new.sensitivities[0] == 0.5);
    augmented_scale(y_new, 2.0);
    CHECK(y_new.state[0] == 6.0 && augmented_distance_sq(y_new, k) == 16.0 + 4.0);
}

// The natural-model entries: Phi from the identity against central differences
// of the Taylor-series propagation, forward and backward; a zero-length
// interval gives the exact identity.
template <class Entry, class Taylor, class Params>
void check_natural_entry(Entry entry, Taylor taylor, const Vec6& x0, const Params& params, double t0, double t1) {
    IntegrationOptions o = options(1e-13);
    // The entry takes the initial state, parameters, options and the two times, and returns the
    // augmented state with sensitivities from the identity.
    auto r = entry(x0, params, o, t0, t1);
    CHECK(r.ok());
    if (!r.ok()) return;
    CHECK(r->final_time == t1 && r->accepted_steps > 0);
    // Central differences at h and h / 2, combined (Richardson) to cancel the h^2 term.
    auto central = [&](std::size_t j, double h, Vec6& out) {
        Vec6 plus = x0, minus = x0;
        plus[j] += h;
        minus[j] -= h;
        // Params must be tuple-like, so that tuple_size_v gives the parameter count for the
        // problem type.
        auto a = taylor(PropagationProblem<6, std::tuple_size_v<Params>>{t0, t1, plus, params}, o);
        auto b = taylor(PropagationProblem<6, std::tuple_size_v<Params>>{t0, t1, minus, params}, o);
        CHECK(a.ok() && b.ok());
        if (!a.ok() || !b.ok()) return false;
        for (std::size_t i = 0; i < 6; ++i) out[i] = (a->final_state[i] - b->final_state[i]) / (2.0 * h);
        return true;
    };
    double worst = 0.0;
    for (std::size_t j = 0; j < 6; ++j) {
        Vec6 coarse{}, fine{};
        if (!central(j, 2e-5, coarse) || !central(j, 1e-5, fine)) return;
        for (std::size_t i = 0; i < 6; ++i) {
            // Richardson combination (4 D(h/2) - D(h)) / 3 of the two central differences,
            // removing their h^2 error term.
            const double fd = (4.0 * fine[i] - coarse[i]) / 3.0;
            // Row-major: row i, column j holds d x_i / d x0_j.
            const double got = r->final_state.sensitivities[i * 6 + j];
            worst = std::max(worst, std::fabs(got - fd) / std::max(1.0, std::fabs(fd)));
        }
    }
    auto plain = taylor(PropagationProblem<6, std::tuple_size_v<Params>>{t0, t1, x0, params}, o);
    // The state carried alongside the sensitivities must match the plain Taylor run within 1e-10.
    CHECK(plain.ok() && max_state_gap(plain->final_state, r->final_state.state) < 1e-10);
    if (worst > 1e-7) std::fprintf(stderr, "  natural STM deviation %.3e\n", worst);
    CHECK(worst < 1e-7);

    // Zero length must return the exact identity and state with no evaluations or steps.
    auto zero = entry(x0, params, o, t0, t0);
    std::array<double, 36> identity{};
    for (int i = 0; i < 6; ++i) identity[i * 7] = 1.0;
    CHECK(zero.ok() && zero->final_state.sensitivities == identity && zero->final_state.state == x0 &&
          zero->evaluations == 0 && zero->accepted_steps == 0 && zero->final_time == t0);
}

void test_natural_sensitivities() {
    check_natural_entry(integrate_kepler_dynamics_with_sensitivities, taylor_propagate_kepler,
                        Vec6{0.3, -0.8, 0.2, 0.9, 0.4, 0.3}, KeplerParameters{1.0}, 0.0, 2.5);
    check_natural_entry(integrate_cr3bp_with_sensitivities, taylor_propagate_cr3bp,
                        Vec6{0.5, 0.1, 0.05, -0.3, 0.6, 0.1}, Cr3bpParameters{0.01215058560962404}, 0.5, 2.5);
    // The BCP run goes backward, from t = 1 to t = -1.
    check_natural_entry(integrate_bcp_with_sensitivities, taylor_propagate_bcp, Vec6{0.8, 0.1, 0.02, 0.1, 0.4, 0.0},
                        BcpParameters{0.0121, 3.0, 5.0, 0.9}, 1.0, -1.0);
    // The request is still checked: a state on primary two.
    auto on_primary = integrate_cr3bp_with_sensitivities({0.9, 0, 0, 0, 0, 0}, {0.1}, options(1e-12), 0.0, 0.0);
    CHECK(!on_primary.ok() && on_primary.error().kind() == ErrorKind::SingularGeometry);
}

}  // namespace

// The tests run in sequence. check_report's value becomes the process's exit status.
int main() {
    test_number_format();
    test_order_of_accuracy();
    test_step_control();
    test_dense_output();
    test_failures();
    test_short_intervals();
    test_options_and_requests();
    test_evaluation_times();
    test_adaptive_two_body();
    test_engine_paths();
    test_variational();
    test_natural_sensitivities();
    return check_report("test_dop853");
}
