// Starting a program and waiting for it as system() does, written out:
// musl's system() starts the shell through posix_spawn, whose pipe2 (Linux
// 2.6.27) the 2.6 kernels of the launcher's hosts lack. fork, execve, pipe
// and fcntl are all those kernels need.
#pragma once

// The launcher's own commands (tar, chmod, xmessage, ldconfig) get a fixed
// search path, whatever the caller's PATH holds ("." among it), and none
// of the variables that change what tar and gzip do behind their command
// line. Without it the child keeps the caller's environment.
constexpr int SPAWN_COMMAND_ENVIRONMENT = 1;
// A file that execve refuses as no program (ENOEXEC) is run through
// /bin/sh, as a POSIX shell runs a script without "#!".
constexpr int SPAWN_SHELL_FALLBACK = 2;

// The search path of the launcher's own commands; older hosts keep
// xmessage in /usr/X11R6/bin.
constexpr char SPAWN_COMMAND_PATH[] = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/X11R6/bin";

// How a program that was run ended.
struct ProgramEnd {
    int status;   // the raw wait status; -1 when no child ran or it could not be waited for
    int startErr; // 0 when the program started, else the errno of the pipe, the fork or execve
    bool killed;  // its deadline passed and it was killed
};

// Runs path with argv (NULL-terminated) in a child with the caller's
// streams and working directory. While it runs SIGINT and SIGQUIT are
// ignored and SIGCHLD is blocked; the child has them as they were. 0 when
// the program started, -1 with errno when it did not; *end is filled
// either way. An execve that failed comes back through a close-on-exec
// pipe as end->startErr, while end->status says only 127, as system()'s
// would.
int RunProgram(const char *path, char *const argv[], int how, ProgramEnd *end);

// RunProgram with a deadline: a program still running seconds after it
// started (seconds > 0) is killed with its process group, which it is
// given for that, and end->killed says so (the deadline is an alarm;
// SIGALRM is the caller's again afterwards). For a notice, whose box may
// never close (a display nobody answers).
int RunProgramFor(const char *path, char *const argv[], int how, int seconds, ProgramEnd *end);
