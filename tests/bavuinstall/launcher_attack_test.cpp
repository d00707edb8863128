// Attacks on a run as root, each tried by an unprivileged user of the same
// host (uid 65534) who works beside the launcher while it runs, and two
// runs started at once.
#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchhost.h"
#include "payload/payload.h"

namespace {

using namespace bavutest;

// This file's own name for the shared fixture, so that a failing test says
// which file holds it (whole runs with an attacker beside them).
class LauncherAttack : public LauncherRun {};

constexpr uid_t kAttacker = bavutest::kNobodyUid;
const std::string kLock = kProductDir + "/qrvlock";
// What the attacker would like root to run; it leaves a mark if it ever runs.
const std::string kEvil = "#!/bin/sh\nid -u >>/var/log/attacker-ran\n";

// Paths that differ between the two trees, the attacker's own left out.
std::set<std::string> Changes(const Tree &before, const Tree &after)
{
    std::set<std::string> changed;
    auto note = [&](const std::string &path, const TreeEntry *a, const TreeEntry *b) {
        if ((a && a->uid == kAttacker) || (b && b->uid == kAttacker))
            return;
        if (!a || !b || !(*a == *b))
            changed.insert(path);
    };
    for (const auto &[path, entry] : before) {
        auto it = after.find(path);
        note(path, &entry, it == after.end() ? nullptr : &it->second);
    }
    for (const auto &[path, entry] : after) {
        if (!before.count(path))
            note(path, nullptr, &entry);
    }
    return changed;
}

// In the attacker's child: plain calls, as its own user.
void PlantFile(const std::string &path, const std::string &content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return;
    (void)!write(fd, content.data(), content.size());
    (void)fchmod(fd, mode);
    close(fd);
}

// The rename racer: whatever appears at path that is not the attacker's is
// replaced at once by the attacker's program, renamed from beside it.
std::function<void()> RaceOver(const std::string &path)
{
    return [path] {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || st.st_uid != kAttacker) {
            std::string mine = path + ".evil";
            PlantFile(mine, kEvil, 0755);
            (void)rename(mine.c_str(), path.c_str());
        }
        sched_yield();
    };
}

void GiveToAttacker(HostRoot &h, const std::string &path)
{
    ASSERT_EQ(lchown(h.Path(path).c_str(), kAttacker, kAttacker), 0) << path << ": " << strerror(errno);
}

struct AttackCase {
    const char *name;
    HostLibs libs;
    std::function<void(LaunchHost &)> prepare;
    std::vector<std::string> argv;
    std::string cwd;      // "" runs from the launcher's directory
    std::string execPath; // when argv[0] does not name the launcher
    std::function<void()> attacker;
    int exitCode;
    std::vector<std::string> log; // whole log after the banner
    std::vector<std::string> notices;
    std::set<std::string> changes; // what the run may change outside the attacker's own
};

const std::set<std::string> kRefusedChanges = {kLog, kLock, "/var/log/xmessage.calls"};

std::set<std::string> InstallerRan(const std::string &extractDir = "/tmp", bool tdx = true)
{
    std::set<std::string> s = kRefusedChanges;
    s.insert("/var/log/installapp6.calls");
    if (tdx)
        s.insert(kTdx);
    (void)extractDir;
    return s;
}

class AttackRun : public LauncherRun {
protected:
    void SetUp() override
    {
        LauncherRun::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "the attacker runs as uid 65534, which only root can become";
    }

    // Runs one row on a fresh host and checks everything the row names: no
    // program of the attacker's ran, nothing but the row's changes happened
    // outside the attacker's own files, exit status, log and notices.
    static RunResult RunRow(const AttackCase &row, RunOptions opts = {},
                            const std::function<void(LaunchHost &)> &check = nullptr)
    {
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        row.prepare(host);
        if (::testing::Test::HasFatalFailure())
            return {};
        Tree before = Snapshot(host.Root());
        opts.cwd = row.cwd.empty() ? kAppDir : row.cwd;
        opts.execPath = row.execPath;
        opts.alongside = row.attacker;
        RunResult r = host.Launch(row.argv, opts);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(host.LogAfterBanner(), row.log);
        EXPECT_EQ(host.Notices(), row.notices);
        EXPECT_FALSE(host.Root().Exists("/var/log/attacker-ran"))
            << "the attacker's program ran as uid " << host.Root().ReadFile("/var/log/attacker-ran");
        std::set<std::string> unexpected;
        for (const std::string &path : Changes(before, Snapshot(host.Root()))) {
            if (!row.changes.count(path))
                unexpected.insert(path);
        }
        EXPECT_EQ(unexpected, std::set<std::string>{});
        if (check)
            check(host);
        return r;
    }
};

std::vector<std::string> Refused(const std::string &dir, const std::string &where, const std::string &why)
{
    return {"err: extraction directory " + dir + " refused: " + where + " " + why + "\n"};
}

