// The packer's core: entry types and names, the choice of padding, and the
// bytes PackLauncher writes. The refusals of unfindable payloads are tested
// through the program in bavupack_create_test.cpp.
#include "support/digestlines.h"
#include "support/headerbytes.h"
#include "support/scratch.h"
#include "tools/bavupack/pack.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "payload/digest.h"
#include "payload/payload.h"

namespace {

TEST(ParseEntryType, NamesAndNumbers)
{
    const struct {
        const char *text;
        int result;
        uint32_t type;
    } rows[] = {
        {"libs5", 0, TYPE_LIBS5},
        {"libs6", 0, TYPE_LIBS6},
        {"exe5", 0, TYPE_EXE5},
        {"exe6", 0, TYPE_EXE6},
        {"digest", 0, TYPE_DIGEST},
        {"0x53323536", 0, TYPE_DIGEST},
        {"Digest", -1, 0},
        {"0x4C694235", 0, TYPE_LIBS5},
        {"1281966645", 0, TYPE_LIBS5},
        {"0xffffffff", 0, 0xffffffffu},
        {"0", 0, 0},
        {"0x100000000", -1, 0},
        {"-1", -1, 0},
        {" 1", -1, 0},
        {"12abc", -1, 0},
        {"0x", -1, 0},
        {"0x-1", -1, 0},
        {"010", 0, 10},
        {"0X1f", 0, 0x1f},
        {"", -1, 0},
        {"libs7", -1, 0},
        {"LIBS5", -1, 0},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.text);
        uint32_t type = 0xdeadbeef;
        EXPECT_EQ(ParseEntryType(row.text, &type), row.result);
        if (row.result == 0) {
            EXPECT_EQ(type, row.type);
        }
    }
}

TEST(DescribeType, KindNameOrHex)
{
    EXPECT_EQ(DescribeType(TYPE_LIBS5), "libs5");
    EXPECT_EQ(DescribeType(TYPE_LIBS6), "libs6");
    EXPECT_EQ(DescribeType(TYPE_EXE5), "exe5");
    EXPECT_EQ(DescribeType(TYPE_EXE6), "exe6");
    EXPECT_EQ(DescribeType(TYPE_DIGEST), "digest");
    EXPECT_EQ(DescribeType(0x1234), "0x00001234");
    EXPECT_EQ(EntryKindName(0x1234), nullptr);
    // No option names the digest entry's kind: verify --allow-missing and
    // the entries the launcher asks for go by EntryKindName.
    EXPECT_EQ(EntryKindName(TYPE_DIGEST), nullptr);
    EXPECT_STREQ(PayloadKindName(TYPE_DIGEST), "digest");
    EXPECT_STREQ(PayloadKindName(TYPE_EXE5), "exe5");
    EXPECT_EQ(PayloadKindName(0x1234), nullptr);
}

