// The installation log, exercised on its real fixed path inside a
// throwaway host root: every call runs in a child that has entered it.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "log/log.h"
#include "support/hostroot.h"

namespace {

using bavutest::HostRoot;
using bavutest::RunOptions;

const std::string kProductDir = "/usr/bin/quarvelion";
const std::string kLog = "/usr/bin/quarvelion/qrvlog";

// The banner: an empty line, 61 asterisks, then "---->>>> " and ctime's text.
const std::string kBannerRe =
    "\n\\*{61}\n---->>>> [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";

class LogTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        BAVU_REQUIRE_HOSTROOT();
        root_.MakeDir(kProductDir);
    }
    HostRoot root_;
};

TEST_F(LogTest, BannerOnlyFromTheFirstOpenAndReopenWithoutIt)
{
    auto r = root_.RunInRoot([] {
        if (CreateOrOpenLogFile(LogFileName, 1) != 0)
            return 1;
        LogFPrintf("first %d\n", 1);
        // Already open: no second banner, whatever the flag says.
        if (CreateOrOpenLogFile(LogFileName, 1) != 0)
            return 2;
        if (CloseLogFile() != 0 || fLog != nullptr)
            return 3;
        // Something else appends while the stream is closed...
        FILE *f = fopen(LogFileName, "a");
        fputs("from a command\n", f);
        fclose(f);
        // ...and the next line reopens the log without a banner, after it.
        LogFPrintf("second %s\n", "line");
        if (fLog == nullptr)
            return 4;
        return CloseLogFile();
    });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    std::string log = root_.ReadFile(kLog);
    EXPECT_TRUE(std::regex_match(log, std::regex(kBannerRe + "first 1\nfrom a command\nsecond line\n"))) << log;
}

TEST_F(LogTest, TextIsWrittenAsFormattedAndCutAt511Bytes)
{
    auto r = root_.RunInRoot([] {
        CreateOrOpenLogFile(LogFileName, 0);
        LogFPrintf("path %s [%d]\n", "/tmp/100%s%d%n%%", 7);
        std::string big(600, 'x');
        LogFPrintf("%s\n", big.c_str());
        LogFPrintf("after\n");
        return CloseLogFile();
    });
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(root_.ReadFile(kLog), "path /tmp/100%s%d%n%% [7]\n" + std::string(511, 'x') + "after\n");
}

// A value's control bytes and backslashes (a name from the host) are
// written as \xNN: one call is one line at most, its own line break last;
// the 511-byte cut holds for the escaped text, never in the middle of an
// escape.
TEST_F(LogTest, ControlBytesOfAValueAreEscaped)
{
    struct Row {
        const char *name;
        std::string value;
        std::string line;
    } rows[] = {
        {"line feeds that would forge lines", "x\n\ninstaller returned 0", "name x\\x0a\\x0ainstaller returned 0\n"},
        {"a backslash, an escape, a tab, DEL", "a\\b\x1b[2J\t\x7f", "name a\\x5cb\\x1b[2J\\x09\\x7f\n"},
        {"bytes above ASCII stay", "caf\xc3\xa9", "name caf\xc3\xa9\n"},
        {"escapes past the cut are dropped whole", std::string(504, 'y') + "\n\n",
         "name " + std::string(504, 'y') + "\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(root_.Path(kLog).c_str());
        auto r = root_.RunInRoot([&] {
            CreateOrOpenLogFile(LogFileName, 0);
            LogFPrintf("name %s\n", row.value.c_str());
            return CloseLogFile();
        });
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(root_.ReadFile(kLog), row.line);
    }
}

TEST_F(LogTest, CloseWithoutStreamAndLineWithoutLogAreQuiet)
{
    // The product directory cannot be written by an unprivileged user: the
    // line is dropped, and closing with no stream open is still 0.
    RunOptions user;
    user.unprivileged = true;
    auto r = root_.RunInRoot(
        [] {
            if (CloseLogFile() != 0)
                return 1;
            LogFPrintf("lost\n");
            return fLog == nullptr ? CloseLogFile() : 2;
        },
        user);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(root_.Exists(kLog));
}

TEST_F(LogTest, MissingProductDirectoryIsCreatedAndBannerComesFirst)
{
    ASSERT_EQ(rmdir(root_.Path(kProductDir).c_str()), 0);
    RunOptions opts;
    opts.umask = 022;
    auto r = root_.RunInRoot([] {
        int rc = CreateOrOpenLogFile(LogFileName, 1);
        LogFPrintf("next\n");
        CloseLogFile();
        return rc;
    }, opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    struct stat st;
    ASSERT_EQ(stat(root_.Path(kProductDir).c_str(), &st), 0);
    // mode 07777 less the umask; the kernel keeps only the sticky bit of the
    // three special ones for mkdir.
    EXPECT_EQ(st.st_mode & 07777, 01755u);
    EXPECT_TRUE(std::regex_match(root_.ReadFile(kLog), std::regex(kBannerRe + "next\n")));
}

struct OpenFailure {
    const char *name;
    std::function<void(HostRoot &)> prepare;
    const char *path;
    bool unprivileged;
    int result;
    std::string out;
};

TEST_F(LogTest, FailuresOfOpeningReportTheirErrorNumbers)
{
    const OpenFailure rows[] = {
        {"no slash in the path, cannot be created", [](HostRoot &) {}, "qrvlog", true, EACCES,
         "CreateOrOpenLogFile error 13\n"},
        {"parent of the directory missing", [](HostRoot &) {}, "/opt/missing/quarvelion/qrvlog", false, ENOENT,
         "mkdir [/opt/missing/quarvelion] returned ERROR 2\n"},
        {"directory part is a regular file",
         [](HostRoot &h) {
             rmdir(h.Path(kProductDir).c_str());
             h.WriteFile(kProductDir, "not a directory");
         },
         "/usr/bin/quarvelion/qrvlog", false, EEXIST, "mkdir [/usr/bin/quarvelion] returned ERROR 17\n"},
        {"directory not writable by the user", [](HostRoot &) {}, "/usr/bin/quarvelion/qrvlog", true, EACCES, ""},
        {"log path is a directory", [](HostRoot &h) { h.MakeDir(kLog); }, "/usr/bin/quarvelion/qrvlog", false,
         EISDIR, ""},
        {"directory on a read-only file system", [](HostRoot &) {}, "/ro/qrvlog", false, EROFS, ""},
        {"directory missing and the user may not create it",
         [](HostRoot &h) { rmdir(h.Path(kProductDir).c_str()); }, "/usr/bin/quarvelion/qrvlog", true, EACCES,
         "mkdir [/usr/bin/quarvelion] returned ERROR 13\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        HostRoot root;
        root.MakeDir(kProductDir);
        root.MakeDir("/ro");
        row.prepare(root);
        RunOptions opts;
        opts.unprivileged = row.unprivileged;
        std::string path = row.path;
        auto r = root.RunInRoot(
            [&] {
                if (path.rfind("/ro/", 0) == 0 && mount("ro", "/ro", "tmpfs", MS_RDONLY, nullptr) != 0)
                    return 100;
                int rc = CreateOrOpenLogFile(path.c_str(), 1);
                return fLog == nullptr ? rc : 101;
            },
            opts);
        EXPECT_EQ(r.exitCode, row.result) << r.err;
        EXPECT_EQ(r.out, row.out);
    }
}

} // namespace
