#include "mima.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "../batch.hpp"
#include "propagation/reynolds.hpp"
#include "propagation/stm.hpp"

namespace orvik {

namespace {

constexpr double ONE_SIXTH = 0.16666666666666666;
constexpr int BRACKET_EXPANSIONS = 31;
constexpr int BISECTION_LIMIT = 100;
constexpr double BISECTION_TOLERANCE = 0x1p-49;  // 1.7763568394002505e-15

Status require_positive(double value, const char* name) {
    if (!std::isfinite(value)) return CoreError::non_finite(name);
    if (value <= 0.0) return CoreError::invalid_argument(name, "must be greater than zero");
    return ok_status();
}

Status validate_transfer(double time, double maximum_thrust, double effective_exhaust_velocity) {
    ORVIK_CHECK(require_positive(time, "time"));
    ORVIK_CHECK(require_positive(maximum_thrust, "maximum_thrust"));
    ORVIK_CHECK(require_positive(effective_exhaust_velocity, "effective_exhaust_velocity"));
    return ok_status();
}

// Whether a result is returned as it rounds in the caller's units: finite, and at least
// CARRIED_SIZE, which rounding into the subnormal range moves by less than 2^-25 of itself.
bool carried(double x) {
    const double m = std::fabs(x);
    return m >= CARRIED_SIZE && m <= std::numeric_limits<double>::max();
}

// The largest magnitude of the two impulses' components.
double largest_impulse_of(const Vec3& departure_delta_v, const Vec3& arrival_delta_v) {
    return std::max(largest_magnitude(departure_delta_v.data()), largest_magnitude(arrival_delta_v.data()));
}

// x 2^-ilogb(x): x in [1, 2) up to its sign, exactly (x finite and not zero).
double mantissa_of(double x) { return std::ldexp(x, -std::ilogb(x)); }

// Initial mass whose mean of initial and final mass, times the acceleration, equals the maximum
// thrust over a burn of the whole transfer time, for an acceleration in double's normal range.
// Where a product or a quotient of it leaves double's range (a thrust near the largest double, a
// speed change acceleration * time beyond it), the same operations on the values' mantissas, their
// powers of two added apart: the same bits wherever the direct form stays in range. Overflow
// (`context`) where the mass itself lies beyond double's normal range.
Result<double> maximum_mass_for(double acceleration, double time, double maximum_thrust, double exhaust_velocity,
                                const char* context) {
    const double speed = acceleration * time;
    double ratio = speed / exhaust_velocity;
    if (!in_normal_range(speed)) {
        ratio = std::ldexp((mantissa_of(acceleration) * mantissa_of(time)) / mantissa_of(exhaust_velocity),
                           std::ilogb(acceleration) + std::ilogb(time) - std::ilogb(exhaust_velocity));
    }
    const double share = std::exp(-ratio) + 1.0;
    double mass = (2.0 * maximum_thrust / acceleration) / share;
    if (!in_normal_range(mass)) {
        mass = std::ldexp((2.0 * mantissa_of(maximum_thrust) / mantissa_of(acceleration)) / share,
                          std::ilogb(maximum_thrust) - std::ilogb(acceleration));
        if (!carried(mass)) return CoreError::overflow(context);
    }
    return mass;
}

double squared_norm(double x, double y, double z) { return (x * x + y * y) + z * z; }

// Residual signs agree when neither is NaN and their sign bits are equal, so
// +0 counts as positive and -0 as negative.
bool same_sign(double a, double b) {
    return !std::isnan(a) && !std::isnan(b) && std::signbit(a) == std::signbit(b);
}

// Whether the squared norm of an acceleration carries it: within double's range (no square of a
// component that matters lost below it, nothing overflowed), or zero where the three components
// of z it is formed from (z[first], ...) are zero: no acceleration at all.
bool squared_norm_carried(double squared, const Vec6& z, std::size_t first) {
    if (squared >= 0x1p-960 && squared <= std::numeric_limits<double>::max()) return true;
    return squared == 0.0 && z[first] == 0.0 && z[first + 1] == 0.0 && z[first + 2] == 0.0;
}

// sqrt(|S|^2 + 2 |D|^2 + 2 sqrt(|D|^4 + (D.S)^2)) with S = dv2 + dv1 and D = dv2 - dv1: MIMA's
// characteristic acceleration times the transfer time.
double characteristic_speed(const Vec3& departure_delta_v, const Vec3& arrival_delta_v) {
    Vec3 sum{};
    Vec3 diff{};
    for (std::size_t k = 0; k < 3; ++k) {
        sum[k] = arrival_delta_v[k] + departure_delta_v[k];
        diff[k] = arrival_delta_v[k] - departure_delta_v[k];
    }
    const double sum_sq = squared_norm(sum[0], sum[1], sum[2]);
    const double diff_sq = squared_norm(diff[0], diff[1], diff[2]);
    const double diff_dot_sum = (diff[0] * sum[0] + diff[1] * sum[1]) + diff[2] * sum[2];
    return std::sqrt(sum_sq + 2.0 * diff_sq + 2.0 * std::sqrt(diff_sq * diff_sq + diff_dot_sum * diff_dot_sum));
}

// MIMA's characteristic acceleration, linear in the impulses and in the inverse time, with the
// impulses in units of 2^K, K the exponent of their largest component (`largest`, not zero), and
// the time in units of 2^Q, Q its exponent; the result scaled back by 2^(K - Q). There the squares
// are of order one whatever the caller's units. Every scaling is by a power of two, exact but for
// components below 2^-1022 of the largest, which the squares cannot show; the result is exact
// where it is a normal double.
[[gnu::noinline]] double acceleration_in_own_units(const Vec3& departure_delta_v, const Vec3& arrival_delta_v,
                                                   double time, double largest) {
    const int impulse = std::ilogb(largest);
    const int time_unit = std::ilogb(time);
    Vec3 departure{};
    Vec3 arrival{};
    for (std::size_t k = 0; k < 3; ++k) {
        departure[k] = std::ldexp(departure_delta_v[k], -impulse);
        arrival[k] = std::ldexp(arrival_delta_v[k], -impulse);
    }
    return std::ldexp(characteristic_speed(departure, arrival) / std::ldexp(time, -time_unit), impulse - time_unit);
}

Result<Mat6> stm_at(const Vec6& initial_state, double t, double mu) {
    ORVIK_TRY(const StatePropagationWithStm p, state_transition_matrix_lagrangian(initial_state, t, mu));
    return p.stm;
}

// left + right * factor, entry by entry.
Mat6 add_scaled(const Mat6& left, const Mat6& right, double factor) {
    Mat6 out{};
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) out[i][j] = left[i][j] + right[i][j] * factor;
    return out;
}

// (left + right) * ONE_SIXTH, entry by entry.
Mat6 simpson_sum(const Mat6& left, const Mat6& right) {
    Mat6 out{};
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) out[i][j] = (left[i][j] + right[i][j]) * ONE_SIXTH;
    return out;
}

}  // namespace

