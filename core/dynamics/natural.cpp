// Natural dynamics models: two-body, circular restricted three-body and
// bicircular problems.
#include "natural.hpp"

#include "../batch.hpp"
#include "../math/constants.hpp"

#include <cmath>
#include <limits>
#include <optional>

namespace orvik {

namespace {

constexpr const char* KEPLER_RADIUS = "Kepler dynamics radius";
constexpr const char* CR3BP_PRIMARY_ONE = "CR3BP primary-one distance";
constexpr const char* CR3BP_PRIMARY_TWO = "CR3BP primary-two distance";
constexpr const char* BCP_PRIMARY_ONE = "BCP primary-one distance";
constexpr const char* BCP_PRIMARY_TWO = "BCP primary-two distance";
constexpr const char* BCP_SUN = "BCP Sun distance";

double squared_norm(const Vec3& r) { return (r[0] * r[0] + r[1] * r[1]) + r[2] * r[2]; }

// Fails when the squared distance is zero or not finite.
Status require_distance(const Vec3& r, const char* context) {
    return check_squared_distance(squared_norm(r), context);
}

Vec3 position(const Vec6& state) { return {state[0], state[1], state[2]}; }

// Positions relative to primary one (at -mu) and primary two (at 1 - mu).
Vec3 relative_to_primary_one(const Vec6& state, double mu) { return {state[0] + mu, state[1], state[2]}; }
Vec3 relative_to_primary_two(const Vec6& state, double mu) {
    return {(state[0] + mu) - 1.0, state[1], state[2]};
}

struct SunGeometry {
    Vec3 direction;  // u = (cos theta, sin theta, 0)
    Vec3 relative;   // position relative to the Sun
};

SunGeometry sun_geometry(double time, const Vec6& state, double rho_sun, double omega_sun) {
    const double theta = omega_sun * time;
    const double c = std::cos(theta);
    const double s = std::sin(theta);
    return {{c, s, 0.0}, {state[0] - rho_sun * c, state[1] - rho_sun * s, state[2]}};
}

Status validate_time_and_state(double time, const Vec6& state) {
    if (!std::isfinite(time)) return CoreError::non_finite("time");
    return require_finite(state, "state");
}

Status validate_mass_ratio(double mu) {
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu >= 0.0 && mu <= 1.0)) return CoreError::invalid_argument("mu", "must lie in the closed interval [0, 1]");
    return ok_status();
}

// d/dmu of the point-mass acceleration of a primary whose position relative to
// the state moves with mu along e_x:
//   sign * r / |r|^3 - gm * (e_x / |r|^3 - 3 r_x r / |r|^5),
// with sign = +1, gm = 1 - mu for primary one and sign = -1, gm = mu for primary two.
Result<Vec3> primary_mass_ratio_partial(const Vec3& r, double gm, bool primary_one, const char* context) {
    ORVIK_CHECK(require_distance(r, context));
    const double s = squared_norm(r);
    const double k3 = 1.0 / (s * std::sqrt(s));
    const double k5 = k3 / s;
    Vec3 d;
    for (std::size_t i = 0; i < 3; ++i) {
        const double own = primary_one ? r[i] * k3 : -r[i] * k3;
        const double shift = (i == 0 ? k3 : 0.0) - 3.0 * r[0] * r[i] * k5;
        d[i] = own - gm * shift;
    }
    if (!all_finite(d)) return CoreError::overflow(context);
    return d;
}

// Three-body column of B: the mu-partials of both primaries' terms.
Result<Vec3> mass_ratio_column(const Vec6& state, double mu, const char* one, const char* two) {
    ORVIK_TRY(Vec3 d1, primary_mass_ratio_partial(relative_to_primary_one(state, mu), 1.0 - mu, true, one));
    ORVIK_TRY(Vec3 d2, primary_mass_ratio_partial(relative_to_primary_two(state, mu), mu, false, two));
    return Vec3{d1[0] + d2[0], d1[1] + d2[1], d1[2] + d2[2]};
}

// Rows 0-2 of A are [0 | I]; rows 3-5 are [M | C] with C the Coriolis block
// of the rotating frame (or zero in the inertial two-body frame).
std::array<double, 36> assemble_state_jacobian(const Mat3& m, bool rotating) {
    std::array<double, 36> a{};
    for (std::size_t i = 0; i < 3; ++i) {
        a[i * 6 + i + 3] = 1.0;
        for (std::size_t j = 0; j < 3; ++j) a[(i + 3) * 6 + j] = m[i][j];
    }
    if (rotating) {
        a[3 * 6 + 4] = 2.0;
        a[4 * 6 + 3] = -2.0;
    }
    return a;
}

// M = (G1 + diag(1, 1, 0)) + G2 of the rotating frame.
Mat3 rotating_gradient(const Mat3& g1, const Mat3& g2) {
    Mat3 m;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            const double centrifugal = (i == j && i < 2) ? 1.0 : 0.0;
            m[i][j] = (g1[i][j] + centrifugal) + g2[i][j];
        }
    return m;
}

