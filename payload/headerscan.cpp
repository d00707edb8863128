#include "log/result.h"

#include "payload/headerscan.h"

#include <cstring>

#include "common/fdio.h"

#if defined(BAVU_HAVE_SSE2_SCAN)
#include <cpuid.h>
#include <emmintrin.h>
#endif

namespace {

constexpr unsigned char kX = 0x78; // first signature byte, "x"
constexpr unsigned char kL = 0x4C; // fourth signature byte, "L"

// For each byte value: how far the signature's "L" lies behind a byte of
// that value when the byte belongs to a signature (3 for "x", 2 for "E",
// 1 for "i", 0 for "L"), and 0 for every other byte, whose own position
// then holds no "L" either. One comparison at that distance thus rules a
// probe out, whatever the byte.
struct DistanceToL {
    signed char of[256];
};

constexpr DistanceToL MakeDistanceToL()
{
    DistanceToL t{};
    const unsigned char sig[4] = {0x78, 0x45, 0x69, 0x4C};
    for (int k = 0; k < 4; k++)
        t.of[sig[k]] = static_cast<signed char>(3 - k);
    return t;
}

constexpr DistanceToL kDistanceToL = MakeDistanceToL();

// The probe at p[o]: true when the probed byte belongs to a whole signature,
// whose start (relative to p, as far as 3 bytes in front of it) goes to
// *start.
__attribute__((always_inline)) inline bool Probe(const unsigned char *p, ptrdiff_t o, ptrdiff_t *start)
{
    const ptrdiff_t l = o + kDistanceToL.of[p[o]];
    if (p[l] != kL)
        return false;
    if (LoadU32(p + l - 3) != EXT_HEADER_SIGNATURE)
        return false;
    *start = l - 3;
    return true;
}

} // namespace

// The signature covers four neighbouring positions and cannot overlap
// itself ("xEiL" has four different bytes), so a probe at every fourth
// position meets each occurrence exactly once, and the probed byte tells
// where that occurrence would begin. Every probe costs a table look-up and
// one comparison whatever the content (1.4 instructions a byte on x86_64,
// runs of "x" included); only an "L" costs a second comparison (1.9 for a
// run of them). memchr's call per "x" is gone.
size_t ScanSignaturePortable(const unsigned char *buf, size_t from, size_t limit)
{
    const size_t end = limit + 3; // probes lie in [from, end)
    if (from >= limit)
        return limit;

    // Only the first probe can point at a start in front of from.
    size_t at = from;
    if (LoadU32(buf + at) == EXT_HEADER_SIGNATURE)
        return at;
    at += 4;

    // From here no start lies in front of from; the bytes compared lie
    // within the finder's room, so the start is checked against limit only
    // on a hit.
    for (; at + 12 < end; at += 16) {
        const unsigned char *p = buf + at;
        ptrdiff_t rel;
        if (Probe(p, 0, &rel) || Probe(p, 4, &rel) || Probe(p, 8, &rel) || Probe(p, 12, &rel)) {
            const size_t start = at + static_cast<size_t>(rel + 3) - 3;
            return start < limit ? start : limit;
        }
    }
    for (; at < end; at += 4) {
        ptrdiff_t rel;
        if (Probe(buf + at, 0, &rel)) {
            const size_t start = at + static_cast<size_t>(rel + 3) - 3;
            return start < limit ? start : limit;
        }
    }
    return limit;
}

#if defined(BAVU_HAVE_SSE2_SCAN)

// Sixty-four positions per round: "x" at i and "L" at i + 3 compared for
// sixteen positions at once, four such pairs joined before one branch. The
// cost is the same whatever the bytes are, until a pair actually matches;
// a pair is then tested for the whole signature here.
//
// On i386 the function lies in a section of its own: the launcher there is
// built for the i586, and scripts/check-i586.sh allows SSE2 in that section
// only, which nothing but this function, run only where cpuid has said
// SSE2 is there, may occupy.
#if defined(__i386__)
#define BAVU_SSE2_SECTION __attribute__((section("bavu_sse2")))
#else
#define BAVU_SSE2_SECTION
#endif
__attribute__((target("sse2"))) BAVU_SSE2_SECTION size_t ScanSignatureSse2(const unsigned char *buf, size_t from,
                                                                           size_t limit)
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
        // Only whole signatures leave the finder, so that content full of
        // "x" three bytes before "L" costs a few instructions per pair
        // rather than a return to the caller each.
        const unsigned halves[2] = {
            static_cast<unsigned>(_mm_movemask_epi8(m0)) | static_cast<unsigned>(_mm_movemask_epi8(m1)) << 16,
            static_cast<unsigned>(_mm_movemask_epi8(m2)) | static_cast<unsigned>(_mm_movemask_epi8(m3)) << 16};
        for (unsigned h = 0; h < 2; h++) {
            for (unsigned bits = halves[h]; bits != 0; bits &= bits - 1) {
                const size_t hit = at + 32 * h + static_cast<size_t>(__builtin_ctz(bits));
                if (hit >= limit)
                    return limit;
                if (LoadU32(buf + hit) == EXT_HEADER_SIGNATURE)
                    return hit;
            }
        }
    }
    return limit;
}

bool CpuHasSse2()
{
#if defined(__x86_64__)
    return true;
#else
    // __get_cpuid also copes with a processor that has no cpuid at all.
    // The kernel saves the SSE registers of every processor that has them
    // (Linux has done so since 2.4), so the feature bit is enough.
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0)
        return false;
    return (d & bit_SSE2) != 0;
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
