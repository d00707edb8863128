// The digest entry: its SHA-256, the reading of its text, and the check of
// every entry extract_mw takes out of a file that has one.
#include "payload/digest.h"
#include "payload/extract.h"
#include "payload/payload.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/capture_log.h"
#include "support/digestlines.h"
#include "support/headerbytes.h"
#include "support/scratch.h"

namespace {

using Lines = std::vector<std::string>;

std::string Hex(const unsigned char *bytes, size_t n)
{
    std::string s;
    char two[3];
    for (size_t i = 0; i < n; i++) {
        snprintf(two, sizeof two, "%02x", bytes[i]);
        s += two;
    }
    return s;
}

// The project's own SHA-256 (Sha256Of) as hex: the hash under test.
std::string Sha256OfHex(const std::string &data)
{
    unsigned char d[DIGEST_SIZE];
    Sha256Of(data.data(), data.size(), d);
    return Hex(d, sizeof d);
}

// FIPS 180-4's examples (and the long one of its test suite): the hash the
// list holds must be SHA-256 itself, not merely some stable function.
TEST(Sha256, StandardVectors)
{
    const struct {
        std::string message;
        const char *digest;
    } rows[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
        {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.message.substr(0, 20));
        EXPECT_EQ(Sha256OfHex(row.message), row.digest);
    }
}

// A list as the packer lays it out, written here with the test's own
// formatting so that the reader is held to the format, not to itself.
struct ListLine {
    uint32_t type;
    std::string data;
    std::string name;
};

std::string ListText(const std::vector<ListLine> &lines, const std::string &ownName = "SHA256SUMS")
{
    std::string text;
    for (const ListLine &l : lines)
        text += DigestLine(Sha256OfHex(l.data), l.type, l.data.size(), l.name);
    return text + DigestLine(Sha256OfHex(text), TYPE_DIGEST, text.size(), ownName);
}

const std::vector<ListLine> kLines = {
    {TYPE_LIBS6, "archive bytes", "bavulibs6.tar.gz"},
    {TYPE_EXE6, std::string(70000, 'i'), "installapp6"},
    {0x12345678, "", "empty entry with a long name " + std::string(90, 'n')},
};

int Parse(const std::string &text, DigestList *list, std::string *why,
          const std::string &ownName = "SHA256SUMS")
{
    Reason reason = {};
    int r = ParseDigestText(text.data(), text.size(), ownName.c_str(), list, &reason);
    *why = reason.text;
    return r;
}

TEST(DigestText, ReadsWhatThePackerWrites)
{
    const std::string text = ListText(kLines);
    DigestList list;
    std::string why;
    ASSERT_EQ(Parse(text, &list, &why), 0) << why;
    ASSERT_EQ(list.count, 3);
    for (size_t i = 0; i < kLines.size(); i++) {
        const EntryDigest *e = FindEntryDigest(&list, kLines[i].type);
        ASSERT_NE(e, nullptr);
        EXPECT_EQ(e->dataSize, kLines[i].data.size());
        EXPECT_EQ(std::string(e->fileName), kLines[i].name);
        EXPECT_EQ(Hex(e->sha256, DIGEST_SIZE), Sha256OfHex(kLines[i].data));
    }
    EXPECT_EQ(FindEntryDigest(&list, TYPE_EXE5), nullptr);
    EXPECT_EQ(FindEntryDigest(&list, TYPE_DIGEST), nullptr) << "the list's own line is no entry";

    // The writer's line is the same text.
    char line[DIGEST_LINE_MAX + 1];
    const EntryDigest *e = FindEntryDigest(&list, TYPE_EXE6);
    int n = FormatDigestLine(line, sizeof line, e->sha256, e->entryType, e->dataSize, e->fileName);
    EXPECT_EQ(std::string(line, n > 0 ? static_cast<size_t>(n) : 0),
              DigestLine(Sha256OfHex(kLines[1].data), TYPE_EXE6, 70000, "installapp6"));
    // A line of the longest name, type and size fits the writer's bound.
    const unsigned char zero[DIGEST_SIZE] = {};
    EXPECT_EQ(FormatDigestLine(line, sizeof line, zero, 0xffffffff, 0xffffffff, std::string(127, 'x').c_str()),
              static_cast<int>(DIGEST_LINE_MAX));
    EXPECT_EQ(FormatDigestLine(line, sizeof line, zero, 1, 1, std::string(128, 'x').c_str()), -1);
    EXPECT_EQ(FormatDigestLine(line, sizeof line, zero, 1, 1, "two\nlines"), -1);
    EXPECT_EQ(FormatDigestLine(line, sizeof line, zero, 1, 1, ""), -1);
}

// A damaged byte anywhere in the text breaks a line's form or the list's
// own digest: every single-bit change of every byte is refused.
TEST(DigestText, EverySingleBitFlipIsRefused)
{
    const std::string text = ListText(kLines);
    for (size_t at = 0; at < text.size(); at++) {
        for (int bit = 0; bit < 8; bit++) {
            std::string damaged = text;
            damaged[at] = static_cast<char>(damaged[at] ^ (1 << bit));
            DigestList list;
            std::string why;
            ASSERT_EQ(Parse(damaged, &list, &why), -1) << "byte " << at << " bit " << bit;
            EXPECT_FALSE(why.empty());
        }
    }
}

// The program's line: first or not at all, under its own name, kept apart
// from the entries' lines, so that the size a list at the front gives the
// file counts only the entries. Sixteen entries still fit beside it.
TEST(DigestText, TheProgramsLineComesFirstAndIsNoEntry)
{
    const std::string program = DigestLine(Sha256OfHex("the image"), TYPE_PROGRAM, 4096, DIGEST_PROGRAM_NAME);
    const std::string entry = DigestLine(Sha256OfHex("x"), TYPE_EXE6, 1, "installapp6");
    auto listOf = [](const std::string &lines) {
        return lines + DigestLine(Sha256OfHex(lines), TYPE_DIGEST, lines.size(), "SHA256SUMS");
    };
    std::string sixteen;
    for (uint32_t t = 1; t <= 16; t++)
        sixteen += DigestLine(Sha256OfHex("x"), t, 1, "e" + std::to_string(t));
    const struct {
        const char *name;
        std::string text;
        int result;
        bool hasProgram;
        int count;
        const char *why;
    } rows[] = {
        {"first", listOf(program + entry), 0, true, 1, ""},
        {"none: an earlier packer's list", listOf(entry), 0, false, 1, ""},
        {"first, with sixteen entries", listOf(program + sixteen), 0, true, 16, ""},
        {"second", listOf(entry + program), -1, false, 0, "line 2 names the program, which only line 1 may"},
        {"twice", listOf(program + program), -1, false, 0, "line 2 names the program, which only line 1 may"},
        {"another name",
         listOf(DigestLine(Sha256OfHex("the image"), TYPE_PROGRAM, 4096, "image") + entry), -1, false, 0,
         "line 1 names the program, which only line 1 may"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        DigestList list;
        std::string why;
        EXPECT_EQ(Parse(row.text, &list, &why), row.result);
        EXPECT_EQ(why, row.why);
        if (row.result != 0)
            continue;
        EXPECT_EQ(list.hasProgram, row.hasProgram);
        EXPECT_EQ(list.count, row.count);
        EXPECT_EQ(FindEntryDigest(&list, TYPE_PROGRAM), nullptr);
        if (row.hasProgram) {
            EXPECT_EQ(list.program.dataSize, 4096u);
            EXPECT_STREQ(list.program.fileName, DIGEST_PROGRAM_NAME);
        }
        // The file a list at offset 4096 gives: its header and text, and
        // each entry's header and data; the program is in front of it.
        uint64_t want = 4096 + EXT_HEADER_SIZE + row.text.size();
        for (int i = 0; i < list.count; i++)
            want += EXT_HEADER_SIZE + 1;
        EXPECT_EQ(ListedFileSize(&list, 4096, static_cast<uint32_t>(row.text.size())), want);
    }
}

TEST(DigestText, MalformedListsAreRefusedWithTheReason)
{
    const std::string good = ListText(kLines);
    const std::string own = good.substr(good.rfind('\n', good.size() - 2) + 1);
    const std::string body = good.substr(0, good.size() - own.size());
    std::vector<ListLine> seventeen;
    for (uint32_t t = 1; t <= 17; t++)
        seventeen.push_back({t, "x", "e" + std::to_string(t)});
    std::vector<ListLine> sixteen(seventeen.begin(), seventeen.end() - 1);
    // One line of the given size and name, and the list's own line: sizes
    // and names at the edges that ListText cannot give from real data.
    auto oneLine = [](uint64_t size, const std::string &name) {
        const std::string text = DigestLine(Sha256OfHex("x"), TYPE_EXE6, 0, name).replace(75, 1, std::to_string(size));
        return text + DigestLine(Sha256OfHex(text), TYPE_DIGEST, text.size(), "SHA256SUMS");
    };
    const struct {
        const char *name;
        std::string text;
        std::string ownName;
        int result;
        const char *why;
    } rows[] = {
        {"empty", "", "SHA256SUMS", -1, "it ends without its own line"},
        {"cut before its own line", body, "SHA256SUMS", -1, "it ends without its own line"},
        {"cut inside its own line", good.substr(0, good.size() - 1), "SHA256SUMS", -1, "line 4 is not a digest line"},
        {"a byte after its own line", good + "x", "SHA256SUMS", -1, "line 4, its own, is not its last"},
        {"another name for the list", good, "SUMS", -1, "its own digest does not match"},
        {"upper-case hex", ListText({{TYPE_EXE6, "\xff\xff", "a"}}).replace(0, 1, "F"), "SHA256SUMS", -1,
         "line 1 is not a digest line"},
        {"a size with a leading zero", body.substr(0, body.find(' ', 67) + 1) + "0" + body.substr(body.find(' ', 67) + 1),
         "SHA256SUMS", -1, "line 1 is not a digest line"},
        {"one blank after the digest", body.substr(0, 65) + body.substr(66), "SHA256SUMS", -1,
         "line 1 is not a digest line"},
        {"a type twice", ListText({{TYPE_EXE6, "a", "x"}, {TYPE_EXE6, "b", "y"}}), "SHA256SUMS", -1,
         "line 2 names type 45784536 a second time"},
        {"seventeen entries", ListText(seventeen), "SHA256SUMS", -1, "it names more than 16 entries"},
        {"sixteen entries", ListText(sixteen), "SHA256SUMS", 0, ""},
        {"no entries", ListText({}), "SHA256SUMS", 0, ""},
        {"the largest size", oneLine(4294967295u, "a"), "SHA256SUMS", 0, ""},
        {"a size past 32 bits", oneLine(4294967296u, "a"), "SHA256SUMS", -1, "line 1 is not a digest line"},
        {"a size of eleven digits", oneLine(10000000000u, "a"), "SHA256SUMS", -1, "line 1 is not a digest line"},
        {"a name of 127 bytes", oneLine(1, std::string(127, 'n')), "SHA256SUMS", 0, ""},
        {"a name of 128 bytes", oneLine(1, std::string(128, 'n')), "SHA256SUMS", -1, "line 1 is not a digest line"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        DigestList list;
        std::string why;
        EXPECT_EQ(Parse(row.text, &list, &why, row.ownName), row.result);
        EXPECT_EQ(why, row.why);
    }
}

// ---------------------------------------------------------------------------
// extract_mw and LoadRunDigests over files with a digest entry

std::string ReadAll(const std::string &path) { return bavutest::ReadWholeFile(path, "<missing>"); }
std::string Data(size_t size, unsigned seed) { return bavutest::PatternData(size, seed); }

int sends;
ssize_t CountingSend(int, int, size_t)
{
    sends++;
    errno = EINVAL;
    return -1;
}

class DigestExtractTest : public ::testing::Test {
protected:
    bavutest::ScratchDir scratch{"digest_test"};
    std::string dir;
    std::string out;
    ExtractRun run; // as the launcher's: the list loaded once, a kernel that refuses sendfile

    // Two entries of more than one copy read each, then the list.
    const std::string archive = Data(40000, 3);
    const std::string installer = Data(70001, 9);

    void SetUp() override
    {
        dir = scratch.Dir();
        ASSERT_FALSE(dir.empty());
        out = dir + "/out";
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        ClearCapturedLog();
        sends = 0;
        run.copySend = CountingSend;
    }

    // The file: an image, the entries as given (headers as stored), and a
    // digest entry with the given text.
    std::string Launcher(const std::string &name, const std::string &archiveData, const std::string &installerData,
                         const std::string &listText, const std::string &installerName = "installapp6")
    {
        std::string bytes = Data(5000, 1);
        bytes += HeaderBytes(TYPE_LIBS6, static_cast<uint32_t>(archiveData.size()), "bavulibs6.tar.gz") + archiveData;
        bytes += HeaderBytes(TYPE_EXE6, static_cast<uint32_t>(installerData.size()), installerName) + installerData;
        if (!listText.empty())
            bytes += HeaderBytes(TYPE_DIGEST, static_cast<uint32_t>(listText.size()), "SHA256SUMS") + listText;
        const std::string path = dir + "/" + name;
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        EXPECT_EQ(fclose(f), 0);
        return path;
    }

    std::string GoodList() const
    {
        return ListText({{TYPE_LIBS6, archive, "bavulibs6.tar.gz"}, {TYPE_EXE6, installer, "installapp6"}});
    }

    int Extract(const std::string &path, uint32_t type, char *result)
    {
        ClearCapturedLog();
        return ExtractEntry(&run, path.c_str(), out.c_str(), result, 256, type) == EXTRACT_OK ? 1 : 0;
    }

    std::vector<std::string> OutEntries() const
    {
        std::vector<std::string> v;
        for (const char *n : {"bavulibs6.tar.gz", "installapp6", "renamed"})
            if (access((out + "/" + n).c_str(), F_OK) == 0)
                v.push_back(n);
        return v;
    }
};

TEST_F(DigestExtractTest, EntriesThatMatchAreExtractedThroughTheProcess)
{
    const std::string path = Launcher("launcher", archive, installer, GoodList());
    char result[256] = "";
    ASSERT_EQ(Extract(path, TYPE_EXE6, result), 1);
    EXPECT_EQ(ReadAll(out + "/installapp6"), installer);
    EXPECT_EQ(std::string(result), out + "/installapp6");
    // The log is what it is for a payload without a list.
    ASSERT_FALSE(CapturedLog().empty());
    EXPECT_EQ(CapturedLog().front(), "EXTENDED_FILE_HEADER_EX - success!!!\n");
    EXPECT_EQ(CapturedLog().back(), "Success reading " + out + "/installapp6\n");
    EXPECT_EQ(CapturedLog().size(), 7u);
    // Hashing needs the bytes: the in-kernel copy is left out.
    EXPECT_EQ(sends, 0);

    ASSERT_EQ(Extract(path, TYPE_LIBS6, result), 1);
    EXPECT_EQ(ReadAll(out + "/bavulibs6.tar.gz"), archive);
}

// A damaged byte anywhere in an entry's data: no result, the line that
// names it, and nothing left in the extraction directory.
TEST_F(DigestExtractTest, DamagedDataIsRefusedAndRemoved)
{
    const std::string list = GoodList();
    for (size_t at : {size_t{0}, size_t{16383}, size_t{16384}, size_t{50000}, installer.size() - 1}) {
        SCOPED_TRACE("byte " + std::to_string(at));
        std::string damaged = installer;
        damaged[at] = static_cast<char>(damaged[at] ^ 0x10);
        const std::string path = Launcher("launcher", archive, damaged, list);
        char result[256] = "unchanged";
        EXPECT_EQ(Extract(path, TYPE_EXE6, result), 0);
        EXPECT_STREQ(result, "unchanged");
        ASSERT_FALSE(CapturedLog().empty());
        EXPECT_EQ(CapturedLog().back(), out + "/installapp6 digest mismatch: entry [installapp6] is damaged\n");
        EXPECT_EQ(OutEntries(), std::vector<std::string>{});
        // The other entry is whole and still comes out.
        EXPECT_EQ(Extract(path, TYPE_LIBS6, result), 1);
        (void)unlink((out + "/bavulibs6.tar.gz").c_str());
    }
}

// The list names each entry with its size and name: a header that does not
// agree is refused before anything is created.
TEST_F(DigestExtractTest, HeadersThatDisagreeWithTheListAreRefused)
{
    const std::string noExe =
        ListText({{TYPE_LIBS6, archive, "bavulibs6.tar.gz"}});
    const std::string shorter =
        ListText({{TYPE_LIBS6, archive, "bavulibs6.tar.gz"}, {TYPE_EXE6, installer.substr(1), "installapp6"}});
    const struct {
        const char *name;
        std::string installerName;
        std::string list;
        std::string line;
    } rows[] = {
        {"a header renamed", "renamed", "", "Entry [renamed] digest mismatch: its header differs from its line in the digest entry\n"},
        {"a size changed", "installapp6", shorter,
         "Entry [installapp6] digest mismatch: its header differs from its line in the digest entry\n"},
        {"no line for the type", "installapp6", noExe,
         "Entry [installapp6] digest mismatch: the digest entry has no line for its type\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path =
            Launcher("launcher", archive, installer, row.list.empty() ? GoodList() : row.list, row.installerName);
        char result[256] = "unchanged";
        EXPECT_EQ(Extract(path, TYPE_EXE6, result), 0);
        EXPECT_STREQ(result, "unchanged");
        ASSERT_EQ(CapturedLog().size(), 4u);
        EXPECT_EQ(CapturedLog()[2], "Header 45784536 found\n");
        EXPECT_EQ(CapturedLog()[3], row.line);
        EXPECT_EQ(OutEntries(), std::vector<std::string>{});
    }
}

// The run's order (the list loaded, the entry checked, then extracted)
// tells each end apart, as the run's closing line needs: damage from an
// entry that is not there and from any other failure.
TEST_F(DigestExtractTest, EachEndOfTheCheckAndTheExtractionIsTold)
{
    std::string damaged = installer;
    damaged[20000] = static_cast<char>(damaged[20000] ^ 0x01);
    std::string damagedList = GoodList();
    damagedList[10] = damagedList[10] == 'a' ? 'b' : 'a';
    const std::string listsExe5 = ListText({{TYPE_LIBS6, archive, "bavulibs6.tar.gz"},
                                            {TYPE_EXE6, installer, "installapp6"},
                                            {TYPE_EXE5, "gone", "installapp"}});
    const struct {
        const char *name;
        std::string installerData;
        std::string list;
        std::string installerName;
        uint32_t type;
        VerifyOutcome verified;
        ExtractOutcome extracted;
    } rows[] = {
        {"whole and listed", installer, GoodList(), "installapp6", TYPE_EXE6, VERIFY_WHOLE, EXTRACT_OK},
        {"no list", installer, "", "installapp6", TYPE_EXE6, VERIFY_UNCHECKED, EXTRACT_OK},
        {"neither there nor listed", installer, GoodList(), "installapp6", TYPE_EXE5, VERIFY_UNCHECKED,
         EXTRACT_NOT_FOUND},
        {"listed but not there", installer, listsExe5, "installapp6", TYPE_EXE5, VERIFY_DAMAGED, EXTRACT_NOT_FOUND},
        {"a damaged byte", damaged, GoodList(), "installapp6", TYPE_EXE6, VERIFY_DAMAGED, EXTRACT_DAMAGED},
        {"a damaged list", installer, damagedList, "installapp6", TYPE_EXE6, VERIFY_UNCHECKED, EXTRACT_DAMAGED},
        {"a refused name", installer, "", "../installapp6", TYPE_EXE6, VERIFY_UNCHECKED, EXTRACT_FAILED},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = Launcher("launcher", archive, row.installerData, row.list, row.installerName);
        ExtractRun fresh;
        fresh.copySend = CountingSend;
        (void)LoadRunDigests(path.c_str(), &fresh);
        EXPECT_EQ(VerifyEntry(&fresh, path.c_str(), out.c_str(), row.type), row.verified);
        char result[256] = "unchanged";
        EXPECT_EQ(ExtractEntry(&fresh, path.c_str(), out.c_str(), result, sizeof result, row.type), row.extracted);
        EXPECT_EQ(OutEntries().size(), row.extracted == EXTRACT_OK ? 1u : 0u);
        for (const std::string &name : OutEntries())
            EXPECT_EQ(unlink((out + "/" + name).c_str()), 0);
    }
}

TEST_F(DigestExtractTest, LoadingSaysOnceWhatTheRunHas)
{
    std::string list = GoodList();
    std::string damagedList = list;
    damagedList[10] = damagedList[10] == 'a' ? 'b' : 'a';
    const struct {
        const char *name;
        std::string list;
        bool exists;
        int state;
        Lines log;
        size_t cut; // bytes taken off the file's end
    } rows[] = {
        {"a list", list, true, DIGESTS_FOUND, {}, 0},
        {"no list", "", true, DIGESTS_NONE, {"No digest entry in @: the entries are not verified\n"}, 0},
        {"a damaged list", damagedList, true, DIGESTS_DAMAGED,
         {"err: digest entry [SHA256SUMS] of @ is damaged: its own digest does not match\n"}, 0},
        {"no file", "", false, DIGESTS_UNREADABLE, {}, 0},
        // The text without a header of its type in front of it.
        {"a list without its header", "", true, DIGESTS_DAMAGED,
         {"err: the digest entry of @ cannot be read: the file ends in a digest list with no header of its type in "
          "front of it\n"},
         0},
        // A download that stopped inside the list's text.
        {"a list cut short", list, true, DIGESTS_DAMAGED,
         {"err: digest entry [SHA256SUMS] of @ is damaged: cut short: " + std::to_string(list.size() - 70) + " of " +
          std::to_string(list.size()) + " bytes\n"},
         70},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string path = row.exists ? Launcher("launcher", archive, installer, row.list) : dir + "/none";
        if (row.state == DIGESTS_DAMAGED && row.list.empty()) {
            // The list's bytes appended bare, as a damaged header leaves them.
            FILE *f = fopen(path.c_str(), "ab");
            ASSERT_NE(f, nullptr);
            ASSERT_EQ(fwrite(list.data(), 1, list.size(), f), list.size());
            ASSERT_EQ(fclose(f), 0);
        }
        if (row.cut != 0) {
            ASSERT_EQ(truncate(path.c_str(), static_cast<off_t>(ReadAll(path).size() - row.cut)), 0);
        }
        ClearCapturedLog();
        EXPECT_EQ(LoadRunDigests(path.c_str(), &run), row.state);
        Lines want = row.log;
        for (std::string &l : want)
            l.replace(l.find('@'), 1, path);
        EXPECT_EQ(CapturedLog(), want);
    }
}

// The digest entry's header is taken from the file's last bytes: a file
// that ends inside it (a download that stopped there) is damaged, and
// nothing is read past the bytes the file has, in a file shorter than the
// bytes looked at and in one longer, whose header then ends the buffer.
TEST_F(DigestExtractTest, LocatingRefusesAHeaderCutShort)
{
    const struct {
        const char *name;
        size_t lead; // bytes in front of the header
        size_t kept; // of the header's 152
        int state;
    } rows[] = {
        {"12 bytes of it, the part that is looked for", 5000, 12, DIGESTS_DAMAGED},
        {"20 bytes of it", 5000, 20, DIGESTS_DAMAGED},
        {"all but its last byte", 5000, EXT_HEADER_SIZE - 1, DIGESTS_DAMAGED},
        {"all of it", 5000, EXT_HEADER_SIZE, DIGESTS_FOUND},
        {"20 bytes of it, in a file longer than the bytes read", DIGEST_TAIL_SIZE + 1000, 20, DIGESTS_DAMAGED},
        {"all of it, in a file longer than the bytes read", DIGEST_TAIL_SIZE + 1000, EXT_HEADER_SIZE, DIGESTS_FOUND},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string path = dir + "/cut";
        const std::string bytes =
            Data(row.lead, 5) + HeaderBytes(TYPE_DIGEST, 0, "SHA256SUMS").substr(0, row.kept);
        FILE *f = fopen(path.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        ASSERT_EQ(fclose(f), 0);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        _EXTENDED_FILE_HEADER_EX_ hdr;
        memset(&hdr, 0, sizeof hdr);
        uint64_t at = 0;
        Reason why = {};
        EXPECT_EQ(LocateDigestEntry(fd, &hdr, &at, &why), row.state);
        EXPECT_EQ(close(fd), 0);
        if (row.state == DIGESTS_FOUND) {
            EXPECT_EQ(at, row.lead);
            EXPECT_EQ(hdr.entryType, TYPE_DIGEST);
            EXPECT_STREQ(why.text, "");
        } else {
            EXPECT_STREQ(why.text, "cut short in its header");
        }
    }
}

// The list is read once for the run: extract_mw keeps to what was loaded
// for the same file, and reads its own for any other file.
TEST_F(DigestExtractTest, TheLoadedListServesTheRun)
{
    const std::string path = Launcher("launcher", archive, installer, GoodList());
    ASSERT_EQ(LoadRunDigests(path.c_str(), &run), DIGESTS_FOUND);

    // The list changed in place after it was read (same file, same inode).
    std::string damaged = GoodList();
    damaged[0] = 'X';
    const std::string bytes = ReadAll(path);
    int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, damaged.data(), damaged.size(), static_cast<off_t>(bytes.size() - damaged.size())),
              static_cast<ssize_t>(damaged.size()));
    ASSERT_EQ(close(fd), 0);
    char result[256];
    EXPECT_EQ(Extract(path, TYPE_EXE6, result), 1) << "the list of the run is the one loaded";

    // Another file is held to its own list, which the run's would refuse.
    std::string changed = installer;
    changed[5] ^= 1;
    const std::string other = Launcher(
        "other", archive, changed,
        ListText({{TYPE_LIBS6, archive, "bavulibs6.tar.gz"}, {TYPE_EXE6, changed, "installapp6"}}));
    (void)unlink((out + "/installapp6").c_str());
    EXPECT_EQ(Extract(other, TYPE_EXE6, result), 1);
    EXPECT_EQ(ReadAll(out + "/installapp6"), changed);
    (void)unlink((out + "/installapp6").c_str());

    // Without the loaded list, the changed one is read and found damaged.
    run.digests = RunDigests();
    EXPECT_EQ(Extract(path, TYPE_EXE6, result), 0);
    ASSERT_FALSE(CapturedLog().empty());
    EXPECT_EQ(CapturedLog().back(),
              "err: digest entry [SHA256SUMS] of " + path + " is damaged: line 1 is not a digest line\n");
    EXPECT_EQ(OutEntries(), std::vector<std::string>{});
}

} // namespace
