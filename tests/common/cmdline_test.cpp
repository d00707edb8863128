// Command lines: each outside value reaches the program as exactly one
// argument, unchanged, and nothing else runs. The hostile cases run through
// a real /bin/sh (static busybox) inside a throwaway host root.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cmdline.h"
#include "common/strbuf.h"
#include "support/capture_log.h"
#include "support/hostroot.h"

namespace {

using bavutest::HostRoot;

const std::vector<std::string> kHostile = {
    "plain",
    "two words",
    "it's",
    "'",
    "''",
    "\"double\" quotes",
    "$(touch /pwned)",
    "`touch /pwned`",
    "${HOME}$HOME",
    "; touch /pwned",
    "| touch /pwned",
    "& touch /pwned",
    "&& touch /pwned",
    "line one\ntouch /pwned\nline three",
    "-rf",
    "--",
    "100% %s %d %n",
    "back\\slash\\",
    "*",
    "~",
    "#comment",
    "> /pwned",
    "",
    "tab\there",
    "'$(touch /pwned)'",
};

TEST(CommandLine, HostileValuesArriveAsOneArgumentEachAndNothingElseRuns)
{
    BAVU_REQUIRE_HOSTROOT();
    HostRoot root;
    root.InstallBusybox();
    root.InstallRecorder("/usr/bin/probe");
    auto r = root.RunInRoot([] {
        _COMMAND_LINE_ cmd;
        for (const auto &value : kHostile) {
            CmdStart(&cmd);
            CmdWord(&cmd, "probe");
            CmdValue(&cmd, value.c_str());
            CmdValue(&cmd, "end");
            if (cmd.tooLong || CmdRun(&cmd) != 0)
                return 1;
        }
        return 0;
    });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = root.Calls("/usr/bin/probe");
    ASSERT_EQ(calls.size(), kHostile.size());
    for (size_t i = 0; i < calls.size(); i++) {
        SCOPED_TRACE(kHostile[i]);
        EXPECT_EQ(calls[i].args, (std::vector<std::string>{kHostile[i], "end"}));
    }
    EXPECT_FALSE(root.Exists("/pwned"));
}

TEST(CommandLine, OutputGoesToTheNamedFileOnly)
{
    BAVU_REQUIRE_HOSTROOT();
    HostRoot root;
    root.InstallBusybox();
    root.MakeDir("/logs");
    const std::string target = "/logs/it's $(x) `y` a;b\nc";
    auto r = root.RunInRoot([&] {
        _COMMAND_LINE_ cmd;
        CmdStart(&cmd);
        CmdWord(&cmd, "echo");
        CmdValue(&cmd, "hello");
        CmdAppendOutputTo(&cmd, target.c_str());
        int first = CmdRun(&cmd);
        int second = CmdRun(&cmd);
        return first == 0 && second == 0 ? 0 : 1;
    });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(root.ReadFile(target), "hello\nhello\n");
    EXPECT_EQ(r.out, "");
}

TEST(CommandLine, RunReturnsTheRawWaitStatus)
{
    BAVU_REQUIRE_HOSTROOT();
    HostRoot root;
    root.InstallBusybox();
    auto r = root.RunInRoot([] {
        _COMMAND_LINE_ cmd;
        CmdStart(&cmd);
        CmdWord(&cmd, "/bin/sh");
        CmdWord(&cmd, "-c");
        CmdValue(&cmd, "exit 3");
        return CmdRun(&cmd) == 3 * 256 ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST(CommandLine, LongestLineIsKeptAndOneMoreCharacterIsRefused)
{
    struct Row {
        const char *name;
        size_t valueLength; // the line is "x '" value "'": length + 4
        bool tooLong;
    };
    const Row rows[] = {
        {"511 characters", 507, false},
        {"512 characters", 508, true},
        {"far over", 2000, true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string value(row.valueLength, 'v');
        _COMMAND_LINE_ cmd;
        CmdStart(&cmd);
        CmdWord(&cmd, "x");
        CmdValue(&cmd, value.c_str());
        EXPECT_EQ(cmd.tooLong != 0, row.tooLong);
        if (!row.tooLong) {
            EXPECT_EQ(std::string(cmd.text), "x '" + value + "'");
            continue;
        }
        EXPECT_LT(cmd.length, sizeof cmd.text);
        ClearCapturedLog();
        EXPECT_EQ(CmdRun(&cmd), -1);
        EXPECT_EQ(CapturedLog(), std::vector<std::string>{"command line over 511 characters, not run\n"});
    }
}

TEST(CommandLine, QuotesCountTowardsTheLimit)
{
    // Each ' of a value takes four characters on the line.
    std::string value(127, '\'');
    _COMMAND_LINE_ cmd;
    CmdStart(&cmd);
    CmdWord(&cmd, "x");
    CmdValue(&cmd, value.c_str()); // 2 + 1 + 127 * 4 + 1 = 512
    EXPECT_TRUE(cmd.tooLong);
}

TEST(BoundedStrings, JoinFitsOrLeavesAnEmptyString)
{
    char buf[8];
    EXPECT_EQ(BoundedJoin(buf, sizeof buf, "ab", "cdef"), 0); // 7 characters and the NUL
    EXPECT_STREQ(buf, "ab/cdef");
    EXPECT_EQ(BoundedJoin(buf, sizeof buf, "ab", "cdefg"), -1);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(BoundedCopy(buf, 0, "x"), -1);
    EXPECT_STREQ(LastComponent("/usr/lib/libpng.so.3"), "libpng.so.3");
    EXPECT_STREQ(LastComponent("/usr/lib/"), "");
    EXPECT_EQ(LastComponent("noslash"), nullptr);
}

} // namespace
