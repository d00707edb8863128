// Installation of the libraries that discovery left missing: each one is
// taken out of the library archive into a working directory (/tmp, or the
// launcher's run directory), moved to its place, given its
// link path as a symbolic link and handed to ldconfig. A failing step is
// logged and the work goes on; only a failed extraction skips a library.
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
#include "libs.h"

namespace {

bool IsFound(const _LIB_FILES_INFO_ *record) { return (record->status & LIB_STATUS_FOUND) != 0; }

bool TooLong(const char *path) { return strlen(path) > static_cast<size_t>(LIB_PATH_MAX); }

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

