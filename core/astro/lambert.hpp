// Multi-revolution Lambert solver (Izzo's formulation).
//
// Given two positions, a time of flight and the gravitational parameter, every
// conic arc that joins the positions in that time is found: the zero-revolution
// arc first, then for each revolution count N = 1 .. N_max the left and the right
// branch. Each arc is a root x of the non-dimensional time-of-flight equation
// T(x) = T, found by Householder iterations; the terminal velocities are rebuilt
// from x.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../error.hpp"
#include "../math/linalg.hpp"

namespace orvik {

enum class LambertBranch : std::uint8_t {
    Zero = 0,
    Left = 1,
    Right = 2,
};

// One branch of a solved Lambert problem.
struct LambertSolution {
    Vec3 departure_velocity{};
    Vec3 arrival_velocity{};
    double x = 0.0;                  // converged solver variable (< 1 elliptic, > 1 hyperbolic)
    std::uint64_t iterations = 0;    // Householder iterations used, 1 to 15
    std::uint64_t revolutions = 0;   // complete revolutions N
    LambertBranch branch = LambertBranch::Zero;
};

// First, second and third derivatives of T(x).
struct LambertTimeDerivatives {
    double first = 0.0;
    double second = 0.0;
    double third = 0.0;
};

struct LambertRoot {
    double x = 0.0;
    std::uint64_t iterations = 0;
};

// A solved Lambert problem. Built completely by `solve` and immutable afterwards.
class LambertProblem {
public:
    LambertProblem() = default;

    // Solves the problem. The solutions are ordered: zero-revolution, then for
    // N = 1, 2, ... the left and the right branch of N. The number of
    // revolutions is capped by `maximum_revolutions` and by the fastest
    // transfer that fits in `time`.
    static Result<LambertProblem> solve(const Vec3& initial_position, const Vec3& final_position, bool clockwise,
                                        std::uint64_t maximum_revolutions, double time, double mu);

    // Non-dimensional time of flight T(x) with `revolutions` complete revolutions.
    static Result<double> time_of_flight(std::uint64_t revolutions, double lambda, double x);

    // Closed-form derivatives of T at x, given T = T(x). Not checked.
    static LambertTimeDerivatives time_of_flight_derivatives(double lambda, double x, double t) noexcept;

    // Householder iterations for T(x) = target from the start value x0.
    static Result<LambertRoot> householder(std::uint64_t revolutions, double lambda, double target, double x0,
                                           double tolerance);

    const std::vector<LambertSolution>& solutions() const noexcept { return solutions_; }
    const Vec3& initial_position() const noexcept { return initial_position_; }
    const Vec3& final_position() const noexcept { return final_position_; }
    double time() const noexcept { return time_; }
    double mu() const noexcept { return mu_; }
    double chord() const noexcept { return chord_; }
    double semiperimeter() const noexcept { return semiperimeter_; }
    double lambda() const noexcept { return lambda_; }
    bool clockwise() const noexcept { return clockwise_; }
    // Revolutions of the last solution (the revolution count actually solved).
    std::uint64_t maximum_revolutions() const noexcept {
        return solutions_.empty() ? 0 : solutions_.back().revolutions;
    }

private:
    struct Frame {
        Vec3 ir1, ir2, it1, it2;
        double r1, r2;
    };

    // Appends the solution for x to `solutions_`, or fails with Overflow.
    Status velocity_reconstruction(double x, std::uint64_t iterations, std::uint64_t revolutions,
                                   LambertBranch branch, const Frame& frame);

    std::vector<LambertSolution> solutions_;
    Vec3 initial_position_{};
    Vec3 final_position_{};
    double time_ = 0.0;
    double mu_ = 0.0;
    double chord_ = 0.0;
    double semiperimeter_ = 0.0;
    double lambda_ = 0.0;
    bool clockwise_ = false;
};

// One row of a Lambert batch.
struct LambertRow {
    Vec3 initial_position{};
    Vec3 final_position{};
    double time = 0.0;
    double mu = 0.0;
    std::uint64_t maximum_revolutions = 0;
    bool clockwise = false;
};

// Solves every row (the batch rule of run_batch): all records in row order, or
// the error of the lowest failing row.
Result<std::vector<LambertProblem>> lambert_problem_batch(std::span<const LambertRow> rows, std::uint64_t workers);

}  // namespace orvik
