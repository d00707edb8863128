// The search's counting: an entry counts as a library found, and a
// directory is searched, only where the rule of trust/trust.h trusts it.
#include "log/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "log/log.h"
#include "common/strbuf.h"
#include "trust/trust.h"
#include "libs/counting.h"

namespace {

// The lines one search may log about what it meets: names in a directory
// others could write are theirs to choose, as many as they like.
constexpr int kSearchLines = 64;
int searchLinesLeft = kSearchLines;

// Whether some requirement still missing would take the entry name.
bool Wanted(const _LIB_FILES_INFO_ *table, const char *name)
{
    for (const _LIB_FILES_INFO_ *r = table; r->linkName; r++) {
        for (const _LIB_FILES_INFO_ *alt = r; alt; alt = alt->alternate) {
            if (!IsFound(alt) && NameMatches(alt, name))
                return true;
        }
    }
    return false;
}

} // namespace

void StartSearchLines() { searchLinesLeft = kSearchLines; }

bool SearchMayLog()
{
    if (searchLinesLeft > 0) {
        searchLinesLeft--;
        return true;
    }
    if (searchLinesLeft == 0) {
        searchLinesLeft--;
        LogFPrintf("more than %d lines about what this search met; the rest not logged\n", kSearchLines);
    }
    return false;
}

bool NameMatches(const _LIB_FILES_INFO_ *record, const char *name)
{
    if (!record->linkName)
        return false;
    const char *last = LastComponent(record->linkName);
    return last && strcmp(last, name) == 0;
}

namespace {

// Whether entries of the searched directory may count at all: it must be
// root's (or ours), and one that others can write is made 0755 first
// (dir->closed), with a line.
bool DirMayHoldLibraries(SearchedDir *dir, const char *name)
{
    if (!OwnedByUs(dir->st)) {
        if (SearchMayLog())
            LogFPrintf("%s/%s lies in a directory of uid %u, not counted\n", dir->path, name,
                       static_cast<unsigned>(dir->st.st_uid));
        return false;
    }
    if (!OthersCanWrite(dir->st))
        return true;
    const unsigned old = static_cast<unsigned>(dir->st.st_mode & 07777);
    if (CloseDirAt(dir->fd, dir->st) != 0 || fstat(dir->fd, &dir->st) != 0 || OthersCanWrite(dir->st)) {
        if (SearchMayLog())
            LogFPrintf("%s/%s lies in a directory others can write, not counted\n", dir->path, name);
        return false;
    }
    LogFPrintf("library directory %s was writable by others (mode %04o); made 0755\n", dir->path, old);
    dir->closed = true;
    return true;
}

// Whether the entry name, no symbolic link (judged as lst), may count.
bool FileMayCount(const SearchedDir *dir, const char *name, const struct stat &lst)
{
    Reason why;
    // A second name of any file of root's (/etc/shadow) left here by
    // someone while the directory was open is not the library. Only where
    // others could write does a second name count against it: in a
    // directory only root could ever write, nobody else put the name there.
    if (FileDistrust(lst, &why, dir->closed || OthersCanWrite(dir->st) ? TRUST_DIR_OPEN : 0) == 0)
        return true;
    if (SearchMayLog())
        LogFPrintf("%s/%s %s, not counted\n", dir->path, name, why.text);
    // A second name would count on a later run, which sees a directory
    // only root can write: it goes now (removing a name leaves the file it
    // names as it is).
    if (dir->closed && FileDistrust(lst, nullptr, 0) == 0 && UnlinkJudged(dir->fd, name) == 0)
        LogFPrintf("%s/%s removed\n", dir->path, name);
    return false;
}

// Whether the link of root's at name leads to a library. It counts as the
// quick check's link paths do: only when it resolves through trusted
// directories and links to a trusted file. One that leads nowhere gives
// the loader nothing: no library.
bool LinkLeadsToLibrary(const SearchedDir *dir, const char *name)
{
    char path[LIB_PATH_SIZE];
    if (BoundedJoin(path, sizeof path, dir->path, name) != 0)
        return false;
    TrustWalkState w;
    if (path[0] != '/')
        return false;
    const WalkOutcome walked = TrustWalk(&w, path, WALK_TO_FILE);
    if (walked == WALK_REFUSED) {
        if (SearchMayLog())
            LogFPrintf("%s/%s leads to %s, which %s, not counted\n", dir->path, name, w.end.where, w.end.text);
        return false;
    }
    if (walked == WALK_MISSING) {
        if (SearchMayLog())
            LogFPrintf("%s/%s leads to no file, not counted\n", dir->path, name);
        return false;
    }
    // The walk judges the file's directory as it is now; one this run has
    // just closed may hold a second name planted while it was open.
    if (walked == WALK_TRUSTED && dir->closed && w.fileSt.st_nlink != 1) {
        LogFPrintf("%s/%s leads to %s, which has more than one link, not counted\n", dir->path, name, w.end.where);
        return false;
    }
    return true;
}

// Whether the symbolic link at name (judged as lst) may count: root's (or
// ours), of one name, and leading to a library.
bool LinkMayCount(const SearchedDir *dir, const char *name, const struct stat &lst)
{
    if (!OwnedByUs(lst)) {
        if (SearchMayLog())
            LogFPrintf("%s/%s belongs to uid %u, not counted\n", dir->path, name, static_cast<unsigned>(lst.st_uid));
        return false;
    }
    Reason why;
    if (LinkDistrust(lst, &why) != 0) {
        if (SearchMayLog())
            LogFPrintf("%s/%s %s, not counted\n", dir->path, name, why.text);
        // Another user's second name of root's link: it goes where only
        // root can write now, as a second name of a file does.
        if (dir->closed && UnlinkJudged(dir->fd, name) == 0)
            LogFPrintf("%s/%s removed\n", dir->path, name);
        return false;
    }
    return LinkLeadsToLibrary(dir, name);
}

} // namespace

// Whether the entry name of the searched directory may count as a library
// found, by the rule of trust/trust.h: the directory root's (or ours)
// and, when others could write it, made 0755 before the entry is judged;
// the entry and what a link there leads to root's (or ours). A name no
// requirement wants counts for nothing either way and is not judged, so
// a clean host's search reads as it always has.
bool MayCount(const _LIB_FILES_INFO_ *table, SearchedDir *dir, const char *name)
{
    if (!Wanted(table, name))
        return true;
    if (!DirMayHoldLibraries(dir, name))
        return false;
    struct stat lst;
    if (fstatat(dir->fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return S_ISLNK(lst.st_mode) ? LinkMayCount(dir, name, lst) : FileMayCount(dir, name, lst);
}

// Whether the search may go into the entry name of the searched directory:
// only a directory trusted by the rule, judged on the entry itself before
// it is opened (a directory of another user's may be a mount that never
// answers, and what is in it is theirs to change).
bool MayEnter(const SearchedDir *dir, const char *name)
{
    struct stat st;
    if (fstatat(dir->fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    Reason why;
    if (DirDistrust(st, &why) != 0) {
        if (SearchMayLog())
            LogFPrintf("%s/%s %s, not searched\n", dir->path, name, why.text);
        return false;
    }
    return true;
}
