#include "bavuinstall/safety.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "common/strbuf.h"
#include "log/log.h"

namespace {

// Beside the log, in the product directory that only root can write.
constexpr char kLockFile[] = "/usr/bin/quarvelion/qrvlock";
// As the kernel's own limit on the links one path name may pass through.
constexpr int kMaxLinks = 40;

class UniqueFd {
public:
    explicit UniqueFd(int fd = -1) : fd_(fd) {}
    ~UniqueFd() { Reset(-1); }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    int Get() const { return fd_; }
    void Reset(int fd)
    {
        if (fd_ >= 0)
            (void)close(fd_);
        fd_ = fd;
    }

private:
    int fd_;
};

int OpenDirAt(int at, const char *name)
{
    int fd;
    do {
        fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

bool OwnedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool OthersCanWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Why a directory cannot be trusted (into why), or nullptr when it can.
// Whoever owns a directory can change it, and in one that others can write
// without the sticky bit anyone can rename any entry, so both would let
// another user swap what a later path lookup finds.
const char *Distrust(const struct stat &st, char *why, size_t size)
{
    if (!OwnedByUs(st)) {
        snprintf(why, size, "belongs to uid %u", static_cast<unsigned>(st.st_uid));
        return why;
    }
    if (OthersCanWrite(st) && (st.st_mode & S_ISVTX) == 0)
        return "is writable by group or others and not sticky";
    return nullptr;
}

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
    UniqueFd dir(dup(cwd));
    if (dir.Get() < 0)
        return Refuse(given, name, "cannot be examined");
    for (;;) {
        if (const char *bad = Distrust(st, why, sizeof why))
            return Refuse(given, name, bad);
        int up = OpenDirAt(dir.Get(), "..");
        struct stat upSt;
        if (up < 0 || fstat(up, &upSt) != 0) {
            if (up >= 0)
                (void)close(up);
            LeaveName(name);
            return Refuse(given, name, "cannot be opened");
        }
        dir.Reset(up);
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
    if (const char *bad = Distrust(*curSt, why, sizeof why))
        return Refuse(given, "/", bad);
    return 0;
}

} // namespace

int CheckExtractionDir(const char *given)
{
    char why[64];
    char where[PATH_MAX];
    // The components still to walk; a symbolic link's target is put in
    // front of the rest, as the kernel resolves it.
    char rest[2 * PATH_MAX];
    if (BoundedCopy(rest, sizeof rest, given) != 0)
        return Refuse(given, given, "is too long");

    UniqueFd cur;
    struct stat curSt;
    if (rest[0] == '/') {
        if (StartAtRoot(given, &cur, &curSt, where, sizeof where) != 0)
            return -1;
    } else {
        cur.Reset(OpenDirAt(AT_FDCWD, "."));
        if (cur.Get() < 0 || fstat(cur.Get(), &curSt) != 0)
            return Refuse(given, ".", "cannot be opened");
        if (CheckWorkingDir(given, cur.Get(), where, sizeof where) != 0)
            return -1;
    }

    int links = 0;
    size_t at = 0;
    for (;;) {
        while (rest[at] == '/')
            at++;
        if (rest[at] == '\0')
            return 0;
        size_t len = strcspn(rest + at, "/");
        char name[NAME_MAX + 1];
        if (len > NAME_MAX)
            return Refuse(given, where, "holds a name that is too long");
        memcpy(name, rest + at, len);
        name[len] = '\0';
        at += len;
        if (strcmp(name, ".") == 0)
            continue;

        struct stat st;
        if (fstatat(cur.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int err = errno;
            // Missing below a directory that only trusted users can change:
            // nobody else can create it before the extraction, which then
            // fails as it always has. Where others can write, they could.
            if (!OthersCanWrite(curSt))
                return 0;
            EnterName(where, sizeof where, name);
            snprintf(why, sizeof why, "cannot be examined (error %d) in a directory others can write", err);
            return Refuse(given, where, why);
        }

        if (S_ISLNK(st.st_mode)) {
            // A link is fixed once made, but whoever may remove it from its
            // directory can put another in its place.
            if (OthersCanWrite(curSt) && !OwnedByUs(st)) {
                EnterName(where, sizeof where, name);
                snprintf(why, sizeof why, "is a symbolic link of uid %u in a directory others can write",
                         static_cast<unsigned>(st.st_uid));
                return Refuse(given, where, why);
            }
            if (++links > kMaxLinks)
                return Refuse(given, where, "passes through too many symbolic links");
            char target[PATH_MAX];
            ssize_t n = readlinkat(cur.Get(), name, target, sizeof target - 1);
            if (n < 0) {
                EnterName(where, sizeof where, name);
                return Refuse(given, where, "is a symbolic link that cannot be read");
            }
            target[n] = '\0';
            char joined[sizeof rest];
            const char *parts[] = {target, "/", rest + at};
            if (BoundedConcat(joined, sizeof joined, parts, 3) != 0)
                return Refuse(given, given, "is too long");
            memcpy(rest, joined, strlen(joined) + 1);
            at = 0;
            if (target[0] == '/' && StartAtRoot(given, &cur, &curSt, where, sizeof where) != 0)
                return -1;
            continue;
        }

        int next = OpenDirAt(cur.Get(), name);
        int openErr = errno;
        if (strcmp(name, "..") == 0)
            LeaveName(where);
        else
            EnterName(where, sizeof where, name);
        if (next < 0) {
            if (!OthersCanWrite(curSt))
                return 0;
            snprintf(why, sizeof why, "cannot be opened (error %d) in a directory others can write", openErr);
            return Refuse(given, where, why);
        }
        cur.Reset(next);
        if (fstat(cur.Get(), &curSt) != 0)
            return Refuse(given, where, "cannot be examined");
        if (const char *bad = Distrust(curSt, why, sizeof why))
            return Refuse(given, where, bad);
    }
}

int TakeRunLock()
{
    // O_NONBLOCK keeps a FIFO put in the lock's place from holding the run.
    int fd;
    do {
        fd = open(kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        LogFPrintf("err: lock file %s cannot be opened, error %d\n", kLockFile, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        LogFPrintf("err: lock file %s is not a regular file\n", kLockFile);
        (void)close(fd);
        return -1;
    }
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        if (errno == EWOULDBLOCK)
            LogFPrintf("err: another run is in progress\n");
        else
            LogFPrintf("err: lock file %s cannot be locked, error %d\n", kLockFile, errno);
        (void)close(fd);
        return -1;
    }
    // Held by this descriptor until the process ends; close-on-exec keeps
    // the installer and the tools from holding it longer.
    return 0;
}

int CheckProgramFile(int fd, const char *path)
{
    // open() and fstat(), not stat(): under an emulator stat() on the link
    // reports the emulator's own file, while open() gives the program's.
    int self;
    do {
        self = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    } while (self < 0 && errno == EINTR);
    if (self < 0) {
        LogFPrintf("cannot check that %s is the running program: /proc/self/exe error %d\n", path, errno);
        return 0;
    }
    struct stat mine, theirs;
    int ok = fstat(self, &mine) == 0 && fstat(fd, &theirs) == 0;
    (void)close(self);
    if (!ok) {
        LogFPrintf("cannot check that %s is the running program: fstat error %d\n", path, errno);
        return 0;
    }
    if (mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino) {
        LogFPrintf("err: %s is not the running program, not read\n", path);
        return -1;
    }
    return 0;
}

int IsNoexecDir(const char *dir)
{
    int fd;
    do {
        fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return 0;
    struct statvfs sv;
    int noexec = fstatvfs(fd, &sv) == 0 && (sv.f_flag & ST_NOEXEC) != 0;
    (void)close(fd);
    return noexec;
}