// The effective potential after the model check (shared by both integrals).
Result<double> effective_potential_checked(const Vec6& state, double mu) {
    ORVIK_CHECK(validate_cr3bp_dynamics(0.0, state, Cr3bpParameters{mu}));
    const Vec3 r1 = relative_to_primary_one(state, mu);
    const Vec3 r2 = relative_to_primary_two(state, mu);
    ORVIK_CHECK(require_distance(r1, CR3BP_PRIMARY_ONE));
    ORVIK_CHECK(require_distance(r2, CR3BP_PRIMARY_TWO));
    const double x = state[0];
    const double y = state[1];
    const double omega = (((x * x + y * y) * 0.5) + (1.0 - mu) / std::sqrt(squared_norm(r1))) +
                         mu / std::sqrt(squared_norm(r2));
    if (!std::isfinite(omega)) return CoreError::overflow(CR3BP_DYNAMICS_NAME);
    return omega;
}

}  // namespace

Result<PointMassTerm> point_mass_acceleration_gradient(const Vec3& r, const char* context, double gm) {
    const double s = squared_norm(r);
    ORVIK_CHECK(check_squared_distance(s, context));
    const double k3 = 1.0 / (s * std::sqrt(s));
    PointMassTerm term;
    for (std::size_t i = 0; i < 3; ++i) term.acceleration[i] = -gm * r[i] * k3;
    const double k5 = k3 / s;
    for (std::size_t i = 0; i < 3; ++i)
        for (std::size_t j = 0; j < 3; ++j) {
            const double diagonal = i == j ? k3 : 0.0;
            term.gradient[i][j] = gm * (3.0 * r[i] * r[j] * k5 - diagonal);
        }
    if (!all_finite(term.acceleration) || !all_finite(term.gradient)) return CoreError::overflow(context);
    return term;
}

namespace {

// The acceleration of point_mass_acceleration_gradient, with the same failures,
// for the right-hand sides that do not use the gradient. The gradient is formed
// only when it might not be finite: with 1e-100 <= s <= 1e300 the products
// 3 r_i r_j stay below 3e300 and k5 below 1e250, and every entry of the
// gradient is bounded by about 4 |gm| k3.
Result<Vec3> point_mass_acceleration(const Vec3& r, const char* context, double gm) {
    const double s = squared_norm(r);
    ORVIK_CHECK(check_squared_distance(s, context));
    const double k3 = 1.0 / (s * std::sqrt(s));
    Vec3 acceleration;
    for (std::size_t i = 0; i < 3; ++i) acceleration[i] = -gm * r[i] * k3;
    if (!all_finite(acceleration)) return CoreError::overflow(context);
    if (s >= 1e-100 && s <= 1e300 && std::fabs(gm) * k3 <= 1e300) return acceleration;
    ORVIK_TRY(PointMassTerm term, point_mass_acceleration_gradient(r, context, gm));
    return term.acceleration;
}

}  // namespace

// ---------------------------------------------------------------------------
// Validation

Status KeplerDynamics::validate(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(validate_time_and_state(time, state));
    const double mu = parameters[0];
    if (!std::isfinite(mu)) return CoreError::non_finite("mu");
    if (!(mu > 0.0)) return CoreError::invalid_argument("mu", "must be greater than zero");
    return require_distance(position(state), KEPLER_RADIUS);
}

Status Cr3bpDynamics::validate(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(validate_time_and_state(time, state));
    const double mu = parameters[0];
    ORVIK_CHECK(validate_mass_ratio(mu));
    ORVIK_CHECK(require_distance(relative_to_primary_one(state, mu), CR3BP_PRIMARY_ONE));
    return require_distance(relative_to_primary_two(state, mu), CR3BP_PRIMARY_TWO);
}

Status BcpDynamics::validate(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(validate_time_and_state(time, state));
    const auto [mu, mu_sun, rho_sun, omega_sun] = parameters;
    ORVIK_CHECK(validate_mass_ratio(mu));
    if (!std::isfinite(mu_sun)) return CoreError::non_finite("mu_sun");
    if (!(mu_sun >= 0.0)) return CoreError::invalid_argument("mu_sun", "must be non-negative");
    if (!std::isfinite(rho_sun)) return CoreError::non_finite("rho_sun");
    if (!(rho_sun > 0.0)) return CoreError::invalid_argument("rho_sun", "must be greater than zero");
    if (!std::isfinite(omega_sun)) return CoreError::non_finite("omega_sun");
    ORVIK_CHECK(require_distance(relative_to_primary_one(state, mu), BCP_PRIMARY_ONE));
    ORVIK_CHECK(require_distance(relative_to_primary_two(state, mu), BCP_PRIMARY_TWO));
    return require_distance(sun_geometry(time, state, rho_sun, omega_sun).relative, BCP_SUN);
}

