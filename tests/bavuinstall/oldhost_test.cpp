// The i386 launcher on the hosts it is made for: old kernels and CPUs of
// the 2.6 era. Whole runs under qemu-i386-static in a throwaway host root,
// once with qemu's system call trace, on i686 processors without SSE2 and
// once on an i586.
#include <elf.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "payload/payload.h"
#include "support/hostroot.h"
#include "tools/bavupack/pack.h"

namespace {

using bavutest::HostRoot;
using bavutest::RunOptions;
using bavutest::RunResult;

struct SysCall {
    int number;
    const char *name;
};

// The i386 system calls of Linux 2.6.18, from the i386 system call table
// (arch/x86/entry/syscalls/syscall_32.tbl; 2.6.18's last one is 317,
// move_pages). Numbers that 2.6.18 left unused (222, 223, 251, 285) or that
// only answered ENOSYS there (break, stty, gtty, ftime, prof, lock, mpx,
// ulimit, profil, idle, create_module, get_kernel_syms, afs_syscall,
// query_module, getpmsg, putpmsg, vserver) are not in it.
const SysCall kLinux2618[] = {
    {0, "restart_syscall"}, {1, "exit"}, {2, "fork"}, {3, "read"}, {4, "write"}, {5, "open"}, {6, "close"},
    {7, "waitpid"}, {8, "creat"}, {9, "link"}, {10, "unlink"}, {11, "execve"}, {12, "chdir"}, {13, "time"},
    {14, "mknod"}, {15, "chmod"}, {16, "lchown"}, {18, "oldstat"}, {19, "lseek"}, {20, "getpid"}, {21, "mount"},
    {22, "umount"}, {23, "setuid"}, {24, "getuid"}, {25, "stime"}, {26, "ptrace"}, {27, "alarm"}, {28, "oldfstat"},
    {29, "pause"}, {30, "utime"}, {33, "access"}, {34, "nice"}, {36, "sync"}, {37, "kill"}, {38, "rename"},
    {39, "mkdir"}, {40, "rmdir"}, {41, "dup"}, {42, "pipe"}, {43, "times"}, {45, "brk"}, {46, "setgid"},
    {47, "getgid"}, {48, "signal"}, {49, "geteuid"}, {50, "getegid"}, {51, "acct"}, {52, "umount2"}, {54, "ioctl"},
    {55, "fcntl"}, {57, "setpgid"}, {59, "oldolduname"}, {60, "umask"}, {61, "chroot"}, {62, "ustat"}, {63, "dup2"},
    {64, "getppid"}, {65, "getpgrp"}, {66, "setsid"}, {67, "sigaction"}, {68, "sgetmask"}, {69, "ssetmask"},
    {70, "setreuid"}, {71, "setregid"}, {72, "sigsuspend"}, {73, "sigpending"}, {74, "sethostname"}, {75, "setrlimit"},
    {76, "getrlimit"}, {77, "getrusage"}, {78, "gettimeofday"}, {79, "settimeofday"}, {80, "getgroups"},
    {81, "setgroups"}, {82, "select"}, {83, "symlink"}, {84, "oldlstat"}, {85, "readlink"}, {86, "uselib"},
    {87, "swapon"}, {88, "reboot"}, {89, "readdir"}, {90, "mmap"}, {91, "munmap"}, {92, "truncate"}, {93, "ftruncate"},
    {94, "fchmod"}, {95, "fchown"}, {96, "getpriority"}, {97, "setpriority"}, {99, "statfs"}, {100, "fstatfs"},
    {101, "ioperm"}, {102, "socketcall"}, {103, "syslog"}, {104, "setitimer"}, {105, "getitimer"}, {106, "stat"},
    {107, "lstat"}, {108, "fstat"}, {109, "olduname"}, {110, "iopl"}, {111, "vhangup"}, {113, "vm86old"},
    {114, "wait4"}, {115, "swapoff"}, {116, "sysinfo"}, {117, "ipc"}, {118, "fsync"}, {119, "sigreturn"},
    {120, "clone"}, {121, "setdomainname"}, {122, "uname"}, {123, "modify_ldt"}, {124, "adjtimex"}, {125, "mprotect"},
    {126, "sigprocmask"}, {128, "init_module"}, {129, "delete_module"}, {131, "quotactl"}, {132, "getpgid"},
    {133, "fchdir"}, {134, "bdflush"}, {135, "sysfs"}, {136, "personality"}, {138, "setfsuid"}, {139, "setfsgid"},
    {140, "_llseek"}, {141, "getdents"}, {142, "_newselect"}, {143, "flock"}, {144, "msync"}, {145, "readv"},
    {146, "writev"}, {147, "getsid"}, {148, "fdatasync"}, {149, "_sysctl"}, {150, "mlock"}, {151, "munlock"},
    {152, "mlockall"}, {153, "munlockall"}, {154, "sched_setparam"}, {155, "sched_getparam"}, {156, "sched_setscheduler"},
    {157, "sched_getscheduler"}, {158, "sched_yield"}, {159, "sched_get_priority_max"}, {160, "sched_get_priority_min"},
    {161, "sched_rr_get_interval"}, {162, "nanosleep"}, {163, "mremap"}, {164, "setresuid"}, {165, "getresuid"},
    {166, "vm86"}, {168, "poll"}, {169, "nfsservctl"}, {170, "setresgid"}, {171, "getresgid"}, {172, "prctl"},
    {173, "rt_sigreturn"}, {174, "rt_sigaction"}, {175, "rt_sigprocmask"}, {176, "rt_sigpending"}, {177, "rt_sigtimedwait"},
    {178, "rt_sigqueueinfo"}, {179, "rt_sigsuspend"}, {180, "pread64"}, {181, "pwrite64"}, {182, "chown"},
    {183, "getcwd"}, {184, "capget"}, {185, "capset"}, {186, "sigaltstack"}, {187, "sendfile"}, {190, "vfork"},
    {191, "ugetrlimit"}, {192, "mmap2"}, {193, "truncate64"}, {194, "ftruncate64"}, {195, "stat64"}, {196, "lstat64"},
    {197, "fstat64"}, {198, "lchown32"}, {199, "getuid32"}, {200, "getgid32"}, {201, "geteuid32"}, {202, "getegid32"},
    {203, "setreuid32"}, {204, "setregid32"}, {205, "getgroups32"}, {206, "setgroups32"}, {207, "fchown32"},
    {208, "setresuid32"}, {209, "getresuid32"}, {210, "setresgid32"}, {211, "getresgid32"}, {212, "chown32"},
    {213, "setuid32"}, {214, "setgid32"}, {215, "setfsuid32"}, {216, "setfsgid32"}, {217, "pivot_root"},
    {218, "mincore"}, {219, "madvise"}, {220, "getdents64"}, {221, "fcntl64"}, {224, "gettid"}, {225, "readahead"},
    {226, "setxattr"}, {227, "lsetxattr"}, {228, "fsetxattr"}, {229, "getxattr"}, {230, "lgetxattr"}, {231, "fgetxattr"},
    {232, "listxattr"}, {233, "llistxattr"}, {234, "flistxattr"}, {235, "removexattr"}, {236, "lremovexattr"},
    {237, "fremovexattr"}, {238, "tkill"}, {239, "sendfile64"}, {240, "futex"}, {241, "sched_setaffinity"},
    {242, "sched_getaffinity"}, {243, "set_thread_area"}, {244, "get_thread_area"}, {245, "io_setup"}, {246, "io_destroy"},
    {247, "io_getevents"}, {248, "io_submit"}, {249, "io_cancel"}, {250, "fadvise64"}, {252, "exit_group"},
    {253, "lookup_dcookie"}, {254, "epoll_create"}, {255, "epoll_ctl"}, {256, "epoll_wait"}, {257, "remap_file_pages"},
    {258, "set_tid_address"}, {259, "timer_create"}, {260, "timer_settime"}, {261, "timer_gettime"}, {262, "timer_getoverrun"},
    {263, "timer_delete"}, {264, "clock_settime"}, {265, "clock_gettime"}, {266, "clock_getres"}, {267, "clock_nanosleep"},
    {268, "statfs64"}, {269, "fstatfs64"}, {270, "tgkill"}, {271, "utimes"}, {272, "fadvise64_64"}, {274, "mbind"},
    {275, "get_mempolicy"}, {276, "set_mempolicy"}, {277, "mq_open"}, {278, "mq_unlink"}, {279, "mq_timedsend"},
    {280, "mq_timedreceive"}, {281, "mq_notify"}, {282, "mq_getsetattr"}, {283, "kexec_load"}, {284, "waitid"},
    {286, "add_key"}, {287, "request_key"}, {288, "keyctl"}, {289, "ioprio_set"}, {290, "ioprio_get"}, {291, "inotify_init"},
    {292, "inotify_add_watch"}, {293, "inotify_rm_watch"}, {294, "migrate_pages"}, {295, "openat"}, {296, "mkdirat"},
    {297, "mknodat"}, {298, "fchownat"}, {299, "futimesat"}, {300, "fstatat64"}, {301, "unlinkat"}, {302, "renameat"},
    {303, "linkat"}, {304, "symlinkat"}, {305, "readlinkat"}, {306, "fchmodat"}, {307, "faccessat"}, {308, "pselect6"},
    {309, "ppoll"}, {310, "unshare"}, {311, "set_robust_list"}, {312, "get_robust_list"}, {313, "splice"},
    {314, "sync_file_range"}, {315, "tee"}, {316, "vmsplice"}, {317, "move_pages"},
};

// Newer calls that musl tries first and retries with an older one of the
// list above when the kernel answers ENOSYS: statx (then fstatat64, stat64,
// fstat64) and the calls with 64-bit times (then the 32-bit ones).
const SysCall kRetriedOnEnosys[] = {
    {383, "statx"}, {403, "clock_gettime64"}, {404, "clock_settime64"}, {405, "clock_adjtime64"},
    {406, "clock_getres_time64"}, {407, "clock_nanosleep_time64"}, {408, "timer_gettime64"},
    {409, "timer_settime64"}, {410, "timerfd_gettime64"}, {411, "timerfd_settime64"},
    {412, "utimensat_time64"}, {413, "pselect6_time64"}, {414, "ppoll_time64"},
    {416, "io_pgetevents_time64"}, {417, "recvmmsg_time64"}, {418, "mq_timedsend_time64"},
    {419, "mq_timedreceive_time64"}, {420, "semtimedop_time64"}, {421, "rt_sigtimedwait_time64"},
    {422, "futex_time64"}, {423, "sched_rr_get_interval_time64"},
};

std::string Demo(const std::string &name) { return std::string(BAVU_DEMO_DIR) + "/" + name; }

// A host of the newer generation without libpng and libqt, with the packed
// launcher and its identity file in /opt/product.
void PrepareBareHost(HostRoot &h)
{
    h.InstallBase();
    h.MakeDir("/usr/bin/quarvelion");
    h.WriteFile("/opt/product/zvoemtid.tdx", "identity\n");
    h.WriteFile("/lib/libc.so.6", "libc stand-in");
    h.WriteFile("/lib/libm.so.6", "libm stand-in");
    h.WriteFile("/usr/lib/libstdc++.so.6", "libstdc++ 6 stand-in");
    std::vector<PackEntry> entries = {
        {TYPE_LIBS5, Demo("bavulibs.tar.gz"), "bavulibs.tar.gz"},
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE5, bavutest::SupportFile("recorder"), "installapp"},
        {TYPE_EXE6, bavutest::SupportFile("recorder"), "installapp6"},
    };
    std::string error;
    ASSERT_EQ(PackLauncher(BAVU_LAUNCHER, entries, 1700000000, h.Path("/opt/product/bavuinstall"), &error), 0)
        << error;
}

