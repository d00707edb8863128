/*
 * Keeps the one installation log behind fLog: CreateOrOpenLogFile opens it for appending, making
 * its directory when missing, and LogFPrintf opens it on first use, without a banner, before
 * writing each line.
 */
#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <sys/stat.h>

#include "common/logline.h"


char LogFileName[27] = "/usr/bin/quarvelion/qrvlog";
FILE *fLog = nullptr;

namespace {

void WriteBanner()
{
    time_t now = time(nullptr);
    const char *when = ctime(&now);
    LogFPrintf("\n*************************************************************\n---->>>> %s",
               when ? when : "?\n");
}

} // namespace

int CreateOrOpenLogFile(const char *path, int banner)
{
    // Already open: nothing is reopened and no banner written, so a caller wanting a banner closes
    // the log first.
    if (fLog)
        return 0;

    FILE *f = fopen(path, "a");
    if (!f) {
        int openErr = errno;
        const char *slash = strrchr(path, '/');
        if (!slash) {
            printf("CreateOrOpenLogFile error %d\n", openErr);
            return openErr;
        }
        char dir[256];
        size_t dirLen = static_cast<size_t>(slash - path);
        // The directory part and its NUL must fit dir; a longer one is refused as ENAMETOOLONG.
        if (dirLen >= sizeof dir) {
            printf("CreateOrOpenLogFile error %d\n", ENAMETOOLONG);
            return ENAMETOOLONG;
        }
        memcpy(dir, path, dirLen);
        dir[dirLen] = '\0';

        struct stat st;
        // The directory is made only when missing; when it exists and the open was refused for
        // permissions or a read-only file system, a retry could not succeed, so that error is
        // returned.
        if (stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) {
            if (mkdir(dir, 07777) != 0) {
                int mkErr = errno;
                printf("mkdir [%s] returned ERROR %d\n", dir, mkErr);
                return mkErr;
            }
        } else if (openErr == EACCES || openErr == EROFS || openErr == EPERM) {
            return openErr;
        }

        f = fopen(path, "a");
        if (!f)
            return errno;
    }

    fLog = f;
    if (banner)
        WriteBanner();
    return 0;
}

void LogFPrintf(const char *format, ...)
{
    if (!fLog)
        (void)CreateOrOpenLogFile(LogFileName, 0);
    if (!fLog)
        return;

    char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = FormatLogLine(line, format, ap);
    va_end(ap);
    // Written as formatted: the text is never read as a format again.
    if (n > 0)
        (void)fwrite(line, 1, static_cast<size_t>(n), fLog);
}

int CloseLogFile() { return FlushAndClose(&fLog); }
