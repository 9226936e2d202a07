/*
 * Converts a sequence of leg durations to and from two normalized encodings. In the eta form, each
 * leg is the fraction of the time still left under a maximum. In the alpha form, each leg is a
 * value in (0, 1) whose logarithm is proportional to its duration, with the total kept alongside.
 * Each scalar function first checks the whole input (non-empty, then finite, then range) and only
 * then computes. direct_to_eta and eta_to_direct invert each other through the same running
 * remainder, and direct_to_alpha and alpha_to_direct through the total. The batch functions apply
 * one scalar conversion per row, with the shared parameter and worker count passed to run_batch.
 */
#include "encodings.hpp"

#include <cmath>

#include "../batch.hpp"

namespace orvik {

// Example: times {2, 3, 5} with maximum 10 give etas 2/10 = 0.2, then 3/8 = 0.375 with 8 left,
// then 1.0 because 5 uses up the remaining 5.
Result<std::vector<double>> direct_to_eta(std::span<const double> times, double maximum_time) {
    if (times.empty()) return CoreError::invalid_argument("times", "must be non-empty");
    bool non_finite = false;
    bool negative = false;
    double sum = -0.0;
    for (double t : times) {
        non_finite = non_finite || !std::isfinite(t);
        negative = negative || t < 0.0;
        sum += t;
    }
    if (non_finite) return CoreError::non_finite("times");
    if (!std::isfinite(maximum_time)) return CoreError::non_finite("maximum_time");
    // A non-positive maximum is refused even when every duration is zero.
    if (maximum_time <= 0.0 || negative || sum > maximum_time)
        return CoreError::invalid_argument("times",
                                           "durations must be non-negative and sum to at most maximum_time");

    std::vector<double> etas(times.size());
    double remaining = maximum_time;
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Once the remainder reaches zero, only zero-length legs are accepted; a later positive
        // leg has no remaining time to be a fraction of.
        if (remaining == 0.0) {
            // All time is used up; only empty legs may follow.
            if (times[i] != 0.0) return CoreError::singular_geometry("direct_to_eta");
            etas[i] = 0.0;
        } else if (times[i] >= remaining) {
            // The leg takes all the time left. Rounding of the running
            // difference can leave it slightly below the durations still to
            // come (when they sum to maximum_time); the fraction is then 1, not
            // above 1, and no negative time is carried to the next legs.
            etas[i] = 1.0;
            remaining = 0.0;
        } else {
            etas[i] = times[i] / remaining;
            remaining = remaining - times[i];
        }
    }
    return etas;
}

Result<std::vector<double>> eta_to_direct(std::span<const double> etas, double maximum_time) {
    if (etas.empty()) return CoreError::invalid_argument("etas", "must be non-empty");
    bool non_finite = false;
    bool out_of_range = false;
    for (double e : etas) {
        non_finite = non_finite || !std::isfinite(e);
        out_of_range = out_of_range || e < 0.0 || e > 1.0;
    }
    if (non_finite) return CoreError::non_finite("etas");
    if (!std::isfinite(maximum_time)) return CoreError::non_finite("maximum_time");
    if (maximum_time <= 0.0 || out_of_range)
        return CoreError::invalid_argument("etas", "etas must be in [0, 1] and maximum_time must be positive");

    std::vector<double> times(etas.size());
    double remaining = maximum_time;
    for (std::size_t i = 0; i < etas.size(); ++i) {
        // With eta at most 1, the product never exceeds the remainder, so the remainder never goes
        // negative. An eta of 1 leaves zero, so every later leg comes out as zero.
        times[i] = remaining * etas[i];
        remaining = remaining - times[i];
    }
    return times;
}

