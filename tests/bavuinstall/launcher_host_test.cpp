// Whole runs of the built launcher on hosts unlike the usual one: of the
// older generation or with no runtime, without the product directory or
// its parent, without xmessage, a display or /proc, or run by a user
// without the rights.
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchhost.h"

namespace {

using namespace bavutest;

// This file's own name for the shared fixture, so that a failing test says
// which file holds it (whole runs on unusual hosts).
class LauncherHost : public LauncherRun {};

struct HostCase {
    const char *name;
    HostLibs libs;
    std::function<void(HostRoot &)> prepare;
    RunOptions opts;
    int exitCode;
    std::vector<std::string> notices;
    std::vector<std::string> log; // whole log after the banner; empty: no log file
    std::string out;
    const char *installerRun; // recorded installer, or nullptr
};

TEST_F(LauncherHost, HostVariants)
{
    const std::string prog = "./bavuinstall";
    auto noop = [](HostRoot &) {};
    RunOptions plain;
    RunOptions user;
    user.unprivileged = true;

    std::vector<std::string> bothPresent = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(bothPresent, InstallerLines("/tmp", "installapp6", "45784536"));

    // libstdc++.so.5 only: the own record of the runtime is not found, and
    // the older generation's entries are used.
    std::vector<std::string> only5 = {
        "Not found ->> /usr/lib/libpng.so.3\n",
        "Not found ->> /usr/lib/libqt-mt.so.3\n",
        "Not found ->> /usr/lib/libstdc++.so.6\n",
        "NoRefLibCnt from CheckLibDepends is 2\n",
    };
    Append(only5, ExtractLines("/tmp", "bavulibs.tar.gz", "4c694235", Demo("bavulibs.tar.gz")));
    Append(only5, InstallLines(RunDir("/tmp"), "/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3",
                               {"\tlibpng.so.3 -> libpng.so.3.1.2.8\n"}));
    Append(only5, InstallLines(RunDir("/tmp"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                               {"\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n"}));
    only5.push_back("UpdateLibFiles ret 0\n");
    Append(only5, InstallerLines("/tmp", "installapp", "45784535"));

    // Exactly one installable library missing: only it is installed.
    std::vector<std::string> onlyQt = {
        "Not found ->> /usr/lib/libqt-mt.so.3\n",
        "NoRefLibCnt from CheckLibDepends is 1\n",
    };
    Append(onlyQt, ExtractLines("/tmp", "bavulibs6.tar.gz", "4c694236", Demo("bavulibs6.tar.gz")));
    Append(onlyQt, InstallLines(RunDir("/tmp"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                                {"\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n"}));
    onlyQt.push_back("UpdateLibFiles ret 0\n");
    Append(onlyQt, InstallerLines("/tmp", "installapp6", "45784536"));

    const HostCase rows[] = {
        {"libpng present, libqt-mt missing", {true, false, false, true}, noop, plain, 0,
         {"-timeout 2 -center | ./bavuinstall - Please be patient.\n"}, onlyQt, "", "/tmp/installapp6"},
        {"everything present", {true, true, false, true}, noop, plain, 0, {}, bothPresent, "", "/tmp/installapp6"},
        {"libstdc++.so.5 only", {false, false, true, false}, noop, plain, 0,
         {"-timeout 2 -center | ./bavuinstall - Please be patient.\n"}, only5, "", "/tmp/installapp"},
        {"neither runtime", {false, false, false, false}, noop, plain, 4,
         {"-timeout 2 -center | ./bavuinstall - Please be patient.\n",
          "-timeout 10 -center | ./bavuinstall err: ./bavuinstall TYPE_EXE"},
         {"Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
          "Not found ->> /usr/lib/libstdc++.so.6\n", "NoRefLibCnt from CheckLibDepends is 2\n",
          "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n", "FindHeaderEx [./bavuinstall] open error!\n",
          "err: ./bavuinstall TYPE_EXE\n"},
         "", nullptr},
        {"product directory missing, parent present", {true, true, false, true},
         [](HostRoot &h) { rmdir(h.Path(kProductDir).c_str()); }, plain, 0, {}, bothPresent, "",
         "/tmp/installapp6"},
        {"parent of the product directory missing", {true, true, false, true},
         [](HostRoot &h) {
             // xmessage must survive the loss of /usr/bin.
             h.InstallRecorder("/bin/xmessage");
             std::string bin = h.Path("/usr/bin");
             unlink((bin + "/xmessage").c_str());
             rmdir((bin + "/quarvelion").c_str());
             rmdir(bin.c_str());
         },
         plain, 13,
         {"-timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as administartor and try "
          "again.\n"},
         {}, "mkdir [/usr/bin/quarvelion] returned ERROR 2\n\nNot enough permissions!!!\nPlease login as "
             "administartor and try again ./bavuinstall.\n",
         nullptr},
        // Without xmessage the notice fails at once and the
        // launch goes on.
        {"no xmessage", {false, false, false, true},
         [](HostRoot &h) { unlink(h.Path("/usr/bin/xmessage").c_str()); }, plain, 0, {}, RoadLog("/tmp"), "",
         "/tmp/installapp6"},
        {"unprivileged user", {false, false, false, true}, noop, user, 13,
         {"-timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as administartor and try "
          "again.\n"},
         {}, "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        row.prepare(host.Root());
        RunResult r = host.Launch({prog}, row.opts);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(host.Notices(), row.notices);
        if (row.log.empty())
            EXPECT_FALSE(host.Root().Exists(kLog));
        else
            EXPECT_EQ(host.LogAfterBanner(), row.log);
        auto runs = row.installerRun ? host.Root().Calls(row.installerRun) : std::vector<RecordedCall>{};
        EXPECT_EQ(runs.size(), row.installerRun ? 1u : 0u);
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
    }
}

TEST_F(LauncherHost, WithoutProcTheProgramFileCannotBeCheckedAndIsRead)
{
    PrepareHost({true, true, false, true});
    Pack();
    withProc = false;
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // qemu answers /proc/self/exe itself, /proc or not, so there the check
    // is made. Without /proc it is said for each read of the program file:
    // the digest entry's and the installer's.
    const std::string unchecked = "cannot check that ./bavuinstall is the running program: /proc/self/exe error 2\n";
    std::vector<std::string> log;
    if (!BAVU_LAUNCHER_QEMU)
        log.push_back(unchecked);
    log.push_back("NoRefLibCnt from CheckLibDepends is 0\n");
    if (!BAVU_LAUNCHER_QEMU)
        log.push_back(unchecked);
    Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 1u);
}

struct TerminalCase {
    const char *name;
    HostLibs libs;
    std::function<void(HostRoot &)> prepare;
    bool unprivileged;
    const char *display; // nullptr: DISPLAY unset
    int exitCode;
    std::string err;
    std::string out;
    std::vector<std::string> notices;
};

// An administrator over ssh: without a display each notice is one line on
// standard error and no xmessage starts; every failing exit says last what
// it means and where the log is. Standard output and the log stay as they are.
TEST_F(LauncherHost, WithoutADisplayNoticesGoToStandardError)
{
    // The closing line names the cause: here, a host without any libstdc++.
    const std::string closing4 = "bavuinstall: no libstdc++ was found on this host (neither libstdc++.so.5 nor "
                                 "libstdc++.so.6); the installer was not run (exit 4); see /usr/bin/quarvelion/qrvlog\n";
    const std::string closing13 =
        "bavuinstall: the installation log /usr/bin/quarvelion/qrvlog could not be opened (exit 13)\n";
    const std::string permissionsText =
        "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n";
    const HostLibs none = {false, false, false, false};
    auto noop = [](HostRoot &) {};
    auto noTdx = [](HostRoot &h) { unlink(h.Path(kAppDir + "/zvoemtid.tdx").c_str()); };
    const std::vector<std::string> exeNotices = {kPatience, Notice("./bavuinstall", " err: ./bavuinstall TYPE_EXE")};
    const std::string exeLines = "./bavuinstall - Please be patient.\n./bavuinstall err: ./bavuinstall TYPE_EXE\n";
    const TerminalCase rows[] = {
        {"no installer, DISPLAY unset", none, noop, false, nullptr, 4, exeLines + closing4, "", {}},
        {"no installer, DISPLAY empty", none, noop, false, "", 4, exeLines + closing4, "", {}},
        {"no installer, DISPLAY set", none, noop, false, ":0", 4, closing4, "", exeNotices},
        {"no permission, DISPLAY unset", none, noop, true, nullptr, 13,
         "./bavuinstall Not enough permissions!!! Please login as administartor and try again.\n" + closing13,
         permissionsText, {}},
        {"no permission, DISPLAY set", none, noop, true, ":0", 13, closing13, permissionsText,
         {"-timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as administartor and try "
          "again.\n"}},
        {"identity notice, exit 0, DISPLAY unset", {true, true, false, true}, noTdx, false, nullptr, 0,
         "./bavuinstall - ERROR! - tdx file not found\n", "", {}},
    };
    for (const TerminalCase &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        row.prepare(host.Root());
        RunOptions opts;
        opts.unprivileged = row.unprivileged;
        opts.env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root"};
        if (row.display)
            opts.env.push_back(std::string("DISPLAY=") + row.display);
        RunResult r = host.Launch({"./bavuinstall"}, opts);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(host.Notices(), row.notices);
        if (row.exitCode == 4) {
            EXPECT_EQ(host.LogAfterBanner(),
                      (std::vector<std::string>{"Not found ->> /usr/lib/libpng.so.3\n",
                                                "Not found ->> /usr/lib/libqt-mt.so.3\n",
                                                "Not found ->> /usr/lib/libstdc++.so.6\n",
                                                "NoRefLibCnt from CheckLibDepends is 2\n",
                                                "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n",
                                                "FindHeaderEx [./bavuinstall] open error!\n",
                                                "err: ./bavuinstall TYPE_EXE\n"}));
        } else if (row.exitCode == 13) {
            EXPECT_FALSE(host.Root().Exists(kLog));
        } else {
            std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n", "ERROR! - tdx file not found\n"};
            Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
            EXPECT_EQ(host.LogAfterBanner(), log);
        }
    }
}

} // namespace