Result<MimaEstimate> mima(const Vec3& departure_delta_v, const Vec3& arrival_delta_v, double time,
                          double maximum_thrust, double effective_exhaust_velocity) {
    ORVIK_CHECK(validate_transfer(time, maximum_thrust, effective_exhaust_velocity));
    if (!all_finite(departure_delta_v) || !all_finite(arrival_delta_v)) return CoreError::non_finite("delta_v");

    // The speed lies between sqrt(2) and 7 times the impulses' largest component. Within 2^+-199
    // that component lies within about 2^+-200, so |S|^2, |D|^4 and (D.S)^2 stay in double's range
    // (S or D has a component at least as large) and what falls below it lies far below the
    // rounding of the sum: the formula in the caller's units holds, with the bits it always had.
    // Beyond (an underflow only lowers the speed, an overflow makes it inf or NaN) it may not.
    const double speed = characteristic_speed(departure_delta_v, arrival_delta_v);
    double acceleration;
    if (speed >= 0x1p-199 && speed <= 0x1p199) [[likely]] {
        acceleration = speed / time;
    } else {
        const double largest_impulse = largest_impulse_of(departure_delta_v, arrival_delta_v);
        if (largest_impulse == 0.0) return CoreError::singular_geometry("mima");
        acceleration = acceleration_in_own_units(departure_delta_v, arrival_delta_v, time, largest_impulse);
    }
    // Otherwise the caller's units cannot carry it.
    if (!carried(acceleration)) return CoreError::overflow("mima");
    ORVIK_TRY(const double mass,
              maximum_mass_for(acceleration, time, maximum_thrust, effective_exhaust_velocity, "mima"));
    return MimaEstimate{mass, acceleration};
}

