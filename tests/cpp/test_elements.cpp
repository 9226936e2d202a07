// The latitude tolerance of the Cartesian-to-classical conversion: where
// omega + nu misses the argument of latitude, nu is re-derived from it.
#include <cmath>

#include "astro/elements.hpp"
#include "check.hpp"
#include "math/constants.hpp"

using namespace orvik;

namespace {

// Argument of latitude of a state, measured from the node of the elements.
double latitude(const CartesianState& s, const ClassicalElements& k) {
    const double hx = s[1] * s[5] - s[2] * s[4];
    const double hy = s[2] * s[3] - s[0] * s[5];
    const double hz = s[0] * s[4] - s[1] * s[3];
    const double h = std::sqrt(hx * hx + hy * hy + hz * hz);
    const double nx = std::cos(k[3]), ny = std::sin(k[3]);
    // (node x r) . h-hat and node . r
    const double c = ny * s[2] * hx - nx * s[2] * hy + (nx * s[1] - ny * s[0]) * hz;
    return std::atan2(c / h, nx * s[0] + ny * s[1]);
}

double wrapped(double a) { return std::fabs(std::remainder(a, TWO_PI)); }

}  // namespace

int main() {
    // A circular orbit with an eccentricity vector of rounding noise (mu = 1).
    const CartesianState noisy{-1.9777541945026633, 1.1323308281979556, -2.651437312992291e-13,
                               0.32912937272661424, 0.5748646784438639, -1.346088634514259e-13};
    // An ordinary ellipse.
    const CartesianState ellipse{7.0e6, 1.0e5, 1.2e6, -500.0, 7300.0, 1000.0};
    const double mu_ellipse = 3.986e14;

    // An infinite tolerance keeps the angle from r.v and the eccentricity vector,
    // which misses u here; the default re-derives nu and hits it.
    const auto kept = cartesian_to_classical(noisy, 1.0, INFINITY);
    const auto fixed = cartesian_to_classical(noisy, 1.0);
    CHECK(kept.ok() && fixed.ok());
    const double u = latitude(noisy, *fixed);
    CHECK(wrapped((*kept)[4] + (*kept)[5] - u) > 1e-3);
    CHECK(wrapped((*fixed)[4] + (*fixed)[5] - u) < 1e-14);
    for (int j = 0; j < 5; ++j) CHECK((*kept)[j] == (*fixed)[j]);
    CHECK((*fixed)[5] >= 0.0 && (*fixed)[5] <= TWO_PI);

    // An agreeing set keeps every bit under the default and any looser tolerance;
    // a negative tolerance always re-derives, to within rounding of the same nu.
    const auto usual = cartesian_to_classical(ellipse, mu_ellipse, INFINITY);
    const auto by_default = cartesian_to_classical(ellipse, mu_ellipse);
    const auto loose = cartesian_to_classical(ellipse, mu_ellipse, 1e-6);
    const auto always = cartesian_to_classical(ellipse, mu_ellipse, -1.0);
    CHECK(usual.ok() && by_default.ok() && loose.ok() && always.ok());
    for (int j = 0; j < 6; ++j) CHECK((*usual)[j] == (*by_default)[j] && (*usual)[j] == (*loose)[j]);
    for (int j = 0; j < 5; ++j) CHECK((*always)[j] == (*usual)[j]);
    CHECK(wrapped((*always)[5] - (*usual)[5]) < 1e-14);

    // Near omega = 0 or pi the arccosine alone misses by up to 4 eps / |sin omega|;
    // the two-argument form allows for it and keeps the usual nu, which the
    // bare 2^-45 tolerance would replace.
    int replaced_by_bare_tolerance = 0;
    for (const double omega : {1e-5, 3e-7, PI - 2e-6, TWO_PI - 4e-6}) {
        const auto s = classical_to_cartesian(ClassicalElements{7.0e6, 0.5, 0.9, 1.0, omega, 2.0}, 3.986e14);
        CHECK(s.ok());
        const auto usual_nu = cartesian_to_classical(*s, 3.986e14, INFINITY);
        const auto two_arg = cartesian_to_classical(*s, 3.986e14);
        const auto bare = cartesian_to_classical(*s, 3.986e14, CLASSICAL_LATITUDE_TOLERANCE);
        CHECK(usual_nu.ok() && two_arg.ok() && bare.ok());
        for (int j = 0; j < 6; ++j) CHECK((*two_arg)[j] == (*usual_nu)[j]);
        if ((*bare)[5] != (*usual_nu)[5]) ++replaced_by_bare_tolerance;
    }
    CHECK(replaced_by_bare_tolerance > 0);

    // Refusals are unchanged: an exactly circular state stays singular.
    const auto circular = cartesian_to_classical(CartesianState{1, 0, 0, 0, 0, 2}, 4.0, 1e-12);
    CHECK(!circular.ok() && circular.error().kind() == ErrorKind::SingularGeometry);

    return check_report("test_elements");
}
