#include "log/result.h"

#include "bavuinstall/safety.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fdio.h"
#include "common/strbuf.h"
#include "trust/names.h"
#include "trust/trust.h"
#include "common/uniquefd.h"
#include "log/log.h"
#include "payload/extract.h"
#include "bavuinstall/rundir.h"

namespace {

constexpr char kSelf[] = "/proc/self/exe";
constexpr const char *kLockFile = PRODUCT_LOCK;
// The product directory as CheckProductDir judged it, for the names in
// it, held until the process ends (a plain descriptor: nothing runs at
// exit) on a number above those the run's log lines name.
int productDir = -1;
constexpr int kHeldFdFloor = 200;

// Set in statfs's f_flags by kernels that report mount flags there (2.6.36
// and later; ST_VALID in the kernel's sources).
constexpr unsigned long kMountFlagsValid = 0x0020;

// The extraction directory's refusal, in the log: -1.
int LogExtractionDirRefused(const char *given, const char *where, const char *why)
{
    LogFPrintf("err: extraction directory %s refused: %s %s\n", given, where, why);
    return -1;
}

} // namespace

int CheckExtractionDir(const char *given)
{
    // The walk every trusted path takes (trust/trust.h); only the lines
    // that say why are the extraction directory's own.
    TrustWalkState w;
    if (given[0] != '/' && TrustWorkingDir(&w) != WALK_TRUSTED)
        return LogExtractionDirRefused(given, w.end.where, w.end.text);
    if (TrustWalk(&w, given, WALK_TO_DIR) == WALK_REFUSED)
        return LogExtractionDirRefused(given, w.end.where, w.end.text);
    return 0;
}

