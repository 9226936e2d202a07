// The rates the closed forms' error estimates move their states at, against the exact derivatives
// of the routes' own formulas (central differences in long double), and the gravity gradient's
// largest row sum.
#include <array>
#include <cmath>
#include <cstdio>

#include "astro/propagation/closed_forms.hpp"
#include "astro/propagation/transition.hpp"
#include "check.hpp"

using namespace orvik;
using Ld = long double;
using V3 = std::array<Ld, 3>;

namespace {

Ld dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Ld norm(const V3& a) { return std::sqrt(dot(a, a)); }
V3 comb(Ld p, const V3& a, Ld q, const V3& b) { return {p * a[0] + q * b[0], p * a[1] + q * b[1], p * a[2] + q * b[2]}; }

struct Arc {
    const char* name;
    double state[6];
    double time;
    double mu;
};

// Forward arcs: a hyperbola far out (the estimate's former velocity rate was 67 and 627 times low on
// the first two), an ellipse, a nearly radial ellipse, an Earth escape in SI.
constexpr Arc ARCS[] = {
    {"hyperbola v0 = 10", {1.0, 0.0, 0.0, 0.0, 10.0, 0.0}, 100.0, 1.0},
    {"hyperbola v0 = 30", {1.0, 0.0, 0.0, 0.0, 30.0, 0.0}, 1000.0, 1.0},
    {"ellipse", {1.0, 0.2, -0.1, -0.1, 1.2, 0.3}, 7.0, 1.0},
    {"nearly radial", {1.0, 0.5, 0.0, 0.6, 0.3 + 1e-7, 0.0}, 0.8, 1.0},
    {"escape, SI", {7.0e6, 0.0, 1.0e5, 0.0, 12000.0, 1000.0}, 1.0e6, 3.986004418e14},
};

// Stumpff's S and C.
Ld stumpff_s(Ld z) {
    if (std::fabs(z) < 1e-3L) return 1.0L / 6 - z / 120 + z * z / 5040 - z * z * z / 362880;
    const Ld w = std::sqrt(std::fabs(z));
    return z > 0 ? (w - std::sin(w)) / (w * w * w) : (std::sinh(w) - w) / (w * w * w);
}
Ld stumpff_c(Ld z) {
    if (std::fabs(z) < 1e-3L) return 0.5L - z / 24 + z * z / 720 - z * z * z / 40320;
    const Ld w = std::sqrt(std::fabs(z));
    return z > 0 ? (1 - std::cos(w)) / z : (std::cosh(w) - 1) / -z;
}

// The universal-variable state at chi for the fixed time T, as the route forms it: f, g, then
// r = |R|, then f_dot and g_dot with that r.
struct UniversalAt {
    Ld chi, T, mu, alpha;
    V3 r0, v0;
    void at(Ld x, V3& pos, V3& vel) const {
        const Ld R0 = norm(r0), z = alpha * x * x, s = stumpff_s(z), c = stumpff_c(z), sm = std::sqrt(mu);
        const Ld f = 1 - x * x / R0 * c, g = T - x * x * x / sm * s;
        pos = comb(f, r0, g, v0);
        const Ld r = norm(pos);
        vel = comb(x * (z * s - 1) * sm / (R0 * r), r0, 1 - c * x * x / r, v0);
    }
};

UniversalAt universal_root(const Arc& arc) {
    UniversalAt u;
    u.r0 = {arc.state[0], arc.state[1], arc.state[2]};
    u.v0 = {arc.state[3], arc.state[4], arc.state[5]};
    u.T = arc.time;
    u.mu = arc.mu;
    const Ld R0 = norm(u.r0), sm = std::sqrt(u.mu), s0 = dot(u.r0, u.v0) / sm;
    u.alpha = 2 / R0 - dot(u.v0, u.v0) / u.mu;
    auto residual = [&](Ld x) {
        const Ld z = u.alpha * x * x;
        return R0 * x + (1 - u.alpha * R0) * x * x * x * stumpff_s(z) + s0 * x * x * stumpff_c(z) - sm * u.T;
    };
    Ld lo = 0, hi = sm * u.T / R0;
    while (residual(hi) < 0) lo = hi, hi *= 2;
    for (int k = 0; k < 200; ++k) {
        const Ld mid = 0.5L * (lo + hi);
        (residual(mid) < 0 ? lo : hi) = mid;
    }
    u.chi = 0.5L * (lo + hi);
    return u;
}

void universal_rates() {
    for (const Arc& arc : ARCS) {
        const UniversalAt u = universal_root(arc);
        V3 pos, vel, p_up, v_up, p_down, v_down;
        u.at(u.chi, pos, vel);
        const Ld h = 1e-6L * u.chi;
        u.at(u.chi + h, p_up, v_up);
        u.at(u.chi - h, p_down, v_down);
        const V3 dpos = comb(0.5L / h, p_up, -0.5L / h, p_down), dvel = comb(0.5L / h, v_up, -0.5L / h, v_down);
        const Ld r = norm(pos), sm = std::sqrt(u.mu);
        const V3 dv = comb(1, vel, -1, u.v0);
        const V3 r_hat = comb(1 / r, pos, 0, pos);
        // The position's rate is exact; the velocity's is the vector of the derivation, bounded by the rate.
        const Ld position_rate = closed_form::universal_position_rate<Ld>(norm(dv), r, 1 / sm);
        const Ld velocity_rate =
            closed_form::universal_velocity_rate<Ld>(sm, 1 / r, 1 / sm, norm(dv), std::fabs(dot(r_hat, u.v0)));
        const V3 exact = comb(-sm / r, r_hat, dot(r_hat, u.v0) / sm, dv);
        const Ld position_off = std::fabs(norm(dpos) - position_rate) / position_rate;
        const Ld derivation_off = norm(comb(1, dvel, -1, exact)) / norm(exact);
        std::printf("%-20s |dR/dchi| %.6Le (rate %.1Le off)  |dV/dchi| %.6Le <= %.6Le (derivation %.1Le off)\n",
                    arc.name, norm(dpos), position_off, norm(dvel), velocity_rate, derivation_off);
        CHECK(position_off < 1e-7L);
        CHECK(derivation_off < 1e-7L);
        CHECK(norm(dvel) <= velocity_rate * (1 + 1e-9L));
    }
    // The former rate sqrt(mu) / r + |v - v0|^2 / sqrt(mu) is far below the exact one here.
    const UniversalAt u = universal_root(ARCS[0]);
    V3 pos, vel;
    u.at(u.chi, pos, vel);
    const Ld r = norm(pos), dv = norm(comb(1, vel, -1, u.v0));
    const Ld exact = norm(comb(-1 / r, comb(1 / r, pos, 0, pos), dot(pos, u.v0) / r, comb(1, vel, -1, u.v0)));
    CHECK(exact > 50 * (1 / r + dv * dv));
}

// The difference form's state at the anomaly difference x, as the Lagrangian route forms it (r from
// its formula, f_dot and g_dot with that r).
void difference_at(const Arc& arc, Ld x, V3& pos, V3& vel, Ld& rate, Ld& root, Ld& r) {
    const V3 r0{arc.state[0], arc.state[1], arc.state[2]}, v0{arc.state[3], arc.state[4], arc.state[5]};
    const Ld mu = arc.mu, R0 = norm(r0), sm = std::sqrt(mu), sigma0 = dot(r0, v0) / sm;
    const Ld a = -mu / (2 * (0.5L * dot(v0, v0) - mu / R0));
    const bool elliptic = a > 0;
    const Ld q = std::sqrt(std::fabs(a));
    const Ld s = elliptic ? std::sin(x) : std::sinh(x), c = elliptic ? std::cos(x) : std::cosh(x);
    root = std::sqrt(std::fabs(a) / mu);
    r = a + (R0 - a) * c + sigma0 * q * s;
    const Ld f = 1 - a / R0 * (1 - c), g = R0 * root * s + sigma0 * a / sm * (1 - c);
    rate = std::sqrt(mu * std::fabs(a)) / (R0 * r);
    pos = comb(f, r0, g, v0);
    vel = comb(-rate * s, r0, 1 - a / r * (1 - c), v0);
}

void difference_rates() {
    for (const Arc& arc : ARCS) {
        for (Ld x : {0.3L, 1.7L, -2.5L}) {
            V3 pos, vel, p_up, v_up, p_down, v_down;
            Ld rate, root, r, rate_h, root_h, r_h;
            difference_at(arc, x, pos, vel, rate, root, r);
            const Ld h = 1e-6L;
            difference_at(arc, x + h, p_up, v_up, rate_h, root_h, r_h);
            difference_at(arc, x - h, p_down, v_down, rate_h, root_h, r_h);
            const V3 dpos = comb(0.5L / h, p_up, -0.5L / h, p_down), dvel = comb(0.5L / h, v_up, -0.5L / h, v_down);
            const Ld R0 = norm({arc.state[0], arc.state[1], arc.state[2]});
            const Ld position_rate = closed_form::lagrangian_position_rate(norm(vel), r, root);
            const Ld velocity_rate = closed_form::lagrangian_velocity_rate(rate, R0);
            // Both rates are exact: r is |R|, and the velocity moves with the acceleration.
            CHECK(std::fabs(r - norm(pos)) <= 1e-15L * r);
            CHECK(std::fabs(norm(dpos) - position_rate) <= 1e-7L * position_rate);
            CHECK(std::fabs(norm(dvel) - velocity_rate) <= 1e-7L * velocity_rate);
        }
    }
}

// The largest row sum of |I - 3 u u^T| over a fine grid of directions lies just below the constant.
void gravity_gradient_row_sum() {
    double largest = 0.0;
    const int n = 1500;
    for (int i = 0; i <= n; ++i)
        for (int j = 0; j < 2 * n; ++j) {
            const double th = M_PI * i / n, ph = M_PI * j / n;
            const double u[3] = {std::sin(th) * std::cos(ph), std::sin(th) * std::sin(ph), std::cos(th)};
            for (int row = 0; row < 3; ++row) {
                double sum = 0.0;
                for (int col = 0; col < 3; ++col) sum += std::fabs((row == col ? 1.0 : 0.0) - 3.0 * u[row] * u[col]);
                largest = std::max(largest, sum);
            }
        }
    std::printf("gravity gradient: largest row sum %.6f, constant %.6f\n", largest, transition::GRAVITY_GRADIENT_ROW_SUM);
    CHECK(largest <= transition::GRAVITY_GRADIENT_ROW_SUM);
    CHECK(largest >= (1.0 + 3.0 * std::sqrt(3.0)) / 2.0 - 1e-5);
    CHECK(transition::GRAVITY_GRADIENT_ROW_SUM - largest < 0.01);
}

}  // namespace

int main() {
    universal_rates();
    difference_rates();
    gravity_gradient_row_sum();
    return check_report("test_closed_form_rates");
}
