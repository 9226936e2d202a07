// Epochs: instants counted as signed 64-bit microseconds since
// 2000-01-01T00:00:00 on the proleptic Gregorian calendar (year 0 exists and is a
// leap year). There are no leap seconds, no time scales and no time zones; MJD2000,
// MJD and JD are plain arithmetic day counts over the same microsecond count.
//
// Every int64 value is a valid epoch; calendar and ISO construction cover the
// years -32767..=32767 only. All routines work on the bare count and return a
// new count: an epoch never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "../error.hpp"

namespace orvik {

// The native record of an epoch.
struct Epoch {
    std::int64_t microseconds = 0;
    friend auto operator<=>(const Epoch&, const Epoch&) = default;
};

inline constexpr std::int64_t MICROSECONDS_PER_DAY = 86'400'000'000;
inline constexpr double MICROSECONDS_PER_DAY_F = 8.64e10;
inline constexpr double MICROSECONDS_PER_SECOND_F = 1e6;
// Origins of the day counts: days and microseconds before 2000-01-01T00:00:00.
inline constexpr double MJD_ORIGIN_DAYS = 51544.0;
inline constexpr double JD_ORIGIN_DAYS = 2451544.5;
inline constexpr std::int64_t MJD_ORIGIN_MICROSECONDS = 4'453'401'600'000'000;
inline constexpr std::int64_t JD_ORIGIN_MICROSECONDS = 211'813'444'800'000'000;
// 2000-01-01T00:00:00 counted from 1970-01-01T00:00:00.
inline constexpr std::int64_t UNIX_TO_EPOCH_MICROSECONDS = 946'684'800'000'000;

inline constexpr std::int32_t EPOCH_MIN_CALENDAR_YEAR = -32767;
inline constexpr std::int32_t EPOCH_MAX_CALENDAR_YEAR = 32767;

enum class DayScale { Mjd2000, Mjd, Jd };

// "mjd2000", "mjd" or "jd": the name a day scale is given and reported under.
const char* day_scale_name(DayScale scale) noexcept;
// The scale of an exact (case-sensitive) name; nothing for any other text.
std::optional<DayScale> day_scale_from_name(std::string_view name) noexcept;

// Error builders.
CoreError day_count_range_error(DayScale scale);  // "<scale>": day count outside range
CoreError epoch_range_error();                    // "epoch": outside the int64 count
CoreError iso_format_error();                     // "iso": the accepted shape

// Reads text[first, end) as an unsigned decimal number; any character that is not
// an ASCII digit (or an empty or over-long run) is iso_format_error.
Result<std::uint32_t> parse_iso_field(std::string_view text, std::size_t first, std::size_t end);

// Validates the fields in argument order (first failure wins) and returns the count.
Result<std::int64_t> epoch_from_calendar(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                         std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                         std::uint32_t millisecond, std::uint32_t microsecond);

// Strict ISO subset: [-]YYYY[Y]-MM[-DD[THH[:MM[:SS[.f{1,6}]]]]], ASCII only, no
// whitespace, no zone. Calendar range errors pass through unchanged.
Result<std::int64_t> epoch_from_iso(std::string_view text);

// "{year}-MM-DDThh:mm:ss.ffffff" with a year of at least four digits (minus sign
// before the magnitude for negative years). Defined for every count.
std::string epoch_to_iso(std::int64_t microseconds);

// Day count on `scale` to the count, truncating toward zero (scale the days to
// microseconds in double precision, truncate, then move the origin).
Result<std::int64_t> epoch_from_day_count(double value, DayScale scale);

Result<std::int64_t> epoch_add_days(std::int64_t microseconds, double days);
Result<std::int64_t> epoch_sub_days(std::int64_t microseconds, double days);
Result<std::int64_t> epoch_add_seconds(std::int64_t microseconds, double seconds);
// (a - b) in seconds.
Result<double> epoch_seconds_since(std::int64_t a, std::int64_t b);
// The realtime clock, without leap-second or zone corrections.
Result<std::int64_t> epoch_now();

double epoch_mjd2000(std::int64_t microseconds) noexcept;
double epoch_mjd(std::int64_t microseconds) noexcept;
double epoch_jd(std::int64_t microseconds) noexcept;

// The hash of an epoch: the count itself, except that -1 (reserved as an error
// marker by hash protocols) maps to -2.
std::int64_t epoch_hash(std::int64_t microseconds) noexcept;

// Conversions between the day counts; each only requires a finite input.
Result<double> jd_to_mjd(double value);
Result<double> mjd_to_jd(double value);
Result<double> jd_to_mjd2000(double value);
Result<double> mjd2000_to_jd(double value);
Result<double> mjd2000_to_mjd(double value);
Result<double> mjd_to_mjd2000(double value);

}  // namespace orvik
