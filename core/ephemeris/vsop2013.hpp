// The VSOP2013 planetary theory over the embedded coefficient block: reading one body's
// series down to an amplitude threshold, and evaluating the heliocentric state.
//
// Block layout (little-endian, no alignment): a 24-byte header ("OVVSOP13", u32 version,
// f64 amplitude cut, u32 series count), then groups in increasing (body, variable, power),
// each an 8-byte header (u8 body 1..9, u8 variable 1..6, u8 power, u8 0, u32 count) followed
// by `count` 40-byte terms (i8 multipliers of arguments 1-9 and 15-17, i16 of 10-13, i32 of 14,
// f64 S, f64 C).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "../error.hpp"
#include "../math/linalg.hpp"
#include "provider.hpp"

namespace orvik {

inline constexpr double VSOP2013_MINIMUM_THRESHOLD = 1e-9;
inline constexpr std::size_t VSOP2013_HEADER_BYTES = 24;
inline constexpr std::size_t VSOP2013_GROUP_BYTES = 8;
inline constexpr std::size_t VSOP2013_TERM_BYTES = 40;

struct Vsop2013Term {
    double s;  // coefficient of the sine
    double c;  // coefficient of the cosine
    std::array<std::int32_t, 17> multipliers;  // arguments 1 to 17
};

// One body's series: for each variable (a, lambda, k, h, q, p) the kept terms by power of time.
struct Vsop2013Series {
    std::array<std::vector<std::vector<Vsop2013Term>>, 6> variables;
};

// The coefficient block compiled into the module.
std::span<const std::uint8_t> vsop2013_embedded_block();

// Body index 1..9 of a name (ASCII letters compared case-insensitively), or InvalidArgument "name".
Result<std::uint8_t> vsop2013_body_index(std::string_view name);

// Lower-case name of a body index 1..9.
const char* vsop2013_body_name(std::uint8_t body);

// "vsop2013 {name}, threshold={threshold}", the threshold in shortest decimal form without
// exponent (1e-5 gives "0.00001").
std::string vsop2013_display_name(std::uint8_t body, double threshold);

// Copies the terms of `body` with amplitude hypot(S, C) >= threshold out of `block`, walking
// every group header from the end of the header; a damaged block gives DatasetUnavailable.
Result<std::shared_ptr<const Vsop2013Series>> read_vsop2013_series(std::span<const std::uint8_t> block,
                                                                   std::uint8_t body, double threshold);

// The six elliptic elements a, lambda, k, h, q, p at t Julian millennia from J2000 (lambda not
// reduced).
std::array<double, 6> vsop2013_elements(const Vsop2013Series& series, double t);

// Heliocentric equatorial state [m, m/s] of `body` at a day count since MJD2000 (the day count
// is the theory's time, TDB, with no time-scale conversion).
Result<Vec6> vsop2013_state(const Vsop2013Series& series, std::uint8_t body, double epoch_mjd2000);

// The VSOP2013 ephemeris of one body: heliocentric equatorial states from the series kept at
// construction. It has no central body, so periods and elements are unsupported.
class Vsop2013Provider final : public EphemerisProvider {
public:
    Vsop2013Provider(std::string display, std::shared_ptr<const Vsop2013Series> series, double threshold,
                     std::uint8_t body)
        : display_(std::move(display)), series_(std::move(series)), threshold_(threshold), body_(body) {}

    Result<Vec6> state(double epoch_mjd2000) const override;
    std::string_view name() const override { return display_; }
    ProviderParameters parameters() const override { return {}; }
    Result<Vec3> acceleration(double epoch_mjd2000) const override;
    Result<std::optional<double>> period(double epoch_mjd2000) const override;
    Result<Vec6> elements(double epoch_mjd2000, ElementRepresentation representation) const override;

    const Vsop2013Series& series() const { return *series_; }
    double threshold() const { return threshold_; }
    std::uint8_t body() const { return body_; }

private:
    std::string display_;
    std::shared_ptr<const Vsop2013Series> series_;
    double threshold_;
    std::uint8_t body_;
};

// The provider of `name` (mercury ... pluto, ASCII case-insensitive) keeping the terms of the
// embedded block with amplitude >= threshold (at least 1e-9, the cut of the block).
Result<std::shared_ptr<const Vsop2013Provider>> new_vsop2013(std::string_view name, double threshold);

}  // namespace orvik
