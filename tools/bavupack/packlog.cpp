#include "packlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "bavuinstall/log.h"

// The payload code never names the log file itself, but should anything
// redirect output to LogFileName, it goes nowhere.
char LogFileName[27] = "/dev/null";
FILE *fLog = nullptr;

namespace {
std::string gPath;
} // namespace

void SetPackLogPath(const char *path) { gPath = path ? path : ""; }

// The path argument is ignored on purpose: whatever the caller names, only
// the file given with --log is ever opened.
int CreateOrOpenLogFile(const char *, int)
{
    if (fLog || gPath.empty())
        return 0;
    FILE *f = fopen(gPath.c_str(), "ae");
    if (!f)
        return errno;
    fLog = f;
    return 0;
}

void LogFPrintf(const char *format, ...)
{
    if (!fLog)
        (void)CreateOrOpenLogFile(nullptr, 0);
    if (!fLog)
        return;

    // The same 511-byte cut as the installation log.
    char line[512];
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