// ---------------------------------------------------------------------------
// Resolution of the encounters with the massive bodies

namespace {

constexpr double EPSILON = std::numeric_limits<double>::epsilon();

// The coefficient of delta / tol in the encounter radius (natural.hpp).
constexpr double ENCOUNTER_COEFFICIENT = 4e-4;

// A pericentre passage shorter than this many units of the time's rounding
// (eps |t|) cannot be stepped through: the Runge-Kutta integrator stops once a
// step falls below ten such units, and its steps near a pericentre are a
// fraction of the passage.
constexpr double TIME_RESOLUTION_FACTOR = 10.0;

// The pericentre test trusts the two-body orbit about a body only while the
// rest of the acceleration relative to the body stays below this fraction of
// the body's own pull, and it asks the pericentre to come before the final
// time with a margin of this many times that fraction of the time to reach it.
constexpr double DOMINANCE_LIMIT = 1e-4;
constexpr double ARRIVAL_MARGIN = 10.0;

// The neglected acceleration is bounded over a ball about the body of this
// many times the state's distance. The run strays from its two-body path by a
// fraction of about the dominance ratio (below DOMINANCE_LIMIT) of that
// distance, so the ball holds it with room to spare, and the doubled radius
// is the safety factor of the bounds built on it (it also covers the small
// turn of the bicircular Sun about the primaries over a fall's time, which
// the bound at the state's time leaves out).
constexpr double BALL_FACTOR = 2.0;

// A massive body as the encounter checks see it.
struct Body {
    Vec3 relative;      // the state's position relative to the body, as the model forms it
    Vec3 velocity;      // the body's velocity in the rotating frame
    Vec3 acceleration;  // the body's acceleration in the barycentric frame, along the rotating axes
    double gm;
    // The coordinates that form the relative position are rounded at
    // eps * scale near the body.
    double scale;
    const char* context;
};

// Primary one sits at -mu: its relative coordinate x + mu is rounded with x,
// at eps mu. Primary two sits at 1 - mu: its coordinate is formed as
// (x + mu) - 1 and so rounded with x + mu, about 1, at eps whatever mu is
// (not at eps (1 - mu), which vanishes as mu nears 1). Both turn about the
// origin with unit angular velocity.
Body primary_one(const Vec6& state, double mu, const char* context) {
    return {relative_to_primary_one(state, mu), {0.0, 0.0, 0.0}, {mu, 0.0, 0.0}, 1.0 - mu, mu, context};
}

Body primary_two(const Vec6& state, double mu, const char* context) {
    return {relative_to_primary_two(state, mu), {0.0, 0.0, 0.0}, {-(1.0 - mu), 0.0, 0.0}, mu, 1.0, context};
}

// The bicircular Sun at rho_sun u, turning at omega_sun in the rotating frame
// and so at 1 + omega_sun in the barycentric one.
Body sun_body(const SunGeometry& sun, double mu_sun, double rho_sun, double omega_sun) {
    const Vec3& u = sun.direction;
    const double speed = rho_sun * omega_sun;
    const double turn = 1.0 + omega_sun;
    const double centripetal = -(turn * turn) * rho_sun;
    return {sun.relative,
            {-speed * u[1], speed * u[0], 0.0},
            {centripetal * u[0], centripetal * u[1], 0.0},
            mu_sun,
            rho_sun,
            BCP_SUN};
}

// The bodies of a model, in the order of their checks, and the part of the
// acceleration that no body exerts (the bicircular indirect term).
template <std::size_t K>
struct ModelBodies {
    std::array<Body, K> bodies;
    Vec3 indirect;
};

ModelBodies<2> cr3bp_bodies(const Vec6& state, double mu) {
    return {{primary_one(state, mu, CR3BP_PRIMARY_ONE), primary_two(state, mu, CR3BP_PRIMARY_TWO)},
            {0.0, 0.0, 0.0}};
}

ModelBodies<3> bcp_bodies(double time, const Vec6& state, const BcpParameters& parameters) {
    const auto [mu, mu_sun, rho_sun, omega_sun] = parameters;
    const SunGeometry sun = sun_geometry(time, state, rho_sun, omega_sun);
    const double indirect = mu_sun / (rho_sun * rho_sun);
    return {{primary_one(state, mu, BCP_PRIMARY_ONE), primary_two(state, mu, BCP_PRIMARY_TWO),
             sun_body(sun, mu_sun, rho_sun, omega_sun)},
            {-indirect * sun.direction[0], -indirect * sun.direction[1], 0.0}};
}

// The encounter radius of an error-controlled propagation at tolerance
// `tolerance` (>= eps; an infinite one makes it zero).
double encounter_reach(const Body& body, double tolerance) {
    return ENCOUNTER_COEFFICIENT * (EPSILON * body.scale) / tolerance;
}

// SingularGeometry(context) when a body of gm > 0 is nearer than the
// coordinates resolve (squared distance below delta = eps * scale), or than
// the encounter radius.
Status require_not_reached(const Body& body, double tolerance) {
    if (!(body.gm > 0.0)) return ok_status();
    const double delta = EPSILON * body.scale;
    const double s = squared_norm(body.relative);
    const double reach = encounter_reach(body, tolerance);
    if (s < delta || s < reach * reach) return CoreError::singular_geometry(body.context);
    return ok_status();
}

template <std::size_t K>
Status require_none_reached(const std::array<Body, K>& bodies, double tolerance) {
    for (const Body& body : bodies) ORVIK_CHECK(require_not_reached(body, tolerance));
    return ok_status();
}

// The two-body orbit about a body through the state, run in the direction of
// integration (+1 forward, -1 backward).
struct Osculating {
    double distance;
    double alpha;  // 1 / a, negative on a hyperbola
    double e;
    double p;          // the semi-latus rectum h^2 / gm
    double q;          // the pericentre distance
    bool approaching;  // the next pericentre lies ahead, not behind
};

Osculating osculating_orbit(const Body& body, const Vec6& state, double direction) {
    const Vec3& r = body.relative;
    // The velocity relative to the body in the barycentric frame: the relative
    // velocity in the rotating frame plus e_z x r.
    const Vec3 w{(state[3] - body.velocity[0]) - r[1], (state[4] - body.velocity[1]) + r[0],
                 state[5] - body.velocity[2]};
    const double distance = std::sqrt(squared_norm(r));
    const Vec3 h{r[1] * w[2] - r[2] * w[1], r[2] * w[0] - r[0] * w[2], r[0] * w[1] - r[1] * w[0]};
    const double p = squared_norm(h) / body.gm;
    const double alpha = 2.0 / distance - squared_norm(w) / body.gm;
    const double e = std::sqrt(std::fmax(0.0, 1.0 - alpha * p));
    const double radial = direction * ((r[0] * w[0] + r[1] * w[1]) + r[2] * w[2]);
    return {distance, alpha, e, p, p / (1.0 + e), radial <= 0.0};
}

// S(z) = (sqrt z - sin sqrt z) / sqrt z^3, continued through z = 0 by its
// series and to z < 0 by the hyperbolic functions.
double stumpff_s_series(double z) {
    if (std::fabs(z) < 1.0) {
        // sum over k of (-z)^k / (2k + 3)!, the first omitted term below 1e-16
        double term = 1.0 / 6.0;
        double sum = term;
        for (int k = 1; k <= 8; ++k) {
            term *= -z / static_cast<double>((2 * k + 2) * (2 * k + 3));
            sum += term;
        }
        return sum;
    }
    if (z > 0.0) {
        const double e = std::sqrt(z);
        return (e - std::sin(e)) / (e * e * e);
    }
    const double f = std::sqrt(-z);
    return (std::sinh(f) - f) / (f * f * f);
}

// The two-body time from the state to the pericentre ahead, in the universal
// variable x counted from the pericentre (R. R. Bate, D. D. Mueller and
// J. E. White, Fundamentals of Astrodynamics, 1971, ch. 4), with z = alpha x^2:
//   r = q + e x^2 C(z),   sqrt(gm) t = x^3 S(z) + q x (1 - z S(z)).
// x^2 C(z) = (r - q) / e is solved in closed form through the half anomaly:
// sin(E / 2) on an ellipse, sinh(F / 2) on a hyperbola, x = sqrt(2 u) on a
// parabola.
double time_to_pericentre(const Osculating& orbit, double gm) {
    if (!(orbit.e > 0.0)) return 0.0;
    const double u = (orbit.distance - orbit.q) / orbit.e;
    double x = 0.0;
    if (orbit.alpha > 0.0) {
        const double half = std::sqrt(0.5 * u * orbit.alpha);
        x = 2.0 * std::asin(std::fmin(half, 1.0)) / std::sqrt(orbit.alpha);
    } else if (orbit.alpha < 0.0) {
        x = 2.0 * std::asinh(std::sqrt(-0.5 * u * orbit.alpha)) / std::sqrt(-orbit.alpha);
    } else {
        x = std::sqrt(2.0 * u);
    }
    const double z = orbit.alpha * x * x;
    const double s = stumpff_s_series(z);
    return (x * x * x * s + orbit.q * x * (1.0 - z * s)) / std::sqrt(gm);
}

// Whether a pericentre passage at q lasts less than the time resolution
// allows near the time `scale`: q^(3/2) / sqrt(gm) < TIME_RESOLUTION_FACTOR eps |scale|.
bool passage_unresolved(double q, double gm, double scale) {
    const double limit = TIME_RESOLUTION_FACTOR * EPSILON * std::fabs(scale);
    return q * q * q < (limit * limit) * gm;
}

// The acceleration relative to body b that the body itself does not exert:
// the other bodies' pull, the indirect term, less the body's own acceleration.
// It is taken at the point whose position relative to each body k is the
// state's less `shift` (zero: the state; the state's position relative to
// body b: the body itself). None when a pull there cannot be formed.
template <std::size_t K>
std::optional<Vec3> neglected_acceleration(const std::array<Body, K>& bodies, std::size_t b, const Vec3& indirect,
                                           const Vec3& shift) {
    Vec3 rest{indirect[0] - bodies[b].acceleration[0], indirect[1] - bodies[b].acceleration[1],
              indirect[2] - bodies[b].acceleration[2]};
    for (std::size_t k = 0; k < K; ++k) {
        if (k == b || !(bodies[k].gm > 0.0)) continue;
        const Vec3& r = bodies[k].relative;
        const auto pull =
            point_mass_acceleration({r[0] - shift[0], r[1] - shift[1], r[2] - shift[2]}, bodies[k].context,
                                    bodies[k].gm);
        if (!pull.ok()) return std::nullopt;
        for (std::size_t i = 0; i < 3; ++i) rest[i] = rest[i] + pull.value()[i];
    }
    return rest;
}

// That acceleration at the state over the body's own pull there. A pull that
// cannot be formed leaves no body dominant.
template <std::size_t K>
double perturbation_ratio(const std::array<Body, K>& bodies, std::size_t b, const Vec3& indirect,
                          double distance) {
    const auto rest = neglected_acceleration(bodies, b, indirect, {0.0, 0.0, 0.0});
    if (!rest) return std::numeric_limits<double>::infinity();
    return std::sqrt(squared_norm(*rest)) * (distance * distance) / bodies[b].gm;
}

// An upper bound of that acceleration over the ball of radius `radius` about
// the body: its value f_b at the body itself, plus the most each other body's
// pull can change within the ball. The pull of a body k, gm y / |y|^3 with y
// the position relative to it, has a gradient of norm 2 gm / |y|^3 (the
// eigenvalues of (3 y y^T / |y|^2 - I) / |y|^3 are 2, -1 and -1 over |y|^3);
// within the ball |y| stays above d_k - radius, d_k being the distance between
// the two bodies, so the pull differs from its value at the body by at most
// 2 gm_k radius / (d_k - radius)^3. A ball that reaches another body has no
// bound (infinity), nor has a pull that cannot be formed.
template <std::size_t K>
double perturbation_bound(const std::array<Body, K>& bodies, std::size_t b, const Vec3& indirect, double radius) {
    const auto at_body = neglected_acceleration(bodies, b, indirect, bodies[b].relative);
    if (!at_body) return std::numeric_limits<double>::infinity();
    double tidal = 0.0;
    for (std::size_t k = 0; k < K; ++k) {
        if (k == b || !(bodies[k].gm > 0.0)) continue;
        // The distance between the bodies: |(x - x_k) - (x - x_b)|.
        const Vec3 y{bodies[k].relative[0] - bodies[b].relative[0], bodies[k].relative[1] - bodies[b].relative[1],
                     bodies[k].relative[2] - bodies[b].relative[2]};
        const double separation = std::sqrt(squared_norm(y)) - radius;
        if (!(separation > 0.0)) return std::numeric_limits<double>::infinity();
        tidal = tidal + 2.0 * bodies[k].gm * radius / (separation * separation * separation);
    }
    return std::sqrt(squared_norm(*at_body)) + tidal;
}

// An upper bound of the pericentre distance that the run itself reaches, from
// the osculating orbit at the state and the time `window` (the two-body time
// to the pericentre with its margin) it takes to get there. Until then the run
// stays within the ball of radius R = BALL_FACTOR r about the body, where the
// neglected acceleration is at most F (perturbation_bound), so
// - its torque about the body is at most R F, and the angular momentum grows
//   by at most dh = R F window;
// - its work is at most F times the length of the path, which is at most the
//   fall in distance plus the arc r * (the true anomaly swept, at most pi):
//   the energy grows by at most dE = (1 + pi) R F, and 1 / a (alpha =
//   2 / r - v^2 / gm) by at most 2 dE / gm.
// At the closest approach the run is at the pericentre of its osculating
// orbit, q = p / (1 + e) with p = h^2 / gm and e^2 = 1 - alpha p: q is below
// the value with h + dh and alpha + 2 dE / gm. Never below the osculating q.
template <std::size_t K>
double pericentre_bound(const std::array<Body, K>& bodies, std::size_t b, const Vec3& indirect,
                        const Osculating& orbit, double window) {
    const double gm = bodies[b].gm;
    const double radius = BALL_FACTOR * orbit.distance;
    const double bound = perturbation_bound(bodies, b, indirect, radius);
    const double h = std::sqrt(orbit.p * gm) + radius * bound * window;
    const double p = (h * h) / gm;
    const double alpha = orbit.alpha + 2.0 * ((1.0 + PI) * radius * bound) / gm;
    const double e = std::sqrt(std::fmax(0.0, 1.0 - alpha * p));
    const double q = p / (1.0 + e);
    // A bound that cannot be formed (NaN) leaves the run to go on.
    return std::isnan(q) ? std::numeric_limits<double>::infinity() : std::fmax(orbit.q, q);
}

// A run that falls into a body may come in across the axis along which the
// rounding of the relative coordinates lies; there the step size collapses
// far outside the encounter radius. Such a fall is caught while the body's
// pull still dominates the rest by far: the two-body orbit about the body
// through the state then tells where (its pericentre) and when (the two-body
// time to it) the run comes nearest. The rest of the acceleration still turns
// the tiny angular momentum of such an orbit, and the pericentre grows with
// its square: the run is refused only when even the bound of its pericentre
// under that acceleration (pericentre_bound) lies inside the encounter radius
// (or is too brief for the time's resolution), reached before the final time.
// It then reaches the body: SingularGeometry with its context.
template <std::size_t K>
Status require_no_fall(const std::array<Body, K>& bodies, const Vec3& indirect, const Vec6& state, double time,
                       double final_time, double tolerance) {
    if (!(time != final_time)) return ok_status();
    const double direction = final_time > time ? 1.0 : -1.0;
    const double remaining = std::fabs(final_time - time);
    const double latest = std::fmax(std::fabs(time), std::fabs(final_time));
    for (std::size_t b = 0; b < K; ++b) {
        const Body& body = bodies[b];
        if (!(body.gm > 0.0)) continue;
        const Osculating orbit = osculating_orbit(body, state, direction);
        if (!orbit.approaching) continue;
        const double reach = std::fmax(std::sqrt(EPSILON * body.scale), encounter_reach(body, tolerance));
        if (!(orbit.q < reach || passage_unresolved(orbit.q, body.gm, latest))) continue;
        const double ratio = perturbation_ratio(bodies, b, indirect, orbit.distance);
        if (!(ratio <= DOMINANCE_LIMIT)) continue;
        const double arrival = time_to_pericentre(orbit, body.gm);
        const double window = arrival * (1.0 + ARRIVAL_MARGIN * ratio);
        if (!(window <= remaining)) continue;
        const double q = pericentre_bound(bodies, b, indirect, orbit, window);
        if (q < reach || passage_unresolved(q, body.gm, time + direction * arrival))
            return CoreError::singular_geometry(body.context);
    }
    return ok_status();
}

// Resolution alone: no encounter radius.
constexpr double NO_TOLERANCE = std::numeric_limits<double>::infinity();

double encounter_tolerance(const IntegrationOptions& options) {
    return std::fmax(std::fmax(options.relative_tolerance, options.absolute_tolerance), EPSILON);
}

// The encounter check of an error-controlled propagation (natural.hpp): every
// body's radius first, then the falls ahead.
template <std::size_t K>
Status require_no_encounter(const ModelBodies<K>& model, const Vec6& state, double time, double final_time,
                            const IntegrationOptions& options) {
    const double tolerance = encounter_tolerance(options);
    ORVIK_CHECK(require_none_reached(model.bodies, tolerance));
    return require_no_fall(model.bodies, model.indirect, state, time, final_time, tolerance);
}

}  // namespace

