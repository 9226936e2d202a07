// VSOP2013 series reading and evaluation.
#include "ephemeris/vsop2013.hpp"
#include "math/constants.hpp"
#include "math/decimal.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace orvik {

namespace {

// Index i holds body number i + 1, as used in the coefficient groups and in GM_BODY.
constexpr const char* BODY_NAMES[9] = {"mercury", "venus",  "earth_moon", "mars", "jupiter",
                                       "saturn",  "uranus", "neptune",    "pluto"};

// Arguments lambda_k(t) = a_k + b_k t (rad, t in Julian millennia), k = 1..17.
constexpr double ARGUMENT_PHASE[17] = {
    4.402608631669, 3.176134461576, 1.753470369433, 6.203500014141, 4.09136000305, 1.713740719173,
    5.598641292287, 2.805136360408, 2.32698973462,  0.599546107035, 0.874018510107, 5.481225395663,
    5.311897933164, 0.0,            5.19846640063,  1.62790513602,  2.35555563875};
// Rates in radians per Julian millennium, paired index by index with ARGUMENT_PHASE and with the
// 17 multipliers of each term.
constexpr double ARGUMENT_RATE[17] = {
    26087.90314068555, 10213.28554743445, 6283.075850353215, 3340.612434145457, 1731.170452721855,
    1704.450855027201, 1428.948917844273, 1364.75651362999,  1361.923207632842, 529.690961562325,
    213.299086108488,  74.781659030778,   38.132972226125,   0.3595362285049309, 77713.7714481804,
    84334.6615717837,  83286.9142477147};

// Gravitational parameters, AU^3/day^2.
constexpr double GM_SUN = 2.959122083684144e-4;
// Indexed by body − 1 and added to GM_SUN to give the mean motion in vsop2013_state.
constexpr double GM_BODY[9] = {4.912547451450812e-11, 7.243452486162703e-10, 8.997011603631609e-10,
                               9.549535105779258e-11, 2.825345842083778e-7,  8.459715185680659e-8,
                               1.2920249167819694e-8, 1.5243589007842763e-8, 2.1886997654259697e-12};

// Ecliptic (dynamical frame J2000) to equatorial (ICRS): equatorial = ROTATION * ecliptic.
constexpr double ROTATION[3][3] = {
    {0.9999999999999684, 2.3076633339444787e-7, -1.0004940139786683e-7},
    {-2.515213377596202e-7, 0.9174821327285749, -0.3977769929542964},
    {0.0, 0.397776992954309, 0.9174821327286039}};

// Converts AU per day to metres per second: the astronomical unit in metres divided by 86400
// seconds.
constexpr double MPS_PER_AU_PER_DAY = 1731456.8368055555;
// Stopping tolerance in radians, applied to both the Kepler residual and the bracket width.
constexpr double KEPLER_TOLERANCE = 0x1p-50;
constexpr int KEPLER_ITERATIONS = 20;

// Error texts for three cases: a read would run past the block, a group has a body or variable
// byte out of range, or the block is incomplete or has bytes left over.
const char* const RANGE = "VSOP2013 embedded coefficient range";
const char* const GROUP = "VSOP2013 embedded coefficient group";
const char* const INCOMPLETE = "VSOP2013 embedded coefficients";

// Little-endian: the bytes 0x34 0x12 give 0x1234. At most 8 bytes fit in the result.
std::uint64_t read_unsigned(const std::uint8_t* p, int bytes) {
    std::uint64_t value = 0;
    for (int i = bytes - 1; i >= 0; --i) value = (value << 8) | p[i];
    return value;
}

std::int32_t read_signed(const std::uint8_t* p, int bytes) {
    std::uint64_t raw = read_unsigned(p, bytes);
    std::uint64_t sign = std::uint64_t{1} << (8 * bytes - 1);
    // Two's complement sign extension by XOR-ing and subtracting the sign bit: 0xFF gives 255 ^
    // 128 = 127, then 127 − 128 = −1, while 0x7F gives 255 − 128 = 127.
    return static_cast<std::int32_t>(static_cast<std::int64_t>(raw ^ sign) - static_cast<std::int64_t>(sign));
}

// The eight little-endian bytes are reinterpreted bit for bit as a double.
double read_double(const std::uint8_t* p) { return std::bit_cast<double>(read_unsigned(p, 8)); }

// Term layout: bytes 0–8 are one-byte multipliers 0–8, bytes 9–11 are multipliers 14–16, bytes
// 12–19 are two-byte multipliers 9–12, bytes 20–23 are multiplier 13, and bytes 24–39 are the sine
// and cosine amplitudes.
Vsop2013Term read_term(const std::uint8_t* p) {
    Vsop2013Term term;
    for (int k = 0; k < 9; ++k) term.multipliers[k] = read_signed(p + k, 1);
    for (int k = 0; k < 3; ++k) term.multipliers[14 + k] = read_signed(p + 9 + k, 1);
    for (int k = 0; k < 4; ++k) term.multipliers[9 + k] = read_signed(p + 12 + 2 * k, 2);
    term.multipliers[13] = read_signed(p + 20, 4);
    term.s = read_double(p + 24);
    term.c = read_double(p + 32);
    return term;
}

double reduce_angle(double angle) {
    // fmod keeps the sign of its argument, so negative results are shifted up: −1 becomes 2π − 1,
    // giving a range of [0, 2π).
    double r = std::fmod(angle, TWO_PI);
    if (r < 0.0) r += TWO_PI;
    return r;
}

}  // namespace

