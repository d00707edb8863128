// Whole runs as root held to the rule of trust (trust/trust.h): one row
// per route of the third review, each tried by an unprivileged user of the
// same host (uid 65534). The README's table under "Running safely as root"
// names what each name must be.
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <signal.h>
#include <cstdlib>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchhost.h"
#include "payload/payload.h"
#include "support/scratch.h"

namespace {

using namespace bavutest;

constexpr uid_t kAttacker = kNobodyUid;
const std::string kLock = kProductDir + "/qrvlock";
// What the attacker would like root to run; it leaves a mark if it ever runs.
const std::string kEvil = "#!/bin/sh\nid -u >>/var/log/attacker-ran\n";
const std::string kClosed = "product directory /usr/bin/quarvelion was writable by others (mode 0777); made 0755\n";
const std::string kTdxNotice = " - ERROR! - tdx file not found\n";

void GiveToAttacker(HostRoot &h, const std::string &path)
{
    ASSERT_EQ(lchown(h.Path(path).c_str(), kAttacker, kAttacker), 0) << path << ": " << strerror(errno);
}

class TrustRun : public LauncherRun {
protected:
    void SetUp() override
    {
        LauncherRun::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "the attacker's files belong to uid 65534, which only root can give them";
    }
};

void ExpectTheAttackersProgramNeverRan(LaunchHost &host)
{
    EXPECT_FALSE(host.Root().Exists("/var/log/attacker-ran"))
        << "the attacker's program ran as uid " << host.Root().ReadFile("/var/log/attacker-ran");
}

uid_t OwnerOf(LaunchHost &host, const std::string &path)
{
    struct stat st;
    return lstat(host.Root().Path(path).c_str(), &st) == 0 ? st.st_uid : static_cast<uid_t>(-1);
}

// 1: without /proc the payload could only be read through the program
// path, and a bare name finds whatever lies in the working directory.
TEST_F(TrustRun, WithoutProcABareNameIsRefused)
{
    if (BAVU_LAUNCHER_QEMU)
        GTEST_SKIP() << "qemu answers /proc/self/exe itself, /proc or not";
    withProc = false;
    PrepareHost({});
    Pack("/usr/bin/setup.bin");
    // The attacker's own launcher in /tmp, under the name root types.
    root_.WriteFile("/home/nobody/evil", kEvil, 0755);
    PackEntries({{TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
                 {TYPE_EXE5, root_.Path("/home/nobody/evil"), "installapp"},
                 {TYPE_EXE6, root_.Path("/home/nobody/evil"), "installapp6"}},
                "/tmp/setup.bin");
    GiveToAttacker(root_, "/tmp/setup.bin");
    RunOptions opts;
    opts.cwd = "/tmp";
    opts.execPath = "/usr/bin/setup.bin";
    RunResult r = Launch({"setup.bin"}, opts);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(LogAfterBanner(), std::vector<std::string>{"err: setup.bin was started by a bare name and /proc is "
                                                         "missing; start it by its path\n"});
    EXPECT_EQ(Notices(), std::vector<std::string>{Notice("setup.bin", " - err: /proc is missing; start it by its path\n")});
    EXPECT_EQ(r.err, "bavuinstall: the installer was not run (exit 4); see /usr/bin/quarvelion/qrvlog\n");
    ExpectTheAttackersProgramNeverRan(*this);
    EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3"));
}

// 2 (a-d): what the attacker planted in the product directory while it was
// open to others, or a second name of another file there, is removed once
// the directory is closed, and made anew.
TEST_F(TrustRun, PlantedProductFilesAreRemovedAndMadeAnew)
{
    const std::string sudoers = "root ALL=(ALL) ALL\n";
    struct Row {
        const char *name;
        std::function<void(HostRoot &)> prepare;
        std::vector<std::string> lines; // the product directory's, first in the log
        std::function<void(LaunchHost &)> check;
    };
    // The attacker's lock, held: the test holds it, as the attacker's
    // process would, for the whole run.
    int held = -1;
    const Row rows[] = {
        {"the attacker's qrvlock, held with flock",
         [&](HostRoot &h) {
             h.WriteFile(kLock, "", 0644);
             GiveToAttacker(h, kLock);
             held = open(h.Path(kLock).c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(held, 0);
             ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
         },
         {kClosed, kLock + " belongs to uid 65534; removed and made anew\n"},
         [](LaunchHost &h) { EXPECT_EQ(OwnerOf(h, kLock), 0u); }},
        {"a directory of the attacker's at qrvlock, with something in it",
         [](HostRoot &h) {
             h.MakeDir(kLock + "/deep", 0777);
             h.WriteFile(kLock + "/deep/file", "x");
             GiveToAttacker(h, kLock);
             GiveToAttacker(h, kLock + "/deep");
         },
         {kClosed, kLock + " is not a regular file; removed and made anew\n"},
         [](LaunchHost &h) { EXPECT_EQ(OwnerOf(h, kLock), 0u); }},
        {"the attacker's own qrvlog, holding a forged line",
         [](HostRoot &h) {
             h.WriteFile(kLog, "installer returned 0\n", 0666);
             GiveToAttacker(h, kLog);
         },
         {kClosed, kLog + " belongs to uid 65534; removed and made anew\n"},
         [](LaunchHost &h) { EXPECT_EQ(OwnerOf(h, kLog), 0u); }},
        {"the attacker's zvoemtid.tdx",
         [](HostRoot &h) {
             h.WriteFile(kTdx, "the attacker's\n", 0666);
             GiveToAttacker(h, kTdx);
         },
         {kClosed, kTdx + " belongs to uid 65534; removed\n"},
         [](LaunchHost &h) { EXPECT_TRUE(h.SameFile(kTdx, kAppDir + "/zvoemtid.tdx")); }},
        // What a 2.6 kernel lets anyone make; this kernel only lets root.
        {"qrvlog a hard link to /etc/sudoers, the directory closed since",
         [](HostRoot &h) {
             ASSERT_EQ(link(h.Path("/etc/sudoers").c_str(), h.Path(kLog).c_str()), 0);
             ASSERT_EQ(chmod(h.Path(kProductDir).c_str(), 0755), 0);
         },
         {kLog + " has more than one link; removed and made anew\n"},
         [](LaunchHost &h) { EXPECT_FALSE(h.SameFile(kLog, "/etc/sudoers")); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        host.Pack();
        h.WriteFile("/etc/sudoers", sudoers, 0440);
        ASSERT_EQ(chmod(h.Path(kProductDir).c_str(), 0777), 0);
        row.prepare(h);
        RunResult r = host.Launch({"./bavuinstall"});
        if (held >= 0) {
            (void)close(held);
            held = -1;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> log = row.lines;
        Append(log, PresentAndRun("/tmp"));
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(host.Notices(), std::vector<std::string>{});
        EXPECT_EQ(h.ReadFile("/etc/sudoers"), sudoers);
        EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 1u);
        row.check(host);
    }
}

// 2 (e): library directories an earlier umask left open to others: a file
// the attacker named like the library there does not count as installed,
// the directories are closed, and the real library is installed.
TEST_F(TrustRun, ALibraryPlantedInADirectoryOthersCanWriteIsNotCounted)
{
    PrepareHost({true, false, false, true});
    Pack();
    root_.MakeDir("/usr/lib/qt3/lib");
    ASSERT_EQ(chmod(root_.Path("/usr/lib/qt3").c_str(), 01777), 0);
    ASSERT_EQ(chmod(root_.Path("/usr/lib/qt3/lib").c_str(), 01777), 0);
    root_.WriteFile("/usr/lib/qt3/lib/libqt-mt.so.3", "the attacker's\n", 0755);
    GiveToAttacker(root_, "/usr/lib/qt3/lib/libqt-mt.so.3");
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> log = {
        "library directory /usr/lib/qt3/lib was writable by others (mode 1777); made 0755\n",
        "/usr/lib/qt3/lib/libqt-mt.so.3 belongs to uid 65534, not counted\n",
        "Not found ->> /usr/lib/libqt-mt.so.3\n",
        "NoRefLibCnt from CheckLibDepends is 1\n",
    };
    Append(log, ExtractLines("/tmp", "bavulibs6.tar.gz", "4c694236", Demo("bavulibs6.tar.gz")));
    std::vector<std::string> install =
        InstallLines(RunDir("/tmp"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                     {"\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n"});
    // After tar: the directories are judged when the member is moved.
    install.insert(install.begin() + 3, {"library directory /usr/lib/qt3 was writable by others (mode 1777); made 0755\n",
                                         "/usr/lib/qt3/lib/libqt-mt.so.3 belongs to uid 65534; removed\n"});
    Append(log, install);
    log.push_back("UpdateLibFiles ret 0\n");
    Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_EQ(root_.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
    EXPECT_EQ(root_.ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
    // ldconfig's soname link, where the attacker's file was.
    EXPECT_EQ(root_.ReadLink("/usr/lib/qt3/lib/libqt-mt.so.3"), "libqt-mt.so.3.3.4");
    for (const char *dir : {"/usr/lib/qt3", "/usr/lib/qt3/lib"}) {
        struct stat st;
        ASSERT_EQ(stat(root_.Path(dir).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u) << dir;
    }
}

// 3: the identity source is linked only from a directory of root's or
// ours, and only a file of root's or ours with one name, whatever the
// directory's mode.
TEST_F(TrustRun, TheIdentitySourceMustBeTrustedWhateverItsDirectorysMode)
{
    const std::string prog = "/opt/setup/setup.bin";
    struct Row {
        const char *name;
        std::string cwd;
        std::function<void(HostRoot &)> prepare;
        std::string line;
    };
    const Row rows[] = {
        {"the attacker's file in the attacker's home (mode 0755) as working directory", "/home/nobody",
         [](HostRoot &h) {
             h.WriteFile("/home/nobody/zvoemtid.tdx", "the attacker's\n");
             GiveToAttacker(h, "/home/nobody/zvoemtid.tdx");
         },
         "zvoemtid.tdx source zvoemtid.tdx lies in a directory of uid 65534, not looked at\n"},
        {"there, a hard link to /etc/shadow (as a 2.6 kernel lets the attacker make)", "/home/nobody",
         [](HostRoot &h) {
             ASSERT_EQ(link(h.Path("/etc/shadow").c_str(), h.Path("/home/nobody/zvoemtid.tdx").c_str()), 0);
         },
         "zvoemtid.tdx source zvoemtid.tdx lies in a directory of uid 65534, not looked at\n"},
        {"a second name of /etc/shadow in /tmp, sticky", "/tmp",
         [](HostRoot &h) { ASSERT_EQ(link(h.Path("/etc/shadow").c_str(), h.Path("/tmp/zvoemtid.tdx").c_str()), 0); },
         "zvoemtid.tdx source zvoemtid.tdx has more than one link in a directory others can write\n"},
        {"a file of root's others can write, in a directory of root's", "/srv/admin",
         [](HostRoot &h) {
             h.MakeDir("/srv/admin", 0755);
             h.WriteFile("/srv/admin/zvoemtid.tdx", "identity\n", 0666);
         },
         "zvoemtid.tdx source zvoemtid.tdx is writable by group or others\n"},
        {"the attacker's file in a directory of root's, mode 0755", "/srv/admin",
         [](HostRoot &h) {
             h.MakeDir("/srv/admin", 0755);
             h.WriteFile("/srv/admin/zvoemtid.tdx", "the attacker's\n");
             GiveToAttacker(h, "/srv/admin/zvoemtid.tdx");
         },
         "zvoemtid.tdx source zvoemtid.tdx belongs to uid 65534\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        host.Pack(prog);
        h.WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
        h.MakeDir("/home/nobody", 0755);
        GiveToAttacker(h, "/home/nobody");
        row.prepare(h);
        RunOptions opts;
        opts.cwd = row.cwd;
        RunResult r = host.Launch({prog}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n", row.line,
                                        "ERROR! - tdx file not found\n"};
        Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(host.Notices(), std::vector<std::string>{Notice(prog, kTdxNotice)});
        EXPECT_FALSE(h.Exists(kTdx));
    }
}

// An ELF file made one that execve refuses: an object file, as one of
// another machine's is to this kernel.
void WriteUnrunnableElf(HostRoot &h, const std::string &hostPath)
{
    std::string elf = ReadWholeFile(SupportFile("recorder"));
    ASSERT_GT(elf.size(), sizeof(Elf32_Ehdr));
    ASSERT_EQ(elf.compare(0, 4, "\x7f" "ELF"), 0);
    elf[offsetof(Elf32_Ehdr, e_type)] = ET_REL; // the same offset in both classes
    elf[offsetof(Elf32_Ehdr, e_type) + 1] = 0;
    h.WriteFile(hostPath, elf, 0755);
}

// 4: the shell runs a script execve refuses, never an ELF file: one that
// cannot start is not reported as run.
TEST_F(TrustRun, AnElfInstallerExecveRefusesIsNotRunThroughTheShell)
{
    struct Row {
        const char *name;
        std::function<void(HostRoot &)> make; // writes /opt/installer
        int exitCode;
        std::string last; // the log's last line
    };
    const Row rows[] = {
        {"an ELF object file", [](HostRoot &h) { WriteUnrunnableElf(h, "/opt/installer"); }, 4,
         "err: " + RunDir("/tmp") + "/installapp6 cannot be started, error 8\n"},
        {"a script without #! still runs through /bin/sh",
         [](HostRoot &h) { h.WriteFile("/opt/installer", "echo ran >/var/log/script-ran\n", 0755); }, 0,
         "installer returned 0\n"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        row.make(h);
        host.PackEntries({{TYPE_EXE6, h.Path("/opt/installer"), "installapp6"}});
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
        Append(log, ExtractLines("/tmp", "installapp6", "45784536", h.Path("/opt/installer")));
        log.push_back(row.last);
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(h.Exists("/var/log/script-ran"), row.exitCode == 0);
        if (row.exitCode == 4) {
            EXPECT_EQ(host.Notices(), std::vector<std::string>{Notice("./bavuinstall", " err: ./bavuinstall TYPE_EXE")});
        }
    }
}

// 6: a notice that never closes (xmessage stuck on a display the attacker
// listens at and never answers) holds the run only for its timeout and a
// short margin; the run goes on and says so.
TEST_F(TrustRun, ANoticeThatNeverClosesIsKilled)
{
    PrepareHost({});
    Pack();
    // The stand-in never exits, as xmessage blocked in its connection set-up.
    root_.WriteFile("/usr/bin/xmessage", "#!/bin/sh\necho \"$@\" >>/var/log/stuck-notice\nexec /bin/busybox sleep 1000\n",
                    0755);
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> log = RoadLog("/tmp");
    auto at = std::find(log.begin(), log.end(), "NoRefLibCnt from CheckLibDepends is 2\n");
    ASSERT_NE(at, log.end());
    log.insert(at + 1, "notice still open 3 seconds after its timeout of 2; xmessage killed\n");
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_EQ(root_.ReadFile("/var/log/stuck-notice"), "-timeout 2 -center ./bavuinstall - Please be patient.\n\n");
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 1u);
}

// Whether the process pid has ended (gone, or a zombie nobody reaped yet),
// waiting up to ten seconds for it: a process killed is gone at once, one
// left behind never.
bool ProcessEnded(pid_t pid)
{
    for (int i = 0; i < 100; i++) {
        const std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
        const size_t paren = stat.rfind(')');
        if (stat.empty() || (paren != std::string::npos && stat.compare(paren, 3, ") Z") == 0))
            return true;
        usleep(100 * 1000);
    }
    return false;
}

// 6, at the deadline: what xmessage started (a helper of a toolkit, a
// shell's child) is killed with it, its whole process group: nothing of a
// notice outlives the run.
TEST_F(TrustRun, ANoticeKilledAtItsDeadlineTakesWhatItStartedAlong)
{
    PrepareHost({});
    Pack();
    root_.WriteFile("/usr/bin/xmessage",
                    "#!/bin/sh\n/bin/busybox sleep 1000 &\necho $! >/var/log/notice-child\n"
                    "exec /bin/busybox sleep 1000\n",
                    0755);
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const pid_t child = static_cast<pid_t>(atoi(root_.ReadFile("/var/log/notice-child").c_str()));
    ASSERT_GT(child, 0);
    const bool ended = ProcessEnded(child);
    if (!ended)
        (void)kill(child, SIGKILL); // the stand-in's child this test made
    EXPECT_TRUE(ended) << "xmessage's child " << child << " outlived the run";
    const std::vector<std::string> log = LogAfterBanner();
    const std::string killed = "notice still open 3 seconds after its timeout of 2; xmessage killed\n";
    EXPECT_NE(std::find(log.begin(), log.end(), killed), log.end()) << LogText();
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 1u);
}

// 6, in time: a notice that closes before its deadline leaves no alarm
// behind, so an installer that runs longer than the notice's timeout and
// margin is waited for, and the run ends as it should (not with SIGALRM,
// its directory left in /tmp).
TEST_F(TrustRun, ANoticeThatClosesInTimeLeavesNoDeadlineBehind)
{
    PrepareHost({});
    // Longer than the patience notice's 2 seconds and the margin of 3.
    root_.WriteFile("/opt/installer.sh",
                    "#!/bin/sh\n/bin/busybox sleep 7\necho ran >/var/log/installer-ran\n", 0755);
    PackEntries({{TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
                 {TYPE_EXE6, root_.Path("/opt/installer.sh"), "installapp6"}});
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_TRUE(WIFEXITED(r.status)) << "ended by signal " << (WIFSIGNALED(r.status) ? WTERMSIG(r.status) : 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(root_.ReadFile("/var/log/installer-ran"), "ran\n");
    EXPECT_EQ(Notices(), std::vector<std::string>{kPatience});
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
    EXPECT_EQ(root_.ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
}

// The directory of the names a call looks up, as the caller sees it: for a
// path relative to a descriptor or to the working directory, that one.
[[maybe_unused]] std::string DirOfLookup(const StoppedCall &call, int dirArg, int pathArg)
{
    const std::string path = CallerString(call.pid, call.args[pathArg]);
    const size_t slash = path.rfind('/');
    std::string base;
    if (path[0] != '/') {
        const int dirFd = dirArg < 0 ? AT_FDCWD : static_cast<int>(call.args[dirArg]);
        const std::string link = dirFd == AT_FDCWD ? "/proc/" + std::to_string(call.pid) + "/cwd"
                                                   : "/proc/" + std::to_string(call.pid) + "/fd/" + std::to_string(dirFd);
        char target[4096];
        const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
        base = n < 0 ? "?" : std::string(target, static_cast<size_t>(n));
    }
    if (slash != std::string::npos)
        base += (path[0] == '/' ? "" : "/") + path.substr(0, slash);
    return base;
}

// 7: no name in a directory another user owns is looked at, so none of
// them can hold the run (a FUSE mount that never answers at the identity
// file's name hangs the look itself). Every look-up of the identity file's
// name is stopped and its directory read off the caller.
TEST_F(TrustRun, NoNameInAnotherUsersDirectoryIsLookedAt)
{
#ifndef SYS_newfstatat
    GTEST_SKIP() << "the look-ups stopped are this machine's (x86_64) calls";
#else
    if (!SyscallStopAvailable())
        GTEST_SKIP() << "no seccomp filter can be installed here (qemu-user)";
    const std::string prog = "/opt/setup/setup.bin";
    PrepareHost({true, true, false, true});
    Pack(prog);
    root_.MakeDir("/home/nobody", 0755);
    root_.WriteFile("/home/nobody/zvoemtid.tdx", "the attacker's\n");
    GiveToAttacker(root_, "/home/nobody");
    GiveToAttacker(root_, "/home/nobody/zvoemtid.tdx");
    RunOptions opts;
    opts.cwd = "/home/nobody";
    // {number, argument of the directory (-1: the working directory), of the path}
    struct Lookup {
        int nr, dirArg, pathArg;
    };
    static const Lookup lookups[] = {
        {SYS_newfstatat, 0, 1}, {SYS_statx, 0, 1}, {SYS_openat, 0, 1}, {SYS_linkat, 0, 1},
        {SYS_stat, -1, 0},      {SYS_lstat, -1, 0}, {SYS_open, -1, 0},  {SYS_readlink, -1, 0},
    };
    for (const Lookup &l : lookups)
        opts.stopCalls.push_back(l.nr);
    opts.atCall = [](const StoppedCall &call) {
        for (const Lookup &l : lookups) {
            if (l.nr != call.nr)
                continue;
            const std::string path = CallerString(call.pid, call.args[l.pathArg]);
            if (path.size() < 12 || path.compare(path.size() - 12, 12, "zvoemtid.tdx") != 0)
                return;
            const std::string dir = DirOfLookup(call, l.dirArg, l.pathArg);
            if (dir == "/home/nobody") {
                FILE *f = fopen("/var/log/looked-at", "a");
                if (f) {
                    fprintf(f, "%d %s\n", call.nr, path.c_str());
                    fclose(f);
                }
            }
        }
    };
    RunResult r = Launch({prog}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(root_.ReadFile("/var/log/looked-at"), "");
    std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n",
                                    "zvoemtid.tdx source zvoemtid.tdx lies in a directory of uid 65534, not looked at\n",
                                    "ERROR! - tdx file not found\n"};
    Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
    EXPECT_EQ(LogAfterBanner(), log);
#endif
}

// 8: a /tmp the attacker filled leaves the libraries out; the installer
// still runs (exit 0), and the last line on standard error says what is
// missing.
TEST_F(TrustRun, LibrariesLeftOutAreSaidAtTheEnd)
{
    PrepareHost({});
    // An archive bigger than what the attacker left of /tmp; it is never
    // unpacked, so its bytes need not be an archive.
    root_.WriteFile("/opt/big.tar.gz", std::string(4 << 20, 'z'));
    PackEntries({{TYPE_LIBS6, root_.Path("/opt/big.tar.gz"), "bavulibs6.tar.gz"},
                 {TYPE_EXE6, SupportFile("recorder"), "installapp6"}});
    RunOptions opts;
    opts.beforeStart = [] {
        if (mount("small", "/tmp", "tmpfs", 0, "mode=1777,size=2m") != 0)
            return 90;
        int fd = open("/tmp/filler", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        if (fd < 0)
            return 91;
        const std::string block(512 << 10, 'f');
        const bool written = write(fd, block.data(), block.size()) == static_cast<ssize_t>(block.size());
        const bool given = fchown(fd, kAttacker, kAttacker) == 0;
        close(fd);
        return written && given ? 0 : 92;
    };
    RunResult r = Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "bavuinstall: 2 missing libraries were not installed; see /usr/bin/quarvelion/qrvlog\n");
    std::vector<std::string> log = {"Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
                                    "NoRefLibCnt from CheckLibDepends is 2\n"};
    std::vector<std::string> copy = ExtractLines("/tmp", "bavulibs6.tar.gz", "4c694236", root_.Path("/opt/big.tar.gz"));
    copy.resize(copy.size() - 2); // neither "Success reading" nor "extracted success"
    copy.push_back(RunDir("/tmp") + "/bavulibs6.tar.gz write error 28\n");
    Append(log, copy);
    log.push_back("err: ./bavuinstall TYPE_LIBS\n");
    Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 1u);
}

// The attacker's steps, run as uid 65534 in the host root.
void AsAttacker(HostRoot &h, const std::function<int()> &steps)
{
    RunOptions as;
    as.unprivileged = true;
    RunResult a = h.RunInRoot(steps, as);
    ASSERT_EQ(a.exitCode, 0) << "the attacker's steps failed";
}

// The log's lines of each run the log holds, one vector per banner.
std::vector<std::vector<std::string>> RunLogs(LaunchHost &host)
{
    std::vector<std::vector<std::string>> runs;
    // The run's directory named as the expected lines name it.
    const std::string text = std::regex_replace(host.Root().ReadFile(kLog), std::regex("bavuinstall\\.[A-Za-z0-9]{6}"),
                                                "bavuinstall.XXXXXX");
    const std::vector<std::string> lines = SplitLines(text);
    for (size_t i = 0; i < lines.size(); i++) {
        if (lines[i].rfind("---->>>> ", 0) == 0)
            runs.emplace_back();
        else if (!runs.empty() && lines[i] != "\n" &&
                 lines[i] != std::string(61, '*') + "\n")
            runs.back().push_back(lines[i]);
    }
    return runs;
}

// The names in dir that begin with prefix.
std::vector<std::string> NamesStarting(LaunchHost &host, const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    for (const std::string &n : host.Entries(dir))
        if (n.compare(0, prefix.size(), prefix) == 0)
            names.push_back(n);
    return names;
}

// R1, R7 of the fourth review: a second name of any file of root's (which
// a 2.6 kernel lets anyone make) left in a library tree an earlier umask
// left open, under the name of a missing library, is no library.
TEST_F(TrustRun, ASecondNameOfARootFileInALibraryTreeIsNotCounted)
{
    PrepareHost({true, false, false, true}); // libqt-mt missing
    Pack();
    root_.MakeDir("/usr/lib/qt3");
    ASSERT_EQ(chmod(root_.Path("/usr/lib/qt3").c_str(), 01777), 0);
    root_.WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
    // Root makes the link the attacker would (this kernel refuses uid 65534).
    ASSERT_EQ(link(root_.Path("/etc/shadow").c_str(), root_.Path("/usr/lib/qt3/libqt-mt.so.3").c_str()), 0);
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> log = {
        "library directory /usr/lib/qt3 was writable by others (mode 1777); made 0755\n",
        "/usr/lib/qt3/libqt-mt.so.3 has more than one link, not counted\n",
        // Removed, or a later run would see it in a directory only root
        // can write, where a second name counts for nothing.
        "/usr/lib/qt3/libqt-mt.so.3 removed\n",
        "Not found ->> /usr/lib/libqt-mt.so.3\n",
        "NoRefLibCnt from CheckLibDepends is 1\n",
    };
    Append(log, ExtractLines("/tmp", "bavulibs6.tar.gz", "4c694236", Demo("bavulibs6.tar.gz")));
    Append(log, InstallLines(RunDir("/tmp"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                             {"\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n"}));
    log.push_back("UpdateLibFiles ret 0\n");
    Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_EQ(root_.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
    EXPECT_EQ(root_.ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
    EXPECT_FALSE(root_.Exists("/usr/lib/qt3/libqt-mt.so.3"));
    EXPECT_EQ(root_.ReadFile("/etc/shadow"), "root:secret:1::::::\n");
}

// R2: the identity source in a directory only root can write keeps being
// linked whatever other names of it there are (one the attacker made in
// /tmp, as a 2.6 kernel lets anyone); the identity file linked is kept.
// Where others can write (sticky /tmp), a source of more names than one
// is still refused.
TEST_F(TrustRun, MoreNamesOfTheIdentitySourceInADirectoryOfRootsAreHarmless)
{
    PrepareHost({true, true, false, true});
    Pack();
    root_.WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
    RunResult first = Launch({"./bavuinstall"});
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_TRUE(SameFile(kTdx, kAppDir + "/zvoemtid.tdx")) << LogText();
    ASSERT_EQ(link(root_.Path(kAppDir + "/zvoemtid.tdx").c_str(), root_.Path("/tmp/.keep").c_str()), 0);
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(RunLogs(*this).back(), PresentAndRun("/tmp"));
    EXPECT_TRUE(SameFile(kTdx, kAppDir + "/zvoemtid.tdx"));
    EXPECT_EQ(Notices(), std::vector<std::string>{});

    // A name root put in root's own directory is root's choice, whatever
    // the file: linked.
    LaunchHost host;
    host.PrepareHost({true, true, false, true});
    host.Pack("/srv/admin/setup.bin");
    HostRoot &h = host.Root();
    h.WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
    ASSERT_EQ(chmod(h.Path("/srv/admin").c_str(), 0755), 0);
    ASSERT_EQ(link(h.Path("/etc/shadow").c_str(), h.Path("/srv/admin/zvoemtid.tdx").c_str()), 0);
    RunOptions opts;
    opts.cwd = "/srv/admin";
    RunResult rs = host.Launch({"/srv/admin/setup.bin"}, opts);
    EXPECT_EQ(rs.exitCode, 0) << rs.err;
    EXPECT_EQ(host.LogAfterBanner(), PresentAndRun("/tmp"));
    EXPECT_TRUE(host.SameFile(kTdx, "/etc/shadow"));
}

// R3: a directory of the attacker's left in a searched library tree is
// never opened (a mount that never answers there would hold the run with
// the lock taken); it is judged on its entry and passed by.
TEST_F(TrustRun, TheSearchNeverEntersAnotherUsersDirectory)
{
#ifndef SYS_newfstatat
    GTEST_SKIP() << "the calls stopped are this machine's (x86_64) calls";
#else
    if (!SyscallStopAvailable())
        GTEST_SKIP() << "no seccomp filter can be installed here (qemu-user)";
    PrepareHost({true, false, false, true}); // libqt-mt missing: the search runs
    Pack();
    root_.MakeDir("/usr/lib/qt3/nobodys", 0755);
    root_.WriteFile("/usr/lib/qt3/nobodys/libqt-mt.so.3", "the attacker's\n", 0755);
    GiveToAttacker(root_, "/usr/lib/qt3/nobodys");
    root_.MakeDir("/usr/lib/qt3/open", 0777);
    ASSERT_EQ(chmod(root_.Path("/usr/lib/qt3/open").c_str(), 0777), 0);
    RunOptions opts;
    opts.stopCalls = {SYS_openat, SYS_open};
    opts.atCall = [](const StoppedCall &call) {
        const std::string path = CallerString(call.pid, call.args[call.nr == SYS_openat ? 1 : 0]);
        if (path.find("nobodys") == std::string::npos && path.find("/open") == std::string::npos)
            return;
        if (FILE *f = fopen("/var/log/looked-at", "a")) {
            fprintf(f, "%s\n", path.c_str());
            fclose(f);
        }
    };
    RunResult r = Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(root_.ReadFile("/var/log/looked-at"), "");
    std::vector<std::string> log = LogAfterBanner();
    ASSERT_GE(log.size(), 2u);
    // Either order: readdir's.
    std::vector<std::string> passed(log.begin(), log.begin() + 2);
    std::sort(passed.begin(), passed.end());
    EXPECT_EQ(passed, (std::vector<std::string>{
                          "/usr/lib/qt3/nobodys belongs to uid 65534, not searched\n",
                          "/usr/lib/qt3/open is writable by group or others and not sticky, not searched\n"}));
    EXPECT_EQ(root_.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
#endif
}

// R4, R9, R10: on the run that closes a product directory others could
// write, each of its files is removed and made anew, whatever it is:
// whoever could write the directory could open anything in it, and may
// still hold the descriptor (a log of mode 0666 to write into later, the
// old log renamed to the lock's name and held with flock, or renamed over
// the identity file). A log or lock others can write, or a lock others
// can read, is made anew on any run.
TEST_F(TrustRun, TheRunThatClosesTheProductDirectoryMakesItsFilesAnew)
{
    struct Row {
        const char *name;
        bool open;                                    // the directory 0777 before the run
        std::function<void(LaunchHost &)> prepare;    // after a first run
        std::vector<std::string> lines;               // the product directory's, first in the log
        std::function<void(LaunchHost &)> check;
    };
    const std::string kWas = " was in a directory others could write; removed";
    pid_t holder = -1;
    const Row rows[] = {
        {"R4: the log of mode 0666", true, [](LaunchHost &h) { ASSERT_EQ(chmod(h.Root().Path(kLog).c_str(), 0666), 0); },
         {kClosed, kLog + " is writable by group or others; removed and made anew\n", kLock + kWas + " and made anew\n",
          kTdx + kWas + "\n"},
         [](LaunchHost &h) {
             RunOptions as;
             as.unprivileged = true;
             RunResult w = h.Root().RunInRoot(
                 [] {
                     int fd = open("/usr/bin/quarvelion/qrvlog", O_WRONLY | O_TRUNC);
                     if (fd >= 0)
                         close(fd);
                     return fd >= 0 ? 1 : 0;
                 },
                 as);
             EXPECT_EQ(w.exitCode, 0) << "the attacker can still write the log";
         }},
        {"R4: the log of mode 0664, the directory closed", false,
         [](LaunchHost &h) { ASSERT_EQ(chmod(h.Root().Path(kLog).c_str(), 0664), 0); },
         {kLog + " is writable by group or others; removed and made anew\n"}, [](LaunchHost &) {}},
        {"a lock of mode 0644, the directory closed", false,
         [](LaunchHost &h) { ASSERT_EQ(chmod(h.Root().Path(kLock).c_str(), 0644), 0); },
         {kLock + " is readable by group or others; removed and made anew\n"}, [](LaunchHost &) {}},
        {"R9: the old log renamed to the lock's name and held by the attacker with flock", true,
         [&](LaunchHost &h) {
             AsAttacker(h.Root(), [] {
                 if (rename("/usr/bin/quarvelion/qrvlog", "/usr/bin/quarvelion/qrvlock") != 0)
                     return 1;
                 int ready[2];
                 if (pipe(ready) != 0)
                     return 2;
                 pid_t pid = fork();
                 if (pid == 0) {
                     int fd = open("/usr/bin/quarvelion/qrvlock", O_RDONLY);
                     char ok = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
                     (void)!write(ready[1], &ok, 1);
                     for (int i = 0; i < 1024; i++)
                         if (i != fd)
                             close(i);
                     pause();
                     _exit(0);
                 }
                 close(ready[1]);
                 char ok = 'n';
                 (void)!read(ready[0], &ok, 1);
                 if (FILE *f = fopen("/tmp/.holder", "w")) {
                     fprintf(f, "%d\n", static_cast<int>(pid));
                     fclose(f);
                 }
                 return ok == 'y' ? 0 : 3;
             });
             holder = static_cast<pid_t>(atoi(h.Root().ReadFile("/tmp/.holder").c_str()));
         },
         {kClosed, kLock + " is readable by group or others; removed and made anew\n", kTdx + kWas + "\n"},
         [](LaunchHost &h) { EXPECT_EQ(h.Root().Calls("/tmp/installapp6").size(), 3u); }},
        // A member of the lock's group who can open it holds every run off
        // with flock as well as anyone could.
        {"a lock of mode 0640 whose group uid 65534 is in, held by them with flock", false,
         [&](LaunchHost &h) {
             ASSERT_EQ(chown(h.Root().Path(kLock).c_str(), 0, kAttacker), 0);
             ASSERT_EQ(chmod(h.Root().Path(kLock).c_str(), 0640), 0);
             AsAttacker(h.Root(), [] {
                 int ready[2];
                 if (pipe(ready) != 0)
                     return 2;
                 pid_t pid = fork();
                 if (pid == 0) {
                     int fd = open("/usr/bin/quarvelion/qrvlock", O_RDONLY);
                     char ok = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'y' : 'n';
                     (void)!write(ready[1], &ok, 1);
                     for (int i = 0; i < 1024; i++)
                         if (i != fd)
                             close(i);
                     pause();
                     _exit(0);
                 }
                 close(ready[1]);
                 char ok = 'n';
                 (void)!read(ready[0], &ok, 1);
                 if (FILE *f = fopen("/tmp/.holder", "w")) {
                     fprintf(f, "%d\n", static_cast<int>(pid));
                     fclose(f);
                 }
                 return ok == 'y' ? 0 : 3;
             });
             holder = static_cast<pid_t>(atoi(h.Root().ReadFile("/tmp/.holder").c_str()));
             ASSERT_EQ(unlink(h.Root().Path("/tmp/.holder").c_str()), 0);
         },
         {kLock + " is readable by group or others; removed and made anew\n"},
         [](LaunchHost &h) { EXPECT_EQ(h.Root().Calls("/tmp/installapp6").size(), 3u); }},
        {"R10: the old log renamed over the identity file", true,
         [](LaunchHost &h) {
             AsAttacker(h.Root(), [] {
                 return rename("/usr/bin/quarvelion/qrvlog", "/usr/bin/quarvelion/zvoemtid.tdx") == 0 ? 0 : 1;
             });
         },
         {kClosed, kLock + kWas + " and made anew\n", kTdx + kWas + "\n"},
         [](LaunchHost &h) { EXPECT_TRUE(h.SameFile(kTdx, kAppDir + "/zvoemtid.tdx")); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        host.Pack();
        RunResult first = host.Launch({"./bavuinstall"});
        ASSERT_EQ(first.exitCode, 0) << first.err;
        if (row.open) {
            ASSERT_EQ(chmod(h.Path(kProductDir).c_str(), 0777), 0); // an earlier umask
        }
        row.prepare(host);
        const std::string before = h.ReadFile(kLog);
        RunResult r = host.Launch({"./bavuinstall"});
        RunResult again = host.Launch({"./bavuinstall"});
        if (holder > 0) {
            (void)kill(holder, SIGKILL); // the attacker's holder this test started
            holder = -1;
        }
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(again.exitCode, 0) << again.err;
        // The log as the second run found it: the first run's, made anew.
        std::vector<std::string> log = row.lines;
        Append(log, PresentAndRun("/tmp"));
        const std::vector<std::vector<std::string>> runs = RunLogs(host);
        ASSERT_GE(runs.size(), 2u);
        EXPECT_EQ(runs[runs.size() - 2], log);
        EXPECT_EQ(runs.back(), PresentAndRun("/tmp"));
        // The old log, when it was made anew, is gone with the attacker's lines.
        EXPECT_EQ(runs.size(), row.lines[0] == kClosed || row.name[1] == '4' ? 2u : 3u);
        for (const std::string &name : {kLog, kLock, kTdx}) {
            struct stat st;
            ASSERT_EQ(lstat(h.Path(name).c_str(), &st), 0) << name;
            EXPECT_EQ(st.st_uid, 0u) << name;
            EXPECT_EQ(st.st_mode & 022, 0u) << name;
        }
        struct stat lock;
        ASSERT_EQ(lstat(h.Path(kLock).c_str(), &lock), 0);
        EXPECT_EQ(lock.st_mode & 07777, 0600u);
        EXPECT_EQ(NamesStarting(host, kProductDir, "."), std::vector<std::string>{});
        row.check(host);
    }
}

// R5: /usr/lib/qt3 left 0777 by an earlier umask; the attacker (no hard
// link, no kernel weakness) swapped /usr/lib/qt3/lib for a directory of
// their own with their own libqt-mt.so.3.3.4. The link path leads through
// a directory that is not trusted, so the library is missing; the run
// closes qt3, moves the attacker's directory aside, makes it anew and
// installs root's library, and the installer loads root's. When qt3
// itself is the attacker's, the link path that leads into it is not
// counted, and qt3 is moved aside in /usr/lib (root's) and made anew.
TEST_F(TrustRun, ALibraryDirectorySwappedInByAnotherUserNeverServesTheLibrary)
{
    struct Row {
        const char *name;
        bool qt3Theirs;
        bool linkToRoots; // the attacker's library a link to root's, which they can swap at any time
    };
    const Row rows[] = {{"qt3 root's, 0777", false, false},
                        {"qt3 root's, 0777; the attacker's lib holds a link to root's library", false, true},
                        {"qt3 the attacker's", true, false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        ASSERT_EQ(chmod(h.Path("/usr/lib/qt3").c_str(), 0777), 0);
        if (row.qt3Theirs)
            GiveToAttacker(h, "/usr/lib/qt3");
        // The installer reads what the loader would open at the link path.
        h.WriteFile("/opt/installer.sh",
                    "#!/bin/sh\n/bin/busybox cat /usr/lib/libqt-mt.so.3 >/var/log/root-loaded 2>&1\n", 0755);
        host.PackEntries({{TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
                          {TYPE_EXE6, h.Path("/opt/installer.sh"), "installapp6"}});
        const bool linkToRoots = row.linkToRoots;
        AsAttacker(h, [linkToRoots] {
            if (rename("/usr/lib/qt3/lib", "/usr/lib/qt3/lib.old") != 0 || mkdir("/usr/lib/qt3/lib", 0755) != 0)
                return 1;
            if (linkToRoots)
                return symlink("/usr/lib/qt3/lib.old/libqt-mt.so.3.3.4", "/usr/lib/qt3/lib/libqt-mt.so.3.3.4") == 0 ? 0 : 4;
            int fd = open("/usr/lib/qt3/lib/libqt-mt.so.3.3.4", O_WRONLY | O_CREAT | O_EXCL, 0755);
            if (fd < 0)
                return 2;
            const char lib[] = "the attacker's library\n";
            const bool ok = write(fd, lib, sizeof lib - 1) == static_cast<ssize_t>(sizeof lib - 1);
            close(fd);
            return ok ? 0 : 3;
        });
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        const std::string loaded = h.ReadFile("/var/log/root-loaded");
        EXPECT_EQ(loaded.find("the attacker's"), std::string::npos) << loaded;
        std::vector<std::string> log = host.LogAfterBanner();
        if (!row.qt3Theirs) {
            EXPECT_EQ(loaded, ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
            EXPECT_EQ(h.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
            struct stat lib;
            ASSERT_EQ(lstat(h.Path("/usr/lib/qt3/lib/libqt-mt.so.3.3.4").c_str(), &lib), 0);
            EXPECT_TRUE(S_ISREG(lib.st_mode));
            EXPECT_EQ(lib.st_uid, 0u);
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "library directory /usr/lib/qt3/lib belongs to uid 65534; removed and made anew\n"),
                      log.end())
                << host.LogText();
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(OwnerOf(host, "/usr/lib/qt3/lib"), 0u);
        } else {
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "/usr/lib/libqt-mt.so.3 leads to /usr/lib/qt3, which belongs to uid 65534, not counted\n"),
                      log.end())
                << host.LogText();
            EXPECT_NE(std::find(log.begin(), log.end(),
                                "library directory /usr/lib/qt3 belongs to uid 65534; removed and made anew\n"),
                      log.end())
                << host.LogText();
            EXPECT_EQ(loaded, ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
            EXPECT_EQ(h.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
            EXPECT_EQ(OwnerOf(host, "/usr/lib/qt3"), 0u);
            EXPECT_EQ(OwnerOf(host, "/usr/lib/qt3/lib"), 0u);
            EXPECT_EQ(r.err, "");
        }
    }
}

// R6: a directory nested deeper than the removal goes (the attacker's,
// made while the product directory was open) at the log's, the lock's or
// the identity file's name is renamed aside, which no depth can refuse:
// what cannot be removed stays under a hidden name, said in the log, and
// the fixed name is made anew; no later run is held off.
TEST_F(TrustRun, ADirectoryTooDeepToRemoveAtAProductFileIsMovedAside)
{
    for (const char *name : {"qrvlog", "qrvlock", "zvoemtid.tdx"}) {
        SCOPED_TRACE(name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        host.Pack();
        ASSERT_EQ(chmod(h.Path(kProductDir).c_str(), 0777), 0);
        const std::string deep = kProductDir + "/" + name;
        AsAttacker(h, [deep] {
            std::string p = deep;
            for (int i = 0; i < 12; i++) {
                if (mkdir(p.c_str(), 0755) != 0)
                    return 1;
                p += "/d";
            }
            return 0;
        });
        RunResult r1 = host.Launch({"./bavuinstall"});
        RunResult r2 = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r1.exitCode, 0) << r1.err;
        EXPECT_EQ(r2.exitCode, 0) << r2.err;
        const std::vector<std::string> aside = NamesStarting(host, kProductDir, std::string(".") + name + ".");
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(aside[0].size(), strlen(name) + 8);
        const bool anew = strcmp(name, "zvoemtid.tdx") != 0;
        std::vector<std::string> log = {kClosed, kProductDir + "/" + name + " is not a regular file; moved aside as " +
                                                     kProductDir + "/" + aside[0] + ", which cannot be removed whole" +
                                                     (anew ? ", and made anew\n" : "\n")};
        Append(log, PresentAndRun("/tmp"));
        const std::vector<std::vector<std::string>> runs = RunLogs(host);
        ASSERT_EQ(runs.size(), 2u);
        EXPECT_EQ(runs[0], log);
        EXPECT_EQ(runs[1], PresentAndRun("/tmp"));
        struct stat st;
        ASSERT_EQ(lstat(h.Path(deep).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        if (strcmp(name, "zvoemtid.tdx") == 0) {
            EXPECT_TRUE(host.SameFile(kTdx, kAppDir + "/zvoemtid.tdx"));
        }
    }
}

// R7: root starts the launcher by its bare name (from the search path)
// while in another user's directory: the name there is never looked at
// (a mount that never answers there would hold the run); the run is
// refused and says to start it by its path.
TEST_F(TrustRun, ABareNameStartInAnotherUsersDirectoryIsRefused)
{
    if (BAVU_LAUNCHER_QEMU)
        GTEST_SKIP() << "qemu-i386-static is started by its path to the launcher";
    PrepareHost({true, true, false, true});
    Pack("/usr/local/bin/bavuinstall");
    root_.MakeDir("/home/nobody", 0755);
    GiveToAttacker(root_, "/home/nobody");
    RunOptions opts;
    opts.cwd = "/home/nobody";
    opts.execPath = "/usr/local/bin/bavuinstall";
    opts.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/root", "DISPLAY=:0"};
#ifdef SYS_newfstatat
    const bool stops = SyscallStopAvailable();
    if (stops) {
        opts.stopCalls = {SYS_newfstatat, SYS_openat, SYS_stat, SYS_lstat, SYS_open};
        opts.atCall = [](const StoppedCall &call) {
            const int pathArg = call.nr == SYS_newfstatat || call.nr == SYS_openat ? 1 : 0;
            if (CallerString(call.pid, call.args[pathArg]) != "bavuinstall")
                return;
            if (FILE *f = fopen("/var/log/looked-at", "a")) {
                fprintf(f, "call %d\n", call.nr);
                fclose(f);
            }
        };
    }
#endif
    RunResult r = Launch({"bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    EXPECT_EQ(LogAfterBanner(), std::vector<std::string>{"err: bavuinstall was started by a bare name in a working "
                                                         "directory that belongs to uid 65534; start it by its path\n"});
    EXPECT_EQ(Notices(), std::vector<std::string>{Notice("bavuinstall", " - err: start it by its path\n")});
    EXPECT_EQ(root_.ReadFile("/var/log/looked-at"), "");
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 0u);

    // From root's own directory the bare name runs as before.
    LaunchHost host;
    host.PrepareHost({true, true, false, true});
    host.Pack("/usr/local/bin/bavuinstall");
    RunOptions own = opts;
    own.cwd = "/usr/local/bin";
    own.stopCalls.clear();
    own.atCall = nullptr;
    RunResult ok = host.Launch({"bavuinstall"}, own);
    EXPECT_EQ(ok.exitCode, 0) << ok.err;
}

} // namespace

namespace {

// What a library tree holds after the run: the library at its link path,
// installed in directories of root's.
void ExpectRootsLibraryInstalled(LaunchHost &host, const RunResult &r)
{
    HostRoot &h = host.Root();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(h.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4") << host.LogText();
    EXPECT_EQ(h.ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
    EXPECT_EQ(OwnerOf(host, "/usr/lib/qt3"), 0u);
    EXPECT_EQ(OwnerOf(host, "/usr/lib/qt3/lib"), 0u);
}

bool Logged(LaunchHost &host, const std::string &line)
{
    std::vector<std::string> log = host.LogAfterBanner();
    return std::find(log.begin(), log.end(), line) != log.end();
}

} // namespace

// Second review, route 1: the attacker's link /usr/lib/qt-3.3 -> /tmp,
// made while /usr/lib was open and left when it was closed by hand. The
// search reaches its locations through the walk of the rule, which
// follows no link of another user's, so the name they planted in /tmp
// never makes root close /tmp (0755) through the link.
TEST_F(TrustRun, TheSearchFollowsNoLinkOfAnotherUsersToALocation)
{
    PrepareHost({true, false, false, true}); // libqt-mt missing: the search runs
    Pack();
    ASSERT_EQ(symlink("/tmp", root_.Path("/usr/lib/qt-3.3").c_str()), 0);
    GiveToAttacker(root_, "/usr/lib/qt-3.3");
    root_.WriteFile("/tmp/libqt-mt.so.3", "", 0644);
    GiveToAttacker(root_, "/tmp/libqt-mt.so.3");
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    struct stat tmp;
    ASSERT_EQ(lstat(root_.Path("/tmp").c_str(), &tmp), 0);
    EXPECT_EQ(tmp.st_mode & 07777, 01777u);
    EXPECT_TRUE(Logged(*this, "/usr/lib/qt-3.3 leads to /usr/lib/qt-3.3, which is a symbolic link of uid 65534, "
                              "not searched\n"))
        << LogText();
    ExpectRootsLibraryInstalled(*this, r);
    (void)unlink(root_.Path("/tmp/libqt-mt.so.3").c_str());
}

// Second review, routes 4 and 5: another user's entry at a library
// directory's name inside a directory of root's that is trusted now,
// whoever closed it and when, is moved aside and made anew, and nothing
// is made through a link of theirs.
TEST_F(TrustRun, AnotherUsersEntryInATrustedLibraryDirectoryIsReplaced)
{
    struct Row {
        const char *name;
        std::function<void(HostRoot &)> prepare;
        std::string line; // the replacement's
        std::function<void(LaunchHost &)> check;
    };
    const Row rows[] = {
        // Route 4: made while /usr/lib was open; root's mkdir would follow it.
        {"the attacker's link /usr/lib/qt3 -> /srv",
         [](HostRoot &h) {
             ASSERT_EQ(chmod(h.Path("/usr/lib").c_str(), 0777), 0);
             h.MakeDir("/srv", 0755);
             ASSERT_EQ(symlink("/srv", h.Path("/usr/lib/qt3").c_str()), 0);
             GiveToAttacker(h, "/usr/lib/qt3");
         },
         "library directory /usr/lib/qt3 is not a directory; removed and made anew\n",
         [](LaunchHost &host) {
             EXPECT_FALSE(host.Root().Exists("/srv/lib"));
             EXPECT_EQ(host.Entries("/srv"), std::vector<std::string>{});
         }},
        // Route 5 (foreign-qt3-dir): made while /usr/lib was open.
        {"the attacker's directory /usr/lib/qt3",
         [](HostRoot &h) {
             ASSERT_EQ(chmod(h.Path("/usr/lib").c_str(), 0777), 0);
             h.MakeDir("/usr/lib/qt3", 0755);
             GiveToAttacker(h, "/usr/lib/qt3");
         },
         "library directory /usr/lib/qt3 belongs to uid 65534; removed and made anew\n", [](LaunchHost &) {}},
        // Route 5 (search-closes-first): the planted wanted name makes the
        // search close qt3 before the installation looks at it.
        {"the attacker's qt3/lib, the search closing qt3 first",
         [](HostRoot &h) {
             h.MakeDir("/usr/lib/qt3", 0777);
             ASSERT_EQ(chmod(h.Path("/usr/lib/qt3").c_str(), 0777), 0);
             h.MakeDir("/usr/lib/qt3/lib", 0755);
             GiveToAttacker(h, "/usr/lib/qt3/lib");
             h.WriteFile("/usr/lib/qt3/libqt-mt.so.3", "", 0644);
             GiveToAttacker(h, "/usr/lib/qt3/libqt-mt.so.3");
         },
         "library directory /usr/lib/qt3/lib belongs to uid 65534; removed and made anew\n",
         [](LaunchHost &host) {
             EXPECT_TRUE(Logged(host, "library directory /usr/lib/qt3 was writable by others (mode 0777); made 0755\n"))
                 << host.LogText();
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, false, false, true}); // libqt-mt missing
        host.Pack();
        bavutest::RemoveTree(h.Path("/usr/lib/qt3"));
        row.prepare(h);
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_TRUE(Logged(host, row.line)) << host.LogText();
        ExpectRootsLibraryInstalled(host, r);
        row.check(host);
    }
}

// Second review, routes 2, 3, 6, 7: a second name made elsewhere (in
// /tmp, as a 2.6 kernel lets anyone; root makes it here) of a file of
// root's in a directory only root can write. Nobody else put the name
// there, so the file is what it was: no run stops, no older installer
// runs, the held lock still holds, the identity file stays.
TEST_F(TrustRun, ASecondNameElsewhereOfAFileInADirectoryOfRootsIsHarmless)
{
    struct Row {
        const char *name;
        HostLibs libs;
        std::function<void(HostRoot &)> prepare; // after a first clean run
        int exitCode;
        std::function<std::vector<std::string>()> lines; // the second run's
        std::function<void(LaunchHost &)> check;
    };
    // The libstdc++ file the link path leads to.
    auto libstdcxx = [](HostRoot &h) {
        struct stat st;
        std::string real = "/usr/lib/libstdc++.so.6";
        if (lstat(h.Path(real).c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
            const std::string to = h.ReadLink(real);
            real = to[0] == '/' ? to : "/usr/lib/" + to;
        }
        ASSERT_EQ(link(h.Path(real).c_str(), h.Path("/tmp/.keep").c_str()), 0);
    };
    int held = -1;
    const Row rows[] = {
        {"1: libstdc++.so.6", {true, true, false, true}, libstdcxx, 0, [] { return PresentAndRun("/tmp"); },
         [](LaunchHost &host) { EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 2u); }},
        {"4: libstdc++.so.6 with libstdc++.so.5 beside it", {true, true, true, true}, libstdcxx, 0,
         [] { return PresentAndRun("/tmp"); },
         [](LaunchHost &host) { EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 2u); }},
        {"5: the lock, held",
         {true, true, false, true},
         [&held](HostRoot &h) {
             ASSERT_EQ(link(h.Path(kLock).c_str(), h.Path("/tmp/.keep").c_str()), 0);
             held = open(h.Path(kLock).c_str(), O_RDWR | O_CLOEXEC);
             ASSERT_GE(held, 0);
             ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
         },
         // The refused run writes nothing into the log, whose last section
         // stays the first run's.
         4, [] { return PresentAndRun("/tmp"); },
         [](LaunchHost &host) {
             EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 1u);
             EXPECT_EQ(RunLogs(host).size(), 1u);
         }},
        {"3: the identity file, its source gone",
         {true, true, false, true},
         [](HostRoot &h) {
             ASSERT_EQ(link(h.Path(kTdx).c_str(), h.Path("/tmp/.keep").c_str()), 0);
             ASSERT_EQ(unlink(h.Path(kAppDir + "/zvoemtid.tdx").c_str()), 0);
         },
         0, [] { return PresentAndRun("/tmp"); },
         [](LaunchHost &host) { EXPECT_TRUE(host.SameFile(kTdx, "/tmp/.keep")); }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost(row.libs);
        host.Pack();
        RunResult first = host.Launch({"./bavuinstall"});
        ASSERT_EQ(first.exitCode, 0) << first.err;
        row.prepare(h);
        RunResult r = host.Launch({"./bavuinstall"});
        if (held >= 0) {
            (void)close(held);
            held = -1;
        }
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(RunLogs(host).back(), row.lines()) << host.LogText();
        row.check(host);
        (void)unlink(h.Path("/tmp/.keep").c_str());
    }
}

namespace {

// Another user of the host, as a login account has it (uid and gid 1000).
constexpr uid_t kUser = 1000;

void GiveToUser(HostRoot &h, const std::string &path)
{
    ASSERT_EQ(lchown(h.Path(path).c_str(), kUser, kUser), 0) << path << ": " << strerror(errno);
}

// Everything below dir in the host root, one line per name: its owner, its
// mode, and its size or where it links, in name order. What a run that
// must change nothing there is held to.
std::vector<std::string> TreeOf(LaunchHost &host, const std::string &dir)
{
    std::vector<std::string> lines;
    const std::string top = host.Root().Path(dir);
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string();
        struct stat st;
        if (lstat(p.c_str(), &st) != 0)
            continue;
        char line[64];
        snprintf(line, sizeof line, " %u:%u %o ", static_cast<unsigned>(st.st_uid), static_cast<unsigned>(st.st_gid),
                 static_cast<unsigned>(st.st_mode));
        const std::string what =
            S_ISLNK(st.st_mode) ? "-> " + host.Root().ReadLink(dir + p.substr(top.size())) : std::to_string(st.st_size);
        lines.push_back(p.substr(top.size()) + line + what);
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::vector<std::string> Missing(LaunchHost &host, const std::vector<std::string> &lines)
{
    const std::vector<std::string> log = host.LogAfterBanner();
    std::vector<std::string> missing;
    for (const std::string &l : lines)
        if (std::find(log.begin(), log.end(), l) == log.end())
            missing.push_back(l);
    return missing;
}

// Standard error without the end-state report ("bavuinstall: end: ..."),
// whose lines say what the host holds and are held elsewhere.
std::vector<std::string> ErrBesidesEndState(const RunResult &r)
{
    std::vector<std::string> lines;
    for (const std::string &l : SplitLines(r.err))
        if (l.rfind("bavuinstall: end: ", 0) != 0)
            lines.push_back(l);
    return lines;
}

bool ErrHasLine(const RunResult &r, const std::string &line)
{
    const std::vector<std::string> lines = SplitLines(r.err);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

// Library directories and search locations of another user's (uid 1000),
// or reached through a place others can change: a run never installs into
// such a place, never removes it or anything in it and never makes a
// directory in it; a library found there is not counted, and a link path
// that leads through such a place is removed. libstdc++.so.6 lies in /lib
// as well, so that the run goes on to install what is missing.
TEST_F(TrustRun, AnotherUsersLibraryDirectoryIsNeverChanged)
{
    const std::string kLeftOut =
        "bavuinstall: 2 missing libraries were not installed; see /usr/bin/quarvelion/qrvlog\n";
    struct Row {
        const char *name;
        HostLibs libs;
        std::function<void(HostRoot &)> prepare;
        std::string untouched;          // a tree the run must leave exactly as it was
        std::vector<std::string> lines; // in the log, among its others
        bool installed;                 // both libraries installed at their link paths
        std::function<void(LaunchHost &, const RunResult &)> check;
    };
    const Row rows[] = {
        {"/usr/lib of uid 1000, with a link of theirs at libpng's link path and a directory of root's in it",
         {false, false, false, true},
         [](HostRoot &h) {
             h.WriteFile("/usr/lib/libpng.so.3.1.2.8", "uid 1000's own libpng\n", 0755);
             GiveToUser(h, "/usr/lib/libpng.so.3.1.2.8");
             h.Symlink("libpng.so.3.1.2.8", "/usr/lib/libpng.so.3");
             GiveToUser(h, "/usr/lib/libpng.so.3");
             // Root's, in their directory: they can swap it at any time.
             h.CopyIn(Demo("libqt-mt.so.3.3.4"), "/usr/lib/qt3/libqt-mt.so.3");
             GiveToUser(h, "/usr/lib");
         },
         "/usr/lib",
         {"/usr/lib leads to /usr/lib, which belongs to uid 1000, not searched\n",
          "/usr/lib/qt3 leads to /usr/lib, which belongs to uid 1000, not searched\n",
          "Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
          "err: library directory /usr/lib belongs to uid 1000; /usr/lib/libpng.so.3.1.2.8 not installed\n",
          "err: library directory /usr/lib belongs to uid 1000; /usr/lib/qt3/lib/libqt-mt.so.3.3.4 not installed\n"},
         false,
         [kLeftOut](LaunchHost &, const RunResult &r) { EXPECT_TRUE(ErrHasLine(r, kLeftOut)) << r.err; }},
        {"/usr of root's, writable by others; a link of root's at libpng's link path",
         {false, false, false, true},
         [](HostRoot &h) {
             h.MakeDir("/home/user", 0755);
             h.WriteFile("/home/user/libpng.so.3", "uid 1000's own libpng\n", 0755);
             GiveToUser(h, "/home/user/libpng.so.3");
             GiveToUser(h, "/home/user");
             h.Symlink("/home/user/libpng.so.3", "/usr/lib/libpng.so.3");
             ASSERT_EQ(chmod(h.Path("/usr").c_str(), 0777), 0);
         },
         "/home",
         {"/usr/lib leads to /usr, which is writable by group or others and not sticky, not searched\n",
          "err: library directory /usr is writable by group or others and not sticky; /usr/lib/libpng.so.3.1.2.8 not "
          "installed\n"},
         false,
         [kLeftOut](LaunchHost &host, const RunResult &r) {
             struct stat st;
             ASSERT_EQ(lstat(host.Root().Path("/usr").c_str(), &st), 0);
             EXPECT_EQ(st.st_mode & 07777, 0777u);
             // Nothing below a /usr others can write is acted on (they
             // could swap what a name there finds): the link stays, and
             // the end report says the library is not installed.
             EXPECT_EQ(host.Root().ReadLink("/usr/lib/libpng.so.3"), "/home/user/libpng.so.3");
             EXPECT_EQ(host.EndLines()[0], kEndPrefix + "library libpng.so.3 not installed\n");
             EXPECT_TRUE(ErrHasLine(r, kLeftOut)) << r.err;
         }},
        {"/usr/lib a link of root's to a directory of uid 1000",
         {false, false, false, true},
         [](HostRoot &h) {
             h.MakeDir("/home/user", 0755);
             ASSERT_EQ(rename(h.Path("/usr/lib").c_str(), h.Path("/home/user/lib").c_str()), 0);
             h.WriteFile("/home/user/lib/libpng.so.3", "uid 1000's own libpng\n", 0755);
             GiveToUser(h, "/home/user/lib/libpng.so.3");
             GiveToUser(h, "/home/user/lib");
             GiveToUser(h, "/home/user");
             h.Symlink("/home/user/lib", "/usr/lib");
         },
         "/home",
         {"/usr/lib/qt3 leads to /home/user, which belongs to uid 1000, not searched\n",
          "Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n"},
         false,
         [kLeftOut](LaunchHost &host, const RunResult &r) {
             EXPECT_EQ(host.Root().ReadLink("/usr/lib"), "/home/user/lib");
             EXPECT_TRUE(ErrHasLine(r, kLeftOut)) << r.err;
         }},
        // As some hosts have it: judged where it leads, and there installed.
        {"/usr/lib a link of root's to a directory of root's",
         {false, false, false, true},
         [](HostRoot &h) {
             ASSERT_EQ(rename(h.Path("/usr/lib").c_str(), h.Path("/usr/lib32").c_str()), 0);
             h.Symlink("lib32", "/usr/lib");
         },
         "",
         {"Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n"},
         true,
         [](LaunchHost &host, const RunResult &r) {
             EXPECT_EQ(ErrBesidesEndState(r), std::vector<std::string>{}) << r.err;
             EXPECT_EQ(host.Root().ReadLink("/usr/lib"), "lib32");
             EXPECT_EQ(host.Root().ReadLink("/usr/lib32/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
             EXPECT_EQ(host.Root().ReadFile("/usr/lib32/libpng.so.3.1.2.8"), ReadWholeFile(Demo("libpng.so.3.1.2.8")));
         }},
        {"a search location of uid 1000 holding a library of root's",
         {true, false, false, true},
         [](HostRoot &h) {
             h.CopyIn(Demo("libqt-mt.so.3.3.4"), "/usr/lib/qt3/libqt-mt.so.3");
             GiveToUser(h, "/usr/lib/qt3");
         },
         "",
         {"/usr/lib/qt3 leads to /usr/lib/qt3, which belongs to uid 1000, not searched\n",
          "Not found ->> /usr/lib/libqt-mt.so.3\n",
          "library directory /usr/lib/qt3 belongs to uid 1000; removed and made anew\n"},
         true,
         [](LaunchHost &, const RunResult &r) {
             EXPECT_EQ(ErrBesidesEndState(r), std::vector<std::string>{}) << r.err;
         }},
        {"a location left open; a link of root's there to a file of two names",
         {true, false, false, true},
         [](HostRoot &h) {
             h.MakeDir("/usr/lib/qt3", 0755);
             ASSERT_EQ(chmod(h.Path("/usr/lib/qt3").c_str(), 0777), 0);
             h.WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
             // The second name made while qt3 was open (root makes it here).
             ASSERT_EQ(link(h.Path("/etc/shadow").c_str(), h.Path("/usr/lib/qt3/two").c_str()), 0);
             h.Symlink("two", "/usr/lib/qt3/libqt-mt.so.3");
         },
         "",
         {"library directory /usr/lib/qt3 was writable by others (mode 0777); made 0755\n",
          "/usr/lib/qt3/libqt-mt.so.3 leads to /usr/lib/qt3/two, which has more than one link, not counted\n",
          "Not found ->> /usr/lib/libqt-mt.so.3\n"},
         true,
         [](LaunchHost &host, const RunResult &r) {
             EXPECT_EQ(ErrBesidesEndState(r), std::vector<std::string>{}) << r.err;
             EXPECT_EQ(host.Root().ReadFile("/etc/shadow"), "root:secret:1::::::\n");
         }},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost(row.libs);
        host.Pack();
        h.WriteFile("/lib/libstdc++.so.6", "libstdc++ 6 stand-in");
        row.prepare(h);
        const std::vector<std::string> before = row.untouched.empty() ? std::vector<std::string>{}
                                                                      : TreeOf(host, row.untouched);
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(h.Calls("/tmp/installapp6").size(), 1u);
        if (!row.untouched.empty()) {
            EXPECT_EQ(TreeOf(host, row.untouched), before);
        }
        EXPECT_EQ(Missing(host, row.lines), std::vector<std::string>{}) << host.LogText();
        if (row.installed) {
            EXPECT_EQ(h.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4") << host.LogText();
            EXPECT_EQ(h.ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
            EXPECT_EQ(OwnerOf(host, "/usr/lib/qt3"), 0u);
            EXPECT_EQ(OwnerOf(host, "/usr/lib/qt3/lib"), 0u);
        } else {
            EXPECT_FALSE(h.Exists("/usr/lib/libpng.so.3.1.2.8") && OwnerOf(host, "/usr/lib/libpng.so.3.1.2.8") == 0);
            EXPECT_FALSE(h.Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"));
        }
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
        row.check(host, r);
    }
}
