// SHA-256 with the SHA extensions against libmd's: the same digest for
// every length, split and alignment, the same block function on any state,
// and the portable path wherever cpuid does not say yes.
#include "payload/digest.h"
#include "payload/sha256ext.h"

#include <gtest/gtest.h>

#include <sha2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Digest = std::vector<unsigned char>;

Digest Libmd(const unsigned char *p, size_t n)
{
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, p, n);
    Digest d(DIGEST_SIZE);
    SHA256Final(d.data(), &ctx);
    return d;
}

// The message through Sha256UpdateWith in pieces of the given sizes (the
// rest in one last piece), finished by libmd's SHA256Final.
Digest With(Sha256BlockRun blocks, const unsigned char *p, size_t n, const std::vector<size_t> &pieces = {})
{
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    size_t at = 0;
    for (size_t piece : pieces) {
        const size_t take = piece < n - at ? piece : n - at;
        Sha256UpdateWith(&ctx, p + at, take, blocks);
        at += take;
    }
    Sha256UpdateWith(&ctx, p + at, n - at, blocks);
    Digest d(DIGEST_SIZE);
    SHA256Final(d.data(), &ctx);
    return d;
}

std::vector<unsigned char> RandomBytes(size_t n, unsigned seed)
{
    std::mt19937 gen(seed);
    std::vector<unsigned char> v(n);
    for (auto &b : v)
        b = static_cast<unsigned char>(gen());
    return v;
}

// The extension path, or a skip saying why it cannot run here.
#define REQUIRE_SHA_EXT(blocks)                                                                                  \
    Sha256BlockRun blocks = Sha256BlocksFor(AskShaCpuid());                                                       \
    if (blocks == nullptr)                                                                                        \
        GTEST_SKIP() << "this processor (or qemu's model of it) has no SHA extensions with SSE4.1 and SSSE3; "   \
                        "only libmd's path can run here"

constexpr size_t kAlignments = 64;

TEST(Sha256Ext, EveryShortLengthAtEveryAlignment)
{
    REQUIRE_SHA_EXT(ext);
    // Up to five blocks and one byte past: the padding's every case (a
    // last block with room for the length and without), whole blocks and
    // the buffered remainder.
    constexpr size_t kMax = 5 * 64 + 1;
    const std::vector<unsigned char> bytes = RandomBytes(kMax + kAlignments, 1);
    for (size_t align = 0; align < kAlignments; align++) {
        for (size_t n = 0; n <= kMax; n++) {
            const unsigned char *p = bytes.data() + align;
            if (With(ext, p, n) != Libmd(p, n)) {
                ADD_FAILURE() << "length " << n << " at alignment " << align;
                return;
            }
        }
    }
}

// Every split into two updates of a message of up to three blocks and a
// bit, and three-piece splits around the block edges: the remainder
// carried in the context between updates is libmd's, read by its Final.
TEST(Sha256Ext, EverySplitOfShortMessages)
{
    REQUIRE_SHA_EXT(ext);
    const std::vector<unsigned char> bytes = RandomBytes(3 * 64 + 9, 2);
    for (size_t n = 0; n <= bytes.size(); n++) {
        const Digest want = Libmd(bytes.data(), n);
        for (size_t cut = 0; cut <= n; cut++) {
            if (With(ext, bytes.data(), n, {cut}) != want) {
                ADD_FAILURE() << "length " << n << " split at " << cut;
                return;
            }
        }
        for (size_t a : {1, 63, 64, 65})
            for (size_t b : {0, 1, 62, 63, 64, 127})
                if (With(ext, bytes.data(), n, {a, b}) != want) {
                    ADD_FAILURE() << "length " << n << " in pieces " << a << ", " << b;
                    return;
                }
    }
}

TEST(Sha256Ext, LargeRandomBuffersAtEveryAlignment)
{
    REQUIRE_SHA_EXT(ext);
    constexpr size_t kSize = 256 * 1024 + 77;
    const std::vector<unsigned char> bytes = RandomBytes(kSize + kAlignments, 3);
    std::mt19937 gen(4);
    for (size_t align = 0; align < kAlignments; align++) {
        SCOPED_TRACE("alignment " + std::to_string(align));
        const unsigned char *p = bytes.data() + align;
        // Pieces as the copy reads them, and odd ones.
        std::vector<size_t> pieces;
        for (size_t left = kSize; left > 0;) {
            size_t piece = align % 2 == 0 ? 16384 : 1 + gen() % 20000;
            piece = piece < left ? piece : left;
            pieces.push_back(piece);
            left -= piece;
        }
        const Digest want = Libmd(p, kSize);
        EXPECT_EQ(With(ext, p, kSize), want);
        EXPECT_EQ(With(ext, p, kSize, pieces), want);
    }
}