Result<Mima2Residual> mima2_residual(const Vec6& initial_state, const Vec3& departure_delta_v,
                                     const Vec3& arrival_delta_v, double s, double time, double mu) {
    const double a = (s / std::sqrt(s * s + 1.0) + 1.0) * 0.5;
    const double t1 = (time * a) * 0.5;
    const double t2 = time + (time * (1.0 - a)) * (-0.5);
    const double t3 = time * a;
    const double t4 = time - time * (1.0 - a);
    ORVIK_TRY(const Mat6 phi1, stm_at(initial_state, t1, mu));
    ORVIK_TRY(const Mat6 phi2, stm_at(initial_state, t2, mu));
    ORVIK_TRY(const Mat6 phi3, stm_at(initial_state, t3, mu));
    ORVIK_TRY(const Mat6 phi4, stm_at(initial_state, t4, mu));
    ORVIK_TRY(const Mat6 phi_t, stm_at(initial_state, time, mu));

    // Simpson's rule for the integrals of Phi(T) Phi(tau)^-1 over [0, aT] and
    // [aT, T], without the arc lengths.
    ORVIK_TRY(const Mat6 inv3, invert_matrix6(phi3));
    ORVIK_TRY(const Mat6 inv1, invert_matrix6(phi1));
    ORVIK_TRY(const Mat6 first_product, matrix_multiply_6x6(phi_t, add_scaled(inv3, inv1, 4.0)));
    const Mat6 a1 = simpson_sum(first_product, phi_t);

    ORVIK_TRY(const Mat6 inv4, invert_matrix6(phi4));
    ORVIK_TRY(const Mat6 inv2, invert_matrix6(phi2));
    ORVIK_TRY(const Mat6 second_product, matrix_multiply_6x6(phi_t, add_scaled(inv4, inv2, 4.0)));
    const Mat6 a2 = simpson_sum(second_product, identity6());

    // Final-state change of the impulsive transfer: Phi(T) [0; dv1] + [0; dv2].
    const Vec3& dv1 = departure_delta_v;
    Vec6 target{};
    for (std::size_t i = 0; i < 3; ++i) {
        target[i] = (phi_t[i][3] * dv1[0] + phi_t[i][4] * dv1[1]) + phi_t[i][5] * dv1[2];
        target[i + 3] =
            arrival_delta_v[i] + ((phi_t[i + 3][3] * dv1[0] + phi_t[i + 3][4] * dv1[1]) + phi_t[i + 3][5] * dv1[2]);
    }

    Mat6 w{};
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 3; ++j) {
            w[i][j] = a1[i][j + 3];
            w[i][j + 3] = a2[i][j + 3];
        }
    }
    ORVIK_TRY(const Mat6 w_inverse, invert_matrix6(w));
    ORVIK_TRY(const Vec6 z, matrix_vector_multiply(w_inverse, target));

    Vec3 u1{};
    Vec3 u2{};
    for (std::size_t k = 0; k < 3; ++k) {
        u1[k] = z[k] / a / time;
        u2[k] = z[k + 3] / (1.0 - a) / time;
    }
    const double u1_sq = squared_norm(u1[0], u1[1], u1[2]);
    const double u2_sq = squared_norm(u2[0], u2[1], u2[2]);
    const double gap = u2_sq - u1_sq;
    const double residual = (a * a * (1.0 - a) * (1.0 - a)) * gap;
    // The squares of the accelerations, and the residual formed from them, must stay in double's
    // range: an underflow to zero would end the search at once with no acceleration, an overflow
    // leave it nothing to compare. (At a = 0 or 1 the accelerations are not finite by design, and
    // the residual is NaN.)
    if (a > 0.0 && a < 1.0 &&
        (!squared_norm_carried(u1_sq, z, 0) || !squared_norm_carried(u2_sq, z, 3) ||
         (gap != 0.0 && std::fabs(residual) < std::numeric_limits<double>::min())))
        return CoreError::overflow("mima2");
    return Mima2Residual{residual, std::sqrt(u1_sq)};
}

