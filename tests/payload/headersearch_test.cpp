// Every way the header search can run (each candidate finder, one read per
// chunk or blocks of several sizes, the file mapped in windows of several
// sizes, a pipe, a socket that delivers short chunks) held to a plain
// reference search, written here from the chunk rules alone, over
// generated files, and over a file cut short while a window of it is
// scanned.
#include "payload/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <random>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "support/capture_log.h"
#include "support/headerbytes.h"
#include "support/le32.h"
#include "support/refsearch.h"
#include "support/scratch.h"

namespace {

using Lines = std::vector<std::string>;

constexpr size_t kChunk = FIND_CHUNK_SIZE;
const std::string kSig = "xEiL";
constexpr uint32_t kTypes[] = {TYPE_LIBS5, TYPE_LIBS6, TYPE_EXE5, TYPE_EXE6};

using refsearch::Outcome;
using refsearch::Reference;
using refsearch::WholeChunks;

std::string Describe(const Outcome &o)
{
    std::string s = "result " + std::to_string(o.result) + ", after " + std::to_string(o.after) + ", log:";
    for (const std::string &l : o.log)
        s += " [" + l.substr(0, l.size() - (l.empty() || l.back() != '\n' ? 0 : 1)) + "]";
    return s;
}

Outcome Collect(int result, int fd, const _EXTENDED_FILE_HEADER_EX_ &hdr)
{
    Outcome o;
    o.result = result;
    o.log = CapturedLog();
    if (result == 0) {
        o.record.assign(reinterpret_cast<const char *>(&hdr), sizeof hdr);
        o.after = lseek(fd, 0, SEEK_CUR);
    }
    return o;
}

// ---------------------------------------------------------------------------
// The ways of running the search

enum class Feed { File, Pipe, Socket };

struct Variant {
    const char *name;
    Feed feed;
    SignatureScan scan;   // nullptr: FindHeaderEx picks
    size_t readSize;      // for FindHeaderExUsing
    bool needsSse2;
    size_t window = 0;    // not 0: FindHeaderExMapped with windows of this size
};

const Variant kVariants[] = {
#if defined(BAVU_HAVE_SSE2_SCAN)
    {"sse2, one read per chunk", Feed::File, ScanSignatureSse2, FIND_CHUNK_SIZE, true},
    {"sse2, 8 KiB blocks", Feed::File, ScanSignatureSse2, 2 * FIND_CHUNK_SIZE, true},
    {"sse2, 256 KiB blocks", Feed::File, ScanSignatureSse2, FIND_BLOCK_SIZE, true},
#endif
    {"portable, one read per chunk", Feed::File, ScanSignaturePortable, FIND_CHUNK_SIZE, false},
    {"portable, 12 KiB blocks", Feed::File, ScanSignaturePortable, 3 * FIND_CHUNK_SIZE, false},
    {"portable, 256 KiB blocks", Feed::File, ScanSignaturePortable, FIND_BLOCK_SIZE, false},
#if defined(BAVU_HAVE_SSE2_SCAN)
    {"sse2, mapped 8 KiB windows", Feed::File, ScanSignatureSse2, 0, true, 2 * FIND_CHUNK_SIZE},
    {"sse2, mapped 256 KiB windows", Feed::File, ScanSignatureSse2, 0, true, FIND_BLOCK_SIZE},
#endif
    {"portable, mapped 4 KiB windows", Feed::File, ScanSignaturePortable, 0, false, FIND_CHUNK_SIZE},
    {"portable, mapped 12 KiB windows", Feed::File, ScanSignaturePortable, 0, false, 3 * FIND_CHUNK_SIZE},
    {"FindHeaderEx on the file", Feed::File, nullptr, 0, false},
    {"FindHeaderEx on a pipe", Feed::Pipe, nullptr, 0, false},
    {"FindHeaderEx on a socket of short messages", Feed::Socket, nullptr, 0, false},
};

// The socket's messages: a cycle of sizes that puts chunk ends anywhere.
std::vector<size_t> SocketPieces(size_t size)
{
    static const size_t cycle[] = {4096, 1000, 4096, 4093, 3, 4096, 2500, 4095};
    std::vector<size_t> pieces;
    for (size_t at = 0, k = 0; at < size; k++) {
        const size_t n = std::min(cycle[k % std::size(cycle)], size - at);
        pieces.push_back(n);
        at += n;
    }
    return pieces;
}

// A child process writes bytes into wfd in the given pieces and ends; the
// parent searches the other end. A pipe is fed whole chunks (every write of
// 4096 bytes is atomic, so every read brings 4096); a socket of sequenced
// packets keeps each write as one message and each read brings one.
pid_t Feeder(int wfd, int rfd, const std::string &bytes, const std::vector<size_t> &pieces)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;
    (void)close(rfd);
    signal(SIGPIPE, SIG_IGN); // the search may stop reading early
    size_t at = 0;
    for (size_t n : pieces) {
        if (write(wfd, bytes.data() + at, n) != static_cast<ssize_t>(n))
            _exit(0);
        at += n;
    }
    _exit(0);
}

