/*
 * Tests FindHeaderEx's search for a payload header of one type in a launcher-like file, and
 * extract_mw's copy of the entry it finds, on files that PayloadBuilder builds and the fixture
 * saves in its scratch directory. Each check opens a fresh descriptor, runs the search, and
 * compares the filled header and the descriptor's position with where the builder wrote the entry.
 * The captured log is compared line for line. The cases cover the first match in file order,
 * non-headers passed over, signatures at a chunk's edge that need or cannot get a completion read,
 * and read failures. Helpers close what they open, since the fixture's teardown counts
 * descriptors.
 */
#include "payload/extract.h"
#include "payload/payload.h"
#include "payload/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/capture_log.h"
#include "support/headerbytes.h"
#include "support/le32.h"
#include "support/scratch.h"
#include "support/syscallstop.h"

#include "payloadfixture.h"

namespace fs = std::filesystem;

namespace {

using namespace payloadtest;

// As an off_t it mixes with the builder's positions without casts; the traces and rows below treat
// it as 4096, so that 2 * kChunk is 8192.
constexpr off_t kChunk = static_cast<off_t>(FIND_CHUNK_SIZE);

// The header search (FindHeaderEx) on launcher-like files, and the
// extraction of the entry it finds.
class PayloadSearchTest : public PayloadTest {
protected:
    // Runs the header search on a fresh descriptor of path. On success also
    // gives the position the descriptor was left at.
    int Find(const std::string &path, uint32_t type, _EXTENDED_FILE_HEADER_EX_ *hdr, off_t *posAfter)
    {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0) << path;
        // -2 cannot be confused with the search's own 0 and -1 results, and the EXPECT above has
        // already failed the test.
        if (fd < 0)
            return -2;
        // Zeroing first means no field can pass a check by keeping a value from an earlier search.
        memset(hdr, 0, sizeof *hdr);
        int r = FindHeaderEx(fd, hdr, type);
        *posAfter = lseek(fd, 0, SEEK_CUR);
        (void)close(fd);
        return r;
    }

    // Expects the search for type to find the header written at pos.
    void ExpectFoundAt(const std::string &path, uint32_t type, off_t pos, const std::string &name,
                       size_t dataSize)
    {
        ClearCapturedLog();
        _EXTENDED_FILE_HEADER_EX_ hdr;
        off_t after = -1;
        // The search must leave the descriptor right behind the 152-byte header, where the entry's
        // data starts, so extraction can copy from there.
        ASSERT_EQ(Find(path, type, &hdr, &after), 0);
        EXPECT_EQ(hdr.signature, EXT_HEADER_SIGNATURE);
        EXPECT_EQ(hdr.headerSize, EXT_HEADER_SIZE);
        EXPECT_EQ(hdr.entryType, type);
        EXPECT_EQ(hdr.dataSize, dataSize);
        // dataOffset is expected to come from the found position, not from the stored field;
        // StoredDataOffsetHasNoEffect depends on this.
        EXPECT_EQ(hdr.dataOffset, static_cast<uint32_t>(pos + 152));
        EXPECT_EQ(after, pos + 152);
        EXPECT_EQ(std::string(hdr.fileName), name);
        EXPECT_EQ(CapturedLog(), FoundLines(name));
    }

    // The log must match exactly, so it also tells which way the search failed: not found, an
    // unexpected end of file, or a read error.
    void ExpectSearchFails(const std::string &path, uint32_t type, const Lines &log)
    {
        ClearCapturedLog();
        _EXTENDED_FILE_HEADER_EX_ hdr;
        off_t after = -1;
        EXPECT_EQ(Find(path, type, &hdr, &after), -1);
        EXPECT_EQ(CapturedLog(), log);
    }
};

// One row of kExample: the entry's name, its type and the size of its data.
struct ExampleEntry {
    const char *name;
    uint32_t type;
    size_t size;
};

