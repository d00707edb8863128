// Installation of the libraries that discovery left missing: each one is
// taken out of the library archive into a working directory (/tmp, or the
// launcher's run directory), moved to its place, given its
// link path as a symbolic link and handed to ldconfig. A failing step is
// logged and ends that library's installation (InstallOne says which
// steps still follow it); the next library is tried all the same.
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

// One library's installation, step by step (InstallOne).
struct LibInstall {
    const LibRun *run;
    const char *archivePath;
    _LIB_FILES_INFO_ *record;
    const char *dest;      // the library's place: its real file name
    const char *member;    // its member in the archive: dest's last component
    char source[PATH_MAX]; // where tar left it
    TrustWalkState from;   // the work directory, judged
    TrustWalkState to;     // the library's directory, judged and closed
    // What UpdateLibFiles returns when this library is the last it tries:
    // the status of the last command run for it, or the result of a step
    // after that command that failed.
    int status;
};

int Failed(LibInstall *job)
{
    job->status = -1;
    return -1;
}

// Takes the member out of the archive into the work directory: 0, or -1
// (tar's status in job->status).
int TakeOut(LibInstall *job)
{
    job->status = RunExtraction(job->archivePath, job->run->workDir, job->member);
    LogFPrintf("tar returned %d\n", job->status);
    if (job->status != 0)
        return -1;
    return BoundedJoin(job->source, sizeof job->source, job->run->workDir, job->member);
}

// The member where tar left it, judged through the work directory's
// descriptor: only a regular file of one name is moved, made root's first,
// so that the file is never another user's at the path the loader uses;
// anything else (a directory from an archive another tool made) stays in
// the work directory, whose clean-up removes it. 0, or -1 with a log line.
int MakeSourceRoots(LibInstall *job)
{
    if (WalkToParent(job->source, &job->from) != WALK_TRUSTED) {
        LogFPrintf("err: %s lies in %s, which %s; not moved\n", job->source, job->from.end.where, job->from.end.text);
        return Failed(job);
    }
    UniqueFd taken(OpenAtJudged(job->from.cur.Get(), job->member, O_RDONLY | O_NONBLOCK));
    if ((taken.Get() < 0 || MakeFileRootsOnly(taken.Get(), TRUST_DIR_OPEN) != 0) && errno != ENOENT) {
        LogFPrintf("err: %s cannot be made root's, error %d; not moved\n", job->source, errno);
        return Failed(job);
    }
    return 0;
}

// The destination's own name, judged before the rename: whatever another
// user left there while the directory was open (their directory at the
// library's name) goes first, or the rename could only fail. What root
// put there stays (the rename then fails).
void ClearForeignName(const LibInstall *job)
{
    const int dirFd = job->to.cur.Get();
    const char *name = job->to.lastName;
    struct stat there;
    if (ReplaceableAt(dirFd, name) || fstatat(dirFd, name, &there, AT_SYMLINK_NOFOLLOW) != 0 || OwnedByUs(there))
        return;
    char aside[NAME_MAX + 1];
    const AsideOutcome gone = MoveAsideAndRemove(dirFd, name, aside, sizeof aside);
    LogFPrintf("%s belongs to uid %u; %s\n", job->dest, static_cast<unsigned>(there.st_uid),
               gone != ASIDE_FAILED ? "removed" : "cannot be removed");
}