RunResult LaunchFromItsDirectory(HostRoot &h, bool unprivileged, const std::vector<std::string> &qemuOptions)
{
    RunOptions opts;
    opts.qemu = true;
    opts.qemuOptions = qemuOptions;
    opts.unprivileged = unprivileged;
    opts.cwd = "/opt/product";
    // A host as administrators have one: /proc, and a display for notices.
    opts.proc = true;
    opts.env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root", "DISPLAY=:0"};
    return h.Run({"./bavuinstall"}, opts);
}

// What a run on the bare host must have done: both libraries in place
// behind their links, the installer run once.
void ExpectInstalled(const HostRoot &h, const RunResult &r)
{
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(h.ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
    EXPECT_EQ(h.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
    EXPECT_TRUE(h.Exists("/usr/lib/libpng.so.3.1.2.8"));
    EXPECT_TRUE(h.Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"));
    EXPECT_EQ(h.Calls("/tmp/installapp6").size(), 1u);
}

class OldHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        BAVU_REQUIRE_HOSTROOT();
        if (access("/usr/bin/qemu-i386-static", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/qemu-i386-static (Debian qemu-user-static)";
    }
};

// Each guest call of qemu's trace: the name qemu gives, or "#N" for a
// number it has no name for. A call starts a line, or follows right after
// the arguments of a call another process had begun on the same line:
// parent and child write to one trace, and qemu prints a waiting call's
// result only when it returns. Signal lines and result continuations are
// not calls.
std::vector<std::string> TracedCalls(const std::string &trace)
{
    std::vector<std::string> calls;
    static const std::regex call("(?:^|\n|\\))[0-9]+ (?:Unknown syscall ([0-9]+)|([a-z_0-9]+)\\()");
    for (auto it = std::sregex_iterator(trace.begin(), trace.end(), call); it != std::sregex_iterator(); ++it) {
        const std::smatch &m = *it;
        calls.push_back(m[1].matched ? "#" + m[1].str() : m[2].str());
    }
    return calls;
}

struct TraceScene {
    const char *name;
    bool unprivileged;
    int exitCode;
};

// The two ends of a run: one that installs and runs the installer, and one
// without the rights to, which stops early.
const TraceScene kTraceScenes[] = {
    {"a: bare host, libraries installed", false, 0},
    {"c: no rights", true, 13},
};

TEST_F(OldHost, EverySystemCallExistsInLinux2618OrIsRetriedWithOne)
{
    std::map<std::string, int> old, retried;
    std::set<int> oldNumbers, retriedNumbers;
    for (const SysCall &c : kLinux2618) {
        old[c.name] = c.number;
        oldNumbers.insert(c.number);
    }
    for (const SysCall &c : kRetriedOnEnosys) {
        retried[c.name] = c.number;
        retriedNumbers.insert(c.number);
    }
    ASSERT_EQ(old.size(), std::size(kLinux2618));
    ASSERT_LE(*oldNumbers.rbegin(), 317);

    for (const TraceScene &scene : kTraceScenes) {
        SCOPED_TRACE(scene.name);
        HostRoot h;
        PrepareBareHost(h);
        // /var/log is writable for the unprivileged run too.
        RunResult r = LaunchFromItsDirectory(h, scene.unprivileged, {"-strace", "-D", "/var/log/strace"});
        EXPECT_EQ(r.exitCode, scene.exitCode) << r.out << r.err;
        if (scene.exitCode == 0)
            ExpectInstalled(h, r);
        std::string trace = h.ReadFile("/var/log/strace");
        std::vector<std::string> calls = TracedCalls(trace);
        // The trace really is the run's: it starts commands, and it ends.
        EXPECT_NE(std::find(calls.begin(), calls.end(), "execve"), calls.end()) << trace;
        EXPECT_NE(std::find(calls.begin(), calls.end(), "exit_group"), calls.end()) << trace;
        std::set<std::string> unknown, used;
        for (const std::string &c : calls) {
            used.insert(c);
            if (c[0] == '#') {
                int n = std::atoi(c.c_str() + 1);
                if (!oldNumbers.count(n) && !retriedNumbers.count(n))
                    unknown.insert(c);
            } else if (!old.count(c) && !retried.count(c)) {
                unknown.insert(c);
            }
        }
        std::string usedList;
        for (const std::string &c : used)
            usedList += " " + c;
        EXPECT_EQ(unknown, std::set<std::string>{}) << "calls made:" << usedList;
    }
}

// Where the SSE2 finder lies in the launcher image: its own section, as
// scripts/check-i586.sh reads it. false when the image has none.
bool Sse2Section(const std::string &image, uint32_t *start, uint32_t *end)
{
    const std::string elf = bavutest::ReadWholeFile(image);
    Elf32_Ehdr eh;
    if (elf.size() < sizeof eh)
        return false;
    memcpy(&eh, elf.data(), sizeof eh);
    if (eh.e_shentsize != sizeof(Elf32_Shdr) || eh.e_shstrndx >= eh.e_shnum ||
        eh.e_shoff + uint64_t{eh.e_shnum} * sizeof(Elf32_Shdr) > elf.size())
        return false;
    auto section = [&](unsigned i) {
        Elf32_Shdr sh;
        memcpy(&sh, elf.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
        return sh;
    };
    const Elf32_Shdr names = section(eh.e_shstrndx);
    for (unsigned i = 0; i < eh.e_shnum; i++) {
        const Elf32_Shdr sh = section(i);
        if (names.sh_offset + sh.sh_name < elf.size() && strcmp(elf.c_str() + names.sh_offset + sh.sh_name, "bavu_sse2") == 0) {
            *start = sh.sh_addr;
            *end = sh.sh_addr + sh.sh_size;
            return true;
        }
    }
    return false;
}

// The guest code qemu translated, as its in_asm log names it ("0x0805c330:
// ..." lines): how many instructions in all, and how many in [start, end).
std::pair<size_t, size_t> TranslatedInstructions(const std::string &log, uint32_t start, uint32_t end)
{
    size_t all = 0, inside = 0;
    for (const std::string &line : bavutest::SplitLines(log)) {
        if (line.rfind("0x", 0) != 0 || line.find(':') == std::string::npos)
            continue;
        const unsigned long at = std::stoul(line.substr(2, line.find(':') - 2), nullptr, 16);
        all++;
        if (at >= start && at < end)
            inside++;
    }
    return {all, inside};
}

// Many of the target hosts are i686 machines without SSE2: a Pentium II
// has no SSE at all, a Pentium III or an Athlon XP has SSE but not SSE2.
// Either must get the portable finder: SSE2's would stop the run with
// SIGILL at its first search. qemu runs SSE2 instructions on a Pentium III
// all the same, so the run also says, from qemu's log of the code it
// translated, whether the SSE2 finder ran: on qemu's default processor,
// which has SSE2, it does.
TEST_F(OldHost, RunsOnAnI686WithoutSse2)
{
    uint32_t start = 0, end = 0;
    ASSERT_TRUE(Sse2Section(BAVU_LAUNCHER, &start, &end)) << "no bavu_sse2 section in " << BAVU_LAUNCHER;
    const struct {
        const char *name;
        std::vector<std::string> cpu;
        bool sse2;
    } rows[] = {
        {"qemu's default processor, with SSE2", {}, true},
        {"pentium2", {"-cpu", "pentium2"}, false},
        {"pentium3", {"-cpu", "pentium3"}, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        HostRoot h;
        PrepareBareHost(h);
        std::vector<std::string> options = row.cpu;
        options.insert(options.end(), {"-d", "in_asm", "-D", "/var/log/qemu.in_asm"});
        RunResult r = LaunchFromItsDirectory(h, false, options);
        if (!WIFEXITED(r.status)) {
            ADD_FAILURE() << "killed by signal " << WTERMSIG(r.status) << "\n" << r.out << r.err;
            continue;
        }
        ExpectInstalled(h, r);
        EXPECT_EQ(h.XmessageCalls().size(), 1u);
        const auto [all, inside] = TranslatedInstructions(h.ReadFile("/var/log/qemu.in_asm"), start, end);
        EXPECT_GT(all, 1000u) << "qemu logged no translated code";
        if (row.sse2) {
            EXPECT_GT(inside, 0u) << "the SSE2 finder never ran";
        } else {
            EXPECT_EQ(inside, 0u) << "the SSE2 finder ran";
        }
    }
}

// The oldest hosts are i586 machines: no cmov, fcomi or long NOPs, no MMX
// or SSE (qemu's "pentium"). The launcher is built for them; an
// instruction of a later processor, its own or a library's, stops it with
// SIGILL, at start-up or on the way through a scene.
TEST_F(OldHost, RunsOnAnI586)
{
    for (const TraceScene &scene : kTraceScenes) {
        SCOPED_TRACE(scene.name);
        HostRoot h;
        PrepareBareHost(h);
        RunResult r = LaunchFromItsDirectory(h, scene.unprivileged, {"-cpu", "pentium"});
        if (!WIFEXITED(r.status)) {
            ADD_FAILURE() << "killed by signal " << WTERMSIG(r.status) << "\n" << r.out << r.err;
            continue;
        }
        EXPECT_EQ(r.exitCode, scene.exitCode) << r.out << r.err;
        // One notice either way: the patience notice, or the permissions one.
        EXPECT_EQ(h.XmessageCalls().size(), 1u);
        if (scene.exitCode == 0) {
            ExpectInstalled(h, r);
        } else {
            EXPECT_EQ(r.out, "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n");
            EXPECT_FALSE(h.Exists("/usr/bin/quarvelion/qrvlog"));
            EXPECT_FALSE(h.Exists("/usr/lib/libpng.so.3"));
            EXPECT_TRUE(h.Calls("/tmp/installapp6").empty());
        }
    }
}

} // namespace