Result<std::vector<double>> alpha_to_direct(std::span<const double> alphas, double total_time) {
    if (alphas.empty()) return CoreError::invalid_argument("alphas", "must be non-empty");
    bool non_finite = false;
    bool out_of_range = false;
    for (double a : alphas) {
        non_finite = non_finite || !std::isfinite(a);
        // Both ends are excluded: alpha 0 has no finite logarithm, and alpha 1 has logarithm 0,
        // which would mean a zero-length leg.
        out_of_range = out_of_range || a <= 0.0 || a >= 1.0;
    }
    if (non_finite) return CoreError::non_finite("alphas");
    if (!std::isfinite(total_time)) return CoreError::non_finite("total_time");
    if (total_time <= 0.0 || out_of_range)
        return CoreError::invalid_argument("alphas",
                                           "alphas must satisfy 0 < alpha < 1 and total_time must be positive");

    // The logarithms are kept in the result vector until the sum is known.
    std::vector<double> times(alphas.size());
    double log_sum = -0.0;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        // Each logarithm is negative, so the quotient by their negative sum below is positive and
        // the times add up to total_time.
        times[i] = std::log(alphas[i]);
        log_sum += times[i];
    }
    if (log_sum == 0.0) return CoreError::singular_geometry("alpha_to_direct");
    for (double& t : times) {
        // Example: alphas exp(-0.25) and exp(-0.75) have logarithm sum -1, so total_time 4 gives 4
        // * -0.25 / -1 = 1 and 4 * -0.75 / -1 = 3.
        t = (total_time * t) / log_sum;
        if (!std::isfinite(t)) return CoreError::overflow("alpha_to_direct");
    }
    return times;
}

Result<AlphaEncoding> direct_to_alpha(std::span<const double> times) {
    if (times.empty()) return CoreError::invalid_argument("times", "must be non-empty");
    bool non_finite = false;
    bool non_positive = false;
    double total = -0.0;
    for (double t : times) {
        non_finite = non_finite || !std::isfinite(t);
        non_positive = non_positive || t <= 0.0;
        total += t;
    }
    if (non_finite) return CoreError::non_finite("times");
    if (non_positive) return CoreError::invalid_argument("times", "all durations must be greater than zero");
    if (!std::isfinite(total)) return CoreError::overflow("direct_to_alpha");

    AlphaEncoding out;
    out.alphas.resize(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) {
        // Because the exponents -t/total add up to -1, alpha_to_direct given total_time = total
        // recovers the durations. For example, times {1, 3} give total 4 and alphas exp(-0.25) and
        // exp(-0.75).
        out.alphas[i] = std::exp(-times[i] / total);
        if (!std::isfinite(out.alphas[i])) return CoreError::overflow("direct_to_alpha");
    }
    out.total_time = total;
    return out;
}

Result<std::vector<std::vector<double>>> direct_to_eta_batch(std::span<const std::vector<double>> rows,
                                                             double maximum_time, std::uint64_t workers) {
    // Each row is converted by itself with the shared maximum_time; an error from any row makes
    // the whole batch fail.
    return run_batch<std::vector<double>>(rows.size(), workers,
                                          [&](std::size_t i) { return direct_to_eta(rows[i], maximum_time); });
}

Result<std::vector<std::vector<double>>> eta_to_direct_batch(std::span<const std::vector<double>> rows,
                                                             double maximum_time, std::uint64_t workers) {
    return run_batch<std::vector<double>>(rows.size(), workers,
                                          [&](std::size_t i) { return eta_to_direct(rows[i], maximum_time); });
}

Result<std::vector<std::vector<double>>> alpha_to_direct_batch(std::span<const std::vector<double>> rows,
                                                               double total_time, std::uint64_t workers) {
    return run_batch<std::vector<double>>(rows.size(), workers,
                                          [&](std::size_t i) { return alpha_to_direct(rows[i], total_time); });
}

Result<std::vector<AlphaEncoding>> direct_to_alpha_batch(std::span<const std::vector<double>> rows,
                                                         std::uint64_t workers) {
    return run_batch<AlphaEncoding>(rows.size(), workers,
                                    [&](std::size_t i) { return direct_to_alpha(rows[i]); });
}

}  // namespace orvik
