// The rule of trust for every name a run as root looks at, opens, links,
// appends to or runs (the README's table under "Running safely as root"
// lists them all), the walk that enforces it, and the actions on a name
// taken through the directory the walk judged. This room is the only code
// that opens, makes, renames, links or removes a name of the host for a
// run; trust/names.h holds the product's fixed names and the rule each
// follows.
//
// A trusted directory: root or the running user owns it, and neither its
// group nor others can write it, unless it is sticky (as /tmp is): then
// only the entries root or the running user own are trusted in it, since
// nobody else can rename or remove those.
// A trusted file: in a trusted directory, owned by root or the running
// user, a regular file, writable by nobody else, and, in a directory
// others can write (or could before this run closed it), with one link
// (kernels before 3.6 let anyone hard-link any file, so a second name
// there may be another user's choice). In a directory only trusted users
// could ever write, nobody else put the name there, and more names
// elsewhere change nothing about the file.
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
#include "log/result.h"

bool OwnedByUs(const struct stat &st);
bool OthersCanWrite(const struct stat &st);

// The rule's three judgements of an entry judged as st: 0 when it is
// trusted, or -1 with why->text saying why it is not and why->err 0 (why
// may be nullptr: the caller wants the answer only). They make no system
// call, so errno stays as it was, and they know no name: why->where stays
// as the caller left it, for the caller to name what it judged.

// A directory.
int DirDistrust(const struct stat &dir, Reason *why);

// The exceptions and additions to the file rule, named: FileDistrust
// takes them as flags, so that no caller edits the record it judges.
// The file is a lock: readable by group or others is not trusted either
// (whoever can open it can flock it).
constexpr unsigned TRUST_PRIVATE = 0x1;
// Its directory others can write, or could before this run closed it:
// only there does a second name count against the file.
constexpr unsigned TRUST_DIR_OPEN = 0x2;
// One name more than one is the run's own: the identity file that an
// earlier run linked in the product directory is the source's second name.
constexpr unsigned TRUST_OWN_SECOND_NAME = 0x4;
// How many names it has is judged elsewhere: the identity file in the
// product directory, held to its source by the linking step.
constexpr unsigned TRUST_NAMES_JUDGED_ELSEWHERE = 0x8;

// An entry (judged without following a link) as a file. Its directory is
// judged on its own.
int FileDistrust(const struct stat &st, Reason *why, unsigned flags = TRUST_DIR_OPEN);

// A symbolic link (judged without following it), as one that may be
// followed: its owner chose its target, so only root's links and ours are
// followed; and only one of one name, since a link root makes has one,
// and a second name of it is another user's hard link (kernels before 3.6
// let anyone make one), put where they chose.
int LinkDistrust(const struct stat &st, Reason *why);

// Opens the directory at path (O_DIRECTORY, O_NOFOLLOW on its last
// component, close-on-exec) and judges it into *st: the descriptor, or -1
// with errno set.
int OpenDirJudged(int at, const char *path, struct stat *st);

// The walk of a path through descriptors, one component at a time, each
// directory judged by DirDistrust before the next name in it is looked at,
// a symbolic link's target put in front of the rest as the kernel resolves
// it. One walk serves the extraction directory, the working directory,
// every library path and library directory, and the search's locations.
struct TrustWalkState {
    const char *path;    // as given
    UniqueFd cur;        // the directory reached
    struct stat curSt;   // and how it was judged
    struct stat fileSt;  // the file a walk to a file ends at
    // How the walk ended, for log lines only (every decision is made on
    // descriptors): end.where names what it reached or refused; when it
    // refused, end.text says why and end.err holds the error number the
    // text names (else 0).
    Reason end;
    char rest[2 * PATH_MAX];
    size_t at;
    int links;
    int depth;    // directories below "/" of the directory reached
    int madeErr;  // with WALK_MAKE_DIRS: the errno of a directory that could not be made, else 0
    size_t madeAt; // and where its name ends in rest (rest is path while links is 0)
    const char *lastName; // with WALK_TO_FILE, the file's name in cur (points into rest)
};

// How a walk ended.
enum WalkOutcome {
    // The path resolves through trusted directories (and, with
    // WALK_TO_FILE, to a trusted file).
    WALK_TRUSTED,
    // A name missing (or that cannot be opened) where only trusted users
    // can create it.
    WALK_MISSING,
    // Something on the way is not trusted: w->end.where and w->end.text
    // say what.
    WALK_REFUSED,
    // Inside the walk only: the step went well, the next one follows.
    WALK_GO_ON,
};
constexpr int WALK_TO_DIR = 0;
constexpr int WALK_TO_FILE = 1;
// To a directory that is opened but left to the caller to judge name by
// name (the search closes it when others can write it); it must be root's
// or ours, and every one above it is judged.
constexpr int WALK_TO_SEARCH = 2;
// To the directory a file lies in: every component but the last is
// walked, and the last is left to the caller (w->lastName), who acts on
// it through w->cur.
constexpr int WALK_TO_PARENT = 3;
constexpr int WALK_MODE_MASK = 0xf;
// Flags added to a mode. A missing directory below one that is trusted is
// made there (mkdirat through the judged parent's descriptor, mode 07777
// under the run's umask, which holds 022)
// and entered.
constexpr int WALK_MAKE_DIRS = 0x10;
// The directories of a library's place: "/" and "/usr" (the host's own)
// only judged; below them one of root's (or ours) that others can write
// is made 0755 through its descriptor; in one of root's that is trusted
// now, anything of another user's at the next directory's name (their
// directory, their link, a file), and anything but a directory or a link
// of root's, is moved aside and made anew: it was put there while the
// directory was open. Each change is logged.
constexpr int WALK_LIBRARY_DIRS = 0x20;