TEST(CheckStoredName, PlainNamesOfAtMost127Bytes)
{
    const std::string longest(127, 'n');
    const std::string tooLong(128, 'n');
    const struct {
        const char *name;
        std::string text;
        std::string error; // empty: accepted
    } rows[] = {
        {"plain", "installapp", ""},
        {"127 bytes", longest, ""},
        {"dots inside", "bavulibs.tar.gz", ""},
        {"128 bytes", tooLong, "the entry name \"" + tooLong + "\" is 128 bytes long; at most 127 fit the header"},
        {"empty", "", "the entry name is empty"},
        {"dot", ".", "the entry name \".\" names no file"},
        {"dot dot", "..", "the entry name \"..\" names no file"},
        {"slash", "a/b", "the entry name \"a/b\" holds a \"/\""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string error;
        EXPECT_EQ(CheckStoredName(row.text, &error), row.error.empty() ? 0 : -1);
        EXPECT_EQ(error, row.error);
    }
}

TEST(HeaderFindable, SignatureAndCompletionRead)
{
    const struct {
        const char *name;
        uint64_t pos;
        uint64_t fileSize;
        bool findable;
    } rows[] = {
        {"chunk start", 4096, 4096 + 152, true},
        {"first 12 bytes inside the chunk", 4084, 4084 + 152, true},
        {"signature ends at the chunk end, 152 bytes follow", 4092, 4096 + 152, true},
        {"signature ends at the chunk end, 151 bytes follow", 4092, 4096 + 151, false},
        {"first 12 bytes cross, 152 bytes follow", 4085, 4096 + 152, true},
        {"first 12 bytes cross, 151 bytes follow", 4085, 4096 + 151, false},
        {"signature straddles by 1", 4093, 1 << 20, false},
        {"signature straddles by 3", 4095, 1 << 20, false},
        {"straddles in a later chunk", 3 * 4096 - 2, 1 << 20, false},
        {"later chunk start", 3 * 4096, 3 * 4096 + 152, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HeaderFindable(row.pos, row.fileSize), row.findable);
    }
}

TEST(PlanLayout, SmallestPaddingThatMakesEveryHeaderFindable)
{
    const struct {
        const char *name;
        uint64_t imageSize;
        std::vector<uint64_t> sizes;
        uint64_t padding;
    } rows[] = {
        {"image ends on a chunk boundary", 4096, {100}, 0},
        {"nothing near a boundary", 1000, {10, 20, 30}, 0},
        {"signature would straddle by 3", 4093, {1000}, 3},
        {"signature would straddle by 2", 4094, {1000}, 2},
        {"signature would straddle by 1", 4095, {1000}, 1},
        {"signature whole, completion read has data", 4092, {1000}, 0},
        // 4092 + 152 + 1 ends 3 bytes short of the completion read; 4093 to
        // 4095 straddle; only the next chunk start works.
        {"tiny last entry after a header that crosses", 4092, {1}, 4},
        // At 4085 the file ends at 4247, one byte short; at 4086 it is exact.
        {"completion read short by one byte", 4085, {10}, 1},
        {"a later header would straddle", 100, {3842, 500}, 2},
        // Pads 1 and 2 still leave the second header straddling, 3 to 5 make
        // the first one straddle: 6 moves both clear.
        {"fixing a later header must not break an earlier one", 4090, {3947, 500}, 6},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PackLayout layout;
        std::string error;
        int bad = -2;
        ASSERT_EQ(PlanLayout(row.imageSize, row.sizes, &layout, &error, &bad), 0) << error;
        EXPECT_EQ(layout.padding, row.padding);
        uint64_t at = row.imageSize + row.padding;
        ASSERT_EQ(layout.headerPos.size(), row.sizes.size());
        for (size_t i = 0; i < row.sizes.size(); i++) {
            EXPECT_EQ(layout.headerPos[i], at) << "entry " << i;
            at += 152 + row.sizes[i];
        }
        EXPECT_EQ(layout.fileSize, at);
    }
}

TEST(PlanLayout, RefusesWhatTheHeaderCannotDescribe)
{
    const uint64_t fourGiB = uint64_t{1} << 32;
    const struct {
        const char *name;
        uint64_t imageSize;
        std::vector<uint64_t> sizes;
        int badEntry;
        std::string error; // empty: accepted
    } rows[] = {
        {"largest dataSize", 100, {fourGiB - 1}, -1, ""},
        {"dataSize past 32 bits", 100, {10, fourGiB}, 1,
         "4294967296 bytes of data; an entry holds at most 4294967295"},
        {"data starts at the last 32-bit offset", fourGiB - 153, {10}, -1, ""},
        {"data would start at 4 GiB", fourGiB - 152, {10}, 0,
         "its data would start at offset 4294967296, beyond the reach of the header's 32-bit dataOffset"},
        {"a later header past 4 GiB", 100, {fourGiB - 1, 10}, 1,
         "its data would start at offset 4294967699, beyond the reach of the header's 32-bit dataOffset"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        PackLayout layout;
        std::string error;
        int bad = -2;
        EXPECT_EQ(PlanLayout(row.imageSize, row.sizes, &layout, &error, &bad), row.error.empty() ? 0 : -1);
        EXPECT_EQ(error, row.error);
        if (!row.error.empty()) {
            EXPECT_EQ(bad, row.badEntry);
        }
    }
}

class PackLauncherTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = scratch_.Dir();
        ASSERT_FALSE(dir_.empty());
    }

    std::string Path(const std::string &name) const { return dir_ + "/" + name; }
    void Write(const std::string &name, const std::string &content) const
    {
        FILE *f = fopen(Path(name).c_str(), "wbe");
        ASSERT_NE(f, nullptr);
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        ASSERT_EQ(fclose(f), 0);
    }
    std::string Read(const std::string &name) const { return bavutest::ReadWholeFile(Path(name)); }
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(dir_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    bavutest::ScratchDir scratch_{"pack_test"};
    std::string dir_;
};

// The whole output, byte for byte: image, padding, then each header with
// the stored name (given, or the file's last component) and the data, and
// first, unless left out, the digest entry: the sha256sum-style lines of the
// entries' bytes, worked out here from the input files, which the
// launcher's parser reads back as one line per entry.
TEST_F(PackLauncherTest, WritesImagePaddingAndEntries)
{
    const std::string image(4094, 'I'); // the first header needs 2 bytes of padding
    Write("image", image);
    Write("archive.tgz", "ARCHIVE");
    Write("installer", std::string(5000, 'X'));
    Write("one", "1");
    const std::vector<PackEntry> entries = {
        {TYPE_LIBS5, Path("archive.tgz"), ""},
        {TYPE_EXE5, Path("installer"), "installapp"},
        {0x12345678, Path("one"), ""},
    };
    const std::vector<DigestedEntry> packed = {
        {TYPE_LIBS5, "archive.tgz", Read("archive.tgz")},
        {TYPE_EXE5, "installapp", Read("installer")},
        {0x12345678, "one", Read("one")},
    };
    std::string payload;
    for (const DigestedEntry &e : packed)
        payload += HeaderBytes(e.type, static_cast<uint32_t>(e.data.size()), e.name, 1700000000) + e.data;
    const std::string digest = DigestText(packed);

    for (bool withDigest : {true, false}) {
        SCOPED_TRACE(withDigest ? "with the digest entry" : "without");
        mode_t old = umask(077);
        std::string error;
        int rc = PackLauncher(Path("image"), entries, 1700000000, Path("out"), &error, {nullptr, withDigest});
        umask(old);
        ASSERT_EQ(rc, 0) << error;

        // The digest entry comes first, right behind the padding.
        std::string want = image + std::string(2, '\0');
        if (withDigest)
            want += HeaderBytes(TYPE_DIGEST, static_cast<uint32_t>(digest.size()), "SHA256SUMS", 1700000000) + digest;
        want += payload;
        const std::string out = Read("out");
        EXPECT_TRUE(out == want) << "the output differs from the expected layout";
        struct stat st;
        ASSERT_EQ(stat(Path("out").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(Names(), (std::vector<std::string>{"archive.tgz", "image", "installer", "one", "out"}));
        if (!withDigest)
            continue;

        DigestList list;
        Reason why = {};
        const std::string text = out.substr(image.size() + 2 + EXT_HEADER_SIZE, digest.size());
        ASSERT_EQ(ParseDigestText(text.data(), text.size(), "SHA256SUMS", &list, &why), 0) << why.text;
        ASSERT_EQ(list.count, static_cast<int>(packed.size()));
        for (size_t i = 0; i < packed.size(); i++) {
            SCOPED_TRACE(packed[i].name);
            const EntryDigest &line = list.entries[i];
            char hex[DIGEST_HEX_SIZE + 1];
            WriteDigestHex(line.sha256, hex);
            EXPECT_EQ(line.entryType, packed[i].type);
            EXPECT_EQ(line.dataSize, packed[i].data.size());
            EXPECT_STREQ(line.fileName, packed[i].name.c_str());
            EXPECT_EQ(hex, Sha256Hex(packed[i].data));
        }
    }
}

// What a digest entry cannot hold is refused before anything is written;
// without one, the same entries are packed.
TEST_F(PackLauncherTest, RefusesWhatTheDigestEntryCannotHold)
{
    Write("image", "image");
    Write("a", "A");
    std::vector<PackEntry> seventeen;
    for (uint32_t type = 1; type <= 17; type++)
        seventeen.push_back({type, Path("a"), "a" + std::to_string(type)});
    const struct {
        const char *name;
        std::vector<PackEntry> entries;
        std::string withDigest;    // the refusal; empty: packed
        std::string withoutDigest; // the same
    } rows[] = {
        {"17 entries", seventeen, "17 entries; a digest entry names at most 16 (--no-digest leaves it out)", ""},
        {"16 entries", std::vector<PackEntry>(seventeen.begin(), seventeen.end() - 1), "", ""},
        {"a line feed in a name", {{TYPE_EXE5, Path("a"), "install\napp"}},
         "entry 1 (exe5 " + Path("a") + "): a line feed in the entry name, which a line of the digest entry cannot hold",
         ""},
        {"an entry of the digest type", {{TYPE_LIBS5, Path("a"), ""}, {TYPE_DIGEST, Path("a"), "SHA256SUMS"}},
         "entry 2 (digest " + Path("a") + "): the digest entry's type, which create writes itself",
         "entry 2 (digest " + Path("a") + "): the digest entry's type, which create writes itself"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        for (bool withDigest : {true, false}) {
            SCOPED_TRACE(withDigest ? "with the digest entry" : "without");
            (void)unlink(Path("out").c_str());
            const std::string &refusal = withDigest ? row.withDigest : row.withoutDigest;
            std::string error;
            EXPECT_EQ(PackLauncher(Path("image"), row.entries, 0, Path("out"), &error, {nullptr, withDigest}),
                      refusal.empty() ? 0 : -1);
            EXPECT_EQ(error, refusal);
            EXPECT_EQ(Names(), refusal.empty() ? (std::vector<std::string>{"a", "image", "out"})
                                               : (std::vector<std::string>{"a", "image"}));
        }
    }
}

// A refusal leaves no temporary file and keeps an earlier output as it was.
// Without a list at the front, the launcher takes one from the file's last
// bytes. An installer that is itself a packed launcher holds a list of its
// own: packed last without a digest entry, the launcher would read that
// list as the outer file's, so create refuses. With one, the outer list
// comes first and is the one read: the inner launcher is packed.
TEST_F(PackLauncherTest, LastEntryEndingInAListIsRefused)
{
    Write("image", std::string(300, 'I'));
    Write("setup", "#!/bin/sh\n");
    std::string error;
    ASSERT_EQ(PackLauncher(Path("image"), {{TYPE_EXE6, Path("setup"), "setup"}}, 0, Path("inner"), &error), 0) << error;

    for (bool withDigest : {false, true}) {
        SCOPED_TRACE(withDigest ? "with a digest entry" : "without");
        error.clear();
        EXPECT_EQ(PackLauncher(Path("image"), {{TYPE_EXE5, Path("inner"), "installapp"}}, 0, Path("out"), &error,
                               {nullptr, withDigest}),
                  withDigest ? 0 : -1)
            << error;
        if (withDigest) {
            EXPECT_EQ(error, "");
            EXPECT_TRUE(std::filesystem::remove(Path("out")));
            continue;
        }
        EXPECT_NE(error.find("which the launcher would take for this file's list"), std::string::npos) << error;
        EXPECT_FALSE(std::filesystem::exists(Path("out")));
    }
    // Further than the launcher looks from the end, it is no list's.
    Write("more", std::string(DIGEST_TAIL_SIZE, 'x'));
    EXPECT_EQ(PackLauncher(Path("image"), {{TYPE_EXE5, Path("inner"), "installapp"}, {0x12345678, Path("more"), ""}},
                           0, Path("out"), &error, {nullptr, false}),
              0)
        << error;
}

TEST_F(PackLauncherTest, RefusalLeavesEarlierOutputAlone)
{
    Write("image", std::string(1000, 'I'));
    // The first entry's data starts with a header of the second one's type.
    Write("a.tgz", HeaderBytes(TYPE_EXE5, 3, "fake", 0) + "abc");
    Write("exe", "EXE");
    Write("out", "earlier");
    const std::vector<PackEntry> entries = {
        {TYPE_LIBS5, Path("a.tgz"), ""},
        {TYPE_EXE5, Path("exe"), ""},
    };
    std::string error;
    EXPECT_EQ(PackLauncher(Path("image"), entries, 0, Path("out"), &error), -1);
    EXPECT_EQ(error, "entry 2 (exe5 " + Path("exe") +
                         "): the launcher's search would find a header of its type at offset 1560 first, "
                         "in the data of entry 1 (libs5 " +
                         Path("a.tgz") + ")");
    EXPECT_EQ(Read("out"), "earlier");
    EXPECT_EQ(Names(), (std::vector<std::string>{"a.tgz", "exe", "image", "out"}));
}

} // namespace
