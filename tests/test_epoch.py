import datetime as dt
import inspect
import math
import random
import time

import numpy as np
import pytest

from orvik_native import _orvik_native as native

Epoch = native.Epoch

DAY_US = 86_400_000_000
ERA_DAYS = 146_097  # the Gregorian calendar repeats every 400 years
ERA_US = ERA_DAYS * DAY_US
J2000 = dt.datetime(2000, 1, 1)
INT64_MIN = -(2**63)
INT64_MAX = 2**63 - 1
ISO_MESSAGE = (
    "invalid iso: expected YYYY-MM[-DD[THH[:MM[:SS[.ffffff]]]]] with an optional negative and "
    "four- or five-digit year"
)
EPOCH_RANGE = "invalid epoch: value is outside the signed microsecond representation"
DURATION_RANGE = "invalid days: duration is outside the signed microsecond range"


def count_of(d):
    return (d - J2000) // dt.timedelta(microseconds=1)


def reference_iso(count):
    """ISO text by Python's datetime, shifting whole 400-year eras for years it cannot hold."""
    eras = 0
    low, high = count_of(dt.datetime(1, 1, 1)), count_of(dt.datetime(9999, 12, 31, 23, 59, 59, 999999))
    if count < low:
        eras = -((low - count + ERA_US - 1) // ERA_US)
    elif count > high:
        eras = (count - high + ERA_US - 1) // ERA_US
    text = (J2000 + dt.timedelta(microseconds=count - eras * ERA_US)).isoformat(timespec="microseconds")
    year, rest = text.split("-", 1)
    year = int(year) + 400 * eras
    return (f"-{-year:04d}" if year < 0 else f"{year:04d}") + "-" + rest


def exact_seconds(us):
    """A double s whose product s * 1e6 is exactly the integer `us` (so add_seconds adds exactly us)."""
    s = us / 1e6
    for _ in range(64):
        product = s * 1e6
        if product == us:
            return s
        s = math.nextafter(s, math.inf if product < us else -math.inf)
    raise AssertionError(f"no exact seconds value for {us}")


def at(count):
    """The epoch with this count: parsed text plus an exactly representable shift."""
    shift = (count >> 58) << 58  # a multiple of 2^58, so a double holds it exactly
    base = count - shift  # 0 <= base < 2^58: years 2000 to about 11100
    e = Epoch.from_iso(reference_iso(base))
    return e.add_seconds(exact_seconds(shift)) if shift else e


# ---------------------------------------------------------------------------
# Calendar, ISO text and the microsecond count


CALENDAR_TABLE = [
    dt.datetime(1, 1, 1),
    dt.datetime(1, 12, 31, 23, 59, 59, 999999),
    dt.datetime(1582, 10, 4, 12),
    dt.datetime(1582, 10, 15, 0, 0, 0, 1),
    dt.datetime(1900, 2, 28, 23, 59, 59, 999999),
    dt.datetime(1900, 3, 1),
    dt.datetime(1969, 12, 31, 23, 59, 59, 999999),
    dt.datetime(1970, 1, 1),
    dt.datetime(1999, 12, 31, 23, 59, 59, 999999),
    dt.datetime(2000, 1, 1, 0, 0, 0, 1),
    dt.datetime(2000, 2, 29, 12, 34, 56, 789012),
    dt.datetime(2000, 3, 1),
    dt.datetime(2024, 2, 29, 12),
    dt.datetime(2100, 2, 28, 6, 7, 8, 900000),
    dt.datetime(9999, 12, 31, 23, 59, 59, 999999),
]


@pytest.mark.parametrize("d", CALENDAR_TABLE, ids=str)
def test_calendar_and_iso_agree_with_datetime(d):
    count = count_of(d)
    text = d.isoformat(timespec="microseconds")
    e = Epoch.from_calendar(d.year, d.month, d.day, d.hour, d.minute, d.second,
                            d.microsecond // 1000, d.microsecond % 1000)
    assert e.microseconds_since_mjd2000 == count
    assert e.to_iso() == str(e) == text
    assert Epoch.from_iso(text) == e
    assert repr(e) == f"Epoch.from_iso('{text}')"


def test_random_counts_format_like_datetime_and_parse_back():
    rng = random.Random(20240229)
    low, high = count_of(dt.datetime(1, 1, 1)), count_of(dt.datetime(9999, 12, 31, 23, 59, 59, 999999))
    for _ in range(3000):
        count = rng.randint(low, high)
        text = (J2000 + dt.timedelta(microseconds=count)).isoformat(timespec="microseconds")
        e = Epoch.from_iso(text)
        assert e.microseconds_since_mjd2000 == count
        assert e.to_iso() == text


@pytest.mark.parametrize(
    "text, count",
    [
        # Hand-computed: year 0 is a leap year (366 days), year -1 has 365.
        ("0000-01-01", count_of(dt.datetime(1, 1, 1)) - 366 * DAY_US),
        ("0000-02-29", count_of(dt.datetime(1, 1, 1)) - (366 - 59) * DAY_US),
        ("-0001-01-01", count_of(dt.datetime(1, 1, 1)) - 731 * DAY_US),
        ("-0001-12-31T23:59:59.999999", count_of(dt.datetime(1, 1, 1)) - 366 * DAY_US - 1),
        ("-0004-02-29", count_of(dt.datetime(1, 1, 1)) - (366 + 365 + 365 + 365 + 366 - 59) * DAY_US),
        # Whole 400-year eras away from dates that datetime holds.
        ("-32767-01-01T00:00:00.000000", count_of(dt.datetime(33, 1, 1)) - 82 * ERA_US),
        ("32767-12-31T23:59:59.999999", count_of(dt.datetime(767, 12, 31, 23, 59, 59, 999999)) + 80 * ERA_US),
        ("12345-06-07T08:09:10.123000", count_of(dt.datetime(2345, 6, 7, 8, 9, 10, 123000)) + 25 * ERA_US),
        ("10000-01-01T00:00:00.000000", count_of(dt.datetime(2000, 1, 1)) + 20 * ERA_US),
    ],
)
def test_years_outside_datetime(text, count):
    e = Epoch.from_iso(text)
    assert e.microseconds_since_mjd2000 == count
    assert e.to_iso().startswith(text.split("T")[0])
    assert Epoch.from_iso(e.to_iso()) == e
    date = text.split("T")[0]
    sign = -1 if date.startswith("-") else 1
    year, month, day = (int(x) for x in date.lstrip("-").split("-"))
    assert Epoch.from_calendar(sign * year, month, day) == Epoch.from_iso(date)


def test_text_of_every_count_including_the_int64_extremes():
    # Hand check of the era-shifting reference: 2^63 - 1 us is 106,751,991 days and 14,454,775,807 us,
    # i.e. 730 eras (292,000 years) and 101,181 days after 2000-01-01 (2277-01-09), at 04:00:54.775807;
    # -2^63 us is -106,751,992 days plus 71,945,224,192 us: 731 eras before 2122-12-22, at 19:59:05.224192.
    assert reference_iso(INT64_MAX) == "294277-01-09T04:00:54.775807"
    assert reference_iso(INT64_MIN) == "-290278-12-22T19:59:05.224192"
    counts = [INT64_MIN, INT64_MIN + 1, INT64_MAX - 1, INT64_MAX, -(2**62), 2**62 + 12345]
    for limit in ("-32767-01-01", "32767-12-31T23:59:59.999999"):
        c = Epoch.from_iso(limit).microseconds_since_mjd2000
        counts += [c - 1, c + 1]
    for c in counts:
        e = at(c)
        assert e.microseconds_since_mjd2000 == c
        assert e.to_iso() == str(e) == reference_iso(c)
        assert repr(e) == f"Epoch.from_iso('{reference_iso(c)}')"
    # Texts beyond the parsable years are refused by from_iso with the year error.
    with pytest.raises(ValueError, match="^invalid year: must be in -32767..=32767$"):
        Epoch.from_iso(reference_iso(counts[-1])[:-7])


def test_boundaries_round_trip_to_the_microsecond():
    anchors = ["2000-01-01", "1999-12-31T23:59:59", "1970-01-01", "2024-02-29T23:59:59", "2024-03-01",
               "0001-01-01", "0000-03-01", "-0001-12-31T23:59:59", "9999-12-31T23:59:59", "32767-12-31"]
    for anchor in anchors:
        base = Epoch.from_iso(anchor).microseconds_since_mjd2000
        for delta in (-1_000_001, -1_000_000, -999_999, -1000, -1, 0, 1, 999, 1000, 999_999, 1_000_000,
                      DAY_US - 1, DAY_US):
            count = base + delta
            text = reference_iso(count)
            if abs(int(text[:text.index("-", 1)])) > 32767:
                continue
            e = Epoch.from_iso(text)
            assert e.microseconds_since_mjd2000 == count
            assert e.to_iso() == text


# ---------------------------------------------------------------------------
# ISO parsing rules


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2024-02", "2024-02-01T00:00:00.000000"),
        ("2024-02-29", "2024-02-29T00:00:00.000000"),
        ("2024-02-29T12", "2024-02-29T12:00:00.000000"),
        ("2024-02-29T12:00", "2024-02-29T12:00:00.000000"),
        ("2024-02-29T12:34:56", "2024-02-29T12:34:56.000000"),
        ("2024-02-29T12:34:56.5", "2024-02-29T12:34:56.500000"),
        ("2024-02-29T12:34:56.05", "2024-02-29T12:34:56.050000"),
        ("2024-02-29T12:34:56.000001", "2024-02-29T12:34:56.000001"),
        ("2024-02-29T12:34:56.123456", "2024-02-29T12:34:56.123456"),
        ("0000-02-29", "0000-02-29T00:00:00.000000"),
        ("2000-02-29", "2000-02-29T00:00:00.000000"),
        ("02024-01-01", "2024-01-01T00:00:00.000000"),
        ("-0000-01-01", "0000-01-01T00:00:00.000000"),
        ("-32767-01-01T00:00:00.000000", "-32767-01-01T00:00:00.000000"),
    ],
)
def test_iso_accepted_forms(text, expected):
    assert Epoch.from_iso(text).to_iso() == expected


