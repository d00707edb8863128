// Where create writes: only ever a regular file, never one of its own
// inputs, replaced only when asked, with its mode kept; and the temporary
// file it is built in, which no refusal or ending signal leaves behind.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "common/pendingfile.h"

// Judges the output path before anything is written: what lies there now
// must be nothing, or (with replace) a regular file that is none of the
// inputs (inputFds, opened, named by inputNames). *mode gets the mode the
// new file takes: the replaced file's permission bits, else 0755. 0, or
// -1 with *error.
int CheckOutputPath(const std::string &out, bool replace, const std::vector<int> &inputFds,
                    const std::vector<std::string> &inputNames, mode_t *mode, std::string *error);

// Called with the temporary file's name once it exists, and with nullptr
// once it is gone or renamed: a signal handler can then remove it. The
// three ending signals are blocked while the name and the file change
// together.
using PendingNameHook = void (*)(const char *path);

// Creates the temporary file beside out ("OUT.XXXXXX") into *tmp and hands
// its name to hook (when set). 0, or -1 with *error.
int CreateTempBeside(const std::string &out, PendingNameHook hook, PendingFile *tmp, std::string *error);

// Gives the finished file mode, syncs it and renames it to out: over a
// regular file only with replace, and never over anything else, whatever
// came to lie at out meanwhile. 0, or -1 with *error; the hook is told
// the name is gone either way.
int CommitOutput(PendingFile *tmp, const std::string &out, bool replace, mode_t mode, PendingNameHook hook,
                 std::string *error);