Status cr3bp_check_resolved(const Vec6& state, const Cr3bpParameters& parameters) {
    return require_none_reached(cr3bp_bodies(state, parameters[0]).bodies, NO_TOLERANCE);
}

Status bcp_check_resolved(double time, const Vec6& state, const BcpParameters& parameters) {
    return require_none_reached(bcp_bodies(time, state, parameters).bodies, NO_TOLERANCE);
}

Status cr3bp_check_encounter(double time, const Vec6& state, const Cr3bpParameters& parameters,
                             const IntegrationOptions& options, double final_time) {
    return require_no_encounter(cr3bp_bodies(state, parameters[0]), state, time, final_time, options);
}

Status bcp_check_encounter(double time, const Vec6& state, const BcpParameters& parameters,
                           const IntegrationOptions& options, double final_time) {
    return require_no_encounter(bcp_bodies(time, state, parameters), state, time, final_time, options);
}

// ---------------------------------------------------------------------------
// Right-hand sides

Result<Vec6> KeplerDynamics::rhs(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(validate_kepler_dynamics(time, state, parameters));
    ORVIK_TRY(Vec3 a, point_mass_acceleration(position(state), KEPLER_RADIUS, parameters[0]));
    const Vec6 f{state[3], state[4], state[5], a[0], a[1], a[2]};
    ORVIK_CHECK(require_finite(f, KEPLER_DYNAMICS_NAME, CoreError::overflow));
    return f;
}

