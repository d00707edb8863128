#include "log/result.h"

#include "log/log.h"
#include "log/retrydirpart.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>


char LogFileName[sizeof INSTALL_LOG_PATH] = INSTALL_LOG_PATH;
FILE *fLog = nullptr;

namespace {

// The log lies in the product directory, which only root can write (the
// launcher sees to that before the first open), yet a link or a FIFO left
// there earlier must not be appended to or block the run: it is opened
// without following a link and without waiting, and only a regular file
// is taken. Then it is the appending stream it always was.
FILE *OpenLogStream(const char *path)
{
    const int fd = RetryAfterSignal(
        [path] { return open(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666); });
    if (fd < 0)
        return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)close(fd);
        errno = EINVAL;
        return nullptr;
    }
    const int flags = fcntl(fd, F_GETFL);
    FILE *f = flags == -1 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0 ? nullptr : fdopen(fd, "a");
    if (!f) {
        const int err = errno;
        (void)close(fd);
        errno = err;
    }
    return f;
}

void WriteBanner()
{
    time_t now = time(nullptr);
    const char *when = ctime(&now);
    // Its own line breaks are the banner's: written as they are.
    if (fLog)
        (void)fprintf(fLog, "\n*************************************************************\n---->>>> %s",
                      when ? when : "?\n");
}

} // namespace

int CreateOrOpenLogFile(const char *path, int banner)
{
    if (fLog)
        return 0;

    FILE *f = OpenLogStream(path);
    if (!f) {
        int openErr = errno;
        char dir[256];
        if (DirectoryPart(path, dir, sizeof dir) != 0) {
            const int err = errno == ENAMETOOLONG ? ENAMETOOLONG : openErr;
            printf("CreateOrOpenLogFile error %d\n", err);
            return err;
        }

        struct stat st;
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (mkdir(dir, 07777) != 0) {
                int mkErr = errno;
                printf("mkdir [%s] returned ERROR %d\n", dir, mkErr);
                return mkErr;
            }
        } else if (openErr == EACCES || openErr == EROFS || openErr == EPERM) {
            return openErr;
        }

        f = OpenLogStream(path);
        if (!f)
            return errno;
    }

    fLog = f;
    if (banner)
        WriteBanner();
    return 0;
}
