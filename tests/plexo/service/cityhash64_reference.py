#!/usr/bin/env python3
"""A reference for the 64-bit hash behind a version set's codec id.

Written from the algorithm's description, apart from plexo/service's code, so
that the values CityHash64Test.cpp pins do not come from the code they check.
Run it with no arguments to print the inputs and values the test pins:

    python3 tests/plexo/service/cityhash64_reference.py
"""

MASK = (1 << 64) - 1

K0 = 0xC3A5C85C97CB3127
K1 = 0xB492B66FBE98F273
K2 = 0x9AE16A3B2F90404F
K3 = 0xC949D7C7509E6557
KMUL = 0x9DDFEA08EB382D69


def fetch64(data, at):
    return int.from_bytes(data[at:at + 8], "little")


def fetch32(data, at):
    return int.from_bytes(data[at:at + 4], "little")


def rotate(value, shift):
    if shift == 0:
        return value
    return ((value >> shift) | (value << (64 - shift))) & MASK


def shift_mix(value):
    return value ^ (value >> 47)


def hash128_to_64(low, high):
    a = ((low ^ high) * KMUL) & MASK
    a ^= a >> 47
    b = ((high ^ a) * KMUL) & MASK
    b ^= b >> 47
    return (b * KMUL) & MASK


def hash_len16(u, v):
    return hash128_to_64(u & MASK, v & MASK)


def hash_len0to16(s):
    n = len(s)
    if n > 8:
        a = fetch64(s, 0)
        b = fetch64(s, n - 8)
        # The rotation is by the length, never 0 here.
        return hash_len16(a, rotate((b + n) & MASK, n)) ^ b
    if n >= 4:
        a = fetch32(s, 0)
        return hash_len16(n + (a << 3), fetch32(s, n - 4))
    if n > 0:
        a, b, c = s[0], s[n >> 1], s[n - 1]
        y = (a + (b << 8)) & 0xFFFFFFFF
        z = (n + (c << 2)) & 0xFFFFFFFF
        return (shift_mix(((y * K2) ^ (z * K3)) & MASK) * K2) & MASK
    return K2


def hash_len17to32(s):
    n = len(s)
    a = (fetch64(s, 0) * K1) & MASK
    b = fetch64(s, 8)
    c = (fetch64(s, n - 8) * K2) & MASK
    d = (fetch64(s, n - 16) * K0) & MASK
    return hash_len16(rotate((a - b) & MASK, 43) + rotate(c, 30) + d,
                      a + rotate(b ^ K3, 20) - c + n)


def weak_hash_len32_with_seeds(s, at, a, b):
    w, x, y, z = (fetch64(s, at + i) for i in (0, 8, 16, 24))
    a = (a + w) & MASK
    b = rotate((b + a + z) & MASK, 21)
    c = a
    a = (a + x + y) & MASK
    b = (b + rotate(a, 44)) & MASK
    return (a + z) & MASK, (b + c) & MASK


def hash_len33to64(s):
    n = len(s)
    z = fetch64(s, 24)
    a = (fetch64(s, 0) + (n + fetch64(s, n - 16)) * K0) & MASK
    b = rotate((a + z) & MASK, 52)
    c = rotate(a, 37)
    a = (a + fetch64(s, 8)) & MASK
    c = (c + rotate(a, 7)) & MASK
    a = (a + fetch64(s, 16)) & MASK
    vf = (a + z) & MASK
    vs = (b + rotate(a, 31) + c) & MASK
    a = (fetch64(s, 16) + fetch64(s, n - 32)) & MASK
    z = fetch64(s, n - 8)
    b = rotate((a + z) & MASK, 52)
    c = rotate(a, 37)
    a = (a + fetch64(s, n - 24)) & MASK
    c = (c + rotate(a, 7)) & MASK
    a = (a + fetch64(s, n - 16)) & MASK
    wf = (a + z) & MASK
    ws = (b + rotate(a, 31) + c) & MASK
    r = shift_mix(((vf + ws) * K2 + (wf + vs) * K0) & MASK)
    return (shift_mix((r * K0 + vs) & MASK) * K2) & MASK


