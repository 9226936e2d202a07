/*
 * Builds the user-facing failure texts of the DOP853 integrator. Numbers are formatted one way, so
 * that a state vector becomes a bracketed list of such numbers. Each failure kind wraps the
 * failing point (t, y) in its own advice, and a bad input falls back to the generic bad-input
 * text.
 */
#include "dop853.hpp"

#include "../math/decimal.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace orvik {

std::string format_failure_number(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
    // Zero keeps its sign, so negative zero prints as "-0.0".
    if (value == 0.0) return std::signbit(value) ? "-0.0" : "0.0";

    const double magnitude = std::fabs(value);
    if (magnitude >= 1e-4 && magnitude < 1e16) {
        // Positional, with at least one decimal: "2.0", "0.0001".
        std::string text = positional_decimal(value);
        // Appends ".0" when the positional text has no point, so integral values still read as
        // decimals.
        if (text.find('.') == std::string::npos) text += ".0";
        return text;
    }

    // Shortest round-trip digits in scientific form: d[.ddd]e[+-]xx.
    std::string out = std::signbit(value) ? "-" : "";
    char buffer[64];
    // The sign is written separately, so only the magnitude is formatted here.
    const auto res = std::to_chars(buffer, buffer + sizeof buffer, magnitude, std::chars_format::scientific);
    const std::string text(buffer, res.ptr);
    const auto e_pos = text.find('e');
    std::string digits;
    // Splits the scientific text into mantissa digits without the point and an integer exponent.
    // For example, "1e-05" gives digits "1" and exponent -5, so the result is "1e-5". "1.5e+20"
    // becomes "1.5e20" because atoi accepts the plus sign.
    for (std::size_t i = 0; i < e_pos; ++i) {
        if (text[i] != '.') digits += text[i];
    }
    const int exponent = std::atoi(text.c_str() + e_pos + 1);
    out += digits[0];
    if (digits.size() > 1) {
        out += '.';
        out.append(digits, 1);
    }
    out += 'e';
    out += std::to_string(exponent);
    return out;
}

std::string format_state_values(std::span<const double> values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i != 0) out += ", ";
        // Every element goes through the same number formatting, so NaN or infinite components
        // appear by name.
        out += format_failure_number(values[i]);
    }
    out += "]";
    return out;
}

std::string dop853_failure_text(Dop853FailureKind kind, double t, const std::string& state_text) {
    const std::string point = "(t, y) = (" + format_failure_number(t) + ", " + state_text + ")";
    switch (kind) {
        case Dop853FailureKind::MaximumSteps:
            return "Maximum step count reached at " + point +
                   ". Try increasing max_steps, relaxing tolerances, or shortening the integration interval.";
        case Dop853FailureKind::StepSizeTooSmall:
            return "Step size became too small at " + point +
                   ". This often indicates stiffness or overly tight tolerances. Consider using a stiff solver "
                   "(DIRK/IRK), relaxing rtol/atol, or rescaling the problem.";
        case Dop853FailureKind::Stiffness:
            return "Stiffness detected at " + point +
                   ". Switch to a stiff method (e.g., DIRK or IRK) or relax tolerances to improve stability.";
        case Dop853FailureKind::BadInput:
            break;
    }
    // BadInput, or any value outside the listed kinds, has no failing point and gets the generic
    // bad-input text.
    return dop853_bad_input_text("no failure point applies");
}

std::string dop853_bad_input_text(const std::string& description) {
    return "Bad input: " + description + ". Check your problem definition, dimensions, and solver options.";
}

}  // namespace orvik