Result<Vec6> Cr3bpDynamics::rhs(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(validate_cr3bp_dynamics(time, state, parameters));
    const double mu = parameters[0];
    ORVIK_TRY(Vec3 a1, point_mass_acceleration(relative_to_primary_one(state, mu), CR3BP_PRIMARY_ONE, 1.0 - mu));
    ORVIK_TRY(Vec3 a2, point_mass_acceleration(relative_to_primary_two(state, mu), CR3BP_PRIMARY_TWO, mu));
    const Vec6 f{state[3],
                 state[4],
                 state[5],
                 ((state[0] + 2.0 * state[4]) + a1[0]) + a2[0],
                 ((state[1] - 2.0 * state[3]) + a1[1]) + a2[1],
                 a1[2] + a2[2]};
    ORVIK_CHECK(require_finite(f, CR3BP_DYNAMICS_NAME, CoreError::overflow));
    return f;
}

Result<Vec6> BcpDynamics::rhs(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(validate_bcp_dynamics(time, state, parameters));
    const auto [mu, mu_sun, rho_sun, omega_sun] = parameters;
    ORVIK_TRY(Vec3 a1, point_mass_acceleration(relative_to_primary_one(state, mu), BCP_PRIMARY_ONE, 1.0 - mu));
    ORVIK_TRY(Vec3 a2, point_mass_acceleration(relative_to_primary_two(state, mu), BCP_PRIMARY_TWO, mu));
    const SunGeometry sun = sun_geometry(time, state, rho_sun, omega_sun);
    ORVIK_TRY(Vec3 as, point_mass_acceleration(sun.relative, BCP_SUN, mu_sun));
    const double indirect = mu_sun / (rho_sun * rho_sun);
    const double qx = -indirect * sun.direction[0];
    const double qy = -indirect * sun.direction[1];
    const Vec6 f{state[3],
                 state[4],
                 state[5],
                 ((((state[0] + 2.0 * state[4]) + a1[0]) + a2[0]) + as[0]) + qx,
                 ((((state[1] - 2.0 * state[3]) + a1[1]) + a2[1]) + as[1]) + qy,
                 (a1[2] + a2[2]) + as[2]};
    ORVIK_CHECK(require_finite(f, BCP_DYNAMICS_NAME, CoreError::overflow));
    return f;
}

