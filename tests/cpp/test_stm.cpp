// The 6 x 6 Gauss-Jordan inverse: pivot choice, the singularity threshold and
// accuracy on well-conditioned matrices.
#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <numeric>
#include <random>
#include <utility>

#include "astro/propagation/reynolds.hpp"
#include "astro/propagation/stm.hpp"
#include "check.hpp"

using namespace orvik;

namespace {

constexpr double kThreshold = 0x1p-52;

Mat6 identity() {
    Mat6 m{};
    for (std::size_t i = 0; i < 6; ++i) m[i][i] = 1.0;
    return m;
}

bool singular(const Result<Mat6>& r) {
    return !r.ok() && r.error().kind() == ErrorKind::SingularGeometry &&
           r.error().display() == "singular geometry in state_transition_matrix_reynolds";
}

// Largest |(left * right - I)[i][j]|, the product formed here in plain loops.
double identity_residual(const Mat6& left, const Mat6& right) {
    double worst = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) {
            double sum = 0.0;
            for (std::size_t k = 0; k < 6; ++k) sum += left[i][k] * right[k][j];
            worst = std::max(worst, std::fabs(sum - (i == j ? 1.0 : 0.0)));
        }
    return worst;
}

// Entries uniform in [-1, 1] plus 3 on a shuffled signed permutation, so the
// largest entry of a column is rarely on the diagonal and rows must be swapped.
Mat6 random_well_conditioned(std::mt19937_64& rng, double scale) {
    std::uniform_real_distribution<double> entry(-1.0, 1.0);
    std::array<std::size_t, 6> perm{};
    std::iota(perm.begin(), perm.end(), 0);
    std::shuffle(perm.begin(), perm.end(), rng);
    Mat6 m{};
    for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t j = 0; j < 6; ++j) m[i][j] = entry(rng);
        m[i][perm[i]] += entry(rng) < 0.0 ? -3.0 : 3.0;
        for (std::size_t j = 0; j < 6; ++j) m[i][j] *= scale;
    }
    return m;
}

void random_inverses() {
    std::mt19937_64 rng(20261214);
    for (double scale : {1.0, 1e6, 1e-9}) {
        for (int trial = 0; trial < 50; ++trial) {
            const Mat6 m = random_well_conditioned(rng, scale);
            const auto inv = invert_matrix6(m);
            CHECK(inv.ok());
            if (!inv.ok()) continue;
            CHECK(identity_residual(m, *inv) < 1e-13);
            CHECK(identity_residual(*inv, m) < 1e-13);
        }
    }

    // A signed permutation with power-of-two entries is inverted exactly: its
    // transpose with reciprocal entries.
    const std::array<std::size_t, 6> perm{4, 2, 5, 0, 3, 1};
    Mat6 m{};
    for (std::size_t i = 0; i < 6; ++i) m[i][perm[i]] = (i % 2 ? -1.0 : 1.0) * std::ldexp(1.0, int(i) - 2);
    const auto inv = invert_matrix6(m);
    CHECK(inv.ok());
    bool exact = inv.ok();
    for (std::size_t i = 0; inv.ok() && i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j)
            exact = exact && (*inv)[i][j] == (perm[j] == i ? 1.0 / m[j][i] : 0.0);
    CHECK(exact);
}

void pivot_ties() {
    // Rows 0 and 5 tie for column 0 (rows 1 to 4 hold zeros there); the lower
    // row is the pivot. The 2 x 2 block [[1, 0], [1, 49]] in rows and columns
    // 0 and 5 then inverts with row 0 = (49 * r, 1 - 49 * r), r = 1/49 rounded,
    // where the upper row as pivot would give exactly (1, 0).
    Mat6 m = identity();
    m[5][0] = 1.0;
    m[5][5] = 49.0;
    const double r = 1.0 / 49.0;
    const double q = 49.0 * r;
    CHECK(q != 1.0);  // the fixture tells the two pivot choices apart
    const auto inv = invert_matrix6(m);
    CHECK(inv.ok());
    if (inv.ok()) {
        CHECK((*inv)[0][0] == q);
        CHECK((*inv)[0][5] == 1.0 - q);
        CHECK((*inv)[5][0] == -r);
        CHECK((*inv)[5][5] == r);
        for (std::size_t k = 1; k < 5; ++k) CHECK((*inv)[k][k] == 1.0 && (*inv)[0][k] == 0.0);
    }

    // A tiny leading entry is never the pivot when a larger one sits below it.
    Mat6 small = identity();
    small[0][0] = 1e-20;
    small[0][1] = 1.0;
    small[1][0] = 1.0;
    small[1][1] = 1.0;
    const auto swapped = invert_matrix6(small);
    CHECK(swapped.ok() && identity_residual(small, *swapped) < 1e-15);
}

