// The rule of trust for every name a run as root looks at, opens, links,
// appends to or runs (the README's table under "Running safely as root"
// lists them all).
//
// A trusted directory: root or the running user owns it, and neither its
// group nor others can write it, unless it is sticky (as /tmp is): then
// only the entries root or the running user own are trusted in it, since
// nobody else can rename or remove those.
// A trusted file: in a trusted directory, owned by root or the running
// user, a regular file, writable by nobody else, and, in a directory
// others can write (or could before this run closed it), with one link
// (kernels before 3.6 let anyone hard-link any file, so a second name
// there may be another user's choice).
// A trusted path: every directory it resolves through trusted, and a
// symbolic link followed only when root or the running user owns it,
// wherever it lies (its owner chose its target).
// Each is judged through a descriptor or on the entry itself (fstat, or
// fstatat without following a link), the directory before any name in it.
#pragma once

#include <limits.h>
#include <sys/stat.h>

#include <cstddef>

#include "common/uniquefd.h"

bool OwnedByUs(const struct stat &st);
bool OthersCanWrite(const struct stat &st);

// Why a directory cannot be trusted (into why, size bytes), or nullptr.
const char *DirDistrust(const struct stat &dir, char *why, size_t size);

// Why an entry, judged as st (not following a link), is not a trusted
// file (into why), or nullptr. The directory is judged on its own. With
// privateFile, a file group or others can read is not trusted either (a
// lock: whoever can open it can flock it). dirOpen: whether others can
// write the entry's directory, or could before this run closed it; only
// there does a second name count against the file.
const char *FileDistrust(const struct stat &st, char *why, size_t size, bool privateFile = false,
                         bool dirOpen = true);

// Opens the directory at path (O_DIRECTORY, O_NOFOLLOW on its last
// component, close-on-exec) and judges it into *st: the descriptor, or -1
// with errno set.
int OpenDirJudged(int at, const char *path, struct stat *st);

// The walk of a path through descriptors, one component at a time, each
// directory judged by DirDistrust before the next name in it is looked at,
// a symbolic link's target put in front of the rest as the kernel resolves
// it. One walk serves the extraction directory and every library path.
struct TrustWalkState {
    const char *path;    // as given
    UniqueFd cur;        // the directory reached
    struct stat curSt;   // and how it was judged
    struct stat fileSt;  // the file a walk to a file ends at
    char where[PATH_MAX]; // the name of what was refused, for log lines only
    char why[96];         // why it was refused
    char rest[2 * PATH_MAX];
    size_t at;
    int links;
};

constexpr int WALK_TRUSTED = 0;
// A name missing (or that cannot be opened) where only trusted users can
// create it.
constexpr int WALK_MISSING = 1;
constexpr int WALK_REFUSED = -1;
constexpr int WALK_TO_DIR = 0;
constexpr int WALK_TO_FILE = 1;
// To a directory that is opened but left to the caller to judge (the
// search judges it name by name); every one above it is judged.
constexpr int WALK_TO_SEARCH = 2;

// Walks path: an absolute one from "/", a relative one from w->cur (which
// the caller opened and judged, with w->curSt and w->where). With
// WALK_TO_FILE the last component must lead to a trusted file (w->fileSt).
// WALK_TRUSTED, WALK_MISSING, or WALK_REFUSED with w->where and w->why.
int TrustWalk(TrustWalkState *w, const char *path, int to);

// Whether path resolves through trusted directories and links to a
// trusted file; *why (may be null) is set to the walk when it does not.
bool TrustedFilePath(const char *path, TrustWalkState *why = nullptr);

// Removes the entry name of the directory dirFd with whatever lies below
// it, through descriptors, never following a link, at most eight levels
// down: 0, or -1 with errno set.
int RemoveTreeAt(int dirFd, const char *name);
// Empties the directory open on dirFd (which it takes over), as deep.
void EmptyDirAt(int dirFd);

// Renames the entry name of the directory dirFd, which only trusted users
// can write, to a fresh ".NAME.XXXXXX" there (into aside), which succeeds
// whatever the entry is, and removes it as far as RemoveTreeAt goes: 0
// when it is gone, 1 when something stays under the new name, -1 when it
// could not be renamed (then it is removed where it is as far as that goes).
int MoveAsideAndRemove(int dirFd, const char *name, char *aside, size_t size);
