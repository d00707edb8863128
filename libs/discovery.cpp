// Discovery: which required libraries the host has, and where. A quick
// check at the usual paths first, so that a complete host is never
// searched; then a name-only search of a few preferred directories.
#include "log/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "log/log.h"
#include "common/fdio.h"
#include "common/strbuf.h"
#include "common/uniquedir.h"
#include "trust/trust.h"
#include "libs/counting.h"
#include "libs.h"

namespace {

// A requirement is satisfied by its own record or by any record along its
// alternate chain.
bool IsSatisfied(const _LIB_FILES_INFO_ *record)
{
    for (const _LIB_FILES_INFO_ *r = record; r; r = r->alternate) {
        if (IsFound(r))
            return true;
    }
    return false;
}

// The quick check's probe: a link path counts only when it resolves,
// through directories and links each trusted by the rule of
// trust/trust.h, to a trusted file: a library another user could rewrite,
// or reach through a directory they could swap, is not the installed one.
// Nothing is opened, so a FIFO at a link path cannot hold the run.
bool Opens(const char *path) { return TrustedFilePath(path); }

bool AllFound(const _LIB_FILES_INFO_ *table) { return AreAllLibsFound(table) != 0; }

// An entry whose type the directory service reported: DT_REG or DT_LNK.
// Whether this match left every requirement satisfied.
bool MatchTypedEntry(_LIB_FILES_INFO_ *table, const char *name, const char *dirPath, int fileType)
{
    for (_LIB_FILES_INFO_ *r = table; r->linkName; r++) {
        if (!IsFound(r) && NameMatches(r, name)) {
            LogFPrintf("%s in %s  -> %s\n", r->linkName, dirPath, fileType == DT_LNK ? "LinkFile" : "Physical File");
            if (fileType == DT_REG)
                r->status |= LIB_STATUS_PHYSICAL_FILE;
            r->status |= LIB_STATUS_FOUND;
            UpdateLibPath(r, dirPath);
            return AllFound(table);
        }
        if (r->alternate && CheckAltLibsChain(r, name, dirPath, fileType))
            return AllFound(table);
    }
    return false;
}

// An untyped entry that stat reports as a regular file. When the entry is a
// symbolic link, the requirement is only marked found: no directory is
// recorded for it and no all-found check is made, so the search goes on.
// Whether this match left every requirement satisfied.
bool MatchUntypedFile(_LIB_FILES_INFO_ *table, const char *name, const char *dirPath)
{
    for (_LIB_FILES_INFO_ *r = table; r->linkName; r++) {
        if (!IsFound(r) && NameMatches(r, name)) {
            if (IsItLinkFileName(dirPath, name)) {
                LogFPrintf("%s in  %s \n", r->linkName, dirPath);
                r->status |= LIB_STATUS_FOUND;
                return false;
            }
            r->status |= LIB_STATUS_PHYSICAL_FILE | LIB_STATUS_FOUND;
            UpdateLibPath(r, dirPath);
            LogFPrintf("%s in %s  -> Physical File\n", r->linkName, dirPath);
            return AllFound(table);
        }
        if (r->alternate && CheckAltLibsChain(r, name, dirPath, DT_REG))
            return AllFound(table);
    }
    return false;
}

bool MayDescend(const char *name, uint32_t recurse) { return recurse != 0 && name[0] != '.'; }

bool SearchOpenDir(_LIB_FILES_INFO_ *table, int fd, const char *dirPath, uint32_t recurse, const LibHooks *hooks);

// A subdirectory, judged on its entry (MayEnter), opened through the
// searched directory's descriptor without following a link. Whether every
// requirement is satisfied after it.
bool SearchSubDir(_LIB_FILES_INFO_ *table, const SearchedDir *searched, const char *name, uint32_t recurse)
{
    char dirPath[LIB_PATH_SIZE];
    if (BoundedJoin(dirPath, sizeof dirPath, searched->path, name) != 0) {
        if (SearchMayLog())
            LogFPrintf("Path too long, skipped: %s/%s\n", searched->path, name);
        return false;
    }
    int fd = OpenAtJudged(searched->fd, name, O_RDONLY | O_DIRECTORY);
    if (fd < 0)
        return false;
    return SearchOpenDir(table, fd, dirPath, recurse, searched->hooks);
}

// An entry without a file type: stat decides, following symbolic links.
// Whether every requirement is satisfied after it.
bool TreatUntypedEntry(_LIB_FILES_INFO_ *table, SearchedDir *searched, const char *name, uint32_t recurse)
{
    const char *dirPath = searched->path;
    // The directory itself and its parent: never matched, never descended.
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return false;
    char entryPath[LIB_PATH_SIZE];
    if (BoundedJoin(entryPath, sizeof entryPath, dirPath, name) != 0) {
        if (SearchMayLog())
            LogFPrintf("Path too long, skipped: %s/%s\n", dirPath, name);
        return false;
    }
    // Judged on the entry itself first: a directory is looked into (and a
    // link looked through) only where the rule trusts it.
    struct stat lst;
    if (fstatat(searched->fd, name, &lst, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    if (S_ISDIR(lst.st_mode)) {
        // A link to a directory is not followed: it could lead out of the
        // location, or round in a loop.
        if (!MayDescend(name, recurse) || !MayEnter(searched, name))
            return false;
        return SearchSubDir(table, searched, name, recurse);
    }
    struct stat st;
    if (stat(entryPath, &st) != 0)
        return false;
    if (S_ISREG(st.st_mode) && MayCount(table, searched, name))
        return MatchUntypedFile(table, name, dirPath);
    return false;
}

// Searches the directory open on fd (which it takes over) as dirPath, until
// every requirement is satisfied (true) or the directory ends (false).
bool SearchOpenDir(_LIB_FILES_INFO_ *table, int fd, const char *dirPath, uint32_t recurse, const LibHooks *hooks)
{
    UniqueDir dir(fdopendir(fd));
    if (!dir.Get()) {
        (void)close(fd);
        return false;
    }
    SearchedDir searched = {dirfd(dir.Get()), {}, dirPath, false, hooks};
    struct dirent *(*readDir)(DIR *) = hooks->readDir ? hooks->readDir : readdir;
    if (fstat(searched.fd, &searched.st) != 0)
        return false;

    bool allFound = false;
    // A read error ends the directory as its end would.
    while (!allFound) {
        struct dirent *entry = readDir(dir.Get());
        if (!entry)
            break;
        const char *name = entry->d_name;
        switch (entry->d_type) {
        case DT_DIR:
            if (MayDescend(name, recurse) && MayEnter(&searched, name) && SearchSubDir(table, &searched, name, recurse))
                allFound = true;
            break;
        case DT_REG:
        case DT_LNK:
            if (MayCount(table, &searched, name))
                allFound = MatchTypedEntry(table, name, dirPath, entry->d_type);
            break;
        case DT_UNKNOWN:
            allFound = TreatUntypedEntry(table, &searched, name, recurse);
            break;
        default:
            break;
        }
    }
    return allFound;
}

} // namespace

int AreAllLibsFound(const _LIB_FILES_INFO_ *table)
{
    if (!table)
        return 1;
    for (const _LIB_FILES_INFO_ *r = table; r->linkName; r++) {
        if (!IsSatisfied(r))
            return 0;
    }
    return 1;
}

void UpdateLibPath(_LIB_FILES_INFO_ *record, const char *dirPath)
{
    if (!record || !dirPath || record->foundDir)
        return;
    if (strlen(dirPath) > static_cast<size_t>(LIB_PATH_MAX)) {
        LogFPrintf("Path too long, skipped: %s\n", dirPath);
        return;
    }
    // Kept until the program ends, like the tables that point to it.
    record->foundDir = strdup(dirPath);
}

int IsItLinkFileName(const char *dirPath, const char *name)
{
    char path[LIB_NAME_MAX + 1];
    if (BoundedJoin(path, sizeof path, dirPath, name) != 0) {
        LogFPrintf("Path too long, skipped: %s/%s\n", dirPath, name);
        return 0;
    }
    char target[256];
    return readlink(path, target, sizeof target) >= 0 ? 1 : 0;
}

int CheckAltLibsChain(_LIB_FILES_INFO_ *record, const char *name, const char *dirPath, int fileType)
{
    if (!record || !name || !dirPath)
        return 0;
    for (_LIB_FILES_INFO_ *alt = record->alternate; alt; alt = alt->alternate) {
        if (IsFound(alt) || !NameMatches(alt, name))
            continue;
        LogFPrintf("%s in %s  -> %s\n", alt->linkName, dirPath, fileType == DT_LNK ? "LinkFile" : "Physical File");
        if (fileType == DT_REG)
            alt->status |= LIB_STATUS_PHYSICAL_FILE;
        alt->status |= LIB_STATUS_FOUND;
        UpdateLibPath(alt, dirPath);
        return 1;
    }
    return 0;
}

int CheckLibsInStandardLocations(_LIB_FILES_INFO_ *table)
{
    if (!table)
        table = libinfo;
    for (_LIB_FILES_INFO_ *r = table; r->kind != 0 && r->linkName; r++) {
        if (Opens(r->linkName))
            r->status |= LIB_STATUS_FOUND;
        for (_LIB_FILES_INFO_ *alt = r->alternate; alt && alt->kind != 0 && alt->linkName; alt = alt->alternate) {
            if (Opens(alt->linkName))
                alt->status |= LIB_STATUS_FOUND;
        }
    }
    return AreAllLibsFound(table);
}

namespace {

// LookInSubPaths with the run's hooks.
int LookInSubPathsWith(const LibHooks *hooks, _LIB_FILES_INFO_ *table, const char *basePath, const char *subDir,
                       uint32_t recurse)
{
    if (!table)
        table = libinfo;
    char dirPath[LIB_PATH_SIZE];
    if (BoundedJoin(dirPath, sizeof dirPath, basePath ? basePath : "", subDir ? subDir : "") != 0) {
        LogFPrintf("Path too long, skipped: %s/%s\n", basePath ? basePath : "", subDir ? subDir : "");
        return 0;
    }
    if (dirPath[0] != '/')
        return 0;
    // Reached through the walk of the rule: every directory above judged,
    // a link followed only when it is root's (or ours), so that what is
    // searched (and may be made 0755) is never where another user's link
    // leads. The location itself is judged name by name.
    TrustWalkState w;
    const WalkOutcome walked = TrustWalk(&w, dirPath, WALK_TO_SEARCH);
    if (walked == WALK_REFUSED)
        LogFPrintf("%s leads to %s, which %s, not searched\n", dirPath, w.end.where, w.end.text);
    if (walked != WALK_TRUSTED)
        return 0;
    return SearchOpenDir(table, w.cur.Release(), dirPath, recurse, hooks) ? 1 : 0;
}

} // namespace

int LookInSubPaths(_LIB_FILES_INFO_ *table, const char *basePath, const char *subDir, uint32_t recurse)
{
    const LibHooks real;
    return LookInSubPathsWith(&real, table, basePath, subDir, recurse);
}

int CheckLibDepends(_LIB_FILES_INFO_ *table, const _PREFEREDLIBPATH_ *paths)
{
    const LibRun run;
    return CheckLibDependsRun(&run, table, paths);
}

int CheckLibDependsRun(const LibRun *run, _LIB_FILES_INFO_ *table, const _PREFEREDLIBPATH_ *paths)
{
    if (!table)
        table = libinfo;
    if (!paths)
        paths = PrefLibPaths;

    StartSearchLines();
    if (!CheckLibsInStandardLocations(table)) {
        for (const _PREFEREDLIBPATH_ *p = paths; p->basePath; p++) {
            if (LookInSubPathsWith(&run->hooks, table, p->basePath, p->subDir, p->recurse))
                break;
        }
    }

    int missing = 0;
    for (const _LIB_FILES_INFO_ *r = table; r->linkName; r++) {
        if (IsFound(r))
            continue;
        LogFPrintf("Not found ->> %s\n", r->linkName);
        if ((r->kind & LIB_KIND_NOT_INSTALLABLE) == 0)
            missing++;
    }
    return missing;
}

int GetStdLibcppVersion(const _LIB_FILES_INFO_ *table)
{
    if (!table)
        return 0;
    const _LIB_FILES_INFO_ *stdcpp = table;
    while (stdcpp->linkName && !stdcpp->alternate)
        stdcpp++;
    if (!stdcpp->linkName)
        return 0;
    for (const _LIB_FILES_INFO_ *r = stdcpp; r; r = r->alternate) {
        if (IsFound(r))
            return r->generationCode;
    }
    return 0;
}