MALFORMED_ISO = [
    "", "-", "2024", "24-01-01", "2024-1-01", "2024-01-1", "2024-01-01T1", "2024-01-01T12:0",
    "2024-01-01T12:00:0", "2024-01-01T12:00:00.", "2024-01-01T12:00:00Z", "2024-01-01T12:00:00+00:00",
    "2024-01-01T12:00:00.1234567", "2024-01-01 12:00", " 2024-01-01", "2024-01-01 ", "2024-01-01t12",
    "+2024-01-01", "123456-01-01", "123-01-01", "--2024-01-01", "2024/01/01", "2024-01/01", "2024-01-01T12-00",
    "2024-01-01T12:00-00", "2024-01-01T12:00:00,5", "2024-01-01T12:00:00.5x", "2024-0a-01", "2024-01-01T1a",
    "2o24-01-01", "２０２４-01-01", "2024-01-01T12:00:00.５", "2024-01-01T12:00:00.\u00b5", "2024-\u00e9",
    "2024-01-01T", "2024-01-01T12:", "2024-01-01T12:00:", "2024-01-01\x00", "2024-01-01T12:00:00.-1",
    "2024-01-01T12:00:00.+5", "-2024-1-01", "2024-01-01T12:00:00.12345 ", "2024-01-01T12:00:00.\ud800",
]


