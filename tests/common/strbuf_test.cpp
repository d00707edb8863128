// Bounded string building: a result fits with its NUL or is not written.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/strbuf.h"

namespace {

// Each row starts from a 16-byte buffer of '#' and passes a smaller size. "ab/cdef" is 7
// characters plus its NUL, exactly 8, so it returns 0. "cdefg" makes 8 plus the NUL, which is 9,
// so the call returns -1 and the buffer must read as empty.
TEST(BoundedStrings, ConcatFitsOrLeavesAnEmptyString)
{
    struct Row {
        const char *name;
        std::vector<const char *> parts;
        size_t size;
        int result;
        const char *text;
    };
    const Row rows[] = {
        {"exactly fills the buffer", {"ab", "/", "cdef"}, 8, 0, "ab/cdef"},
        {"one character over", {"ab", "/", "cdefg"}, 8, -1, ""},
        {"no parts", {}, 1, 0, ""},
        {"empty parts", {"", ""}, 1, 0, ""},
        {"no room at all", {"x"}, 0, -1, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        char buf[16];
        // The fill shows any byte written past row.size in the loop below, and it makes a missing
        // NUL fail the string comparison.
        memset(buf, '#', sizeof buf);
        EXPECT_EQ(BoundedConcat(buf, row.size, row.parts.data(), row.parts.size()), row.result);
        // With a size of 0 there is no room even for the NUL, so no text is checked, only that all
        // 16 bytes are still '#'.
        if (row.text) {
            EXPECT_STREQ(buf, row.text);
        }
        // Nothing is written past the size given.
        for (size_t i = row.size; i < sizeof buf; i++)
            EXPECT_EQ(buf[i], '#') << i;
    }
}

TEST(BoundedStrings, JoinPutsOneSlashBetween)
{
    char buf[32];
    EXPECT_EQ(BoundedJoin(buf, sizeof buf, "/tmp", "bavulibs6.tar.gz"), 0);
    EXPECT_STREQ(buf, "/tmp/bavulibs6.tar.gz");
    EXPECT_EQ(BoundedJoin(buf, sizeof buf, "/tmp/", "x"), 0); // a trailing slash stays
    EXPECT_STREQ(buf, "/tmp//x");
}

// The expectations: the text after the last slash, an empty string when the path ends in a slash,
// and nullptr when there is no slash at all.
TEST(BoundedStrings, LastComponent)
{
    EXPECT_STREQ(LastComponent("/usr/lib/libpng.so.3"), "libpng.so.3");
    EXPECT_STREQ(LastComponent("/usr/lib/"), "");
    EXPECT_EQ(LastComponent("noslash"), nullptr);
}

} // namespace
