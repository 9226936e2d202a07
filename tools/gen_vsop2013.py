#!/usr/bin/env python3
"""Write the embedded VSOP2013 coefficient block (data/vsop2013.bin).

Reads the VSOP2013 term tables (all terms with amplitude >= 1e-9, one text file per
body plus groups.txt, in the directory given as first argument) and writes one little-endian block:

    header  : magic "OVVSOP13", u32 version 1, f64 amplitude cut 1e-9, u32 series count 54
    group   : u8 body, u8 variable, u8 power, u8 0, u32 term count
    term    : i8 x 9 (arguments 1-9), i8 x 3 (arguments 15-17), i16 x 4 (arguments 10-13),
              i32 (argument 14), f64 S, f64 C

Groups follow groups.txt (increasing body, variable, power, empty groups included); the
terms of a group keep the order of the input file. The build never runs this script; it
only embeds the committed output.

    python3 tools/gen_vsop2013.py [SOURCE_DIR] [OUTPUT_FILE]
"""
import hashlib
import math
import os
import struct
import sys

BODIES = ["mercury", "venus", "earth_moon", "mars", "jupiter", "saturn", "uranus", "neptune", "pluto"]
MAGIC = b"OVVSOP13"
VERSION = 1
CUT = 1e-9
GROUP = struct.Struct("<BBBBI")
TERM = struct.Struct("<9b3b4hidd")
# Digests of the input tables this block was made from.
SHA256 = {
    "groups.txt": "4cd6f53d8dd67b4db1c6ccf124762bf50ec33186328437acb8ecc9d2c09af22a",
    "vsop2013_p1_mercury.txt": "6db9d722f228de474e944dbb92daa8f76db6e5f06d3bc05e921d5a94812ad328",
    "vsop2013_p2_venus.txt": "ffe4341acdbd5be1d926352513b36516ffc16e4f34317aad5d33c4a391e0e7ae",
    "vsop2013_p3_earth_moon.txt": "316d45600ed1a7d5ef94bd57dec397ceba888ea675764f16c6bc5e29e197c09a",
    "vsop2013_p4_mars.txt": "aabbd6e84efefe0ec6d3d28c57d2352df2e3eb973d752959c765c8a27f8990b1",
    "vsop2013_p5_jupiter.txt": "d1e4920caf8ec7b9dfa2744621d7826b9b556d7b0c21d03b202c10692bbc261e",
    "vsop2013_p6_saturn.txt": "4e4a969bd66f0266821ae225608b025a2bb22edcdf46b46c9dee7fdd57774b66",
    "vsop2013_p7_uranus.txt": "a7005d448fd02b7f85877f7d340277a609748a68307478f59fc8077ae6015989",
    "vsop2013_p8_neptune.txt": "24c14897194774417c675cf91c1f68c2a270d6b2d6092f26f08d292fbaa4fac3",
    "vsop2013_p9_pluto.txt": "f2d3579938ad6d10f1e332e6a056162516009d9afc578656491fe5ab66482800",
}


def fail(message):
    sys.exit("gen_vsop2013: " + message)


def read_text(source, name):
    with open(os.path.join(source, name), "rb") as handle:
        raw = handle.read()
    if hashlib.sha256(raw).hexdigest() != SHA256[name]:
        fail(f"{name}: unexpected SHA-256 digest")
    return raw.decode("ascii").splitlines()


def read_groups(source):
    groups = []
    for number, line in enumerate(read_text(source, "groups.txt"), 1):
        body, variable, power, count = (int(f) for f in line.split())
        if not (1 <= body <= 9 and 1 <= variable <= 6 and 0 <= power <= 255 and count >= 0):
            fail(f"groups.txt:{number}: field out of range")
        groups.append((body, variable, power, count))
    keys = [g[:3] for g in groups]
    if keys != sorted(set(keys)):
        fail("groups.txt: groups are not in strictly increasing (body, variable, power) order")
    series = sorted({g[:2] for g in groups})
    if series != [(b, v) for b in range(1, 10) for v in range(1, 7)]:
        fail("groups.txt: every body needs all six variables")
    for body, variable in series:
        powers = [g[2] for g in groups if g[:2] == (body, variable)]
        if powers != list(range(len(powers))):
            fail(f"groups.txt: powers of body {body} variable {variable} are not 0..n")
    return groups


def read_terms(source, body):
    """Terms of one body as {(variable, power): [(multipliers, S, C), ...]} in file order."""
    name = f"vsop2013_p{body}_{BODIES[body - 1]}.txt"
    terms = {}
    for number, line in enumerate(read_text(source, name), 1):
        fields = line.split(" ")
        if len(fields) != 22:
            fail(f"{name}:{number}: expected 22 fields")
        b, variable, power = (int(f) for f in fields[:3])
        if b != body:
            fail(f"{name}:{number}: body {b} in the file of body {body}")
        m = [int(f) for f in fields[3:20]]
        s, c = float(fields[20]), float(fields[21])
        if not (math.isfinite(s) and math.isfinite(c)) or math.hypot(s, c) < CUT:
            fail(f"{name}:{number}: coefficient not finite or below the amplitude cut")
        terms.setdefault((variable, power), []).append((m, s, c))
    return name, terms


def pack_term(m, s, c):
    for k, value in enumerate(m):
        bits = 8 if k < 9 or k >= 14 else 16 if k < 13 else 32
        if not -(2 ** (bits - 1)) <= value < 2 ** (bits - 1):
            fail(f"multiplier {value} of argument {k + 1} does not fit its field")
    return TERM.pack(*m[0:9], *m[14:17], *m[9:13], m[13], s, c)


def build(source):
    groups = read_groups(source)
    out = bytearray(MAGIC + struct.pack("<Id", VERSION, CUT) + struct.pack("<I", 54))
    for body in range(1, 10):
        name, terms = read_terms(source, body)
        for _, variable, power, count in (g for g in groups if g[0] == body):
            group_terms = terms.pop((variable, power), [])
            if len(group_terms) != count:
                fail(f"{name}: variable {variable} power {power} has {len(group_terms)} terms, "
                     f"groups.txt says {count}")
            amplitudes = [math.hypot(s, c) for _, s, c in group_terms]
            if any(x <= y for x, y in zip(amplitudes, amplitudes[1:])):
                fail(f"{name}: variable {variable} power {power} not in decreasing amplitude")
            out += GROUP.pack(body, variable, power, 0, count)
            for m, s, c in group_terms:
                out += pack_term(m, s, c)
        if terms:
            fail(f"{name}: terms outside the groups of groups.txt: {sorted(terms)}")
    return bytes(out)


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    if len(sys.argv) < 2:
        raise SystemExit("usage: gen_vsop2013.py VSOP2013_TABLES_DIR [OUTPUT]")
    source = sys.argv[1]
    target = sys.argv[2] if len(sys.argv) > 2 else os.path.join(root, "data", "vsop2013.bin")
    block = build(source)
    if len(block) != 24 + 592 * GROUP.size + 112270 * TERM.size:
        fail(f"unexpected block size {len(block)}")
    with open(target, "wb") as handle:
        handle.write(block)
    print(f"wrote {target}: {len(block)} bytes, sha256 {hashlib.sha256(block).hexdigest()}")


if __name__ == "__main__":
    main()
