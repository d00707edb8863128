// Installation of the libraries that discovery left missing: each one is
// taken out of the library archive into a working directory (/tmp, or the
// launcher's run directory), moved to its place, given its
// link path as a symbolic link and handed to ldconfig. A failing step is
// logged and the work goes on; only a failed extraction skips a library.
#include "log/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "log/log.h"
#include "common/cmdline.h"
#include "common/fdio.h"
#include "common/strbuf.h"
#include "common/uniquefd.h"
#include "libs/copyacross.h"
#include "libs/libdirs.h"
#include "trust/trust.h"
#include "libs.h"

namespace {

bool IsFound(const _LIB_FILES_INFO_ *record) { return (record->status & LIB_STATUS_FOUND) != 0; }

bool TooLong(const char *path) { return strlen(path) > static_cast<size_t>(LIB_PATH_MAX); }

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

        // The member where tar left it, judged through the work
        // directory's descriptor: only a regular file of one name is moved,
        // made root's first, so that the file is never another user's at
        // the path the loader uses; anything else (a directory from an
        // archive another tool made) stays in the work directory, whose
        // clean-up removes it.
        char source[PATH_MAX];
        if (BoundedJoin(source, sizeof source, workDir, member) != 0)
            continue;
        TrustWalkState from;
        if (WalkToParent(source, &from) != WALK_TRUSTED) {
            LogFPrintf("err: %s lies in %s, which %s; not moved\n", source, from.where, from.why);
            result = -1;
            continue;
        }
        {
            UniqueFd taken(OpenAtJudged(from.cur.Get(), member, O_RDONLY | O_NONBLOCK));
            if ((taken.Get() < 0 || MakeFileRootsOnly(taken.Get(), TRUST_DIR_OPEN) != 0) && errno != ENOENT) {
                LogFPrintf("err: %s cannot be made root's, error %d; not moved\n", source, errno);
                result = -1;
                continue;
            }
        }

        TrustWalkState to;
        if (WalkToLibraryDir(dest, LastComponent(r->linkName), &to) != 0) {
            RemoveUntrustedLinkPath(r->linkName);
            result = -1;
            continue;
        }
        const int dirFd = to.cur.Get();
        const char *name = to.lastName;
        RemoveLeftoverCopies(dirFd, to.where, name);
        // The destination's own name, judged before the rename: whatever
        // another user left there while the directory was open (their
        // directory at the library's name) goes first, or the rename could
        // only fail. What root put there stays (the rename then fails).
        struct stat there;
        if (!ReplaceableAt(dirFd, name) && fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) == 0 && !OwnedByUs(there)) {
            char aside[NAME_MAX + 1];
            const int gone = MoveAsideAndRemove(dirFd, name, aside, sizeof aside);
            LogFPrintf("%s belongs to uid %u; %s\n", dest, static_cast<unsigned>(there.st_uid),
                       gone >= 0 ? "removed" : "cannot be removed");
        }
        result = MoveFile(from.cur.Get(), member, dirFd, name, &run->hooks);
        LogFPrintf("rename %s -> %s [^=%d]\n", source, dest, result);
        if (result == 0) {
            // In a directory only root can write (the walk closed it before
            // the file came), a second name that another user made
            // elsewhere of the new file changes nothing about it.
            UniqueFd placed(OpenAtJudged(dirFd, name, O_RDONLY | O_NONBLOCK));
            if (placed.Get() < 0 || MakeFileRootsOnly(placed.Get(), OthersCanWrite(to.curSt) ? TRUST_DIR_OPEN : 0) != 0) {
                // Whatever is there now is not a library root can vouch for.
                LogFPrintf("err: %s cannot be made root's, error %d; removed\n", dest, errno);
                (void)UnlinkJudged(dirFd, name);
                result = -1;
            }
        }
        // The link path is made only to a library in place: a link to
        // nothing would count as found on a later run.
        if (result != 0 || !TrustedFilePath(dest))
            continue;

        TrustWalkState link;
        result = -1;
        if (WalkToParent(r->linkName, &link) == WALK_TRUSTED) {
            (void)UnlinkJudged(link.cur.Get(), link.lastName);
            result = SymlinkJudged(dest, link.cur.Get(), link.lastName);
        }
        LogFPrintf("symlink %s -> %s [%d]\n", dest, r->linkName, result);
        if (result == 0)
            r->status |= LIB_STATUS_INSTALLED;

        status = RunLdconfig(dest);
        result = status;
        LogFPrintf("ldconfig for %s returned %d\n", dest, status);
    }
    return result;
}

