// The packer as a program, list: the table of entries, a file without a payload.
#include <gtest/gtest.h>

#include "bavupackfixture.h"

namespace {

using namespace bavupacktest;

// Gives these tests a suite name of their own; the scratch directory, Write, Run and the helpers
// they call all come from the shared fixture, so each test still gets a fresh work directory.
class BavupackList : public BavupackTest {};

// The table's exact bytes once, with columns of differing widths; other
// tests build it with ListTable.
TEST_F(BavupackList, ListShowsOneAlignedTable)
{
    const std::string image = Image(200);
    Write("image", image);
    Write("a", FromHex(kFixedArchiveHex));
    std::string installer = I386Executable();
    // Zero bytes pad the ELF header and its four bytes of code out to 12345 bytes, so the size
    // column's widest cell has five digits and the shorter sizes are right-aligned to it.
    installer.resize(12345, '\0');
    Write("installapp6", installer);
    Write("b", "1234567");
    // 31536000 seconds is 365 days of 86400 seconds after the epoch, the stamp on every line. With
    // no padding each offset is the last plus 152 header bytes and its data: 200 + 152 + 346 =
    // 698, 698 + 152 + 139 = 989, and 989 + 152 + 12345 = 13486.
    Result r = Run({"create", "-o", "out", "--launcher", "image", "--libs5", "a", "--exe6", "installapp6", "--entry",
                    "0x12345678=b:blob"},
                   {"SOURCE_DATE_EPOCH=31536000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Run({"list", "out"});
    EXPECT_EQ(r.exitCode, 0);
    // The digest entry: three lines of 81, 93 and 82 bytes, and its own
    // line of 90 for those 256.
    EXPECT_EQ(r.out, ImageLine(image) +
                         "kind        offset   size  time stamp            name\n"
                         "digest         200    346  1971-01-01T00:00:00Z  SHA256SUMS\n"
                         "libs5          698    139  1971-01-01T00:00:00Z  a\n"
                         "exe6           989  12345  1971-01-01T00:00:00Z  installapp6\n"
                         "0x12345678   13486      7  1971-01-01T00:00:00Z  blob\n");
    EXPECT_EQ(r.err, "");
}

TEST_F(BavupackList, ListWithoutPayload)
{
    const struct {
        const char *name;
        std::string content; // "-": no file at all
        std::string err;
    } rows[] = {
        {"plain file", "just a program\n", "bavupack: f: no payload found\n"},
        {"empty file", "", "bavupack: f: no payload found\n"},
        {"a header whose data overruns the end", HeaderBytes(TYPE_LIBS5, 100, "x") + "short",
         "bavupack: f: no payload found\n"},
        {"a header whose data stops short of the end", HeaderBytes(TYPE_LIBS5, 1, "x") + "long",
         "bavupack: f: no payload found\n"},
        {"missing file", "-", "bavupack: f: No such file or directory\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(Path("f").c_str());
        // A row of "-" writes nothing, so f stays removed by the unlink above and both commands
        // meet a file that does not exist.
        if (row.content != "-")
            Write("f", row.content);
        // list and verify must fail alike, with exit 1 and the same message on standard error;
        // verify alone also prints its verdict line, counting one error and no warnings.
        for (const char *command : {"list", "verify"}) {
            SCOPED_TRACE(command);
            Result r = Run({command, "f"});
            const bool verify = strcmp(command, "verify") == 0;
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, verify ? VerdictLine(1, 0) : "");
            EXPECT_EQ(r.err, row.err);

            // A pipeline still gets a document that says why.
            r = Run({command, "--json", "f"});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, row.err);
            const Json doc = ParseJson(r.out);
            EXPECT_EQ(doc["file"], "f");
            // The document's error is the stderr line without its 13-byte "bavupack: f: " prefix
            // and its line feed, e.g. "no payload found", so the plain and JSON forms give one
            // reason in the same words.
            EXPECT_EQ(doc["error"], row.err.substr(strlen("bavupack: f: "), row.err.size() - strlen("bavupack: f: ") - 1));
            EXPECT_EQ(doc["entries"], Json::array());
            if (strcmp(command, "verify") == 0) {
                EXPECT_EQ(doc["verdict"], "fail");
            } else {
                EXPECT_FALSE(doc.contains("verdict"));
            }
        }
    }
}

} // namespace
