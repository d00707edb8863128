#include "payload/headerscan.h"

#if defined(BAVU_HAVE_SSE2_SCAN)
#include <cpuid.h>
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char kX = 0x78; // first signature byte, "x"
constexpr unsigned char kL = 0x4C; // fourth signature byte, "L"

// For each byte value: 1 + its index in "xEiL", or 0 when the signature
// does not hold it.
struct SignatureIndex {
    unsigned char of[256];
};

constexpr SignatureIndex MakeSignatureIndex()
{
    SignatureIndex t{};
    const unsigned char sig[4] = {0x78, 0x45, 0x69, 0x4C};
    for (unsigned k = 0; k < 4; k++)
        t.of[sig[k]] = static_cast<unsigned char>(k + 1);
    return t;
}

constexpr SignatureIndex kSignatureIndex = MakeSignatureIndex();

} // namespace

// The signature covers four neighbouring positions and cannot overlap
// itself ("xEiL" has four different bytes), so a probe at every fourth
// position meets each occurrence exactly once, and a probe that shows the
// k-th signature byte points at the only start it can belong to. Content
// without signature bytes costs one table look-up per four bytes; content
// made of them (runs of "x") one more comparison per probe, never a call
// per byte as memchr would.
size_t ScanSignaturePortable(const unsigned char *buf, size_t from, size_t limit)
{
    const size_t end = limit + 3; // probes lie in [from, end)
    if (from >= limit)
        return limit;

    // Only the first probe can point at a start in front of from.
    size_t at = from;
    if (unsigned k = kSignatureIndex.of[buf[at]]; k == 1 && buf[at + 3] == kL)
        return at;
    at += 4;

    // From here a start at - (k - 1) is never in front of from; bytes up to
    // at + 3 are within the finder's room, so they are compared first and
    // the start is checked against limit only on a hit.
    for (; at + 12 < end; at += 16) {
        const unsigned char *p = buf + at;
        const unsigned k0 = kSignatureIndex.of[p[0]];
        const unsigned k1 = kSignatureIndex.of[p[4]];
        const unsigned k2 = kSignatureIndex.of[p[8]];
        const unsigned k3 = kSignatureIndex.of[p[12]];
        if ((k0 | k1 | k2 | k3) == 0)
            continue;
        const unsigned ks[4] = {k0, k1, k2, k3};
        for (unsigned j = 0; j < 4; j++) {
            if (ks[j] == 0)
                continue;
            const size_t start = at + 4 * j - (ks[j] - 1);
            if (buf[start + 3] == kL && buf[start] == kX)
                return start < limit ? start : limit;
        }
    }
    for (; at < end; at += 4) {
        const unsigned k = kSignatureIndex.of[buf[at]];
        if (k == 0)
            continue;
        const size_t start = at - (k - 1);
        if (buf[start + 3] == kL && buf[start] == kX)
            return start < limit ? start : limit;
    }
    return limit;
}

#if defined(BAVU_HAVE_SSE2_SCAN)

// Sixty-four positions per round: "x" at i and "L" at i + 3 compared for
// sixteen positions at once, four such pairs joined before one branch. The
// cost is the same whatever the bytes are, until a pair actually matches.
__attribute__((target("sse2"))) size_t ScanSignatureSse2(const unsigned char *buf, size_t from, size_t limit)
{
    const __m128i x = _mm_set1_epi8(static_cast<char>(kX));
    const __m128i l = _mm_set1_epi8(static_cast<char>(kL));
    for (size_t at = from; at < limit; at += 64) {
        const unsigned char *p = buf + at;
        const __m128i *v = reinterpret_cast<const __m128i *>(p);
        const __m128i *w = reinterpret_cast<const __m128i *>(p + 3);
        const __m128i m0 = _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(v), x), _mm_cmpeq_epi8(_mm_loadu_si128(w), l));
        const __m128i m1 =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(v + 1), x), _mm_cmpeq_epi8(_mm_loadu_si128(w + 1), l));
        const __m128i m2 =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(v + 2), x), _mm_cmpeq_epi8(_mm_loadu_si128(w + 2), l));
        const __m128i m3 =
            _mm_and_si128(_mm_cmpeq_epi8(_mm_loadu_si128(v + 3), x), _mm_cmpeq_epi8(_mm_loadu_si128(w + 3), l));
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(m0, m1), _mm_or_si128(m2, m3))) == 0)
            continue;
        const unsigned low = static_cast<unsigned>(_mm_movemask_epi8(m0)) |
                             static_cast<unsigned>(_mm_movemask_epi8(m1)) << 16;
        const unsigned high = static_cast<unsigned>(_mm_movemask_epi8(m2)) |
                              static_cast<unsigned>(_mm_movemask_epi8(m3)) << 16;
        const size_t hit = low != 0 ? at + static_cast<size_t>(__builtin_ctz(low))
                                    : at + 32 + static_cast<size_t>(__builtin_ctz(high));
        return hit < limit ? hit : limit;
    }
    return limit;
}

int CpuHasSse2()
{
#if defined(__x86_64__)
    return 1;
#else
    // __get_cpuid also copes with a processor that has no cpuid at all.
    // The kernel saves the SSE registers of every processor that has them
    // (Linux has done so since 2.4), so the feature bit is enough.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return 0;
    return (d & bit_SSE2) != 0 ? 1 : 0;
#endif
}

#endif

SignatureScan ChosenSignatureScan()
{
#if defined(BAVU_HAVE_SSE2_SCAN)
    static SignatureScan chosen = nullptr; // one thread; asked once per run
    if (chosen == nullptr)
        chosen = CpuHasSse2() ? ScanSignatureSse2 : ScanSignaturePortable;
    return chosen;
#else
    return ScanSignaturePortable;
#endif
}
