// The i386 launcher's 64-bit division helpers, compiler-rt's objects that
// cmake/musl.cmake takes out of its builtins archive, linked here from the
// same archive ahead of libgcc: each held to a division done one bit at a
// time, which shares nothing with them.
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
uint64_t __udivdi3(uint64_t n, uint64_t d);
uint64_t __umoddi3(uint64_t n, uint64_t d);
uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t *rem);
int64_t __divdi3(int64_t n, int64_t d);
int64_t __moddi3(int64_t n, int64_t d);
int64_t __divmoddi4(int64_t n, int64_t d, int64_t *rem);
}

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

// A fixed sequence (splitmix64), so that every run checks the same pairs.
uint64_t Next(uint64_t *state)
{
    uint64_t z = (*state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

struct Pair {
    uint64_t n, d;
};

// Values around the word boundaries and the sign bit against each other,
// and random ones cut to a random number of bits, so that divisors of one
// word and of two both occur.
std::vector<Pair> Pairs()
{
    const uint64_t edges[] = {1, 3, 10, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x100000000ull, 0x100000001ull,
                              0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull, 0xFFFFFFFFFFFFFFFFull};
    std::vector<Pair> pairs;
    for (uint64_t n : edges) {
        pairs.push_back({0, n});
        for (uint64_t d : edges)
            pairs.push_back({n, d});
    }
    uint64_t state = 19;
    for (int i = 0; i < 20000; i++) {
        const uint64_t n = Next(&state) >> (Next(&state) % 64);
        const uint64_t d = Next(&state) >> (Next(&state) % 64);
        if (d != 0)
            pairs.push_back({n, d});
    }
    return pairs;
}

TEST(Divide64, UnsignedHelpersGiveQuotientAndRemainder)
{
    for (const Pair &p : Pairs()) {
        uint64_t wantRem;
        const uint64_t want = BitwiseDivMod(p.n, p.d, &wantRem);
        ASSERT_EQ(__udivdi3(p.n, p.d), want) << p.n << " / " << p.d;
        ASSERT_EQ(__umoddi3(p.n, p.d), wantRem) << p.n << " % " << p.d;
        uint64_t rem = ~wantRem;
        ASSERT_EQ(__udivmoddi4(p.n, p.d, &rem), want) << p.n << " / " << p.d;
        ASSERT_EQ(rem, wantRem) << p.n << " % " << p.d;
        ASSERT_EQ(__udivmoddi4(p.n, p.d, nullptr), want) << p.n << " / " << p.d;
    }
}

// Signed division rounds toward zero and the remainder takes the
// dividend's sign, the most negative value included.
TEST(Divide64, SignedHelpersRoundTowardZero)
{
    struct Row {
        int64_t n, d, q, r;
    };
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    const Row rows[] = {
        {7, 2, 3, 1},          {-7, 2, -3, -1},   {7, -2, -3, 1},
        {-7, -2, 3, -1},       {kMin, 1, kMin, 0}, {kMin, kMax, -1, -1},
        {kMax, kMin, 0, kMax}, {kMin, kMin, 1, 0}, {-5000000000, -4294967296, 1, -705032704},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(std::to_string(row.n) + " / " + std::to_string(row.d));
        EXPECT_EQ(__divdi3(row.n, row.d), row.q);
        EXPECT_EQ(__moddi3(row.n, row.d), row.r);
        int64_t r = ~row.r; // anything but the answer
        EXPECT_EQ(__divmoddi4(row.n, row.d, &r), row.q);
        EXPECT_EQ(r, row.r);
    }
    // Every sign of random pairs, against the magnitudes' bitwise division;
    // signs are applied in unsigned arithmetic, where 2^63 has a negation.
    uint64_t state = 23;
    for (int i = 0; i < 20000; i++) {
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
        ASSERT_EQ(__divdi3(n, d), wantQ) << n << " / " << d;
        ASSERT_EQ(__moddi3(n, d), wantR) << n << " % " << d;
        int64_t r = ~wantR;
        ASSERT_EQ(__divmoddi4(n, d, &r), wantQ) << n << " / " << d;
        ASSERT_EQ(r, wantR) << n << " % " << d;
    }
}

} // namespace