// ---------------------------------------------------------------------------
// Jacobians

Status check_jacobians_finite(const char* name, const std::array<double, 36>& a, const std::array<double, 6>& b) {
    if (!all_finite(a) || !all_finite(b)) return CoreError::overflow(name);
    return ok_status();
}

Status check_bcp_jacobians_finite(const std::array<double, 36>& a, const std::array<double, 24>& b) {
    if (!all_finite(a) || !all_finite(b)) return CoreError::overflow(BCP_DYNAMICS_NAME);
    return ok_status();
}

Result<NaturalJacobians<1>> KeplerDynamics::jacobians(double time, const State& state,
                                                      const Parameters& parameters) {
    ORVIK_CHECK(validate_kepler_dynamics(time, state, parameters));
    const Vec3 r = position(state);
    ORVIK_TRY(PointMassTerm g, point_mass_acceleration_gradient(r, KEPLER_RADIUS, parameters[0]));
    NaturalJacobians<1> j{};
    j.a = assemble_state_jacobian(g.gradient, false);
    ORVIK_CHECK(require_distance(r, KEPLER_RADIUS));
    const double s = squared_norm(r);
    const double k3 = 1.0 / (s * std::sqrt(s));
    for (std::size_t i = 0; i < 3; ++i) j.b[i + 3] = -r[i] * k3;
    ORVIK_CHECK(check_jacobians_finite(KEPLER_DYNAMICS_NAME, j.a, j.b));
    return j;
}

