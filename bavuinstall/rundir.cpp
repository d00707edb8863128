#include "bavuinstall/rundir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fdio.h"
#include "common/strbuf.h"
#include "log/log.h"

namespace {

constexpr char kRunDirName[] = "bavuinstall.XXXXXX";
// tar writes only the members it is asked for, by their last component;
// anything deeper than this is not the run's own and is left alone.
constexpr int kMaxDepth = 8;

// Empties the directory open on dirFd (which it takes over).
void EmptyDir(int dirFd, int depth)
{
    DIR *d = fdopendir(dirFd);
    if (!d) {
        (void)close(dirFd);
        return;
    }
    while (struct dirent *e = readdir(d)) {
        const char *n = e->d_name;
        if (strcmp(n, ".") == 0 || strcmp(n, "..") == 0)
            continue;
        struct stat st;
        if (fstatat(dirfd(d), n, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (S_ISDIR(st.st_mode)) {
            if (depth >= kMaxDepth)
                continue;
            int sub = OpenAtRetry(dirfd(d), n, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0)
                continue;
            EmptyDir(sub, depth + 1);
            (void)unlinkat(dirfd(d), n, AT_REMOVEDIR);
        } else {
            (void)unlinkat(dirfd(d), n, 0);
        }
    }
    (void)closedir(d);
}

} // namespace

int MakeRunDir(const char *dir, char *runDir, size_t size)
{
    const char *parts[] = {dir[0] == '/' ? "" : "./", dir, "/", kRunDirName};
    if (BoundedConcat(runDir, size, parts, 4) != 0) {
        LogFPrintf("err: the run's directory cannot be made in %s: path too long\n", dir);
        return -1;
    }
    if (!mkdtemp(runDir)) {
        LogFPrintf("err: the run's directory cannot be made in %s, error %d\n", dir, errno);
        runDir[0] = '\0';
        return -1;
    }
    // mkdtemp asks for 0700, which a caller's umask could cut further.
    (void)chmod(runDir, 0700);
    return 0;
}

void RemoveRunDir(const char *runDir)
{
    if (!runDir || runDir[0] == '\0')
        return;
    int fd = OpenRetry(runDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0)
        EmptyDir(fd, 0);
    (void)rmdir(runDir);
}

int RemoveTreeAt(int dirFd, const char *name)
{
    if (unlinkat(dirFd, name, 0) == 0)
        return 0;
    int sub = OpenAtRetry(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0)
        return -1;
    EmptyDir(sub, 0);
    return unlinkat(dirFd, name, AT_REMOVEDIR);
}