@pytest.mark.parametrize("text", MALFORMED_ISO)
def test_malformed_iso_is_refused(text):
    with pytest.raises(ValueError) as info:
        Epoch.from_iso(text)
    assert str(info.value) == ISO_MESSAGE


@pytest.mark.parametrize(
    "text, message",
    [
        ("2023-02-29", "invalid day: must be in 1..=28 for the selected month"),
        ("1900-02-29", "invalid day: must be in 1..=28 for the selected month"),
        ("2024-02-30", "invalid day: must be in 1..=29 for the selected month"),
        ("2024-04-31", "invalid day: must be in 1..=30 for the selected month"),
        ("2024-01-00", "invalid day: must be in 1..=31 for the selected month"),
        ("2024-00-01", "invalid month: must be in 1..=12"),
        ("2024-13-01", "invalid month: must be in 1..=12"),
        ("2024-01-01T24", "invalid hour: must be in 0..=23"),
        ("2024-01-01T23:60", "invalid minute: must be in 0..=59"),
        ("2024-12-31T23:59:60", "invalid second: must be in 0..=59"),
        ("99999-01-01", "invalid year: must be in -32767..=32767"),
        ("32768-01-01", "invalid year: must be in -32767..=32767"),
        ("-32768-12-31", "invalid year: must be in -32767..=32767"),
        # The first failing field wins.
        ("99999-13-32T99", "invalid year: must be in -32767..=32767"),
        ("2024-13-32T99", "invalid month: must be in 1..=12"),
    ],
)
def test_iso_field_ranges(text, message):
    with pytest.raises(ValueError) as info:
        Epoch.from_iso(text)
    assert str(info.value) == message


def test_iso_text_must_be_a_str():
    with pytest.raises(TypeError) as info:
        Epoch.from_iso(b"2024-01-01")
    assert "while processing 'text'" in info.value.__notes__


# ---------------------------------------------------------------------------
# from_calendar


def test_from_calendar_defaults_and_keywords():
    e = Epoch.from_calendar(2024, 2, 29)
    assert e.to_iso() == "2024-02-29T00:00:00.000000"
    e = Epoch.from_calendar(year=2024, month=2, day=29, hour=1, minute=2, second=3, millisecond=4,
                            microsecond=5)
    assert e.to_iso() == "2024-02-29T01:02:03.004005"
    assert Epoch.from_calendar(2024, 1, 1, microsecond=7).microseconds_since_mjd2000 % 1000 == 7
    assert Epoch.from_calendar(np.int64(2024), True, 1) == Epoch.from_iso("2024-01-01")