namespace {

// The switching search (bracket, then bisection) over `residual`, a function of s; the residual
// evaluation at the accepted point.
template <class Residual>
Result<Mima2Residual> switching_search(Residual residual) {
    // Bracket the switching variable: s = 0 (a = 1/2), then +/-0.5, doubling
    // outward until the residual changes sign.
    ORVIK_TRY(const Mima2Residual at_zero, residual(0.0));
    const double f0 = at_zero.residual;
    const bool downward = f0 > 0.0;
    const double s1 = downward ? -0.5 : 0.5;
    ORVIK_TRY(const Mima2Residual at_s1, residual(s1));
    const double f1 = at_s1.residual;

    double p;
    double q;
    double fp;
    double lo = downward ? s1 : 0.0;
    double hi = downward ? 0.0 : s1;
    double f_lo = downward ? f1 : f0;
    double f_hi = downward ? f0 : f1;
    if (!same_sign(f_lo, f_hi)) {
        p = lo;
        q = hi;
        fp = f_lo;
    } else {
        bool found = false;
        p = q = fp = 0.0;
        for (int k = 0; k < BRACKET_EXPANSIONS && !found; ++k) {
            if (downward) {
                const double next = 2.0 * lo;
                ORVIK_TRY(const Mima2Residual at_next, residual(next));
                const double previous_lo = lo;
                const double previous_f = f_lo;
                hi = lo;
                lo = next;
                f_lo = at_next.residual;
                if (!same_sign(at_next.residual, previous_f)) {
                    p = next;
                    q = previous_lo;
                    fp = at_next.residual;
                    found = true;
                }
            } else {
                const double next = 2.0 * hi;
                ORVIK_TRY(const Mima2Residual at_next, residual(next));
                const double previous_hi = hi;
                const double previous_f = f_hi;
                lo = hi;
                hi = next;
                f_hi = at_next.residual;
                if (!same_sign(at_next.residual, previous_f)) {
                    p = previous_hi;
                    q = next;
                    fp = previous_f;
                    found = true;
                }
            }
        }
        if (!found) return CoreError::no_convergence(BRACKET_EXPANSIONS + 1, "mima2_bracket");
    }

    for (int k = 0; k < BISECTION_LIMIT; ++k) {
        const double m = (p + q) * 0.5;
        ORVIK_TRY(const Mima2Residual at_m, residual(m));
        const double width = std::fabs(q - p);
        if (at_m.residual == 0.0 || width <= BISECTION_TOLERANCE * std::max(std::fabs(m), 1.0)) return at_m;
        if (same_sign(at_m.residual, fp)) {
            p = m;
            fp = at_m.residual;
        } else {
            q = m;
        }
    }
    return CoreError::no_convergence(BISECTION_LIMIT, "mima2");
}

// The estimate for the acceleration found, in the caller's units. No acceleration (the impulses
// cancel, or are zero) needs no thrust: any mass, +inf. An acceleration that is not finite (the
// search ended at a switching fraction of 0) or that its rounding in the caller's units would blur
// (carried) is an overflow.
Result<MimaEstimate> estimate_from(double acceleration, double time, double maximum_thrust,
                                   double exhaust_velocity) {
    if (acceleration == 0.0) return MimaEstimate{std::numeric_limits<double>::infinity(), 0.0};
    if (!carried(acceleration)) return CoreError::overflow("mima2");
    ORVIK_TRY(const double mass, maximum_mass_for(acceleration, time, maximum_thrust, exhaust_velocity, "mima2"));
    return MimaEstimate{mass, acceleration};
}

bool finite_inputs(const Vec6& state, const Vec3& dv1, const Vec3& dv2) {
    return all_finite(state) && all_finite(dv1) && all_finite(dv2);
}

// The search on the transfer in its own units, where a run in the caller's units cannot settle it.
// Lengths in 2^P, P the exponent of the largest position component; times in 2^Q, Q the exponent
// of the transfer time; the impulses, on which the accelerations depend linearly, in 2^K of the
// caller's speed unit, K the exponent of their largest component. Every change is by a power of
// two: lengths times 2^k and times times 2^m shift P by k and Q by m, so the transfer in its own
// units is the same to the bit in any units and the same orbit gets the same answer. (A velocity
// or impulse component below the normal range there is rounded, by at most 2^-1074 of the speed
// unit of the position's scale over the transfer time, or of the largest impulse: nothing the
// answer can show.) There Phi's blocks, W, the target and the accelerations are numbers of order
// one, whatever the caller's units; the acceleration found is |u1| 2^(K - Q) in the caller's units.
[[gnu::noinline]] Result<MimaEstimate> mima2_in_own_units(const Vec6& initial_state,
                                                           const Vec3& departure_delta_v,
                                                           const Vec3& arrival_delta_v, double time,
                                                           double maximum_thrust,
                                                           double effective_exhaust_velocity, double mu) {
    const double largest_impulse = largest_impulse_of(departure_delta_v, arrival_delta_v);
    const int length = std::ilogb(largest_magnitude(&initial_state[0]));
    const int time_unit = std::ilogb(time);
    const int impulse = largest_impulse > 0.0 ? std::ilogb(largest_impulse) : 0;

    Vec6 state{};
    for (std::size_t k = 0; k < 3; ++k) {
        state[k] = std::ldexp(initial_state[k], -length);
        state[k + 3] = std::ldexp(initial_state[k + 3], time_unit - length);
    }
    Vec3 dv1{};
    Vec3 dv2{};
    for (std::size_t k = 0; k < 3; ++k) {
        dv1[k] = std::ldexp(departure_delta_v[k], -impulse);
        dv2[k] = std::ldexp(arrival_delta_v[k], -impulse);
    }
    const double own_time = std::ldexp(time, -time_unit);
    const double own_mu = std::ldexp(mu, 2 * time_unit - 3 * length);
    // mu or a speed that cannot be carried there: the orbit's scales and the transfer time lie
    // beyond double's range of each other.
    if (!all_finite(state) || !in_normal_range(own_mu)) return CoreError::overflow("mima2");

    auto found =
        switching_search([&](double s) { return mima2_residual(state, dv1, dv2, s, own_time, own_mu); });
    if (!found.ok()) {
        CoreError error = std::move(found).error();
        // An internal value that left double's range is an overflow of the estimate.
        if (error.kind() != ErrorKind::Overflow && error.left_range()) return CoreError::overflow("mima2");
        return error;
    }
    // Exact unless it leaves double's normal range, which estimate_from refuses.
    const double acceleration = std::ldexp(found->acceleration, impulse - time_unit);
    return estimate_from(acceleration, time, maximum_thrust, effective_exhaust_velocity);
}

}  // namespace

