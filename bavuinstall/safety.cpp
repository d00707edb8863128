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
#include "common/trust.h"
#include "common/uniquefd.h"
#include "log/log.h"
#include "payload/extract.h"
#include "bavuinstall/rundir.h"

namespace {

constexpr char kSelf[] = "/proc/self/exe";
// Beside the log, in the product directory that only root can write.
constexpr char kLockFile[] = "/usr/bin/quarvelion/qrvlock";
// Set in statfs's f_flags by kernels that report mount flags there (2.6.36
// and later; ST_VALID in the kernel's sources).
constexpr unsigned long kMountFlagsValid = 0x0020;
// As the kernel's own limit on the links one path name may pass through.
constexpr int kMaxLinks = 40;

int OpenDirAt(int at, const char *name) { return OpenAtRetry(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }

int Refuse(const char *given, const char *where, const char *why)
{
    LogFPrintf("err: extraction directory %s refused: %s %s\n", given, where, why);
    return -1;
}

// The name of the directory reached so far, for the log lines only: every
// decision is made on descriptors.
void EnterName(char *where, size_t size, const char *name)
{
    const char *parts[] = {where, strcmp(where, "/") == 0 ? "" : "/", name};
    if (BoundedConcat(where, size, parts, 3) != 0)
        (void)BoundedCopy(where, size, "(a long path)");
}

void LeaveName(char *where)
{
    char *slash = strrchr(where, '/');
    if (slash == where)
        where[1] = '\0';
    else if (slash)
        *slash = '\0';
}

// The working directory and each directory above it, for a relative path.
int CheckWorkingDir(const char *given, int cwd, char *where, size_t size)
{
    char why[64];
    if (!getcwd(where, size))
        (void)BoundedCopy(where, size, ".");
    char name[PATH_MAX];
    (void)BoundedCopy(name, sizeof name, where);
    struct stat st;
    if (fstat(cwd, &st) != 0)
        return Refuse(given, name, "cannot be examined");
    UniqueFd dir(DupCloseOnExec(cwd));
    if (dir.Get() < 0)
        return Refuse(given, name, "cannot be examined");
    for (;;) {
        if (const char *bad = DirDistrust(st, why, sizeof why))
            return Refuse(given, name, bad);
        UniqueFd up(OpenDirAt(dir.Get(), ".."));
        struct stat upSt;
        if (up.Get() < 0 || fstat(up.Get(), &upSt) != 0) {
            LeaveName(name);
            return Refuse(given, name, "cannot be opened");
        }
        dir = std::move(up);
        if (upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino)
            return 0; // ".." of the root is the root
        st = upSt;
        LeaveName(name);
    }
}

// An absolute path, or a link's absolute target, starts the walk again at
// the root, which must be trusted like every directory below it.
int StartAtRoot(const char *given, UniqueFd *cur, struct stat *curSt, char *where, size_t size)
{
    char why[64];
    cur->Reset(OpenDirAt(AT_FDCWD, "/"));
    (void)BoundedCopy(where, size, "/");
    if (cur->Get() < 0 || fstat(cur->Get(), curSt) != 0)
        return Refuse(given, "/", "cannot be opened");
    if (const char *bad = DirDistrust(*curSt, why, sizeof why))
        return Refuse(given, "/", bad);
    return 0;
}

} // namespace

namespace {

// The walk of CheckExtractionDir: the directory reached, its name for the
// log lines, and the components still to walk, into which a symbolic
// link's target is put in front of the rest, as the kernel resolves it.
struct DirWalk {
    const char *given;
    UniqueFd cur;
    struct stat curSt;
    char where[PATH_MAX];
    char rest[2 * PATH_MAX];
    size_t at;
    int links;
};

// A step of the walk goes on with the next component, or ends it with
// CheckExtractionDir's result.
constexpr int kWalkOn = 1;

// Takes the next component of the rest into name: kWalkOn, 0 at the end,
// -1 when it is too long.
int NextComponent(DirWalk *w, char (&name)[NAME_MAX + 1])
{
    while (w->rest[w->at] == '/')
        w->at++;
    if (w->rest[w->at] == '\0')
        return 0;
    size_t len = strcspn(w->rest + w->at, "/");
    if (len > NAME_MAX)
        return Refuse(w->given, w->where, "holds a name that is too long");
    memcpy(name, w->rest + w->at, len);
    name[len] = '\0';
    w->at += len;
    return kWalkOn;
}

// A missing or unopenable component below a directory that only trusted
// users can change: nobody else can create it before the extraction, which
// then fails as it always has. Where others can write, they could.
int Missing(DirWalk *w, const char *what, int err)
{
    if (!OthersCanWrite(w->curSt))
        return 0;
    char why[64];
    snprintf(why, sizeof why, "%s (error %d) in a directory others can write", what, err);
    return Refuse(w->given, w->where, why);
}

// The component name of the walk is the symbolic link st: its target goes
// in front of the rest.
int FollowLink(DirWalk *w, const char *name, const struct stat &st)
{
    char why[64];
    // A link is fixed once made, but whoever may remove it from its
    // directory can put another in its place.
    if (OthersCanWrite(w->curSt) && !OwnedByUs(st)) {
        EnterName(w->where, sizeof w->where, name);
        snprintf(why, sizeof why, "is a symbolic link of uid %u in a directory others can write",
                 static_cast<unsigned>(st.st_uid));
        return Refuse(w->given, w->where, why);
    }
    if (++w->links > kMaxLinks)
        return Refuse(w->given, w->where, "passes through too many symbolic links");
    char target[PATH_MAX];
    ssize_t n = readlinkat(w->cur.Get(), name, target, sizeof target - 1);
    if (n < 0) {
        EnterName(w->where, sizeof w->where, name);
        return Refuse(w->given, w->where, "is a symbolic link that cannot be read");
    }
    target[n] = '\0';
    char joined[sizeof w->rest];
    const char *parts[] = {target, "/", w->rest + w->at};
    if (BoundedConcat(joined, sizeof joined, parts, 3) != 0)
        return Refuse(w->given, w->given, "is too long");
    memcpy(w->rest, joined, strlen(joined) + 1);
    w->at = 0;
    if (target[0] == '/' && StartAtRoot(w->given, &w->cur, &w->curSt, w->where, sizeof w->where) != 0)
        return -1;
    return kWalkOn;
}

// Steps into the directory name, which must be trusted like every one
// above it.
int EnterDir(DirWalk *w, const char *name)
{
    char why[64];
    int next = OpenDirAt(w->cur.Get(), name);
    int openErr = errno;
    if (strcmp(name, "..") == 0)
        LeaveName(w->where);
    else
        EnterName(w->where, sizeof w->where, name);
    if (next < 0)
        return Missing(w, "cannot be opened", openErr);
    w->cur.Reset(next);
    if (fstat(w->cur.Get(), &w->curSt) != 0)
        return Refuse(w->given, w->where, "cannot be examined");
    if (const char *bad = DirDistrust(w->curSt, why, sizeof why))
        return Refuse(w->given, w->where, bad);
    return kWalkOn;
}

// One component of the walk: kWalkOn, or the walk's result.
int WalkComponent(DirWalk *w)
{
    char name[NAME_MAX + 1];
    int r = NextComponent(w, name);
    if (r != kWalkOn || strcmp(name, ".") == 0)
        return r;
    struct stat st;
    if (fstatat(w->cur.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if (!OthersCanWrite(w->curSt))
            return 0;
        EnterName(w->where, sizeof w->where, name);
        return Missing(w, "cannot be examined", err);
    }
    if (S_ISLNK(st.st_mode))
        return FollowLink(w, name, st);
    return EnterDir(w, name);
}

} // namespace

int CheckExtractionDir(const char *given)
{
    DirWalk w;
    w.given = given;
    w.at = 0;
    w.links = 0;
    if (BoundedCopy(w.rest, sizeof w.rest, given) != 0)
        return Refuse(given, given, "is too long");

    if (w.rest[0] == '/') {
        if (StartAtRoot(given, &w.cur, &w.curSt, w.where, sizeof w.where) != 0)
            return -1;
    } else {
        w.cur.Reset(OpenDirAt(AT_FDCWD, "."));
        if (w.cur.Get() < 0 || fstat(w.cur.Get(), &w.curSt) != 0)
            return Refuse(given, ".", "cannot be opened");
        if (CheckWorkingDir(given, w.cur.Get(), w.where, sizeof w.where) != 0)
            return -1;
    }
    int r;
    while ((r = WalkComponent(&w)) == kWalkOn) {
    }
    return r;
}

int TakeRunLock()
{
    // O_NONBLOCK keeps a FIFO put in the lock's place from holding the run.
    UniqueFd lock(OpenRetry(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
    if (lock.Get() < 0) {
        LogFPrintf("err: lock file %s cannot be opened, error %d\n", kLockFile, errno);
        return -1;
    }
    struct stat st;
    if (fstat(lock.Get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        LogFPrintf("err: lock file %s is not a regular file\n", kLockFile);
        return -1;
    }
    if (FlockRetry(lock.Get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            LogFPrintf("err: another run is in progress\n");
        else
            LogFPrintf("err: lock file %s cannot be locked, error %d\n", kLockFile, errno);
        return -1;
    }
    // Held by this descriptor until the process ends; close-on-exec keeps
    // the installer and the tools from holding it longer.
    (void)lock.Release();
    return 0;
}

namespace {

// The product directory's own files, each removed when it breaks the rule
// of trust: a name planted while the directory was open to others (or a
// hard link to another file, on kernels that let anyone make one) would
// otherwise be appended to, locked or kept as the identity file.
constexpr const char *kProductFiles[] = {"qrvlog", "qrvlock", "zvoemtid.tdx"};

void RemoveUntrusted(int dirFd, ProductDirCheck *check)
{
    for (const char *name : kProductFiles) {
        struct stat st;
        if (fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue; // missing: made when it is needed
        char why[64];
        const char *bad = FileDistrust(st, why, sizeof why);
        // The identity file is a hard link by design: one of more names is
        // judged where it is linked, against the source it would be now.
        if (!bad || (strcmp(name, "zvoemtid.tdx") == 0 && S_ISREG(st.st_mode) && OwnedByUs(st)))
            continue;
        // Never following a link; a directory goes with what is in it.
        (void)RemoveTreeAt(dirFd, name);
        ProductDirCheck::Removed &r = check->removed[check->count++];
        r.name = name;
        (void)BoundedCopy(r.why, sizeof r.why, bad);
        r.gone = fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0;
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
        if (fchmod(fd.Get(), 0755) != 0) {
            printf("The product directory %s is writable by others and cannot be changed, error %d.\n", dir, errno);
            return -1;
        }
        check->oldMode = static_cast<unsigned>(st.st_mode & 07777);
    }
    RemoveUntrusted(fd.Get(), check);
    return 0;
}

void LogProductDirCheck(const char *dir, const ProductDirCheck &check)
{
    if (check.oldMode != 0)
        LogFPrintf("product directory %s was writable by others (mode %04o); made 0755\n", dir, check.oldMode);
    for (int i = 0; i < check.count; i++) {
        const ProductDirCheck::Removed &r = check.removed[i];
        const bool anew = strcmp(r.name, "zvoemtid.tdx") != 0;
        if (r.gone)
            LogFPrintf("%s/%s %s; removed%s\n", dir, r.name, r.why, anew ? " and made anew" : "");
        else
            LogFPrintf("%s/%s %s and cannot be removed\n", dir, r.name, r.why);
    }
}

const char *ProgramSource()
{
    UniqueFd self(OpenRetry(kSelf, O_RDONLY | O_CLOEXEC));
    return self.Get() >= 0 ? kSelf : nullptr;
}

int CheckProgramFile(int fd, const char *path)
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
            return -1;
        }
        return 0;
    }
    // The path is looked at, never opened: a FIFO or a device there is
    // never touched.
    struct stat mine, theirs;
    if (fstat(self.Get(), &mine) != 0) {
        LogFPrintf("cannot check that %s is the running program: fstat error %d\n", path, errno);
        return 0;
    }
    if (stat(path, &theirs) != 0)
        return SOURCE_MISSING;
    if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) {
        LogFPrintf("err: %s is not the running program, not read\n", path);
        return -1;
    }
    return 0;
}

int IsNoexecDir(const char *dir)
{
    UniqueFd fd(OpenRetry(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.Get() < 0)
        return 0;
    // The flags as the kernel gives them: glibc's fstatvfs would strip the
    // bit that says they are valid, or make them up from /proc/mounts.
    // Kernels before 2.6.36 report none; there only execve tells.
    struct statfs sf;
    if (fstatfs(fd.Get(), &sf) != 0 || (sf.f_flags & kMountFlagsValid) == 0)
        return 0;
    return (sf.f_flags & ST_NOEXEC) != 0;
}
