// Whole runs as root against the routes of the fourth review, each tried
// by an unprivileged user of the same host (uid 65534) in a throwaway host
// root, and each held to the end-state report: what the host holds when
// the run leaves it ("bavuinstall: end: ..." on standard error), judged by
// the rule's own walk, never what the steps logged.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <dirent.h>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchhost.h"
#include "support/syscallstop.h"

namespace {

using namespace bavutest;

constexpr uid_t kAttacker = kNobodyUid;
const std::string kPngReal = "/usr/lib/libpng.so.3.1.2.8";
const std::string kQtReal = "/usr/lib/qt3/lib/libqt-mt.so.3.3.4";
const std::string kPngInstalled = kEndPrefix + "library libpng.so.3 installed " + kPngReal + "\n";
const std::string kQtInstalled = kEndPrefix + "library libqt-mt.so.3 installed " + kQtReal + "\n";
const std::string kIdentityLinked = kEndPrefix + "identity linked /usr/bin/quarvelion/zvoemtid.tdx\n";

class EndStateRun : public LauncherRun {
protected:
    void SetUp() override
    {
        LauncherRun::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "the attacker's files belong to uid 65534, which only root can give them";
    }

    void GiveToAttacker(const std::string &path)
    {
        ASSERT_EQ(lchown(root_.Path(path).c_str(), kAttacker, kAttacker), 0) << path << ": " << strerror(errno);
    }

    bool Logged(const std::string &line) const
    {
        std::vector<std::string> log = LogAfterBanner();
        return std::find(log.begin(), log.end(), line) != log.end();
    }

    int CountLogged(const std::string &part) const
    {
        int n = 0;
        for (const std::string &line : LogAfterBanner())
            n += line.find(part) != std::string::npos ? 1 : 0;
        return n;
    }

    // The whole end report of a run whose installer ran and ended well.
    std::vector<std::string> Ends(const std::vector<std::string> &libs, bool identity = true) const
    {
        std::vector<std::string> v = libs;
        v.push_back(identity ? kIdentityLinked : kEndPrefix + "identity absent\n");
        v.push_back(kEndPrefix + "installer exit 0\n");
        return v;
    }

    // The end report's line of one kind ("identity", "installer"), or "".
    std::string EndLineOf(const std::string &kind) const
    {
        for (const std::string &line : EndLines()) {
            if (line.rfind(kEndPrefix + kind + " ", 0) == 0)
                return line;
        }
        return "";
    }

