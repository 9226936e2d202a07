// The shared finiteness and squared-distance checks: every value of nested
// ranges is visited, the error form is the caller's, and zero, infinite and
// NaN squared distances fail differently.
#include <array>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <vector>

#include "check.hpp"
#include "math/finite.hpp"

using namespace orvik;

namespace {

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();
constexpr double Inf = std::numeric_limits<double>::infinity();

// True only for a failed status whose error has the expected kind and whose label matches the
// text, so a passing status or a wrong kind both make it false.
bool fails_as(const Status& status, ErrorKind kind, const char* label) {
    return !status.ok() && status.error().kind() == kind && std::string(status.error().label()) == label;
}

void every_value_is_visited() {
    // The bad value sits last, in the last row, of rows of unequal length.
    for (double bad : {NaN, Inf, -Inf}) {
        std::vector<std::vector<double>> rows{{1.0, 2.0}, {}, {3.0, 4.0, bad}};
        CHECK(!all_finite(rows));
        // Putting -0.0 in the bad value's place makes the same ragged rows pass, so the earlier
        // failure came from that one last value, and negative zero counts as finite.
        rows.back().back() = -0.0;
        CHECK(all_finite(rows));
        std::array<std::array<double, 2>, 3> matrix{{{0, 0}, {0, 0}, {0, bad}}};
        CHECK(!all_finite(matrix));
        const std::array<double, 4> flat{1.0, 2.0, 3.0, bad};
        CHECK(!all_finite(std::span<const double>(flat)));
        // The three-element view leaves out the bad fourth value, so only the span's own length is
        // visited.
        CHECK(all_finite(std::span<const double>(flat).first(3)));
        CHECK(!all_finite(bad));
    }
    // Both ends of the finite range pass: the largest double and the smallest subnormal. An empty
    // vector also passes.
    CHECK(all_finite(std::numeric_limits<double>::max()) && all_finite(std::numeric_limits<double>::denorm_min()));
    CHECK(all_finite(std::vector<double>{}));
}

// The label is always the caller's string. The kind is NonFinite by default, and Overflow when
// CoreError::overflow is passed as the error form.
void the_error_form_is_the_callers() {
    const std::array<double, 3> bad{0.0, NaN, 0.0};
    CHECK(fails_as(require_finite(bad, "state"), ErrorKind::NonFinite, "state"));
    CHECK(fails_as(require_finite(bad, "ZOH Kepler dynamics", CoreError::overflow), ErrorKind::Overflow,
                   "ZOH Kepler dynamics"));
    CHECK(fails_as(require_finite(Inf, "time"), ErrorKind::NonFinite, "time"));
    CHECK(require_finite(std::array<double, 3>{1.0, -2.0, 0.0}, "state").ok());
}

// Zero of either sign fails as singular geometry, while infinity and NaN both fail as overflow.
// Even the smallest positive subnormal passes.
void squared_distances() {
    CHECK(fails_as(check_squared_distance(0.0, "radius"), ErrorKind::SingularGeometry, "radius"));
    CHECK(fails_as(check_squared_distance(-0.0, "radius"), ErrorKind::SingularGeometry, "radius"));
    CHECK(fails_as(check_squared_distance(Inf, "radius"), ErrorKind::Overflow, "radius"));
    CHECK(fails_as(check_squared_distance(NaN, "radius"), ErrorKind::Overflow, "radius"));
    CHECK(check_squared_distance(std::numeric_limits<double>::denorm_min(), "radius").ok());
}

}  // namespace

int main() {
    every_value_is_visited();
    the_error_form_is_the_callers();
    squared_distances();
    return check_report("test_finite");
}
