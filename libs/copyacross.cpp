// The move of an installed library into place, across file systems when
// the work directory is on one of its own: a copy beside the destination,
// renamed over it, and the leftovers of a copy that was stopped. Every
// name is reached through a directory the rule's walk judged.
#include "log/result.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "log/log.h"
#include "common/fdio.h"
#include "common/uniquedir.h"
#include "common/uniquefd.h"
#include "trust/trust.h"
#include "libs/copyacross.h"

namespace {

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
int CopyAcross(int srcDir, const char *src, int dstDir, const char *dst, const LibHooks *hooks)
{
    UniqueFd in(OpenAtJudged(srcDir, src, O_RDONLY));
    if (in.Get() < 0)
        return -1;
    struct stat st;
    if (fstat(in.Get(), &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    char tmp[NAME_MAX + 1];
    // Never writable by others, not even for the moment before the
    // installed file is made root's.
    UniqueFd out(MakeTempAt(dstDir, dst, tmp, sizeof tmp, st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)));
    if (out.Get() < 0)
        return -1;
    // Until the rename, every way out removes the copy (keeping errno).
    if (fchmod(out.Get(), st.st_mode & 07777 & ~(S_IWGRP | S_IWOTH)) != 0 || CopyContents(in.Get(), out.Get(), hooks) != 0 ||
        fsync(out.Get()) != 0 || close(out.Release()) != 0 || RenameJudged(dstDir, tmp, dstDir, dst) != 0) {
        const int err = errno;
        (void)UnlinkJudged(dstDir, tmp);
        errno = err;
        return -1;
    }
    in.Reset();
    // The library is in place; a source that cannot be removed only leaves
    // a stray copy in the work directory.
    (void)UnlinkJudged(srcDir, src);
    return 0;
}

} // namespace

// A run stopped during a copy across file systems (killed, power lost)
// leaves its temporary file ".NAME.XXXXXX" beside the destination. Nobody
// else removes it, so the next installation of that library does, before
// it makes its own. Only our own regular files are taken: the directory is
// read and the names are removed through its descriptor, so a link planted
// under such a name is left alone.
void RemoveLeftoverCopies(int dirFd, const char *dir, const char *name)
{
    size_t nameLen = strlen(name);
    UniqueFd copy(DupCloseOnExec(dirFd));
    if (copy.Get() < 0)
        return;
    UniqueDir d(fdopendir(copy.Get()));
    if (!d.Get())
        return;
    // The stream owns the descriptor now.
    const int dfd = copy.Release();
    while (struct dirent *e = readdir(d.Get())) {
        const char *n = e->d_name;
        // "." NAME "." and the six characters of the temporary name.
        if (n[0] != '.' || strncmp(n + 1, name, nameLen) != 0 || n[1 + nameLen] != '.' ||
            strlen(n + 2 + nameLen) != 6)
            continue;
        struct stat st;
        if (fstatat(dfd, n, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
            continue;
        if (UnlinkJudged(dfd, n) == 0)
            LogFPrintf("removed leftover copy %s/%s\n", strcmp(dir, "/") == 0 ? "" : dir, n);
    }
}

int MoveFile(int srcDir, const char *src, int dstDir, const char *dst, const LibHooks *hooks)
{
    if (RenameJudged(srcDir, src, dstDir, dst) == 0)
        return 0;
    if (errno != EXDEV)
        return -1;
    return CopyAcross(srcDir, src, dstDir, dst, hooks);
}