bool SseUsable()
{
#if defined(BAVU_HAVE_SSE2_SCAN)
    return CpuHasSse2() != 0;
#else
    return false;
#endif
}

class HeaderSearchTest : public ::testing::Test {
protected:
    bavutest::ScratchDir scratch{"headersearch_test"};
    std::string path;
    int mismatches = 0;

    void SetUp() override
    {
        ASSERT_FALSE(scratch.Dir().empty());
        path = scratch.Path("payload");
    }

    Outcome Run(const Variant &v, const std::string &bytes, uint32_t type)
    {
        _EXTENDED_FILE_HEADER_EX_ hdr;
        memset(&hdr, 0, sizeof hdr);
        ClearCapturedLog();
        if (v.feed == Feed::File) {
            int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
            EXPECT_GE(fd, 0);
            int r = v.scan == nullptr ? FindHeaderEx(fd, &hdr, type)
                    : v.window != 0   ? FindHeaderExMapped(fd, &hdr, type, v.scan, v.window)
                                      : FindHeaderExUsing(fd, &hdr, type, v.scan, v.readSize);
            Outcome o = Collect(r, fd, hdr);
            (void)close(fd);
            return o;
        }
        int fds[2];
        const bool pipeFeed = v.feed == Feed::Pipe;
        if (pipeFeed ? pipe2(fds, O_CLOEXEC) != 0 : socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
            ADD_FAILURE() << "no " << v.name << ": " << strerror(errno);
            return {};
        }
        const int rfd = fds[0], wfd = fds[1];
        pid_t child = Feeder(wfd, rfd, bytes, pipeFeed ? WholeChunks(bytes.size()) : SocketPieces(bytes.size()));
        (void)close(wfd);
        int r = FindHeaderEx(rfd, &hdr, type);
        Outcome o = Collect(r, rfd, hdr);
        (void)close(rfd);
        int status = 0;
        EXPECT_EQ(waitpid(child, &status, 0), child);
        return o;
    }

    // Holds every variant to the reference for each type searched; the
    // pipe and the socket (a process each) only for the types in streamTypes.
    // types are those searched for in the file (all when empty).
    void Check(const std::string &what, const std::string &bytes, const std::vector<uint32_t> &streamTypes = {},
               std::vector<uint32_t> types = {})
    {
        if (types.empty())
            types = {TYPE_LIBS5, TYPE_LIBS6, TYPE_EXE5, TYPE_EXE6, 0u};
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(fclose(f), 0);

        for (uint32_t type : types) {
            const Outcome fileRef = Reference(bytes, WholeChunks(bytes.size()), true, type);
            for (const Variant &v : kVariants) {
                if (v.needsSse2 && !SseUsable())
                    continue;
                if (v.feed != Feed::File && std::find(streamTypes.begin(), streamTypes.end(), type) == streamTypes.end())
                    continue;
                const Outcome ref = v.feed == Feed::File ? fileRef
                                    : v.feed == Feed::Pipe
                                        ? Reference(bytes, WholeChunks(bytes.size()), false, type)
                                        : Reference(bytes, SocketPieces(bytes.size()), false, type);
                const Outcome got = Run(v, bytes, type);
                const bool same = got.result == ref.result && got.log == ref.log && got.record == ref.record &&
                                  got.after == ref.after;
                if (!same && ++mismatches <= 10) {
                    char hex[16];
                    snprintf(hex, sizeof hex, "%08x", type);
                    ADD_FAILURE() << what << " (" << bytes.size() << " bytes), type " << hex << ", " << v.name
                                  << "\n  expected " << Describe(ref) << "\n  got      " << Describe(got)
                                  << (got.record != ref.record ? "\n  records differ" : "");
                }
            }
        }
    }
};