@pytest.mark.parametrize(
    "args, kwargs, message",
    [
        ((2024, 2, 30), {}, "invalid day: must be in 1..=29 for the selected month"),
        ((2023, 2, 29), {}, "invalid day: must be in 1..=28 for the selected month"),
        ((2024, 1, 1, 24), {}, "invalid hour: must be in 0..=23"),
        ((2024, 1, 1), {"minute": 60}, "invalid minute: must be in 0..=59"),
        ((2024, 1, 1), {"second": 60}, "invalid second: must be in 0..=59"),
        ((2024, 1, 1), {"millisecond": 1000}, "invalid millisecond: must be in 0..=999"),
        ((2024, 1, 1), {"microsecond": 1000}, "invalid microsecond: must be in 0..=999"),
        ((32768, 1, 1), {}, "invalid year: must be in -32767..=32767"),
        ((-32768, 1, 1), {}, "invalid year: must be in -32767..=32767"),
        ((-2**31, 1, 1), {}, "invalid year: must be in -32767..=32767"),
        ((2024, 0, 1), {}, "invalid month: must be in 1..=12"),
        ((2024, 2**32 - 1, 1), {}, "invalid month: must be in 1..=12"),
        ((2024, 1, 0), {}, "invalid day: must be in 1..=31 for the selected month"),
        # Validation follows argument order.
        ((2024, 13, 40, 99), {"microsecond": 5000}, "invalid month: must be in 1..=12"),
        ((2024, 2, 29, 24), {"second": 60}, "invalid hour: must be in 0..=23"),
    ],
)
def test_from_calendar_range_errors(args, kwargs, message):
    with pytest.raises(ValueError) as info:
        Epoch.from_calendar(*args, **kwargs)
    assert str(info.value) == message


@pytest.mark.parametrize(
    "args, kwargs, exc, parameter",
    [
        ((2024, -1, 1), {}, OverflowError, "month"),
        ((2**31, 1, 1), {}, OverflowError, "year"),
        ((-(2**31) - 1, 1, 1), {}, OverflowError, "year"),
        ((2024, 1, 2**32), {}, OverflowError, "day"),
        ((2024, 1, 1), {"microsecond": -1}, OverflowError, "microsecond"),
        ((2024.0, 1, 1), {}, TypeError, "year"),
        ((2024, 1, 1.0), {}, TypeError, "day"),
        # Every conversion happens before any range check.
        ((99999, 13, -1), {}, OverflowError, "day"),
    ],
)
def test_from_calendar_conversion_errors(args, kwargs, exc, parameter):
    with pytest.raises(exc) as info:
        Epoch.from_calendar(*args, **kwargs)
    assert f"while processing '{parameter}'" in info.value.__notes__
    if exc is OverflowError:
        assert str(info.value) == "out of range integral type conversion attempted"


# ---------------------------------------------------------------------------
# Day counts


def test_default_epoch_and_scale_origins():
    e = Epoch()
    assert e.microseconds_since_mjd2000 == 0
    assert e.mjd2000 == 0.0 and e.mjd == 51544.0 and e.jd == 2451544.5
    assert e.to_iso() == "2000-01-01T00:00:00.000000"
    assert Epoch(0.0, "jd").to_iso() == "-4713-11-24T12:00:00.000000"
    assert Epoch(0.0, "mjd").to_iso() == "1858-11-17T00:00:00.000000"
    assert Epoch(51544.0, "mjd") == Epoch() == Epoch(2451544.5, "jd") == Epoch(value=0, scale="mjd2000")
    assert Epoch(-1e-12).microseconds_since_mjd2000 == 0
    assert Epoch(1.5).to_iso() == "2000-01-02T12:00:00.000000"


def truncated_count(value, origin_us):
    # The product is one correctly rounded binary64 multiply, as in Python.
    return int(value * 8.64e10) - origin_us


ORIGINS = {"mjd2000": 0, "mjd": 4_453_401_600_000_000, "jd": 211_813_444_800_000_000}


