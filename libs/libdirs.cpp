// The directories a library is installed into: made where they are
// missing, and judged by the rule of trust/trust.h from the root down
// before the library goes into them, all by the rule's own walk.
#include "log/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.h"
#include "trust/trust.h"
#include "libs/libdirs.h"

namespace {

// In the library's own directory, now closed to others: a name of another
// user's where ldconfig puts the soname link (planted while the directory
// was open) is removed, since ldconfig leaves a file there as it is and the
// loader would find it first wherever that directory is on its path.
void RemoveForeignSoname(int dirFd, const char *dir, const char *soname)
{
    struct stat st;
    if (!soname || fstatat(dirFd, soname, &st, AT_SYMLINK_NOFOLLOW) != 0 || OwnedByUs(st) || S_ISDIR(st.st_mode))
        return;
    if (UnlinkJudged(dirFd, soname) == 0)
        LogFPrintf("%s/%s belongs to uid %u; removed\n", dir, soname, static_cast<unsigned>(st.st_uid));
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

// The MakeDir lines of a walk that could not make a directory, where the
// walk's rest is still the path itself (no link followed).
void LogUnmadeOf(const char *path, const TrustWalkState &w)
{
    if (w.madeErr != 0 && w.links == 0 && w.madeAt <= strlen(path))
        LogUnmade(path, path + w.madeAt, w.madeErr);
}

} // namespace

int WalkToLibraryDir(const char *dst, const char *soname, TrustWalkState *w)
{
    const WalkOutcome walked = TrustWalk(w, dst, WALK_TO_PARENT | WALK_MAKE_DIRS | WALK_LIBRARY_DIRS);
    if (walked == WALK_TRUSTED) {
        RemoveForeignSoname(w->cur.Get(), w->end.where, soname);
        return 0;
    }
    if (w->madeErr != 0) {
        LogUnmadeOf(dst, *w);
        LogFPrintf("err: library directory %s cannot be made, error %d; %s not installed\n", w->end.where, w->madeErr,
                   dst);
    } else if (walked == WALK_MISSING) {
        LogFPrintf("err: library directory %s cannot be opened; %s not installed\n", w->end.where, dst);
    } else {
        LogFPrintf("err: library directory %s %s; %s not installed\n", w->end.where, w->end.text, dst);
    }
    return -1;
}

WalkOutcome WalkToParent(const char *path, TrustWalkState *w)
{
    if (path[0] != '/' && TrustWorkingDir(w) != WALK_TRUSTED)
        return WALK_REFUSED;
    return TrustWalk(w, path, WALK_TO_PARENT);
}

// The library is not installed: its link path must not go on leading
// into a place the rule does not trust (a directory another user swapped
// in), where the loader would take whatever they put. Removed, it is a
// library missing, which the run's end counts.
void RemoveUntrustedLinkPath(const char *linkPath)
{
    TrustWalkState parent;
    if (WalkToParent(linkPath, &parent) != WALK_TRUSTED)
        return;
    struct stat st;
    if (fstatat(parent.cur.Get(), parent.lastName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return;
    TrustWalkState w;
    if (TrustWalk(&w, linkPath, WALK_TO_FILE) != WALK_REFUSED)
        return;
    if (UnlinkJudged(parent.cur.Get(), parent.lastName) == 0)
        LogFPrintf("%s leads to %s, which %s; removed\n", linkPath, w.end.where, w.end.text);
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
    // The rule's walk, making what is missing in the judged parent;
    // whatever else stops it is the library walk's to judge and log.
    TrustWalkState w;
    if (TrustWalk(&w, path, WALK_TO_PARENT | WALK_MAKE_DIRS) == WALK_REFUSED)
        LogUnmadeOf(path, w);
    return 0;
}