// Fillers that the search must pass over at the same cost and with the same
// outcome: random bytes, a run of the signature's first byte, a run of
// whole signatures (each followed by "xEiL" instead of 152), text.
std::string Filler(int kind, size_t size, unsigned seed)
{
    std::string s(size, '\0');
    std::mt19937 rng(seed);
    static const std::string words = "the quick brown fox jumps over the lazy dog, xylophone exiles, xEi taxi\n";
    for (size_t i = 0; i < size; i++) {
        switch (kind) {
        case 0:
            s[i] = static_cast<char>(rng() & 0xff);
            break;
        case 1:
            s[i] = 'x';
            break;
        case 2:
            s[i] = kSig[i % 4];
            break;
        default:
            s[i] = words[(i + seed) % words.size()];
            break;
        }
    }
    return s;
}

const char *const kFillerNames[] = {"random", "x run", "xEiL run", "text"};

// The types to search a pipe and a socket for: one that is there and one
// that is not, for a chosen share of the files.
std::vector<uint32_t> Streams(bool wanted, uint32_t type)
{
    return wanted ? std::vector<uint32_t>{type, 0} : std::vector<uint32_t>{};
}

// ---------------------------------------------------------------------------

// A real header at every position from 16 bytes before to 4 bytes after a
// chunk end, a block end of the small block variants and the end of the
// first 256 KiB block; with few data bytes behind it the completion read
// runs out.
TEST_F(HeaderSearchTest, HeaderPlantedAroundChunkAndBlockEnds)
{
    const size_t ends[] = {kChunk, 2 * kChunk, 3 * kChunk, 6 * kChunk, FIND_BLOCK_SIZE};
    const uint32_t dataSizes[] = {0, 5, 8, 11, 300};
    for (size_t end : ends) {
        const bool large = end >= FIND_BLOCK_SIZE;
        for (int filler = 0; filler < 4; filler++) {
            if (large && filler >= 2)
                continue;
            for (long d = -16; d <= 4; d++) {
                for (uint32_t size : dataSizes) {
                    // The data size matters only where the completion read
                    // runs: a signature in the last 11 bytes of a chunk.
                    const bool completing = d >= -11 && d <= -4;
                    if (size != 300 && (!completing || (large && size != 8)))
                        continue;
                    const size_t at = static_cast<size_t>(static_cast<long>(end) + d);
                    const uint32_t type = kTypes[(at + size) % 4];
                    std::string bytes = Filler(filler, at, static_cast<unsigned>(at));
                    bytes += Header(type, size, "entry" + std::to_string(d)) + std::string(size, 'd');
                    Check(std::string(kFillerNames[filler]) + ", header at " + std::to_string(end) + std::to_string(d) +
                              ", " + std::to_string(size) + " data bytes",
                          bytes, Streams(!large && filler == 0 && (size == 8 || size == 300), type), {type, 0u});
                }
            }
        }
    }
}

