/*
 * Converts between a signed 64-bit microsecond count from 2000-01-01T00:00:00 and calendar fields,
 * ISO text, fractional day counts on three scales and the system clock. Calendar fields become a
 * day number counted from 0000-03-01 by a March-based era formula and are then shifted by
 * EPOCH_SHIFT_MICROSECONDS. civil_from_day_number runs the inverse for epoch_to_iso. Fallible
 * routines return a Result: epoch_range_error for integer overflow, or an error named after the
 * scale or field for invalid input, with builtin overflow checks on steps that can leave the int64
 * range. epoch_from_iso only checks the text's shape and leaves every range check to
 * epoch_from_calendar.
 */
#include "epoch.hpp"

#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace orvik {

namespace {

constexpr std::int64_t MICROSECONDS_PER_HOUR = 3'600'000'000;
constexpr std::int64_t MICROSECONDS_PER_SECOND = 1'000'000;
// Day number of 2000-01-01 in the March-based count below (0000-03-01 is day 1).
constexpr std::int64_t DAYS_TO_2000 = 730'426;
// Subtracting this turns a March-based day count into microseconds since 2000-01-01; 730,426 days
// times 86,400,000,000 is about 6.3e16, well inside int64.
constexpr std::int64_t EPOCH_SHIFT_MICROSECONDS = DAYS_TO_2000 * MICROSECONDS_PER_DAY;
// 2^63 as a double; doubles in [-2^63, 2^63) truncate into int64 without overflow.
constexpr double TWO_POW_63 = 9223372036854775808.0;

// Rounds toward negative infinity, which the era split needs for negative years. Example:
// floor_div(-1, 400) first gives q = 0, the remainder -1 is nonzero and the signs differ, so the
// result is -1.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
    std::int64_t q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

// Applied to every year, including zero and negative ones: C++ % yields 0 for exact multiples of
// either sign, so years 0 and -400 are leap and -100 is not.
bool is_leap_year(std::int64_t year) noexcept {
    return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

// Any month other than 4, 6, 9, 11 and 2 falls to 31, so callers must validate the month first, as
// epoch_from_calendar does.
std::uint32_t days_in_month(std::int64_t year, std::uint32_t month) noexcept {
    switch (month) {
        case 4: case 6: case 9: case 11: return 30;
        case 2: return is_leap_year(year) ? 29 : 28;
        default: return 31;
    }
}

// NaN fails both comparisons and so is reported as not fitting, as are both infinities.
bool fits_int64(double x) noexcept { return x >= -TWO_POW_63 && x < TWO_POW_63; }

struct CivilDate {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

// Days since 2000-01-01 to the proleptic Gregorian date (400-year eras of
// 146,097 days, years starting on 1 March).
CivilDate civil_from_day_number(std::int64_t day_number) noexcept {
    // Traced for day_number 0: z = 730,425, era = 4, doe = 146,037, yoe = 399, doy = 306, mp = 10,
    // giving day 1, month 1 and year 399 + 1600 + 1 = 2000.
    const std::int64_t z = day_number + (DAYS_TO_2000 - 1);  // days since 0000-03-01
    const std::int64_t era = floor_div(z, 146'097);
    const std::int64_t doe = z - era * 146'097;                                     // 0..146096
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;  // 0..399
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);              // 0..365
    const std::int64_t mp = (5 * doy + 2) / 153;                                    // 0 = March
    const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
    const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
    // January and February belong to the March-based year that began in the previous calendar
    // year, hence the +1.
    const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
    return {year, month, day};
}

// Scales amount to microseconds in double precision, truncates toward zero, then adds or subtracts
// with an overflow check. Example: 1.5 days gives 129,600,000,000 μs. A product outside int64,
// including one that overflowed to infinity, is an invalid argument reported under `name`; only
// the final addition reports epoch_range_error.
Result<std::int64_t> add_duration(std::int64_t microseconds, double amount, double scale,
                                  const char* name, bool subtract) {
    if (!std::isfinite(amount)) return CoreError::non_finite(name);
    const double d = amount * scale;
    if (!fits_int64(d))
        return CoreError::invalid_argument(name, "duration is outside the signed microsecond range");
    const auto duration = static_cast<std::int64_t>(d);
    std::int64_t out = 0;
    const bool overflow = subtract ? __builtin_sub_overflow(microseconds, duration, &out)
                                   : __builtin_add_overflow(microseconds, duration, &out);
    if (overflow) return epoch_range_error();
    return out;
}

}  // namespace

// A value outside the three enumerators also leaves the switch and returns "mjd2000".
const char* day_scale_name(DayScale scale) noexcept {
    switch (scale) {
        case DayScale::Mjd: return "mjd";
        case DayScale::Jd: return "jd";
        case DayScale::Mjd2000: break;
    }
    return "mjd2000";
}

std::optional<DayScale> day_scale_from_name(std::string_view name) noexcept {
    if (name == "mjd2000") return DayScale::Mjd2000;
    if (name == "mjd") return DayScale::Mjd;
    if (name == "jd") return DayScale::Jd;
    return std::nullopt;
}

CoreError day_count_range_error(DayScale scale) {
    return CoreError::invalid_argument(day_scale_name(scale),
                                       "day count is outside the representable epoch range");
}

CoreError epoch_range_error() {
    return CoreError::invalid_argument("epoch", "value is outside the signed microsecond representation");
}

CoreError iso_format_error() {
    return CoreError::invalid_argument(
        "iso",
        "expected YYYY-MM[-DD[THH[:MM[:SS[.ffffff]]]]] with an optional negative and four- or five-digit year");
}

// Bounds are checked before any character is read, so callers can pass offsets derived from a
// length; an empty run is a format error, not zero.
Result<std::uint32_t> parse_iso_field(std::string_view text, std::size_t first, std::size_t end) {
    // Nine digits always fit in 32 bits; the fields are far shorter.
    if (first >= end || end > text.size() || end - first > 9) return iso_format_error();
    std::uint32_t value = 0;
    for (std::size_t i = first; i < end; ++i) {
        const char c = text[i];
        if (c < '0' || c > '9') return iso_format_error();
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
    }
    return value;
}

Result<std::int64_t> epoch_from_calendar(std::int32_t year, std::uint32_t month, std::uint32_t day,
                                         std::uint32_t hour, std::uint32_t minute, std::uint32_t second,
                                         std::uint32_t millisecond, std::uint32_t microsecond) {
    // The ±32,767 year bound keeps days * MICROSECONDS_PER_DAY below about 1.04e18, so the
    // arithmetic below cannot overflow int64.
    if (year < EPOCH_MIN_CALENDAR_YEAR || year > EPOCH_MAX_CALENDAR_YEAR)
        return CoreError::invalid_argument("year", "must be in -32767..=32767");
    if (month < 1 || month > 12) return CoreError::invalid_argument("month", "must be in 1..=12");
    // Uses the already validated year, so 29 February is accepted only in leap years, year 0 among
    // them.
    const std::uint32_t month_days = days_in_month(year, month);
    if (day < 1 || day > month_days)
        return CoreError::invalid_argument(
            "day", "must be in 1..=" + std::to_string(month_days) + " for the selected month");
    if (hour > 23) return CoreError::invalid_argument("hour", "must be in 0..=23");
    if (minute > 59) return CoreError::invalid_argument("minute", "must be in 0..=59");
    if (second > 59) return CoreError::invalid_argument("second", "must be in 0..=59");
    if (millisecond > 999) return CoreError::invalid_argument("millisecond", "must be in 0..=999");
    if (microsecond > 999) return CoreError::invalid_argument("microsecond", "must be in 0..=999");

    const std::int64_t m = month;
    // January and February count as months 13 and 14 of the previous year, which puts any leap day
    // at the end of the shifted year.
    const std::int64_t y = m <= 2 ? std::int64_t{year} - 1 : std::int64_t{year};
    const std::int64_t era = floor_div(y, 400);
    const std::int64_t yoe = y - 400 * era;
    // Days from 1 March to the first of the month: March gives 0, April (612 - 457) / 5 = 31,
    // January (1989 - 457) / 5 = 306.
    const std::int64_t shifted = m <= 2 ? (153 * (m + 12) - 457) / 5 : (153 * m - 457) / 5;
    // Example 2000-01-01: y = 1999, era = 4, yoe = 399, so 729,635 + 388 + 99 - 3 + 306 + 1 =
    // 730,426, which equals DAYS_TO_2000 and yields an epoch of 0 at midnight.
    const std::int64_t days = 365 * y + era * 97 + yoe / 4 - yoe / 100 + shifted + std::int64_t{day};
    const std::int64_t seconds = std::int64_t{hour} * 3600 + std::int64_t{minute} * 60 + std::int64_t{second};
    const std::int64_t within_day =
        seconds * MICROSECONDS_PER_SECOND + std::int64_t{millisecond} * 1000 + std::int64_t{microsecond};
    return days * MICROSECONDS_PER_DAY + within_day - EPOCH_SHIFT_MICROSECONDS;
}

Result<std::int64_t> epoch_from_iso(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) > 0x7f) return iso_format_error();