RunLock TakeRunLock()
{
    // O_NONBLOCK keeps a FIFO put in the lock's place from holding the run.
    // In the product directory CheckProductDir judged and closed, through
    // its descriptor.
    UniqueFd lock;
    errno = ENOENT;
    if (ProductDirFd() >= 0)
        lock.Reset(OpenAtJudged(productDir, PRODUCT_LOCK_NAME, O_RDWR | O_CREAT | O_NONBLOCK, 0600));
    if (lock.Get() < 0) {
        LogFPrintf("err: lock file %s cannot be opened, error %d\n", kLockFile, errno);
        return RUN_LOCK_FAILED;
    }
    struct stat st;
    if (fstat(lock.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogFPrintf("err: lock file %s is not a regular file\n", kLockFile);
        return RUN_LOCK_FAILED;
    }
    if (FlockRetry(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            LogFPrintf("err: another run is in progress\n");
            return RUN_LOCK_BUSY;
        }
        LogFPrintf("err: lock file %s cannot be locked, error %d\n", kLockFile, errno);
        return RUN_LOCK_FAILED;
    }
    // Held by this descriptor until the process ends; close-on-exec keeps
    // the installer and the tools from holding it longer.
    (void)lock.Release();
    return RUN_LOCK_HELD;
}

namespace {

// The product directory's own files, each removed when it breaks the rule
// of trust: a name planted while the directory was open to others (or a
// hard link to another file, on kernels that let anyone make one) would
// otherwise be appended to, locked or kept as the identity file.
constexpr const char *kProductFiles[] = {PRODUCT_LOG_NAME, PRODUCT_LOCK_NAME, IDENTITY_NAME};

// A log of root's with a second name made elsewhere, in a directory only
// root could write all along: its lines are copied into a fresh file of
// the same owner and mode, which is renamed over the name. No line of an
// earlier run is lost to another user's act, nothing is appended to a file
// of two names, and nobody reads the copy who could not read the file.
int CopyIntoOneName(int dirFd, const char *name, const struct stat &st)
{
    UniqueFd in(OpenAtJudged(dirFd, name, O_RDONLY | O_NONBLOCK));
    struct stat now;
    if (in.Get() < 0 || fstat(in.Get(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
        return -1;
    // Only a file that begins as every log does, with a run's banner, is
    // the log: anything else at its name (a second name of /etc/sudoers
    // planted while the directory was open) is removed and made anew.
    static const char kBannerStart[] = "\n*************************************************************\n---->>>> ";
    char head[sizeof kBannerStart - 1];
    if (ReadFullAt(in.Get(), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        memcmp(head, kBannerStart, sizeof head) != 0)
        return -1;
    char tmp[NAME_MAX + 1];
    UniqueFd out(MakeTempAt(dirFd, name, tmp, sizeof tmp, 0600));
    if (out.Get() < 0)
        return -1;
    char buf[16384];
    int rc = fchown(out.Get(), st.st_uid, st.st_gid);
    for (ssize_t n; rc == 0 && (n = ReadRetry(in.Get(), buf, sizeof buf)) != 0;)
        rc = n < 0 ? -1 : WriteAll(out.Get(), buf, static_cast<size_t>(n));
    if (rc == 0)
        rc = fchmod(out.Get(), st.st_mode & 0644);
    if (rc == 0)
        rc = fsync(out.Get());
    if (rc == 0)
        rc = close(out.Release());
    if (rc == 0)
        rc = RenameJudged(dirFd, tmp, dirFd, name);
    if (rc != 0)
        (void)UnlinkJudged(dirFd, tmp);
    return rc;
}

void HoldProductDir(int fd)
{
    if (productDir >= 0)
        (void)close(productDir);
    productDir = fcntl(fd, F_DUPFD, kHeldFdFloor);
    if (productDir >= 0)
        (void)fcntl(productDir, F_SETFD, FD_CLOEXEC);
}

void RemoveUntrusted(int dirFd, ProductDirCheck *check)
{
    for (const char *name : kProductFiles) {
        struct stat st;
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // missing: made when it is needed
        // The identity file is a hard link by design: one of more names is
        // judged where it is linked, against the source it would be now.
        const bool isIdentity = strcmp(name, IDENTITY_NAME) == 0;
        Reason why;
        // Whoever can open the lock can flock it and hold every run off.
        // A second name of the lock changes nothing: nobody else can open
        // the file by any name to flock it, and nothing is written to it.
        // The log is appended to: a second name of /etc/sudoers planted at
        // its name while the directory was open, closed since by hand, is
        // not the log, and nothing here tells that from a name of the log
        // made elsewhere later.
        const bool isLock = strcmp(name, PRODUCT_LOCK_NAME) == 0;
        unsigned flags = isLock ? TRUST_PRIVATE : 0;
        if (!isLock || check->oldMode != 0)
            flags |= TRUST_DIR_OPEN;
        if (isIdentity)
            flags |= TRUST_NAMES_JUDGED_ELSEWHERE;
        const char *bad = FileDistrust(st, &why, flags) != 0 ? why.text : nullptr;
        // Whoever could write the directory could open anything in it, and
        // may hold that descriptor still: nothing of that time is kept.
        if (!bad && check->oldMode != 0)
            bad = "was in a directory others could write";
        if (!bad)
            continue;
        ProductDirCheck::Removed &r = check->removed[check->count++];
        r.name = name;
        (void)BoundedCopy(r.why, sizeof r.why, bad);
        r.copied = strcmp(name, PRODUCT_LOG_NAME) == 0 && check->oldMode == 0 &&
                   FileDistrust(st, nullptr, 0) == 0 && CopyIntoOneName(dirFd, name, st) == 0;
        if (r.copied)
            continue;
        // Renamed aside first, which no tree however deep can refuse: the
        // fixed name is free to be made anew whatever stays behind.
        r.gone = MoveAsideAndRemove(dirFd, name, r.aside, sizeof r.aside);
        if (r.gone == ASIDE_FAILED && fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            r.gone = ASIDE_GONE;
    }
}

} // namespace

int CheckProductDir(const char *dir, ProductDirCheck *check)
{
    check->oldMode = 0;
    check->count = 0;
    // A link at the product directory's own name is followed: it lies in
    // /usr/bin, which only root can change.
    UniqueFd fd(OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    if (fd.Get() < 0) {
        if (errno != ENOTDIR)
            return 0; // missing: the log's opening makes it; else it fails as it would
        printf("The product directory %s is not a directory.\n", dir);
        return -1;
    }
    struct stat st;
    if (fstat(fd.Get(), &st) != 0)
        return 0;
    // Whoever owns it can replace the log with a link to any file, which
    // root would then append to.
    if (!OwnedByUs(st)) {
        printf("The product directory %s belongs to uid %u, not to root.\n", dir, static_cast<unsigned>(st.st_uid));
        return -1;
    }
    if (OthersCanWrite(st)) {
        // Root's, left open to others by an earlier umask: closed again,
        // through the descriptor that was judged, before any name in it is.
        if (CloseDirAt(fd.Get(), st) != 0) {
            printf("The product directory %s is writable by others and cannot be changed, error %d.\n", dir, errno);
            return -1;
        }
        check->oldMode = static_cast<unsigned>(st.st_mode & 07777);
    }
    RemoveUntrusted(fd.Get(), check);
    HoldProductDir(fd.Get());
    return 0;
}

void LogProductDirCheck(const char *dir, const ProductDirCheck &check)
{
    if (check.oldMode != 0)
        LogFPrintf("product directory %s was writable by others (mode %04o); made 0755\n", dir, check.oldMode);
    for (int i = 0; i < check.count; i++) {
        const ProductDirCheck::Removed &r = check.removed[i];
        const bool anew = strcmp(r.name, IDENTITY_NAME) != 0;
        if (r.copied)
            LogFPrintf("%s/%s %s; its lines copied into a file of one name\n", dir, r.name, r.why);
        else if (r.gone == ASIDE_GONE)
            LogFPrintf("%s/%s %s; removed%s\n", dir, r.name, r.why, anew ? " and made anew" : "");
        else if (r.gone == ASIDE_STAYS)
            LogFPrintf("%s/%s %s; moved aside as %s/%s, which cannot be removed whole%s\n", dir, r.name, r.why, dir,
                       r.aside, anew ? ", and made anew" : "");
        else
            LogFPrintf("%s/%s %s and cannot be removed\n", dir, r.name, r.why);
    }
}

int CheckBareNameStart(const char *programPath)
{
    if (strchr(programPath, '/'))
        return 0;
    // Even looked at only (stat), a name in a directory another user can
    // change may be theirs: a mount there that never answers holds the
    // run, with the lock taken. The directory is judged through its
    // descriptor before the name in it is looked at.
    struct stat st;
    UniqueFd cwd(OpenDirAt(AT_FDCWD, "."));
    Reason why;
    const char *bad = cwd.Get() < 0 || fstat(cwd.Get(), &st) != 0 ? "cannot be examined"
                      : DirDistrust(st, &why) != 0                ? why.text
                                                                  : nullptr;
    if (!bad)
        return 0;
    LogFPrintf("err: %s was started by a bare name in a working directory that %s; start it by its path\n",
               programPath, bad);
    return -1;
}

int ProductDirFd()
{
    // One the log's opening made is judged here, once.
    if (productDir < 0) {
        struct stat st;
        UniqueFd fd(OpenRetry(PRODUCT_DIR, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (fd.Get() >= 0 && fstat(fd.Get(), &st) == 0 && DirDistrust(st, nullptr) == 0 && !OthersCanWrite(st))
            HoldProductDir(fd.Get());
    }
    return productDir;
}

const char *ProgramSource()
{
    UniqueFd self(OpenRetry(kSelf, O_RDONLY | O_CLOEXEC));
    return self.Get() >= 0 ? kSelf : nullptr;
}

SourceCheck CheckProgramFile(int fd, const char *path)
{
    // open() and fstat(), not stat(): under an emulator stat() on the link
    // reports the emulator's own file, while open() gives the program's.
    UniqueFd self(OpenRetry(kSelf, O_RDONLY | O_CLOEXEC));
    if (self.Get() < 0) {
        LogFPrintf("cannot check that %s is the running program: /proc/self/exe error %d\n", path, errno);
        // Whatever stands at path was opened without blocking; only a
        // regular file can hold the payload.
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            LogFPrintf("err: %s is not a regular file, not read\n", path);
            return SOURCE_REFUSED;
        }
        return SOURCE_OK;
    }
    // The path is looked at, never opened: a FIFO or a device there is
    // never touched.
    struct stat mine, theirs;
    if (fstat(self.Get(), &mine) != 0) {
        LogFPrintf("cannot check that %s is the running program: fstat error %d\n", path, errno);
        return SOURCE_OK;
    }
    if (stat(path, &theirs) != 0)
        return SOURCE_MISSING;
    if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) {
        LogFPrintf("err: %s is not the running program, not read\n", path);
        return SOURCE_REFUSED;
    }
    return SOURCE_OK;
}

bool IsNoexecDir(const char *dir)
{
    UniqueFd fd(OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));

    if (fd.Get() < 0)
        return false;
    // The flags as the kernel gives them: glibc's fstatvfs would strip the
    // bit that says they are valid, or make them up from /proc/mounts.
    // Kernels before 2.6.36 report none; there only execve tells.
    struct statfs sf;
    if (fstatfs(fd.Get(), &sf) != 0 || (sf.f_flags & kMountFlagsValid) == 0)
        return false;
    return (sf.f_flags & ST_NOEXEC) != 0;
}