// Look-alikes right in front of a real header, around chunk ends: parts of
// the signature, wrong header sizes, other and near-miss types.
TEST_F(HeaderSearchTest, LookAlikesAroundChunkEnds)
{
    const std::string decoys[] = {
        "x", "xE", "xEi", "EiL", "iL", "L", "xEiX", "XEiL", "xxEiL", "xEiLxEiL",
        kSig + U32(151) + U32(TYPE_EXE6), kSig + U32(153) + U32(TYPE_EXE6), kSig + U32(0) + U32(TYPE_EXE6),
        kSig + U32(152u << 8) + U32(TYPE_EXE6), kSig + U32(152) + U32(TYPE_EXE6 ^ 0x100),
        kSig + U32(152) + U32(0x36457845), kSig + U32(152) + U32(TYPE_LIBS6), kSig + U32(152),
        Header(TYPE_EXE5, 4, "other") + "data",
    };
    for (size_t end : {kChunk, 2 * kChunk}) {
        for (size_t k = 0; k < std::size(decoys); k++) {
            for (long d = -14; d <= 2; d++) {
                const size_t at = static_cast<size_t>(static_cast<long>(end) + d);
                std::string bytes = Filler(0, at, static_cast<unsigned>(k * 100 + at));
                bytes += decoys[k];
                // A real header right behind the look-alike and a later one.
                bytes += Header(TYPE_EXE6, 20, "near") + std::string(20, 'n');
                bytes += Filler(3, 200, 7) + Header(TYPE_EXE6, 3, "later") + "end";
                Check("look-alike " + std::to_string(k) + " at " + std::to_string(end) + std::to_string(d), bytes,
                      Streams(d % 5 == 0, TYPE_EXE6), {TYPE_EXE6, TYPE_EXE5});
            }
        }
    }
}

// Runs of "x" and of whole signatures that end where a real header begins,
// the header's first byte falling anywhere around a chunk end.
TEST_F(HeaderSearchTest, RunsEndingInAHeader)
{
    for (const std::string unit : {"x", "xEiL", "xE", "xEi"}) {
        for (size_t end : {kChunk, 3 * kChunk}) {
            for (long d = -13; d <= 3; d++) {
                const size_t at = static_cast<size_t>(static_cast<long>(end) + d);
                const size_t start = at > 5000 ? at - 5000 : 0;
                std::string bytes = Filler(0, start, 3);
                while (bytes.size() < at)
                    bytes += unit;
                bytes.resize(at);
                bytes += Header(TYPE_LIBS5, 40, "afterrun") + std::string(40, 'r');
                Check("run of \"" + unit + "\" to " + std::to_string(end) + std::to_string(d), bytes,
                      Streams(d % 4 == 0, TYPE_LIBS5), {TYPE_LIBS5, 0u});
            }
        }
    }
}

// Whole files of one filler, with nothing to find or a header at the end.
TEST_F(HeaderSearchTest, WholeFilesOfOneFiller)
{
    const size_t sizes[] = {0, 1, 3, 4, 11, 12, 4095, 4096, 4097, 4096 + 151, 4096 + 152, 3 * 4096, FIND_BLOCK_SIZE,
                            FIND_BLOCK_SIZE + 100};
    for (int filler = 0; filler < 4; filler++) {
        for (size_t size : sizes) {
            const std::string bytes = Filler(filler, size, 11);
            Check(std::string(kFillerNames[filler]) + ", " + std::to_string(size) + " bytes", bytes,
                  Streams(size < FIND_BLOCK_SIZE, TYPE_EXE5), {TYPE_EXE5});
            Check(std::string(kFillerNames[filler]) + ", " + std::to_string(size) + " bytes, header last",
                  bytes + Header(TYPE_EXE5, 1, "last") + "z", Streams(size < FIND_BLOCK_SIZE, TYPE_EXE5), {TYPE_EXE5});
        }
    }
}