    // A leading '-' marks a negative year; the year then runs to the next '-', so the month
    // separator also ends the year.
    const bool negative = !text.empty() && text.front() == '-';
    const std::size_t year_first = negative ? 1 : 0;
    const std::size_t year_end = text.find('-', year_first);
    if (year_end == std::string_view::npos) return iso_format_error();
    const std::size_t year_digits = year_end - year_first;
    // A five-digit year above 32767 passes here and is rejected later by epoch_from_calendar.
    if (year_digits != 4 && year_digits != 5) return iso_format_error();
    ORVIK_TRY(const std::uint32_t year_magnitude, parse_iso_field(text, year_first, year_end));

    // The rest, from the '-' before the month: "-MM-DDTHH:MM:SS.ffffff" cropped
    // after any whole field; a '.' needs at least one fraction digit.
    const std::string_view rest = text.substr(year_end);
    const std::size_t n = rest.size();
    // Accepted lengths: 3 ends after the month, 6 after the day, 9 after the hour, 12 after the
    // minute, 15 after the second, and 17..22 add a '.' with one to six fraction digits; 16, a
    // bare '.', is rejected.
    if (!(n == 3 || n == 6 || n == 9 || n == 12 || n == 15 || (n >= 17 && n <= 22))) return iso_format_error();
    constexpr char separators[] = {'-', '-', 'T', ':', ':', '.'};
    // Day defaults to 1 and times to 0 when the text stops early; the month is always read because
    // n is at least 3.
    std::uint32_t fields[5] = {0, 1, 0, 0, 0};  // month, day, hour, minute, second
    // Field k is a separator at 3k followed by two digits at 3k+1 and 3k+2; the loop stops at the
    // first field past the end of the text.
    for (std::size_t k = 0; k < 5 && 3 * k < n; ++k) {
        if (rest[3 * k] != separators[k]) return iso_format_error();
        ORVIK_TRY(fields[k], parse_iso_field(rest, 3 * k + 1, 3 * k + 3));
    }
    std::uint32_t fraction_us = 0;
    if (n >= 17) {
        if (rest[15] != separators[5]) return iso_format_error();
        ORVIK_TRY(fraction_us, parse_iso_field(rest, 16, n));
        // Right-pads the fraction to microseconds: ".5" is read as 5 with one digit and multiplied
        // by 10 five times to 500,000, later split into 500 ms and 0 μs.
        for (std::size_t digits = n - 16; digits < 6; ++digits) fraction_us *= 10;
    }

