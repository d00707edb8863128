// Whole runs as root held to the rule of trust (common/trust.h): one row
// per route of the third review, each tried by an unprivileged user of the
// same host (uid 65534). The README's table under "Running safely as root"
// names what each name must be.
#include <elf.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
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
        {"a second name of /etc/shadow in a directory of root's, mode 0755", "/srv/admin",
         [](HostRoot &h) {
             h.MakeDir("/srv/admin", 0755);
             ASSERT_EQ(link(h.Path("/etc/shadow").c_str(), h.Path("/srv/admin/zvoemtid.tdx").c_str()), 0);
         },
         "zvoemtid.tdx source zvoemtid.tdx has more than one link\n"},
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

} // namespace