// Random payloads: entries back to back with look-alikes and headers of
// every type (some of them twice, so the first must win) at random places,
// over more than two large blocks in the biggest ones.
TEST_F(HeaderSearchTest, RandomPayloads)
{
    std::mt19937 rng(20240611);
    for (int round = 0; round < 40; round++) {
        const size_t target = round < 4 ? 2 * FIND_BLOCK_SIZE + 50000 : 2000 + rng() % 40000;
        std::string bytes = Filler(static_cast<int>(rng() % 4), 100 + rng() % 5000, rng());
        while (bytes.size() < target) {
            switch (rng() % 6) {
            case 0:
            case 1: {
                const uint32_t size = rng() % 3000;
                bytes += Header(kTypes[rng() % 4], size, "e" + std::to_string(bytes.size()));
                bytes += Filler(static_cast<int>(rng() % 4), size, rng());
                break;
            }
            case 2:
                bytes += kSig + U32(rng() % 2 ? 152 : rng() % 300) + U32(kTypes[rng() % 4] ^ (rng() % 2));
                break;
            case 3:
                bytes += kSig.substr(0, rng() % 4);
                break;
            default: {
                // Something lands right at the next chunk end.
                const size_t toEnd = kChunk - bytes.size() % kChunk;
                const size_t back = rng() % 16;
                bytes += Filler(static_cast<int>(rng() % 4), toEnd > back ? toEnd - back : toEnd, rng());
                break;
            }
            }
        }
        bytes.resize(bytes.size() - rng() % 200);
        Check("random payload " + std::to_string(round), bytes, Streams(round >= 4 && round % 4 == 0, kTypes[round % 4]));
    }
}

// The file cut short by another process while the search scans a mapped
// window of it: the pages past the new end fault (SIGBUS) as soon as the
// finder touches them. The search must end as it does on the cut file,
// never in a crash. The finder given cuts the file on its call-th call,
// which falls in a window (the file holds 24 chunks; 4-chunk windows are
// mapped over its first 20).
int gCutFd = -1;
off_t gCutAt = 0;
int gCutCall = 0;
int gCalls = 0;
SignatureScan gCutScan = nullptr;

size_t ScanThenCut(const unsigned char *buf, size_t from, size_t limit)
{
    if (++gCalls == gCutCall && ftruncate(gCutFd, gCutAt) != 0)
        abort();
    return gCutScan(buf, from, limit);
}

void CutWhileMapped(const std::string &path, SignatureScan finder)
{
    constexpr size_t kWindow = 4 * kChunk;
    // Text with no signature for 23 chunks, then a header: the search calls
    // the finder once a chunk until it is cut.
    std::string bytes = Filler(3, 23 * kChunk + 100, 5);
    bytes += Header(TYPE_EXE6, 10, "behind") + std::string(10, 'b');
    bytes += Filler(3, 24 * kChunk - bytes.size() + 500, 6);
    {
        // On the call for chunk k (in window k / 4), the file is cut at a
        // byte of: the chunk before, its own first page (its bytes past the
        // end then read as zeros, the next page faults), the next chunk, the
        // window's end, the next window, or just in front of a signature it
        // would have found.
        for (int k : {0, 1, 3, 5, 10, 17, 19}) {
            const off_t chunk = static_cast<off_t>(k) * static_cast<off_t>(kChunk);
            const off_t window = chunk - chunk % static_cast<off_t>(kWindow);
            for (off_t at : {chunk - 1000, chunk + 100, chunk + 4096 + 7, window + static_cast<off_t>(kWindow),
                             window + static_cast<off_t>(kWindow) + 5000, static_cast<off_t>(23 * kChunk + 102)}) {
                if (at < 0 || at > static_cast<off_t>(bytes.size()))
                    continue;
                SCOPED_TRACE("chunk " + std::to_string(k) + ", cut at " + std::to_string(at));
                FILE *f = fopen(path.c_str(), "wb");
                ASSERT_NE(f, nullptr);
                ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
                ASSERT_EQ(fclose(f), 0);
                const std::string cut = bytes.substr(0, static_cast<size_t>(at));
                const Outcome want = Reference(cut, WholeChunks(cut.size()), true, TYPE_EXE6);

                gCutFd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
                ASSERT_GE(gCutFd, 0);
                gCutAt = at;
                gCutCall = k + 1;
                gCalls = 0;
                gCutScan = finder;
                int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(fd, 0);
                _EXTENDED_FILE_HEADER_EX_ hdr;
                memset(&hdr, 0, sizeof hdr);
                ClearCapturedLog();
                const int r = FindHeaderExMapped(fd, &hdr, TYPE_EXE6, ScanThenCut, kWindow);
                const Outcome got = Collect(r, fd, hdr);
                (void)close(fd);
                (void)close(gCutFd);
                ASSERT_GE(gCalls, gCutCall) << "the file was never cut";
                EXPECT_EQ(got.result, want.result);
                EXPECT_EQ(got.log, want.log) << "\n  expected " << Describe(want) << "\n  got      " << Describe(got);
                EXPECT_EQ(got.record, want.record);
                EXPECT_EQ(got.after, want.after);
            }
        }
    }
}