// Returns the 1-based body number; the Earth entry is named earth_moon, so "earth" is rejected.
Result<std::uint8_t> vsop2013_body_index(std::string_view name) {
    const std::string lower = lower_ascii(name);
    for (std::uint8_t i = 0; i < 9; ++i)
        if (lower == BODY_NAMES[i]) return static_cast<std::uint8_t>(i + 1);
    return CoreError::invalid_argument(
        "name",
        "supported names are mercury, venus, earth_moon, mars, jupiter, saturn, uranus, neptune, and pluto");
}

// Numbers outside 1..9 give an empty literal instead of an error.
const char* vsop2013_body_name(std::uint8_t body) {
    return body >= 1 && body <= 9 ? BODY_NAMES[body - 1] : "";
}

// The threshold is part of the text, so providers for the same body with different thresholds have
// different names.
std::string vsop2013_display_name(std::uint8_t body, double threshold) {
    return std::string("vsop2013 ") + vsop2013_body_name(body) + ", threshold=" + positional_decimal(threshold);
}

Result<std::shared_ptr<const Vsop2013Series>> read_vsop2013_series(std::span<const std::uint8_t> block,
                                                                   std::uint8_t body, double threshold) {
    auto series = std::make_shared<Vsop2013Series>();
    const std::size_t size = block.size();
    // The header bytes are skipped without being read.
    std::size_t j = VSOP2013_HEADER_BYTES;
    for (;;) {
        // A complete group header must fit before any of its bytes are read.
        if (j + VSOP2013_GROUP_BYTES > size) return CoreError::dataset_unavailable(RANGE);
        const std::uint8_t* group = block.data() + j;
        const std::uint8_t group_body = group[0];
        const std::uint8_t variable = group[1];
        const std::uint8_t power = group[2];
        const std::uint64_t count = read_unsigned(group + 4, 4);
        // Checked for every group, including those of other bodies that are then skipped.
        if (group_body < 1 || group_body > 9 || variable < 1 || variable > 6)
            return CoreError::dataset_unavailable(GROUP);
        const std::uint64_t span = VSOP2013_GROUP_BYTES + VSOP2013_TERM_BYTES * count;
        if (group_body != body) {
            // Written as span > size − j so that the sum j + span is never formed; j +
            // VSOP2013_GROUP_BYTES ≤ size already holds here, so the subtraction cannot wrap.
            if (span > size - j) return CoreError::dataset_unavailable(RANGE);
            j += span;
            // Ending exactly after a skipped group ends the walk; otherwise the next group header
            // is read.
            if (j == size) break;
            continue;
        }
        auto& powers = series->variables[variable - 1];
        // The power list grows to power + 1 entries; powers that have no group stay empty and add
        // nothing. Repeated groups with the same variable and power append to the same list.
        if (powers.size() <= power) powers.resize(std::size_t{power} + 1);
        auto& kept = powers[power];
        const std::size_t first = j + VSOP2013_GROUP_BYTES;
        for (std::uint64_t i = 0; i < count; ++i) {
            const std::size_t offset = first + VSOP2013_TERM_BYTES * i;
            // Each term is bounds-checked on its own, because a kept group's total span is never
            // compared with the block size.
            if (offset + VSOP2013_TERM_BYTES > size) return CoreError::dataset_unavailable(RANGE);
            Vsop2013Term term = read_term(block.data() + offset);
            // A term is kept when its amplitude sqrt(s² + c²) is at least the threshold; the rest
            // are dropped at read time.
            if (threshold <= std::hypot(term.s, term.c)) kept.push_back(term);
        }
        j += span;
        // Each kept group's terms were bounds-checked, so the loop stops with j equal to the size
        // unless an earlier group misaligned the walk.
        if (j >= size) break;
    }
    // Each of the six variables needs at least one power entry; the entry is created before
    // filtering, so a variable whose terms all fell below the threshold still passes.
    for (const auto& powers : series->variables)
        if (powers.empty()) return CoreError::dataset_unavailable(INCOMPLETE);
    if (j != size) return CoreError::dataset_unavailable(INCOMPLETE);
    return std::shared_ptr<const Vsop2013Series>(std::move(series));
}

