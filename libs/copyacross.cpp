// The move of an installed library into place, across file systems when
// the work directory is on one of its own: a copy beside the destination,
// renamed over it, and the leftovers of a copy that was stopped.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/floor.h"
#include "log/log.h"
#include "common/fdio.h"
#include "common/pendingfile.h"
#include "common/strbuf.h"
#include "common/uniquefd.h"
#include "libs/copyacross.h"

namespace {

constexpr size_t kPathSize = LIB_PATH_MAX + 1;

int CopyContents(int in, int out, const LibHooks *hooks)
{
    int (*copyWrite)(int, const void *, size_t) = hooks->copyWrite ? hooks->copyWrite : WriteAll;
    char buf[65536];
    for (;;) {
        ssize_t r = ReadRetry(in, buf, sizeof buf);
        if (r < 0)
            return -1;
        if (r == 0)
            return 0;
        if (copyWrite(out, buf, static_cast<size_t>(r)) != 0)
            return -1;
    }
}

// rename() cannot cross file systems, and /tmp is often a tmpfs of its own.
// The library is then copied into a temporary file beside the destination
// and renamed over it, so that the destination is at every moment either
// the old file or the whole new one: a half-written libc-style library at a
// path the loader uses would break every program started meanwhile.
int CopyAcross(const char *src, const char *dst, const LibHooks *hooks)
{
    // dst always holds a "/": it is a path whose last component was taken.
    char dir[kPathSize];
    if (DirectoryPart(dst, dir, sizeof dir) != 0)
        return -1;
    const char *name = dst + strlen(dir) + 1;
    // The temporary name is ours, not one of the paths the tables give, so
    // it may be longer than they can be: "/." and ".XXXXXX" more.
    char tmp[kPathSize + 9];
    const char *parts[] = {dir, "/.", name, ".XXXXXX"};
    if (BoundedConcat(tmp, sizeof tmp, parts, 4) != 0) {
        LogFPrintf("Path too long, skipped: %s/.%s.XXXXXX\n", dir, name);
        return -1;
    }

    UniqueFd in(OpenRetry(src, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (in.Get() < 0)
        return -1;
    struct stat st;
    if (fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    // Until the rename, every way out removes the copy (keeping errno).
    PendingFile out;
    int fd = mkostemp(tmp, O_CLOEXEC);
    if (fd < 0 || out.Adopt(fd, tmp) != 0)
        return -1;
    // Never writable by others, not even for the moment before the
    // installed file is made root's.
    if (fchmod(out.Fd(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0 || CopyContents(in.Get(), out.Fd(), hooks) != 0 ||
        fsync(out.Fd()) != 0 || out.Close() != 0 || rename(tmp, dst) != 0)
        return -1;
    out.Commit();
    in.Reset();
    // The library is in place; a source that cannot be removed only leaves
    // a stray copy in /tmp.
    (void)unlink(src);
    return 0;
}

} // namespace

// A run stopped during a copy across file systems (killed, power lost)
// leaves its temporary file ".NAME.XXXXXX" beside the destination. Nobody
// else removes it, so the next installation of that library does, before
// it makes its own. Only our own regular files are taken: the directory is
// read and the names are removed through its descriptor, so a link planted
// under such a name is left alone.
void RemoveLeftoverCopies(const char *dst)
{
    char dir[kPathSize];
    if (DirectoryPart(dst, dir, sizeof dir) != 0)
        return;
    const char *name = dst + strlen(dir) + 1;
    size_t nameLen = strlen(name);

    UniqueFd dirFd(OpenRetry(dir[0] ? dir : "/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dirFd.Get() < 0)
        return;
    DIR *d = fdopendir(dirFd.Get());
    if (!d)
        return;
    // The stream owns the descriptor now.
    const int dfd = dirFd.Release();
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        // "." NAME "." and the six characters mkostemp put in.
        if (n[0] != '.' || strncmp(n + 1, name, nameLen) != 0 || n[1 + nameLen] != '.' ||
            strlen(n + 2 + nameLen) != 6)
            continue;
        struct stat st;
        if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (unlinkat(dfd, n, 0) == 0)
            LogFPrintf("removed leftover copy %s/%s\n", dir, n);
    }
    (void)closedir(d);
}

int MoveFile(const char *src, const char *dst, const LibHooks *hooks)
{
    if (rename(src, dst) == 0)
        return 0;
    if (errno != EXDEV)
        return -1;
    return CopyAcross(src, dst, hooks);
}