    const std::int32_t year =
        negative ? -static_cast<std::int32_t>(year_magnitude) : static_cast<std::int32_t>(year_magnitude);
    return epoch_from_calendar(year, fields[0], fields[1], fields[2], fields[3], fields[4], fraction_us / 1000,
                               fraction_us % 1000);
}

std::string epoch_to_iso(std::int64_t microseconds) {
    // Floor division without forming day_number * one day, which overflows for the lowest counts.
    std::int64_t day_number = microseconds / MICROSECONDS_PER_DAY;
    std::int64_t rest = microseconds % MICROSECONDS_PER_DAY;
    // Example: -1 μs gives day 0 and rest -1, which becomes rest 86,399,999,999 on day -1 and
    // prints as 1999-12-31T23:59:59.999999.
    if (rest < 0) {
        rest += MICROSECONDS_PER_DAY;  // 0 <= rest < one day
        --day_number;
    }
    const CivilDate date = civil_from_day_number(day_number);
    const auto hour = static_cast<unsigned>(rest / MICROSECONDS_PER_HOUR);
    const auto minute = static_cast<unsigned>((rest / MICROSECONDS_PER_SECOND % 3600) / 60);
    const auto second = static_cast<unsigned>(rest / MICROSECONDS_PER_SECOND % 60);
    const auto fraction = static_cast<unsigned>(rest % MICROSECONDS_PER_SECOND);

    // The sign is printed separately so %04lld pads only the magnitude; wider years print in full,
    // and int64 reaches only about ±292,000 years, which fits the buffer.
    const long long magnitude = date.year < 0 ? -date.year : date.year;
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%s%04lld-%02u-%02uT%02u:%02u:%02u.%06u",
                                     date.year < 0 ? "-" : "", magnitude, date.month, date.day, hour, minute,
                                     second, fraction);
    return std::string(buffer, static_cast<std::size_t>(length));
}

Result<std::int64_t> epoch_from_day_count(double value, DayScale scale) {
    if (!std::isfinite(value)) return CoreError::non_finite(day_scale_name(scale));
    // Truncation applies to the scaled value before the origin shift. Example: MJD 51544.0 gives
    // 4,453,401,600,000,000, equal to MJD_ORIGIN_MICROSECONDS, so the epoch is 0.
    const double x = value * MICROSECONDS_PER_DAY_F;
    if (!fits_int64(x)) return day_count_range_error(scale);
    const auto t = static_cast<std::int64_t>(x);
    std::int64_t origin = 0;
    switch (scale) {
        case DayScale::Mjd2000: origin = 0; break;
        case DayScale::Mjd: origin = MJD_ORIGIN_MICROSECONDS; break;
        case DayScale::Jd: origin = JD_ORIGIN_MICROSECONDS; break;
    }
    std::int64_t out = 0;
    // Both origins are positive, so this can overflow only near the lowest counts.
    if (__builtin_sub_overflow(t, origin, &out)) return day_count_range_error(scale);
    return out;
}

