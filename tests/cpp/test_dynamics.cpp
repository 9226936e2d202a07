// Analytic Jacobians of the natural dynamics models against central
// differences of their own right-hand sides, and the checks that run first.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "check.hpp"
#include "dynamics/natural.hpp"

using namespace orvik;

namespace {

// Largest |analytic - central difference| over A and B, scaled by 1 + |entry|.
template <class Model>
double jacobian_error(double time, const Vec6& state, const typename Model::Parameters& p) {
    // A failed analytic evaluation returns INFINITY, so every caller's "< 1e-7" check fails
    // instead of comparing against garbage.
    auto analytic = Model::jacobians(time, state, p);
    if (!analytic.ok()) return INFINITY;
    double worst = 0.0;
    // Dividing by 1 + |exact| makes the error absolute for small entries and relative for large
    // ones, so one tolerance covers both the near-zero blocks and the large gradient terms.
    auto compare = [&](double exact, double plus, double minus, double h) {
        const double fd = (plus - minus) / (2.0 * h);
        worst = std::max(worst, std::fabs(exact - fd) / (1.0 + std::fabs(exact)));
    };
    for (std::size_t j = 0; j < 6; ++j) {
        // The step grows with the coordinate: a state entry of 3.0 gets h = 3e-6, while any entry
        // with magnitude up to 1.0 gets h = 1e-6.
        const double h = 1e-6 * std::max(1.0, std::fabs(state[j]));
        Vec6 up = state, down = state;
        up[j] += h;
        down[j] -= h;
        auto fp = Model::rhs(time, up, p);
        auto fm = Model::rhs(time, down, p);
        if (!fp.ok() || !fm.ok()) return INFINITY;
        // A is 6x6 row-major: entry (i, j) is the derivative of rhs component i with respect to
        // state component j, matched here against column j of the differences.
        for (std::size_t i = 0; i < 6; ++i) compare(analytic->a[i * 6 + j], (*fp)[i], (*fm)[i], h);
    }
    for (std::size_t k = 0; k < p.size(); ++k) {
        const double h = 1e-6 * std::max(1.0, std::fabs(p[k]));
        auto up = p, down = p;
        up[k] += h;
        down[k] -= h;
        auto fp = Model::rhs(time, state, up);
        auto fm = Model::rhs(time, state, down);
        if (!fp.ok() || !fm.ok()) return INFINITY;
        // B is 6 by p.size() row-major, one column per model parameter, so its row stride is the
        // parameter count rather than 6.
        for (std::size_t i = 0; i < 6; ++i) compare(analytic->b[i * p.size() + k], (*fp)[i], (*fm)[i], h);
    }
    return worst;
}

template <class T>
bool fails_with(const Result<T>& r, const char* text) {
    // Matches the exact display text, so a check also fails when the right kind of error comes
    // from a different validation step.
    return !r.ok() && r.error().display() == text;
}

void jacobians_match_central_differences() {
    // A fixed seed makes the sampled states and parameters the same on every run.
    std::mt19937_64 rng(17);
    std::uniform_real_distribution<double> pos(-1.4, 1.4), vel(-1.0, 1.0), frac(0.0, 0.5), when(-6.0, 6.0);
    int tested = 0;
    while (tested < 40) {
        const Vec6 s{pos(rng), pos(rng), 0.3 * pos(rng), vel(rng), vel(rng), vel(rng)};
        const double mu = frac(rng);
        // States within 0.2 of either primary, at (-mu, 0, 0) and (1 - mu, 0, 0), are redrawn and
        // not counted, because near a singularity the central difference loses accuracy; the loop
        // ends after 40 accepted samples.
        if (std::hypot(s[0] + mu, s[1], s[2]) < 0.2 || std::hypot(s[0] + mu - 1.0, s[1], s[2]) < 0.2) continue;
        ++tested;
        CHECK(jacobian_error<KeplerDynamics>(0.0, s, {1.0 + mu}) < 1e-7);
        CHECK(jacobian_error<Cr3bpDynamics>(0.0, s, {mu}) < 1e-7);
        // A Sun close enough that its own terms and the indirect term are not negligible.
        const double t = when(rng);
        CHECK(jacobian_error<BcpDynamics>(t, s, {mu, 5.0 + 10.0 * mu, 4.0, -0.9}) < 1e-7);
        // Earth-Moon-Sun values.
        CHECK(jacobian_error<BcpDynamics>(t, s, {0.01215058439470971, 328900.55970856483, 388.811143,
                                                 -0.925195985}) < 1e-7);
    }
}

void closed_form_two_body_jacobians() {
    // For the unit circular orbit with gm = 1 at r = (1, 0, 0), the gradient of -gm r / |r|^3 is
    // diag(2, -1, -1) and its gm column is -r / |r|^3 = (-1, 0, 0). Both are exact in floating
    // point, so == comparisons are used.
    auto j = kepler_jacobians(0.0, {1, 0, 0, 0, 1, 0}, {1.0});
    CHECK(j.ok());
    if (!j.ok()) return;
    auto a = [&](std::size_t r, std::size_t c) { return j->a[r * 6 + c]; };
    CHECK(a(3, 0) == 2.0 && a(4, 1) == -1.0 && a(5, 2) == -1.0 && a(4, 4) == 0.0);
    CHECK(a(0, 3) == 1.0 && a(1, 4) == 1.0 && a(2, 5) == 1.0);
    const double b[6] = {0, 0, 0, -1, 0, 0};
    for (std::size_t i = 0; i < 6; ++i) CHECK(j->b[i] == b[i]);
    // The rotating frame's Coriolis block.
    auto c = cr3bp_jacobians(0.0, {0.3, 0.2, 0.1, 0, 0, 0}, {0.1});
    // The rotating frame gives dax/dvy = 2 and day/dvx = -2, with no velocity term on z.
    CHECK(c.ok() && c->a[3 * 6 + 4] == 2.0 && c->a[4 * 6 + 3] == -2.0 && c->a[5 * 6 + 5] == 0.0 &&
          c->a[3 * 6 + 3] == 0.0);
}

void checks_run_before_the_jacobians() {
    CHECK(fails_with(kepler_jacobians(NAN, {1, 0, 0, 0, 1, 0}, {1.0}), "time must be finite"));
    // The time-independent models still require a finite time, before the state.
    const Vec6 bad_state{NAN, 0, 0, 0, 1, 0};
    // The gm of -1 and the NaN state are both invalid too, yet only the time error is reported,
    // which pins time as the first check.
    CHECK(fails_with(kepler_rhs(INFINITY, bad_state, {-1.0}), "time must be finite"));
    CHECK(fails_with(cr3bp_rhs(NAN, bad_state, {2.0}), "time must be finite"));
    CHECK(fails_with(cr3bp_jacobians(-INFINITY, bad_state, {2.0}), "time must be finite"));
    // With the time finite, the bad state wins over the out-of-range mu of 1.5, so the state is
    // validated before mu.
    CHECK(fails_with(cr3bp_jacobians(0.0, {NAN, 0, 0, 0, 0, 0}, {1.5}), "state must be finite"));
    CHECK(fails_with(cr3bp_jacobians(0.0, {0.3, 0, 0, 0, 0, 0}, {1.5}),
                     "invalid mu: must lie in the closed interval [0, 1]"));
    // With mu = 0 the second primary sits at (1 - mu, 0, 0) = (1, 0, 0), exactly on the state.
    CHECK(fails_with(cr3bp_jacobians(0.0, {1.0, 0, 0, 0, 0, 0}, {0.0}),
                     "singular geometry in CR3BP primary-two distance"));
    CHECK(fails_with(bcp_jacobians(0.0, {0.3, 0, 0, 0, 0, 0}, {0.1, 0.0, 0.3, 1.0}),
                     "singular geometry in BCP Sun distance"));
    // The radius is nonzero, so the singular check passes, but its inverse powers exceed double
    // range; this is reported as overflow, not singular geometry.
    CHECK(fails_with(kepler_jacobians(0.0, {1e-100, 0, 0, 0, 0, 0}, {1.0}),
                     "floating-point overflow in Kepler dynamics radius"));
    // An overflowing omega_sun column (it grows with time) is the model's overflow.
    CHECK(fails_with(bcp_jacobians(1e306, {0.3, 0.2, 0, 0, 0, 0}, {0.1, 1e10, 4.0, 0.0}),
                     "floating-point overflow in BCP dynamics"));
    // A negative-zero second parameter passes validation.
    CHECK(validate_bcp_dynamics(0.0, {0.3, 0, 0, 0, 0, 0}, {0.1, -0.0, 1.0, 0.0}).ok());
}

void point_mass_term() {
    // Zero gm: zero acceleration and gradient, but the distance checks still apply.
    auto zero = point_mass_acceleration_gradient({0.5, -0.2, 0.1}, "ctx", 0.0);
    CHECK(zero.ok());
    if (zero.ok()) {
        for (double v : zero->acceleration) CHECK(v == 0.0);
        for (const auto& row : zero->gradient)
            for (double v : row) CHECK(v == 0.0);
    }
    // A zero offset is singular even with gm = 0, so the distance checks do not depend on the
    // mass.
    CHECK(fails_with(point_mass_acceleration_gradient({0, 0, 0}, "ctx", 0.0), "singular geometry in ctx"));
    // With |r| = 1e200, |r|^3 would be 1e600, which is beyond double range.
    CHECK(fails_with(point_mass_acceleration_gradient({1e200, 0, 0}, "ctx", 1.0), "floating-point overflow in ctx"));
    // The gradient is symmetric and trace-free (the potential is harmonic).
    auto g = point_mass_acceleration_gradient({0.5, -0.2, 0.1}, "ctx", 2.0);
    CHECK(g.ok());
    if (g.ok()) {
        const auto& G = g->gradient;
        // The small tolerance absorbs rounding in the sum of the three diagonal terms.
        CHECK(std::fabs(G[0][0] + G[1][1] + G[2][2]) < 1e-13);
        CHECK(G[0][1] == G[1][0] && G[0][2] == G[2][0] && G[1][2] == G[2][1]);
    }
}

void model_types() {
    CHECK(std::strcmp(KeplerDynamics::name(), "Kepler dynamics") == 0);
    CHECK(std::strcmp(Cr3bpDynamics::name(), "CR3BP dynamics") == 0);
    CHECK(std::strcmp(BcpDynamics::name(), "BCP dynamics") == 0);
    CHECK(KeplerDynamics::parameter_size == 1 && Cr3bpDynamics::parameter_size == 1 &&
          BcpDynamics::parameter_size == 4);
    // Only the bicircular model depends on time.
    const Vec6 s{0.3, 0.2, 0.1, 0.0, 0.1, 0.0};
    CHECK(*Cr3bpDynamics::rhs(0.0, s, {0.1}) == *Cr3bpDynamics::rhs(5.0, s, {0.1}));
    // The same state and parameters give a different BCP right-hand side at t = 0 and t = 5.
    CHECK(!(*BcpDynamics::rhs(0.0, s, {0.1, 1.0, 4.0, 1.0}) == *BcpDynamics::rhs(5.0, s, {0.1, 1.0, 4.0, 1.0})));
}

}  // namespace

int main() {
    jacobians_match_central_differences();
    closed_form_two_body_jacobians();
    checks_run_before_the_jacobians();
    point_mass_term();
    model_types();
    // The test's exit status is whatever the check report returns for the failures it recorded.
    return check_report("test_dynamics");
}