    // Links the member the run has taken out (in its run directory) into
    // /var/tmp under a name of the attacker's choice: a second name of the
    // very file that is about to become /usr/lib/libpng.so.3.1.2.8, as a
    // 2.6 kernel lets anyone make of the new library (or its temporary
    // name) the moment it appears in the world-readable /usr/lib.
    static void LinkMemberIntoVarTmp()
    {
        DIR *d = opendir("/tmp");
        if (!d)
            return;
        while (struct dirent *e = readdir(d)) {
            if (strncmp(e->d_name, "bavuinstall.", 12) != 0)
                continue;
            const std::string member = std::string("/tmp/") + e->d_name + "/libpng.so.3.1.2.8";
            (void)link(member.c_str(), "/var/tmp/png-kept");
        }
        closedir(d);
    }
};

// Route 1: a second name made elsewhere of the library just installed in
// a directory only root can write changes nothing: it stays installed,
// and the end says so.
TEST_F(EndStateRun, ASecondNameOfTheNewLibraryMadeElsewhereChangesNothing)
{
    if (!SyscallStopAvailable())
        GTEST_SKIP() << "calls cannot be stopped here (qemu-user, or a kernel before 5.5)";
    PrepareHost({});
    Pack();
    root_.MakeDir("/var/tmp", 01777);
    RunOptions opts;
    // Just before the member is renamed into /usr/lib: the same file.
    opts.stopCalls = {SYS_renameat, SYS_rename};
    opts.atCall = [](const StoppedCall &) { LinkMemberIntoVarTmp(); };
    RunResult r = Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(root_.Exists("/var/tmp/png-kept")) << "the window was not hit";
    EXPECT_TRUE(SameFile("/var/tmp/png-kept", kPngReal));
    EXPECT_EQ(CountLogged("cannot be made root's"), 0) << LogText();
    EXPECT_EQ(root_.ReadLink("/usr/lib/libpng.so.3"), kPngReal);
    EXPECT_EQ(EndLines(), Ends({kPngInstalled, kQtInstalled}));
    EXPECT_EQ(r.err, "");
}

// A second name of root's own symbolic link, made where others could
// write (kernels before 3.6 let anyone hard-link a link of root's), is
// still root's link, but its place is the other user's choice: it is not
// followed, neither as the library found nor as a library directory.
// Root makes the second name here, standing in for the other user, whom
// this kernel's protected hard links would stop.
TEST_F(EndStateRun, ASecondNameOfRootsLinkIsNotFollowed)
{
    const struct {
        const char *name;
        std::function<void(HostRoot &)> plant;
        std::function<void(LaunchHost &)> check;
    } rows[] = {
        {"at the soname the search wants",
         [](HostRoot &h) {
             h.MakeDir("/usr/lib/qt3/lib");
             ASSERT_EQ(chmod(h.Path("/usr/lib/qt3/lib").c_str(), 01777), 0);
             ASSERT_EQ(link(h.Path("/usr/lib/libpng.so.3").c_str(), h.Path("/usr/lib/qt3/lib/libqt-mt.so.3").c_str()),
                       0);
         },
         [](LaunchHost &h) {
             const std::vector<std::string> log = h.LogAfterBanner();
             EXPECT_NE(std::find(log.begin(), log.end(),
                                 "/usr/lib/qt3/lib/libqt-mt.so.3 is a symbolic link of more than one name, not "
                                 "counted\n"),
                       log.end());
         }},
        {"at a library directory's name",
         [](HostRoot &h) {
             h.MakeDir("/run/lock");
             ASSERT_EQ(chmod(h.Path("/run/lock").c_str(), 01777), 0);
             h.Symlink("/run/lock", "/var/lock");
             h.MakeDir("/usr/lib/qt3");
             ASSERT_EQ(chmod(h.Path("/usr/lib/qt3").c_str(), 0777), 0);
             ASSERT_EQ(link(h.Path("/var/lock").c_str(), h.Path("/usr/lib/qt3/lib").c_str()), 0);
         },
         [](LaunchHost &h) {
             struct stat st;
             ASSERT_EQ(lstat(h.Root().Path("/run/lock").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 01777u) << "root's /run/lock was changed";
             EXPECT_FALSE(h.Root().Exists("/run/lock/libqt-mt.so.3.3.4"));
             ASSERT_EQ(lstat(h.Root().Path("/usr/lib/qt3/lib").c_str(), &st), 0);
             EXPECT_TRUE(S_ISDIR(st.st_mode));
         }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({true, false, false, true});
        host.Pack();
        row.plant(host.Root());
        if (HasFatalFailure())
            return;
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        ASSERT_EQ(host.EndLines().size(), 4u) << r.err;
        EXPECT_EQ(host.EndLines()[1], kQtInstalled);
        row.check(host);
    }
}

// Route 1, second half: a library removed by hand leaves its link path
// dangling; the next run counts it as missing (search and quick check
// alike) and installs it again.
TEST_F(EndStateRun, ADanglingLinkIsNoLibrary)
{
    PrepareHost({});
    Pack();
    RunResult first = Launch({"./bavuinstall"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(unlink(root_.Path(kPngReal).c_str()), 0);
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Logged("/usr/lib/libpng.so.3 leads to no file, not counted\n")) << LogText();
    EXPECT_TRUE(Logged("NoRefLibCnt from CheckLibDepends is 1\n")) << LogText();
    EXPECT_EQ(root_.ReadFile(kPngReal), ReadWholeFile(Demo("libpng.so.3.1.2.8")));
    EXPECT_EQ(EndLines(),
              Ends({kPngInstalled, kEndPrefix + "library libqt-mt.so.3 present " + kQtReal + "\n"}));
}

// Route 2: a second name of the log (made elsewhere, as a 2.6 kernel lets
// anyone) never makes a run throw the log away, and root never appends to
// a file of two names: the history stays under the log's name.
TEST_F(EndStateRun, ASecondNameOfTheLogLosesNoLine)
{
    PrepareHost({true, true, false, true});
    Pack();
    root_.MakeDir("/var/tmp", 01777);
    for (int run = 1; run <= 3; run++) {
        SCOPED_TRACE(run);
        (void)unlink(root_.Path("/var/tmp/log-kept").c_str());
        if (run > 1) {
            ASSERT_EQ(link(root_.Path(kLog).c_str(), root_.Path("/var/tmp/log-kept").c_str()), 0);
        }
        RunResult r = Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        struct stat st;
        ASSERT_EQ(stat(root_.Path(kLog).c_str(), &st), 0);
        EXPECT_EQ(st.st_nlink, 1u);
    }
    const std::string log = root_.ReadFile(kLog);
    size_t banners = 0;
    for (size_t at = 0; (at = log.find("---->>>> ", at)) != std::string::npos; at++)
        banners++;
    EXPECT_EQ(banners, 3u) << log;
    EXPECT_TRUE(Logged(kLog + " has more than one link; its lines copied into a file of one name\n")) << log;
    // The attacker's name holds only what was there before the last run.
    EXPECT_EQ(log.rfind(root_.ReadFile("/var/tmp/log-kept"), 0), 0u);
    EXPECT_LT(root_.ReadFile("/var/tmp/log-kept").size(), log.size());
}

// Route 4: another user's directory in a search location is not entered,
// so the names in it (line feeds and all) never reach the log; and the
// lines one search logs about names of others are bounded.
TEST_F(EndStateRun, NamesInOtherUsersDirectoriesForgeNoLine)
{
    PrepareHost({true, false, false, true});
    Pack();
    const std::string forged = "x\n\n*************************************************************\ninstaller returned 0";
    // Left from a time /usr/lib was open.
    root_.MakeDir("/usr/lib/qt-3.3", 0755);
    root_.WriteFile("/usr/lib/qt-3.3/" + forged, "");
    GiveToAttacker("/usr/lib/qt-3.3");
    // In a location of root's, 100 directories of the attacker's, each
    // named to forge a line: each is one line at most, and not past the
    // bound.
    root_.MakeDir("/usr/lib/qt3", 0755);
    for (int i = 0; i < 100; i++) {
        const std::string dir = "/usr/lib/qt3/" + std::to_string(i) + forged;
        root_.MakeDir(dir, 0755);
        GiveToAttacker(dir);
    }
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Logged("/usr/lib/qt-3.3 leads to /usr/lib/qt-3.3, which belongs to uid 65534, not searched\n"))
        << LogText();
    EXPECT_EQ(CountLogged("belongs to uid 65534, not searched"), 1 + 64) << LogText();
    EXPECT_TRUE(Logged("more than 64 lines about what this search met; the rest not logged\n")) << LogText();
    // The names are within their lines, escaped: the only banner is the
    // run's own (LogAfterBanner starts after it), the only installer line
    // the run's.
    const std::vector<std::string> log = LogAfterBanner();
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string(61, '*') + "\n"), 0) << LogText();
    EXPECT_EQ(std::count(log.begin(), log.end(), "installer returned 0\n"), 1) << LogText();
    EXPECT_EQ(CountLogged("x\\x0a\\x0a" + std::string(61, '*') + "\\x0ainstaller returned 0 belongs to uid 65534, not searched"),
              64)
        << LogText();
    EXPECT_EQ(EndLines(), Ends({kEndPrefix + "library libpng.so.3 present " + kPngReal + "\n", kQtInstalled}));
}

// Route 5: another user's directory at the library's own name, planted
// while /usr/lib was open, is judged before the rename and goes; the link
// path is made only once the library is in place.
TEST_F(EndStateRun, AnotherUsersDirectoryAtTheLibrarysNameIsRemoved)
{
    PrepareHost({false, true, false, true});
    Pack();
    root_.MakeDir(kPngReal + "/inside", 0755);
    GiveToAttacker(kPngReal);
    GiveToAttacker(kPngReal + "/inside");
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Logged(kPngReal + " belongs to uid 65534; removed\n")) << LogText();
    EXPECT_EQ(root_.ReadFile(kPngReal), ReadWholeFile(Demo("libpng.so.3.1.2.8")));
    EXPECT_EQ(root_.ReadLink("/usr/lib/libpng.so.3"), kPngReal);
    EXPECT_EQ(EndLines()[0], kPngInstalled);
    EXPECT_EQ(r.err, "");
}

