#include "log.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <sys/stat.h>


char LogFileName[27] = "/usr/bin/quarvelion/qrvlog";
FILE *fLog = nullptr;

namespace {

constexpr size_t kLogLineMax = 512; // 511 bytes of text and the NUL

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
        if (dirLen >= sizeof dir) {
            printf("CreateOrOpenLogFile error %d\n", ENAMETOOLONG);
            return ENAMETOOLONG;
        }
        memcpy(dir, path, dirLen);
        dir[dirLen] = '\0';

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

    char line[kLogLineMax];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(line, sizeof line, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    size_t len = static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1;
    (void)fwrite(line, 1, len, fLog);
}

int CloseLogFile()
{
    if (!fLog)
        return 0;
    FILE *f = fLog;
    fLog = nullptr;
    int err = 0;
    if (fflush(f) != 0)
        err = errno;
    if (fclose(f) != 0 && err == 0)
        err = errno;
    return err;
}
