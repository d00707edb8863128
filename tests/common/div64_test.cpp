// 64-bit division from 32-bit divides, held to a division done one bit at
// a time, which shares nothing with it or with the compiler's helpers.
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "common/div64.h"

#if defined(BAVU_DIV64_ABI)
extern "C" {
uint64_t __udivdi3(uint64_t n, uint64_t d);
uint64_t __umoddi3(uint64_t n, uint64_t d);
uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t *rem);
int64_t __divdi3(int64_t n, int64_t d);
int64_t __moddi3(int64_t n, int64_t d);
int64_t __divmoddi4(int64_t n, int64_t d, int64_t *rem);
}
#endif

namespace {

// Long division in base 2: shifts, comparisons and subtractions only.
uint64_t BitwiseDivMod(uint64_t n, uint64_t d, uint64_t *rem)
{
    uint64_t q = 0, r = 0;
    for (int bit = 63; bit >= 0; bit--) {
        const bool carry = (r >> 63) != 0; // r << 1 would lose a bit: r >= d then
        r = r << 1 | ((n >> bit) & 1);
        if (carry || r >= d) {
            r -= d;
            q |= uint64_t{1} << bit;
        }
    }
    *rem = r;
    return q;
}

struct Pair {
    uint64_t n, d;
};

// A fixed sequence (splitmix64), so that every run checks the same pairs.
uint64_t Next(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// Dividends and divisors around every width and word boundary, and random
// ones of every length, both sides cut to a random number of bits so that
// short divisors, long divisors and quotients near 2^32 all occur.
std::vector<Pair> Pairs()
{
    std::vector<uint64_t> edges = {1, 2, 3, 7, 10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    for (int bit = 32; bit < 64; bit++) {
        const uint64_t p = uint64_t{1} << bit;
        edges.insert(edges.end(), {p - 1, p, p + 1});
    }
    edges.insert(edges.end(), {0xFFFFFFFF00000000ull, 0xFFFFFFFFFFFFFFFEull, 0xFFFFFFFFFFFFFFFFull,
                               0x8000000000000001ull, 0x00000001FFFFFFFFull, 0xFFFFFFFF00000001ull});
    std::vector<Pair> pairs;
    for (uint64_t n : edges)
        for (uint64_t d : edges)
            pairs.push_back({n, d});
    for (uint64_t d : edges)
        pairs.push_back({0, d});
    uint64_t state = 19;
    for (int i = 0; i < 200000; i++) {
        const uint64_t n = Next(&state) >> (Next(&state) % 64);
        const uint64_t d = Next(&state) >> (Next(&state) % 64);
        if (d != 0)
            pairs.push_back({n, d});
        // A quotient just under or over a power of two, from a product.
        const uint64_t m = (d >> 32) != 0 ? Next(&state) % 4 : Next(&state) >> 32;
        if (d != 0 && (m == 0 || d <= std::numeric_limits<uint64_t>::max() / m)) {
            pairs.push_back({m * d, d});
            if (m * d != 0)
                pairs.push_back({m * d - 1, d});
        }
    }
    return pairs;
}

TEST(Divide64, UnsignedMatchesBitwiseDivision)
{
    size_t longDivisors = 0;
    for (const Pair &p : Pairs()) {
        uint64_t wantRem;
        const uint64_t want = BitwiseDivMod(p.n, p.d, &wantRem);
        uint64_t rem = ~wantRem;
        ASSERT_EQ(DivModU64(p.n, p.d, &rem), want) << p.n << " / " << p.d;
        ASSERT_EQ(rem, wantRem) << p.n << " % " << p.d;
        ASSERT_EQ(DivModU64(p.n, p.d, nullptr), want) << p.n << " / " << p.d;
        longDivisors += (p.d >> 32) != 0;
    }
    // Both ways of dividing were taken many times.
    EXPECT_GT(longDivisors, 50000u);
}

TEST(Divide64, SignedRoundsTowardZero)
{
    struct Row {
        int64_t n, d, q, r;
    };
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const Row rows[] = {
        {7, 2, 3, 1},
        {-7, 2, -3, -1},
        {7, -2, -3, 1},
        {-7, -2, 3, -1},
        {kMin, -1, kMin, 0},
        {kMin, 1, kMin, 0},
        {kMin, kMax, -1, -1},
        {kMax, kMin, 0, kMax},
        {kMin, kMin, 1, 0},
        {-1, kMin, 0, -1},
        {-5000000000, 3, -1666666666, -2},
        {-5000000000, -4294967296, 1, -705032704},
        {0, -9, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.n) + " / " + std::to_string(row.d));
        int64_t r = ~row.r; // anything but the answer
        EXPECT_EQ(DivModS64(row.n, row.d, &r), row.q);
        EXPECT_EQ(r, row.r);
        EXPECT_EQ(DivModS64(row.n, row.d, nullptr), row.q);
    }
    // Every sign of random pairs, against the magnitudes' bitwise division;
    // signs are applied in unsigned arithmetic, where 2^63 has a negation.
    uint64_t state = 23;
    for (int i = 0; i < 50000; i++) {
        const uint64_t nMag = Next(&state) >> (1 + Next(&state) % 63);
        const uint64_t dMag = Next(&state) >> (1 + Next(&state) % 63);
        const bool nNeg = Next(&state) % 2 != 0, dNeg = Next(&state) % 2 != 0;
        if (dMag == 0)
            continue;
        const int64_t n = static_cast<int64_t>(nNeg ? 0 - nMag : nMag);
        const int64_t d = static_cast<int64_t>(dNeg ? 0 - dMag : dMag);
        uint64_t magRem;
        const uint64_t mag = BitwiseDivMod(nMag, dMag, &magRem);
        const int64_t wantQ = static_cast<int64_t>(nNeg != dNeg ? 0 - mag : mag);
        const int64_t wantR = static_cast<int64_t>(nNeg ? 0 - magRem : magRem);
        int64_t r;
        ASSERT_EQ(DivModS64(n, d, &r), wantQ) << n << " / " << d;
        ASSERT_EQ(r, wantR) << n << " % " << d;
    }
}

#if defined(BAVU_DIV64_ABI)
// The helpers the compiler calls on i386 are the functions above under the
// names it uses, each with its own share of the result.
TEST(Divide64, CompilerHelpersGiveQuotientAndRemainder)
{
    for (const Pair &p : Pairs()) {
        uint64_t wantRem;
        const uint64_t want = BitwiseDivMod(p.n, p.d, &wantRem);
        ASSERT_EQ(__udivdi3(p.n, p.d), want) << p.n << " / " << p.d;
        ASSERT_EQ(__umoddi3(p.n, p.d), wantRem) << p.n << " % " << p.d;
        uint64_t rem = ~wantRem;
        ASSERT_EQ(__udivmoddi4(p.n, p.d, &rem), want);
        ASSERT_EQ(rem, wantRem);
        ASSERT_EQ(__udivmoddi4(p.n, p.d, nullptr), want);
        const int64_t sn = static_cast<int64_t>(p.n), sd = static_cast<int64_t>(p.d);
        int64_t wantSr;
        const int64_t wantSq = DivModS64(sn, sd, &wantSr);
        ASSERT_EQ(__divdi3(sn, sd), wantSq) << sn << " / " << sd;
        ASSERT_EQ(__moddi3(sn, sd), wantSr) << sn << " % " << sd;
        int64_t sr = ~wantSr;
        ASSERT_EQ(__divmoddi4(sn, sd, &sr), wantSq);
        ASSERT_EQ(sr, wantSr);
        ASSERT_EQ(__divmoddi4(sn, sd, nullptr), wantSq);
    }
}
#endif

} // namespace
