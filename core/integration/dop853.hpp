// Dormand-Prince 8(5,3): an explicit Runge-Kutta integrator of order 8 with
// embedded 5th and 3rd order error estimates, automatic step-size control and
// initial step, step limits, stiffness detection and 7th order dense output.
//
// The integrator is a template over the state vector: a std::array<double, K>
// or any type for which Dop853Vector is specialised (component count, component
// access, text form, y + h k, h y, error sum and distance).
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <type_traits>

#include "clock.hpp"
#include "dop853_coefficients.hpp"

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

// The weighted error sum of one error estimate e of a step from y to y_new:
// sum of (e_i / (atol + rtol * max(|y_i|, |y_new_i|)))^2, the maximum ignoring a
// NaN operand.
template <std::size_t K>
double dop853_error_sum(const std::array<double, K>& y, const std::array<double, K>& y_new,
                        const std::array<double, K>& e, double atol, double rtol) {
    double sum = 0.0;
    for (std::size_t i = 0; i < K; ++i) {
        const double scale = atol + rtol * std::fmax(std::fabs(y[i]), std::fabs(y_new[i]));
        const double q = e[i] / scale;
        sum += q * q;
    }
    return sum;
}

template <std::size_t K>
struct Dop853Vector<std::array<double, K>> {
    using State = std::array<double, K>;
    static constexpr std::size_t size = K;
    static std::string text(const State& y) { return format_state_values(y); }
    // y <- y + h k (a product, then a separate sum).
    static void axpy(State& y, const State& k, double h) {
        for (std::size_t i = 0; i < K; ++i) y[i] = y[i] + h * k[i];
    }
    // y <- h y.
    static void scale(State& y, double h) {
        for (double& v : y) v = h * v;
    }
    static double error_sum(const State& y, const State& y_new, const State& e, double atol, double rtol) {
        return dop853_error_sum(y, y_new, e, atol, rtol);
    }
    static double distance_sq(const State& a, const State& b) {
        double sum = 0.0;
        for (std::size_t i = 0; i < K; ++i) {
            const double d = a[i] - b[i];
            sum += d * d;
        }
        return sum;
    }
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
// the step's interpolant when dense output is on, else nullptr). An observer
// that returns bool ends the integration at that point by returning false
// (the caller keeps its own record of why); one that returns nothing never
// does. Returns nothing on success or on such an end, else the failure, which
// carries the last accepted point. The counters hold the evaluations
// (including those that choose the first step) and the accepted and rejected
// steps.
template <class State, class Rhs, class Observer>
std::optional<Dop853Failure> dop853_integrate(Rhs& rhs, double t0, const State& y0, double t_end,
                                              const Dop853Settings& settings, Observer&& observer,
                                              Dop853Counters& counters);

// ---------------------------------------------------------------------------
// Implementation
// ---------------------------------------------------------------------------

namespace detail {

// Calls the observer; false when it asks to end the integration.
template <class State, class Observer>
bool dop853_observe(Observer& observer, double t, const State& y, const Dop853Dense<State>* dense) {
    if constexpr (std::is_same_v<std::invoke_result_t<Observer&, double, const State&, const Dop853Dense<State>*>,
                                 bool>) {
        return observer(t, y, dense);
    } else {
        observer(t, y, dense);
        return true;
    }
}

}  // namespace detail

template <class State>
void Dop853Dense<State>::evaluate(double t, State& out) const {
    constexpr std::size_t n = Dop853Vector<State>::size;
    const double s = (t - t_old_) / h_;
    const double s1 = 1.0 - s;
    const auto& r = coefficients_;
    for (std::size_t i = 0; i < n; ++i) {
        const double tail = r[4][i] + s * (r[5][i] + s1 * (r[6][i] + s * r[7][i]));
        out[i] = r[0][i] + s * (r[1][i] + s1 * (r[2][i] + s * (r[3][i] + s1 * tail)));
    }
}

template <class State, class Rhs, class Observer>
std::optional<Dop853Failure> dop853_integrate(Rhs& rhs, double t0, const State& y0, double t_end,
                                              const Dop853Settings& settings, Observer&& observer,
                                              Dop853Counters& counters) {
    namespace co = dop853_coefficients;
    using Ops = Dop853Vector<State>;
    constexpr std::size_t n = Ops::size;
    constexpr double uround = std::numeric_limits<double>::epsilon();
    // Step-size control of the published method.
    constexpr double safe = 0.9;
    constexpr double fac1 = 0.333;  // a new step is at least fac1 and at most fac2 times the old one
    constexpr double fac2 = 6.0;
    constexpr double facc1 = 1.0 / fac1;
    constexpr double facc2 = 1.0 / fac2;
    constexpr double expo1 = 1.0 / 8.0;
    constexpr double stiffness_threshold = 6.1;
    constexpr int stiff_limit = 15;
    constexpr int nonstiff_limit = 6;

    counters = Dop853Counters{};
    const double rtol = settings.relative_tolerance;
    const double atol = settings.absolute_tolerance;

    auto bad_input = [](const char* what) {
        return Dop853Failure{Dop853FailureKind::BadInput, dop853_bad_input_text(what)};
    };
    if (!std::isfinite(t0) || !std::isfinite(t_end)) return bad_input("the interval ends must be finite");
    if (!(rtol > 0.0) || !std::isfinite(rtol)) return bad_input("rtol must be finite and positive");
    if (!(atol > 0.0) || !std::isfinite(atol)) return bad_input("atol must be finite and positive");
    if (!(settings.initial_step >= 0.0) || !std::isfinite(settings.initial_step))
        return bad_input("the initial step must be finite and not negative");
    if (!(settings.minimum_step >= 0.0) || !std::isfinite(settings.minimum_step))
        return bad_input("the minimum step must be finite and not negative");
    if (!(settings.maximum_step > 0.0)) return bad_input("the maximum step must be positive");
    if (settings.maximum_steps == 0) return bad_input("the maximum step count must be positive");

    // The time is x + x_low, x the nearest double: each step's rounding of
    // x + h is carried in x_low (clock.hpp) instead of being lost from the
    // integrated interval, which far from t = 0 would shift the state along its
    // path. The steps themselves are those of the step control.
    double x = t0;
    double x_low = 0.0;
    State y = y0;
    if (t0 == t_end) {
        detail::dop853_observe(observer, x, y, static_cast<const Dop853Dense<State>*>(nullptr));
        return std::nullopt;
    }
    const double posneg = t_end > t0 ? 1.0 : -1.0;
    const double hmax = std::fmin(settings.maximum_step, std::fabs(t_end - t0));
    // The small-step test below stops a step that has collapsed. An interval
    // that is already below its threshold at t0 (two nearly equal times) is
    // not a collapse: its first attempt spans the whole interval, and only a
    // rejection of that attempt brings the test back.
    const bool short_interval =
        !(0.1 * std::fabs(t_end - t0) > std::fabs(t0) * uround) && std::fabs(t_end - t0) <= settings.maximum_step;

    auto fail = [&](Dop853FailureKind kind) {
        return Dop853Failure{kind, dop853_failure_text(kind, x, Ops::text(y))};
    };

    // k[j] holds stage j; k[12] is the derivative at the new point.
    std::array<State, co::stages> k{};
    State acc{};
    // acc <- sum over the stages j < count of coef[j] k[j], in increasing j,
    // skipping zero coefficients.
    auto combine = [&](const double* coef, int count) {
        for (std::size_t i = 0; i < n; ++i) acc[i] = 0.0;
        for (int j = 0; j < count; ++j) {
            const double a = coef[j];
            if (a == 0.0) continue;
            Ops::axpy(acc, k[j], a);
        }
    };
    static constexpr std::array<double, co::step_stages> b_minus_bhh = [] {
        std::array<double, co::step_stages> out{};
        for (int j = 0; j < co::step_stages; ++j) out[j] = co::a[12][j] - co::bhh[j];
        return out;
    }();
    State y_stage{};  // argument of the stage being evaluated
    State y_new{};
    State e5{}, e3{};
    State last_stage_point{};  // argument of stage 11, at t + h
    Dop853Dense<State> dense;

    rhs(x, y, k[0]);
    ++counters.evaluations;

    // Automatic first step.
    double h = settings.initial_step;
    if (h == 0.0) {
        double dnf = 0.0, dny = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double sk = atol + rtol * std::fabs(y[i]);
            const double qf = k[0][i] / sk;
            const double qy = y[i] / sk;
            dnf += qf * qf;
            dny += qy * qy;
        }
        double h0 = (dnf <= 1e-10 || dny <= 1e-10) ? 1e-6 : std::sqrt(dny / dnf) * 0.01;
        h0 = std::fmin(h0, hmax) * posneg;
        for (std::size_t i = 0; i < n; ++i) y_stage[i] = y[i] + h0 * k[0][i];
        rhs(x + h0, y_stage, k[1]);
        ++counters.evaluations;
        double der2 = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
            const double sk = atol + rtol * std::fabs(y[i]);
            const double q = (k[1][i] - k[0][i]) / sk;
            der2 += q * q;
        }
        der2 = std::sqrt(der2) / std::fabs(h0);
        const double der12 = std::fmax(std::fabs(der2), std::sqrt(dnf));
        const double h1 =
            der12 <= 1e-15 ? std::fmax(1e-6, std::fabs(h0) * 1e-3) : std::pow(0.01 / der12, expo1);
        h = std::fmin(std::fmin(100.0 * std::fabs(h0), h1), hmax);
        // A NaN derivative leaves no usable estimate; start small and let the
        // step control (which rejects NaN errors) decide.
        if (!(h > 0.0)) h = std::fmin(1e-6, hmax);
    } else {
        h = std::fmin(h, hmax);
    }
    h *= posneg;

    if (!detail::dop853_observe(observer, x, y, static_cast<const Dop853Dense<State>*>(nullptr)))
        return std::nullopt;

    bool reject = false;
    bool last = false;
    std::uint64_t attempts = 0;
    int stiff_count = 0;
    int nonstiff_count = 0;

    for (;;) {
        if (attempts >= settings.maximum_steps) return fail(Dop853FailureKind::MaximumSteps);
        if (short_interval && attempts == 0) {
            h = t_end - x;
            last = true;
        } else {
            if (!(0.1 * std::fabs(h) > std::fabs(x) * uround) || std::fabs(h) < settings.minimum_step)
                return fail(Dop853FailureKind::StepSizeTooSmall);
            if ((x + 1.01 * h - t_end) * posneg > 0.0) {
                h = CompensatedClock{x, x_low}.until(t_end);
                last = true;
            }
        }
        ++attempts;

        // Stages 1..11.
        for (int s = 1; s < co::step_stages; ++s) {
            combine(co::a[s], s);
            for (std::size_t i = 0; i < n; ++i) y_stage[i] = y[i] + h * acc[i];
            rhs(x + co::c[s] * h, y_stage, k[s]);
            ++counters.evaluations;
        }
        last_stage_point = y_stage;
        // Solution of order 8 and the two error estimates.
        combine(co::a[12], co::step_stages);
        for (std::size_t i = 0; i < n; ++i) y_new[i] = y[i] + h * acc[i];
        combine(co::er, co::step_stages);
        e5 = acc;
        combine(b_minus_bhh.data(), co::step_stages);
        e3 = acc;
        const double s5 = Ops::error_sum(y, y_new, e5, atol, rtol);
        const double s3 = Ops::error_sum(y, y_new, e3, atol, rtol);
        double deno = s5 + 0.01 * s3;
        if (!(deno > 0.0)) deno = 1.0;
        const double err = std::fabs(h) * s5 * std::sqrt(1.0 / (static_cast<double>(n) * deno));

        // New step size.
        const double fac11 = std::pow(err, expo1);
        double fac = fac11 / safe;
        fac = std::fmax(facc2, std::fmin(facc1, fac));
        double h_new = h / fac;

        if (err <= 1.0) {
            ++counters.accepted_steps;
            const CompensatedClock clock_new = CompensatedClock{x, x_low}.after(h, last, t_end);
            const double x_new = clock_new.high;
            rhs(x_new, y_new, k[12]);
            ++counters.evaluations;

            if (settings.stiffness_test_interval != 0 &&
                (counters.accepted_steps % settings.stiffness_test_interval == 0 || stiff_count > 0)) {
                const double stnum = Ops::distance_sq(k[12], k[11]);
                const double stden = Ops::distance_sq(y_new, last_stage_point);
                if (stden > 0.0) {
                    const double hlamb = std::fabs(h) * std::sqrt(stnum / stden);
                    if (hlamb > stiffness_threshold) {
                        nonstiff_count = 0;
                        ++stiff_count;
                        if (stiff_count == stiff_limit) {
                            x = x_new;
                            x_low = clock_new.low;
                            y = y_new;
                            detail::dop853_observe(observer, x, y,
                                                   static_cast<const Dop853Dense<State>*>(nullptr));
                            return fail(Dop853FailureKind::Stiffness);
                        }
                    } else {
                        ++nonstiff_count;
                        if (nonstiff_count == nonstiff_limit) stiff_count = 0;
                    }
                }
            }

            const Dop853Dense<State>* dense_ptr = nullptr;
            if (settings.dense_output) {
                auto& r = dense.coefficients_;
                for (std::size_t i = 0; i < n; ++i) {
                    const double ydiff = y_new[i] - y[i];
                    const double bspl = h * k[0][i] - ydiff;
                    r[0][i] = y[i];
                    r[1][i] = ydiff;
                    r[2][i] = bspl;
                    r[3][i] = ydiff - h * k[12][i] - bspl;
                }
                // The three stages of the dense output.
                for (int s = 13; s < co::stages; ++s) {
                    combine(co::a[s], s);
                    for (std::size_t i = 0; i < n; ++i) y_stage[i] = y[i] + h * acc[i];
                    rhs(x + co::c[s] * h, y_stage, k[s]);
                    ++counters.evaluations;
                }
                for (int row = 0; row < 4; ++row) {
                    combine(co::d[row], co::stages);
                    r[4 + row] = acc;
                    Ops::scale(r[4 + row], h);
                }
                dense.t_old_ = x;
                dense.h_ = h;
                dense_ptr = &dense;
            }

            k[0] = k[12];
            y = y_new;
            x = x_new;
            x_low = clock_new.low;
            if (!detail::dop853_observe(observer, x, y, dense_ptr)) return std::nullopt;
            if (last) return std::nullopt;
            if (std::fabs(h_new) > hmax) h_new = posneg * hmax;
            if (reject) h_new = posneg * std::fmin(std::fabs(h_new), std::fabs(h));
            reject = false;
        } else {
            // Rejected (a NaN error is never accepted): shrink, the NaN case by
            // the largest allowed factor.
            const double shrink = fac11 / safe;
            h_new = h / (shrink < facc1 ? shrink : facc1);
            reject = true;
            ++counters.rejected_steps;
            last = false;
        }
        h = h_new;
    }
}

}  // namespace orvik