Result<MimaEstimate> mima2(const Vec6& initial_state, const Vec3& departure_delta_v, const Vec3& arrival_delta_v,
                           double time, double maximum_thrust, double effective_exhaust_velocity, double mu) {
    ORVIK_CHECK(validate_transfer(time, maximum_thrust, effective_exhaust_velocity));
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (mu <= 0.0) return CoreError::invalid_argument("mu", "must be greater than zero");

    // First in the caller's units, where the transfer time lies well inside double's range: there
    // the target (an impulse times a time), z (an impulse) and the accelerations (an impulse over a
    // time) stay in range wherever the accelerations' squares do, which the residual checks, and
    // ordinary transfers keep their bits. Where that run leaves double's range, and for transfer
    // times beyond that range, the transfer in its own units decides. (A pivot below the
    // inversions' absolute threshold is the matrices' own rule, kept in the caller's units: on the
    // transfers far shorter than their time scale that meet it, the model's matrices differ from
    // the identity below double's resolution, and its answer in any units would not be resolved.)
    // Invalid inputs (a state or an impulse not finite, a position at the origin) fail in the
    // caller's units, as they would in any.
    const bool valid = finite_inputs(initial_state, departure_delta_v, arrival_delta_v) &&
                       (initial_state[0] != 0.0 || initial_state[1] != 0.0 || initial_state[2] != 0.0);
    if ((time >= 0x1p-200 && time <= 0x1p200) || !valid) [[likely]] {
        auto found = switching_search([&](double s) {
            return mima2_residual(initial_state, departure_delta_v, arrival_delta_v, s, time, mu);
        });
        if (found.ok()) return estimate_from(found->acceleration, time, maximum_thrust, effective_exhaust_velocity);
        // A failure that other units may avoid is a value marked as having left double's range.
        if (!valid || !found.error().left_range()) return std::move(found).error();
    }
    return mima2_in_own_units(initial_state, departure_delta_v, arrival_delta_v, time, maximum_thrust,
                              effective_exhaust_velocity, mu);
}

Result<Rows<MimaEstimate>> mima_batch(std::span<const Vec3> departure_delta_v,
                                      std::span<const Vec3> arrival_delta_v, std::span<const double> times,
                                      double maximum_thrust, double effective_exhaust_velocity,
                                      std::uint64_t workers) {
    const std::size_t n = departure_delta_v.size();
    ORVIK_CHECK(check_paired(n, arrival_delta_v.size()));
    ORVIK_CHECK(check_paired(n, times.size()));
    return run_rows<MimaEstimate>(n, workers, [&](std::size_t i) {
        return mima(departure_delta_v[i], arrival_delta_v[i], times[i], maximum_thrust, effective_exhaust_velocity);
    });
}

Result<Rows<MimaEstimate>> mima2_batch(std::span<const Vec6> initial_states,
                                       std::span<const Vec3> departure_delta_v,
                                       std::span<const Vec3> arrival_delta_v, std::span<const double> times,
                                       double maximum_thrust, double effective_exhaust_velocity, double mu,
                                       std::uint64_t workers) {
    const std::size_t n = initial_states.size();
    ORVIK_CHECK(check_paired(n, departure_delta_v.size()));
    ORVIK_CHECK(check_paired(n, arrival_delta_v.size()));
    ORVIK_CHECK(check_paired(n, times.size()));
    return run_rows<MimaEstimate>(n, workers, [&](std::size_t i) {
        return mima2(initial_states[i], departure_delta_v[i], arrival_delta_v[i], times[i], maximum_thrust,
                     effective_exhaust_velocity, mu);
    });
}

}  // namespace orvik