Result<std::int64_t> epoch_add_days(std::int64_t microseconds, double days) {
    return add_duration(microseconds, days, MICROSECONDS_PER_DAY_F, "days", false);
}

Result<std::int64_t> epoch_sub_days(std::int64_t microseconds, double days) {
    return add_duration(microseconds, days, MICROSECONDS_PER_DAY_F, "days", true);
}

Result<std::int64_t> epoch_add_seconds(std::int64_t microseconds, double seconds) {
    return add_duration(microseconds, seconds, MICROSECONDS_PER_SECOND_F, "seconds", false);
}

Result<double> epoch_seconds_since(std::int64_t a, std::int64_t b) {
    std::int64_t difference = 0;
    if (__builtin_sub_overflow(a, b, &difference)) return epoch_range_error();
    return static_cast<double>(difference) / MICROSECONDS_PER_SECOND_F;
}

Result<std::int64_t> epoch_now() {
    std::timespec now{};
    // timespec_get returns its base argument on success and 0 on failure; a failing clock is
    // reported as epoch_range_error.
    if (std::timespec_get(&now, TIME_UTC) != TIME_UTC) return epoch_range_error();
    // tv_sec counts whole seconds (negative before 1970), tv_nsec is 0..999,999,999.
    std::int64_t unix_us = 0;
    // Nanoseconds truncate to whole microseconds. Example: tv_sec 946,684,800 with tv_nsec 0 gives
    // 946,684,800,000,000, exactly UNIX_TO_EPOCH_MICROSECONDS, so the result is 0.
    if (__builtin_mul_overflow(static_cast<std::int64_t>(now.tv_sec), MICROSECONDS_PER_SECOND, &unix_us) ||
        __builtin_add_overflow(unix_us, static_cast<std::int64_t>(now.tv_nsec) / 1000, &unix_us))
        return epoch_range_error();
    std::int64_t out = 0;
    if (__builtin_sub_overflow(unix_us, UNIX_TO_EPOCH_MICROSECONDS, &out)) return epoch_range_error();
    return out;
}

double epoch_mjd2000(std::int64_t microseconds) noexcept {
    // The MJD and JD values below add a fixed day offset to this quotient, so all three day scales
    // share its rounding.
    return static_cast<double>(microseconds) / MICROSECONDS_PER_DAY_F;
}

double epoch_mjd(std::int64_t microseconds) noexcept { return epoch_mjd2000(microseconds) + MJD_ORIGIN_DAYS; }

double epoch_jd(std::int64_t microseconds) noexcept { return epoch_mjd2000(microseconds) + JD_ORIGIN_DAYS; }

// Example: -1 reads as 2^64 - 1, is clamped to 2^64 - 2 and returns -2; -2 already equals the cap,
// and every other count is returned unchanged.
std::int64_t epoch_hash(std::int64_t microseconds) noexcept {
    auto bits = static_cast<std::uint64_t>(microseconds);
    constexpr std::uint64_t reserved = std::numeric_limits<std::uint64_t>::max() - 1;  // 2^64 - 2
    if (bits >= reserved) bits = reserved;
    return static_cast<std::int64_t>(bits);
}

Result<double> jd_to_mjd(double value) {
    if (!std::isfinite(value)) return CoreError::non_finite("julian_date");
    // 2,400,000.5 is JD_ORIGIN_DAYS minus MJD_ORIGIN_DAYS, so these two conversions agree with the
    // epoch_jd and epoch_mjd pair.
    return value - 2400000.5;
}

Result<double> mjd_to_jd(double value) {
    if (!std::isfinite(value)) return CoreError::non_finite("modified_julian_date");
    return value + 2400000.5;
}

Result<double> jd_to_mjd2000(double value) {
    if (!std::isfinite(value)) return CoreError::non_finite("julian_date");
    return value - JD_ORIGIN_DAYS;
}

Result<double> mjd2000_to_jd(double value) {
    if (!std::isfinite(value)) return CoreError::non_finite("mjd2000");
    return value + JD_ORIGIN_DAYS;
}

Result<double> mjd2000_to_mjd(double value) {
    if (!std::isfinite(value)) return CoreError::non_finite("mjd2000");
    return value + MJD_ORIGIN_DAYS;
}

Result<double> mjd_to_mjd2000(double value) {
    if (!std::isfinite(value)) return CoreError::non_finite("modified_julian_date");
    return value - MJD_ORIGIN_DAYS;
}

}  // namespace orvik