def test_day_counts_round_trip():
    rng = random.Random(7)
    counts = [rng.randint(-(2**52), 2**52) for _ in range(2000)] + [0, 1, -1, 12345, -12345]
    counts += [rng.randint(INT64_MIN, INT64_MAX) for _ in range(200)]
    for count in counts:
        e = at(count)
        for scale, value in (("mjd2000", e.mjd2000), ("mjd", e.mjd), ("jd", e.jd)):
            x = value * 8.64e10
            if not -(2.0**63) <= x < 2.0**63 or int(x) - ORIGINS[scale] < INT64_MIN:
                # Near the top of the range the jd and mjd day counts exceed 2^63 microseconds.
                with pytest.raises(ValueError, match=f"^invalid {scale}: day count is outside"):
                    Epoch(value, scale)
                continue
            back = Epoch(value, scale).microseconds_since_mjd2000
            assert back == truncated_count(value, ORIGINS[scale])
            # The error is at most the double spacing of the day count plus truncation.
            spacing_us = max(math.ulp(value), math.ulp(e.mjd2000)) * 8.64e10
            assert abs(back - count) <= 2 * spacing_us + 1
        if abs(count) < 2**40:  # MJD2000 resolves far below a microsecond here
            assert abs(Epoch(e.mjd2000).microseconds_since_mjd2000 - count) <= 1
    # Day counts whose microsecond product is an exact double come back exactly.
    for days in (0.5, 0.25, -0.75, 1 / 1024, 10_000.125, -36_525.5, 1e-5, -2.5e-4):
        us = days * DAY_US
        assert Epoch(days).microseconds_since_mjd2000 == int(us)
        if days * 1024 == int(days * 1024):  # binary fractions: exact in mjd too
            assert Epoch(days + 51544.0, "mjd").microseconds_since_mjd2000 == us
        if days * 8 == int(days * 8):  # multiples of 1/8 day stay exact next to the jd origin
            assert Epoch(days + 2451544.5, "jd").microseconds_since_mjd2000 == us


def test_properties_are_the_scaled_count():
    for count in (0, 1, -1, 86_399_999_999, 757_425_600_500_000, 2**53 + 1, INT64_MAX, INT64_MIN):
        e = at(count)
        assert e.microseconds_since_mjd2000 == count
        assert isinstance(e.microseconds_since_mjd2000, int)
        assert e.mjd2000 == float(count) / 8.64e10
        assert e.mjd == float(count) / 8.64e10 + 51544.0
        assert e.jd == float(count) / 8.64e10 + 2451544.5


@pytest.mark.parametrize(
    "args, message",
    [
        ((1.0, "MJD"), "scale must be 'mjd2000', 'mjd', or 'jd'"),
        ((float("nan"), "bad"), "scale must be 'mjd2000', 'mjd', or 'jd'"),
        ((0.0, ""), "scale must be 'mjd2000', 'mjd', or 'jd'"),
        ((float("nan"),), "mjd2000 must be finite"),
        ((float("inf"), "mjd"), "mjd must be finite"),
        ((float("-inf"), "jd"), "jd must be finite"),
        ((1e9,), "invalid mjd2000: day count is outside the representable epoch range"),
        ((-1e9, "jd"), "invalid jd: day count is outside the representable epoch range"),
        ((1e300, "mjd"), "invalid mjd: day count is outside the representable epoch range"),
        # In range before the origin moves, out of range after it.
        ((-106_751_991.0, "jd"), "invalid jd: day count is outside the representable epoch range"),
    ],
)
def test_constructor_errors(args, message):
    with pytest.raises(ValueError) as info:
        Epoch(*args)
    assert str(info.value) == message


def edge_day_count(limit, direction):
    """The last double v (moving from 0 toward `limit`) whose product v * 8.64e10 stays in [-2^63, 2^63)."""
    v = limit / 8.64e10
    inside = lambda x: -(2.0**63) <= x * 8.64e10 < 2.0**63
    while not inside(v):
        v = math.nextafter(v, -direction * math.inf)
    while inside(math.nextafter(v, direction * math.inf)):
        v = math.nextafter(v, direction * math.inf)
    return v, math.nextafter(v, direction * math.inf)