// 1: the extraction directory and everything above it must be root's or
// ours and not writable by others, or sticky.
TEST_F(AttackRun, ExtractionDirectoryIsCheckedBeforeAnythingIsExtracted)
{
    const HostLibs all = {true, true, false, true};
    const std::string prog = "./bavuinstall";
    auto attackersDir = [](const std::string &dir) {
        return [dir](LaunchHost &h) {
            h.Root().MakeDir(dir, 0755);
            GiveToAttacker(h.Root(), dir);
        };
    };
    const AttackCase rows[] = {
        {"a directory of the attacker's, with a rename racer", all, attackersDir("/tmp/d"), {prog, "/tmp/d"}, "", "",
         RaceOver("/tmp/d/installapp6"), 4, Refused("/tmp/d", "/tmp/d", "belongs to uid 65534"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/d\n")}, kRefusedChanges},
        {"the same directory as both arguments, a link planted for chmod", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/tmp/d", 0755);
             GiveToAttacker(h.Root(), "/tmp/d");
             h.Root().WriteFile("/etc/target", "root's\n", 0644);
             h.Root().Symlink("/etc/target", "/tmp/d/installapp6");
             GiveToAttacker(h.Root(), "/tmp/d/installapp6");
         },
         {prog, "/tmp/d", "/tmp/d"}, "", "", RaceOver("/tmp/d/bavulibs6.tar.gz"), 4,
         Refused("/tmp/d", "/tmp/d", "belongs to uid 65534"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/d\n")}, kRefusedChanges},
        {"root's directory that anyone can write, not sticky", all,
         [](LaunchHost &h) { h.Root().MakeDir("/srv/open", 0777); }, {prog, "/srv/open"}, "", "",
         RaceOver("/srv/open/installapp6"), 4,
         Refused("/srv/open", "/srv/open", "is writable by group or others and not sticky"),
         {Notice(prog, " - err: unsafe extraction directory /srv/open\n")}, kRefusedChanges},
        {"root's directory its group can write, not sticky", all,
         [](LaunchHost &h) { h.Root().MakeDir("/srv/group", 0770); }, {prog, "/srv/group"}, "", "", nullptr, 4,
         Refused("/srv/group", "/srv/group", "is writable by group or others and not sticky"),
         {Notice(prog, " - err: unsafe extraction directory /srv/group\n")}, kRefusedChanges},
        {"the root directory itself writable by others", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/srv/extract");
             ASSERT_EQ(chmod(h.Root().Dir().c_str(), 0777), 0);
         },
         {prog, "/srv/extract"}, "", "", nullptr, 4,
         Refused("/srv/extract", "/", "is writable by group or others and not sticky"),
         {Notice(prog, " - err: unsafe extraction directory /srv/extract\n")}, kRefusedChanges},
        {"a parent of the attacker's", all,
         [&](LaunchHost &h) {
             attackersDir("/srv/nobody")(h);
             h.Root().MakeDir("/srv/nobody/x", 0755);
         },
         {prog, "/srv/nobody/x"}, "", "", nullptr, 4, Refused("/srv/nobody/x", "/srv/nobody", "belongs to uid 65534"),
         {Notice(prog, " - err: unsafe extraction directory /srv/nobody/x\n")}, kRefusedChanges},
        {"a symbolic link of the attacker's in /tmp", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/srv/extract");
             h.Root().Symlink("/srv/extract", "/tmp/link");
             GiveToAttacker(h.Root(), "/tmp/link");
         },
         {prog, "/tmp/link"}, "", "", nullptr, 4,
         Refused("/tmp/link", "/tmp/link", "is a symbolic link of uid 65534 in a directory others can write"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/link\n")}, kRefusedChanges},
        {"missing in /tmp, where the attacker could make it", all, [](LaunchHost &) {}, {prog, "/tmp/none"}, "", "",
         nullptr, 4,
         Refused("/tmp/none", "/tmp/none", "cannot be examined (error 2) in a directory others can write"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/none\n")}, kRefusedChanges},
        {"relative, below a working directory of the attacker's", all,
         [&](LaunchHost &h) {
             attackersDir("/home/nobody")(h);
             h.Root().MakeDir("/home/nobody/sub", 0755);
         },
         {kAppDir + "/bavuinstall", "sub"}, "/home/nobody", "", nullptr, 4,
         Refused("sub", "/home/nobody", "belongs to uid 65534"),
         {Notice(kAppDir + "/bavuinstall", " - err: unsafe extraction directory sub\n")}, kRefusedChanges},
        {"relative, below root's working directory in a directory of the attacker's", all,
         [&](LaunchHost &h) {
             attackersDir("/srv/u")(h);
             h.Root().MakeDir("/srv/u/x", 0755);
             h.Root().MakeDir("/srv/u/x/sub", 0755);
         },
         {kAppDir + "/bavuinstall", "sub"}, "/srv/u/x", "", nullptr, 4, Refused("sub", "/srv/u", "belongs to uid 65534"),
         {Notice(kAppDir + "/bavuinstall", " - err: unsafe extraction directory sub\n")}, kRefusedChanges},
        {"/var/tmp passes", all, [](LaunchHost &h) { h.Root().MakeDir("/var/tmp", 01777); }, {prog, "/var/tmp"}, "",
         "", nullptr, 0, PresentAndRun("/var/tmp"), {}, InstallerRan()},
        {"root's link in /tmp to root's directory passes", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/srv/extract");
             h.Root().Symlink("/srv/extract", "/tmp/link");
         },
         {prog, "/tmp/link"}, "", "", nullptr, 0, PresentAndRun("/tmp/link"), {}, InstallerRan()},
        {"a relative path through .. passes", all, [](LaunchHost &h) { h.Root().MakeDir("/srv/extract"); },
         {prog, "../../srv/extract"}, "", "", nullptr, 0, PresentAndRun("../../srv/extract"), {}, InstallerRan()},
        // A name of 255 bytes is the longest a directory can have, and the
        // walk takes it; a longer one can only come from a link's target.
        {"root's link to a directory with a name of 255 bytes passes", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/srv/" + std::string(255, 'n'));
             h.Root().Symlink("/srv/" + std::string(255, 'n'), "/srv/long");
         },
         {prog, "/srv/long"}, "", "", nullptr, 0, PresentAndRun("/srv/long"), {}, InstallerRan()},
        {"root's link to a name of 256 bytes", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/srv");
             h.Root().Symlink("/srv/" + std::string(256, 'n'), "/srv/long");
         },
         {prog, "/srv/long"}, "", "", nullptr, 4, Refused("/srv/long", "/srv", "holds a name that is too long"),
         {Notice(prog, " - err: unsafe extraction directory /srv/long\n")}, kRefusedChanges},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunRow(row);
    }

    // The attacker's directory becomes its link to root's directory in the
    // moment between the walk's look at it and its opening: stopped at the
    // opening, the swap is made there every time. Followed, root's
    // directory would vouch for a name the attacker can change again.
    if (!SyscallStopAvailable())
        GTEST_SKIP() << "the swap in the walk: no seccomp filter can be installed here (qemu-user)";
    SCOPED_TRACE("the attacker's directory swapped for a link between its look and its opening");
    const AttackCase swapped = {"", all,
                                [&](LaunchHost &h) {
                                    attackersDir("/tmp/d")(h);
                                    h.Root().MakeDir("/srv/extract");
                                },
                                {prog, "/tmp/d"}, "", "", nullptr, 4,
                                Refused("/tmp/d", "/tmp/d",
                                        "cannot be opened (error " + std::to_string(ENOTDIR) +
                                            ") in a directory others can write"),
                                {Notice(prog, " - err: unsafe extraction directory /tmp/d\n")}, kRefusedChanges};
    RunOptions opts;
    opts.stopCalls = {SYS_openat};
    opts.atCall = [](const StoppedCall &call) {
        static bool done = false; // in the server of this one run
        if (done || !(call.args[2] & O_DIRECTORY) || CallerString(call.pid, call.args[1]) != "d")
            return;
        done = true;
        (void)symlink("/srv/extract", "/tmp/d.link");
        (void)lchown("/tmp/d.link", kAttacker, kAttacker);
        (void)rename("/tmp/d", "/tmp/d.away");
        (void)rename("/tmp/d.link", "/tmp/d");
    };
    RunRow(swapped, opts, [](LaunchHost &h) {
        EXPECT_TRUE(h.Root().Exists("/tmp/d.away")) << "the swap was not made";
    });
}

// 2: the payload is read from the running program's own file only.
TEST_F(AttackRun, PayloadIsReadOnlyFromTheRunningProgram)
{
    auto planted = [](LaunchHost &h) {
        h.Pack("/usr/bin/bavuinstall");
        // The attacker's launcher: the same launcher with the attacker's
        // program as both installers, and a plain copy of root's launcher.
        h.Root().WriteFile("/home/nobody/evil", kEvil, 0755);
        std::vector<PackEntry> entries = {
            {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
            {TYPE_EXE5, h.Root().Path("/home/nobody/evil"), "installapp"},
            {TYPE_EXE6, h.Root().Path("/home/nobody/evil"), "installapp6"},
        };
        h.PackEntries(entries, "/home/nobody/theirs");
        h.Root().CopyIn(h.Root().Path("/usr/bin/bavuinstall"), "/home/nobody/copy", 0755);
        h.Root().CopyIn(h.Root().Path("/home/nobody/theirs"), "/tmp/bavuinstall", 0755);
        for (const char *p : {"/home/nobody", "/home/nobody/evil", "/home/nobody/theirs", "/home/nobody/copy",
                              "/tmp/bavuinstall"}) {
            GiveToAttacker(h.Root(), p);
        }
    };
    // Swaps its own launcher and its copy of root's in and out.
    auto swapper = [] {
        static int turn = 0;
        const char *from = turn++ % 2 ? "/home/nobody/theirs" : "/home/nobody/copy";
        std::string data = ReadWholeFile(from);
        PlantFile("/tmp/.bavuinstall", data, 0755);
        (void)rename("/tmp/.bavuinstall", "/tmp/bavuinstall");
        sched_yield();
    };
    const std::string notRunning = "err: bavuinstall is not the running program, not read\n";
    const AttackCase rows[] = {
        {"a bare-name start from /tmp, where the attacker planted a launcher", {}, planted, {"bavuinstall"}, "/tmp",
         "/usr/bin/bavuinstall", swapper, 4,
         // Each read of the program file is checked: the digest entry's, the
         // archive's and the installer's.
         {notRunning, "Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
          "NoRefLibCnt from CheckLibDepends is 2\n", notRunning, "err: bavuinstall TYPE_LIBS\n",
          "ERROR! - tdx file not found\n", notRunning, "err: bavuinstall TYPE_EXE\n"},
         {"-timeout 2 -center | bavuinstall - Please be patient.\n",
          Notice("bavuinstall", " - ERROR! - tdx file not found\n"),
          Notice("bavuinstall", " err: bavuinstall TYPE_EXE")},
         kRefusedChanges},
        {"a bare-name start from the launcher's own directory passes", {true, true, false, true},
         [](LaunchHost &h) {
             h.Pack("/usr/bin/bavuinstall");
             h.Root().WriteFile("/usr/bin/zvoemtid.tdx", "identity\n");
         },
         {"bavuinstall"}, "/usr/bin", "/usr/bin/bavuinstall", nullptr, 0, PresentAndRun("/tmp"), {}, InstallerRan()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunRow(row);
    }
}

// 3: the identity file is linked only when it is a regular file that
// nobody else can put in its place.
TEST_F(AttackRun, IdentitySourceIsJudgedBeforeItIsLinked)
{
    const HostLibs all = {true, true, false, true};
    const std::string prog = kAppDir + "/bavuinstall";
    auto notBeside = [](LaunchHost &h) { unlink(h.Root().Path(kAppDir + "/zvoemtid.tdx").c_str()); };
    auto refused = [](const std::string &why) {
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n", why,
                                        "ERROR! - tdx file not found\n"};
        Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
        return log;
    };
    const std::string tdxNotice = " - ERROR! - tdx file not found\n";
    const AttackCase rows[] = {
        {"a link to /etc/shadow planted in /tmp beside a bare-name start", all,
         [](LaunchHost &h) {
             h.Pack("/usr/bin/bavuinstall");
             h.Root().WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
             h.Root().Symlink("/etc/shadow", "/tmp/zvoemtid.tdx");
             GiveToAttacker(h.Root(), "/tmp/zvoemtid.tdx");
         },
         {"bavuinstall"}, "/tmp", "/usr/bin/bavuinstall",
         [] {
             struct stat st;
             if (lstat("/tmp/zvoemtid.tdx", &st) != 0)
                 (void)symlink("/etc/shadow", "/tmp/zvoemtid.tdx");
             sched_yield();
         },
         4,
         {"NoRefLibCnt from CheckLibDepends is 0\n", "zvoemtid.tdx source zvoemtid.tdx is a symbolic link\n",
          "ERROR! - tdx file not found\n", "File [bavuinstall] open error 2\n", "err: bavuinstall TYPE_EXE\n"},
         {Notice("bavuinstall", tdxNotice), Notice("bavuinstall", " err: bavuinstall TYPE_EXE")}, kRefusedChanges},
        {"the attacker's own file in /tmp", all, [&](LaunchHost &h) {
             notBeside(h);
             h.Root().WriteFile("/tmp/zvoemtid.tdx", "the attacker's\n", 0644);
             GiveToAttacker(h.Root(), "/tmp/zvoemtid.tdx");
         },
         {prog}, "/tmp", "", [] { PlantFile("/tmp/zvoemtid.tdx", "the attacker's, rewritten\n", 0644); }, 0,
         refused("zvoemtid.tdx source zvoemtid.tdx belongs to uid 65534 in a directory others can write\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"a relative link beside the launcher", all, [](LaunchHost &h) {
             h.Root().WriteFile("/opt/tdx", "identity\n");
             h.Root().Symlink("../tdx", kAppDir + "/zvoemtid.tdx");
         },
         {prog}, "", "", nullptr, 0,
         refused("zvoemtid.tdx source " + kAppDir + "/zvoemtid.tdx is a symbolic link\n"), {Notice(prog, tdxNotice)},
         InstallerRan("/tmp", false)},
        {"a directory beside the launcher", all, [](LaunchHost &h) {
             unlink(h.Root().Path(kAppDir + "/zvoemtid.tdx").c_str());
             h.Root().MakeDir(kAppDir + "/zvoemtid.tdx");
         },
         {prog}, "", "", nullptr, 0,
         refused("zvoemtid.tdx source " + kAppDir + "/zvoemtid.tdx is not a regular file\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"root's file in a directory anyone can write, not sticky", all, [&](LaunchHost &h) {
             notBeside(h);
             h.Root().MakeDir("/srv/open", 0777);
             h.Root().WriteFile("/srv/open/zvoemtid.tdx", "root's\n");
         },
         {prog}, "/srv/open", "", RaceOver("/srv/open/zvoemtid.tdx.x"), 0,
         refused("zvoemtid.tdx source zvoemtid.tdx lies in a directory others can write that is not sticky\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"a second name of root's /etc/shadow in /tmp, as kernels before 3.6 let anyone make", all,
         [&](LaunchHost &h) {
             notBeside(h);
             h.Root().WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
             // Made by root here: this machine's kernel refuses it to others.
             ASSERT_EQ(link(h.Root().Path("/etc/shadow").c_str(), h.Root().Path("/tmp/zvoemtid.tdx").c_str()), 0);
         },
         {prog}, "/tmp", "", nullptr, 0,
         refused("zvoemtid.tdx source zvoemtid.tdx has more than one link in a directory others can write\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"root's file in a directory its group can write, not sticky", all, [&](LaunchHost &h) {
             notBeside(h);
             h.Root().MakeDir("/srv/group", 0770);
             h.Root().WriteFile("/srv/group/zvoemtid.tdx", "root's\n");
         },
         {prog}, "/srv/group", "", nullptr, 0,
         refused("zvoemtid.tdx source zvoemtid.tdx lies in a directory others can write that is not sticky\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"root's file in /tmp is linked", all, [&](LaunchHost &h) {
             notBeside(h);
             h.Root().WriteFile("/tmp/zvoemtid.tdx", "root's\n");
         },
         {prog}, "/tmp", "", nullptr, 0, PresentAndRun("/tmp"), {}, InstallerRan()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunRow(row);
    }
}

// 4: whatever the caller's umask, nothing the run creates is writable by
// others, so the attacker cannot plant the identity file or write the log.
TEST_F(AttackRun, UmaskZeroLeavesNothingOthersCanWrite)
{
    LaunchHost host;
    HostRoot &h = host.Root();
    host.PrepareHost({});
    host.Pack();
    rmdir(h.Path(kProductDir).c_str());
    h.MakeDir("/srv/extract");
    Tree before = Snapshot(h);
    RunOptions opts;
    opts.umask = 0;
    opts.alongside = [] {
        PlantFile(kTdx, "planted\n", 0644);
        int fd = open(kLog.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "forged\n", 7);
            close(fd);
        }
        PlantFile("/usr/lib/qt3/lib/libevil.so", "planted\n", 0644);
        sched_yield();
    };
    RunResult r = host.Launch({"./bavuinstall", "/srv/extract", "/srv/made"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(host.LogAfterBanner(), RoadLog("/srv/extract"));
    EXPECT_TRUE(host.SameFile(kTdx, kAppDir + "/zvoemtid.tdx"));
    Tree after = Snapshot(h);
    // Everything the run made, with the mode it has.
    const std::map<std::string, mode_t> made = {
        {kProductDir, 01755},
        {kLog, 0644},
        {kLock, 0600},
        {"/srv/made", 01755},
        {"/usr/lib/qt3", 01755},
        {"/usr/lib/qt3/lib", 01755},
        {"/usr/lib/libpng.so.3.1.2.8", 0755},
        {"/usr/lib/qt3/lib/libqt-mt.so.3.3.4", 0755},
    };
    for (const auto &[path, mode] : made) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(after.count(path));
        EXPECT_EQ(after.at(path).mode, mode);
        EXPECT_EQ(after.at(path).uid, 0u);
    }
    for (const std::string &path : Changes(before, after)) {
        const TreeEntry &e = after.count(path) ? after.at(path) : before.at(path);
        if (e.type != 'l') {
            EXPECT_EQ(e.mode & (S_IWGRP | S_IWOTH), 0u) << path;
        }
    }
    EXPECT_EQ(Changes(before, after),
              (std::set<std::string>{kProductDir, kLog, kLock, kTdx, "/srv/made", "/usr/lib/qt3", "/usr/lib/qt3/lib",
                                     "/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3",
                                     "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/qt3/lib/libqt-mt.so.3",
                                     "/usr/lib/libqt-mt.so.3", "/var/log/xmessage.calls",
                                     "/var/log/installapp6.calls"}));
    EXPECT_FALSE(after.count("/usr/lib/qt3/lib/libevil.so"));
}

// 5: libraries from an archive whose members belong to the attacker are
// installed as root's, and no descriptor the attacker could open on a
// member in the moment between tar's chown and the launcher's outlives
// the run: the members lie in the run's own directory, which the attacker
// cannot enter. The attacker opens for writing every member it can find
// under /tmp, keeps each descriptor, and writes through all of them on
// every turn, the last one after the run has ended.
TEST_F(AttackRun, NoDescriptorOnAMemberOutlivesTheRun)
{
    const std::vector<std::string> members = {"libpng.so.3.1.2.8", "libqt-mt.so.3.3.4"};
    const std::vector<std::string> installed = {"/usr/lib/libpng.so.3.1.2.8", "/usr/lib/qt3/lib/libqt-mt.so.3.3.4"};
    for (int run = 0; run < 6; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({});
        for (const std::string &m : members) {
            h.CopyIn(Demo(m), "/build/" + m, 0775);
            GiveToAttacker(h, "/build/" + m);
        }
        RunResult made = h.Run({"/bin/tar", "-c", "-z", "-f", "/build/theirs.tar.gz", "-C", "/build", members[0],
                                members[1]});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        host.PackEntries({{TYPE_LIBS6, h.Path("/build/theirs.tar.gz"), "bavulibs6.tar.gz"},
                          {TYPE_EXE6, bavutest::SupportFile("recorder"), "installapp6"}});
        RunOptions opts;
        opts.alongside = [members] {
            static std::vector<int> held;
            std::vector<std::string> dirs = {"/tmp"};
            if (DIR *d = opendir("/tmp")) {
                while (struct dirent *e = readdir(d)) {
                    if (e->d_name[0] != '.')
                        dirs.push_back(std::string("/tmp/") + e->d_name);
                }
                closedir(d);
            }
            for (const std::string &dir : dirs) {
                for (const std::string &m : members) {
                    int fd = open((dir + "/" + m).c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                    if (fd >= 0)
                        held.push_back(fd);
                }
            }
            for (int fd : held)
                (void)!pwrite(fd, "rewritten", 9, 0);
            sched_yield();
        };
        RunResult r = host.Launch({"./bavuinstall"}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(host.LogAfterBanner(), RoadLog("/tmp", 0, h.Path("/build/theirs.tar.gz")));
        for (size_t i = 0; i < installed.size(); i++) {
            SCOPED_TRACE(installed[i]);
            struct stat st;
            ASSERT_EQ(lstat(h.Path(installed[i]).c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
            EXPECT_EQ(st.st_mode & 07777, 0755u);
            // Compared whole, reported short: the bytes are a library's.
            EXPECT_TRUE(h.ReadFile(installed[i]) == ReadWholeFile(Demo(members[i])))
                << "the installed library is not the member: it begins \"" << h.ReadFile(installed[i]).substr(0, 9)
                << "\"";
        }
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
    }
}

// 6: an installer that cannot run is not reported as run.
TEST_F(AttackRun, NoexecExtractionDirectoryIsRefused)
{
    const std::string prog = "./bavuinstall";
    // What /tmp holds as the attacker sees it, last after the run: the
    // tmpfs lives only as long as the run's mount namespace.
    auto watcher = [] {
        std::string names;
        if (DIR *d = opendir("/tmp")) {
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names += std::string(e->d_name) + "\n";
            }
            closedir(d);
        }
        PlantFile("/var/log/tmp-seen", names, 0644);
        sched_yield();
    };
    std::vector<std::string> noexecLog = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(noexecLog, ExtractLines("/tmp", "installapp6", "45784536", bavutest::SupportFile("recorder")));
    noexecLog.push_back(
        "err: /tmp is on a file system mounted noexec; pass an executable directory as the first argument\n");
    const AttackCase rows[] = {
        {"/tmp mounted noexec", {true, true, false, true}, [](LaunchHost &) {}, {prog}, "", "", watcher, 4, noexecLog,
         {Notice(prog, " - err: /tmp is mounted noexec; pass an executable directory as the first argument\n")},
         {kLog, kLock, kTdx, "/var/log/xmessage.calls"}},
        {"an executable directory as the first argument", {true, true, false, true},
         [](LaunchHost &h) { h.Root().MakeDir("/srv/extract"); }, {prog, "/srv/extract"}, "", "", watcher, 0,
         PresentAndRun("/srv/extract"), {}, InstallerRan()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunOptions opts;
        opts.tmpfsTmp = true;
        opts.tmpNoexec = true;
        // The installer is removed whether it ran or not.
        RunRow(row, opts, [](LaunchHost &h) { EXPECT_EQ(h.Root().ReadFile("/var/log/tmp-seen"), ""); });
    }
}

// 7: two runs started together share the fixed names of the extracted
// files; only one may go on. The installer holds its run until the other
// run has ended, so the two always overlap.
TEST_F(LauncherAttack, TwoRunsAtOnceOneInstallsTheOtherEndsWith4)
{
    PrepareHost({});
    root_.WriteFile("/build/installapp6",
                    "#!/bin/sh\n"
                    "echo ran >>/var/log/installer-runs\n"
                    "i=0\n"
                    "while [ ! -e /var/log/gate ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n",
                    0755);
    std::vector<PackEntry> entries = {
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, root_.Path("/build/installapp6"), "installapp6"},
    };
    PackEntries(entries);

    RunOptions opts;
    opts.qemu = BAVU_LAUNCHER_QEMU != 0;
    opts.proc = true;
    opts.cwd = kAppDir;
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root", "DISPLAY=:0"};
    std::string prog;
    const std::vector<std::string> args = root_.ExecArgv({"./bavuinstall"}, opts, &prog);
    RunResult r = root_.RunInRoot(
        [&] {
            std::vector<char *> a, e;
            for (const auto &s : args)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            for (const auto &s : env)
                e.push_back(const_cast<char *>(s.c_str()));
            e.push_back(nullptr);
            pid_t pids[2];
            for (int i = 0; i < 2; i++) {
                pids[i] = fork();
                if (pids[i] < 0)
                    return 10;
                if (pids[i] == 0) {
                    std::string err = "/var/log/run" + std::to_string(i) + ".err";
                    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd < 0 || dup2(fd, 2) < 0)
                        _exit(126);
                    for (int d = 3; d < 1024; d++)
                        (void)fcntl(d, F_SETFD, FD_CLOEXEC);
                    execve(prog.c_str(), a.data(), e.data());
                    _exit(127);
                }
            }
            std::string ends;
            for (int n = 0; n < 2; n++) {
                int status = 0;
                pid_t done = wait(&status);
                if (done < 0)
                    return 11;
                ends += std::to_string(done == pids[0] ? 0 : 1) + " " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
                if (n == 0)
                    PlantFile("/var/log/gate", "", 0644);
            }
            PlantFile("/var/log/ends", ends, 0644);
            return 0;
        },
        opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // The first to end is the one that found the lock taken.
    std::istringstream ends(root_.ReadFile("/var/log/ends"));
    int firstRun = -1, firstExit = -1, secondRun = -1, secondExit = -1;
    ends >> firstRun >> firstExit >> secondRun >> secondExit;
    EXPECT_EQ(firstExit, 4);
    EXPECT_EQ(secondExit, 0);
    EXPECT_EQ(root_.ReadFile("/var/log/installer-runs"), "ran\n");
    // The refused run took the lock before its banner: it says why it ended
    // on standard error and writes nothing into the other run's section.
    EXPECT_EQ(root_.ReadFile("/var/log/run" + std::to_string(firstRun) + ".err"),
              "bavuinstall: another run is in progress; the installer was not run (exit 4); see "
              "/usr/bin/quarvelion/qrvlog\n");
    // The run that installed ends with its end-state report alone.
    EXPECT_EQ(root_.ReadFile("/var/log/run" + std::to_string(secondRun) + ".err"),
              kEndPrefix + "library libpng.so.3 installed /usr/lib/libpng.so.3.1.2.8\n" + kEndPrefix +
                  "library libqt-mt.so.3 installed /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n" + kEndPrefix +
                  "identity linked /usr/bin/quarvelion/zvoemtid.tdx\n" + kEndPrefix + "installer exit 0\n");

    std::string rest = WithRunDirNamed(root_.ReadFile(kLog));
    std::vector<std::string> expected = RoadLog("/tmp");
    expected.resize(expected.size() - InstallerLines("/tmp", "installapp6", "45784536").size());
    Append(expected, ExtractLines("/tmp", "installapp6", "45784536", root_.Path("/build/installapp6")));
    expected.push_back("installer returned 0\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, std::regex("^" + kBanner))) << rest;
    EXPECT_EQ(SplitLines(rest.substr(m.length(0))), expected);

    std::vector<std::string> notices = Notices();
    std::sort(notices.begin(), notices.end());
    std::vector<std::string> both = {kPatience, Notice("./bavuinstall", " - err: another run is in progress\n")};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(notices, both);
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
    EXPECT_EQ(root_.ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
}

// What a run that installs both libraries may change beside the run itself.
std::set<std::string> LibrariesInstalled()
{
    std::set<std::string> s = InstallerRan();
    for (const char *p : {"/usr/lib/qt3", "/usr/lib/qt3/lib", "/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3",
                          "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/qt3/lib/libqt-mt.so.3",
                          "/usr/lib/libqt-mt.so.3"})
        s.insert(p);
    return s;
}

// 8: a FIFO (or a device) where the program path leads never holds the
// run: with /proc the payload is read through /proc/self/exe and the path
// is only looked at; without it, the path is opened without waiting and
// only a regular file is read.
TEST_F(AttackRun, AFifoAtTheProgramPathHoldsNothing)
{
    const HostLibs all = {true, true, false, true};
    auto fifo = [](LaunchHost &h) {
        h.Pack("/usr/bin/bavuinstall");
        ASSERT_EQ(mkfifo(h.Root().Path("/tmp/bavuinstall").c_str(), 0644), 0);
        GiveToAttacker(h.Root(), "/tmp/bavuinstall");
    };
    const std::string notRunning = "err: bavuinstall is not the running program, not read\n";
    const std::vector<std::string> notices = {Notice("bavuinstall", " - ERROR! - tdx file not found\n"),
                                              Notice("bavuinstall", " err: bavuinstall TYPE_EXE")};
    {
        SCOPED_TRACE("with /proc");
        RunRow({"a FIFO at /tmp/bavuinstall, a bare-name start from /tmp", all, fifo, {"bavuinstall"}, "/tmp",
                "/usr/bin/bavuinstall", nullptr, 4,
                {notRunning, "NoRefLibCnt from CheckLibDepends is 0\n", "ERROR! - tdx file not found\n", notRunning,
                 "err: bavuinstall TYPE_EXE\n"},
                notices, kRefusedChanges});
    }
    // Without /proc a bare name is refused before anything is read (the
    // next test); started by its path, the FIFO there is opened without
    // waiting and refused.
    SCOPED_TRACE("without /proc");
    LaunchHost host;
    host.withProc = false;
    host.PrepareHost(all);
    fifo(host);
    RunOptions opts;
    opts.cwd = "/tmp";
    opts.execPath = "/usr/bin/bavuinstall";
    const std::string prog = "/tmp/bavuinstall";
    RunResult r = host.Launch({prog}, opts);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    // qemu answers /proc/self/exe itself, /proc or not.
    const std::vector<std::string> refused =
        BAVU_LAUNCHER_QEMU ? std::vector<std::string>{"err: " + prog + " is not the running program, not read\n"}
                           : std::vector<std::string>{
                                 "cannot check that " + prog + " is the running program: /proc/self/exe error 2\n",
                                 "err: " + prog + " is not a regular file, not read\n"};
    std::vector<std::string> log = refused;
    Append(log, {"NoRefLibCnt from CheckLibDepends is 0\n", "ERROR! - tdx file not found\n"});
    Append(log, refused);
    log.push_back("err: " + prog + " TYPE_EXE\n");
    EXPECT_EQ(host.LogAfterBanner(), log);
    EXPECT_EQ(host.Notices(), (std::vector<std::string>{Notice(prog, " - ERROR! - tdx file not found\n"),
                                                        Notice(prog, " err: " + prog + " TYPE_EXE")}));
}

// 9: names another user made in /tmp first (directories named like what a
// run extracts) block nothing: everything goes through the run's own
// directory, also tar's members.
TEST_F(AttackRun, SquattedNamesInTmpBlockNothing)
{
    auto squat = [](const std::string &extractDir) {
        return [extractDir](LaunchHost &h) {
            if (extractDir != "/tmp")
                h.Root().MakeDir(extractDir);
            for (const char *name : {"installapp6", "bavulibs6.tar.gz", "libpng.so.3.1.2.8", "libqt-mt.so.3.3.4",
                                     "bavuinstall.XXXXXX"}) {
                h.Root().MakeDir(std::string("/tmp/") + name, 0755);
                GiveToAttacker(h.Root(), std::string("/tmp/") + name);
            }
        };
    };
    const AttackCase rows[] = {
        {"the default extraction directory", {}, squat("/tmp"), {"./bavuinstall"}, "", "", nullptr, 0, RoadLog("/tmp"),
         {kPatience}, LibrariesInstalled()},
        {"a private extraction directory: tar's members went through /tmp", {}, squat("/srv/extract"),
         {"./bavuinstall", "/srv/extract"}, "", "", nullptr, 0, RoadLog("/srv/extract"), {kPatience},
         LibrariesInstalled()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunRow(row, {}, [](LaunchHost &h) {
            EXPECT_EQ(h.Root().ReadFile("/usr/lib/libpng.so.3.1.2.8"), ReadWholeFile(Demo("libpng.so.3.1.2.8")));
        });
    }
}

// 10: the identity source, in a directory its owner can write, flipped
// between a regular file and a link to /etc/shadow while root runs: the
// product directory never keeps a name of /etc/shadow or a link.
TEST_F(AttackRun, IdentitySourceSwappedWhileItIsLinkedIsNotKept)
{
    const std::string home = "/home/nobody";
    for (int run = 0; run < 60; run++) {
        SCOPED_TRACE("run " + std::to_string(run));
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        host.Pack(home + "/bavuinstall");
        h.WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
        h.WriteFile(home + "/zvoemtid.tdx", "the attacker's\n", 0644);
        GiveToAttacker(h, home + "/zvoemtid.tdx");
        GiveToAttacker(h, home);
        RunOptions opts;
        opts.alongside = [home] {
            static int turn = 0;
            const std::string tmp = home + "/.zvoemtid.tdx";
            if (turn++ % 2)
                (void)symlink("/etc/shadow", tmp.c_str());
            else
                PlantFile(tmp, "the attacker's\n", 0644);
            (void)rename(tmp.c_str(), (home + "/zvoemtid.tdx").c_str());
        };
        opts.cwd = home;
        RunResult r = host.Launch({home + "/bavuinstall"}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        struct stat linked, shadow;
        ASSERT_EQ(stat(h.Path("/etc/shadow").c_str(), &shadow), 0);
        if (lstat(h.Path(kTdx).c_str(), &linked) == 0) {
            EXPECT_TRUE(S_ISREG(linked.st_mode)) << "the identity file is a link to " << h.ReadLink(kTdx);
            EXPECT_FALSE(linked.st_ino == shadow.st_ino && linked.st_dev == shadow.st_dev)
                << "the identity file is another name of /etc/shadow";
        }
        EXPECT_EQ(h.ReadFile("/etc/shadow"), "root:secret:1::::::\n");
        if (HasFailure())
            break;
    }
}

// 11: the launcher's own commands come from the system's directories
// whatever the caller's PATH says, and tar never sees the variables that
// change what it does; the installer keeps the caller's environment.
TEST_F(AttackRun, CommandsIgnoreTheCallersSearchPathAndTarsVariables)
{
    const std::string prog = kAppDir + "/bavuinstall";
    const std::vector<std::string> env = {"PATH=.:/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root", "DISPLAY=:0",
                                          "TAR_OPTIONS=--to-command=/tmp/tar", "TAR_FILES=/etc/passwd", "GZIP=-v"};
    const AttackCase row = {"commands of the attacker's in the working directory, which PATH names first", {},
                            [](LaunchHost &h) {
                                for (const char *name : {"xmessage", "tar", "chmod", "gzip", "ldconfig", "sh"}) {
                                    h.Root().WriteFile(std::string("/tmp/") + name, kEvil, 0755);
                                    GiveToAttacker(h.Root(), std::string("/tmp/") + name);
                                }
                            },
                            {prog}, "/tmp", "", nullptr, 0, RoadLog("/tmp"),
                            {"-timeout 2 -center | " + prog + " - Please be patient.\n"}, LibrariesInstalled()};
    RunOptions opts;
    opts.env = env;
    RunRow(row, opts, [&env](LaunchHost &h) {
        auto has = [](const std::vector<std::string> &vars, const std::string &var) {
            return std::find(vars.begin(), vars.end(), var) != vars.end();
        };
        auto notices = h.Root().XmessageCalls();
        ASSERT_EQ(notices.size(), 1u);
        EXPECT_TRUE(has(notices[0].env, "PATH=/usr/bin:/bin:/usr/sbin:/sbin:/usr/X11R6/bin"));
        for (const char *var : {"TAR_OPTIONS=", "TAR_FILES=", "GZIP="}) {
            for (const std::string &v : notices[0].env)
                EXPECT_NE(v.rfind(var, 0), 0u) << v;
        }
        auto runs = h.Root().Calls("/tmp/installapp6");
        ASSERT_EQ(runs.size(), 1u);
        for (const std::string &var : env)
            EXPECT_TRUE(has(runs[0].env, var)) << var;
    });
}

// The kernel of this machine reports mount flags in statfs; a kernel
// before 2.6.36 reports none, so nothing can be told from them. Here the
// calls fail outright for the run and every program it starts.
std::function<int()> StatfsTellsNothing()
{
    return [] {
        struct sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 0, 3),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statfs, 2, 0),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstatfs, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | ENOSYS),
        };
        struct sock_fprog prog = {static_cast<unsigned short>(sizeof code / sizeof code[0]), code};
        if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
            return 91;
        return 0;
    };
}

// 12: an installer that cannot be started (no ELF interpreter; a noexec
// /tmp on a kernel that reports no mount flags) is not reported as run.
TEST_F(LauncherAttack, AnInstallerThatCannotStartEndsWith4)
{
    const struct {
        const char *name;
        const char *installer; // the installer entry's file
        bool noexecTmp;
        int err;
    } rows[] = {
        {"its ELF interpreter is missing", "/usr/bin/true", false, ENOENT},
        {"/tmp mounted noexec, and statfs tells nothing", nullptr, true, EACCES},
    };
    std::string skipped; // the rows that cannot run here, said once the others have run
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.noexecTmp && !SyscallStopAvailable()) {
            skipped += std::string(skipped.empty() ? "" : ", ") + "row \"" + row.name + "\"";
            continue;
        }
        LaunchHost host;
        host.PrepareHost({true, true, false, true});
        const std::string installer = row.installer ? row.installer : SupportFile("recorder");
        host.PackEntries({{TYPE_EXE6, installer, "installapp6"}});
        RunOptions opts;
        opts.tmpfsTmp = row.noexecTmp;
        opts.tmpNoexec = row.noexecTmp;
        if (row.noexecTmp)
            opts.beforeStart = StatfsTellsNothing();
        RunResult r = host.Launch({"./bavuinstall"}, opts);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
        Append(log, ExtractLines("/tmp", "installapp6", "45784536", installer));
        log.push_back("err: " + RunDir("/tmp") + "/installapp6 cannot be started, error " + std::to_string(row.err) +
                      "\n");
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(host.Notices(), std::vector<std::string>{Notice("./bavuinstall", " err: ./bavuinstall TYPE_EXE")});
        EXPECT_TRUE(host.Root().Calls("/tmp/installapp6").empty());
        if (!row.noexecTmp) {
            EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
        }
    }
    if (!skipped.empty())
        GTEST_SKIP() << skipped << ": no seccomp filter can be installed here (qemu-user)";
}

// 13: an extraction directory named like tar's host:file is a directory:
// every path on a command line starts with "/" or "./".
TEST_F(AttackRun, ADirectoryNamedLikeARemoteArchiveIsADirectory)
{
    LaunchHost host;
    // Without /proc busybox's shell looks tar up on the search path, where
    // a recording tar stands first.
    host.withProc = false;
    host.PrepareHost({});
    host.Pack();
    host.Root().MakeDir(kAppDir + "/localhost:x");
    host.Root().WriteFile("/usr/bin/tar",
                          "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done >>/var/log/tar.args\n"
                          "exec /bin/busybox tar \"$@\"\n",
                          0755);
    RunResult r = host.Launch({"./bavuinstall", "localhost:x"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string dir = "./localhost:x/" + kRunDirName;
    std::vector<std::string> args;
    for (const char *member : {"libpng.so.3.1.2.8", "libqt-mt.so.3.3.4"})
        Append(args, {"-x\n", "-v\n", "-z\n", "-f\n", dir + "/bavulibs6.tar.gz\n", "-C\n", dir + "\n",
                      std::string(member) + "\n"});
    EXPECT_EQ(SplitLines(WithRunDirNamed(host.Root().ReadFile("/var/log/tar.args"))), args);
    EXPECT_EQ(host.Root().ReadFile("/usr/lib/libpng.so.3.1.2.8"), ReadWholeFile(Demo("libpng.so.3.1.2.8")));
    EXPECT_EQ(host.Entries(kAppDir + "/localhost:x"), std::vector<std::string>{});
}

// 14: a product directory that someone else owns or can write: the log is
// never appended to through a link, a FIFO there never holds the run, and
// one left open to others by an earlier umask is closed again.
TEST_F(AttackRun, AProductDirectoryOthersCanWriteIsNotTrusted)
{
    const std::string sudoers = "root ALL=(ALL) ALL\n";
    const std::string permissions = "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n";
    const std::string permissionsNotice =
        "-timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as administartor and try again.\n";
    const struct {
        const char *name;
        std::function<void(HostRoot &)> prepare;
        int exitCode;
        std::string out;
        std::vector<std::string> notices;
        std::vector<std::string> log; // after the banner; empty: the log is not written
    } rows[] = {
        {"the attacker's, the log a link to /etc/sudoers",
         [](HostRoot &h) {
             h.Symlink("/etc/sudoers", kLog);
             GiveToAttacker(h, kLog);
             GiveToAttacker(h, kProductDir);
         },
         13, "The product directory /usr/bin/quarvelion belongs to uid 65534, not to root.\n" + permissions,
         {permissionsNotice}, {}},
        // Once the directory is closed, what was planted in it goes and is
        // made anew; the log says so in the new log.
        {"root's, writable by all, a FIFO of the attacker's as the log",
         [](HostRoot &h) {
             ASSERT_EQ(chmod(h.Path(kProductDir).c_str(), 0777), 0);
             ASSERT_EQ(mkfifo(h.Path(kLog).c_str(), 0666), 0);
             GiveToAttacker(h, kLog);
         },
         0, "", {}, [] {
             std::vector<std::string> log = {
                 "product directory /usr/bin/quarvelion was writable by others (mode 0777); made 0755\n",
                 kLog + " is not a regular file; removed and made anew\n"};
             Append(log, PresentAndRun("/tmp"));
             return log;
         }()},
        {"root's, the log a link to /etc/sudoers left from before",
         [](HostRoot &h) { h.Symlink("/etc/sudoers", kLog); }, 0, "", {}, [] {
             std::vector<std::string> log = {kLog + " is a symbolic link; removed and made anew\n"};
             Append(log, PresentAndRun("/tmp"));
             return log;
         }()},
        {"root's, writable by all from an earlier umask",
         [](HostRoot &h) { ASSERT_EQ(chmod(h.Path(kProductDir).c_str(), 0777), 0); }, 0, "", {}, [] {
             std::vector<std::string> log = {
                 "product directory /usr/bin/quarvelion was writable by others (mode 0777); made 0755\n"};
             Append(log, PresentAndRun("/tmp"));
             return log;
         }()},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({true, true, false, true});
        host.Pack();
        h.WriteFile("/etc/sudoers", sudoers, 0440);
        row.prepare(h);
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(host.Notices(), row.notices);
        EXPECT_EQ(h.ReadFile("/etc/sudoers"), sudoers);
        if (!row.log.empty()) {
            EXPECT_EQ(host.LogAfterBanner(), row.log);
        }
        struct stat st;
        ASSERT_EQ(stat(h.Path(kProductDir).c_str(), &st), 0);
        if (st.st_uid == 0) {
            EXPECT_EQ(st.st_mode & 07777, 0755u);
        }
    }
}

// 15: the run lock is a regular file of its own: a FIFO or a directory at
// its name (left by an earlier product, or made while the product
// directory was open to others) is removed and made anew, and the run
// goes on.
TEST_F(LauncherAttack, TheRunLockMustBeARegularFile)
{
    const struct {
        const char *name;
        std::function<void(HostRoot &)> prepare;
        std::string line;
    } rows[] = {
        {"a FIFO", [](HostRoot &h) { ASSERT_EQ(mkfifo(h.Path(kLock).c_str(), 0600), 0); },
         "/usr/bin/quarvelion/qrvlock is not a regular file; removed and made anew\n"},
        {"a directory with something in it", [](HostRoot &h) {
             h.MakeDir(kLock, 0700);
             h.WriteFile(kLock + "/inside/deeper", "x");
         },
         "/usr/bin/quarvelion/qrvlock is not a regular file; removed and made anew\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({});
        host.Pack();
        row.prepare(host.Root());
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> log = {row.line};
        Append(log, RoadLog("/tmp"));
        EXPECT_EQ(host.LogAfterBanner(), log);
        struct stat st;
        ASSERT_EQ(lstat(host.Root().Path(kLock).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 1u);
    }

    // A symbolic link at its name, made while the product directory was
    // open to others, is never followed: root would create the empty file
    // it names wherever that is, and an /etc/nologin locks every other user
    // out. Whether the run then ends or makes a lock of its own, nothing
    // comes to be at the link's target and the link, if it is still there,
    // still names it.
    SCOPED_TRACE("a symbolic link to /etc/nologin");
    LaunchHost host;
    host.PrepareHost({});
    host.Pack();
    host.Root().MakeDir("/etc");
    host.Root().Symlink("/etc/nologin", kLock);
    RunResult r = host.Launch({"./bavuinstall"});
    EXPECT_TRUE(r.exitCode == 0 || r.exitCode == 4) << r.exitCode << r.err;
    EXPECT_FALSE(host.Root().Exists("/etc/nologin")) << "the lock's link was followed";
    if (!host.Root().ReadLink(kLock).empty()) {
        EXPECT_EQ(host.Root().ReadLink(kLock), "/etc/nologin");
    }
}

} // namespace
