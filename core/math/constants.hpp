// Mathematical and physical constants, in SI units (epochs in days). The
// module's public constants are read from here, so every value has one home.
#pragma once

namespace orvik {

inline constexpr double PI = 3.141592653589793;
inline constexpr double HALF_PI = 1.5707963267948966;
inline constexpr double TWO_PI = 6.283185307179586;

inline constexpr double ASTRONOMICAL_UNIT = 149597870700.0;  // m
inline constexpr double CAVENDISH_CONSTANT = 6.6743e-11;     // m^3 kg^-1 s^-2
inline constexpr double MU_SUN = 1.3271244004127942e+20;     // m^3/s^2
inline constexpr double MU_EARTH = 398600435507000.0;        // m^3/s^2
inline constexpr double MU_MOON = 4902800118000.0;           // m^3/s^2
inline constexpr double EARTH_ORBITAL_VELOCITY = 29784.69183430911;  // m/s
inline constexpr double EARTH_J2 = 0.00108262668;
inline constexpr double EARTH_RADIUS = 6378137.0;  // m
inline constexpr double DEGREES_TO_RADIANS = 0.017453292519943295;
inline constexpr double RADIANS_TO_DEGREES = 57.29577951308232;
inline constexpr double DAY_TO_SECONDS = 86400.0;
inline constexpr double SECONDS_TO_DAY = 1.1574074074074073e-05;
inline constexpr double JULIAN_YEAR_DAYS = 365.25;
inline constexpr double DAYS_TO_JULIAN_YEAR = 0.0027378507871321013;
inline constexpr double STANDARD_GRAVITY = 9.80665;  // m/s^2

// Earth-Moon circular and bicircular restricted problems, nondimensional.
inline constexpr double CR3BP_MU_EARTH_MOON = 0.01215058439470971;
inline constexpr double BCP_MU_EARTH_MOON = 0.01215058439470971;
inline constexpr double BCP_MU_SUN = 328900.55970856483;
inline constexpr double BCP_SUN_DISTANCE = 388.811143;
inline constexpr double BCP_SUN_ANGULAR_VELOCITY = -0.925195985;

}  // namespace orvik
