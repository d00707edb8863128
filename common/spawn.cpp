#include "log/result.h"

#include "common/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/fdio.h"

namespace {

// Variables that change what tar and gzip do whatever their command line
// says: options and member lists read from the environment.
constexpr const char *kDroppedVariables[] = {"TAR_OPTIONS", "TAR_FILES", "GZIP", nullptr};

// In the child, between fork and execve: one thread, its own copy of the
// environment.
void UseCommandEnvironment()
{
    for (const char *const *v = kDroppedVariables; *v; v++)
        (void)unsetenv(*v);
    (void)setenv("PATH", SPAWN_COMMAND_PATH, 1);
}

// Whether the file starts as an ELF file does, read from the file itself:
// an ELF file execve refuses (another machine's, an object file) is no
// script, and a shell fed its bytes would only fail and be reported as run.
bool IsElf(const char *path)
{
    int fd = OpenRetry(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return true; // unreadable: nothing for a shell either
    unsigned char magic[4] = {};
    const ssize_t n = ReadFull(fd, magic, sizeof magic);
    (void)close(fd);
    return n == static_cast<ssize_t>(sizeof magic) && magic[0] == 0x7f && magic[1] == 'E' && magic[2] == 'L' &&
           magic[3] == 'F';
}

[[noreturn]] void ExecChild(const char *path, char *const argv[], int how, int report)
{
    if (how & SPAWN_COMMAND_ENVIRONMENT)
        UseCommandEnvironment();
    (void)execve(path, argv, environ);
    int err = errno;
    if (err == ENOEXEC && (how & SPAWN_SHELL_FALLBACK) && !IsElf(path)) {
        char *const shellArgv[] = {const_cast<char *>("sh"), const_cast<char *>(path), nullptr};
        (void)execve("/bin/sh", shellArgv, environ);
        err = errno;
    }
    (void)WriteAll(report, &err, sizeof err);
    _exit(127);
}

// The errno the child sent before it gave up, or 0 when the pipe closed on
// a successful execve.
int StartError(int report)
{
    int err = 0;
    ssize_t n = ReadFull(report, &err, sizeof err);
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
}

} // namespace

namespace {

volatile sig_atomic_t deadlinePassed = 0;

void NoteDeadline(int) { deadlinePassed = 1; }

// Waits for the child as waitpid does, but no longer than seconds (0: no
// deadline): then the child's process group is killed, and the child
// reaped. The raw status, -1 when it could not be waited for.
// The deadline is an alarm whose handler only notes it: the wait is
// interrupted, and nothing else runs behind the launcher's back. alarm
// needs no clock call, so 2.6 kernels without the 64-bit time calls see
// nothing new.
int WaitUntil(pid_t pid, int seconds, bool *killed)
{
    struct sigaction note = {};
    struct sigaction oldAlarm = {};
    if (seconds > 0) {
        note.sa_handler = NoteDeadline; // without SA_RESTART: waitpid returns EINTR
        sigemptyset(&note.sa_mask);
        deadlinePassed = 0;
        (void)sigaction(SIGALRM, &note, &oldAlarm);
        (void)alarm(static_cast<unsigned>(seconds));
    }
    int status = -1;
    for (;;) {
        if (waitpid(pid, &status, 0) == pid)
            break;
        if (errno != EINTR) {
            status = -1;
            break;
        }
        if (deadlinePassed && !*killed) {
            (void)kill(-pid, SIGKILL);
            (void)kill(pid, SIGKILL);
            *killed = true;
        }
    }
    if (seconds > 0) {
        (void)alarm(0);
        (void)sigaction(SIGALRM, &oldAlarm, nullptr);
    }
    return status;
}

// What the parent sets aside while a command runs, as system does: SIGINT
// and SIGQUIT ignored, SIGCHLD blocked.
struct SignalsAside {
    struct sigaction oldInt;
    struct sigaction oldQuit;
    sigset_t oldMask;
};

void SetSignalsAside(SignalsAside *aside)
{
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGINT, &ignore, &aside->oldInt);
    (void)sigaction(SIGQUIT, &ignore, &aside->oldQuit);
    sigset_t childSignal;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &childSignal, &aside->oldMask);
}

// Put back: in the child before it starts the command, in the parent once
// it has waited.
void RestoreSignals(const SignalsAside &aside)
{
    (void)sigaction(SIGINT, &aside.oldInt, nullptr);
    (void)sigaction(SIGQUIT, &aside.oldQuit, nullptr);
    (void)sigprocmask(SIG_SETMASK, &aside.oldMask, nullptr);
}

// The child's side of the fork: the signals as the caller had them, its
// own process group when it has a deadline (so that what it started, a
// shell's child, goes with it), then the program.
[[noreturn]] void StartChild(const char *path, char *const argv[], int how, int seconds, const SignalsAside &aside,
                             const int report[2])
{
    (void)close(report[0]);
    RestoreSignals(aside);
    if (seconds > 0)
        (void)setpgid(0, 0);
    ExecChild(path, argv, how, report[1]);
}

} // namespace

int RunProgram(const char *path, char *const argv[], int how, ProgramEnd *end)
{
    return RunProgramFor(path, argv, how, 0, end);
}

int RunProgramFor(const char *path, char *const argv[], int how, int seconds, ProgramEnd *end)
{
    *end = {-1, 0, false};
    int report[2];
    if (pipe(report) != 0) {
        end->startErr = errno;
        return -1;
    }
    (void)fcntl(report[0], F_SETFD, FD_CLOEXEC);
    (void)fcntl(report[1], F_SETFD, FD_CLOEXEC);

    SignalsAside aside;
    SetSignalsAside(&aside);
    pid_t pid = fork();
    if (pid == 0)
        StartChild(path, argv, how, seconds, aside, report);
    const int forkErr = errno;
    // Set on both sides, so that the group exists whichever runs first.
    if (pid > 0 && seconds > 0)
        (void)setpgid(pid, pid);
    (void)close(report[1]);
    if (pid < 0) {
        end->startErr = forkErr;
    } else {
        end->startErr = StartError(report[0]);
        end->status = WaitUntil(pid, seconds, &end->killed);
    }
    (void)close(report[0]);
    RestoreSignals(aside);
    if (end->startErr == 0)
        return 0;
    errno = end->startErr;
    return -1;
}
