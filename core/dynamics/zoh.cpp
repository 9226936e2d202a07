// Zero-order-hold low-thrust models: validation, right-hand sides and their
// central-difference Jacobians.
#include "zoh.hpp"

#include <cmath>

#include "../batch.hpp"
#include "../math/finite.hpp"

namespace orvik {

namespace {

// Time, state and parameters must be finite, checked in that order.
template <std::size_t N, std::size_t P>
Status check_finite_inputs(double time, const std::array<double, N>& state,
                           const std::array<double, P>& parameters) {
    ORVIK_CHECK(require_finite(time, "time"));
    ORVIK_CHECK(require_finite(state, "state"));
    return require_finite(parameters, "parameters");
}

// Zero and negative masses are both rejected. This keeps every division by m in the thrust models'
// right-hand sides, and the -1/m in mass_rate, away from zero. The error names the argument
// "mass".
Status check_mass(double mass) {
    if (mass <= 0.0) return CoreError::invalid_argument("mass", "must be greater than zero");
    return ok_status();
}

// Mass rate of the thrust models. exp(-1/(m 1e16)) is 1 for any usable mass
// and falls to 0 with the mass, so the flow stops as the mass runs out.
double mass_rate(double mass, double thrust, double mass_flow_coefficient) {
    // Every caller runs check_mass first, so m > 0 and q is negative. The exponent's magnitude is
    // 1/(m 1e16), for example 1e-16 for m = 1. The returned rate is the negated product of thrust
    // and coefficient times that factor, so with positive thrust and coefficient the mass
    // decreases.
    double q = -1.0 / mass;
    q = q / 1e16;
    return -(mass_flow_coefficient * thrust) * std::exp(q);
}

template <class Model>
Result<typename Model::State> checked_derivative(const typename Model::State& derivative) {
    // Inputs were already checked finite by validate. An Inf or NaN here therefore comes from the
    // arithmetic itself, such as a tiny distance cubed, and is reported as Overflow with the
    // model's display name as context.
    ORVIK_CHECK(require_finite(derivative, Model::display_name, CoreError::overflow));
    return derivative;
}

// Step of one component: 3e-6 relative, at least 3e-6, optionally capped at a
// quarter of the value. fmax and fmin ignore a NaN operand.
double difference_step(double value, bool capped) {
    // Examples: a value of 0.5 gives fmax(0.5, 1) * 3e-6 = 3e-6, and a value of -200 gives 6e-4.
    // With capping, a mass of 1e-6 gives min(3e-6, 2.5e-7) = 2.5e-7. The minus point then keeps
    // 0.75 of the value, so it still passes the positivity checks in validate.
    double h = std::fmax(std::fabs(value), 1.0) * kZohJacobianRelativeStep;
    if (capped) h = std::fmin(h, kZohJacobianCapFraction * value);
    return h;
}

// Central differences of Model::rhs, column by column: the state columns,
// then the parameter columns; plus before minus. The first failing
// evaluation ends the computation with its error.
template <class Model, class Capped>
Status central_differences(double time, const typename Model::State& state,
                           const typename Model::Parameters& parameters, typename Model::StateJacobian& a,
                           typename Model::ParameterJacobian& b, Capped capped_state_column) {
    // The sizes come from the model shape: A is n x n and B is n x p, both row-major.
    constexpr std::size_t n = Model::state_size;
    constexpr std::size_t p = Model::parameter_size;
    // Both matrices are zeroed first. If column j fails, the columns before it hold differences
    // and the rest hold zeros.
    a.fill(0.0);
    b.fill(0.0);
    for (std::size_t j = 0; j < n; ++j) {
        // The predicate marks the columns whose value must stay positive for validate. Only those
        // columns get the quarter-value cap.
        const double h = difference_step(state[j], capped_state_column(j));
        typename Model::State plus = state;
        typename Model::State minus = state;
        // Only component j is moved. Column j of A is therefore the derivative of every output
        // with respect to state[j], stored at i * n + j.
        plus[j] = h + state[j];
        minus[j] = state[j] - h;
        ORVIK_TRY(const typename Model::State f_plus, Model::rhs(time, plus, parameters));
        ORVIK_TRY(const typename Model::State f_minus, Model::rhs(time, minus, parameters));
        // Dividing by 2h gives the central difference (f(x+h) - f(x-h)) / 2h. For example, h =
        // 3e-6 gives a width of 6e-6.
        const double width = h + h;
        for (std::size_t i = 0; i < n; ++i) a[i * n + j] = (f_plus[i] - f_minus[i]) / width;
    }
    for (std::size_t k = 0; k < p; ++k) {
        // Parameter steps are never capped, and each perturbed evaluation still runs validate. At
        // mu = 0 or mu = 1, for instance, one side of the CR3BP's mu column leaves [0, 1], and
        // that evaluation fails with an invalid-argument error.
        const double h = difference_step(parameters[k], false);
        typename Model::Parameters plus = parameters;
        typename Model::Parameters minus = parameters;
        plus[k] = h + parameters[k];
        minus[k] = parameters[k] - h;
        ORVIK_TRY(const typename Model::State f_plus, Model::rhs(time, state, plus));
        ORVIK_TRY(const typename Model::State f_minus, Model::rhs(time, state, minus));
        const double width = h + h;
        // B uses the same row-major layout with p columns, so B[i][k] sits at i * p + k.
        for (std::size_t i = 0; i < n; ++i) b[i * p + k] = (f_plus[i] - f_minus[i]) / width;
    }
    return ok_status();
}

}  // namespace

// ---------------------------------------------------------------------------
// Two-body

Status ZohKeplerDynamics::validate(double time, const State& state, const Parameters& parameters) {
    // The order of checks fixes which error a caller sees first: non-finite input, then
    // non-positive mass, then the check on the squared radius x^2 + y^2 + z^2.
    ORVIK_CHECK(check_finite_inputs(time, state, parameters));
    ORVIK_CHECK(check_mass(state[6]));
    const double r2 = (state[0] * state[0] + state[1] * state[1]) + state[2] * state[2];
    return check_squared_distance(r2, "ZOH Kepler radius");
}

Result<ZohKeplerDynamics::State> ZohKeplerDynamics::rhs(double time, const State& state,
                                                        const Parameters& parameters) {
    ORVIK_CHECK(validate(time, state, parameters));
    // state[6] is the mass. parameters[1..3] are the thrust direction, used as given without
    // normalising, and parameters[4] is the mass-flow coefficient passed to mass_rate.
    const double x = state[0], y = state[1], z = state[2], m = state[6];
    const double thrust = parameters[0];
    const double r2 = (x * x + y * y) + z * z;
    // k = -1/r^3, so k * x is the point-mass gravity -x/r^3. At (1, 0, 0), r2 = 1 and k = -1, so
    // the x acceleration is -1 + thrust * ux / m.
    const double k = -1.0 / (r2 * std::sqrt(r2));
    const State derivative{state[3],
                           state[4],
                           state[5],
                           x * k + (thrust * parameters[1]) / m,
                           y * k + (thrust * parameters[2]) / m,
                           z * k + (thrust * parameters[3]) / m,
                           mass_rate(m, thrust, parameters[4])};
    return checked_derivative<ZohKeplerDynamics>(derivative);
}

Status ZohKeplerDynamics::fd_jacobian(double time, const State& state, const Parameters& parameters,
                                    StateJacobian& a, ParameterJacobian& b) {
    // Only column 6, the mass, is capped. This keeps the minus perturbation of the mass positive
    // so that check_mass accepts it.
    return central_differences<ZohKeplerDynamics>(time, state, parameters, a, b,
                                                  [](std::size_t j) { return j == 6; });
}

Result<ZohKeplerDynamics::Jacobians> ZohKeplerDynamics::jacobians(double time, const State& state,
                                                      const Parameters& parameters) {
    Jacobians j;
    // If any evaluation fails, the partly filled Jacobians are discarded and only the error is
    // returned. The same holds for the other three models.
    ORVIK_CHECK(fd_jacobian(time, state, parameters, j.a, j.b));
    return j;
}

// ---------------------------------------------------------------------------
// Circular restricted three-body problem

Status ZohCr3bpDynamics::validate(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(check_finite_inputs(time, state, parameters));
    ORVIK_CHECK(check_mass(state[6]));
    const double mu = parameters[5];
    // The closed range admits mu = 0 and mu = 1. At those values one primary's term in rhs has a
    // zero numerator and vanishes.
    if (mu < 0.0 || mu > 1.0) return CoreError::invalid_argument("mu", "must lie in the closed interval [0, 1]");
    const double x = state[0], y = state[1], z = state[2];
    // d1 is the x offset from the primary at -mu, and d2 = d1 - 1 is the offset from the primary
    // at 1 - mu. With mu = 0.5 and x = 0, d1 = 0.5 and d2 = -0.5, so both squared distances are
    // 0.25.
    const double d1 = x + mu;
    const double r1_squared = z * z + (y * y + d1 * d1);
    ORVIK_CHECK(check_squared_distance(r1_squared, "ZOH CR3BP primary-one distance"));
    const double d2 = d1 - 1.0;
    const double r2_squared = z * z + (y * y + d2 * d2);
    return check_squared_distance(r2_squared, "ZOH CR3BP primary-two distance");
}

Result<ZohCr3bpDynamics::State> ZohCr3bpDynamics::rhs(double time, const State& state,
                                                      const Parameters& parameters) {
    ORVIK_CHECK(validate(time, state, parameters));
    const double x = state[0], y = state[1], z = state[2];
    const double vx = state[3], vy = state[4], m = state[6];
    const double thrust = parameters[0], mu = parameters[5];
    const double d1 = mu + x;
    const double d2 = d1 - 1.0;
    const double r1_squared = (y * y + d1 * d1) + z * z;
    const double r2_squared = (y * y + d2 * d2) + z * z;
    // k1 and k2 are each primary's mass fraction over its distance cubed: 1 - mu for the primary
    // at -mu and mu for the primary at 1 - mu. k is their sum, used for the y and z components.
    const double k1 = (1.0 - mu) / (r1_squared * std::sqrt(r1_squared));
    const double k2 = mu / (r2_squared * std::sqrt(r2_squared));
    const double k = k1 + k2;
    const State derivative{vx,
                           vy,
                           state[5],
                           (thrust * parameters[1]) / m + (x + 2.0 * vy - d1 * k1 - d2 * k2),
                           (thrust * parameters[2]) / m + (y - 2.0 * vx - y * k),
                           (thrust * parameters[3]) / m - z * k,
                           mass_rate(m, thrust, parameters[4])};
    return checked_derivative<ZohCr3bpDynamics>(derivative);
}

Status ZohCr3bpDynamics::fd_jacobian(double time, const State& state, const Parameters& parameters,
                                   StateJacobian& a, ParameterJacobian& b) {
    // Only the mass column is capped. mu, parameter column 5, is stepped uncapped like the other
    // parameters.
    return central_differences<ZohCr3bpDynamics>(time, state, parameters, a, b,
                                                 [](std::size_t j) { return j == 6; });
}

Result<ZohCr3bpDynamics::Jacobians> ZohCr3bpDynamics::jacobians(double time, const State& state,
                                                      const Parameters& parameters) {
    Jacobians j;
    ORVIK_CHECK(fd_jacobian(time, state, parameters, j.a, j.b));
    return j;
}

// ---------------------------------------------------------------------------
// Modified equinoctial elements

Status ZohEquinoctialDynamics::validate(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(check_finite_inputs(time, state, parameters));
    // The semilatus rectum must be positive because rhs takes sqrt(p) and p^1.5 and divides by the
    // latter. It is checked before the mass.
    if (state[0] <= 0.0) return CoreError::invalid_argument("semilatus_rectum", "must be greater than zero");
    ORVIK_CHECK(check_mass(state[6]));
    const double f = state[1], g = state[2], longitude = state[5];
    // w = 1 + f cos L + g sin L divides almost every rate in rhs. Only an exact zero is rejected,
    // so values near zero pass and can later surface as Overflow.
    const double w = g * std::sin(longitude) + (f * std::cos(longitude) + 1.0);
    if (w == 0.0) return CoreError::singular_geometry("ZOH equinoctial radial denominator");
    return ok_status();
}

Result<ZohEquinoctialDynamics::State> ZohEquinoctialDynamics::rhs(double time, const State& state,
                                                                  const Parameters& parameters) {
    ORVIK_CHECK(validate(time, state, parameters));
    const double p = state[0], f = state[1], g = state[2], h = state[3], k = state[4], longitude = state[5];
    const double m = state[6];
    const double thrust = parameters[0];
    const double s_l = std::sin(longitude);
    const double c_l = std::cos(longitude);
    const double w = g * s_l + (f * c_l + 1.0);
    // s2 = 1 + h^2 + k^2 scales the rates of h and k through out_of_plane.
    const double s2 = (h * h + 1.0) + k * k;
    const double hk = h * s_l - k * c_l;
    // a_r, a_t and a_n are the thrust times the radial, transverse and normal direction entries.
    const double a_r = thrust * parameters[1];
    const double a_t = thrust * parameters[2];
    const double a_n = thrust * parameters[3];
    const double sqrt_p = std::sqrt(p);
    const double out_of_plane = sqrt_p * (s2 / w) * 0.5;
    // The rates follow the state order p, f, g, h, k, L, m. With zero thrust every rate but L's is
    // zero, and L advances at w^2 / p^1.5. For example, p = 1 with f = g = 0 gives a rate of 1.
    const State derivative{
        a_t * (sqrt_p * (2.0 * p / w)) / m,
        sqrt_p * (s_l * a_r + a_t * ((f + c_l * (w + 1.0)) / w) - hk * (g / w) * a_n) / m,
        sqrt_p * (a_t * ((g + s_l * (w + 1.0)) / w) - c_l * a_r + hk * (f / w) * a_n) / m,
        a_n * (c_l * out_of_plane) / m,
        a_n * (s_l * out_of_plane) / m,
        w * w / std::pow(p, 1.5) + ((sqrt_p * hk) / w * a_n) / m,
        mass_rate(m, thrust, parameters[4])};
    return checked_derivative<ZohEquinoctialDynamics>(derivative);
}

Status ZohEquinoctialDynamics::fd_jacobian(double time, const State& state, const Parameters& parameters,
                                         StateJacobian& a, ParameterJacobian& b) {
    // Columns 0 (the semilatus rectum) and 6 (the mass) are capped. This keeps both positive at
    // the minus point, so validate does not reject the perturbed state.
    return central_differences<ZohEquinoctialDynamics>(time, state, parameters, a, b,
                                                       [](std::size_t j) { return j == 0 || j == 6; });
}

Result<ZohEquinoctialDynamics::Jacobians> ZohEquinoctialDynamics::jacobians(double time, const State& state,
                                                      const Parameters& parameters) {
    Jacobians j;
    ORVIK_CHECK(fd_jacobian(time, state, parameters, j.a, j.b));
    return j;
}

// ---------------------------------------------------------------------------
// Ideal solar sail

namespace {

// Holds the squared radius, the components of r x v and the squared norm of r x v. It is computed
// once in validate and again in rhs.
struct SailGeometry {
    double r2;
    double hx, hy, hz;
    double h2;
};

SailGeometry sail_geometry(const ZohSolarSailDynamics::State& s) {
    const double x = s[0], y = s[1], z = s[2], vx = s[3], vy = s[4], vz = s[5];
    SailGeometry g;
    g.r2 = (x * x + y * y) + z * z;
    // h = r x v. validate passes h2 to the same check as the radius, because rhs divides by both
    // norms.
    g.hx = y * vz - z * vy;
    g.hy = z * vx - x * vz;
    g.hz = x * vy - y * vx;
    g.h2 = g.hz * g.hz + (g.hx * g.hx + g.hy * g.hy);
    return g;
}

}  // namespace

Status ZohSolarSailDynamics::validate(double time, const State& state, const Parameters& parameters) {
    ORVIK_CHECK(check_finite_inputs(time, state, parameters));
    const SailGeometry g = sail_geometry(state);
    ORVIK_CHECK(check_squared_distance(g.r2, "ZOH solar-sail radius"));
    return check_squared_distance(g.h2, "ZOH solar-sail angular momentum");
}

Result<ZohSolarSailDynamics::State> ZohSolarSailDynamics::rhs(double time, const State& state,
                                                              const Parameters& parameters) {
    ORVIK_CHECK(validate(time, state, parameters));
    const double x = state[0], y = state[1], z = state[2];
    const double alpha = parameters[0], beta = parameters[1], lightness = parameters[2];
    const SailGeometry g = sail_geometry(state);
    const double rho = std::sqrt(g.r2);
    const double h_norm = std::sqrt(g.h2);
    // The three unit vectors form the triad used by the sail: radial r, orbit normal n, and
    // transverse t = n x r.
    const double rx = x / rho, ry = y / rho, rz = z / rho;
    const double nx = g.hx / h_norm, ny = g.hy / h_norm, nz = g.hz / h_norm;
    // Transverse unit vector: orbit normal cross radial.
    const double tx = ny * rz - nz * ry;
    const double ty = nz * rx - nx * rz;
    const double tz = nx * ry - ny * rx;
    const double ca = std::cos(alpha), sa = std::sin(alpha);
    const double sb = std::sin(beta), cb = std::cos(beta);
    // sigma is the acceleration magnitude lightness * cos^2(alpha) / r^2. With alpha = 0, (sx, sy,
    // sz) is the radial unit vector, and the full lightness / r^2 points outward.
    const double sigma = ca * ca * (lightness / g.r2);
    // beta splits the sin(alpha) part between the transverse direction (sin beta) and the normal
    // direction (cos beta).
    const double along_t = sa * sb;
    const double along_h = sa * cb;
    const double sx = ca * rx + along_t * tx + along_h * nx;
    const double sy = ca * ry + along_t * ty + along_h * ny;
    const double sz = ca * rz + along_t * tz + along_h * nz;
    // This is the same -1/r^3 gravity as the Kepler model. The sail state carries no mass, so its
    // acceleration has no division by m and there is no mass-rate row.
    const double k = -1.0 / (g.r2 * rho);
    const State derivative{state[3],      state[4],      state[5],
                           k * x + sigma * sx, k * y + sigma * sy, k * z + sigma * sz};
    return checked_derivative<ZohSolarSailDynamics>(derivative);
}

Status ZohSolarSailDynamics::fd_jacobian(double time, const State& state, const Parameters& parameters,
                                       StateJacobian& a, ParameterJacobian& b) {
    // No column is capped, since the sail state has no entry that validate requires to be
    // positive.
    return central_differences<ZohSolarSailDynamics>(time, state, parameters, a, b,
                                                     [](std::size_t) { return false; });
}

Result<ZohSolarSailDynamics::Jacobians> ZohSolarSailDynamics::jacobians(double time, const State& state,
                                                      const Parameters& parameters) {
    Jacobians j;
    ORVIK_CHECK(fd_jacobian(time, state, parameters, j.a, j.b));
    return j;
}

// ---------------------------------------------------------------------------
// Right-hand side batches

namespace {

// The three pairings of a thrust batch, then the rows.
template <class Model, class Constants>
Result<Rows<std::array<double, 7>>> thrust_rhs_batch(std::span<const std::array<double, 7>> states,
                                                     std::span<const double> thrust,
                                                     std::span<const ZohDirection> directions,
                                                     std::uint64_t workers, Constants constants) {
    // Both control arrays are checked against the state count before run_rows, thrust first. A
    // length mismatch therefore returns before any row is evaluated.
    const std::size_t n = states.size();
    ORVIK_CHECK(check_paired(n, thrust.size()));
    ORVIK_CHECK(check_paired(n, directions.size()));
    return run_rows<std::array<double, 7>>(n, workers, [&](std::size_t i) {
        // Every row is evaluated at time 0. constants turns row i's thrust and direction into that
        // model's full parameter array.
        return Model::rhs(0.0, states[i], constants(thrust[i], directions[i]));
    });
}

}  // namespace

Result<Rows<std::array<double, 7>>> zoh_kepler_rhs_batch(std::span<const std::array<double, 7>> states,
                                                         std::span<const double> thrust,
                                                         std::span<const ZohDirection> directions,
                                                         double mass_flow_coefficient, std::uint64_t workers) {
    return thrust_rhs_batch<ZohKeplerDynamics>(states, thrust, directions, workers,
                                               [&](double t, const ZohDirection& d) {
                                                   // The parameter order must match the model: thrust,
                                                   // the three direction entries, then the shared
                                                   // mass-flow coefficient.
                                                   return ZohKeplerDynamics::Parameters{t, d[0], d[1], d[2],
                                                                                        mass_flow_coefficient};
                                               });
}

Result<Rows<std::array<double, 7>>> zoh_cr3bp_rhs_batch(std::span<const std::array<double, 7>> states,
                                                        std::span<const double> thrust,
                                                        std::span<const ZohDirection> directions,
                                                        double mass_flow_coefficient, double mu,
                                                        std::uint64_t workers) {
    return thrust_rhs_batch<ZohCr3bpDynamics>(states, thrust, directions, workers,
                                              [&](double t, const ZohDirection& d) {
                                                  // mu is appended last, where ZohCr3bpDynamics reads
                                                  // it as parameters[5].
                                                  return ZohCr3bpDynamics::Parameters{t, d[0], d[1], d[2],
                                                                                      mass_flow_coefficient, mu};
                                              });
}

Result<Rows<std::array<double, 7>>> zoh_equinoctial_rhs_batch(std::span<const std::array<double, 7>> states,
                                                              std::span<const double> thrust,
                                                              std::span<const ZohDirection> directions,
                                                              double mass_flow_coefficient, std::uint64_t workers) {
    return thrust_rhs_batch<ZohEquinoctialDynamics>(states, thrust, directions, workers,
                                                    [&](double t, const ZohDirection& d) {
                                                        // The equinoctial model reads the same five-entry
                                                        // layout as Kepler. Its three direction entries are
                                                        // the radial, transverse and normal components.
                                                        return ZohEquinoctialDynamics::Parameters{
                                                            t, d[0], d[1], d[2], mass_flow_coefficient};
                                                    });
}

Result<Rows<std::array<double, 6>>> zoh_solar_sail_rhs_batch(std::span<const std::array<double, 6>> states,
                                                             std::span<const double> alpha,
                                                             std::span<const double> beta, double lightness,
                                                             std::uint64_t workers) {
    // alpha and beta are checked against the state count in that order, before any row runs.
    const std::size_t n = states.size();
    ORVIK_CHECK(check_paired(n, alpha.size()));
    ORVIK_CHECK(check_paired(n, beta.size()));
    return run_rows<std::array<double, 6>>(n, workers, [&](std::size_t i) {
        // Row i's alpha and beta, together with the shared lightness, form the sail's three-entry
        // parameter array. The time is 0, as in the thrust batches.
        return ZohSolarSailDynamics::rhs(0.0, states[i], {alpha[i], beta[i], lightness});
    });
}

}  // namespace orvik