def test_constructor_limits_and_argument_conversion():
    range_error = "invalid {}: day count is outside the representable epoch range"
    for limit, direction in ((2.0**63, 1), (-(2.0**63), -1)):
        last, beyond = edge_day_count(limit, direction)
        assert Epoch(last).microseconds_since_mjd2000 == int(last * 8.64e10)
        assert abs(Epoch(last).microseconds_since_mjd2000 - limit) <= 2**11
        with pytest.raises(ValueError, match="^" + range_error.format("mjd2000") + "$"):
            Epoch(beyond)
    # The jd and mjd origins move the lower limit: the product fits but the shifted count does not.
    for scale in ("jd", "mjd"):
        low, _ = edge_day_count(-(2.0**63), -1)
        with pytest.raises(ValueError, match="^" + range_error.format(scale) + "$"):
            Epoch(low, scale)
        lowest = (INT64_MIN + ORIGINS[scale]) / 8.64e10
        while int(lowest * 8.64e10) < INT64_MIN + ORIGINS[scale]:
            lowest = math.nextafter(lowest, 0.0)
        assert Epoch(lowest, scale).microseconds_since_mjd2000 == int(lowest * 8.64e10) - ORIGINS[scale]
    # The upper limit is not shifted past the top by the (positive) origins.
    high, _ = edge_day_count(2.0**63, 1)
    assert Epoch(high, "jd").microseconds_since_mjd2000 == int(high * 8.64e10) - ORIGINS["jd"]

    with pytest.raises(TypeError) as info:
        Epoch("1.0")
    assert "while processing 'value'" in info.value.__notes__
    with pytest.raises(TypeError) as info:
        Epoch(1.0, 3)
    assert "while processing 'scale'" in info.value.__notes__
    with pytest.raises(TypeError) as info:  # conversions come before the scale check
        Epoch("1.0", "bad")
    assert "while processing 'value'" in info.value.__notes__
    with pytest.raises(TypeError,
                       match=r"^Epoch\.__new__\(\) takes from 0 to 2 positional arguments but 3 were given$"):
        Epoch(1.0, "mjd", 3)
    assert Epoch(np.float64(1.5)) == Epoch(1.5) == Epoch(3).sub_days(1.5) == Epoch(scale="mjd2000", value=1.5)


@pytest.mark.parametrize(
    "name, value, expected",
    [
        ("jd_to_mjd", 2451544.5, 51544.0),
        ("mjd_to_jd", 51544.0, 2451544.5),
        ("jd_to_mjd2000", 2451544.5, 0.0),
        ("mjd2000_to_jd", 0.0, 2451544.5),
        ("mjd2000_to_mjd", 0.0, 51544.0),
        ("mjd_to_mjd2000", 51544.0, 0.0),
        ("jd_to_mjd", 2400000.5, 0.0),
        ("mjd2000_to_mjd", -51544.0, 0.0),
        ("jd_to_mjd2000", 0.0, -2451544.5),
    ],
)
def test_day_count_functions(name, value, expected):
    assert getattr(native, name)(value) == expected


def test_day_count_functions_are_one_exact_operation():
    offsets = {
        "jd_to_mjd": -2400000.5, "mjd_to_jd": 2400000.5, "jd_to_mjd2000": -2451544.5,
        "mjd2000_to_jd": 2451544.5, "mjd2000_to_mjd": 51544.0, "mjd_to_mjd2000": -51544.0,
    }
    rng = random.Random(3)
    values = [rng.uniform(-1e7, 1e7) for _ in range(200)] + [1e308, -1e308, 5e-324, 0.1]
    for name, offset in offsets.items():
        f = getattr(native, name)
        for v in values:
            assert f(v) == v + offset
        assert f(value=1) == 1 + offset
    # Agreement with the Epoch properties.
    e = Epoch.from_iso("2024-02-29T12:00")
    assert native.mjd2000_to_mjd(e.mjd2000) == e.mjd
    assert native.mjd2000_to_jd(e.mjd2000) == e.jd


@pytest.mark.parametrize(
    "name, label",
    [
        ("jd_to_mjd", "julian_date"), ("mjd_to_jd", "modified_julian_date"), ("jd_to_mjd2000", "julian_date"),
        ("mjd2000_to_jd", "mjd2000"), ("mjd2000_to_mjd", "mjd2000"), ("mjd_to_mjd2000", "modified_julian_date"),
    ],
)
def test_day_count_function_errors(name, label):
    f = getattr(native, name)
    for bad in (float("inf"), float("-inf"), float("nan")):
        with pytest.raises(ValueError) as info:
            f(bad)
        assert str(info.value) == f"{label} must be finite"
    with pytest.raises(TypeError) as info:
        f("1.0")
    assert "while processing 'value'" in info.value.__notes__
    assert str(inspect.signature(f)) == "(value)"


# ---------------------------------------------------------------------------
# Arithmetic


