#include "cmdline.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "log/log.h"

namespace {

void Append(_COMMAND_LINE_ *cmd, const char *s, size_t n)
{
    if (cmd->tooLong)
        return;
    if (n >= sizeof cmd->text - cmd->length) {
        cmd->tooLong = 1;
        return;
    }
    memcpy(cmd->text + cmd->length, s, n);
    cmd->length += n;
    cmd->text[cmd->length] = '\0';
}

void Separate(_COMMAND_LINE_ *cmd)
{
    if (cmd->length > 0)
        Append(cmd, " ", 1);
}

// system(), written out: musl's starts the shell through posix_spawn, whose
// pipe2 (Linux 2.6.27) the 2.6 kernels of the launcher's hosts lack. The
// same steps with fork and execve need only calls those kernels have.
int RunShell(const char *line)
{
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
        (void)sigaction(SIGINT, &oldInt, nullptr);
        (void)sigaction(SIGQUIT, &oldQuit, nullptr);
        (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
        execl("/bin/sh", "sh", "-c", line, static_cast<char *>(nullptr));
        _exit(127);
    }
    if (pid > 0) {
        while (waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) {
                status = -1;
                break;
            }
        }
    }
    (void)sigaction(SIGINT, &oldInt, nullptr);
    (void)sigaction(SIGQUIT, &oldQuit, nullptr);
    (void)sigprocmask(SIG_SETMASK, &oldMask, nullptr);
    return status;
}

} // namespace

void CmdStart(_COMMAND_LINE_ *cmd)
{
    cmd->text[0] = '\0';
    cmd->length = 0;
    cmd->tooLong = 0;
}

void CmdWord(_COMMAND_LINE_ *cmd, const char *word)
{
    Separate(cmd);
    Append(cmd, word, strlen(word));
}

void CmdValue(_COMMAND_LINE_ *cmd, const char *value)
{
    // Inside single quotes the shell takes every byte literally; a quote
    // itself is written as '\'' (close, escaped quote, reopen).
    Separate(cmd);
    Append(cmd, "'", 1);
    for (const char *p = value; *p; p++) {
        if (*p == '\'')
            Append(cmd, "'\\''", 4);
        else
            Append(cmd, p, 1);
    }
    Append(cmd, "'", 1);
}

void CmdAppendOutputTo(_COMMAND_LINE_ *cmd, const char *file)
{
    CmdWord(cmd, ">>");
    CmdValue(cmd, file);
}

int CmdRun(const _COMMAND_LINE_ *cmd)
{
    if (cmd->tooLong) {
        LogFPrintf("command line over %d characters, not run\n", static_cast<int>(sizeof cmd->text - 1));
        return -1;
    }
    // What we printed so far comes before anything the command prints.
    (void)fflush(stdout);
    return RunShell(cmd->text);
}