Result<NaturalJacobians<1>> Cr3bpDynamics::jacobians(double time, const State& state,
                                                     const Parameters& parameters) {
    ORVIK_CHECK(validate_cr3bp_dynamics(time, state, parameters));
    const double mu = parameters[0];
    ORVIK_TRY(PointMassTerm p1,
              point_mass_acceleration_gradient(relative_to_primary_one(state, mu), CR3BP_PRIMARY_ONE, 1.0 - mu));
    ORVIK_TRY(PointMassTerm p2,
              point_mass_acceleration_gradient(relative_to_primary_two(state, mu), CR3BP_PRIMARY_TWO, mu));
    NaturalJacobians<1> j{};
    j.a = assemble_state_jacobian(rotating_gradient(p1.gradient, p2.gradient), true);
    ORVIK_TRY(Vec3 column, mass_ratio_column(state, mu, CR3BP_PRIMARY_ONE, CR3BP_PRIMARY_TWO));
    for (std::size_t i = 0; i < 3; ++i) j.b[i + 3] = column[i];
    ORVIK_CHECK(check_jacobians_finite(CR3BP_DYNAMICS_NAME, j.a, j.b));
    return j;
}

Result<NaturalJacobians<4>> BcpDynamics::jacobians(double time, const State& state,
                                                   const Parameters& parameters) {
    ORVIK_CHECK(validate_bcp_dynamics(time, state, parameters));
    const auto [mu, mu_sun, rho_sun, omega_sun] = parameters;
    ORVIK_TRY(PointMassTerm p1,
              point_mass_acceleration_gradient(relative_to_primary_one(state, mu), BCP_PRIMARY_ONE, 1.0 - mu));
    ORVIK_TRY(PointMassTerm p2,
              point_mass_acceleration_gradient(relative_to_primary_two(state, mu), BCP_PRIMARY_TWO, mu));
    const SunGeometry sun = sun_geometry(time, state, rho_sun, omega_sun);
    ORVIK_TRY(PointMassTerm ps, point_mass_acceleration_gradient(sun.relative, BCP_SUN, mu_sun));

    NaturalJacobians<4> j{};
    Mat3 m = rotating_gradient(p1.gradient, p2.gradient);
    for (std::size_t r = 0; r < 3; ++r)
        for (std::size_t c = 0; c < 3; ++c) m[r][c] = m[r][c] + ps.gradient[r][c];
    j.a = assemble_state_jacobian(m, true);

    ORVIK_TRY(Vec3 mass_ratio, mass_ratio_column(state, mu, BCP_PRIMARY_ONE, BCP_PRIMARY_TWO));
    ORVIK_CHECK(require_distance(sun.relative, BCP_SUN));
    const double s = squared_norm(sun.relative);
    const double k3 = 1.0 / (s * std::sqrt(s));
    const double rho2 = rho_sun * rho_sun;
    const double rho3 = rho2 * rho_sun;
    const Vec3& u = sun.direction;
    const Vec3 w{-u[1], u[0], 0.0};
    const Mat3& gs = ps.gradient;
    for (std::size_t i = 0; i < 3; ++i) {
        const double gs_u = (gs[i][0] * u[0] + gs[i][1] * u[1]) + gs[i][2] * u[2];
        const double gs_w = (gs[i][0] * w[0] + gs[i][1] * w[1]) + gs[i][2] * w[2];
        double* row = j.b.data() + (i + 3) * 4;
        row[0] = mass_ratio[i];
        row[1] = -sun.relative[i] * k3 - u[i] / rho2;
        row[2] = 2.0 * mu_sun * u[i] / rho3 - gs_u;
        row[3] = -time * (rho_sun * gs_w + mu_sun * w[i] / rho2);
    }
    ORVIK_CHECK(check_bcp_jacobians_finite(j.a, j.b));
    return j;
}

