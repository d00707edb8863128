#include "log/result.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>

#include "bavuinstall/oemtdx.h"
#include "bavuinstall/safety.h"
#include "log/log.h"
#include "log/retrydirpart.h"
#include "common/fdio.h"
#include "common/strbuf.h"
#include "trust/names.h"
#include "trust/trust.h"
#include "common/uniquefd.h"

namespace {
constexpr const char *kProductDirPath = PRODUCT_DIR;
constexpr const char *kTdxTarget = IDENTITY_FILE;
constexpr char kTdxName[] = "zvoemtid.tdx";

// The source this run judged acceptable, for the end's judgement.
bool sourceJudged = false;
struct stat judgedSource;

// Whether the entry kTdxName of the directory dirFd (judged as dirSt) may
// be linked as the identity file, by the rule of trust/trust.h: a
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
    // Where others can write, the name may be their FUSE mount that never
    // answers: a look that does not answer in time cannot be examined.
    if (LookAt(dirFd, dirSt, kTdxName, &st) != 0) {
        if (errno == ETIMEDOUT)
            LogFPrintf("zvoemtid.tdx source %s cannot be examined (error %d) in a directory others can write\n", shown,
                       errno);
        return false; // nothing there: no link, as a link of nothing fails
    }
    // The name an earlier run linked in the product directory is the one
    // other name the source may have. Kernels before 3.6 let anyone
    // hard-link a file of root's anywhere they can write, so a name in a
    // directory others can write may be a second name of /etc/shadow. In
    // one only root (or we) can write, nobody else put the name there:
    // other names of it elsewhere (one an attacker added in /tmp) change
    // nothing about what it is.
    const bool open = OthersCanWrite(dirSt);
    unsigned flags = open ? TRUST_DIR_OPEN : 0;
    if (target && target->st_dev == st.st_dev && target->st_ino == st.st_ino)
        flags |= TRUST_OWN_SECOND_NAME;
    Reason why;
    const char *bad = FileDistrust(st, &why, flags) != 0 ? why.text : nullptr;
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
int HoldToJudged(int productFd, const struct stat &judged, const char *shown)
{
    struct stat now;
    if (fstatat(productFd, kTdxName, &now, AT_SYMLINK_NOFOLLOW) == 0 && now.st_dev == judged.st_dev &&
        now.st_ino == judged.st_ino)
        return 0;
    (void)UnlinkJudged(productFd, kTdxName);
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

// A file at the product's name that stays without a look at any source:
// trusted, and of one name. The directory is closed to others by now, and
// on the run that closed it this name was removed. One of more names is
// kept only when it is the source judged now: a second name of
// /etc/shadow planted while the directory was open, closed since by hand,
// is not the identity.
bool IsLinkedIdentity(const struct stat &target)
{
    return target.st_nlink == 1 && FileDistrust(target, nullptr, 0) == 0;
}

// Where the identity file is linked from: the directory beside the
// program, or the working directory, through its descriptor.
struct IdentitySource {
    char beside[PATH_MAX + sizeof kTdxName]; // the file beside the program
    const char *shown;                       // the source as the log names it
    UniqueFd dir;
    struct stat dirSt;
};

// The file travels next to the launcher; when it is not there the
// administrator may have put it in the working directory instead. Room
// for any program path the system can start plus the name, so that no
// program path needs a limit of its own here. src->dir holds none when neither
// directory may be looked into.
void FindIdentitySource(const char *programPath, IdentitySource *src)
{
    src->shown = kTdxName;
    // The directory keeps its "/", so that a program in "/" is opened
    // in "/"; one byte of dir is kept back for it.
    char dir[PATH_MAX];
    if (programPath && DirectoryPart(programPath, dir, sizeof dir - 1) == 0) {
        const size_t dirLen = strlen(dir) + 1;
        dir[dirLen - 1] = '/';
        dir[dirLen] = '\0';
        memcpy(src->beside, dir, dirLen);
        memcpy(src->beside + dirLen, kTdxName, sizeof kTdxName);
        UniqueFd fd(OpenSourceDir(dir, &src->dirSt, src->beside));
        struct stat st;
        // A link that leads nowhere is no file beside the program.
        if (fd.Get() >= 0 && LookAt(fd.Get(), src->dirSt, kTdxName, &st) == 0 &&
            (!S_ISLNK(st.st_mode) || fstatat(fd.Get(), kTdxName, &st, 0) == 0)) {
            src->shown = src->beside;
            src->dir = std::move(fd);
        }
    }
    if (src->dir.Get() < 0)
        src->dir.Reset(OpenSourceDir(".", &src->dirSt, kTdxName));
}

// Whether the file at the product's name (a name of ours) stays as the
// identity file: it is the source judged now (judged; nullptr when none
// was acceptable), or, with no source to hold it to, a trusted file of
// root's, which a second name made elsewhere changes nothing about, and
// nothing better can be linked. A name of root's with more names than one
// stays only as a name of the source judged now: anything else there (a
// hard link to /etc/shadow, made while the product directory was open to
// others) goes, and a log line says so.
bool TargetStays(const struct stat &target, const struct stat *judged)
{
    if (!S_ISREG(target.st_mode) || !OwnedByUs(target))
        return false;
    if (judged && target.st_dev == judged->st_dev && target.st_ino == judged->st_ino)
        return true;
    if (!judged && FileDistrust(target, nullptr, 0) == 0)
        return true;
    if (target.st_nlink > 1)
        LogFPrintf("%s/%s has more than one link and is not the identity source; removed\n", kProductDirPath,
                   kTdxName);
    return false;
}

// A hard link, never a copy: the identity file must stay one file.
// linkat without AT_SYMLINK_FOLLOW links the entry itself, never what a
// symbolic link put there points to. 0, or -1 with a log line.
int LinkIdentity(int productFd, const IdentitySource &src, const struct stat &judged)
{
    if (LinkJudged(src.dir.Get(), kTdxName, productFd, kTdxName) != 0) {
        const int err = errno;
        LogFPrintf("zvoemtid.tdx source %s cannot be linked as %s, error %d\n", src.shown, kTdxTarget, err);
        if (err == EXDEV)
            LogFPrintf("zvoemtid.tdx source %s lies on another file system than %s (EXDEV), and a hard link cannot "
                       "cross file systems: put it on the file system of /usr/bin\n",
                       src.shown, kProductDirPath);
        return -1;
    }
    return HoldToJudged(productFd, judged, src.shown);
}
} // namespace

int CopyOemTdxFile(const char *programPath)
{
    // The product directory is trusted by now (CheckProductDir), reached
    // through the descriptor it judged; a trusted file of one name there
    // is the identity file an earlier run linked.
    const int productFd = ProductDirFd();
    if (productFd < 0) {
        LogFPrintf("zvoemtid.tdx cannot be linked as %s: %s is missing or not trusted\n", kTdxTarget,
                   kProductDirPath);
        return -1;
    }
    struct stat target;
    const bool present = fstatat(productFd, kTdxName, &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (present && IsLinkedIdentity(target))
        return 0;

    IdentitySource src;
    FindIdentitySource(programPath, &src);
    struct stat judged;
    const bool acceptable = src.dir.Get() >= 0 &&
                            SourceAcceptable(src.dir.Get(), src.dirSt, src.shown, present ? &target : nullptr, &judged);
    if (acceptable) {
        sourceJudged = true;
        judgedSource = judged;
    }
    if (present && TargetStays(target, acceptable ? &judged : nullptr))
        return 0;
    // unlink never removes a directory; a stale link or file makes way.
    (void)UnlinkJudged(productFd, kTdxName);
    if (!acceptable)
        return -1;
    return LinkIdentity(productFd, src, judged);
}

IdentitySourceVerdict JudgeIdentitySource(const char *programPath, const struct stat *target, char *shown,
                                          size_t size, struct stat *st)
{
    LogSilence quiet;
    IdentitySource src;
    FindIdentitySource(programPath, &src);
    (void)BoundedCopy(shown, size, src.shown);
    if (src.dir.Get() < 0 || LookAt(src.dir.Get(), src.dirSt, kTdxName, st) != 0)
        return IDENTITY_SOURCE_NONE;
    return SourceAcceptable(src.dir.Get(), src.dirSt, src.shown, target, st) ? IDENTITY_SOURCE_ACCEPTED
                                                                            : IDENTITY_SOURCE_REFUSED;
}

bool IdentityLinkedAtEnd()
{
    TrustWalkState w;
    if (!TrustedFilePath(kTdxTarget, &w))
        return false;
    if (w.fileSt.st_nlink == 1 || !sourceJudged)
        return true;
    return w.fileSt.st_dev == judgedSource.st_dev && w.fileSt.st_ino == judgedSource.st_ino;
}