void singularity_threshold() {
    // One diagonal entry d, ones elsewhere on the diagonal.
    const double above = std::nextafter(kThreshold, 1.0);
    struct Case {
        double d;
        bool accepted;
    };
    const Case cases[] = {
        {kThreshold, false}, {-kThreshold, false}, {above, true}, {-above, true},
        {1e-16, false},      {0.0, false},         {-0.0, false}, {3e-16, true},
    };
    for (const Case& c : cases) {
        Mat6 m = identity();
        m[3][3] = c.d;
        const auto inv = invert_matrix6(m);
        if (c.accepted) {
            CHECK(inv.ok() && (*inv)[3][3] == 1.0 / c.d);
        } else {
            CHECK(singular(inv));
        }
    }

    // The threshold applies to the eliminated pivot, not to the entries:
    // [[1, 1], [1, 1 + e]] leaves the pivot -e in its second column.
    for (double e : {kThreshold, 2.0 * kThreshold}) {
        Mat6 m = identity();
        m[1][1] = 1.0;
        m[1][2] = 1.0;
        m[2][1] = 1.0;
        m[2][2] = 1.0 + e;
        const auto inv = invert_matrix6(m);
        if (e == kThreshold) {
            CHECK(singular(inv));
        } else {
            // Exact inverse [[1 + e, -1], [-1, 1]] / e.
            const double k = 1.0 / e;
            CHECK(inv.ok() && (*inv)[1][1] == k + 1.0 && (*inv)[1][2] == -k && (*inv)[2][1] == -k &&
                  (*inv)[2][2] == k);
        }
    }
}

void zero_columns() {
    std::mt19937_64 rng(7);
    for (std::size_t column : {0u, 3u, 5u}) {
        Mat6 m = random_well_conditioned(rng, 1.0);
        for (std::size_t i = 0; i < 6; ++i) m[i][column] = 0.0;
        CHECK(singular(invert_matrix6(m)));
    }
    CHECK(singular(invert_matrix6(Mat6{})));
}

void non_finite_input() {
    // An inverse built from a NaN or an infinity is never a valid result.
    std::mt19937_64 rng(11);
    const double inf = std::numeric_limits<double>::infinity();
    for (double bad : {std::numeric_limits<double>::quiet_NaN(), inf, -inf}) {
        for (auto [i, j] : {std::pair<std::size_t, std::size_t>{0, 0}, {3, 2}, {5, 5}}) {
            Mat6 m = random_well_conditioned(rng, 1.0);
            m[i][j] = bad;
            const auto inv = invert_matrix6(m);
            CHECK(!inv.ok() && inv.error().display() == "matrix must be finite");
        }
    }
    // A finite matrix whose inverse does not fit in a double: entry (0, 1) of
    // the inverse is -1e300 / 1e-15.
    Mat6 m{};
    for (std::size_t i = 0; i < 6; ++i) m[i][i] = 1.0;
    m[0][0] = 1e-15;
    m[0][1] = 1e300;
    const auto inv = invert_matrix6(m);
    CHECK(!inv.ok() && inv.error().display() == "floating-point overflow in invert_matrix6");
}

}  // namespace

int main() {
    random_inverses();
    pivot_ties();
    singularity_threshold();
    zero_columns();
    non_finite_input();
    return check_report("test_stm");
}
