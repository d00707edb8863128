#include "packlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "bavuinstall/log.h"
#include "common/logline.h"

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
