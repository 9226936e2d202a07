// Quadruple precision (binary128: 113-bit significand, unit roundoff 2^-113, exponent range to
// about 1e4932), for the few places that redo in higher precision what double precision cannot
// resolve. GCC's __float128 in software, with its mathematical library libquadmath.
#pragma once

#include <quadmath.h>

#include <cmath>

namespace orvik {

using quad = __float128;

// Twice the unit roundoff of quad, as EPS is of double.
constexpr double QUAD_EPS = 0x1p-112;

inline quad qsqrt(quad x) { return sqrtq(x); }
inline quad qsin(quad x) { return sinq(x); }
inline quad qcos(quad x) { return cosq(x); }
inline quad qsinh(quad x) { return sinhq(x); }
inline quad qcosh(quad x) { return coshq(x); }
inline quad qabs(quad x) { return x < 0 ? -x : x; }
inline bool qfinite(quad x) { return finiteq(x) != 0; }
inline quad qmax(quad x, quad y) { return x < y ? y : x; }

// The same operations over either precision, for code written once for both.
inline double sqrt_of(double x) { return std::sqrt(x); }
inline quad sqrt_of(quad x) { return qsqrt(x); }
inline double abs_of(double x) { return std::fabs(x); }
inline quad abs_of(quad x) { return qabs(x); }

}  // namespace orvik