def city_hash64(s):
    n = len(s)
    if n <= 16:
        return hash_len0to16(s)
    if n <= 32:
        return hash_len17to32(s)
    if n <= 64:
        return hash_len33to64(s)

    # Longer inputs: the last 64 bytes seed 56 bytes of state (v, w, x, y,
    # z), then 64-byte chunks from the start.
    x = fetch64(s, 0)
    y = fetch64(s, n - 16) ^ K1
    z = fetch64(s, n - 56) ^ K0
    v = weak_hash_len32_with_seeds(s, n - 64, n, y)
    w = weak_hash_len32_with_seeds(s, n - 32, (n * K1) & MASK, K0)
    z = (z + shift_mix(v[1]) * K1) & MASK
    x = (rotate((z + x) & MASK, 39) * K1) & MASK
    y = (rotate(y, 33) * K1) & MASK

    at = 0
    left = (n - 1) & ~63
    while True:
        x = (rotate((x + y + v[0] + fetch64(s, at + 16)) & MASK, 37) * K1) & MASK
        y = (rotate((y + v[1] + fetch64(s, at + 48)) & MASK, 42) * K1) & MASK
        x ^= w[1]
        y ^= v[0]
        z = rotate(z ^ w[0], 33)
        v = weak_hash_len32_with_seeds(s, at, (v[1] * K1) & MASK, (x + w[0]) & MASK)
        w = weak_hash_len32_with_seeds(s, at + 32, (z + w[1]) & MASK, y)
        x, z = z, x
        at += 64
        left -= 64
        if left == 0:
            break
    return hash_len16(hash_len16(v[0], w[0]) + shift_mix(y) * K1 + z,
                      hash_len16(v[1], w[1]) + x)


def city_hash64_with_seeds(s, seed0, seed1):
    return hash_len16(city_hash64(s) - seed0, seed1)


def city_hash64_with_seed(s, seed):
    return city_hash64_with_seeds(s, K2, seed)


def pattern(length, seed=1):
    """The test's Pattern(): bytes of a linear congruential sequence."""
    out = bytearray()
    state = seed
    for _ in range(length):
        state = (state * 1103515245 + 12345) & 0xFFFFFFFF
        out.append((state >> 23) & 0xFF)
    return bytes(out)


LENGTHS = [0, 1, 2, 3, 4, 7, 8, 9, 15, 16, 17, 24, 31, 32, 33, 48, 63, 64, 65, 127, 128, 129, 200, 1000]
NAMES = [b"zeb.version.version1", b"ns.version.a-second-release-of-ns",
         b"ns.version.a-release-whose-name-runs-past-sixty-four-bytes.internal"]
SEEDS = [0, 1, 1234567, K2, MASK]


def main():
    assert city_hash64(b"") == K2
    assert city_hash64_with_seed(b"", 1234567) == 0x75106DB890237A4A
    assert city_hash64_with_seeds(b"", 1234567, K0) == 0x3FEAC5F636039766
    print("# Pattern(length): length, CityHash64")
    for length in LENGTHS:
        print("{%d, 0x%016xULL}," % (length, city_hash64(pattern(length))))
    print("# Pattern(length, 7) with seed: length, seed, CityHash64WithSeed")
    for length in (5, 20, 40, 100):
        for seed in SEEDS:
            print("{%d, 0x%016xULL, 0x%016xULL}," % (length, seed, city_hash64_with_seed(pattern(length, 7), seed)))
    print("# names: text (length), CityHash64, CityHash64WithSeed(seed 0)")
    for name in NAMES:
        print('{"%s", 0x%016xULL, 0x%016xULL}, // %d' % (name.decode(), city_hash64(name), city_hash64_with_seed(name, 0),
                                                        len(name)))


if __name__ == "__main__":
    main()