// The shipped layout: two archives, then two installers; the sizes make the
// copy run over several reads and headers fall anywhere in a chunk.
constexpr ExampleEntry kExample[] = {
    {"bavulibs.tar.gz", TYPE_LIBS5, 5000},
    {"bavulibs6.tar.gz", TYPE_LIBS6, 16384},
    {"installapp", TYPE_EXE5, 40001},
    {"installapp6", TYPE_EXE6, 70000},
};

TEST_F(PayloadSearchTest, ExampleEntriesFoundAndExtractedByteForByte)
{
    PayloadBuilder b;
    // An image of 12345 bytes puts every entry at a position that is not a multiple of the chunk
    // size.
    b.Image(12345);
    off_t pos[4];
    std::string data[4];
    for (size_t i = 0; i < 4; i++) {
        // A different seed for each entry means extracting the wrong entry's data cannot match.
        data[i] = Data(kExample[i].size, static_cast<unsigned>(i * 31 + 5));
        pos[i] = b.Entry(kExample[i].type, kExample[i].name, data[i]);
    }
    const std::string path = Save(b);

    for (size_t i = 0; i < 4; i++) {
        const ExampleEntry &row = kExample[i];
        SCOPED_TRACE(row.name);
        ExpectFoundAt(path, row.type, pos[i], row.name, row.size);

        ClearCapturedLog();
        char result[256];
        // Filling with 'Q' lets EXPECT_STREQ catch a result that was copied without its
        // terminating NUL.
        memset(result, 'Q', sizeof result);
        const std::string out = outDir + "/" + row.name;
        // extract_mw opens the searched file first and the output second, so the second free
        // descriptor is the one the "open" log line must name.
        const int outFd = NextFds().second;
        ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, row.type), 1);
        EXPECT_STREQ(result, out.c_str());
        EXPECT_EQ(ReadWholeFile(out), data[i]);
        EXPECT_EQ(CapturedLog(),
                  SuccessLines(row.type, row.name, out, outFd, static_cast<uint32_t>(row.size)));

        struct stat st;
        ASSERT_EQ(stat(out.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // Any group or other permission bit on the extracted file fails this check.
        EXPECT_EQ(st.st_mode & 0077, 0u) << "only the owner may use the extracted file";
    }
}

TEST_F(PayloadSearchTest, StoredDataOffsetHasNoEffect)
{
    PayloadBuilder b;
    b.Image(3000);
    const std::string data = Data(900, 3);
    // The header stores an offset unrelated to where the data is; both the search and the copy
    // must ignore it.
    const off_t at = b.Raw(Header(TYPE_EXE5, 900, "installapp", 0xdeadbeef) + data);
    const std::string path = Save(b);

    ExpectFoundAt(path, TYPE_EXE5, at, "installapp", 900);
    char result[256] = "";
    ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5), 1);
    EXPECT_EQ(ReadWholeFile(outDir + "/installapp"), data);
}

TEST_F(PayloadSearchTest, FirstMatchInFileOrderWins)
{
    struct Row {
        const char *name;
        bool insideData; // the first match lies in an earlier entry's data
    };
    const Row rows[] = {{"two entries of one type", false}, {"header-like run inside data", true}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PayloadBuilder b;
        b.Image(700);
        const std::string first = Data(300, 1), second = Data(400, 2);
        off_t firstAt;
        if (row.insideData) {
            // Entry data is not skipped by its size: the run inside it is
            // reached before the real header behind it.
            const std::string inner = Header(TYPE_EXE6, 300, "first") + first;
            const off_t outer = b.Entry(TYPE_LIBS6, "bavulibs6.tar.gz", "pad" + inner);
            // The inner header follows the outer header's 152 bytes and the three bytes "pad", so
            // the first match starts 155 bytes after outer.
            firstAt = outer + 152 + 3;
        } else {
            firstAt = b.Entry(TYPE_EXE6, "first", first);
        }
        b.Entry(TYPE_EXE6, "second", second);
        const std::string path = Save(b, row.insideData ? "inside" : "two");

        ExpectFoundAt(path, TYPE_EXE6, firstAt, "first", 300);
        char result[256] = "";
        ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE6), 1);
        EXPECT_EQ(ReadWholeFile(outDir + "/first"), first);
        // Only the first match is extracted, so the later real header is never reached.
        EXPECT_FALSE(fs::exists(outDir + "/second"));
        fs::remove(outDir + "/first");
    }
}