// ---------------------------------------------------------------------------
// Three-body integrals

Result<double> cr3bp_effective_potential(const Vec6& state, double mu) {
    return effective_potential_checked(state, mu);
}

Result<double> cr3bp_jacobi_constant(const Vec6& state, double mu) {
    ORVIK_TRY(double omega, effective_potential_checked(state, mu));
    const double v2 = (state[3] * state[3] + state[4] * state[4]) + state[5] * state[5];
    const double c = (omega + omega) - v2;
    if (!std::isfinite(c)) return CoreError::overflow(CR3BP_DYNAMICS_NAME);
    return c;
}

// ---------------------------------------------------------------------------
// Batches

Result<Rows<Vec6>> kepler_rhs_batch(std::span<const Vec6> states, const KeplerParameters& parameters,
                                    std::uint64_t workers) {
    return run_rows<Vec6>(states.size(), workers,
                          [&](std::size_t i) { return KeplerDynamics::rhs(0.0, states[i], parameters); });
}

Result<Rows<Vec6>> cr3bp_rhs_batch(std::span<const Vec6> states, const Cr3bpParameters& parameters,
                                   std::uint64_t workers) {
    return run_rows<Vec6>(states.size(), workers,
                          [&](std::size_t i) { return Cr3bpDynamics::rhs(0.0, states[i], parameters); });
}

Result<Rows<Vec6>> bcp_rhs_batch(std::span<const double> times, std::span<const Vec6> states,
                                 const BcpParameters& parameters, std::uint64_t workers) {
    return run_rows_paired<Vec6>(states.size(), times.size(), workers,
                                 [&](std::size_t i) { return BcpDynamics::rhs(times[i], states[i], parameters); });
}

Result<Rows<double>> cr3bp_jacobi_constant_batch(std::span<const Vec6> states, double mu, std::uint64_t workers) {
    return run_rows<double>(states.size(), workers,
                            [&](std::size_t i) { return cr3bp_jacobi_constant(states[i], mu); });
}

Result<Rows<double>> cr3bp_effective_potential_batch(std::span<const Vec6> states, double mu,
                                                     std::uint64_t workers) {
    return run_rows<double>(states.size(), workers,
                            [&](std::size_t i) { return cr3bp_effective_potential(states[i], mu); });
}

}  // namespace orvik