// Walks path: an absolute one from "/", a relative one from w->cur (which
// the caller opened and judged, with w->curSt and w->end.where). With
// WALK_TO_FILE the last component must lead to a trusted file (w->fileSt).
// WALK_TRUSTED, WALK_MISSING, or WALK_REFUSED with w->end.where and
// w->end.text.
WalkOutcome TrustWalk(TrustWalkState *w, const char *path, int to);

// Whether path resolves through trusted directories and links to a
// trusted file; *why (may be null) is set to the walk when it does not.
bool TrustedFilePath(const char *path, TrustWalkState *why = nullptr);

// Opens the working directory and judges it and every directory above it
// into w, which a relative walk then starts from: WALK_TRUSTED, or
// WALK_REFUSED with w->end.where and w->end.text.
WalkOutcome TrustWorkingDir(TrustWalkState *w);

// ---- Actions on a name, through the descriptor of a directory judged by
// the walk (dirFd is w->cur.Get() of a walk that reached it, or a
// descriptor TrustWalk's callers got the same way).

// A look at the entry name, not following a link, that gives up after
// seconds when the directory others can write (a FUSE mount there that
// never answers): 0 with *st, -1 with errno (ETIMEDOUT when it did not
// answer in time).
int LookAt(int dirFd, const struct stat &dirSt, const char *name, struct stat *st, int seconds = 3);

// openat through the judged directory, never following a link at name.
int OpenAtJudged(int dirFd, const char *name, int flags, mode_t mode = 0);

// Makes the closed directory judged as dirSt 0755 through its descriptor
// when others can write it: 0 (also when it was closed already), or -1.
int CloseDirAt(int dirFd, const struct stat &dirSt);

// The file open on fd made root's (when we are root) and mode 0755 at
// most, and judged: a regular file whose second name counts only with
// TRUST_DIR_OPEN. 0, or -1 with errno (EMLINK for a second name, EINVAL
// for anything but a regular file).
int MakeFileRootsOnly(int fd, unsigned flags);

// Removes the entry name of the directory dirFd with whatever lies below
// it, through descriptors, never following a link, at most eight levels
// down: 0, or -1 with errno set.
int RemoveTreeAt(int dirFd, const char *name);
// Empties the directory open on dirFd (which it takes over), as deep.
void EmptyDirAt(int dirFd);

// What MoveAsideAndRemove left at a name.
enum AsideOutcome : int {
    ASIDE_GONE,   // renamed aside and removed whole
    ASIDE_STAYS,  // renamed aside; something stays under the new name
    ASIDE_FAILED, // not renamed; removed where it is as far as that goes
};
// Renames the entry name of the directory dirFd, which only trusted users
// can write, to a fresh ".NAME.XXXXXX" there (into aside), which succeeds
// whatever the entry is, and removes it as far as RemoveTreeAt goes.
AsideOutcome MoveAsideAndRemove(int dirFd, const char *name, char *aside, size_t size);

// Makes a fresh ".NAME.XXXXXX" regular file (mode) in the judged directory
// dirFd, its name into tmp: the descriptor, or -1.
int MakeTempAt(int dirFd, const char *name, char *tmp, size_t size, mode_t mode);

// renameat between two judged directories; the name the rename replaces
// must be ours and no directory (ReplaceableAt).
int RenameJudged(int fromFd, const char *from, int toFd, const char *to);
// Whether the entry name of the judged directory dirFd may be replaced
// by a rename or removed to make way: missing, or a file, link or other
// non-directory of ours. A directory, or another user's entry, is moved
// aside first (MoveAsideAndRemove) by the caller that says so.
bool ReplaceableAt(int dirFd, const char *name);
// linkat of the entry itself (a link is never followed) between judged
// directories.
int LinkJudged(int fromFd, const char *from, int toFd, const char *to);
// symlinkat into the judged directory.
int SymlinkJudged(const char *target, int dirFd, const char *name);
// unlinkat of a name that is no directory in the judged directory.
int UnlinkJudged(int dirFd, const char *name);
// mkdirat through the judged directory's descriptor.
int MakeDirAt(int dirFd, const char *name, mode_t mode);

// A dry run looks with the same walk and rule as a run, and changes
// nothing: with on, every action above that would make, rename, link,
// remove or change a name fails with EROFS before it is taken.
void SetLookOnly(bool on);
// Makes a directory (mode 0700) in the judged directory dirFd under name,
// whose last six characters "XXXXXX" it fills in as mkdtemp does: 0, or -1.
int MakeTempDirAt(int dirFd, char *name);
