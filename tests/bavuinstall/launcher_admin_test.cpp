// Whole runs as an administrator meets them at a terminal or from a
// fleet's playbook: how the installer ended, a typo of an option, and the
// dry run that says what a run would do, held to what the run then does.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchhost.h"
#include "payload/payload.h"

namespace {

using namespace bavutest;

const std::string kClosingLog = "see /usr/bin/quarvelion/qrvlog";


// An installer that says why it gives up and ends as a failed one does: the
// run still ends with 0, and says how the installer ended, last.
TEST_F(LauncherRun, InstallerEndIsSaidLast)
{
    const struct {
        const char *name;
        std::string script;
        int waitStatus; // as the log has it
        std::string err;
    } rows[] = {
        {"exit status 3", "#!/bin/sh\necho 'disk full, giving up' >&2\nexit 3\n", 3 << 8,
         "disk full, giving up\n"
         "bavuinstall: end: installer exit 3\n"
         "bavuinstall: the installer ended with exit status 3; " +
             kClosingLog + "\n"},
        // As an administrator's Ctrl-C would end it.
        {"ended by SIGINT", "#!/bin/sh\nkill -INT $$\nsleep 5\necho 'not ended' >&2\n", 2,
         "bavuinstall: end: installer signal 2\n"
         "bavuinstall: the installer was ended by signal 2; " +
             kClosingLog + "\n"},
        {"ended well", "#!/bin/sh\nexit 0\n", 0, "bavuinstall: end: installer exit 0\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({true, true, false, true});
        host.Root().WriteFile("/build/installapp6", row.script, 0755);
        host.PackEntries({{TYPE_EXE6, host.Root().Path("/build/installapp6"), "installapp6"}});
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(WithoutEndLines(host.WholeErr(), {"library", "identity"}), row.err);
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
        Append(log, ExtractLines("/tmp", "installapp6", "45784536", host.Root().Path("/build/installapp6")));
        log.push_back("installer returned " + std::to_string(row.waitStatus) + "\n");
        EXPECT_EQ(host.LogAfterBanner(), log);
    }
}

// A run that ends before its installer says so in the end report too;
// one that ends before the library check reports nothing.
TEST_F(LauncherRun, InstallerNotRunIsReported)
{
    const struct {
        const char *name;
        HostLibs libs;
        std::string err;
    } rows[] = {
        {"no libstdc++", {true, true, false, false},
         "bavuinstall: end: installer not run\n"
         "bavuinstall: no libstdc++ was found on this host (neither libstdc++.so.5 nor libstdc++.so.6); the "
         "installer was not run (exit 4); " +
             kClosingLog + "\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_EQ(WithoutEndLines(host.WholeErr(), {"library", "identity"}), row.err);
    }
    // Before the library check: the extraction directory cannot be used.
    LaunchHost host;
    host.PrepareHost({});
    host.Pack();
    RunResult r = host.Launch({"./bavuinstall", "/srv/none"});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(r.err.find("bavuinstall: end: "), std::string::npos) << r.err;
}

// A typo of an option as root: refused before anything is opened or made,
// so the host's tree is what it was, the product directory's absence
// included. A directory of such a name is still the extraction directory.
TEST_F(LauncherRun, UnknownOptionChangesNothing)
{
    for (const char *word : {"-h", "--version", "--chekc", "-", "--info", "--check=all"}) {
        SCOPED_TRACE(word);
        LaunchHost host;
        host.PrepareHost({});
        host.Pack();
        ASSERT_EQ(rmdir(host.Root().Path(kProductDir).c_str()), 0);
        const Tree before = Snapshot(host.Root());
        RunResult r = host.Launch({"./bavuinstall", word, "/srv/made"});
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("bavuinstall: unknown option ") + word +
                             "; nothing was done (exit 4); see ./bavuinstall --help\n");
        EXPECT_EQ(Snapshot(host.Root()), before);
        EXPECT_EQ(host.Notices(), std::vector<std::string>{});
    }
    // Control bytes of the word are not written to the terminal as they are.
    LaunchHost host;
    host.PrepareHost({});
    host.Pack();
    RunResult r = host.Launch({"./bavuinstall", "-\x1b[2J\\"});
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.err, "bavuinstall: unknown option -\\x1b[2J\\x5c; nothing was done (exit 4); see ./bavuinstall --help\n");

    LaunchHost dashed;
    dashed.PrepareHost({true, true, false, true});
    dashed.Pack();
    dashed.Root().MakeDir(kAppDir + "/--version", 0755);
    r = dashed.Launch({"./bavuinstall", "--version"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(dashed.Root().Calls(kAppDir + "/--version/installapp6").size(), 1u);
}

// The dry run on the hosts a fleet holds, as root and as nobody: it
// creates nothing, and each of its lines is what the run then does there.
TEST_F(LauncherRun, PlanCreatesNothingAndMatchesTheRun)
{
    const std::string plan = "bavuinstall: plan: ";
    const std::string identity = plan + "identity link " + kAppDir + "/zvoemtid.tdx\n";
    const struct {
        const char *name;
        HostLibs libs;
        int exitCode;
        std::string out;
    } rows[] = {
        {"bare", {}, 0,
         plan + "generation exe6 libstdc++.so.6\n" + plan + "library libpng.so.3 install /usr/lib/libpng.so.3.1.2.8\n" +
             plan + "library libqt-mt.so.3 install /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n" + identity + plan +
             "installer run installapp6\n"},
        {"prepared", {true, true, false, true}, 0,
         plan + "generation exe6 libstdc++.so.6\n" + plan + "library libpng.so.3 present /usr/lib/libpng.so.3.1.2.8\n" +
             plan + "library libqt-mt.so.3 present /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n" + identity + plan +
             "installer run installapp6\n"},
        {"no libstdc++", {false, false, false, false}, 4,
         plan + "generation none\n" + plan + "library libpng.so.3 missing (no library archive for this host)\n" + plan +
             "library libqt-mt.so.3 missing (no library archive for this host)\n" + identity + plan +
             "installer not run (no libstdc++ on this host)\n"},
    };
    for (const auto &row : rows) {
        for (bool unprivileged : {true, false}) {
            SCOPED_TRACE(std::string(row.name) + (unprivileged ? ", as uid 65534" : ", as root"));
            LaunchHost host;
            host.PrepareHost(row.libs);
            host.Pack();
            ASSERT_EQ(rmdir(host.Root().Path(kProductDir).c_str()), 0);
            const Tree before = Snapshot(host.Root());
            RunOptions opts;
            opts.unprivileged = unprivileged;
            RunResult r = host.Launch({"./bavuinstall", "--plan"}, opts);
            EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
            EXPECT_EQ(r.out, row.out);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(Snapshot(host.Root()), before);
            if (unprivileged)
                continue;

            // The run, then: each line of the plan held to the host it left.
            r = host.Launch({"./bavuinstall"});
            EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
            const Tree after = Snapshot(host.Root());
            for (const std::string &line : SplitLines(row.out)) {
                SCOPED_TRACE(line);
                const std::string what = line.substr(plan.size(), line.size() - plan.size() - 1);
                const std::string path = what.substr(what.rfind(' ') + 1);
                const bool library = what.rfind("library ", 0) == 0;
                const std::string soname = library ? what.substr(8, what.find(' ', 8) - 8) : "";
                if (library && what.find(" install ") != std::string::npos) {
                    EXPECT_EQ(before.count(path), 0u);
                    EXPECT_EQ(host.Root().ReadFile(path), ReadWholeFile(Demo(path.substr(path.rfind('/') + 1))));
                    EXPECT_EQ(host.Root().ReadLink("/usr/lib/" + soname), path);
                } else if (library && what.find(" present ") != std::string::npos) {
                    ASSERT_EQ(before.count(path), 1u);
                    EXPECT_EQ(after.at(path), before.at(path));
                } else if (library) {
                    EXPECT_EQ(after.count("/usr/lib/" + soname), 0u);
                } else if (what.rfind("identity link ", 0) == 0) {
                    EXPECT_TRUE(host.SameFile(kTdx, path));
                } else if (what == "installer run installapp6") {
                    EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 1u);
                } else if (what.rfind("installer not run", 0) == 0) {
                    EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 0u);
                } else {
                    EXPECT_EQ(what.rfind("generation ", 0), 0u);
                }
            }
        }
    }
}

// The plan judges the identity source as the run does, through the
// working directory's descriptor and the rule for a directory others can
// write: a root file of two names in /tmp (a second name of /etc/shadow,
// on a kernel that lets anyone make one) is one the run refuses, and the
// plan must not promise the link.
TEST_F(LauncherRun, PlanJudgesTheIdentitySourceAsTheRunDoes)
{
    const std::string plan = "bavuinstall: plan: ";
    const struct {
        const char *name;
        bool secondName;
        std::string line;
        bool linked;
    } rows[] = {
        {"one name in /tmp", false, plan + "identity link /tmp/zvoemtid.tdx\n", true},
        {"a second name of /etc/shadow in /tmp", true, plan + "identity not linked (not a trusted file) /tmp/zvoemtid.tdx\n",
         false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({true, true, false, true});
        host.Pack();
        ASSERT_EQ(unlink(host.Root().Path(kAppDir + "/zvoemtid.tdx").c_str()), 0);
        host.Root().WriteFile("/etc/shadow", "root:SECRET:1::::::\n", 0600);
        if (row.secondName)
            ASSERT_EQ(link(host.Root().Path("/etc/shadow").c_str(), host.Root().Path("/tmp/zvoemtid.tdx").c_str()), 0);
        else
            host.Root().WriteFile("/tmp/zvoemtid.tdx", "identity\n", 0644);
        RunOptions opts;
        opts.cwd = "/tmp";
        RunResult r = host.Launch({kAppDir + "/bavuinstall", "--plan"}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_NE(r.out.find(row.line), std::string::npos) << r.out;

        r = host.Launch({kAppDir + "/bavuinstall"}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(host.Root().Exists(kTdx), row.linked);
        EXPECT_NE(host.WholeErr().find(row.linked ? "bavuinstall: end: identity linked" : "bavuinstall: end: identity absent"),
                  std::string::npos)
            << host.WholeErr();
    }
}

// As root the search closes a library directory others can write and
// removes a second name it finds there; a plan run as root only looks.
TEST_F(LauncherRun, PlanAsRootChangesNothingWhereTheSearchWouldAct)
{
    LaunchHost host;
    host.PrepareHost({true, false, false, true});
    host.Pack();
    host.Root().MakeDir("/usr/lib/qt3/lib");
    ASSERT_EQ(chmod(host.Root().Path("/usr/lib/qt3/lib").c_str(), 01777), 0);
    host.Root().WriteFile("/etc/shadow", "root:*:1::::::\n", 0600);
    ASSERT_EQ(link(host.Root().Path("/etc/shadow").c_str(), host.Root().Path("/usr/lib/qt3/lib/libqt-mt.so.3").c_str()),
              0);
    const Tree before = Snapshot(host.Root());
    RunResult r = host.Launch({"./bavuinstall", "--plan"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_NE(r.out.find("bavuinstall: plan: library libqt-mt.so.3 install "), std::string::npos) << r.out;
    EXPECT_EQ(Snapshot(host.Root()), before);
}

// The dry run refuses what a run refuses: a bare-name start without /proc.
TEST_F(LauncherRun, PlanRefusesABareNameStartWithoutProc)
{
    if (BAVU_LAUNCHER_QEMU)
        GTEST_SKIP() << "qemu answers /proc/self/exe itself, /proc or not";
    LaunchHost host;
    host.PrepareHost({});
    host.Pack();
    host.withProc = false;
    RunOptions opts;
    opts.cwd = kAppDir;
    opts.execPath = kAppDir + "/bavuinstall";
    RunResult r = host.Launch({"bavuinstall", "--plan"}, opts);
    EXPECT_EQ(r.exitCode, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "bavuinstall: bavuinstall was started by a bare name and /proc is missing; start it by its path\n");
}

// One byte of the last entry's data changed: the run would end before it
// installs anything, and the dry run says so.
TEST_F(LauncherRun, PlanSaysADamagedFileEndsTheRun)
{
    LaunchHost host;
    host.PrepareHost({});
    host.Pack();
    RunResult r;
    std::string bytes = host.Root().ReadFile(kAppDir + "/bavuinstall");
    const size_t at = bytes.rfind("installapp6");
    ASSERT_NE(at, std::string::npos);
    bytes[bytes.size() - 10] = static_cast<char>(bytes[bytes.size() - 10] ^ 1);
    host.Root().WriteFile(kAppDir + "/bavuinstall", bytes, 0755);
    r = host.Launch({"./bavuinstall", "--plan"});
    EXPECT_EQ(r.exitCode, 4);
    const std::vector<std::string> lines = SplitLines(r.out);
    ASSERT_FALSE(lines.empty()) << r.out;
    EXPECT_EQ(lines.back(),
              "bavuinstall: plan: installer not run (the file is damaged or cut short; download it again)\n");
    EXPECT_NE(r.out.find("bavuinstall: plan: library libpng.so.3 missing (the file is damaged)\n"), std::string::npos)
        << r.out;
}

} // namespace
