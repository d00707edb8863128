// What the launcher checks before it trusts a path while running as root on
// a host where other people have accounts.
#pragma once

#include <climits>

#include "payload/extract.h"

// MoveAsideAndRemove's result, defined in trust/trust.h, which this header
// leaves out: the walk's fuzz target includes it beside a model of the rule
// of its own under the rule's names.
enum AsideOutcome : int;

// What the check of the product directory changed, logged once the log is
// open.
struct ProductDirCheck {
    unsigned oldMode; // the mode it had when it was made 0755; 0: unchanged
    struct Removed {
        const char *name; // qrvlog, qrvlock or zvoemtid.tdx
        char why[64];     // the rule it broke
        bool copied;      // its lines copied into a file of one name, else:
        AsideOutcome gone; // MoveAsideAndRemove's result (trust/trust.h)
        char aside[NAME_MAX + 1]; // where it was moved, when something stays
    } removed[3];
    int count;
};

// Before the log is opened: a product directory that exists must be
// root's (or the running user's) and writable by nobody else. One of
// root's that others can write is made 0755 (check->oldMode says what it
// was). Then each of its files (qrvlog, qrvlock, zvoemtid.tdx) that is not
// a trusted file (trust/trust.h) is removed, to be made anew; when the
// directory was open to others, every one of them is (whoever could write
// the directory may hold a descriptor of anything in it). 0, or -1
// with a line on standard output when it belongs to another user or is
// not a directory.
int CheckProductDir(const char *dir, ProductDirCheck *check);

// The product directory's descriptor as CheckProductDir judged it (and
// closed it to others), for the names in it; -1 before that or when it
// was missing.
int ProductDirFd();

// The log lines for what CheckProductDir changed.
void LogProductDirCheck(const char *dir, const ProductDirCheck &check);

// Takes the exclusive lock of the product directory without waiting, so
// that two runs never share the fixed names of the extraction directory.
// RUN_LOCK_HELD when it is held (until the process ends), RUN_LOCK_BUSY
// when another run holds it, RUN_LOCK_FAILED when it could not be taken
// (a log line says which).
enum RunLock {
    RUN_LOCK_HELD,
    RUN_LOCK_BUSY,
    RUN_LOCK_FAILED,
};
RunLock TakeRunLock();

// Whether the extraction directory and every directory that leads to it
// can be trusted: each owned by root or by us, none writable by group or
// others unless sticky, and every symbolic link on the way one that others
// cannot replace. 0 when so, or when the directory is missing where nobody
// else could create it (extraction then fails as it would anyway); -1 with
// a log line naming the directory at fault and why.
int CheckExtractionDir(const char *dir);

// A program path without "/" names a file in the working directory: it
// is looked at only when the working directory is trusted by the rule of
// trust/trust.h. 0, or -1 with a log line.
int CheckBareNameStart(const char *programPath);

// Where the launcher reads its payload from: "/proc/self/exe" where it can
// be opened, which always is the running program whatever path names by
// then; nullptr (path itself) where it cannot.
const char *ProgramSource();

// The extraction's check of the program file open on fd, before anything
// is read from it. With /proc, path must name the running program (it is
// looked at with stat, never opened); without /proc, which is logged,
// what was opened at path must be a regular file. SOURCE_OK,
// SOURCE_MISSING when path names nothing, or SOURCE_REFUSED with a log
// line.
SourceCheck CheckProgramFile(int fd, const char *path);

// Whether the directory lies on a file system mounted noexec; false also
// when that cannot be told.
bool IsNoexecDir(const char *dir);
