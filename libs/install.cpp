// Installation of the libraries that discovery left missing: each one is
// taken out of the library archive into a working directory (/tmp, or the
// launcher's run directory), moved to its place, given its
// link path as a symbolic link and handed to ldconfig. A failing step is
// logged and the work goes on; only a failed extraction skips a library.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "log/log.h"
#include "common/cmdline.h"
#include "common/fdio.h"
#include "common/pendingfile.h"
#include "common/strbuf.h"
#include "common/trust.h"
#include "common/uniquefd.h"
#include "libs.h"

namespace {

constexpr size_t kPathSize = LIB_PATH_MAX + 1;

bool IsFound(const _LIB_FILES_INFO_ *record) { return (record->status & LIB_STATUS_FOUND) != 0; }

bool TooLong(const char *path) { return strlen(path) > static_cast<size_t>(LIB_PATH_MAX); }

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
    const char *slash = strrchr(dst, '/');
    if (!slash)
        return -1;
    char dir[kPathSize];
    size_t dirLen = static_cast<size_t>(slash - dst);
    if (dirLen >= sizeof dir)
        return -1;
    memcpy(dir, dst, dirLen);
    dir[dirLen] = '\0';
    // The temporary name is ours, not one of the paths the tables give, so
    // it may be longer than they can be: "/." and ".XXXXXX" more.
    char tmp[kPathSize + 9];
    const char *parts[] = {dir, "/.", slash + 1, ".XXXXXX"};
    if (BoundedConcat(tmp, sizeof tmp, parts, 4) != 0) {
        LogFPrintf("Path too long, skipped: %s/.%s.XXXXXX\n", dir, slash + 1);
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

// A run stopped during a copy across file systems (killed, power lost)
// leaves its temporary file ".NAME.XXXXXX" beside the destination. Nobody
// else removes it, so the next installation of that library does, before
// it makes its own. Only our own regular files are taken: the directory is
// read and the names are removed through its descriptor, so a link planted
// under such a name is left alone.
void RemoveLeftoverCopies(const char *dst)
{
    const char *slash = strrchr(dst, '/');
    if (!slash)
        return;
    char dir[kPathSize];
    size_t dirLen = static_cast<size_t>(slash - dst);
    if (dirLen >= sizeof dir)
        return;
    memcpy(dir, dst, dirLen);
    dir[dirLen] = '\0';
    const char *name = slash + 1;
    size_t nameLen = strlen(name);

    UniqueFd dirFd(OpenRetry(dirLen ? dir : "/", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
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

// tar run as root gives each member the owner and mode the archive says,
// and a library that another user may rewrite is that user's code in every
// program that loads it. So the installed file becomes root's and writable
// by root only (set-id bits have no place on a library), through a
// descriptor that refuses a symbolic link: 0, or -1 with errno set.
int MakeRootsOnly(const char *path)
{
    UniqueFd file(OpenRetry(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    const int fd = file.Get();
    if (fd < 0)
        return -1;
    struct stat st;
    int rc = fstat(fd, &st);
    if (rc == 0 && !S_ISREG(st.st_mode)) {
        errno = EINVAL;
        rc = -1;
    }
    // A member just taken out of the archive has one name; a second one
    // means someone linked another file in its place.
    if (rc == 0 && st.st_nlink != 1) {
        errno = EMLINK;
        rc = -1;
    }
    // Only root can give a file to root; a run as anyone else installs
    // into places of its own, where its own files are what it wants.
    if (rc == 0 && geteuid() == 0 && (st.st_uid != 0 || st.st_gid != 0))
        rc = fchown(fd, 0, 0);
    mode_t wanted = st.st_mode & 0755;
    if (rc == 0 && (st.st_mode & 07777) != wanted)
        rc = fchmod(fd, wanted);
    return rc;
}

// In the library's own directory, now closed to others: a name of another
// user's where ldconfig puts the soname link (planted while the directory
// was open) is removed, since ldconfig leaves a file there as it is and the
// loader would find it first wherever that directory is on its path.
void RemoveForeignSoname(int dirFd, const char *dir, const char *soname)
{
    struct stat st;
    if (!soname || fstatat(dirFd, soname, &st, AT_SYMLINK_NOFOLLOW) != 0 || OwnedByUs(st) || S_ISDIR(st.st_mode))
        return;
    if (unlinkat(dirFd, soname, 0) == 0)
        LogFPrintf("%s/%s belongs to uid %u; removed\n", dir, soname, static_cast<unsigned>(st.st_uid));
}

// In a library directory of root's, trusted now: whatever another user
// put at the name of the next directory down (their own directory with
// their own library, while it was open, closed by whichever run) is moved aside
// and removed, and the directory made anew, so that the library can be
// installed. 0, or -1 with a log line.
int ReplaceForeignDir(int dirFd, const char *where, const char *name)
{
    struct stat st;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || (S_ISDIR(st.st_mode) && OwnedByUs(st)))
        return 0; // missing (MakePathAccessable failed: opening says so), or ours
    char why[64];
    const char *bad = S_ISDIR(st.st_mode) ? DirDistrust(st, why, sizeof why) : "is not a directory";
    char aside[NAME_MAX + 1];
    const int gone = MoveAsideAndRemove(dirFd, name, aside, sizeof aside);
    if (gone < 0) {
        LogFPrintf("err: library directory %s %s and cannot be moved aside\n", where, bad);
        return -1;
    }
    if (mkdirat(dirFd, name, 0755) != 0) {
        LogFPrintf("err: library directory %s %s and cannot be made anew, error %d\n", where, bad, errno);
        return -1;
    }
    if (gone == 0)
        LogFPrintf("library directory %s %s; removed and made anew\n", where, bad);
    else
        LogFPrintf("library directory %s %s; moved aside as %s, which cannot be removed whole, and made anew\n",
                   where, bad, aside);
    return 0;
}

// The directories a library is installed into, each judged by the rule of
// common/trust.h from the root down, through descriptors: one of another
// user's means the library is not installed there; a library directory
// of root's (/usr/lib and below) that others can write (an earlier umask,
// or one the run made) is made 0755, as the product directory is. 0, or
// -1 with a log line.
int TrustLibraryDirs(const char *dst, const char *soname)
{
    struct stat st;
    UniqueFd dir(OpenDirJudged(AT_FDCWD, "/", &st));
    if (dir.Get() < 0)
        return -1;
    char where[kPathSize] = "";
    const char *p = dst;
    for (int depth = 0;; depth++) {
        const char *shown = where[0] ? where : "/";
        char why[64];
        const char *bad = DirDistrust(st, why, sizeof why);
        if (depth < 2 || !OwnedByUs(st)) {
            // "/" and the directory below it ("/usr") are the host's own:
            // judged, never changed; another user's directory anywhere
            // on the way could be changed back at any time.
            if (bad) {
                LogFPrintf("err: library directory %s %s; %s not installed\n", shown, bad, dst);
                return -1;
            }
        } else if (OthersCanWrite(st)) {
            if (fchmod(dir.Get(), 0755) != 0) {
                LogFPrintf("err: library directory %s is writable by others, error %d; %s not installed\n", shown,
                           errno, dst);
                return -1;
            }
            LogFPrintf("library directory %s was writable by others (mode %04o); made 0755\n", shown,
                       static_cast<unsigned>(st.st_mode & 07777));
        }
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        if (!end) {
            // The last component is the file itself.
            RemoveForeignSoname(dir.Get(), where[0] ? where : "/", soname);
            return 0;
        }
        const size_t len = static_cast<size_t>(end - p);
        char name[kPathSize];
        if (len >= sizeof name || strlen(where) + 1 + len >= sizeof where)
            return -1;
        memcpy(name, p, len);
        name[len] = '\0';
        strcat(where, "/");
        strcat(where, name);
        // Inside a library directory of root's that is trusted now
        // (closed here, by the search, or by any earlier run), whatever
        // another user left at the next name (while it was open) goes.
        if (depth >= 2 && OwnedByUs(st)) {
            if (ReplaceForeignDir(dir.Get(), where, name) != 0)
                return -1;
            // Below a directory made anew nothing is left: made here, in
            // the directory just judged, as MakePathAccessable would.
            if (mkdirat(dir.Get(), name, 0755) != 0 && errno != EEXIST) {
                LogFPrintf("err: library directory %s cannot be made, error %d; %s not installed\n", where, errno, dst);
                return -1;
            }
        }
        UniqueFd next(OpenDirJudged(dir.Get(), name, &st));
        if (next.Get() < 0) {
            LogFPrintf("err: library directory %s cannot be opened, error %d; %s not installed\n", where, errno, dst);
            return -1;
        }
        dir = std::move(next);
        p = end;
    }
}

// The library is not installed: its link path must not go on leading
// into a place the rule does not trust (a directory another user swapped
// in), where the loader would take whatever they put. Removed, it is a
// library missing, which the run's closing line counts.
void RemoveUntrustedLinkPath(const char *linkPath)
{
    struct stat st;
    if (lstat(linkPath, &st) != 0)
        return;
    TrustWalkState w;
    if (TrustWalk(&w, linkPath, WALK_TO_FILE) != WALK_REFUSED)
        return;
    if (unlink(linkPath) == 0)
        LogFPrintf("%s leads to %s, which %s; removed\n", linkPath, w.where, w.why);
}

int MoveFile(const char *src, const char *dst, const LibHooks *hooks)
{
    if (rename(src, dst) == 0)
        return 0;
    if (errno != EXDEV)
        return -1;
    return CopyAcross(src, dst, hooks);
}

// Runs cmd with its standard output appended to the installation log. The
// stream is closed first, so everything logged so far is in the file ahead
// of the command's output; the next line reopens it.
int RunIntoLog(CommandLine *cmd)
{
    CmdAppendOutputTo(cmd, LogFileName);
    (void)CloseLogFile();
    return CmdRun(cmd);
}

int RunExtraction(const char *archivePath, const char *workDir, const char *member)
{
    CommandLine cmd;
    CmdStart(&cmd);
    CmdWord(&cmd, "tar");
    CmdWord(&cmd, "-x");
    CmdWord(&cmd, "-v");
    CmdWord(&cmd, "-z");
    CmdWord(&cmd, "-f");
    CmdValue(&cmd, archivePath);
    CmdWord(&cmd, "-C");
    CmdValue(&cmd, workDir);
    CmdValue(&cmd, member);
    return RunIntoLog(&cmd);
}

// A directory of the path that could not be made: it and every one below
// it, as mkdir would answer each (ENOENT below one missing, ENOTDIR below
// a file).
void LogUnmade(const char *path, const char *from, int err)
{
    LogFPrintf("MakeDir %.*s error %d\n", static_cast<int>(from - path), path, err);
    const int below = err == EEXIST ? ENOTDIR : ENOENT;
    for (const char *p = from + 1; *p; p++) {
        if (*p == '/' && p[-1] != '/')
            LogFPrintf("MakeDir %.*s error %d\n", static_cast<int>(p - path), path, below);
    }
}

int RunLdconfig(const char *path)
{
    CommandLine cmd;
    CmdStart(&cmd);
    CmdWord(&cmd, "/sbin/ldconfig");
    CmdWord(&cmd, "-l");
    CmdWord(&cmd, "-v");
    CmdValue(&cmd, path);
    return RunIntoLog(&cmd);
}

} // namespace

int MakePathAccessable(const char *path)
{
    if (!path || !path[0])
        return 0;
    // The prefixes are cut from a copy of the whole path, which must fit.
    if (TooLong(path)) {
        LogFPrintf("Path too long, skipped: %s\n", path);
        return 0;
    }
    if (path[0] != '/')
        return 0;
    // Walked from the root through descriptors, never following a link
    // another user owns (it may lead anywhere, /srv say): a missing
    // directory is made in its parent, which root or we own, through the
    // parent's descriptor. Whatever stops the walk is TrustLibraryDirs'
    // to judge and log.
    struct stat st;
    UniqueFd dir(OpenDirJudged(AT_FDCWD, "/", &st));
    if (dir.Get() < 0)
        return 0;
    char prefix[kPathSize];
    const char *p = path;
    for (;;) {
        while (*p == '/')
            p++;
        const char *end = strchr(p, '/');
        if (!end)
            return 0; // the last component is the file itself
        const size_t len = static_cast<size_t>(end - p);
        char name[NAME_MAX + 1];
        const size_t upTo = static_cast<size_t>(end - path);
        if (len > NAME_MAX || upTo >= sizeof prefix)
            return 0;
        memcpy(name, p, len);
        name[len] = '\0';
        memcpy(prefix, path, upTo);
        prefix[upTo] = '\0';
        p = end;
        if (!OwnedByUs(st))
            return 0;
        struct stat entry;
        if (fstatat(dir.Get(), name, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
            if (mkdirat(dir.Get(), name, 07777) != 0) {
                LogUnmade(path, end, errno);
                return 0;
            }
        } else if (!S_ISDIR(entry.st_mode) && !S_ISLNK(entry.st_mode)) {
            LogUnmade(path, end, EEXIST);
            return 0;
        } else if (S_ISLNK(entry.st_mode)) {
            // Root's own link (or ours) is followed as the walk of the rule
            // follows it; what it leads to must exist already.
            TrustWalkState w;
            if (!OwnedByUs(entry) || TrustWalk(&w, prefix, WALK_TO_DIR) != WALK_TRUSTED)
                return 0;
            st = w.curSt;
            dir = std::move(w.cur);
            continue;
        }
        UniqueFd next(OpenDirJudged(dir.Get(), name, &st));
        if (next.Get() < 0)
            return 0;
        dir = std::move(next);
    }
}

int UpdateLibFiles(const char *archivePath, _LIB_FILES_INFO_ *table)
{
    return UpdateLibFilesIn(archivePath, table, "/tmp");
}

int UpdateLibFilesIn(const char *archivePath, _LIB_FILES_INFO_ *table, const char *workDir)
{
    LibRun run;
    run.workDir = workDir;
    return UpdateLibFilesRun(&run, archivePath, table);
}

int UpdateLibFilesRun(const LibRun *run, const char *archivePath, _LIB_FILES_INFO_ *table)
{
    const char *workDir = run->workDir;
    if (!table)
        table = libinfo;
    if (!archivePath)
        archivePath = "";

    int result = 0;
    for (_LIB_FILES_INFO_ *r = table; r->kind != 0 && r->linkName; r++) {
        if (IsFound(r) || (r->kind & LIB_KIND_NOT_INSTALLABLE) != 0)
            continue;
        const char *dest = r->realFileName ? r->realFileName : "";
        LogFPrintf("LIBLINKNAME_MISS in %s\n", dest);

        // The member is named as the file's last component. Its length
        // limit (255) needs no test of its own: the destination that holds
        // it is held to 254.
        const char *member = LastComponent(dest);
        if (!member)
            continue;
        if (TooLong(dest) || TooLong(r->linkName)) {
            LogFPrintf("Path too long, skipped: %s\n", TooLong(dest) ? dest : r->linkName);
            continue;
        }

        int status = RunExtraction(archivePath, workDir, member);
        result = status;
        LogFPrintf("tar returned %d\n", status);
        if (status != 0)
            continue;

        char source[PATH_MAX];
        if (BoundedJoin(source, sizeof source, workDir, member) != 0)
            continue;
        // Only a regular file of one name is moved, made root's first, so
        // that the file is never another user's at the path the loader
        // uses; anything else (a directory from an archive another tool
        // made) stays in the work directory, whose clean-up removes it.
        if (MakeRootsOnly(source) != 0 && errno != ENOENT) {
            LogFPrintf("err: %s cannot be made root's, error %d; not moved\n", source, errno);
            result = -1;
            continue;
        }

        (void)MakePathAccessable(dest);
        if (TrustLibraryDirs(dest, LastComponent(r->linkName)) != 0) {
            RemoveUntrustedLinkPath(r->linkName);
            result = -1;
            continue;
        }
        RemoveLeftoverCopies(dest);
        result = MoveFile(source, dest, &run->hooks);
        LogFPrintf("rename %s -> %s [^=%d]\n", source, dest, result);
        if (result == 0 && MakeRootsOnly(dest) != 0) {
            // Whatever is there now is not a library root can vouch for
            // (a link put in the member's place in /tmp, say).
            LogFPrintf("err: %s cannot be made root's, error %d; removed\n", dest, errno);
            (void)unlink(dest);
            result = -1;
        }

        (void)unlink(r->linkName);
        result = symlink(dest, r->linkName);
        LogFPrintf("symlink %s -> %s [%d]\n", dest, r->linkName, result);

        status = RunLdconfig(dest);
        result = status;
        LogFPrintf("ldconfig for %s returned %d\n", dest, status);
    }
    return result;
}
