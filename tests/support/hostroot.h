// The throwaway host root: a temporary directory laid out as a small Linux
// host, and a way to run a program (or a piece of the test itself) inside
// it through a private mount namespace and chroot. Everything the tests do
// to "/usr/lib", "/tmp" or "/usr/bin/quarvelion" happens in there; the
// directory is removed with the object.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "support/scratch.h"
#include "support/syscallstop.h"

namespace bavutest {

struct RunOptions {
    bool tmpfsTmp = false;     // /tmp on a tmpfs of its own (another file system)
    bool tmpNoexec = false;    // that tmpfs mounted noexec
    // The machine's /proc bound in, as a host has it. Off by default: with
    // /proc busybox's shell runs its own applets before any program of the
    // same name on the search path, which stand-ins for tar rely on.
    bool proc = false;
    // Runs in the child once it has entered the root, before the program
    // starts (as root, unless unprivileged is set: before the switch of
    // user); a result other than 0 stops the run with that exit code. For
    // mounts that must live only as long as the run.
    std::function<int()> beforeStart;
    bool unprivileged = false; // run as uid and gid 65534
    // Signals the program starts ignoring, as a caller that left them
    // ignored passes them on through execve (every other one starts at its
    // default).
    std::vector<int> ignoredSignals;
    // An attacker beside the program: a child that has entered the same
    // root, runs as uid and gid 65534 and calls this again and again from
    // just before the program starts until the program has ended, and once
    // more after that. The run returns only once that call has returned.
    std::function<void()> alongside;
    // The program's calls numbered stopCalls (and those of what it starts)
    // stop just before the kernel runs them; atCall runs for each, as root
    // in the root, from a child of the run's outside the filter, and then
    // the call goes on: a change made in the very moment between two calls.
    // Needs SyscallStopAvailable().
    std::vector<int> stopCalls;
    std::function<void(const StoppedCall &)> atCall;
    bool qemu = false;         // run argv[0] under /qemu-i386-static, copied into the root
    std::vector<std::string> qemuOptions; // qemu's own options before the program (-cpu, -strace)
    std::string cwd = "/";     // working directory inside the root
    mode_t umask = 022;
    // Environment of the program; empty gives PATH=/usr/bin:/bin:/sbin:/usr/sbin
    // HOME=/root and nothing else.
    std::vector<std::string> env;
    std::string stdinText; // fed to standard input
    // The file to execute inside the root when it is not argv[0] (a program
    // started through a bare name, an empty argument vector).
    std::string execPath;
};

struct RunResult {
    int status = -1;   // raw wait status
    int exitCode = -1; // exit code, or -1 when the child did not exit normally
    std::string out;   // standard output
    std::string err;   // standard error
};

// One call of a recording stand-in (xmessage, an installer).
struct RecordedCall {
    std::string argv0;
    std::vector<std::string> args; // argv[1..]
    std::string cwd;
    std::vector<std::string> env;
    std::vector<std::string> tmp; // the names in /tmp at the call, unsorted
    long long logSize = -1; // length of /usr/bin/quarvelion/qrvlog at the call, -1: none
    long long outSize = -1; // length of standard output so far, -1: not a file
    unsigned mode = 0;      // mode bits of the file argv[0] names, 0: not found there
    std::string fds;        // the descriptors it started with, in order: "0 1 2"
    std::string ignored;    // the signals it started ignoring, in order; "" when none
};

class HostRoot {
public:
    HostRoot();
    ~HostRoot();
    HostRoot(const HostRoot &) = delete;
    HostRoot &operator=(const HostRoot &) = delete;

    // The root on the real file system; Path("/usr/lib") is where the
    // host's /usr/lib lies.
    const std::string &Dir() const { return root_; }
    std::string Path(const std::string &hostPath) const;

    // Static busybox as /bin/busybox with sh, tar, gzip, chmod and the other
    // applets a test may want linked in /bin; Debian's static /sbin/ldconfig;
    // the recording stand-in as /usr/bin/xmessage. InstallBase() does all three.
    void InstallBusybox();
    void InstallLdconfig();
    void InstallXmessageRecorder();
    void InstallBase();
    // The recorder at path inside the root (as an installer or any program
    // whose calls a test wants to read back). It exits with the number in
    // /etc/<basename>.exit when that file exists, else 0.
    void InstallRecorder(const std::string &hostPath);

    // Files in the root; parents are created as needed (mode 0755).
    void WriteFile(const std::string &hostPath, const std::string &content, mode_t mode = 0644);
    void CopyIn(const std::string &realFile, const std::string &hostPath, mode_t mode = 0755);
    void MakeDir(const std::string &hostPath, mode_t mode = 0755);
    void Symlink(const std::string &target, const std::string &hostPath);
    std::string ReadFile(const std::string &hostPath) const; // "" when missing
    bool Exists(const std::string &hostPath) const;          // lstat, links not followed
    std::string ReadLink(const std::string &hostPath) const; // "" when not a link

    // The calls recorded by the stand-in installed as hostPath, in order.
    std::vector<RecordedCall> Calls(const std::string &hostPath) const;
    std::vector<RecordedCall> XmessageCalls() const { return Calls("/usr/bin/xmessage"); }

    // Runs argv (argv[0] is a path inside the root) inside the root and
    // waits for it.
    RunResult Run(const std::vector<std::string> &argv, const RunOptions &opts = {}) const;
    // Runs fn in a forked child that has entered the root; fn's result is
    // the exit code. For code under test that works on fixed host paths.
    RunResult RunInRoot(const std::function<int()> &fn, const RunOptions &opts = {}) const;
    // The file to execute and its argument vector for argv as Run starts
    // it (under qemu-i386-static when opts.qemu is set), for a test that
    // starts programs itself from RunInRoot.
    std::vector<std::string> ExecArgv(const std::vector<std::string> &argv, const RunOptions &opts,
                                      std::string *prog) const;

private:
    ScratchDir base_; // root/ and the captured streams
    std::string root_;
};

// The launcher makes its run directory "bavuinstall.XXXXXX" with mkdtemp;
// in recorded calls and logs the tests read it under this one name.
inline const std::string kRunDirName = "bavuinstall.XXXXXX";
std::string WithRunDirNamed(const std::string &text);

// Whether throwaway roots can be made here (root, or user namespaces, and
// static busybox present); why not goes into *why.
bool HostRootAvailable(std::string *why);

// The uid of the unprivileged user that runs and attacks in a host root.
constexpr uid_t kNobodyUid = 65534;

// Paths of helper files built with the tests (the recorder, test libraries).
std::string SupportFile(const std::string &name);

} // namespace bavutest

// At the top of a test that needs a host root: skips with the reason when
// none can be made.
#define BAVU_REQUIRE_HOSTROOT()                                   \
    do {                                                          \
        std::string whyNot_;                                      \
        if (!::bavutest::HostRootAvailable(&whyNot_))             \
            GTEST_SKIP() << "no throwaway host root: " << whyNot_; \
    } while (0)