def test_day_and_second_arithmetic():
    e = Epoch.from_iso("2024-02-28T12:00")
    assert e.add_days(1).to_iso() == "2024-02-29T12:00:00.000000"
    assert e.add_days(1.5).to_iso() == "2024-03-01T00:00:00.000000"
    assert e.sub_days(365).to_iso() == "2023-02-28T12:00:00.000000"
    assert e.add_days(-1) == e.sub_days(1) == e - 1 == e + (-1)
    assert e + 2 == e.add_days(days=2)
    assert e.add_seconds(1.5).microseconds_since_mjd2000 == e.microseconds_since_mjd2000 + 1_500_000
    assert e.add_seconds(1e-7) == e
    assert e.add_seconds(-1e-7) == e  # truncation toward zero
    assert e.add_seconds(seconds=-0.000001).to_iso() == "2024-02-28T11:59:59.999999"
    assert e.add_days(1 / 8.64e10 * 0.5) == e
    assert e.seconds_since(e) == 0.0
    assert e.add_days(2).seconds_since(e) == 172800.0
    assert e.seconds_since(other=e.add_seconds(0.25)) == -0.25
    assert isinstance(e + np.float64(1.0), Epoch)
    assert e + True == e.add_days(1)


@pytest.mark.parametrize(
    "call, exc, message",
    [
        (lambda e: e.add_days(float("inf")), ValueError, "days must be finite"),
        (lambda e: e.sub_days(float("nan")), ValueError, "days must be finite"),
        (lambda e: e.add_seconds(float("-inf")), ValueError, "seconds must be finite"),
        (lambda e: e + float("nan"), ValueError, "days must be finite"),
        (lambda e: e.add_days(2e8), ValueError, DURATION_RANGE),
        (lambda e: e.sub_days(-2e8), ValueError, DURATION_RANGE),
        (lambda e: e - 2e8, ValueError, DURATION_RANGE),
        (lambda e: e.add_seconds(1e13), ValueError,
         "invalid seconds: duration is outside the signed microsecond range"),
        (lambda e: e.add_seconds(2**63 / 1e6), ValueError,
         "invalid seconds: duration is outside the signed microsecond range"),
        (lambda e: e.add_days(1e8), ValueError, EPOCH_RANGE),
        (lambda e: e.add_days(-1e8).sub_days(1e8), ValueError, EPOCH_RANGE),
        (lambda e: e + 1e8, ValueError, EPOCH_RANGE),
        (lambda e: e.sub_days(1e8) - 1e8, ValueError, EPOCH_RANGE),
    ],
)
def test_arithmetic_errors(call, exc, message):
    e = Epoch(5e7)
    with pytest.raises(exc) as info:
        call(e)
    assert str(info.value) == message


def test_arithmetic_at_the_ends_of_the_range():
    last, first = at(INT64_MAX), at(INT64_MIN)
    for step in (lambda x: x.add_days(1), lambda x: x.add_seconds(1e-6), lambda x: x + 1,
                 lambda x: x.sub_days(-1)):
        with pytest.raises(ValueError) as info:
            step(last)
        assert str(info.value) == EPOCH_RANGE
    for step in (lambda x: x.sub_days(1), lambda x: x.add_seconds(-1e-6), lambda x: x - 1,
                 lambda x: x.add_days(-1)):
        with pytest.raises(ValueError) as info:
            step(first)
        assert str(info.value) == EPOCH_RANGE
    assert last.add_seconds(-1e-6).microseconds_since_mjd2000 == INT64_MAX - 1
    assert first.add_seconds(1e-6).microseconds_since_mjd2000 == INT64_MIN + 1
    # The widest duration, exactly -2^63 microseconds, subtracted from -1 reaches the top exactly.
    widest = -(2.0**63) / 8.64e10
    assert widest * 8.64e10 == -(2.0**63)
    assert at(-1).sub_days(widest).microseconds_since_mjd2000 == INT64_MAX
    assert at(0).add_days(widest).microseconds_since_mjd2000 == INT64_MIN
    with pytest.raises(ValueError, match="^" + EPOCH_RANGE + "$"):
        at(0).sub_days(widest)
    # Differences that do not fit in 64 bits are range errors, not wrapped values.
    with pytest.raises(ValueError, match="^" + EPOCH_RANGE + "$"):
        last.seconds_since(first)
    with pytest.raises(ValueError, match="^" + EPOCH_RANGE + "$"):
        first.seconds_since(at(1))
    assert last.seconds_since(Epoch()) == float(INT64_MAX) / 1e6
    assert first.seconds_since(at(-1)) == float(INT64_MIN + 1) / 1e6


def test_seconds_since_requires_an_epoch():
    with pytest.raises(TypeError) as info:
        Epoch().seconds_since(0.0)
    assert str(info.value) == "'float' object is not an instance of 'Epoch'"
    assert "while processing 'other'" in info.value.__notes__


def test_number_slots_only_take_epoch_plus_number():
    e = Epoch.from_iso("2024-01-01")
    calls = (lambda: e - e, lambda: 1 + e, lambda: e + "1", lambda: e + e, lambda: "1" - e,
             lambda: e - None, lambda: e + 10**400)
    for call in calls:
        with pytest.raises(TypeError):
            call()


