// The non-dimensional time of flight of the Lambert solver and its derivatives,
// the solutions held by a solved problem through copies and moves, and the
// lengths the solver forms.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <span>
#include <utility>

#include "astro/lambert.hpp"
#include "check.hpp"

using namespace orvik;

namespace {

const double kLambdas[] = {-0.95, -0.6, -0.2, 0.0, 0.3, 0.7, 0.95};

double tof(std::uint64_t n, double lambda, double x) {
    const auto t = LambertProblem::time_of_flight(n, lambda, x);
    CHECK(t.ok());
    return t.ok() ? *t : std::nan("");
}

// Adjacent doubles on either side of |x - 1| = edge, on the side of 1 given by
// `side` (-1 below, +1 above): first the one with |x - 1| >= edge, then the one
// with |x - 1| < edge.
std::pair<double, double> straddle(double edge, double side) {
    const double away = side < 0.0 ? -2.0 : 4.0;
    double x = 1.0 + side * edge;
    while (std::fabs(x - 1.0) < edge) x = std::nextafter(x, away);
    while (std::fabs(std::nextafter(x, 1.0) - 1.0) >= edge) x = std::nextafter(x, 1.0);
    return {x, std::nextafter(x, 1.0)};
}

// The near-parabola series, Lagrange's form and Lancaster's form take over
// from each other at |x - 1| = 0.01 and 0.2; the two neighbours across each
// switch must give the same time.
void forms_join_at_band_edges() {
    for (double edge : {0.01, 0.2}) {
        for (double side : {-1.0, 1.0}) {
            const auto [outer, inner] = straddle(edge, side);
            CHECK(std::fabs(outer - 1.0) >= edge && std::fabs(inner - 1.0) < edge);
            // Complete revolutions exist only on ellipses.
            const std::uint64_t max_revolutions = side < 0.0 ? 3 : 0;
            for (double lambda : kLambdas) {
                for (std::uint64_t n = 0; n <= max_revolutions; ++n) {
                    const double a = tof(n, lambda, outer);
                    const double b = tof(n, lambda, inner);
                    CHECK(std::fabs(a - b) <= 1e-11 * std::max(1.0, std::fabs(a)));
                }
            }
        }
    }
}

// T for k = 0, otherwise its k-th derivative from the closed forms.
double derivative(int k, std::uint64_t n, double lambda, double x) {
    const double t = tof(n, lambda, x);
    if (k == 0) return t;
    const LambertTimeDerivatives d = LambertProblem::time_of_flight_derivatives(lambda, x, t);
    return k == 1 ? d.first : k == 2 ? d.second : d.third;
}

// Each derivative against a five-point central difference of the order below
// (T' from T, T'' from T', T''' from T''), inside each of the three forms.
void derivatives_match_finite_differences() {
    const double xs[] = {-0.7, 0.3, 0.9, 0.995, 1.005, 1.1, 1.6, 3.0};
    for (double lambda : {-0.9, -0.6, 0.0, 0.4, 0.9}) {
        for (double x : xs) {
            for (std::uint64_t n = 0; n <= (x < 1.0 ? 2u : 0u); ++n) {
                // T grows without bound at x = -1, and with revolutions also at x = 1;
                // the step shrinks near them and keeps the stencil inside one band.
                const double reach = n == 0 ? 1.0 + x : 1.0 - std::fabs(x);
                const double h = 2e-3 * std::min(1.0, reach);
                // The closed forms divide by u = 1 - x^2 once per order.
                const double u = std::min(1.0, std::fabs(1.0 - x * x));
                for (int k = 1; k <= 3; ++k) {
                    const double fd = (-derivative(k - 1, n, lambda, x + 2.0 * h) +
                                       8.0 * derivative(k - 1, n, lambda, x + h) -
                                       8.0 * derivative(k - 1, n, lambda, x - h) +
                                       derivative(k - 1, n, lambda, x - 2.0 * h)) /
                                      (12.0 * h);
                    const double value = derivative(k, n, lambda, x);
                    const double tolerance = 1e-8 / std::pow(u, k) * std::max(1.0, std::fabs(value));
                    CHECK(std::isfinite(value) && std::fabs(fd - value) <= tolerance);
                }
            }
        }
    }
}

// On the parabola x = 1 without revolutions T is (2/3)(1 - lambda^3), and its
// neighbours on either side agree with it; with revolutions the time is
// unbounded there.
void parabola() {
    for (double lambda : kLambdas) {
        const double expected = (2.0 / 3.0) * (1.0 - lambda * lambda * lambda);
        CHECK(std::fabs(tof(0, lambda, 1.0) - expected) <= 1e-15);
        CHECK(std::fabs(tof(0, lambda, std::nextafter(1.0, 0.0)) - expected) <= 1e-14);
        CHECK(std::fabs(tof(0, lambda, std::nextafter(1.0, 2.0)) - expected) <= 1e-14);
        for (std::uint64_t n : {1u, 4u}) {
            const auto t = LambertProblem::time_of_flight(n, lambda, 1.0);
            CHECK(!t.ok() && t.error().kind() == ErrorKind::Overflow &&
                  t.error().display() == "floating-point overflow in LambertProblem::time_of_flight");
        }
    }
}

bool same_solutions(std::span<const LambertSolution> a, std::span<const LambertSolution> b) {
    if (a.size() != b.size()) return false;
    for (std::size_t k = 0; k < a.size(); ++k)
        if (a[k].departure_velocity != b[k].departure_velocity || a[k].arrival_velocity != b[k].arrival_velocity ||
            a[k].x != b[k].x || a[k].iterations != b[k].iterations || a[k].revolutions != b[k].revolutions ||
            a[k].branch != b[k].branch)
            return false;
    return true;
}

// One, three and seven solutions (held in the record itself or in a block of
// their own) survive copies, moves and assignments over records of other sizes.
void solutions_survive_copies_and_moves() {
    const Vec3 r1{1.0, 0.0, 0.0};
    const Vec3 r2{0.0, 1.0, 0.0};
    const std::pair<std::uint64_t, std::size_t> cases[] = {{0, 1}, {1, 3}, {5, 7}};
    for (const auto& [revolutions, count] : cases) {
        const auto solved = LambertProblem::solve(r1, r2, false, revolutions, 20.0, 1.0);
        CHECK(solved.ok());
        if (!solved.ok()) continue;
        const LambertProblem& original = solved.value();
        CHECK(original.solutions().size() == count);
        CHECK(original.maximum_revolutions() == (count - 1) / 2);
        for (std::size_t k = 0; k < count; ++k) {
            const LambertSolution& s = original.solutions()[k];
            CHECK(s.revolutions == (k + 1) / 2);
            CHECK(s.branch == (k == 0 ? LambertBranch::Zero : k % 2 == 1 ? LambertBranch::Left : LambertBranch::Right));
        }

        LambertProblem copy = original;
        CHECK(same_solutions(copy.solutions(), original.solutions()));
        LambertProblem moved = std::move(copy);
        CHECK(same_solutions(moved.solutions(), original.solutions()));
        for (const auto& [other_revolutions, other_count] : cases) {
            auto other = LambertProblem::solve(r2, r1, true, other_revolutions, 20.0, 1.0);
            CHECK(other.ok() && other.value().solutions().size() == other_count);
            LambertProblem assigned = other.value();
            assigned = original;
            CHECK(same_solutions(assigned.solutions(), original.solutions()));
            assigned = std::move(other.value());
            CHECK(assigned.solutions().size() == other_count);
            assigned = std::move(moved);
            CHECK(same_solutions(assigned.solutions(), original.solutions()));
            moved = assigned;
        }
    }
}

// The chord and the semiperimeter are built from `norm` lengths. Position
// pairs over the whole exponent range, with zero, tiny and huge components and
// near-equal pairs, must give exactly the bits of `norm`.
void lengths_are_norms() {
    std::uint64_t state = 0x9e3779b97f4a7c15u;
    auto next = [&state] {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        return state;
    };
    auto component = [&next](int exponent) {
        const std::uint64_t r = next();
        if (r % 11 == 0) return 0.0;
        const double mantissa = 1.0 + static_cast<double>(r >> 12) * 0x1p-52;
        const double sign = (r >> 3) % 2 == 0 ? 1.0 : -1.0;
        return sign * std::ldexp(mantissa, exponent + static_cast<int>((r >> 5) % 9) - 4);
    };
    const int exponents[] = {-1070, -1000, -600, -520, -470, -459, -300, -60, -30, -1, 0, 1,
                             30, 60, 300, 480, 509, 511, 512, 600, 1000, 1019};
    int solved = 0;
    for (int k = 0; k < 200000; ++k) {
        const int e1 = exponents[next() % std::size(exponents)];
        const int e2 = (next() % 4 == 0) ? e1 : exponents[next() % std::size(exponents)];
        Vec3 r1{component(e1), component(e1), component(e1)};
        Vec3 r2{component(e2), component(e2), component(e2)};
        if (next() % 8 == 0) r2 = Vec3{r1[0] * (1.0 + 0x1p-40), r1[1], -r1[2]};
        // A time of flight near the circular one keeps the iterations finite.
        const double scale = std::max(std::fabs(r1[0]) + std::fabs(r1[1]) + std::fabs(r1[2]), 0x1p-300);
        const double time = std::min(std::pow(scale, 1.5), 1e300);
        const auto problem = LambertProblem::solve(r1, r2, false, 0, time, 1.0);
        if (!problem.ok()) continue;
        ++solved;
        const auto n1 = norm(r1);
        const auto n2 = norm(r2);
        const auto c = norm(Vec3{r2[0] - r1[0], r2[1] - r1[1], r2[2] - r1[2]});
        CHECK(n1.ok() && n2.ok() && c.ok());
        if (!n1.ok() || !n2.ok() || !c.ok()) continue;
        CHECK(problem->chord() == *c);
        CHECK(problem->semiperimeter() == (*n2 + (*n1 + *c)) * 0.5);
    }
    CHECK(solved > 40000);
}

// Long arcs, where the root lies near x = -1 (zero-revolution arc, left
// branches) or x = +1 (right branches): every root stays inside its domain and
// meets the time equation to within a few doubles of x.
void long_arcs_meet_their_time_equation() {
    const Vec3 r1{1.0, 0.0, 0.0};
    const Vec3 targets[] = {{0.0, 1.0, 0.0}, {-0.5, 0.3, 0.1}, {0.1, -2.0, 0.5}, {-3.0, -0.2, 0.4}, {0.9, 0.05, 0.0}};
    for (const Vec3& r2 : targets) {
        for (bool clockwise : {false, true}) {
            for (double time = 10.0; time <= 1e20; time *= 3.7) {
                const auto problem = LambertProblem::solve(r1, r2, clockwise, 2, time, 1.0);
                CHECK(problem.ok());
                if (!problem.ok()) continue;
                const double s = problem->semiperimeter();
                const double target = time * std::sqrt(2.0 / (s * s * s));
                for (const LambertSolution& sol : problem->solutions()) {
                    CHECK(sol.x > -1.0);
                    CHECK(sol.revolutions == 0 || sol.x < 1.0);
                    CHECK(sol.iterations >= 1 && sol.iterations <= 15);
                    const double t = tof(sol.revolutions, problem->lambda(), sol.x);
                    const double slope = LambertProblem::time_of_flight_derivatives(problem->lambda(), sol.x, t).first;
                    const double spacing = std::nextafter(std::fabs(sol.x), 2.0) - std::fabs(sol.x);
                    CHECK(std::fabs(t - target) <= 8.0 * std::fabs(slope) * spacing);
                }
            }
        }
    }
}

}  // namespace

int main() {
    forms_join_at_band_edges();
    derivatives_match_finite_differences();
    parabola();
    solutions_survive_copies_and_moves();
    lengths_are_norms();
    long_arcs_meet_their_time_equation();
    return check_report("test_lambert");
}