// Each of the six variables is a polynomial in t whose coefficients are sums of periodic terms.
std::array<double, 6> vsop2013_elements(const Vsop2013Series& series, double t) {
    double argument[17];
    // The 17 arguments lambda_k = a_k + b_k t are computed once and shared by every term of every
    // variable.
    for (int k = 0; k < 17; ++k) argument[k] = ARGUMENT_PHASE[k] + ARGUMENT_RATE[k] * t;
    std::array<double, 6> elements{};
    for (int v = 0; v < 6; ++v) {
        const auto& powers = series.variables[v];
        double g = 0.0;
        // Horner's rule from the highest power down: with power sums S0, S1 and S2, g = (S2 t +
        // S1) t + S0.
        for (std::size_t power = powers.size(); power-- > 0;) {
            double sum = 0.0;
            for (const Vsop2013Term& term : powers[power]) {
                double phi = 0.0;
                // The phase is an integer combination of the 17 arguments, using the term's
                // multipliers.
                for (int k = 0; k < 17; ++k) phi += term.multipliers[k] * argument[k];
                sum += term.s * std::sin(phi) + term.c * std::cos(phi);
            }
            g = t * g + sum;
        }
        elements[v] = g;
    }
    return elements;
}

Result<Vec6> vsop2013_state(const Vsop2013Series& series, std::uint8_t body, double epoch_mjd2000) {
    if (!std::isfinite(epoch_mjd2000)) return CoreError::non_finite("epoch_mjd2000");
    // Julian millennia since J2000.0: epoch 365250.5 gives t = 1.
    const double t = (epoch_mjd2000 - 0.5) / 365250.0;
    // The element order is a, mean longitude, k, h, q, p; a is in AU.
    const auto [a, lambda_raw, k, h, q, p] = vsop2013_elements(series, t);
    // k² + h² is the squared eccentricity; one or more has no elliptic solution.
    if (k * k + h * h >= 1.0)
        return CoreError::invalid_argument("VSOP2013 elements", "eccentricity must be below one");
    const double lambda = reduce_angle(lambda_raw);

    // Eccentric longitude F: lambda = F - k sin F + h cos F, Newton steps kept inside a bracket.
    const double sl = std::sin(lambda);
    const double cl = std::cos(lambda);
    const double u = k * sl - h * cl;
    const double v = k * cl + h * sl;
    // A starting value expanded to third order in u, close to the root for small eccentricity.
    double f = lambda + u + u * v + u * (v * v) - u * u * u / 2.0;
    // Because lambda lies in [0, 2π) and |F − lambda| is at most the eccentricity, which is below
    // 1, the root always lies inside [−1, 2π + 1].
    double lower = -1.0;
    double upper = TWO_PI + 1.0;
    if (f < lower) f = lower;
    if (f > upper) f = upper;
    bool converged = false;
    for (int iteration = 0; iteration < KEPLER_ITERATIONS; ++iteration) {
        // The residual increases with f, since its derivative is at least 1 − e > 0, so its sign
        // tells which bracket bound moves to f.
        const double r = f - lambda + h * std::cos(f) - k * std::sin(f);
        if (r >= 0.0) upper = f;
        if (r <= 0.0) lower = f;
        if (std::fabs(r) <= KEPLER_TOLERANCE || upper - lower <= KEPLER_TOLERANCE) {
            converged = true;
            break;
        }
        // Newton step; the divisor is the residual's derivative, which stays positive.
        double next = f - r / (1.0 - h * std::sin(f) - k * std::cos(f));
        // A step that leaves the bracket is replaced by the midpoint between f and the bound it
        // crossed.
        if (next > upper) next = (f + upper) / 2.0;
        if (next < lower) next = (f + lower) / 2.0;
        f = next;
    }
    if (!converged) return CoreError::no_convergence(KEPLER_ITERATIONS, "VSOP2013 eccentric longitude");
    // F is reduced to [0, 2π), because the bracket allowed values outside that range.
    f = reduce_angle(f);
    const double sf = std::sin(f);
    const double cf = std::cos(f);
    // d = 1 + sqrt(1 − e²), shared by the in-plane position and velocity formulas.
    const double d = 1.0 + std::sqrt(1.0 - k * k - h * h);
    const double w = (h * cf - k * sf) / d;
    const double big_x = a * (cf - k - h * w);
    const double big_y = a * (sf - h + k * w);

    // Q and P are q and p scaled by 1/sqrt(1 − q² − p²) for the rotation below.
    const double sigma = std::sqrt(1.0 - q * q - p * p);
    const double big_q = q / sigma;
    const double big_p = p / sigma;
    const double pp = big_p * big_p;
    const double qq = big_q * big_q;
    const double pq2 = 2.0 * big_p * big_q;
    const double dd = 1.0 + pp + qq;
    // Rotates orbital-plane coordinates into the ecliptic using P and Q; dividing by dd keeps the
    // rotation length-preserving.
    auto plane_to_ecliptic = [&](double x_plane, double y_plane) -> Vec3 {
        return {((1.0 - pp + qq) * x_plane + pq2 * y_plane) / dd,
                (pq2 * x_plane + (1.0 + pp - qq) * y_plane) / dd,
                (2.0 * big_q * y_plane - 2.0 * big_p * x_plane) / dd};
    };

    // Mean motion in radians per day, using the Sun's parameter plus that of the body; body must
    // be between 1 and 9 for the index to be valid.
    const double n = std::sqrt((GM_SUN + GM_BODY[body - 1]) / (a * a * a));
    // Rate of the eccentric longitude, obtained by differentiating lambda = F − k sin F + h cos F
    // with respect to time.
    const double f_dot = n / (1.0 - h * sf - k * cf);
    const double c = (n - f_dot) / d;
    const double big_x_dot = a * (-f_dot * sf - h * c);
    const double big_y_dot = a * (f_dot * cf + k * c);

    const Vec3 position = plane_to_ecliptic(big_x, big_y);
    const Vec3 velocity = plane_to_ecliptic(big_x_dot, big_y_dot);
    Vec6 state;
    // Each row rotates ecliptic vectors to equatorial ones, then scales AU to m and AU/day to m/s.
    for (int row = 0; row < 3; ++row) {
        const double* m = ROTATION[row];
        state[row] = (m[0] * position[0] + m[1] * position[1] + m[2] * position[2]) * ASTRONOMICAL_UNIT;
        state[row + 3] = (m[0] * velocity[0] + m[1] * velocity[1] + m[2] * velocity[2]) * MPS_PER_AU_PER_DAY;
    }
    // Large coefficients or extreme epochs that yield infinities or NaN are reported as Overflow
    // instead of being returned as a state.
    if (!all_finite(state)) return CoreError::overflow("VSOP2013 evaluation");
    return state;
}

