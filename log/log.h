// The installation log: one append-only text file that every step of a run
// writes to. The stream is buffered and opened lazily, so that shell commands
// can append to the same file in between (the stream is closed around them).
#pragma once

#include <cstdio>

// The installation log's path, a literal so that it can initialise the
// array below, whose size is taken from it.
#define INSTALL_LOG_PATH "/usr/bin/quarvelion/qrvlog"

// Writable on purpose: the library installer names it as the target of its
// commands' output redirection. Every sink defines it at this size, the
// ones that write elsewhere too.
extern char LogFileName[sizeof INSTALL_LOG_PATH];

// The open log stream, or nullptr. Set only by CreateOrOpenLogFile and
// cleared only by CloseLogFile.
extern FILE *fLog;

// Makes sure a stream is open on path. 0 when one is open on return, else an
// errno value. With banner != 0 and a fresh open, writes the run's banner.
int CreateOrOpenLogFile(const char *path, int banner);

// printf-style line into the log (at most 511 bytes a call), reopening the
// log without a banner when it is closed. The text is written as formatted.
void LogFPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// While silenced (on != 0), LogFPrintf writes nothing and opens nothing:
// for the launcher's silent check of its entries, whose search lines
// belong to the extraction that follows, and for its commands that must
// create nothing (--check, --list).
void SilenceLog(int on);

// The log silenced for as long as this guard lives, on every way out of
// its scope.
class LogSilence {
public:
    LogSilence() { SilenceLog(1); }
    ~LogSilence() { SilenceLog(0); }
    LogSilence(const LogSilence &) = delete;
    LogSilence &operator=(const LogSilence &) = delete;
};

// call()'s result, with the log silenced while it runs.
template <typename Call>
auto Silently(const Call &call) -> decltype(call())
{
    LogSilence quiet;
    return call();
}

// Flushes and closes the stream: 0, or the errno of a failed close.
int CloseLogFile();
