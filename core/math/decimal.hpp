// Decimal text of a double for messages and labels.
#pragma once

#include <string>

namespace orvik {

// The shortest digits that read back as `value`, written positionally, never
// with an exponent: 1e-07 -> "0.0000001", 1e+20 -> "100000000000000000000",
// 2.5 -> "2.5", 3.0 -> "3", -0.0 -> "-0". `value` must be finite.
std::string positional_decimal(double value);

}  // namespace orvik