Result<Vec6> Vsop2013Provider::state(double epoch_mjd2000) const {
    // The series is held by a shared pointer to a const object, so evaluation does not modify it.
    return vsop2013_state(*series_, body_, epoch_mjd2000);
}

Result<Vec3> Vsop2013Provider::acceleration(double) const { return unsupported(*this, "acceleration"); }

Result<std::optional<double>> Vsop2013Provider::period(double epoch_mjd2000) const {
    // The epoch is checked first so that NaN reports NonFinite; otherwise the call always fails,
    // because no central parameter is provided.
    if (!std::isfinite(epoch_mjd2000)) return CoreError::non_finite("epoch_mjd2000");
    return unsupported(*this, "central_mu");
}

Result<Vec6> Vsop2013Provider::elements(double epoch_mjd2000, ElementRepresentation) const {
    // The state is evaluated only for its errors, so epoch and evaluation failures take precedence
    // over the unsupported error.
    ORVIK_CHECK(state(epoch_mjd2000));
    return unsupported(*this, "central_mu");
}

Result<std::shared_ptr<const Vsop2013Provider>> new_vsop2013(std::string_view name, double threshold) {
    if (!std::isfinite(threshold)) return CoreError::non_finite("threshold");
    // The threshold is checked against the embedded minimum before the name, so a bad threshold is
    // reported even for an unknown body.
    if (threshold < VSOP2013_MINIMUM_THRESHOLD)
        return CoreError::invalid_argument(
            "threshold", "must be at least 1e-9; lower-threshold coefficients are not embedded");
    ORVIK_TRY(const std::uint8_t body, vsop2013_body_index(name));
    // The embedded block is parsed on every call, keeping only this body's terms above the
    // threshold.
    ORVIK_TRY(auto series, read_vsop2013_series(vsop2013_embedded_block(), body, threshold));
    return std::make_shared<const Vsop2013Provider>(vsop2013_display_name(body, threshold), std::move(series),
                                                    threshold, body);
}

}  // namespace orvik
