#include "log/log.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <sys/stat.h>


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
    if (fLog)
        return 0;

    FILE *f = fopen(path, "ae");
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

        f = fopen(path, "ae");
        if (!f)
            return errno;
    }

    fLog = f;
    if (banner)
        WriteBanner();
    return 0;
}
