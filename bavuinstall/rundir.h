// The run's private directory: every file the run takes out of its payload
// (the library archive, the members tar writes, the installer) lies in a
// directory that mkdtemp made for this run alone, mode 0700, inside the
// checked extraction directory. No other user can squat its names, open
// what is in it, or swap it; two runs never share a name.
#pragma once

#include <cstddef>

// Makes dir "/bavuinstall.XXXXXX" (with "./" in front of a relative dir,
// so that no command line can take the path for an option or for tar's
// host:file). 0 with the path in runDir, or -1 with a log line.
int MakeRunDir(const char *dir, char *runDir, size_t size);

// Removes the run's directory and everything left in it, through
// descriptors: nothing below it is followed.
void RemoveRunDir(const char *runDir);