// Route 7: a second name of /etc/shadow at the identity file's name,
// planted while the product directory was open and closed since by hand,
// is not the source: removed, and the source linked.
TEST_F(EndStateRun, ASecondNameOfShadowIsNotTheIdentityFile)
{
    PrepareHost({true, true, false, true});
    Pack();
    root_.WriteFile("/etc/shadow", "root:secret:::\n", 0640);
    root_.MakeDir(kProductDir, 0755);
    ASSERT_EQ(link(root_.Path("/etc/shadow").c_str(), root_.Path(kTdx).c_str()), 0);
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Logged(kTdx + " has more than one link and is not the identity source; removed\n")) << LogText();
    EXPECT_TRUE(SameFile(kTdx, kAppDir + "/zvoemtid.tdx"));
    EXPECT_FALSE(SameFile(kTdx, "/etc/shadow"));
    EXPECT_EQ(EndLineOf("identity"), kIdentityLinked);
}

// Route 8: without /proc, --check and --list by a bare name are refused as
// a run is: they would read the file of that name in the working
// directory (the attacker's own launcher in /tmp).
TEST_F(EndStateRun, WithoutProcABareNameCheckIsRefused)
{
    if (BAVU_LAUNCHER_QEMU)
        GTEST_SKIP() << "qemu answers /proc/self/exe itself, /proc or not";
    withProc = false;
    PrepareHost({});
    Pack("/usr/bin/setup.bin");
    Pack("/tmp/setup.bin");
    GiveToAttacker("/tmp/setup.bin");
    for (const char *word : {"--check", "--list"}) {
        SCOPED_TRACE(word);
        RunOptions opts;
        opts.cwd = "/tmp";
        opts.execPath = "/usr/bin/setup.bin";
        RunResult r = Launch({"setup.bin", word}, opts);
        EXPECT_EQ(r.exitCode, 4);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "bavuinstall: setup.bin was started by a bare name and /proc is missing; start it by its path\n");
    }
    EXPECT_FALSE(root_.Exists(kLog));
}

