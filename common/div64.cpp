#include "common/div64.h"

namespace {

// u / v in one 64-by-32 divide; u's high word is below v, so the quotient
// fits in 32 bits. Written out for i386, where the compiler would
// otherwise call the very helper this file provides.
inline uint32_t DivideWide(uint64_t u, uint32_t v, uint32_t *rem)
{
#if defined(__i386__)
    uint32_t q, r;
    __asm__("divl %4" : "=a"(q), "=d"(r) : "a"(static_cast<uint32_t>(u)), "d"(static_cast<uint32_t>(u >> 32)), "rm"(v));
    *rem = r;
    return q;
#else
    *rem = static_cast<uint32_t>(u % v);
    return static_cast<uint32_t>(u / v);
#endif
}

} // namespace

// A divisor of 32 bits takes two divides, the high word first, whose
// remainder is the high word of the second. A longer divisor gives a
// quotient of 32 bits: dividing by the divisor's 32 leading bits (n halved
// first, so that the divide cannot overflow) gives at most one too many;
// one less than that is the quotient or one short of it, and the remainder
// it leaves tells which.
uint64_t DivModU64(uint64_t n, uint64_t d, uint64_t *rem)
{
    const uint32_t dHigh = static_cast<uint32_t>(d >> 32);
    uint64_t q, r;
    if (dHigh == 0) {
        const uint32_t d32 = static_cast<uint32_t>(d);
        const uint32_t nHigh = static_cast<uint32_t>(n >> 32);
        const uint32_t qHigh = nHigh / d32;
        uint32_t r32;
        const uint32_t qLow = DivideWide(static_cast<uint64_t>(nHigh % d32) << 32 | static_cast<uint32_t>(n), d32, &r32);
        q = static_cast<uint64_t>(qHigh) << 32 | qLow;
        r = r32;
    } else {
        const int shift = __builtin_clz(dHigh);
        const uint32_t dTop = static_cast<uint32_t>((d << shift) >> 32);
        uint32_t unused;
        const uint32_t q1 = DivideWide(n >> 1, dTop, &unused);
        q = (static_cast<uint64_t>(q1) << shift) >> 31;
        if (q != 0)
            q--;
        r = n - q * d;
        if (r >= d) {
            q++;
            r -= d;
        }
    }
    if (rem)
        *rem = r;
    return q;
}

int64_t DivModS64(int64_t n, int64_t d, int64_t *rem)
{
    // Magnitudes in unsigned arithmetic: 0 - INT64_MIN is 2^63 there.
    const uint64_t un = n < 0 ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
    const uint64_t ud = d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
    uint64_t ur;
    uint64_t uq = DivModU64(un, ud, &ur);
    if ((n < 0) != (d < 0))
        uq = 0 - uq;
    if (n < 0)
        ur = 0 - ur;
    if (rem)
        *rem = static_cast<int64_t>(ur);
    return static_cast<int64_t>(uq);
}
