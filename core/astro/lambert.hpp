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
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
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

// The solutions of one problem, in order. A lone zero-revolution solution lives
// inside the record; a problem with revolutions keeps all its solutions in one
// heap block, sized once by `reserve`. Records stay small, since batches hold
// many of them. Only the slots in use are ever written or copied.
class LambertSolutionList {
public:
    static constexpr std::size_t inline_capacity = 1;

    LambertSolutionList() noexcept {}
    LambertSolutionList(const LambertSolutionList& other) : inline_size_(other.inline_size_), heap_(other.heap_) {
        copy_slots(other);
    }
    LambertSolutionList(LambertSolutionList&& other) noexcept
        : inline_size_(other.inline_size_), heap_(std::move(other.heap_)) {
        copy_slots(other);
    }
    LambertSolutionList& operator=(const LambertSolutionList& other) {
        if (this != &other) {
            heap_ = other.heap_;
            inline_size_ = other.inline_size_;
            copy_slots(other);
        }
        return *this;
    }
    LambertSolutionList& operator=(LambertSolutionList&& other) noexcept {
        if (this != &other) {
            heap_ = std::move(other.heap_);
            inline_size_ = other.inline_size_;
            copy_slots(other);
        }
        return *this;
    }
    ~LambertSolutionList() = default;

    void reserve(std::size_t total) {
        if (total > inline_capacity) heap_.reserve(total);
    }

    void push_back(const LambertSolution& solution) {
        if (heap_.capacity() == 0 && inline_size_ < inline_capacity) {
            std::construct_at(&slots_.items[inline_size_], solution);
            ++inline_size_;
            return;
        }
        if (heap_.empty()) heap_.assign(slots_.items, slots_.items + inline_size_);
        heap_.push_back(solution);
    }

    std::span<const LambertSolution> view() const noexcept {
        if (!heap_.empty()) return heap_;
        return std::span<const LambertSolution>(slots_.items, inline_size_);
    }

private:
    void copy_slots(const LambertSolutionList& other) noexcept {
        for (std::size_t k = 0; k < inline_size_; ++k) std::construct_at(&slots_.items[k], other.slots_.items[k]);
    }

    // Storage for the in-record solutions, left uninitialised until used.
    union Slots {
        Slots() noexcept {}
        LambertSolution items[inline_capacity];
    };
    static_assert(std::is_trivially_copyable_v<LambertSolution> && std::is_trivially_destructible_v<LambertSolution>);

    Slots slots_;
    std::size_t inline_size_ = 0;
    std::vector<LambertSolution> heap_;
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

    std::span<const LambertSolution> solutions() const noexcept { return solutions_.view(); }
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
        const std::span<const LambertSolution> all = solutions_.view();
        return all.empty() ? 0 : all.back().revolutions;
    }

private:
    struct Frame {
        Vec3 ir1, ir2, it1, it2;
        double r1, r2;
    };

    // Appends the solution for x to `solutions_`, or fails with Overflow.
    Status velocity_reconstruction(double x, std::uint64_t iterations, std::uint64_t revolutions,
                                   LambertBranch branch, const Frame& frame);

    LambertSolutionList solutions_;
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
