// The embedded VSOP2013 block, the series reader and the VSOP2013 provider.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>
#include <vector>

#include "astro/anomalies.hpp"
#include "astro/elements.hpp"
#include "check.hpp"
#include "ephemeris/vsop2013.hpp"

using namespace orvik;

namespace {

// Metres in one astronomical unit. States come back in metres, so dividing a position by this
// gives au.
constexpr double AU = 149597870700.0;
// Metres per second in one au per day. Dividing a velocity in m/s by this gives au/day, the unit
// of the control table.
constexpr double AU_PER_DAY = 149597870700.0 / 86400.0;
// Used in au^3/day^2: control_values forms the circular speed a*sqrt(GM/a^3) from it and compares
// that with velocities in au/day.
constexpr double GM_SUN = 2.959122083684144e-4;
// keplerian_motion evaluates body 3 with GM_SUN plus this value. The 1e-12 agreement expected
// there requires the provider to use the same sum for that body.
constexpr double GM_EARTH_MOON = 8.997011603631609e-10;
// Applied row by row to ecliptic position and velocity vectors so they can be compared with the
// provider's equatorial states. The tests rely only on its use as a 3x3 rotation.
constexpr double ECLIPTIC_TO_EQUATORIAL[3][3] = {
    {0.9999999999999684, 2.3076633339444787e-7, -1.0004940139786683e-7},
    {-2.515213377596202e-7, 0.9174821327285749, -0.3977769929542964},
    {0.0, 0.397776992954309, 0.9174821327286039}};
// Lower-case names in body-number order: index i is body i+1, as the body() check in
// reading_and_names confirms.
const char* const BODIES[9] = {"mercury", "venus", "earth_moon", "mars", "jupiter",
                               "saturn",  "uranus", "neptune", "pluto"};

// Assembles an unsigned little-endian integer from 1 to 8 bytes by shifting byte i into bits 8i to
// 8i+7. For example, {0x01, 0x02} gives 0x0201 = 513.
std::uint64_t le(const std::uint8_t* p, int bytes) {
    std::uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v |= std::uint64_t{p[i]} << (8 * i);
    return v;
}

// Reads the eight bytes as a little-endian integer, then copies that bit pattern into a double.
// The result therefore does not depend on the host's byte order.
double le_double(const std::uint8_t* p) {
    std::uint64_t bits = le(p, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    return v;
}

// Sums the term counts over every variable and every power, so empty power lists add nothing. At
// threshold 1e-9 this should equal the body's whole term count in the block.
std::size_t kept_terms(const Vsop2013Series& series) {
    std::size_t n = 0;
    for (const auto& powers : series.variables)
        for (const auto& terms : powers) n += terms.size();
    return n;
}

// Requires both the kind and the exact display text, so a change of wording fails just as a change
// of kind does.
bool is_error(const CoreError& e, ErrorKind kind, const std::string& text) {
    return e.kind() == kind && e.display() == text;
}

template <class T>
bool fails_with(const Result<T>& r, ErrorKind kind, const std::string& text) {
    return !r.ok() && is_error(r.error(), kind, text);
}

// A series of constant elements whose mean longitude advances at the Keplerian rate of a:
// every term has zero multipliers, so it contributes its cosine coefficient.
Vsop2013Series keplerian_series(double a, double lambda0, double k, double h, double q, double p,
                                double gm) {
    // A zero sine coefficient with empty multipliers gives a zero argument, so the term adds
    // exactly its cosine coefficient c at its power of t.
    auto constant = [](double c) { return Vsop2013Term{0.0, c, {}}; };
    Vsop2013Series s;
    s.variables[0] = {{constant(a)}};
    // Power 1 of the mean longitude is the per-day mean motion sqrt(gm/a^3) times 365250, since t
    // counts thousands of Julian years. For a = 1 and gm near 2.959e-4 this is about 0.0172 per
    // day, or about 6283 per thousand years.
    s.variables[1] = {{constant(lambda0)}, {constant(std::sqrt(gm / (a * a * a)) * 365250.0)}};
    s.variables[2] = {{constant(k)}};
    s.variables[3] = {{constant(h)}};
    s.variables[4] = {{constant(q)}};
    s.variables[5] = {{constant(p)}};
    return s;
}

// The coefficient block, read independently of the reader: header, group order, counts and
// the published content figures.
void embedded_block_content() {
    auto block = vsop2013_embedded_block();
    // The byte offsets below only make sense for this exact size, so the early return stops the
    // walk on any other block.
    CHECK(block.size() == 4495560);
    if (block.size() != 4495560) return;
    const std::uint8_t* b = block.data();
    // The 24-byte header holds an 8-byte tag, a 32-bit 1, the double 1e-9 (the lowest threshold
    // the provider accepts) and a 32-bit 54 at offset 20. Groups start at offset 24.
    CHECK(std::memcmp(b, "OVVSOP13", 8) == 0);
    CHECK(le(b + 8, 4) == 1);
    CHECK(le_double(b + 12) == 1e-9);
    CHECK(le(b + 20, 4) == 54);

    // Expected highest power for each body (row) and variable (column).
    const int highest[9][6] = {{10, 10, 10, 10, 8, 8}, {9, 10, 10, 9, 8, 8},    {8, 10, 9, 9, 7, 7},
                               {8, 9, 8, 8, 7, 6},     {20, 18, 10, 10, 8, 8},  {20, 18, 10, 10, 8, 8},
                               {10, 10, 10, 10, 6, 7}, {11, 10, 10, 10, 8, 10}, {12, 12, 12, 12, 12, 12}};
    // Term counts per body. reading_and_names expects the same figures as the full counts at
    // threshold 1e-9.
    const std::size_t per_body[9] = {1434, 2044, 2993, 5843, 7592, 16679, 22626, 12926, 40133};
    // Largest absolute value reached by each of the 17 argument multipliers over all terms, listed
    // in argument order.
    const long largest[17] = {11, 25, 25, 32, 4, 6, 24, 13, 69, 108, 30, 29, 30, 507851, 2, 1, 1};
    std::size_t counted[9] = {};
    long seen_largest[17] = {};
    // next_power[body][variable] is the next power expected for that pair. The 10 by 7 size lets
    // the 1-based body and variable index it directly.
    int groups = 0, empty = 0, next_power[10][7] = {};
    // Packing body, variable and power into one key that must rise strictly forces groups sorted
    // by body, then variable, then power, with no repeats. For example, mercury's a at power 0 has
    // key (1*8+1)*256+0 = 2304.
    long previous_key = -1;
    bool order = true, powers = true, reserved = true;
    double smallest = 1.0;
    // The walk starts at the end of the header. Each group is an 8-byte header followed by count
    // terms of 40 bytes each.
    std::size_t j = 24;
    // The walk stops once fewer than 8 bytes remain; the later j == size check catches any
    // leftover bytes.
    while (j + 8 <= block.size()) {
        const int body = b[j], variable = b[j + 1], power = b[j + 2];
        const std::uint64_t count = le(b + j + 4, 4);
        const long key = (body * 8L + variable) * 256 + power;
        // The range test is folded in and breaks before next_power is indexed, so an out-of-range
        // body or variable never reaches the array.
        order = order && key > previous_key && body >= 1 && body <= 9 && variable >= 1 && variable <= 6;
        if (!order) break;
        previous_key = key;
        // Each pair's powers must start at 0 and rise by one, so a skipped power makes this false
        // for good.
        powers = powers && power == next_power[body][variable]++;
        // Byte 3 of every group header must be zero.
        reserved = reserved && b[j + 3] == 0;
        ++groups;
        empty += count == 0;
        counted[body - 1] += count;
        for (std::uint64_t i = 0; i < count; ++i) {
            // Term layout: 9 signed bytes for arguments 1-9, then 3 for arguments 15-17, four
            // 16-bit values for arguments 10-13 from offset 12, and a 32-bit value for argument 14
            // at offset 20. S follows at 24 and C at 32.
            const std::uint8_t* t = b + j + 8 + 40 * i;
            long m[17];
            for (int k = 0; k < 9; ++k) m[k] = static_cast<std::int8_t>(t[k]);
            for (int k = 0; k < 3; ++k) m[14 + k] = static_cast<std::int8_t>(t[9 + k]);
            for (int k = 0; k < 4; ++k) m[9 + k] = static_cast<std::int16_t>(le(t + 12 + 2 * k, 2));
            m[13] = static_cast<std::int32_t>(le(t + 20, 4));
            for (int k = 0; k < 17; ++k) seen_largest[k] = std::max(seen_largest[k], std::labs(m[k]));
            // A term's amplitude is hypot(S, C), the same measure the threshold is applied to.
            smallest = std::min(smallest, std::hypot(le_double(t + 24), le_double(t + 32)));
        }
        // Skips the group header and all its terms. A group of 3 terms starting at 24 moves j to
        // 24 + 8 + 120 = 152.
        j += 8 + 40 * count;
    }
    CHECK(order && powers && reserved);
    // The walk must end exactly at the block's end: no partial group and no trailing bytes.
    CHECK(j == block.size());
    // 268 of the 592 groups hold no terms, yet they are present, which keeps every power list at
    // its full length.
    CHECK(groups == 592 && empty == 268);
    bool highest_ok = true;
    // Each pair's final next_power must be one past its highest power. Mercury's a, with highest
    // power 10, ends at 11.
    for (int body = 1; body <= 9; ++body)
        for (int v = 1; v <= 6; ++v)
            highest_ok = highest_ok && next_power[body][v] == highest[body - 1][v - 1] + 1;
    CHECK(highest_ok);
    CHECK(std::equal(counted, counted + 9, per_body));
    CHECK(std::equal(seen_largest, seen_largest + 17, largest));
    // Nothing lies below the header's 1e-9, and the weakest term lies within 0.01 percent of it.
    CHECK(smallest >= 1e-9 && smallest < 1.0001e-9);
    // First term: mercury a power 0, all multipliers zero, S = 0, C = 0.387098309884.
    CHECK(b[24] == 1 && b[25] == 1 && b[26] == 0);
    // Bytes 32 to 55 are the first term's 24 bytes of multipliers, and its C double starts at byte
    // 64.
    CHECK(std::all_of(b + 32, b + 56, [](std::uint8_t x) { return x == 0; }));
    CHECK(le_double(b + 64) == 0.387098309884);
}

void reading_and_names() {
    // At threshold 1e-9 the kept counts equal the block's per-body totals.
    const std::size_t all[9] = {1434, 2044, 2993, 5843, 7592, 16679, 22626, 12926, 40133};
    const std::size_t default_cut[9] = {16, 23, 26, 53, 115, 276, 287, 202, 860};
    for (int i = 0; i < 9; ++i) {
        // 1e-9 is the lowest threshold accepted and keeps every embedded term.
        auto full = new_vsop2013(BODIES[i], 1e-9);
        auto cut = new_vsop2013(BODIES[i], 1e-5);
        CHECK(full.ok() && cut.ok());
        if (!full.ok() || !cut.ok()) continue;
        CHECK(kept_terms((*full)->series()) == all[i]);
        CHECK(kept_terms((*cut)->series()) == default_cut[i]);
        // body() is 1-based in BODIES order, and the threshold is stored exactly as given.
        CHECK((*cut)->body() == i + 1 && (*cut)->threshold() == 1e-5);
        // Power lists reach the series' highest power even where the cut empties them.
        CHECK((*cut)->series().variables[0].size() == (*full)->series().variables[0].size());
        // Every term kept under the 1e-5 cut must have amplitude hypot(s, c) of at least the
        // threshold.
        bool above = true;
        for (const auto& powers : (*cut)->series().variables)
            for (const auto& terms : powers)
                for (const auto& t : terms) above = above && std::hypot(t.s, t.c) >= 1e-5;
        CHECK(above);
    }
    // A term whose amplitude equals the threshold is kept (mercury's constant semi-major axis).
    auto at_cut = new_vsop2013("mercury", 0.387098309884);
    CHECK(at_cut.ok() && (*at_cut)->series().variables[0][0].size() == 1);
    CHECK(at_cut.ok() && (*at_cut)->series().variables[0][0][0].c == 0.387098309884);
    // The next double above that amplitude drops the term, but the power-0 list still exists, now
    // empty.
    auto above_cut = new_vsop2013("mercury", std::nextafter(0.387098309884, 1.0));
    CHECK(above_cut.ok() && (*above_cut)->series().variables[0][0].empty());

    // Name matching ignores ASCII case, while name() gives the lower-case name and the threshold
    // in plain decimal.
    auto earth = new_vsop2013("EARTH_Moon", 1e-5);
    CHECK(earth.ok() && (*earth)->name() == "vsop2013 earth_moon, threshold=0.00001");
    CHECK(earth.ok() && (*earth)->body() == 3);

    const std::string names_message =
        "invalid name: supported names are mercury, venus, earth_moon, mars, jupiter, saturn, uranus, neptune, "
        "and pluto";
    // Each of these is rejected: another spelling, an empty name, a trailing space, an appended
    // byte with the high bit set, and an extra character.
    for (const char* bad : {"earth", "", "mercury ", "MERCURY\xC3", "plutO2"})
        CHECK(fails_with(new_vsop2013(bad, 1e-5), ErrorKind::InvalidArgument, names_message));
    // The explicit length keeps the NUL in the string. Reading only up to the NUL would have seen
    // a valid "mars".
    const std::string with_nul("mars\0", 5);
    CHECK(fails_with(new_vsop2013(with_nul, 1e-5), ErrorKind::InvalidArgument, names_message));
    const std::string cut_message =
        "invalid threshold: must be at least 1e-9; lower-threshold coefficients are not embedded";
    // A value just below 1e-9 and a negative value fail alike, with the same message.
    CHECK(fails_with(new_vsop2013("mars", 0.99e-9), ErrorKind::InvalidArgument, cut_message));
    CHECK(fails_with(new_vsop2013("mars", -1.0), ErrorKind::InvalidArgument, cut_message));
    // The threshold is checked before the name.
    CHECK(fails_with(new_vsop2013("earth", std::nan("")), ErrorKind::NonFinite, "threshold must be finite"));
    CHECK(fails_with(new_vsop2013("mars", INFINITY), ErrorKind::NonFinite, "threshold must be finite"));
    // "earth" is an invalid name, yet 1e-10 still yields the threshold message, which again shows
    // the threshold is checked first.
    CHECK(fails_with(new_vsop2013("earth", 1e-10), ErrorKind::InvalidArgument, cut_message));

    struct Display {
        double threshold;
        const char* text;
    };
    // The display uses plain decimal, never exponent form, with the digits that print the double
    // back exactly. 0.1 + 0.2 is not 0.3 as a double and shows 17 significant digits, and 1e22 is
    // written out in full.
    const Display displays[] = {{1e-9, "0.000000001"}, {1e-5, "0.00001"},   {0.5, "0.5"},
                                {1.25e-7, "0.000000125"}, {1.0, "1"},           {1e3, "1000"},
                                {123.456, "123.456"},     {1e22, "10000000000000000000000"},
                                {0.1 + 0.2, "0.30000000000000004"}};
    for (auto [threshold, text] : displays)
        CHECK(vsop2013_display_name(6, threshold) == std::string("vsop2013 saturn, threshold=") + text);
}

// Damaged copies of the block and small hand-made blocks.
void damaged_blocks() {
    auto embedded = vsop2013_embedded_block();
    // Copied into a vector so damaged variants can be made by editing bytes.
    const std::vector<std::uint8_t> block(embedded.begin(), embedded.end());
    const std::string range = "required dataset is unavailable: VSOP2013 embedded coefficient range";
    const std::string group = "required dataset is unavailable: VSOP2013 embedded coefficient group";
    const std::string incomplete = "required dataset is unavailable: VSOP2013 embedded coefficients";
    // Every read here uses the lowest threshold.
    auto read = [](const std::vector<std::uint8_t>& bytes, std::uint8_t body) {
        return read_vsop2013_series(bytes, body, 1e-9);
    };

    // Both ends of the body range read from the intact block.
    CHECK(read(block, 9).ok() && read(block, 1).ok());
    // Dropping the last byte truncates the final group, which belongs to pluto. Reading mercury
    // still fails, so the reader walks on through groups after the requested body.
    std::vector<std::uint8_t> shorter(block.begin(), block.end() - 1);
    CHECK(fails_with(read(shorter, 1), ErrorKind::DatasetUnavailable, range));  // skipped group overruns
    CHECK(fails_with(read(shorter, 9), ErrorKind::DatasetUnavailable, range));  // own group overruns
    // One or seven extra bytes are too few for a group header and give the range error.
    for (std::size_t extra : {1u, 7u}) {
        std::vector<std::uint8_t> longer = block;
        longer.resize(block.size() + extra, 0);
        CHECK(fails_with(read(longer, 4), ErrorKind::DatasetUnavailable, range));
    }
    // Eight zero bytes form a complete group header whose body is 0, so the failure comes from the
    // group check, not the range check.
    std::vector<std::uint8_t> trailing = block;
    trailing.resize(block.size() + 8, 0);  // a group header of body 0
    CHECK(fails_with(read(trailing, 4), ErrorKind::DatasetUnavailable, group));
    // The header itself is never read: only groups are.
    std::vector<std::uint8_t> renamed = block;
    std::memcpy(renamed.data(), "XXXXXXXX", 8);
    CHECK(read(renamed, 2).ok());
    // A header with no groups, and a block shorter than the header, both report the range error.
    CHECK(fails_with(read(std::vector<std::uint8_t>(24), 1), ErrorKind::DatasetUnavailable, range));
    CHECK(fails_with(read(std::vector<std::uint8_t>(10), 1), ErrorKind::DatasetUnavailable, range));

    // Hand-made blocks, every group with the same term count.
    auto make = [](std::initializer_list<std::array<std::uint8_t, 4>> headers, std::uint32_t count) {
        // Starts with 24 zero bytes for the header, which the reader does not inspect.
        std::vector<std::uint8_t> bytes(24, 0);
        for (const auto& h : headers) {
            bytes.insert(bytes.end(), h.begin(), h.end());
            // The count is written little-endian, and every term is left as zero bytes.
            for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(count >> (8 * i)));
            bytes.resize(bytes.size() + 40 * count, 0);
        }
        return bytes;
    };
    // A body with only its first variable is incomplete. Asking for a body that has no groups at
    // all is reported the same way.
    CHECK(fails_with(read(make({{1, 1, 0, 0}}, 1), 1), ErrorKind::DatasetUnavailable, incomplete));
    CHECK(fails_with(read(make({{1, 1, 0, 0}}, 1), 2), ErrorKind::DatasetUnavailable, incomplete));
    // Body 10, variable 7 and body 0 lie outside the ranges 1-9 and 1-6, and fail the group check
    // even when the group is empty.
    CHECK(fails_with(read(make({{10, 1, 0, 0}}, 0), 1), ErrorKind::DatasetUnavailable, group));
    CHECK(fails_with(read(make({{1, 7, 0, 0}}, 0), 1), ErrorKind::DatasetUnavailable, group));
    CHECK(fails_with(read(make({{0, 1, 0, 0}}, 0), 1), ErrorKind::DatasetUnavailable, group));
    // A group count far past the end, of another body and of the requested one.
    auto huge = make({{2, 1, 0, 0}}, 0);
    // Bytes 28 to 31 are the first group's count. 0xFFFFFFFF terms of 40 bytes run far past the
    // end, and the overrun is reported whether or not that group belongs to the requested body.
    huge[28] = huge[29] = huge[30] = huge[31] = 0xFF;
    CHECK(fails_with(read(huge, 1), ErrorKind::DatasetUnavailable, range));
    CHECK(fails_with(read(huge, 2), ErrorKind::DatasetUnavailable, range));
    // One series of all six variables (a at power 3 only) reads; the empty power entries exist.
    auto six = make({{5, 1, 3, 0}, {5, 2, 0, 0}, {5, 3, 0, 0}, {5, 4, 0, 0}, {5, 5, 0, 0}, {5, 6, 0, 0}}, 1);
    // Negative values are two's complement: 0xD4 0xFE is 0xFED4 = -300, and 0x35 0x40 0xF8 0xFF is
    // 0xFFF84035 = -507851, the largest magnitude argument 14 reaches in the block.
    const std::uint8_t term[40] = {
        1, 0xFF, 2, 0xFE, 3, 0xFD, 4, 0xFC, 0x80,  // arguments 1-9: 1, -1, 2, -2, 3, -3, 4, -4, -128
        0x7F, 0xFF, 5,                             // arguments 15-17: 127, -1, 5
        0xD4, 0xFE, 0x2C, 0x01, 0x00, 0x80, 0xFF, 0x7F,  // arguments 10-13: -300, 300, -32768, 32767
        0x35, 0x40, 0xF8, 0xFF,                          // argument 14: -507851
        0, 0, 0, 0, 0, 0, 0, 0,                          // S = 0
        0, 0, 0, 0, 0, 0, 0xF0, 0x3F};                   // C = 1
    // Offset 32 is the first term of the first group, the a group at power 3.
    std::memcpy(six.data() + 32, term, 40);
    auto series = read(six, 5);
    // a's list has empty entries for powers 0 to 2, plus power 3 holding the one term.
    CHECK(series.ok() && (*series)->variables[0].size() == 4 && (*series)->variables[0][3].size() == 1);
    // The other groups' terms are all zero bytes with amplitude 0, so the 1e-9 cut drops them and
    // leaves an empty power-0 list.
    CHECK(series.ok() && (*series)->variables[1].size() == 1 && (*series)->variables[1][0].empty());
    if (series.ok() && (*series)->variables[0][3].size() == 1) {
        const Vsop2013Term& t = (*series)->variables[0][3][0];
        // Expected multipliers in argument order 1 to 17, even though the bytes store arguments
        // 15-17 before arguments 10-14.
        const std::array<std::int32_t, 17> expected = {1,    -1,  2,      -2,    3,       -3,  4,  -4, -128,
                                                       -300, 300, -32768, 32767, -507851, 127, -1, 5};
        CHECK(t.s == 0.0 && t.c == 1.0 && t.multipliers == expected);
    }
    // The block has no groups for body 4.
    CHECK(fails_with(read(six, 4), ErrorKind::DatasetUnavailable, incomplete));
}

struct ControlRow {
    int body;
    // Julian date of the control value.
    double jd;
    double elements[6];    // a, lambda, k, h, q, p
    double equatorial[6];  // ICRS heliocentric X, Y, Z (au), X', Y', Z' (au/day)
};

// Published control values of the complete theory.
const ControlRow CONTROL[] = {
    {1, 2411545.0, {0.3870979635, 6.2605163414, 0.0452614144, 0.2005681842, 0.0405434321, 0.0457750937},
     {0.3493878714, -0.1302077267, -0.1058730361, 0.0063187222, 0.0239787530, 0.0121467712}},
    {1, 2431545.0, {0.3870990120, 2.1899138863, 0.0449601649, 0.2006315473, 0.0405798182, 0.0457050447},
     {-0.2846205184, 0.1582302603, 0.1140691451, -0.0214017967, -0.0204272138, -0.0086865541}},
    {1, 2451545.0, {0.3870982122, 4.4026055470, 0.0446647836, 0.2007208899, 0.0406161610, 0.0456354921},
     {-0.1300936046, -0.4005937206, -0.2004893069, 0.0213663956, -0.0049262997, -0.0048474330}},
    {2, 2411545.0, {0.7233268460, 3.0850544129, -0.0045575903, 0.0051297811, 0.0066724242, 0.0288666759},
     {-0.7178452043, 0.0139241146, 0.0517532468, -0.0010551096, -0.0185370311, -0.0082658890}},
    {2, 2431545.0, {0.7233426547, 3.1306248680, -0.0045185605, 0.0050791039, 0.0067486759, 0.0288435809},
     {-0.7188539175, -0.0162132431, 0.0382334294, -0.0001276732, -0.0185333245, -0.0083264073}},
    {2, 2451545.0, {0.7233269276, 3.1761349270, -0.0045086048, 0.0050312156, 0.0068248163, 0.0288221117},
     {-0.7183022964, -0.0462742464, 0.0246406381, 0.0007981175, -0.0184918375, -0.0083697353}},
    {3, 2411545.0, {1.0000096358, 4.8188777642, -0.0036242360, 0.0163481300, 0.0001248730, -0.0000110805},
     {0.1117527004, -0.9270100498, -0.4021802015, 0.0168189384, 0.0016775571, 0.0007282156}},
    {3, 2431545.0, {1.0000114829, 3.2861200052, -0.0036879818, 0.0163256237, 0.0000620847, -0.0000046683},
     {-0.9832170198, -0.1622279919, -0.0703684529, 0.0027644950, -0.0155928893, -0.0067626134}},
    {3, 2451545.0, {0.9999964273, 1.7534127341, -0.0037339034, 0.0162796458, -0.0000006055, 0.0000006268},
     {-0.1771587839, 0.8874068590, 0.3847367185, -0.0172031091, -0.0029028420, -0.0012585096}},
    {4, 2411545.0, {1.5236841626, 4.7846953863, 0.0850047012, -0.0386037157, 0.0104503533, 0.0124027403},
     {-0.1474461434, -1.3278375334, -0.6049474049, 0.0144622332, -0.0000485668, -0.0004170125}},
    {4, 2431545.0, {1.5236472115, 5.4940145108, 0.0852636035, -0.0381937625, 0.0104622115, 0.0123428097},
     {0.9034102302, -0.9540459212, -0.4621103276, 0.0111825485, 0.0094547142, 0.0040326356}},
    {4, 2451545.0, {1.5236789921, 6.2038755297, 0.0853133055, -0.0378067206, 0.0104705219, 0.0122862564},
     {1.3907159214, 0.0014012149, -0.0369601677, 0.0006714996, 0.0138140375, 0.0063179004}},
    {5, 2411545.0, {5.2027787025, 5.4273729856, 0.0474307493, 0.0119309207, -0.0020314597, 0.0112167899},
     {2.9837884053, -3.7723816270, -1.6901903627, 0.0060327784, 0.0044472568, 0.0017594117}},
    {5, 2431545.0, {5.2019289799, 3.0133520898, 0.0474068314, 0.0123323894, -0.0020533430, 0.0112022425},
     {-5.4147718783, 0.4194201580, 0.3118141091, -0.0007989720, -0.0065912533, -0.0028060719}},
    {5, 2451545.0, {5.2042666358, 0.5999763772, 0.0469878209, 0.0130818019, -0.0020729725, 0.0111944460},
     {4.0011771819, 2.7365785897, 1.0755125254, -0.0045683135, 0.0058814622, 0.0026323029}},
    {6, 2411545.0, {9.5223420509, 2.6372558976, -0.0013261890, 0.0534078734, -0.0088168973, 0.0198122559},
     {-8.5151099046, 3.2825565780, 1.7200893604, -0.0025150377, -0.0047809292, -0.0018654516}},
    {6, 2431545.0, {9.5707010600, 1.7571326506, -0.0040492808, 0.0564567139, -0.0087484520, 0.0198337298},
     {-1.7986439511, 8.1545304723, 3.4443131779, -0.0057683750, -0.0011343074, -0.0002206744}},
    {6, 2451545.0, {9.5820171858, 0.8727423149, 0.0003339735, 0.0557223948, -0.0086968660, 0.0198659608},
     {6.4064088704, 6.1746578061, 2.2747707349, -0.0042923519, 0.0035283446, 0.0016419315}},
    {7, 2411545.0, {19.2176223319, 3.5628257887, -0.0473181207, 0.0060839286, 0.0018734886, 0.0065084828},
     {-16.4159097008, -7.7936503250, -3.1804126500, 0.0017679071, -0.0033634059, -0.0014983360}},
    {7, 2431545.0, {19.2256858388, 1.3757063112, -0.0478598216, 0.0094931490, 0.0018638623, 0.0065047108},
     {5.5570811634, 16.9308451272, 7.3365906981, -0.0037980449, 0.0008456146, 0.0004243144}},
    {7, 2451545.0, {19.2294114915, 5.4713784606, -0.0438003568, 0.0073054810, 0.0018595555, 0.0064802670},
     {14.4318565807, -12.5062632452, -5.6816829828, 0.0026781045, 0.0024620054, 0.0010404106}},
    {8, 2411545.0, {30.0385847963, 1.1425611229, 0.0069759741, 0.0045558233, -0.0102865506, 0.0115258164},
     {12.1323801234, 25.3226220555, 10.0628233249, -0.0028808362, 0.0011769819, 0.0005535283}},
    {8, 2431545.0, {30.2554951881, 3.2313775475, 0.0000012402, 0.0063867380, -0.0102775060, 0.0115165839},
     {-30.1064751093, -3.1360332460, -0.5343057384, 0.0003006822, -0.0028765237, -0.0011849644}},
    {8, 2451545.0, {30.1036378528, 5.3268940339, 0.0089042949, 0.0068185098, -0.0102818984, 0.0115020499},
     {16.8120479567, -22.9801038994, -9.8244204429, 0.0025792742, 0.0016684245, 0.0006188166}},
    {9, 2411545.0, {39.4227219159, 1.3910260961, -0.1777508423, -0.1751661709, -0.0515906603, 0.1400924565},
     {17.6213054610, 43.9412232438, 8.4004533071, -0.0020295941, 0.0003827270, 0.0007325993}},
    {9, 2431545.0, {39.7847670022, 2.7848046342, -0.1845941835, -0.1699972663, -0.0515878839, 0.1395657405},
     {-24.0688624312, 24.6550011074, 14.9422382300, -0.0015503140, -0.0024154140, -0.0002880034}},
    {9, 2451545.0, {39.2648542648, 4.1726045776, -0.1758641167, -0.1701234143, -0.0517015914, 0.1398654514},
     {-9.8753695808, -27.9789262247, -5.7537118247, 0.0030287533, -0.0011276087, -0.0012651327}},
};

// The block keeps terms down to 1e-9: the elements agree with the complete theory to a few
// 1e-8, the states to about 1e-7 of the orbit size and speed.
void control_values() {
    for (const ControlRow& row : CONTROL) {
        auto provider = new_vsop2013(BODIES[row.body - 1], 1e-9);
        CHECK(provider.ok());
        if (!provider.ok()) continue;
        // t counts thousands of Julian years from JD 2451545.0. JD 2411545.0 gives t =
        // -40000/365250, about -0.1095.
        const double t = (row.jd - 2451545.0) / 365250.0;
        auto el = vsop2013_elements((*provider)->series(), t);
        bool elements_ok = true;
        for (int i = 0; i < 6; ++i) {
            double d = el[i] - row.elements[i];
            // Mean longitudes are compared modulo 2π, so a difference of 2π - 1e-9 reduces to
            // -1e-9.
            if (i == 1) d = std::remainder(d, 2.0 * std::numbers::pi);
            elements_ok = elements_ok && std::fabs(d) < 5e-8;
        }
        CHECK(elements_ok);
        // The provider's epoch counts days from JD 2451544.5, so JD 2451545.0 becomes epoch 0.5.
        auto state = (*provider)->state(row.jd - 2451544.5);
        CHECK(state.ok());
        if (!state.ok()) continue;
        const double a = row.elements[0];
        // The circular speed a*n = sqrt(GM/a) in au/day scales the velocity tolerance; for a = 1
        // it is about 0.0172 au/day.
        const double speed = a * std::sqrt(GM_SUN / (a * a * a));
        bool state_ok = true;
        for (int i = 0; i < 3; ++i) {
            // The position tolerance grows with orbit size: pluto's a near 39.4 allows about
            // 7.9e-6 au.
            state_ok = state_ok && std::fabs((*state)[i] / AU - row.equatorial[i]) < 2e-7 * a;
            const double velocity = (*state)[i + 3] / AU_PER_DAY;
            state_ok = state_ok && std::fabs(velocity - row.equatorial[i + 3]) < 2e-7 * speed;
        }
        // Names the failing row before CHECK records the failure.
        if (!state_ok) std::fprintf(stderr, "control state: body %d, JD %.1f\n", row.body, row.jd);
        CHECK(state_ok);
    }
}

// Constant elements with the Keplerian mean motion: the state must be the two-body state of
// those elements (a second conversion through classical elements), and the velocity the
// derivative of the position.
void keplerian_motion() {
    struct Orbit {
        double a, lambda0, k, h, q, p;
    };
    const double gm = GM_SUN + GM_EARTH_MOON;
    // The orbits span several sizes, mean longitudes beyond 2π, one orbit with zero eccentricity
    // and inclination, and one with e about 0.90.
    const Orbit orbits[] = {{1.0, 0.3, 0.01, 0.02, 0.001, -0.002},  {2.5, 3.0, -0.3, 0.25, -0.2, 0.1},
                            {0.4, -2.0, 0.2, -0.6, 0.3, 0.5},        {30.0, 6.2, -0.5, -0.4, 0.05, -0.6},
                            {1.5, 13.0, 0.0, 0.0, 0.0, 0.0},         {5.0, -0.01, 0.9, -0.05, -0.7, -0.1}};
    for (const Orbit& o : orbits) {
        const Vsop2013Series series = keplerian_series(o.a, o.lambda0, o.k, o.h, o.q, o.p, gm);
        // Epochs are in days. 0.5 is t = 0, and 91000 lies about 249 years later.
        for (double epoch : {0.5, -3000.25, 1234.0, 91000.0}) {
            auto state = vsop2013_state(series, 3, epoch);
            CHECK(state.ok());
            if (!state.ok()) continue;
            // Second method: classical elements and the module's own two-body conversion.
            const double n = std::sqrt(gm / (o.a * o.a * o.a));
            // n is per day here, matching the series' rate per thousand years divided by 365250,
            // counted from epoch 0.5.
            const double lambda = o.lambda0 + n * (epoch - 0.5);
            const double e = std::hypot(o.k, o.h);
            // Converts the non-singular elements back to classical ones. For all-zero k, h, q and
            // p, both angles come from atan2(0, 0) = 0.
            const double pomega = std::atan2(o.h, o.k);
            const double node = std::atan2(o.p, o.q);
            const double inclination = 2.0 * std::asin(std::hypot(o.q, o.p));
            // The mean anomaly λ - ϖ is reduced to [-π, π] before it is converted.
            auto nu = mean_to_true_anomaly(std::remainder(lambda - pomega, 2.0 * std::numbers::pi), e);
            CHECK(nu.ok());
            // The argument of perihelion is ϖ minus the node.
            auto ecliptic = classical_to_cartesian({o.a, e, inclination, node, pomega - node, *nu}, gm);
            CHECK(ecliptic.ok());
            if (!nu.ok() || !ecliptic.ok()) continue;
            double position_error = 0.0, velocity_error = 0.0;
            for (int row = 0; row < 3; ++row) {
                double r = 0.0, v = 0.0;
                for (int col = 0; col < 3; ++col) {
                    r += ECLIPTIC_TO_EQUATORIAL[row][col] * (*ecliptic)[col];
                    v += ECLIPTIC_TO_EQUATORIAL[row][col] * (*ecliptic)[col + 3];
                }
                // The position error is taken relative to a and the velocity error relative to
                // n*a, so all orbit sizes share one bound.
                position_error = std::max(position_error, std::fabs((*state)[row] / AU - r) / o.a);
                const double velocity = (*state)[row + 3] / AU_PER_DAY;
                velocity_error = std::max(velocity_error, std::fabs(velocity - v) / (n * o.a));
            }
            CHECK(position_error < 1e-12);
            CHECK(velocity_error < 1e-12);

            // Five-point differences of the positions over about 2e-3 rad of local motion.
            const double r = std::hypot(std::hypot((*state)[0], (*state)[1]), (*state)[2]);
            const double speed = std::hypot(std::hypot((*state)[3], (*state)[4]), (*state)[5]);
            // r/speed is the time in seconds per radian of local motion. Multiplied by 2e-3 and
            // divided by 86400, it gives the step in days.
            const double step = 2e-3 * r / speed / 86400.0;  // days
            Vec6 near[4];
            bool near_ok = true;
            for (int j = 0; j < 4; ++j) {
                // j = 0 to 3 map to offsets of -2, -1, +1 and +2 steps.
                auto s = vsop2013_state(series, 3, epoch + step * (j < 2 ? j - 2 : j - 1));
                near_ok = near_ok && s.ok();
                if (s.ok()) near[j] = *s;
            }
            CHECK(near_ok);
            if (!near_ok) continue;
            double fd_error = 0.0;
            for (int i = 0; i < 3; ++i) {
                // Fourth-order central difference (f(-2h) - 8f(-h) + 8f(h) - f(2h)) / 12h, with h
                // in seconds so the result is directly comparable with the m/s velocity.
                const double fd =
                    (near[0][i] - 8.0 * near[1][i] + 8.0 * near[2][i] - near[3][i]) / (12.0 * step * 86400.0);
                fd_error = std::max(fd_error, std::fabs(fd - (*state)[i + 3]) / speed);
            }
            CHECK(fd_error < 1e-9);
        }
    }
}

// The real series: the theory's velocity is the Keplerian velocity of the osculating-like
// elements, so it follows the positions only to the size of the perturbations.
void velocity_follows_positions() {
    for (int body = 1; body <= 9; ++body) {
        auto provider = new_vsop2013(BODIES[body - 1], 1e-7);
        CHECK(provider.ok());
        if (!provider.ok()) continue;
        // Epochs about a century before J2000, at J2000 itself, and half a century after.
        for (double epoch : {-36524.0, 0.5, 18262.5}) {
            auto s = (*provider)->state(epoch);
            auto before = (*provider)->state(epoch - 0.05);
            auto after = (*provider)->state(epoch + 0.05);
            CHECK(s.ok() && before.ok() && after.ok());
            if (!s.ok() || !before.ok() || !after.ok()) continue;
            double speed = std::hypot(std::hypot((*s)[3], (*s)[4]), (*s)[5]);
            double error = 0.0;
            // Central difference over ±0.05 day, a span of 8640 s.
            for (int i = 0; i < 3; ++i)
                error = std::max(error,
                                 std::fabs(((*after)[i] - (*before)[i]) / (0.1 * 86400.0) - (*s)[i + 3]));
            // The outer planets' long-period perturbations reach a few 1e-4 of the speed.
            const double bound = body <= 4 ? 1e-5 : 1e-3;
            if (error >= bound * speed)
                std::fprintf(stderr, "velocity: body %d, epoch %g: %g\n", body, epoch, error / speed);
            CHECK(error < bound * speed);
        }
    }
}

void evaluation_edges() {
    auto mercury = new_vsop2013("mercury", 1e-9);
    CHECK(mercury.ok());
    if (!mercury.ok()) return;
    // At J2000.0 only the power-0 terms contribute.
    Vsop2013Series constant = (*mercury)->series();
    // Keeps only the power-0 list of each variable.
    for (auto& powers : constant.variables) powers.resize(1);
    auto full = vsop2013_elements((*mercury)->series(), 0.0);
    // At t = 0 every power above 0 is multiplied by zero, so the results agree exactly. Any
    // nonzero t brings those terms in.
    CHECK(full == vsop2013_elements(constant, 0.0));
    CHECK(full != vsop2013_elements(constant, 1e-6));
    // Epoch 0.5 is t = 0 for the state as well.
    CHECK((*mercury)->state(0.5).ok() && vsop2013_state(constant, 1, 0.5).ok());
    CHECK(*(*mercury)->state(0.5) == *vsop2013_state(constant, 1, 0.5));

    // HUGE_VAL is positive infinity, so both infinities and NaN are covered.
    for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
        CHECK(fails_with((*mercury)->state(bad), ErrorKind::NonFinite, "epoch_mjd2000 must be finite"));
    // Threshold 1e3 removes even the semi-major axis; only the mean motion is left.
    auto empty = new_vsop2013("Mercury", 1e3);
    // With a's lists empty, the semi-major axis sums to zero, and the state is expected to fail
    // with Overflow rather than return a value.
    CHECK(empty.ok() && kept_terms((*empty)->series()) == 1);
    CHECK(empty.ok() && (*empty)->name() == "vsop2013 mercury, threshold=1000");
    if (empty.ok())
        CHECK(fails_with((*empty)->state(100.0), ErrorKind::Overflow,
                         "floating-point overflow in VSOP2013 evaluation"));
    // Eccentricity at or above one.
    const std::string ecc = "invalid VSOP2013 elements: eccentricity must be below one";
    // k = 0.6 and h = 0.8 give e = 1 exactly, which is rejected at the boundary; h = -1.5 gives e
    // = 1.5.
    CHECK(fails_with(vsop2013_state(keplerian_series(1.0, 0.0, 0.6, 0.8, 0.0, 0.0, GM_SUN), 3, 0.5),
                     ErrorKind::InvalidArgument, ecc));
    CHECK(fails_with(vsop2013_state(keplerian_series(1.0, 0.0, 0.0, -1.5, 0.0, 0.0, GM_SUN), 3, 0.5),
                     ErrorKind::InvalidArgument, ecc));
    // A very eccentric orbit still converges, near perihelion and elsewhere.
    for (double lambda0 : {0.0, 1e-6, -1e-6, 0.5, 3.0, 6.2831})
        CHECK(vsop2013_state(keplerian_series(1.0, lambda0, 0.999, 0.0, 0.0, 0.0, GM_SUN), 3, 0.5).ok());
    // A damaged series whose eccentricity vector is not a number never settles the eccentric
    // longitude: the iteration limit ends it.
    const Vsop2013Series not_a_number = keplerian_series(1.0, 0.3, std::nan(""), 0.0, 0.0, 0.0, GM_SUN);
    CHECK(fails_with(vsop2013_state(not_a_number, 3, 0.5), ErrorKind::NoConvergence,
                     "VSOP2013 eccentric longitude did not converge after 20 iterations"));
}

void provider_operations() {
    auto mars = new_vsop2013("mars", 1e-5);
    CHECK(mars.ok());
    if (!mars.ok()) return;
    // The provider is used through the base interface only.
    const EphemerisProvider& p = **mars;
    const std::string text = "vsop2013 mars, threshold=0.00001";
    CHECK(p.name() == text);
    const ProviderParameters params = p.parameters();
    // The provider reports no gravitational parameters and no radii.
    CHECK(!params.central_mu && !params.body_mu && !params.radius && !params.safe_radius);
    // Acceleration is reported unsupported even for a NaN epoch, whereas period and elements check
    // the epoch first.
    for (double epoch : {0.0, std::nan("")})
        CHECK(fails_with(p.acceleration(epoch), ErrorKind::UnsupportedCapability,
                         text + " does not support acceleration"));
    // A NaN epoch fails as non-finite before the missing central_mu is reported.
    CHECK(fails_with(p.period(NAN), ErrorKind::NonFinite, "epoch_mjd2000 must be finite"));
    CHECK(fails_with(p.period(100.0), ErrorKind::UnsupportedCapability,
                     text + " does not support central_mu"));
    CHECK(fails_with(p.elements(NAN, ElementRepresentation::classical_true), ErrorKind::NonFinite,
                     "epoch_mjd2000 must be finite"));
    CHECK(fails_with(p.elements(100.0, ElementRepresentation::modified_equinoctial),
                     ErrorKind::UnsupportedCapability, text + " does not support central_mu"));
    auto empty = new_vsop2013("mercury", 1e3);
    if (empty.ok())
        CHECK(fails_with((*empty)->elements(0.0, ElementRepresentation::classical_mean), ErrorKind::Overflow,
                         "floating-point overflow in VSOP2013 evaluation"));

    // Batches give the single-epoch states, in order, on every path.
    std::vector<double> epochs;
    // 200 epochs spaced 523.7 days apart, from -50000 to 54216.3.
    for (int i = 0; i < 200; ++i) epochs.push_back(-50000.0 + 523.7 * i);
    std::vector<Vec6> expected;
    for (double e : epochs) expected.push_back(*p.state(e));
    // Worker counts 0, 1 and 3 must all reproduce the single-epoch states exactly and in order.
    for (std::uint64_t workers : {0u, 1u, 3u}) {
        auto batch = p.states(epochs, workers);
        CHECK(batch.ok() && std::vector<Vec6>(*batch) == expected);
    }
    // The sequential evaluation: the same states in order, nothing for no epochs, and the
    // error of the first failing epoch.
    auto sequential = p.states_sequential(epochs);
    CHECK(sequential.ok() && *sequential == expected);
    auto none = p.states_sequential({});
    CHECK(none.ok() && none->empty());
    // The first bad epoch is the NaN at index 1.
    std::vector<double> with_bad = {1.0, NAN, INFINITY};
    CHECK(fails_with(p.states_sequential(with_bad), ErrorKind::NonFinite, "epoch_mjd2000 must be finite"));
    // With two workers the error is still the non-finite one.
    CHECK(fails_with(p.states(with_bad, 2), ErrorKind::NonFinite, "epoch_mjd2000 must be finite"));
    // period_batch reports the missing capability even though the batch contains non-finite
    // epochs.
    CHECK(fails_with(p.period_batch(with_bad, 2), ErrorKind::UnsupportedCapability,
                     text + " does not support central_mu"));
}

}  // namespace

// Runs each group of checks in turn, and returns what check_report gives for all the recorded
// checks.
int main() {
    embedded_block_content();
    reading_and_names();
    damaged_blocks();
    control_values();
    keplerian_motion();
    velocity_follows_positions();
    evaluation_edges();
    provider_operations();
    return check_report("test_vsop2013");
}
