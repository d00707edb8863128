#include "common/trust.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fdio.h"
#include "common/steps.h"
#include "common/strbuf.h"

bool OwnedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool OthersCanWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whoever owns a directory can change it, and in one that others can write
// without the sticky bit anyone can rename any entry, so both would let
// another user swap what a later lookup of a name in it finds.
const char *DirDistrust(const struct stat &dir, char *why, size_t size)
{
    if (!OwnedByUs(dir)) {
        snprintf(why, size, "belongs to uid %u", static_cast<unsigned>(dir.st_uid));
        return why;
    }
    if (OthersCanWrite(dir) && (dir.st_mode & S_ISVTX) == 0)
        return "is writable by group or others and not sticky";
    return nullptr;
}

const char *FileDistrust(const struct stat &st, char *why, size_t size, bool privateFile, bool dirOpen)
{
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (!OwnedByUs(st)) {
        snprintf(why, size, "belongs to uid %u", static_cast<unsigned>(st.st_uid));
        return why;
    }
    // Kernels before 3.6 let anyone hard-link any file into a directory
    // they can write: there a second name may be another user's choice. In
    // a directory only trusted users could ever write, nobody else put the
    // name there, and more names elsewhere change nothing about the file.
    if (dirOpen && st.st_nlink != 1)
        return "has more than one link";
    // Whoever may write it may have it open still, from the time it could.
    if (OthersCanWrite(st))
        return "is writable by group or others";
    if (privateFile && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return "is readable by group or others";
    return nullptr;
}

int OpenDirJudged(int at, const char *path, struct stat *st)
{
    int fd = OpenAtRetry(at, path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

namespace {

// As the kernel's own limit on the links one path name may pass through.
constexpr int kMaxLinks = 40;

int OpenDirAt(int at, const char *name) { return OpenAtRetry(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

int Refuse(TrustWalkState *w, const char *why)
{
    (void)BoundedCopy(w->why, sizeof w->why, why);
    return WALK_REFUSED;
}

// The name of the directory reached so far, for the log lines only: every
// decision is made on descriptors.
void EnterName(char *where, size_t size, const char *name)
{
    const char *parts[] = {where, strcmp(where, "/") == 0 ? "" : "/", name};
    if (BoundedConcat(where, size, parts, 3) != 0)
        (void)BoundedCopy(where, size, "(a long path)");
}

void LeaveName(char *where)
{
    char *slash = strrchr(where, '/');
    if (slash == where)
        where[1] = '\0';
    else if (slash)
        *slash = '\0';
}

// An absolute path, or a link's absolute target, starts the walk again at
// the root, which must be trusted like every directory below it.
int StartAtRoot(TrustWalkState *w)
{
    char why[64];
    w->cur.Reset(OpenDirAt(AT_FDCWD, "/"));
    (void)BoundedCopy(w->where, sizeof w->where, "/");
    if (w->cur.Get() < 0 || fstat(w->cur.Get(), &w->curSt) != 0)
        return Refuse(w, "cannot be opened");
    if (const char *bad = DirDistrust(w->curSt, why, sizeof why))
        return Refuse(w, bad);
    return kGoOn;
}

// Takes the next component of the rest into name: kGoOn, 0 at the end,
// WALK_REFUSED when it is too long.
int NextComponent(TrustWalkState *w, char (&name)[NAME_MAX + 1])
{
    while (w->rest[w->at] == '/')
        w->at++;
    if (w->rest[w->at] == '\0')
        return 0;
    size_t len = strcspn(w->rest + w->at, "/");
    if (len > NAME_MAX)
        return Refuse(w, "holds a name that is too long");
    memcpy(name, w->rest + w->at, len);
    name[len] = '\0';
    w->at += len;
    return kGoOn;
}

bool AtLastComponent(const TrustWalkState *w)
{
    size_t i = w->at;
    while (w->rest[i] == '/')
        i++;
    return w->rest[i] == '\0';
}

// A missing or unopenable component below a directory that only trusted
// users can change: nobody else can create it meanwhile. Where others can
// write, they could.
int Missing(TrustWalkState *w, const char *what, int err)
{
    if (!OthersCanWrite(w->curSt))
        return WALK_MISSING;
    char why[64];
    snprintf(why, sizeof why, "%s (error %d) in a directory others can write", what, err);
    return Refuse(w, why);
}

// The component name of the walk is the symbolic link st: its target goes
// in front of the rest.
int FollowLink(TrustWalkState *w, const char *name, const struct stat &st)
{
    char why[64];
    // Whoever made a link chose its target, maybe while the directory was
    // open to them and before it was closed: only root's links and ours
    // are followed, wherever they lie.
    if (!OwnedByUs(st)) {
        EnterName(w->where, sizeof w->where, name);
        snprintf(why, sizeof why, OthersCanWrite(w->curSt) ? "is a symbolic link of uid %u in a directory others can write"
                                                           : "is a symbolic link of uid %u",
                 static_cast<unsigned>(st.st_uid));
        return Refuse(w, why);
    }
    if (++w->links > kMaxLinks)
        return Refuse(w, "passes through too many symbolic links");
    char target[PATH_MAX];
    ssize_t n = readlinkat(w->cur.Get(), name, target, sizeof target - 1);
    if (n < 0) {
        EnterName(w->where, sizeof w->where, name);
        return Refuse(w, "is a symbolic link that cannot be read");
    }
    target[n] = '\0';
    char joined[sizeof w->rest];
    const char *parts[] = {target, "/", w->rest + w->at};
    if (BoundedConcat(joined, sizeof joined, parts, 3) != 0) {
        (void)BoundedCopy(w->where, sizeof w->where, w->path);
        return Refuse(w, "is too long");
    }
    memcpy(w->rest, joined, strlen(joined) + 1);
    w->at = 0;
    if (target[0] == '/')
        return StartAtRoot(w);
    return kGoOn;
}

// Steps into the directory name, which must be trusted like every one
// above it.
int EnterDir(TrustWalkState *w, const char *name, int to)
{
    char why[64];
    int next = OpenDirAt(w->cur.Get(), name);
    int openErr = errno;
    if (strcmp(name, "..") == 0)
        LeaveName(w->where);
    else
        EnterName(w->where, sizeof w->where, name);
    if (next < 0)
        return Missing(w, "cannot be opened", openErr);
    w->cur.Reset(next);
    if (fstat(w->cur.Get(), &w->curSt) != 0)
        return Refuse(w, "cannot be examined");
    if (to == WALK_TO_SEARCH && AtLastComponent(w))
        return kGoOn; // judged by the caller, name by name
    if (const char *bad = DirDistrust(w->curSt, why, sizeof why))
        return Refuse(w, bad);
    return kGoOn;
}

// One component of the walk: kGoOn, or the walk's result.
int WalkComponent(TrustWalkState *w, int to)
{
    char name[NAME_MAX + 1];
    int r = NextComponent(w, name);
    if (r == 0 && to == WALK_TO_FILE) {
        // The path ended on a directory.
        return Refuse(w, "is not a regular file");
    }
    if (r != kGoOn)
        return r;
    if (strcmp(name, ".") == 0)
        return kGoOn;
    struct stat st;
    if (fstatat(w->cur.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (!OthersCanWrite(w->curSt))
            return WALK_MISSING;
        EnterName(w->where, sizeof w->where, name);
        return Missing(w, "cannot be examined", err);
    }
    if (S_ISLNK(st.st_mode))
        return FollowLink(w, name, st);
    if (to == WALK_TO_FILE && AtLastComponent(w) && !S_ISDIR(st.st_mode)) {
        EnterName(w->where, sizeof w->where, name);
        char why[64];
        if (const char *bad = FileDistrust(st, why, sizeof why, false, OthersCanWrite(w->curSt)))
            return Refuse(w, bad);
        w->fileSt = st;
        return WALK_TRUSTED;
    }
    return EnterDir(w, name, to);
}

} // namespace

int TrustWalk(TrustWalkState *w, const char *path, int to)
{
    w->path = path;
    w->at = 0;
    w->links = 0;
    w->why[0] = '\0';
    if (BoundedCopy(w->rest, sizeof w->rest, path) != 0) {
        (void)BoundedCopy(w->where, sizeof w->where, path);
        return Refuse(w, "is too long");
    }
    if (w->rest[0] == '/' && StartAtRoot(w) != kGoOn)
        return WALK_REFUSED;
    int r;
    while ((r = WalkComponent(w, to)) == kGoOn) {
    }
    return r == 0 ? WALK_TRUSTED : r;
}

bool TrustedFilePath(const char *path, TrustWalkState *why)
{
    TrustWalkState own;
    TrustWalkState *w = why ? why : &own;
    if (path[0] != '/') {
        (void)Refuse(w, "is not an absolute path");
        return false;
    }
    return TrustWalk(w, path, WALK_TO_FILE) == WALK_TRUSTED;
}

namespace {

// Deeper than anything the launcher itself makes; an attacker's tree can
// be deeper than any bound (than the descriptor limit, too), so what lies
// below is left where it is.
constexpr int kMaxDepth = 8;

void EmptyDir(int dirFd, int depth)
{
    DIR *d = fdopendir(dirFd);
    if (!d) {
        (void)close(dirFd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth)
                continue;
            int sub = OpenAtRetry(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            EmptyDir(sub, depth + 1);
            (void)unlinkat(dirfd(d), n, AT_REMOVEDIR);
        } else {
            (void)unlinkat(dirfd(d), n, 0);
        }
    }
    (void)closedir(d);
}

} // namespace

void EmptyDirAt(int dirFd) { EmptyDir(dirFd, 0); }

int RemoveTreeAt(int dirFd, const char *name)
{
    if (unlinkat(dirFd, name, 0) == 0)
        return 0;
    int sub = OpenAtRetry(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return -1;
    EmptyDir(sub, 0);
    return unlinkat(dirFd, name, AT_REMOVEDIR);
}

int MoveAsideAndRemove(int dirFd, const char *name, char *aside, size_t size)
{
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static unsigned counter;
    aside[0] = '\0';
    struct stat st;
    unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761u;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        seed ^= static_cast<unsigned long>(st.st_ino) * 40503u;
    // The directory is closed to others: a name found free stays free
    // until the rename, which nobody else can race.
    for (int tries = 0; tries < 100; tries++) {
        unsigned long v = seed + 7919u * ++counter;
        char suffix[7];
        for (int i = 0; i < 6; i++) {
            suffix[i] = kChars[v % (sizeof kChars - 1)];
            v = v / (sizeof kChars - 1) + 131u * static_cast<unsigned long>(i + counter);
        }
        suffix[6] = '\0';
        const char *parts[] = {".", name, ".", suffix};
        if (BoundedConcat(aside, size, parts, 4) != 0)
            break;
        if (fstatat(dirFd, aside, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        if (renameat(dirFd, name, dirFd, aside) != 0)
            break;
        return RemoveTreeAt(dirFd, aside) == 0 ? 0 : 1;
    }
    aside[0] = '\0';
    (void)RemoveTreeAt(dirFd, name);
    return -1;
}
