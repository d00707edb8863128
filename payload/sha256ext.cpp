// SHA-256's compression with the SHA extensions. Hashing each entry before
// it is copied is most of a large run's CPU; libmd's portable rounds cost
// some 12 cycles a byte, these instructions about 2. Processors have had
// them since about 2016 (Goldmont, Ice Lake, Zen), in 32-bit mode too.
//
// sha256rnds2 does two rounds on the working words held as two registers,
// {A, B, E, F} and {C, D, G, H}, with the message words plus constants in
// the low half of its third operand; sha256msg1 and sha256msg2 build the
// message schedule four words at a time. The message is big-endian, hence
// pshufb (SSSE3); the state is turned into that register form and back
// with pblendw (SSE4.1), once per call rather than once per block.
//
// On i386 the code lies in a section of its own: the launcher there is
// built for the i586, and scripts/check-i586.sh allows these instructions
// in that section only, which nothing but code run after cpuid said yes
// may occupy.
#include "log/result.h"

#include "payload/sha256ext.h"

#if defined(BAVU_HAVE_SHA_EXT)
#include <cpuid.h>
#include <immintrin.h>
#endif

#if defined(BAVU_HAVE_SHA_EXT)

namespace {

alignas(16) const uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

} // namespace

#if defined(__i386__)
#define BAVU_SHA_SECTION __attribute__((section("bavu_sha")))
#else
#define BAVU_SHA_SECTION
#endif

__attribute__((target("sha,sse4.1,ssse3"))) BAVU_SHA_SECTION void Sha256BlocksShaExt(uint32_t state[8],
                                                                                      const uint8_t *data, size_t n)
{
    // Each 32-bit word's bytes reversed: the message is big-endian.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    const __m128i dcba = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state)), 0xB1);
    const __m128i efgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(state + 4)), 0x1B);
    __m128i abef = _mm_alignr_epi8(dcba, efgh, 8);
    __m128i cdgh = _mm_blend_epi16(efgh, dcba, 0xF0);

    for (; n > 0; n--, data += 64) {
        const __m128i abefIn = abef;
        const __m128i cdghIn = cdgh;
        // The schedule's last sixteen words, four to a register.
        __m128i w[4];
        for (int i = 0; i < 4; i++)
            w[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i *>(data + 16 * i)), byteSwap);
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            // Rounds 4g to 4g + 3, two per instruction.
            __m128i wk = _mm_add_epi32(w[g & 3], _mm_load_si128(reinterpret_cast<const __m128i *>(kRoundConstants) + g));
            cdgh = _mm_sha256rnds2_epu32(cdgh, abef, wk);
            wk = _mm_shuffle_epi32(wk, 0x0E);
            abef = _mm_sha256rnds2_epu32(abef, cdgh, wk);
            // Words 4(g + 4) on: W[t-16] + s0(W[t-15]) from msg1, W[t-7]
            // shifted in from the two newest registers, s1(W[t-2]) from msg2.
            if (g < 12) {
                const __m128i t7 = _mm_alignr_epi8(w[(g + 3) & 3], w[(g + 2) & 3], 4);
                w[g & 3] = _mm_sha256msg2_epu32(_mm_add_epi32(_mm_sha256msg1_epu32(w[g & 3], w[(g + 1) & 3]), t7),
                                                w[(g + 3) & 3]);
            }
        }
        abef = _mm_add_epi32(abef, abefIn);
        cdgh = _mm_add_epi32(cdgh, cdghIn);
    }

    const __m128i feba = _mm_shuffle_epi32(abef, 0x1B);
    const __m128i dchg = _mm_shuffle_epi32(cdgh, 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state), _mm_blend_epi16(feba, dchg, 0xF0));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(state + 4), _mm_alignr_epi8(dchg, feba, 8));
}

#endif

bool ShaExtUsable(const ShaCpuid &id)
{
    constexpr unsigned kSha = 1u << 29;    // leaf 7, EBX
    constexpr unsigned kSse41 = 1u << 19;  // leaf 1, ECX
    constexpr unsigned kSsse3 = 1u << 9;   // leaf 1, ECX
    // The kernel saves the SSE registers of every processor that has them
    // (Linux has since 2.4), so the feature bits are enough.
    return id.maxLeaf >= 7 && (id.leaf7Ebx & kSha) != 0 && (id.leaf1Ecx & kSse41) != 0 &&
           (id.leaf1Ecx & kSsse3) != 0;
}

ShaCpuid AskShaCpuid()
{
    ShaCpuid id = {0, 0, 0};
#if defined(BAVU_HAVE_SHA_EXT)
    // __get_cpuid_max copes with a processor that has no cpuid at all.
    unsigned a = 0, b = 0, c = 0, d = 0;
    id.maxLeaf = __get_cpuid_max(0, nullptr);
    if (id.maxLeaf >= 1 && __get_cpuid(1, &a, &b, &c, &d) != 0)
        id.leaf1Ecx = c;
    if (id.maxLeaf >= 7) {
        __cpuid_count(7, 0, a, b, c, d);
        id.leaf7Ebx = b;
    }
#endif
    return id;
}
