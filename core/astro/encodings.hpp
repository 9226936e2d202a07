// Bounded encodings of consecutive leg durations.
//
// eta:   t1..tn with sum <= T  <->  eta_i in [0, 1], the fraction of the time
//        still available that leg i uses.
// alpha: positive t1..tn       <->  alpha_i = exp(-t_i / T) in (0, 1), T their
//        total; decoding scales the logarithms so the durations sum to T.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"

namespace orvik {

struct AlphaEncoding {
    std::vector<double> alphas;
    double total_time = 0.0;
};

Result<std::vector<double>> direct_to_eta(std::span<const double> times, double maximum_time);
Result<std::vector<double>> eta_to_direct(std::span<const double> etas, double maximum_time);
Result<std::vector<double>> alpha_to_direct(std::span<const double> alphas, double total_time);
Result<AlphaEncoding> direct_to_alpha(std::span<const double> times);

// Batches over lists of vectors (rows may differ in length); the time is shared
// by every row and validated by each row.
Result<std::vector<std::vector<double>>> direct_to_eta_batch(std::span<const std::vector<double>> rows,
                                                             double maximum_time, std::uint64_t workers);
Result<std::vector<std::vector<double>>> eta_to_direct_batch(std::span<const std::vector<double>> rows,
                                                             double maximum_time, std::uint64_t workers);
Result<std::vector<std::vector<double>>> alpha_to_direct_batch(std::span<const std::vector<double>> rows,
                                                               double total_time, std::uint64_t workers);
Result<std::vector<AlphaEncoding>> direct_to_alpha_batch(std::span<const std::vector<double>> rows,
                                                         std::uint64_t workers);

}  // namespace orvik
