// Command lines: each outside value reaches the program as exactly one
// argument, unchanged, and nothing else runs. The hostile cases run through
// a real /bin/sh (static busybox) inside a throwaway host root.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/cmdline.h"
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
        CommandLine cmd;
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
        CommandLine cmd;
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
        CommandLine cmd;
        CmdStart(&cmd);
        CmdWord(&cmd, "/bin/sh");
        CmdWord(&cmd, "-c");
        CmdValue(&cmd, "exit 3");
        return CmdRun(&cmd) == 3 * 256 ? 0 : 1;
    });
    EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The limit is on the line the shell is given, quoting included. A line
// that fits reaches the program with its value intact, also at the limit;
// one character more and nothing runs.
TEST(CommandLine, LongestLineIsKeptAndOneMoreCharacterIsRefused)
{
    BAVU_REQUIRE_HOSTROOT();
    struct Row {
        const char *name;
        std::string value; // the line is "x " and the quoted value
        bool tooLong;
    };
    const Row rows[] = {
        {"511 characters", std::string(507, 'v'), false},
        {"512 characters", std::string(508, 'v'), true},
        {"far over", std::string(2000, 'v'), true},
        // Each ' of a value takes four characters: 2 + 1 + 126 * 4 + 1 = 508.
        {"quotes within the limit", std::string(126, '\''), false},
        {"quotes over the limit", std::string(127, '\''), true},
        {"quotes and text up to 511", std::string(1, '\'') + std::string(503, 'q'), false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        HostRoot root;
        root.InstallBusybox();
        root.InstallRecorder("/usr/bin/x");
        CommandLine cmd;
        CmdStart(&cmd);
        CmdWord(&cmd, "x");
        CmdValue(&cmd, row.value.c_str());
        EXPECT_EQ(cmd.tooLong != 0, row.tooLong);
        EXPECT_LT(cmd.length, sizeof cmd.text);
        EXPECT_EQ(strlen(cmd.text), cmd.length);
        ClearCapturedLog();
        auto r = root.RunInRoot([&] { return CmdRun(&cmd) == (row.tooLong ? -1 : 0) ? 0 : 1; });
        EXPECT_EQ(r.exitCode, 0) << r.err;
        auto calls = root.Calls("/usr/bin/x");
        if (row.tooLong) {
            EXPECT_EQ(calls.size(), 0u);
            // The refusal is logged by the child that ran it.
            continue;
        }
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].args, std::vector<std::string>{row.value});
    }
}

// A refused line is logged once and runs nothing.
TEST(CommandLine, RefusedLineIsLogged)
{
    CommandLine cmd;
    CmdStart(&cmd);
    CmdWord(&cmd, "x");
    CmdValue(&cmd, std::string(508, 'v').c_str());
    ClearCapturedLog();
    EXPECT_EQ(CmdRun(&cmd), -1);
    EXPECT_EQ(CapturedLog(), std::vector<std::string>{"command line over 511 characters, not run\n"});
}

} // namespace
