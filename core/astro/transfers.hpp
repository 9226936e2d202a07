// Impulsive transfers between coplanar circular orbits about one body: the
// two-impulse Hohmann transfer and the three-impulse bi-elliptic transfer.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../rows.hpp"

namespace orvik {

// Impulse magnitudes (each >= 0, in the order applied), their sum and the time
// from the first to the last impulse.
template <std::size_t N>
struct ImpulsiveTransfer {
    double total_delta_v = 0.0;
    double transfer_time = 0.0;
    std::array<double, N> impulses{};
};

using HohmannTransfer = ImpulsiveTransfer<2>;
using BiellipticTransfer = ImpulsiveTransfer<3>;

// Transfer from the circular orbit of radius r1 to that of radius r2. Any
// ordering of the radii is accepted; the impulses are magnitudes.
Result<HohmannTransfer> hohmann(double r1, double r2, double mu);

// Transfer through two half ellipses meeting at radius rb.
Result<BiellipticTransfer> bielliptic(double r1, double r2, double rb, double mu);

// Row n is (r1[n], r2[n]) with the shared mu. Unequal counts fail with
// DimensionMismatch(count of r1, count of r2) before the workers check.
Result<Rows<HohmannTransfer>> hohmann_batch(std::span<const double> r1, std::span<const double> r2,
                                            double mu, std::uint64_t workers);

// Row n is (r1[n], r2[n], rb[n]); r2 and then rb are compared with r1.
Result<Rows<BiellipticTransfer>> bielliptic_batch(std::span<const double> r1, std::span<const double> r2,
                                                  std::span<const double> rb, double mu,
                                                  std::uint64_t workers);

}  // namespace orvik
