/*
 * Turns a finite double into decimal text with no exponent. std::to_chars in scientific form gives
 * the shortest digits that round-trip, the point is removed from them, and the decimal exponent
 * then decides where the point goes and how many zeros pad either side.
 */
#include "decimal.hpp"

#include <charconv>
#include <string_view>

namespace orvik {

std::string positional_decimal(double value) {
    // The shortest round-trip digits come from the scientific form; they are
    // then placed positionally, padded with zeros where the exponent asks.
    char buffer[64];
    const auto written = std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific);
    const std::string_view text(buffer, static_cast<std::size_t>(written.ptr - buffer));
    const std::size_t e = text.find('e');
    std::string_view mantissa = text.substr(0, e);
    int exponent = 0;
    // std::from_chars does not accept a leading plus sign, so it is skipped. A minus sign is
    // parsed as part of the exponent.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(), exponent);
    std::string out;
    if (!mantissa.empty() && mantissa.front() == '-') {
        out += '-';
        mantissa.remove_prefix(1);
    }
    std::string digits;
    for (char ch : mantissa) {
        if (ch != '.') digits += ch;
    }
    if (exponent >= 0) {
        // 2.5 prints as 2.5e+00: digits "25", exponent 0, one integer digit, so the point goes
        // after the "2".
        const std::size_t integer_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= integer_digits) {
            out += digits;
            out.append(integer_digits - digits.size(), '0');
        } else {
            out.append(digits, 0, integer_digits);
            out += '.';
            out.append(digits, integer_digits, std::string::npos);
        }
    } else {
        out += "0.";
        // A negative exponent needs -exponent-1 zeros after the point: 1e-07 gives "0.", six
        // zeros, then "1".
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
    return out;
}

}  // namespace orvik