TEST_F(HeaderSearchTest, FileCutWhileMapped)
{
    CutWhileMapped(path, ScanSignaturePortable);
}

TEST_F(HeaderSearchTest, FileCutWhileMappedSse2)
{
    if (!SseUsable())
        GTEST_SKIP() << "this processor has no SSE2";
    // qemu-i386 7.2, which runs the i386 tests here, loses the fault of an
    // SSE2 load (it ends the program as if no handler were set) once a
    // handler has left an earlier one by siglongjmp; a real processor and
    // qemu's portable path do not.
#if defined(BAVU_UNDER_QEMU_USER)
    GTEST_SKIP() << "built to run under qemu-i386, which loses SIGBUS in SSE2 loads after a siglongjmp";
#endif
#if defined(BAVU_HAVE_SSE2_SCAN)
    CutWhileMapped(path, ScanSignatureSse2);
#endif
}

// The finders on their own, at every start and limit in a small buffer of
// mixed content: each gives the first signature in its range, or the limit.
TEST_F(HeaderSearchTest, FindersNeverSkipASignature)
{
    std::string content = "xEiLxEiLx" + Filler(0, 40, 1) + "xxxEiL" + Filler(2, 33, 0) + "EiLxE" + Filler(1, 70, 0) +
                          "xEiL" + Filler(3, 50, 4) + "xabLxxLLxEiLLxEiiL" + Filler(2, 9, 0) + "xEi";
    std::vector<unsigned char> buf(content.begin(), content.end());
    buf.resize(buf.size() + 3 + SCAN_OVERREAD, 'x'); // the room a finder may read
    struct Finder {
        const char *name;
        SignatureScan scan;
        bool needsSse2;
    };
    const Finder finders[] = {
#if defined(BAVU_HAVE_SSE2_SCAN)
        {"sse2", ScanSignatureSse2, true},
#endif
        {"portable", ScanSignaturePortable, false},
    };
    for (const Finder &f : finders) {
        if (f.needsSse2 && !SseUsable())
            continue;
        for (size_t limit = 0; limit + 3 <= content.size(); limit++) {
            for (size_t from = 0; from <= limit; from++) {
                size_t first = limit;
                for (size_t i = from; i < limit; i++) {
                    if (content.compare(i, 4, kSig) == 0) {
                        first = i;
                        break;
                    }
                }
                const size_t got = f.scan(buf.data(), from, limit);
                ASSERT_EQ(got, first) << f.name << " from " << from << " limit " << limit;
            }
        }
    }
}

// The processor decides the finder. The test command says what this
// processor must get (BAVU_EXPECT_FINDER: "sse2" or "portable"); the i386
// build runs once more on an emulated processor without SSE2.
TEST(HeaderSearchChoice, FinderFitsProcessor)
{
    const char *expect = getenv("BAVU_EXPECT_FINDER");
    if (expect == nullptr)
        GTEST_SKIP() << "BAVU_EXPECT_FINDER not set: run through ctest";
    const std::string want = expect;
    ASSERT_TRUE(want == "sse2" || want == "portable") << want;
#if defined(BAVU_HAVE_SSE2_SCAN)
    EXPECT_EQ(CpuHasSse2(), want == "sse2");
    EXPECT_EQ(ChosenSignatureScan(), want == "sse2" ? ScanSignatureSse2 : ScanSignaturePortable);
#else
    EXPECT_EQ(want, "portable");
    EXPECT_EQ(ChosenSignatureScan(), ScanSignaturePortable);
#endif
}

} // namespace
