// Shell command lines built from words. Fixed words of the program (program
// names, options) go in as they are; every outside value (a path, a name, a
// message) goes in as one single-quoted shell word that the shell does not
// reinterpret. A line that would exceed 511 characters is refused, never cut.
#pragma once

#include <cstddef>

struct CommandLine {
    char text[512];
    size_t length;
    bool tooLong; // set once anything did not fit; the line is then never run
};

void CmdStart(CommandLine *cmd);
// A fixed word of the program's own, separated by a space.
void CmdWord(CommandLine *cmd, const char *word);
// An outside value as exactly one shell word.
void CmdValue(CommandLine *cmd, const char *value);
// Appends the command's standard output to file (quoted).
void CmdAppendOutputTo(CommandLine *cmd, const char *file);

// Runs the line through /bin/sh as POSIX system() does and returns its raw
// wait status (-1 when no child could be made). The shell gets the fixed
// search path of the launcher's own commands and none of the variables
// that steer tar and gzip (common/spawn.h). A line that was refused is not
// run: a log line says so and the result is -1.
int CmdRun(const CommandLine *cmd);

// CmdRun with a deadline of seconds (0: none): a shell still running then
// is killed with what it started, and *killed (may be nullptr) says so.
int CmdRunFor(const CommandLine *cmd, int seconds, bool *killed);
