#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "bavuinstall/launch.h"
#include "log/log.h"
#include "common/fdio.h"
#include "common/strbuf.h"
#include "common/uniquefd.h"

namespace {
constexpr char kTdxTarget[] = "/usr/bin/quarvelion/zvoemtid.tdx";
constexpr char kTdxName[] = "zvoemtid.tdx";

// Whether the entry name in the directory dirFd may be linked as the
// identity file (judged as *st); when not, a log line says why. The link
// is made from the same directory descriptor, and what it links is held
// to *st afterwards, since whoever can write the directory can swap the
// name in between.
bool SourceAcceptable(int dirFd, const char *name, const char *shown, struct stat *judged)
{
    struct stat &st = *judged;
    if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false; // nothing there: no link, as a link of nothing fails
    if (S_ISLNK(st.st_mode)) {
        // A hard link of a symbolic link would be a symbolic link in the
        // product directory, pointing wherever its maker chose.
        LogFPrintf("zvoemtid.tdx source %s is a symbolic link\n", shown);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        LogFPrintf("zvoemtid.tdx source %s is not a regular file\n", shown);
        return false;
    }
    struct stat dirSt;
    if (fstat(dirFd, &dirSt) != 0)
        return false;
    if ((dirSt.st_mode & (S_IWGRP | S_IWOTH)) == 0)
        return true;
    if ((dirSt.st_mode & S_ISVTX) == 0) {
        LogFPrintf("zvoemtid.tdx source %s lies in a directory others can write that is not sticky\n", shown);
        return false;
    }
    if (st.st_uid != 0 && st.st_uid != geteuid()) {
        LogFPrintf("zvoemtid.tdx source %s belongs to uid %u in a directory others can write\n", shown,
                   static_cast<unsigned>(st.st_uid));
        return false;
    }
    // Kernels before 3.6 let anyone hard-link a file of root's into such a
    // directory: a second name there cannot be told from the file itself.
    if (st.st_nlink > 1) {
        LogFPrintf("zvoemtid.tdx source %s has more than one link in a directory others can write\n", shown);
        return false;
    }
    return true;
}

// The name linked is the file that was judged, or it goes again.
int HoldToJudged(const struct stat &judged, const char *shown)
{
    struct stat now;
    if (lstat(kTdxTarget, &now) == 0 && now.st_dev == judged.st_dev && now.st_ino == judged.st_ino)
        return 0;
    (void)unlink(kTdxTarget);
    LogFPrintf("zvoemtid.tdx source %s changed while it was linked\n", shown);
    return -1;
}
} // namespace

int CopyOemTdxFile(const char *programPath)
{
    struct stat st;
    if (stat(kTdxTarget, &st) == 0 && S_ISREG(st.st_mode))
        return 0;

    // The file travels next to the launcher; when it is not there the
    // administrator may have put it in the working directory instead.
    // Room for any program path the system can start plus the name, so
    // that no program path needs a limit of its own here.
    const char *source = kTdxName;
    char beside[PATH_MAX + sizeof kTdxName];
    char dir[PATH_MAX] = ".";
    const char *slash = programPath ? strrchr(programPath, '/') : nullptr;
    if (slash) {
        size_t dirLen = static_cast<size_t>(slash - programPath) + 1;
        if (dirLen < PATH_MAX) {
            memcpy(beside, programPath, dirLen);
            memcpy(beside + dirLen, kTdxName, sizeof kTdxName);
            if (stat(beside, &st) == 0) {
                source = beside;
                memcpy(dir, programPath, dirLen);
                dir[dirLen] = '\0';
            }
        }
    }

    UniqueFd dirFd(OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat judged;
    bool acceptable = dirFd.Get() >= 0 && SourceAcceptable(dirFd.Get(), kTdxName, source, &judged);

    // unlink never removes a directory; a stale link or file makes way.
    (void)unlink(kTdxTarget);
    if (!acceptable)
        return -1;
    // A hard link, never a copy: the identity file must stay one file.
    // linkat without AT_SYMLINK_FOLLOW links the entry itself, never what
    // a symbolic link put there points to.
    if (linkat(dirFd.Get(), kTdxName, AT_FDCWD, kTdxTarget, 0) != 0)
        return -1;
    return HoldToJudged(judged, source);
}