// The block function alone on states other than the initial one: a
// mistake in turning the working words into the registers' order and back
// that the initial state happens to hide shows here.
TEST(Sha256Ext, BlockFunctionOnAnyState)
{
    REQUIRE_SHA_EXT(ext);
    std::mt19937 gen(5);
    for (int round = 0; round < 200; round++) {
        uint32_t a[8], b[8];
        for (int i = 0; i < 8; i++)
            a[i] = b[i] = static_cast<uint32_t>(gen());
        const size_t n = 1 + static_cast<size_t>(round % 4);
        const std::vector<unsigned char> data = RandomBytes(64 * n, static_cast<unsigned>(100 + round));
        for (size_t k = 0; k < n; k++)
            SHA256Transform(a, data.data() + 64 * k);
        ext(b, data.data(), n);
        ASSERT_EQ(memcmp(a, b, sizeof a), 0) << "round " << round;
    }
}

TEST(Sha256Ext, StandardVectorsThroughTheDispatch)
{
    const struct {
        std::string message;
        const char *digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message.substr(0, 8));
        unsigned char d[DIGEST_SIZE];
        Sha256Of(row.message.data(), row.message.size(), d);
        char hex[DIGEST_HEX_SIZE + 1];
        WriteDigestHex(d, hex);
        EXPECT_STREQ(hex, row.digest);
    }
}

// The choice from cpuid's answer: only all three features, with leaf 7
// there to ask, take the extensions.
TEST(Sha256Choice, PortableUnlessCpuidSaysAllThree)
{
    constexpr unsigned kSha = 1u << 29, kSse41 = 1u << 19, kSsse3 = 1u << 9;
    const struct {
        const char *name;
        ShaCpuid id;
        bool ext;
    } rows[] = {
        {"no cpuid at all (a 486)", {0, 0, 0}, false},
        {"a Pentium III: no leaf 7", {3, 0, 0}, false},
        {"leaf 7 without SHA (Skylake)", {0x16, kSse41 | kSsse3, 0x029c6fbf & ~kSha}, false},
        {"SHA without SSE4.1", {7, kSsse3, kSha}, false},
        {"SHA without SSSE3", {7, kSse41, kSha}, false},
        {"bits of leaf 7 with the highest leaf below it", {6, kSse41 | kSsse3, kSha}, false},
        {"SHA, SSE4.1 and SSSE3 (Goldmont, Zen)", {0xd, kSse41 | kSsse3, kSha}, true},
        {"the same with every other bit set", {0xd, ~0u, ~0u}, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(ShaExtUsable(row.id), row.ext);
#if defined(BAVU_HAVE_SHA_EXT)
        EXPECT_EQ(Sha256BlocksFor(row.id), row.ext ? Sha256BlocksShaExt : nullptr);
#else
        EXPECT_EQ(Sha256BlocksFor(row.id), nullptr);
#endif
    }
}

// Whether the kernel lists the flag for this machine's processors.
int CpuinfoHasShaNi()
{
    FILE *f = fopen("/proc/cpuinfo", "r");
    if (!f)
        return -1;
    char line[4096];
    int found = 0;
    while (fgets(line, sizeof line, f))
        if (strncmp(line, "flags", 5) == 0 && strstr(line, " sha_ni") && strstr(line, " sse4_1") &&
            strstr(line, " ssse3"))
            found = 1;
    fclose(f);
    return found;
}

// The dispatch on this processor agrees with what it is: told by the test's
// environment where the build knows it (qemu's processor models), else by
// the kernel's list of the processor's flags.
TEST(Sha256Choice, DispatchFitsProcessor)
{
    const char *expect = getenv("BAVU_EXPECT_SHA");
    bool ext = false;
    if (expect) {
        ext = strcmp(expect, "ext") == 0;
    } else {
        const int flag = CpuinfoHasShaNi();
        if (flag < 0)
            GTEST_SKIP() << "no /proc/cpuinfo and no BAVU_EXPECT_SHA to say what this processor has";
        ext = flag == 1;
    }
#if defined(BAVU_HAVE_SHA_EXT)
    EXPECT_EQ(ChosenSha256Blocks(), ext ? Sha256BlocksShaExt : nullptr);
#else
    EXPECT_FALSE(ext);
    EXPECT_EQ(ChosenSha256Blocks(), nullptr);
#endif
}

} // namespace