// Route 9: a caller that leaves SIGCHLD ignored (the disposition is
// inherited through execve) still gets its libraries and its installer.
TEST_F(EndStateRun, AnIgnoredSigchldChangesNothing)
{
    PrepareHost({});
    Pack();
    RunOptions opts;
    opts.ignoredSignals = {SIGCHLD};
    RunResult r = Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LogAfterBanner(), RoadLog("/tmp"));
    EXPECT_EQ(EndLines(), Ends({kPngInstalled, kQtInstalled}));
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 1u);
}

// Route 10: root's own link /usr/lib/qt3 -> qt-3.3, as distributions ship
// it, is followed as the rule says and kept, with all that lies behind it.
TEST_F(EndStateRun, RootsOwnLinkToALibraryDirectoryIsKept)
{
    PrepareHost({true, false, false, true});
    Pack();
    root_.MakeDir("/usr/lib/qt-3.3/lib", 0755);
    root_.WriteFile("/usr/lib/qt-3.3/lib/kept", "the host's\n");
    root_.Symlink("qt-3.3", "/usr/lib/qt3");
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(CountLogged("removed and made anew"), 0) << LogText();
    EXPECT_EQ(root_.ReadLink("/usr/lib/qt3"), "qt-3.3");
    EXPECT_EQ(root_.ReadFile("/usr/lib/qt-3.3/lib/kept"), "the host's\n");
    EXPECT_EQ(root_.ReadFile("/usr/lib/qt-3.3/lib/libqt-mt.so.3.3.4"), ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
    EXPECT_EQ(EndLines()[1], kEndPrefix + "library libqt-mt.so.3 installed /usr/lib/qt-3.3/lib/libqt-mt.so.3.3.4\n");
}

// FUSE: a name in a directory others can write (/tmp/zvoemtid.tdx, root
// running from /tmp with no identity file beside the launcher) that does
// not answer holds the run no longer than the look's deadline: it counts
// as one that cannot be examined, and the run goes on. The look is held
// here by stopping it for longer than the deadline, as a FUSE mount that
// never answers would.
TEST_F(EndStateRun, ALookThatDoesNotAnswerCannotBeExamined)
{
    if (!SyscallStopAvailable())
        GTEST_SKIP() << "calls cannot be stopped here (qemu-user, or a kernel before 5.5)";
    PrepareHost({true, true, false, true});
    Pack("/tmp/setup.bin");
    ASSERT_EQ(chmod(root_.Path("/tmp").c_str(), 01777), 0); // as a host has it
    root_.WriteFile("/tmp/zvoemtid.tdx", "the attacker's mount\n", 0644);
    GiveToAttacker("/tmp/zvoemtid.tdx");
    RunOptions opts;
    opts.cwd = "/tmp";
#ifdef SYS_newfstatat
    opts.stopCalls = {SYS_newfstatat, SYS_statx}; // the C library may ask either
#else
    GTEST_SKIP() << "the look's call is stopped on x86_64 only";
#endif
    opts.atCall = [](const StoppedCall &call) {
        if (CallerString(call.pid, call.args[1]) == "zvoemtid.tdx")
            sleep(4); // longer than the look's three seconds
    };
    RunResult r = Launch({"/tmp/setup.bin"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(Logged("zvoemtid.tdx source zvoemtid.tdx cannot be examined (error 110) in a directory others "
                       "can write\n"))
        << LogText();
    EXPECT_FALSE(root_.Exists(kTdx));
    EXPECT_EQ(EndLineOf("identity"), kEndPrefix + "identity absent\n");
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 1u);
}

} // namespace
