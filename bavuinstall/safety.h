// What the launcher checks before it trusts a path while running as root on
// a host where other people have accounts.
#pragma once

// Takes the exclusive lock of the product directory without waiting, so
// that two runs never share the fixed names of the extraction directory.
// 0 when it is held (until the process ends), -1 when another run holds it
// or it could not be taken (a log line says which).
int TakeRunLock();

// Whether the extraction directory and every directory that leads to it
// can be trusted: each owned by root or by us, none writable by group or
// others unless sticky, and every symbolic link on the way one that others
// cannot replace. 0 when so, or when the directory is missing where nobody
// else could create it (extraction then fails as it would anyway); -1 with
// a log line naming the directory at fault and why.
int CheckExtractionDir(const char *dir);

// For extract_mw: 0 when fd is the running program's own file (or when
// /proc/self/exe cannot be opened to tell, which is logged), -1 with a log
// line when it is another file.
int CheckProgramFile(int fd, const char *path);

// 1 when the directory lies on a file system mounted noexec, else 0 (also
// when that cannot be told).
int IsNoexecDir(const char *dir);