TEST_F(PayloadSearchTest, NonHeadersAndOtherTypesPassedOver)
{
    PayloadBuilder b;
    b.Image(2000); // holds "xEiL" followed by 0
    // Correct signature but a header size of 153 instead of 152, so the candidate is rejected and
    // the scan goes on.
    b.Raw("xEiL" + U32(153) + U32(TYPE_EXE5));          // wrong header size
    b.Raw("xEi" + U32(EXT_HEADER_SIZE) + U32(TYPE_EXE5)); // three signature bytes only
    b.Entry(TYPE_LIBS5, "bavulibs.tar.gz", Data(500, 9)); // another type
    b.Entry(TYPE_EXE6, "installapp6", Data(50, 4));       // another type
    const std::string data = Data(800, 7);
    // With "xxE" directly before the real "xEiL", a scanner that skips past a failed partial match
    // could lose the real signature's first byte.
    b.Raw("xxE"); // partial starts right before the real one
    const off_t at = b.Entry(TYPE_EXE5, "installapp", data);
    const std::string path = Save(b);

    ExpectFoundAt(path, TYPE_EXE5, at, "installapp", 800);
    char result[256] = "";
    ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5), 1);
    EXPECT_EQ(ReadWholeFile(outDir + "/installapp"), data);
}

// A signature that lies whole in a chunk but whose first 12 bytes cross its
// end is tested through the completion read; the next chunk must still be
// read from the chunk's end, or the header right behind would be missed.
TEST_F(PayloadSearchTest, HeaderInLastElevenBytesOfChunkFoundThroughCompletionRead)
{
    // For back 4 to 11 the four signature bytes lie inside the second chunk but its first 12 bytes
    // do not; for example, back = 4 puts the signature at 8188.
    for (off_t back = 4; back <= 11; back++) {
        SCOPED_TRACE("signature starts " + std::to_string(back) + " bytes before 8192");
        PayloadBuilder b;
        b.Image(static_cast<size_t>(2 * kChunk - back));
        const std::string edgeData = "edg";
        const std::string laterData = Data(600, static_cast<unsigned>(back));
        const off_t edgeAt = b.Entry(TYPE_LIBS6, "bavulibs6.tar.gz", edgeData);
        const off_t laterAt = b.Entry(TYPE_EXE6, "installapp6", laterData);
        const std::string path = Save(b, "edge" + std::to_string(back));
        ASSERT_EQ(edgeAt, 2 * kChunk - back);
        // laterAt is edgeAt + 155, which for back = 4 is 8343 and below 8344, so the later header
        // starts among the bytes the completion read fetched.
        ASSERT_LT(laterAt, 2 * kChunk + 152); // inside the completion read's bytes

        ExpectFoundAt(path, TYPE_LIBS6, edgeAt, "bavulibs6.tar.gz", edgeData.size());
        ExpectFoundAt(path, TYPE_EXE6, laterAt, "installapp6", laterData.size());

        char result[256] = "";
        ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_LIBS6), 1);
        EXPECT_EQ(ReadWholeFile(outDir + "/bavulibs6.tar.gz"), edgeData);
        ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE6), 1);
        EXPECT_EQ(ReadWholeFile(outDir + "/installapp6"), laterData);
        fs::remove(outDir + "/bavulibs6.tar.gz");
        fs::remove(outDir + "/installapp6");
    }
}