// Moves the library into its directory, which the library walk reaches
// (and makes), and makes it root's there: 0, or -1 with log lines
// (job->status the move's result, or -1).
int PlaceLibrary(LibInstall *job)
{
    if (WalkToLibraryDir(job->dest, LastComponent(job->record->linkName), &job->to) != 0) {
        RemoveUntrustedLinkPath(job->record->linkName);
        return Failed(job);
    }
    const int dirFd = job->to.cur.Get();
    const char *name = job->to.lastName;
    RemoveLeftoverCopies(dirFd, job->to.end.where, name);
    ClearForeignName(job);
    job->status = MoveFile(job->from.cur.Get(), job->member, dirFd, name, &job->run->hooks);
    LogFPrintf("rename %s -> %s [^=%d]\n", job->source, job->dest, job->status);
    if (job->status != 0)
        return -1;
    // In a directory only root can write (the walk closed it before the
    // file came), a second name that another user made elsewhere of the
    // new file changes nothing about it.
    UniqueFd placed(OpenAtJudged(dirFd, name, O_RDONLY | O_NONBLOCK));
    if (placed.Get() < 0 || MakeFileRootsOnly(placed.Get(), OthersCanWrite(job->to.curSt) ? TRUST_DIR_OPEN : 0) != 0) {
        // Whatever is there now is not a library root can vouch for.
        LogFPrintf("err: %s cannot be made root's, error %d; removed\n", job->dest, errno);
        (void)UnlinkJudged(dirFd, name);
        return Failed(job);
    }
    return 0;
}

// Makes the link path a symbolic link to the library in place, and marks
// the record installed: 0, or -1; logged either way.
int LinkLibrary(LibInstall *job)
{
    TrustWalkState link;
    int result = -1;
    if (WalkToParent(job->record->linkName, &link) == WALK_TRUSTED) {
        (void)UnlinkJudged(link.cur.Get(), link.lastName);
        result = SymlinkJudged(job->dest, link.cur.Get(), link.lastName);
    }
    LogFPrintf("symlink %s -> %s [%d]\n", job->dest, job->record->linkName, result);
    if (result == 0)
        job->record->status |= LIB_STATUS_INSTALLED;
    return result;
}

// Installs the library of record, which discovery left missing, each step
// logging its own lines: 0, or -1 when one failed. A failed step ends it,
// but for the link path: ldconfig runs whether or not that was made. The
// link path is made only to a library in place: a link to nothing would
// count as found on a later run. *status becomes job->status (LibInstall);
// it stays as it was when the library is skipped before its extraction.
int InstallOne(const LibRun *run, const char *archivePath, _LIB_FILES_INFO_ *record, int *status)
{
    LibInstall job;
    job.run = run;
    job.archivePath = archivePath;
    job.record = record;
    job.dest = record->realFileName ? record->realFileName : "";
    job.status = *status;
    LogFPrintf("LIBLINKNAME_MISS in %s\n", job.dest);
    // The member is named as the file's last component. Its length limit
    // (255) needs no test of its own: the destination that holds it is
    // held to 254.
    job.member = LastComponent(job.dest);
    if (!job.member)
        return -1;
    if (TooLong(job.dest) || TooLong(record->linkName)) {
        LogFPrintf("Path too long, skipped: %s\n", TooLong(job.dest) ? job.dest : record->linkName);
        return -1;
    }
    bool failed = TakeOut(&job) != 0 || MakeSourceRoots(&job) != 0 || PlaceLibrary(&job) != 0 ||
                  !TrustedFilePath(job.dest);
    if (!failed) {
        const bool linked = LinkLibrary(&job) == 0;
        job.status = RunLdconfig(job.dest);
        LogFPrintf("ldconfig for %s returned %d\n", job.dest, job.status);
        failed = !linked || job.status != 0;
    }
    *status = job.status;
    return failed ? -1 : 0;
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
    if (!table)
        table = libinfo;
    if (!archivePath)
        archivePath = "";
    // A library that cannot be installed is logged and the next one is
    // tried all the same; the call's result is the status of the last
    // command run, as it always was, not whether every library went in.
    int result = 0;
    for (_LIB_FILES_INFO_ *r = table; r->kind != 0 && r->linkName; r++) {
        if (!IsFound(r) && (r->kind & LIB_KIND_NOT_INSTALLABLE) == 0)
            (void)InstallOne(run, archivePath, r, &result);
    }
    return result;
}
