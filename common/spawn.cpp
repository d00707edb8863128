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

[[noreturn]] void ExecChild(const char *path, char *const argv[], int how, int report)
{
    if (how & SPAWN_COMMAND_ENVIRONMENT)
        UseCommandEnvironment();
    (void)execve(path, argv, environ);
    if (errno == ENOEXEC && (how & SPAWN_SHELL_FALLBACK)) {
        char *const shellArgv[] = {const_cast<char *>("sh"), const_cast<char *>(path), nullptr};
        (void)execve("/bin/sh", shellArgv, environ);
    }
    const int err = errno;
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

int RunProgram(const char *path, char *const argv[], int how, int *startErr)
{
    int ignoredErr;
    if (!startErr)
        startErr = &ignoredErr;
    *startErr = 0;

    int report[2];
    if (pipe(report) != 0) {
        *startErr = errno;
        return -1;
    }
    (void)fcntl(report[0], F_SETFD, FD_CLOEXEC);
    (void)fcntl(report[1], F_SETFD, FD_CLOEXEC);

    struct sigaction ignore = {};
    struct sigaction oldInt = {};
    struct sigaction oldQuit = {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    (void)sigaction(SIGINT, &ignore, &oldInt);
    (void)sigaction(SIGQUIT, &ignore, &oldQuit);
    sigset_t childSignal, oldMask;
    sigemptyset(&childSignal);
    sigaddset(&childSignal, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &childSignal, &oldMask);

    int status = -1;
    pid_t pid = fork();
    if (pid == 0) {
        (void)close(report[0]);
        (void)sigaction(SIGINT, &oldInt, nullptr);
        (void)sigaction(SIGQUIT, &oldQuit, nullptr);
        (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        ExecChild(path, argv, how, report[1]);
    }
    const int forkErr = errno;
    (void)close(report[1]);
    if (pid < 0) {
        *startErr = forkErr;
    } else {
        *startErr = StartError(report[0]);
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    (void)close(report[0]);
    (void)sigaction(SIGINT, &oldInt, nullptr);
    (void)sigaction(SIGQUIT, &oldQuit, nullptr);
    (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    return status;
}
