// The directories a library is installed into: made where they are
// missing, and judged by the rule of common/trust.h from the root down
// before the library goes into them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "log/floor.h"
#include "log/log.h"
#include "common/fdio.h"
#include "common/strbuf.h"
#include "common/trust.h"
#include "common/uniquefd.h"
#include "libs/libdirs.h"

namespace {

constexpr size_t kPathSize = LIB_PATH_MAX + 1;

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

} // namespace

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
        // A link of root's (or ours) at /usr or /usr/lib, as some hosts
        // have one, is judged where it leads, by the walk of the rule,
        // as the search and MakePathAccessable follow it.
        struct stat entry;
        if (depth < 2 && fstatat(dir.Get(), name, &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode) &&
            OwnedByUs(entry)) {
            TrustWalkState w;
            if (TrustWalk(&w, where, WALK_TO_DIR) != WALK_TRUSTED) {
                LogFPrintf("err: library directory %s leads to %s, which %s; %s not installed\n", where, w.where,
                           w.why[0] ? w.why : "is missing", dst);
                return -1;
            }
            st = w.curSt;
            dir = std::move(w.cur);
            p = end;
            continue;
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
    // Only a name in a directory of root's (or ours) is ours to remove: in
    // another user's directory (/usr/lib theirs, or where a link of root's
    // at /usr/lib leads) every name is theirs, and stays.
    char dir[kPathSize];
    if (DirectoryPart(linkPath, dir, sizeof dir) != 0)
        return;
    struct stat dirSt;
    UniqueFd dirFd(OpenRetry(dir[0] ? dir : "/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dirFd.Get() < 0 || fstat(dirFd.Get(), &dirSt) != 0 || !OwnedByUs(dirSt))
        return;
    if (unlinkat(dirFd.Get(), LastComponent(linkPath), 0) == 0)
        LogFPrintf("%s leads to %s, which %s; removed\n", linkPath, w.where, w.why);
}

int MakePathAccessable(const char *path)
{
    if (!path || !path[0])
        return 0;
    // The prefixes are cut from a copy of the whole path, which must fit.
    if (strlen(path) > static_cast<size_t>(LIB_PATH_MAX)) {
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
