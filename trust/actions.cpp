// The actions on a name of the host, each through the descriptor of a
// directory the walk judged (trust/trust.h): the only calls of the
// launcher's room that open, make, rename, link or remove a name for a run.
#include "log/result.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "common/fdio.h"
#include "common/strbuf.h"
#include "common/uniquedir.h"
#include "trust/trust.h"

namespace {

bool lookOnly = false;

// Whether this process only looks (SetLookOnly): then every action that
// would change a name fails with EROFS before it is taken.
bool LookOnly()
{
    if (lookOnly)
        errno = EROFS;
    return lookOnly;
}

constexpr char kNameChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Six characters of a fresh name from seed and the caller's counter,
// another on every call, so that a name found taken is followed by a new
// one; out gets no NUL.
void FillSuffix(char *out, unsigned long seed, unsigned *counter)
{
    unsigned long v = seed + 7919u * ++*counter;
    for (unsigned i = 0; i < 6; i++) {
        out[i] = kNameChars[v % (sizeof kNameChars - 1)];
        v = v / (sizeof kNameChars - 1) + 131u * static_cast<unsigned long>(i + *counter);
    }
}

// Deeper than anything the launcher itself makes; an attacker's tree can
// be deeper than any bound (than the descriptor limit, too), so what lies
// below is left where it is.
constexpr int kMaxDepth = 8;

void EmptyDir(int dirFd, int depth)
{
    UniqueDir d(fdopendir(dirFd));
    if (!d.Get()) {
        (void)close(dirFd);
        return;
    }
    while (struct dirent *e = readdir(d.Get())) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d.Get()), n, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth)
                continue;
            int sub = OpenDirAt(dirfd(d.Get()), n);
            if (sub < 0)
                continue;
            EmptyDir(sub, depth + 1);
            (void)unlinkat(dirfd(d.Get()), n, AT_REMOVEDIR);
        } else {
            (void)unlinkat(dirfd(d.Get()), n, 0);
        }
    }
}

} // namespace

void SetLookOnly(bool on) { lookOnly = on; }

void EmptyDirAt(int dirFd)
{
    if (LookOnly()) {
        (void)close(dirFd);
        return;
    }
    EmptyDir(dirFd, 0);
}

int RemoveTreeAt(int dirFd, const char *name)
{
    if (LookOnly())
        return -1;
    if (unlinkat(dirFd, name, 0) == 0)
        return 0;
    int sub = OpenDirAt(dirFd, name);
    if (sub < 0)
        return -1;
    EmptyDir(sub, 0);
    return unlinkat(dirFd, name, AT_REMOVEDIR);
}

AsideOutcome MoveAsideAndRemove(int dirFd, const char *name, char *aside, size_t size)
{
    static unsigned counter;
    aside[0] = '\0';
    if (LookOnly())
        return ASIDE_FAILED;
    struct stat st;
    unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761u;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0)
        seed ^= static_cast<unsigned long>(st.st_ino) * 40503u;
    // The directory is closed to others: a name found free stays free
    // until the rename, which nobody else can race.
    for (int tries = 0; tries < 100; tries++) {
        char suffix[7] = "";
        FillSuffix(suffix, seed, &counter);
        const char *parts[] = {".", name, ".", suffix};
        if (BoundedConcat(aside, size, parts, 4) != 0)
            break;
        if (fstatat(dirFd, aside, &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT)
            continue;
        if (renameat(dirFd, name, dirFd, aside) != 0)
            break;
        return RemoveTreeAt(dirFd, aside) == 0 ? ASIDE_GONE : ASIDE_STAYS;
    }
    aside[0] = '\0';
    (void)RemoveTreeAt(dirFd, name);
    return ASIDE_FAILED;
}

namespace {


// Reads exactly size bytes from fd before deadline (poll, milliseconds
// left); 0, or -1 (ETIMEDOUT when the time ran out).
int ReadWithin(int fd, void *buf, size_t size, int millis)
{
    size_t got = 0;
    while (got < size) {
        struct pollfd p = {fd, POLLIN, 0};
        const int r = poll(&p, 1, millis);
        if (r < 0 && errno == EINTR)
            continue;
        if (r == 0) {
            errno = ETIMEDOUT;
            return -1;
        }
        if (r < 0)
            return -1;
        const ssize_t n = ReadRetry(fd, static_cast<char *>(buf) + got, size - got);
        if (n <= 0) {
            errno = EIO;
            return -1;
        }
        got += static_cast<size_t>(n);
    }
    return 0;
}

} // namespace

