// Indirect low-thrust dynamics: constants, minimizing control, state-costate
// right-hand sides, Hamiltonians and their batch rows.
#include "pontryagin.hpp"

#include <cmath>
#include <cstring>

#include "../batch.hpp"
#include "../integration.hpp"
#include "../math/finite.hpp"

namespace orvik {

// Compile-time checks that each of the four Pontryagin dynamics types satisfies the DynamicsModel
// concept, so a change to their interface fails the build here rather than at a distant use site.
static_assert(DynamicsModel<CartesianMassPontryaginDynamics>);
static_assert(DynamicsModel<CartesianTimePontryaginDynamics>);
static_assert(DynamicsModel<EquinoctialMassPontryaginDynamics>);
static_assert(DynamicsModel<EquinoctialTimePontryaginDynamics>);

// ---------------------------------------------------------------------------
// Dual numbers with seven partials
// ---------------------------------------------------------------------------
//
// The state dynamics are written once over a scalar type T: double for the
// plain rates, Dual7 for the rates with their partials. The value parts of the
// dual operations are the plain operations, so both give the same rates.

namespace {

// Builds a Dual7 that carries only a value; its partials stay as Dual7's default, so it acts as a
// constant with respect to all seven state components.
Dual7 dual_constant(double value) {
    Dual7 out;
    out.value = value;
    return out;
}

// Lets the templated dynamics write a literal as a T, for example constant<T>(0.0), so one body
// serves both double and Dual7.
template <class T>
T constant(double value);
template <>
double constant<double>(double value) {
    return value;
}
template <>
Dual7 constant<Dual7>(double value) {
    return dual_constant(value);
}

}  // namespace

// Sum rule: the value and each of the seven partials add component by component.
static inline Dual7 operator+(const Dual7& a, const Dual7& b) {
    Dual7 out;
    out.value = a.value + b.value;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = a.partials[j] + b.partials[j];
    return out;
}
// Adding a plain double shifts only the value; the partials are copied unchanged. Only the
// Dual7-plus-double order is defined, so generic code keeps the T operand on the left, as in (h *
// h + 1.0).
static inline Dual7 operator+(const Dual7& a, double b) {
    Dual7 out = a;
    out.value = a.value + b;
    return out;
}
// Difference rule, the mirror of the sum above. No Dual7-minus-double overload exists here.
static inline Dual7 operator-(const Dual7& a, const Dual7& b) {
    Dual7 out;
    out.value = a.value - b.value;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = a.partials[j] - b.partials[j];
    return out;
}
// Negation flips the value and every partial.
static inline Dual7 operator-(const Dual7& a) {
    Dual7 out;
    out.value = -a.value;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = -a.partials[j];
    return out;
}
// Product rule: each partial is a' b + a b'.
static inline Dual7 operator*(const Dual7& a, const Dual7& b) {
    Dual7 out;
    out.value = a.value * b.value;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = a.partials[j] * b.value + a.value * b.partials[j];
    return out;
}
// Scaling by a constant scales the value and the partials alike.
static inline Dual7 operator*(const Dual7& a, double b) {
    Dual7 out;
    out.value = a.value * b;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = a.partials[j] * b;
    return out;
}
static inline Dual7 operator*(double a, const Dual7& b) {
    Dual7 out;
    out.value = a * b.value;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = a * b.partials[j];
    return out;
}
// (a/b)' = (a' - (a/b) b') / b
static inline Dual7 operator/(const Dual7& a, const Dual7& b) {
    Dual7 out;
    out.value = a.value / b.value;
    // Reuses out.value for a/b, giving (a' - (a/b) b') / b. A zero b.value gives non-finite value
    // and partials, which the finiteness checks on the assembled rates then report.
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = (a.partials[j] - out.value * b.partials[j]) / b.value;
    return out;
}
// Constant numerator: a' is zero, so each partial reduces to -(a/b) b' / b. This serves terms such
// as -mu / r3 and thrust / mass.
static inline Dual7 operator/(double a, const Dual7& b) {
    Dual7 out;
    out.value = a / b.value;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = -(out.value * b.partials[j]) / b.value;
    return out;
}
// Division by a constant divides the value and the partials by the same number.
static inline Dual7 operator/(const Dual7& a, double b) {
    Dual7 out;
    out.value = a.value / b;
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = a.partials[j] / b;
    return out;
}

namespace {

// a^c with the derivative c a^(c-1) a'.
double power(double a, double c) { return std::pow(a, c); }
// The slope c a^(c-1) is formed once from the value and applied to all seven partials. For
// example, r3 = power(r2, 1.5) gets slope 1.5 sqrt(r2).
Dual7 power(const Dual7& a, double c) {
    Dual7 out;
    out.value = std::pow(a.value, c);
    const double slope = c * std::pow(a.value, c - 1.0);
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = slope * a.partials[j];
    return out;
}
// The square root, differentiated as the power 0.5.
double square_root(double a) { return std::sqrt(a); }
// The slope is 0.5 a^(-0.5), which is infinite at a = 0. Callers keep p / mu positive through the
// semilatus rectum and mu checks.
Dual7 square_root(const Dual7& a) {
    Dual7 out;
    out.value = std::sqrt(a.value);
    const double slope = 0.5 * std::pow(a.value, -0.5);
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = slope * a.partials[j];
    return out;
}
double sine(double a) { return std::sin(a); }
// Chain rule with slope cos(a).
Dual7 sine(const Dual7& a) {
    Dual7 out;
    out.value = std::sin(a.value);
    const double slope = std::cos(a.value);
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = slope * a.partials[j];
    return out;
}
double cosine(double a) { return std::cos(a); }
// Chain rule with slope -sin(a).
Dual7 cosine(const Dual7& a) {
    Dual7 out;
    out.value = std::cos(a.value);
    const double slope = -std::sin(a.value);
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = slope * a.partials[j];
    return out;
}
double exponential(double a) { return std::exp(a); }
// The derivative of exp is itself, so out.value serves as the slope.
Dual7 exponential(const Dual7& a) {
    Dual7 out;
    out.value = std::exp(a.value);
    for (std::size_t j = 0; j < 7; ++j) out.partials[j] = out.value * a.partials[j];
    return out;
}

// ---------------------------------------------------------------------------
// Shared geometry
// ---------------------------------------------------------------------------

// The Gauss matrix of the modified equinoctial elements: rows p, f, g, h, k, L;
// columns radial, transverse, normal.
template <class T>
using GaussMatrix = std::array<std::array<T, 3>, 6>;

// Holds w, the radial denominator, together with the Gauss matrix b. b maps a
// radial-transverse-normal acceleration into element rates. The equinoctial dynamics use b to
// project the thrust, and the control uses it to build the primer.
template <class T>
struct EquinoctialGeometry {
    T w;
    GaussMatrix<T> b;
};

// Computes w = 1 + f cos L + g sin L. The sum is grouped so that a T operand stays on the left of
// the double; the same form serves the validity check on plain doubles.
template <class T>
T radial_denominator(const T& f, const T& g, const T& sin_l, const T& cos_l) {
    return g * sin_l + (f * cos_l + 1.0);
}

template <class T>
EquinoctialGeometry<T> equinoctial_geometry(const std::array<T, 7>& s, double mu) {
    const T& p = s[0];
    const T& f = s[1];
    const T& g = s[2];
    const T& h = s[3];
    const T& k = s[4];
    const T& l = s[5];
    const T q = square_root(p / mu);
    const T sin_l = sine(l);
    const T cos_l = cosine(l);
    const T w = radial_denominator(f, g, sin_l, cos_l);
    const T s2 = (h * h + 1.0) + k * k;
    const T chi = h * sin_l - k * cos_l;
    // A zero of type T fills the entries a thrust component cannot reach. With Dual7 it also
    // carries zero partials.
    const T zero = constant<T>(0.0);
    const T w_plus_one = w + 1.0;
    const T two_w = 2.0 * w;
    EquinoctialGeometry<T> out{w, {}};
    // p changes only through the transverse component, at rate 2 p q / w.
    out.b[0] = {zero, ((2.0 * p) * q) / w, zero};
    out.b[1] = {q * sin_l, (q * (f + cos_l * w_plus_one)) / w, ((-q * chi) * g) / w};
    out.b[2] = {-(q * cos_l), (q * (g + sin_l * w_plus_one)) / w, ((q * chi) * f) / w};
    // h and k move only under normal thrust and share the factor q s2 / (2 w), split by cos L and
    // sin L.
    out.b[3] = {zero, zero, ((q * s2) * cos_l) / two_w};
    out.b[4] = {zero, zero, ((q * s2) * sin_l) / two_w};
    // This is only the thrust part of the L rate. The Keplerian drift is added separately in
    // equinoctial_dynamics.
    out.b[5] = {zero, zero, (q * chi) / w};
    return out;
}

// ---------------------------------------------------------------------------
// State dynamics at a fixed control
// ---------------------------------------------------------------------------

template <class T>
std::array<T, 7> cartesian_dynamics(const std::array<T, 7>& s, const PontryaginModel& model,
                                    const PontryaginControl& control) {
    // With the throttle and direction fixed, the state rates are the velocity, a point-mass
    // gravity term -mu r / |r|^3 plus the thrust acceleration thrust u d / m, and the mass rate -u
    // thrust / ve.
    const double thrust = model.maximum_thrust();
    const double u = control.throttle;
    const std::array<double, 3>& d = control.direction;
    const T r2 = (s[0] * s[0] + s[1] * s[1]) + s[2] * s[2];
    const T r3 = power(r2, 1.5);
    const T a = (-model.mu()) / r3;
    // thrust times throttle over mass. A zero mass is rejected earlier by the mass check in
    // pontryagin_minimizing_control.
    const T tau = (thrust * u) / s[6];
    // The first three rates are the velocity components. The braces are placeholders for the
    // entries assigned just below.
    std::array<T, 7> out{s[3], s[4], s[5], {}, {}, {}, {}};
    out[3] = s[0] * a + tau * d[0];
    out[4] = s[1] * a + tau * d[1];
    out[5] = s[2] * a + tau * d[2];
    // The mass rate does not depend on the state, so it enters as a constant and contributes no
    // partials.
    out[6] = constant<T>(u * (-thrust / model.exhaust_velocity()));
    return out;
}

template <class T>
std::array<T, 7> equinoctial_dynamics(const std::array<T, 7>& s, const PontryaginModel& model,
                                      const PontryaginControl& control) {
    const double thrust = model.maximum_thrust();
    const double u = control.throttle;
    const std::array<double, 3>& d = control.direction;
    const EquinoctialGeometry<T> geometry = equinoctial_geometry(s, model.mu());
    const T tau = (thrust * u) / s[6];
    std::array<T, 7> out;
    for (std::size_t i = 0; i < 6; ++i) {
        const auto& row = geometry.b[i];
        out[i] = tau * ((d[0] * row[0] + d[1] * row[1]) + d[2] * row[2]);
    }
    const T p3 = power(s[0], 3.0);
    const T mean_motion = square_root(model.mu() / p3);
    // Adds w^2 sqrt(mu / p^3), the rate of L on an unperturbed orbit, to the thrust contribution
    // already stored in out[5].
    out[5] = geometry.w * (geometry.w * mean_motion) + out[5];
    const T factor = exponential((-1.0 / s[6]) / 1e10);
    out[6] = factor * (u * (-thrust / model.exhaust_velocity()));
    return out;
}

// ---------------------------------------------------------------------------
// Control
// ---------------------------------------------------------------------------

std::array<double, 7> state_part(const PontryaginState& state) {
    // Copies the seven physical components (the position or elements plus the mass) out of the
    // fourteen-entry state.
    std::array<double, 7> out;
    for (std::size_t i = 0; i < 7; ++i) out[i] = state[i];
    return out;
}

// Switching function, throttle and direction from the primer P and its norm n.
PontryaginControl control_from_primer(const PontryaginState& state, const PontryaginModel& model,
                                      const std::array<double, 3>& primer, double n) {
    // The switching function is formed from the primer norm n, the mass, the mass costate and
    // lambda0. Time-optimal control always uses full throttle. Otherwise the throttle comes from
    // the barrier-smoothed bang-bang law, so it always lies strictly between 0 and 1.
    const double m = state[6];
    const double lm = state[13];
    const double ve = model.exhaust_velocity();
    const double lambda0 = model.lambda0();
    PontryaginControl control;
    if (model.is_time_optimal()) {
        control.switching_function = (-(n * ve) / m) / lambda0 - lm / lambda0;
        control.throttle = 1.0;
    } else {
        const double s = (1.0 - ((n * ve) / m) / lambda0) - lm / lambda0;
        const double two_eps = 2.0 * *model.barrier();
        // rho = sqrt(S^2 + (2 eps)^2). Worked example with 2 eps = 1: S = 0 gives rho = 1 and
        // throttle 0.5. S = 0.75 gives rho = 1.25 and throttle 1 / 3. S = -0.75 gives throttle 2 /
        // 3. The throttle falls toward 0 as S grows and rises toward 1 as S falls.
        const double rho = std::hypot(s, two_eps);
        // Two algebraically equal forms of the minimiser of u S - eps ln(u (1 - u)),
        // each free of cancellation on its side of S = 0.
        if (s >= 0.0)
            control.throttle = two_eps / (rho + (s + two_eps));
        else
            control.throttle = (rho - s) / (two_eps + (rho - s));
        control.switching_function = s;
    }
    // The thrust points against the primer. A zero n is rejected by both callers before this
    // division.
    for (std::size_t i = 0; i < 3; ++i) control.direction[i] = -primer[i] / n;
    return control;
}

// Only these two strings select the Cartesian checks. Any other context, such as "equinoctial" or
// "equinoctial_rhs", takes the equinoctial branch.
bool selects_cartesian(const char* context) {
    return std::strcmp(context, "cartesian") == 0 || std::strcmp(context, "cartesian_rhs") == 0;
}

// NaN and infinity fail the first test. The negated comparison then rejects zero and negative
// values.
Status validate_positive(double value, const char* name) {
    if (!std::isfinite(value)) return CoreError::non_finite(name);
    if (!(value > 0.0)) return CoreError::invalid_argument(name, "must be greater than zero");
    return ok_status();
}

// Entry for the control queries. It builds the model from the raw values, validates the parameters
// and the state's finiteness, and runs the geometry and finiteness checks before returning the
// control itself.
template <class Values>
Result<PontryaginControl> cartesian_control_entry(const PontryaginState& state, const Values& values) {
    const PontryaginModel model = PontryaginModel::from_values(values);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    if (!all_finite(state)) return CoreError::non_finite("state");
    ORVIK_CHECK(pontryagin_minimizing_control(state, model, "cartesian"));
    return cartesian_primer_control(state, model);
}

template <class Values>
Result<PontryaginControl> equinoctial_control_entry(const PontryaginState& state, const Values& values) {
    const PontryaginModel model = PontryaginModel::from_values(values);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    if (!all_finite(state)) return CoreError::non_finite("state");
    ORVIK_CHECK(pontryagin_minimizing_control(state, model, "equinoctial"));
    return equinoctial_primer_control(state, model);
}

// ---------------------------------------------------------------------------
// State-costate right-hand side
// ---------------------------------------------------------------------------

DualState7 seed_state(const PontryaginState& state) {
    // Component j gets the value state[j] and a unit partial in slot j. Any result computed from
    // these then carries its derivative with respect to component j in partials[j].
    DualState7 out;
    for (std::size_t j = 0; j < 7; ++j) {
        out[j].value = state[j];
        out[j].partials[j] = 1.0;
    }
    return out;
}

// The first seven outputs are the state rates. Costate rate j is minus the sum of lambda_i times
// df_i/dx_j, the state partial of the Hamiltonian's lambda . f term. The control was computed from
// plain doubles, so these partials are taken at fixed control.
PontryaginState assemble_rates(const PontryaginState& state, const DualState7& rates) {
    PontryaginState out;
    for (std::size_t i = 0; i < 7; ++i) out[i] = rates[i].value;
    for (std::size_t j = 0; j < 7; ++j) {
        double sum = 0.0;
        for (std::size_t i = 0; i < 7; ++i) sum += state[7 + i] * rates[i].partials[j];
        out[7 + j] = -sum;
    }
    return out;
}

template <class Values>
Status check_rhs_inputs(double time, const PontryaginState& state, const Values& values, const char* context) {
    ORVIK_CHECK(validate_pontryagin_state(time, state));
    const PontryaginModel model = PontryaginModel::from_values(values);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    return pontryagin_minimizing_control(state, model, context);
}

template <class Values>
Result<PontryaginState> cartesian_rhs_entry(double time, const PontryaginState& state, const Values& values) {
    // The input check already covers the state, the parameters, the geometry and the control. The
    // model is then rebuilt to feed the right-hand side.
    ORVIK_CHECK(check_cartesian_rhs_inputs(time, state, values));
    const PontryaginModel model = PontryaginModel::from_values(values);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    return cartesian_state_costate_rhs(state, model);
}

template <class Values>
Result<PontryaginState> equinoctial_rhs_entry(double time, const PontryaginState& state, const Values& values) {
    ORVIK_CHECK(check_equinoctial_rhs_inputs(time, state, values));
    const PontryaginModel model = PontryaginModel::from_values(values);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    return equinoctial_state_costate_rhs(state, model);
}

// ---------------------------------------------------------------------------
// Hamiltonian
// ---------------------------------------------------------------------------

double running_cost(const PontryaginModel& model, double throttle) {
    // scale = lambda0 * thrust / ve. For time-optimal runs it is the whole running cost. In the
    // mass case it is multiplied by u - eps ln(u (1 - u)), which stays finite because the throttle
    // lies strictly inside (0, 1).
    const double scale = (model.lambda0() * model.maximum_thrust()) / model.exhaust_velocity();
    if (model.is_time_optimal()) return scale;
    const double barrier = *model.barrier();
    return scale * (throttle - std::log(throttle * (1.0 - throttle)) * barrier);
}

double hamiltonian_sum(const PontryaginState& state, double running, const std::array<double, 7>& rates) {
    // Returns H = running cost + lambda . f over the seven state rates, with lambda taken as
    // state[7..13].
    double h = running;
    for (std::size_t i = 0; i < 7; ++i) h = h + state[7 + i] * rates[i];
    return h;
}

}  // namespace

// ---------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------

Result<PontryaginParameters> parse_pontryagin_parameters(bool time_optimal, std::span<const double> values) {
    // A time-optimal problem needs exactly 3 values and a mass-optimal one exactly 5. Any other
    // count returns a dimension mismatch carrying the expected and actual sizes.
    if (time_optimal) {
        if (values.size() != 3) return CoreError::dimension_mismatch(3, values.size());
        PontryaginTimeParameters out;
        for (std::size_t i = 0; i < 3; ++i) out.values[i] = values[i];
        return PontryaginParameters(out);
    }
    if (values.size() != 5) return CoreError::dimension_mismatch(5, values.size());
    PontryaginMassParameters out;
    for (std::size_t i = 0; i < 5; ++i) out.values[i] = values[i];
    return PontryaginParameters(out);
}

PontryaginModel PontryaginModel::from_parameters(const PontryaginParameters& parameters) {
    // Dispatches on the variant. Any alternative other than the time parameters is read as mass
    // parameters.
    if (const auto* time = std::get_if<PontryaginTimeParameters>(&parameters)) return time_optimal(time->values);
    return mass_optimal(std::get<PontryaginMassParameters>(parameters).values);
}

Status validate_pontryagin_barrier(double barrier) { return validate_positive(barrier, "barrier"); }

// mu, the exhaust velocity and lambda0 must be strictly positive, while a maximum thrust of zero
// is accepted. The barrier is validated only when the model carries one.
Status validate_pontryagin_parameters(const PontryaginModel& model) {
    ORVIK_CHECK(validate_positive(model.mu(), "mu"));
    if (!std::isfinite(model.maximum_thrust())) return CoreError::non_finite("maximum_thrust");
    if (!(model.maximum_thrust() >= 0.0))
        return CoreError::invalid_argument("maximum_thrust", "must be greater than or equal to zero");
    ORVIK_CHECK(validate_positive(model.exhaust_velocity(), "exhaust_velocity"));
    ORVIK_CHECK(validate_positive(model.lambda0(), "lambda0"));
    if (model.barrier()) ORVIK_CHECK(validate_pontryagin_barrier(*model.barrier()));
    return ok_status();
}

Status validate_pontryagin_state(double time, const PontryaginState& state) {
    if (!std::isfinite(time)) return CoreError::non_finite("time");
    if (!all_finite(state)) return CoreError::non_finite("state");
    return ok_status();
}

Status pontryagin_minimizing_control(const PontryaginState& state, const PontryaginModel& model,
                                     const char* context) {
    // The mass is checked first because it divides the thrust and the switching terms.
    ORVIK_CHECK(validate_positive(state[6], "mass"));
    const bool cartesian = selects_cartesian(context);
    if (cartesian) {
        const double r2 = (state[0] * state[0] + state[1] * state[1]) + state[2] * state[2];
        ORVIK_CHECK(check_squared_distance(r2, "Cartesian Pontryagin radius"));
    } else {
        ORVIK_CHECK(validate_positive(state[0], "semilatus_rectum"));
        const double w = radial_denominator(state[1], state[2], std::sin(state[5]), std::cos(state[5]));
        // Only an exact zero is caught here. Near-zero values pass and are left to the finiteness
        // check on the control.
        if (w == 0.0) return CoreError::singular_geometry("equinoctial Pontryagin radial denominator");
    }
    // The control is computed only to confirm that it is finite. Primer-norm failures propagate
    // unchanged.
    ORVIK_TRY(const PontryaginControl control,
              cartesian ? cartesian_primer_control(state, model) : equinoctial_primer_control(state, model));
    const bool finite =
        std::isfinite(control.throttle) && std::isfinite(control.switching_function) && all_finite(control.direction);
    if (!finite) return CoreError::overflow("Pontryagin minimizing control");
    return ok_status();
}

Result<PontryaginControl> cartesian_primer_control(const PontryaginState& state, const PontryaginModel& model) {
    // In Cartesian form the primer is the velocity costate, state[10..12].
    const std::array<double, 3> primer{state[10], state[11], state[12]};
    const double squared = (primer[0] * primer[0] + primer[1] * primer[1]) + primer[2] * primer[2];
    if (squared == 0.0) return CoreError::singular_geometry("Cartesian Pontryagin primer norm");
    return control_from_primer(state, model, primer, std::sqrt(squared));
}

Result<PontryaginControl> equinoctial_primer_control(const PontryaginState& state, const PontryaginModel& model) {
    const EquinoctialGeometry<double> geometry = equinoctial_geometry(state_part(state), model.mu());
    std::array<double, 3> primer{0.0, 0.0, 0.0};
    for (std::size_t c = 0; c < 3; ++c)
        for (std::size_t i = 0; i < 6; ++i) primer[c] += geometry.b[i][c] * state[7 + i];
    const double squared = primer[2] * primer[2] + (primer[0] * primer[0] + primer[1] * primer[1]);
    if (squared == 0.0) return CoreError::singular_geometry("equinoctial Pontryagin primer norm");
    return control_from_primer(state, model, primer, std::sqrt(squared));
}

Result<PontryaginControl> cartesian_control_mass(const PontryaginState& state, const PontryaginMassValues& values) {
    return cartesian_control_entry(state, values);
}
Result<PontryaginControl> cartesian_control_time(const PontryaginState& state, const PontryaginTimeValues& values) {
    return cartesian_control_entry(state, values);
}
Result<PontryaginControl> equinoctial_control_mass(const PontryaginState& state,
                                                   const PontryaginMassValues& values) {
    return equinoctial_control_entry(state, values);
}
Result<PontryaginControl> equinoctial_control_time(const PontryaginState& state,
                                                   const PontryaginTimeValues& values) {
    return equinoctial_control_entry(state, values);
}

DualState7 cartesian_dynamics_dual(const DualState7& state, const PontryaginModel& model,
                                   const PontryaginControl& control) {
    return cartesian_dynamics(state, model, control);
}

DualState7 equinoctial_dynamics_dual(const DualState7& state, const PontryaginModel& model,
                                     const PontryaginControl& control) {
    return equinoctial_dynamics(state, model, control);
}

// Any non-finite entry is reported as an overflow, tagged with the given context.
Status check_pontryagin_rhs_finite(const PontryaginState& values, const char* context) {
    return require_finite(values, context, CoreError::overflow);
}

Result<PontryaginState> cartesian_state_costate_rhs(const PontryaginState& state, const PontryaginModel& model) {
    // The control is fixed first from plain doubles. The dynamics are then run on the seeded
    // duals, and assemble_rates turns the partials into the costate rates.
    ORVIK_TRY(const PontryaginControl control, cartesian_primer_control(state, model));
    const DualState7 rates = cartesian_dynamics_dual(seed_state(state), model, control);
    const PontryaginState out = assemble_rates(state, rates);
    ORVIK_CHECK(check_pontryagin_rhs_finite(out, "Cartesian Pontryagin dynamics"));
    return out;
}

Result<PontryaginState> equinoctial_state_costate_rhs(const PontryaginState& state,
                                                      const PontryaginModel& model) {
    ORVIK_TRY(const PontryaginControl control, equinoctial_primer_control(state, model));
    const DualState7 rates = equinoctial_dynamics_dual(seed_state(state), model, control);
    const PontryaginState out = assemble_rates(state, rates);
    ORVIK_CHECK(check_pontryagin_rhs_finite(out, "equinoctial Pontryagin dynamics"));
    return out;
}

Status check_cartesian_rhs_inputs(double time, const PontryaginState& state, const PontryaginMassValues& values) {
    return check_rhs_inputs(time, state, values, "cartesian_rhs");
}
Status check_cartesian_rhs_inputs(double time, const PontryaginState& state, const PontryaginTimeValues& values) {
    return check_rhs_inputs(time, state, values, "cartesian_rhs");
}
Status check_equinoctial_rhs_inputs(double time, const PontryaginState& state,
                                    const PontryaginMassValues& values) {
    return check_rhs_inputs(time, state, values, "equinoctial_rhs");
}
Status check_equinoctial_rhs_inputs(double time, const PontryaginState& state,
                                    const PontryaginTimeValues& values) {
    return check_rhs_inputs(time, state, values, "equinoctial_rhs");
}

Result<PontryaginState> cartesian_rhs(double time, const PontryaginState& state,
                                      const PontryaginMassValues& values) {
    return cartesian_rhs_entry(time, state, values);
}
Result<PontryaginState> cartesian_rhs(double time, const PontryaginState& state,
                                      const PontryaginTimeValues& values) {
    return cartesian_rhs_entry(time, state, values);
}
Result<PontryaginState> equinoctial_rhs(double time, const PontryaginState& state,
                                        const PontryaginMassValues& values) {
    return equinoctial_rhs_entry(time, state, values);
}
Result<PontryaginState> equinoctial_rhs(double time, const PontryaginState& state,
                                        const PontryaginTimeValues& values) {
    return equinoctial_rhs_entry(time, state, values);
}

// Evaluates the Hamiltonian with plain doubles after the same control checks the right-hand side
// uses. Along an extremal of a time-free problem this value should stay constant, so it serves as
// a check on propagations.
Result<double> cartesian_hamiltonian(const PontryaginState& state, const PontryaginModel& model) {
    if (!all_finite(state)) return CoreError::non_finite("state");
    ORVIK_CHECK(pontryagin_minimizing_control(state, model, "cartesian"));
    ORVIK_TRY(const PontryaginControl control, cartesian_primer_control(state, model));
    const std::array<double, 7> rates = cartesian_dynamics(state_part(state), model, control);
    const double h = hamiltonian_sum(state, running_cost(model, control.throttle), rates);
    if (!std::isfinite(h)) return CoreError::overflow("Cartesian Pontryagin Hamiltonian");
    return h;
}

Result<double> equinoctial_hamiltonian(const PontryaginState& state, const PontryaginModel& model) {
    if (!all_finite(state)) return CoreError::non_finite("state");
    ORVIK_CHECK(pontryagin_minimizing_control(state, model, "equinoctial"));
    ORVIK_TRY(const PontryaginControl control, equinoctial_primer_control(state, model));
    const std::array<double, 7> rates = equinoctial_dynamics(state_part(state), model, control);
    const double h = hamiltonian_sum(state, running_cost(model, control.throttle), rates);
    if (!std::isfinite(h)) return CoreError::overflow("equinoctial Pontryagin Hamiltonian");
    return h;
}

// ---------------------------------------------------------------------------
// Batch rows and drivers
// ---------------------------------------------------------------------------

Result<PontryaginState> pontryagin_cartesian_rhs_batch_row(const PontryaginState& row,
                                                           const PontryaginParameters& parameters) {
    // Batch rows carry no time, so 0.0 is passed. In this file the time is only checked for
    // finiteness.
    if (const auto* time = std::get_if<PontryaginTimeParameters>(&parameters))
        return cartesian_rhs(0.0, row, time->values);
    return cartesian_rhs(0.0, row, std::get<PontryaginMassParameters>(parameters).values);
}

Result<PontryaginState> pontryagin_equinoctial_rhs_batch_row(const PontryaginState& row,
                                                             const PontryaginParameters& parameters) {
    if (const auto* time = std::get_if<PontryaginTimeParameters>(&parameters))
        return equinoctial_rhs(0.0, row, time->values);
    return equinoctial_rhs(0.0, row, std::get<PontryaginMassParameters>(parameters).values);
}

Result<PontryaginControl> pontryagin_cartesian_control_batch_row(const PontryaginState& row,
                                                                 const PontryaginParameters& parameters) {
    if (const auto* time = std::get_if<PontryaginTimeParameters>(&parameters))
        return cartesian_control_time(row, time->values);
    return cartesian_control_mass(row, std::get<PontryaginMassParameters>(parameters).values);
}

Result<PontryaginControl> pontryagin_equinoctial_control_batch_row(const PontryaginState& row,
                                                                   const PontryaginParameters& parameters) {
    if (const auto* time = std::get_if<PontryaginTimeParameters>(&parameters))
        return equinoctial_control_time(row, time->values);
    return equinoctial_control_mass(row, std::get<PontryaginMassParameters>(parameters).values);
}

Result<double> pontryagin_cartesian_hamiltonian_batch_row(const PontryaginState& row,
                                                          const PontryaginParameters& parameters) {
    // Unlike the rhs and control rows, this path builds the model from the parameter variant
    // directly and validates it before evaluating.
    const PontryaginModel model = PontryaginModel::from_parameters(parameters);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    return cartesian_hamiltonian(row, model);
}

Result<double> pontryagin_equinoctial_hamiltonian_batch_row(const PontryaginState& row,
                                                            const PontryaginParameters& parameters) {
    const PontryaginModel model = PontryaginModel::from_parameters(parameters);
    ORVIK_CHECK(validate_pontryagin_parameters(model));
    return equinoctial_hamiltonian(row, model);
}

Result<Rows<PontryaginState>> pontryagin_cartesian_rhs_batch(std::span<const PontryaginState> rows,
                                                             const PontryaginParameters& parameters,
                                                             std::uint64_t workers) {
    // Row i is evaluated by the callable over the shared parameters, which are captured by
    // reference. How the rows are split among workers and how errors are gathered is left to
    // run_rows.
    return run_rows<PontryaginState>(rows.size(), workers, [&](std::size_t i) {
        return pontryagin_cartesian_rhs_batch_row(rows[i], parameters);
    });
}

Result<Rows<PontryaginState>> pontryagin_equinoctial_rhs_batch(std::span<const PontryaginState> rows,
                                                               const PontryaginParameters& parameters,
                                                               std::uint64_t workers) {
    return run_rows<PontryaginState>(rows.size(), workers, [&](std::size_t i) {
        return pontryagin_equinoctial_rhs_batch_row(rows[i], parameters);
    });
}

Result<std::vector<PontryaginControl>> pontryagin_cartesian_control_batch(
    std::span<const PontryaginState> rows, const PontryaginParameters& parameters, std::uint64_t workers) {
    // Same per-row pattern, but collected through run_batch into a plain vector of controls.
    return run_batch<PontryaginControl>(rows.size(), workers, [&](std::size_t i) {
        return pontryagin_cartesian_control_batch_row(rows[i], parameters);
    });
}

Result<std::vector<PontryaginControl>> pontryagin_equinoctial_control_batch(
    std::span<const PontryaginState> rows, const PontryaginParameters& parameters, std::uint64_t workers) {
    return run_batch<PontryaginControl>(rows.size(), workers, [&](std::size_t i) {
        return pontryagin_equinoctial_control_batch_row(rows[i], parameters);
    });
}

Result<Rows<double>> pontryagin_cartesian_hamiltonian_batch(std::span<const PontryaginState> rows,
                                                            const PontryaginParameters& parameters,
                                                            std::uint64_t workers) {
    // Per-row Hamiltonian values are gathered through run_rows.
    return run_rows<double>(rows.size(), workers, [&](std::size_t i) {
        return pontryagin_cartesian_hamiltonian_batch_row(rows[i], parameters);
    });
}

Result<Rows<double>> pontryagin_equinoctial_hamiltonian_batch(std::span<const PontryaginState> rows,
                                                              const PontryaginParameters& parameters,
                                                              std::uint64_t workers) {
    return run_rows<double>(rows.size(), workers, [&](std::size_t i) {
        return pontryagin_equinoctial_hamiltonian_batch_row(rows[i], parameters);
    });
}

}  // namespace orvik
