#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "bavuinstall/oemtdx.h"
#include "log/floor.h"
#include "log/log.h"
#include "common/fdio.h"
#include "common/strbuf.h"
#include "common/trust.h"
#include "common/uniquefd.h"

namespace {
constexpr char kProductDirPath[] = "/usr/bin/quarvelion";
constexpr char kTdxTarget[] = "/usr/bin/quarvelion/zvoemtid.tdx";
constexpr char kTdxName[] = "zvoemtid.tdx";

// Whether the entry kTdxName of the directory dirFd (judged as dirSt) may
// be linked as the identity file, by the rule of common/trust.h: a
// directory of root's or ours, and in it a regular file of root's or ours
// that nobody else can write; in a directory others can write, only a
// sticky one, and only a file of one name. When not, a log line says why. The link is
// made from the same directory descriptor, and what it links is held to
// *judged afterwards, since whoever can write the directory can swap the
// name in between.
bool SourceAcceptable(int dirFd, const struct stat &dirSt, const char *shown, const struct stat *target,
                      struct stat *judged)
{
    struct stat &st = *judged;
    if (fstatat(dirFd, kTdxName, &st, AT_SYMLINK_NOFOLLOW) != 0)
        return false; // nothing there: no link, as a link of nothing fails
    // The name an earlier run linked in the product directory is the one
    // other name the source may have.
    struct stat counted = st;
    if (target && target->st_dev == st.st_dev && target->st_ino == st.st_ino && counted.st_nlink > 1)
        counted.st_nlink--;
    // Kernels before 3.6 let anyone hard-link a file of root's anywhere
    // they can write, so a name in a directory others can write may be a
    // second name of /etc/shadow. In one only root (or we) can write,
    // nobody else put the name there: other names of it elsewhere (one an
    // attacker added in /tmp) change nothing about what it is.
    const bool open = OthersCanWrite(dirSt);
    if (!open)
        counted.st_nlink = 1;
    char why[64];
    const char *bad = FileDistrust(counted, why, sizeof why);
    if (bad && (S_ISLNK(st.st_mode) || !S_ISREG(st.st_mode))) {
        // A hard link of a symbolic link would be a symbolic link in the
        // product directory, pointing wherever its maker chose.
        LogFPrintf("zvoemtid.tdx source %s %s\n", shown, bad);
        return false;
    }
    if (open && (dirSt.st_mode & S_ISVTX) == 0) {
        LogFPrintf("zvoemtid.tdx source %s lies in a directory others can write that is not sticky\n", shown);
        return false;
    }
    if (bad) {
        LogFPrintf("zvoemtid.tdx source %s %s%s\n", shown, bad, open ? " in a directory others can write" : "");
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

// The directory the source is taken from, judged before any name in it is
// looked at: one that another user owns is never looked into (they could
// put anything at the name, a mount that never answers included).
int OpenSourceDir(const char *dir, struct stat *st, const char *shown)
{
    UniqueFd fd(OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0 || fstat(fd.Get(), st) != 0)
        return -1;
    if (!OwnedByUs(*st)) {
        if (shown)
            LogFPrintf("zvoemtid.tdx source %s lies in a directory of uid %u, not looked at\n", shown,
                       static_cast<unsigned>(st->st_uid));
        return -1;
    }
    return fd.Release();
}
} // namespace

int CopyOemTdxFile(const char *programPath)
{
    // The product directory is trusted by now (CheckProductDir); a trusted
    // file there is the identity file an earlier run linked.
    struct stat target;
    const bool present = lstat(kTdxTarget, &target) == 0;
    char why[64];
    // The directory is closed to others by now, and on the run that closed
    // it this name was removed: more names of it elsewhere are harmless.
    if (present && !FileDistrust(target, why, sizeof why, false, false))
        return 0;

    // The file travels next to the launcher; when it is not there the
    // administrator may have put it in the working directory instead.
    // Room for any program path the system can start plus the name, so
    // that no program path needs a limit of its own here.
    const char *source = kTdxName;
    char beside[PATH_MAX + sizeof kTdxName];
    UniqueFd dirFd;
    struct stat dirSt;
    // The directory keeps its "/", so that a program in "/" is opened
    // in "/"; one byte of dir is kept back for it.
    char dir[PATH_MAX];
    if (programPath && DirectoryPart(programPath, dir, sizeof dir - 1) == 0) {
        const size_t dirLen = strlen(dir) + 1;
        dir[dirLen - 1] = '/';
        dir[dirLen] = '\0';
        memcpy(beside, dir, dirLen);
        memcpy(beside + dirLen, kTdxName, sizeof kTdxName);
        UniqueFd fd(OpenSourceDir(dir, &dirSt, beside));
        struct stat st;
        // A link that leads nowhere is no file beside the program.
        if (fd.Get() >= 0 && fstatat(fd.Get(), kTdxName, &st, 0) == 0) {
            source = beside;
            dirFd = std::move(fd);
        }
    }
    if (dirFd.Get() < 0)
        dirFd.Reset(OpenSourceDir(".", &dirSt, kTdxName));

    struct stat judged;
    bool acceptable = dirFd.Get() >= 0 && SourceAcceptable(dirFd.Get(), dirSt, source, present ? &target : nullptr, &judged);

    // A name of root's with more names than one stays only as a name of the
    // source judged now: anything else there (a hard link to /etc/shadow,
    // made while the product directory was open to others) goes.
    if (present && S_ISREG(target.st_mode) && OwnedByUs(target)) {
        if (acceptable && target.st_dev == judged.st_dev && target.st_ino == judged.st_ino)
            return 0;
        LogFPrintf("%s/%s has more than one link and is not the identity source; removed\n", kProductDirPath,
                   kTdxName);
    }
    // unlink never removes a directory; a stale link or file makes way.
    (void)unlink(kTdxTarget);
    if (!acceptable)
        return -1;
    // A hard link, never a copy: the identity file must stay one file.
    // linkat without AT_SYMLINK_FOLLOW links the entry itself, never what
    // a symbolic link put there points to.
    if (linkat(dirFd.Get(), kTdxName, AT_FDCWD, kTdxTarget, 0) != 0) {
        const int err = errno;
        LogFPrintf("zvoemtid.tdx source %s cannot be linked as %s, error %d\n", source, kTdxTarget, err);
        if (err == EXDEV)
            LogFPrintf("zvoemtid.tdx source %s lies on another file system than %s (EXDEV), and a hard link cannot "
                       "cross file systems: put it on the file system of /usr/bin\n",
                       source, kProductDirPath);
        return -1;
    }
    return HoldToJudged(judged, source);
}