int LookAt(int dirFd, const struct stat &dirSt, const char *name, struct stat *st, int seconds)
{
    // Where only trusted users can write, nothing there can be a mount
    // that another user made: the look is the kernel's own.
    if (!OthersCanWrite(dirSt))
        return fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW);
    // Elsewhere the name may be another user's FUSE mount that never
    // answers. The look is made by a child, which is killed when it has
    // not answered in time: the name then counts as one that cannot be
    // examined, and the run goes on.
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    (void)fcntl(pipeFds[0], F_SETFD, FD_CLOEXEC);
    (void)fcntl(pipeFds[1], F_SETFD, FD_CLOEXEC);
    const pid_t pid = fork();
    if (pid == 0) {
        (void)close(pipeFds[0]);
        struct {
            int rc;
            int err;
            struct stat st;
        } answer = {};
        answer.rc = fstatat(dirFd, name, &answer.st, AT_SYMLINK_NOFOLLOW);
        answer.err = errno;
        (void)WriteAll(pipeFds[1], &answer, sizeof answer);
        _exit(0);
    }
    (void)close(pipeFds[1]);
    if (pid < 0) {
        (void)close(pipeFds[0]);
        return -1;
    }
    struct {
        int rc;
        int err;
        struct stat st;
    } answer = {};
    const int r = ReadWithin(pipeFds[0], &answer, sizeof answer, seconds * 1000);
    const int readErr = errno;
    (void)close(pipeFds[0]);
    if (r != 0)
        (void)kill(pid, SIGKILL);
    int status;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (r != 0) {
        errno = readErr;
        return -1;
    }
    if (answer.rc != 0) {
        errno = answer.err;
        return -1;
    }
    *st = answer.st;
    return 0;
}

int OpenAtJudged(int dirFd, const char *name, int flags, mode_t mode)
{
    return OpenAtRetry(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

int CloseDirAt(int dirFd, const struct stat &dirSt)
{
    if (!OthersCanWrite(dirSt))
        return 0;
    if (LookOnly())
        return -1;
    return fchmod(dirFd, 0755);
}

int MakeFileRootsOnly(int fd, unsigned flags)
{
    if (LookOnly())
        return -1;
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    if (!S_ISREG(st.st_mode)) {
        errno = EINVAL;
        return -1;
    }
    // Only where others can write (or could) does a second name mean that
    // someone linked another file in the member's place; in a directory
    // only root can write, a name made elsewhere (a hard link into
    // /var/tmp on a 2.6 kernel) changes nothing about the file.
    if ((flags & TRUST_DIR_OPEN) != 0 && st.st_nlink != 1) {
        errno = EMLINK;
        return -1;
    }
    // Only root can give a file to root; a run as anyone else installs
    // into places of its own, where its own files are what it wants.
    if (geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0) && fchown(fd, 0, 0) != 0)
        return -1;
    const mode_t wanted = st.st_mode & 0755;
    if ((st.st_mode & 07777) != wanted && fchmod(fd, wanted) != 0)
        return -1;
    return 0;
}

int MakeTempAt(int dirFd, const char *name, char *tmp, size_t size, mode_t mode)
{
    static unsigned counter;
    if (LookOnly())
        return -1;
    unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761u;
    for (int tries = 0; tries < 100; tries++) {
        char suffix[7] = "";
        FillSuffix(suffix, seed, &counter);
        const char *parts[] = {".", name, ".", suffix};
        if (BoundedConcat(tmp, size, parts, 4) != 0)
            return -1;
        const int fd = OpenAtRetry(dirFd, tmp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
        if (fd >= 0 || errno != EEXIST)
            return fd;
    }
    errno = EEXIST;
    return -1;
}

bool ReplaceableAt(int dirFd, const char *name)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT;
    return !S_ISDIR(st.st_mode) && OwnedByUs(st);
}

int RenameJudged(int fromFd, const char *from, int toFd, const char *to)
{
    if (LookOnly())
        return -1;
    if (!ReplaceableAt(toFd, to)) {
        errno = EEXIST;
        return -1;
    }
    return renameat(fromFd, from, toFd, to);
}

int LinkJudged(int fromFd, const char *from, int toFd, const char *to)
{
    return LookOnly() ? -1 : linkat(fromFd, from, toFd, to, 0);
}

int SymlinkJudged(const char *target, int dirFd, const char *name)
{
    return LookOnly() ? -1 : symlinkat(target, dirFd, name);
}

int UnlinkJudged(int dirFd, const char *name) { return LookOnly() ? -1 : unlinkat(dirFd, name, 0); }

int MakeDirAt(int dirFd, const char *name, mode_t mode) { return LookOnly() ? -1 : mkdirat(dirFd, name, mode); }

int MakeTempDirAt(int dirFd, char *name)
{
    static unsigned counter;
    if (LookOnly())
        return -1;
    const size_t len = strlen(name);
    if (len < 6 || strcmp(name + len - 6, "XXXXXX") != 0) {
        errno = EINVAL;
        return -1;
    }
    unsigned long seed = static_cast<unsigned long>(getpid()) * 2654435761u ^ static_cast<unsigned long>(time(nullptr));
    for (int tries = 0; tries < 100; tries++) {
        FillSuffix(name + len - 6, seed, &counter);
        if (mkdirat(dirFd, name, 0700) == 0)
            return 0;
        if (errno != EEXIST)
            return -1;
    }
    errno = EEXIST;
    return -1;
}