TEST_F(PayloadSearchTest, HeaderInLastThreeBytesOfChunkNotFound)
{
    // For back 1 to 3 the signature itself crosses the chunk's end.
    for (off_t back = 1; back <= 3; back++) {
        // After a completion read for an earlier candidate, the bytes behind
        // the chunk are in the scan buffer; they still may not complete a
        // signature.
        for (bool completedBefore : {false, true}) {
            SCOPED_TRACE("signature starts " + std::to_string(back) + " bytes before 4096" +
                         (completedBefore ? ", after a completion read" : ""));
            PayloadBuilder b;
            if (completedBefore) {
                b.Image(static_cast<size_t>(kChunk - 10));
                // The "xEiL" at kChunk - 10 needs a completion read, and its header-size bytes are
                // 'f's so it is rejected; with 10 - back bytes here, for example 9 when back = 1,
                // "hidden" lands at kChunk - back.
                b.Raw("xEiL" + std::string(static_cast<size_t>(6 - back), 'f'));
            } else {
                b.Image(static_cast<size_t>(kChunk - back));
            }
            ASSERT_EQ(b.Entry(TYPE_LIBS5, "hidden", Data(300, 1)), kChunk - back);
            const std::string alone = Save(b, "alone");
            // The only header of this type crosses the chunk edge, so the search reaches the end
            // of the file without a match.
            ExpectSearchFails(alone, TYPE_LIBS5, {"Error EXTENDED_FILE_HEADER_EX -> Not found !!\n"});

            // Appending a later entry shows the missed header does not stop the search; the scan
            // continues and finds the next one.
            const off_t laterAt = b.Entry(TYPE_LIBS5, "visible", Data(200, 2));
            const std::string withLater = Save(b, "later");
            ExpectFoundAt(withLater, TYPE_LIBS5, laterAt, "visible", 200);
        }
    }
}

TEST_F(PayloadSearchTest, CandidateThatCannotBeCompletedEndsSearch)
{
    struct Row {
        const char *name;
        size_t imageSize;
        std::string tail;
        bool found;
    };
    const std::string sig = "xEiL" + U32(EXT_HEADER_SIZE);
    // A file of 4088 + 8 bytes ends exactly at one chunk. The last two rows show a candidate needs
    // 152 bytes behind the chunk's end: 147 bytes, though enough for this 155-byte header and
    // data, end the search.
    const Row rows[] = {
        {"past the end in a short only chunk", 100, sig, false},
        {"past the end in a short second chunk", 5000, sig + "\x35", false},
        {"last 11 bytes of the file's only full chunk", 4096 - 8, sig, false},
        {"full chunk, 147 bytes behind it", 4096 - 8, Header(TYPE_LIBS5, 3, "tiny") + "abc", false},
        {"full chunk, 152 bytes behind it", 4096 - 8, Header(TYPE_LIBS5, 8, "tiny") + "abcdefgh", true},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PayloadBuilder b;
        b.Image(row.imageSize);
        const off_t at = b.Raw(row.tail);
        const std::string path = Save(b);
        if (row.found) {
            ExpectFoundAt(path, TYPE_LIBS5, at, "tiny", 8);
            continue;
        }
        // A candidate whose header cannot be read in full ends the search with this line rather
        // than "Not found".
        ExpectSearchFails(path, TYPE_LIBS5, {"Unexpected end of file ?????\n"});

        ClearCapturedLog();
        char result[256] = "untouched";
        EXPECT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_LIBS5), 0);
        // extract_mw reports the failed search with a second line of its own, leaves result as it
        // was and returns 0.
        EXPECT_EQ(CapturedLog(), Lines({"Unexpected end of file ?????\n", "FindHeaderEx [" + path + "] open error!\n"}));
        EXPECT_STREQ(result, "untouched");
    }
}

TEST_F(PayloadSearchTest, ReadFailureEndsSearch)
{
    // A directory opens for reading but every read gives EISDIR.
    int fd = open(outDir.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    _EXTENDED_FILE_HEADER_EX_ hdr{};
    // The descriptor is opened here, not through Find, because Find expects a regular file path to
    // search.
    EXPECT_EQ(FindHeaderEx(fd, &hdr, TYPE_EXE6), -1);
    (void)close(fd);
    // The log line carries errno's number, so the message must name EISDIR as it appears in the
    // number.
    EXPECT_EQ(CapturedLog(), Lines({"FindHeaderEx read error " + std::to_string(EISDIR) + "\n"}));
}

} // namespace
