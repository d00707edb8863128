#include "bavuinstall/rundir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "common/fdio.h"
#include "common/strbuf.h"
#include "common/trust.h"
#include "log/log.h"

namespace {

constexpr char kRunDirName[] = "bavuinstall.XXXXXX";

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
        EmptyDirAt(fd); // tar writes only the members it is asked for: nothing deep
    (void)rmdir(runDir);
}