# ---------------------------------------------------------------------------
# Comparison and hashing


def test_comparisons_follow_the_count():
    a, b = Epoch.from_iso("-0001-12-31T23:59:59.999999"), Epoch.from_iso("0000-01-01")
    assert a < b and a <= b and b > a and b >= a and a != b and not a == b
    assert sorted([b, a, Epoch(), b]) == [a, b, b, Epoch()]
    assert (Epoch() == 5) is False and (Epoch() != 5) is True
    assert Epoch() != "2000-01-01T00:00:00.000000"
    for op in (lambda: Epoch() < 5, lambda: Epoch() >= None, lambda: 0.0 > Epoch()):
        with pytest.raises(TypeError):
            op()


def test_hash():
    minus_one = Epoch().add_seconds(-1e-6)
    minus_two = Epoch().add_seconds(-2e-6)
    assert hash(Epoch()) == 0
    assert hash(minus_one) == hash(minus_two) == -2
    for text in ("2024-02-29T12:00:00.000001", "-32767-01-01", "1999-12-31T23:59:59.999997"):
        e = Epoch.from_iso(text)
        assert hash(e) == e.microseconds_since_mjd2000
        assert hash(e) == hash(Epoch.from_iso(e.to_iso()))
    assert len({Epoch(), Epoch(0.0, "mjd2000"), Epoch(51544.0, "mjd"), minus_one}) == 2


# ---------------------------------------------------------------------------
# The class itself


def test_class_interface():
    assert str(inspect.signature(Epoch)) == "(value=0.0, scale='mjd2000')"
    signatures = {
        "from_iso": "(text)",
        "from_calendar": "(year, month, day, hour=0, minute=0, second=0, millisecond=0, microsecond=0)",
        "now": "()",
        "to_iso": "()",
        "add_days": "(days)",
        "sub_days": "(days)",
        "add_seconds": "(seconds)",
        "seconds_since": "(other)",
    }
    e = Epoch()
    for name, sig in signatures.items():
        assert str(inspect.signature(getattr(e, name))) == sig
    docs = {
        "mjd2000": "Modified Julian Date 2000, in days.",
        "mjd": "Modified Julian Date, in days.",
        "jd": "Julian Date, in days.",
        "microseconds_since_mjd2000": "Signed internal microseconds from 2000-01-01T00:00:00.",
    }
    for name, doc in docs.items():
        assert vars(Epoch)[name].__doc__ == doc
        with pytest.raises(AttributeError):
            setattr(e, name, 1)
    assert Epoch.from_iso.__doc__ == "Parse a cropped ISO calendar string, including extended signed years."
    assert Epoch.seconds_since.__doc__ == "Return `self - other` in seconds."
    assert isinstance(vars(Epoch)["now"], staticmethod) and Epoch().now().__class__ is Epoch
    with pytest.raises(TypeError):
        type("MyEpoch", (Epoch,), {})
    with pytest.raises(AttributeError):
        e.anything = 1


@pytest.mark.parametrize(
    "owner, name, doc",
    [
        (Epoch, "from_iso", "Parse a cropped ISO calendar string, including extended signed years."),
        (Epoch, "from_calendar", "Construct an epoch from validated calendar components."),
        (Epoch, "now", "Return an epoch sampled from the current system clock."),
        (Epoch, "to_iso", "Return the canonical six-fractional-digit ISO representation."),
        (Epoch, "add_days", "Return a new epoch offset by a finite number of days."),
        (Epoch, "sub_days", "Return a new epoch offset backwards by a finite number of days."),
        (Epoch, "add_seconds", "Return a new epoch offset by a finite number of seconds."),
        (native, "jd_to_mjd", "Convert Julian date to modified Julian date, in days."),
        (native, "mjd_to_jd", "Convert modified Julian date to Julian date, in days."),
        (native, "jd_to_mjd2000", "Convert Julian date to MJD2000, in days."),
        (native, "mjd2000_to_jd", "Convert MJD2000 to Julian date, in days."),
        (native, "mjd2000_to_mjd", "Convert MJD2000 to modified Julian date, in days."),
        (native, "mjd_to_mjd2000", "Convert modified Julian date to MJD2000, in days."),
    ],
)
def test_docstrings(owner, name, doc):
    assert getattr(owner, name).__doc__ == doc


def test_now_reads_the_realtime_clock():
    before = time.time_ns() // 1000 - 946_684_800_000_000
    e = Epoch.now()
    after = time.time_ns() // 1000 - 946_684_800_000_000
    assert before <= e.microseconds_since_mjd2000 <= after
    assert isinstance(e, Epoch)
