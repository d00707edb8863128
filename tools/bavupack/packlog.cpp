#include "packlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "log/log.h"

// The payload code never names the log file itself, but should anything
// redirect output to LogFileName, it goes nowhere.
char LogFileName[27] = "/dev/null";
FILE *fLog = nullptr;

namespace {
std::string gPath;
} // namespace

void SetPackLogPath(const char *path) { gPath = path ? path : ""; }

// The path argument is ignored on purpose: whatever the caller names, only
// the file given with --log is ever opened. LogFPrintf and CloseLogFile are
// the log's own writer (log/logwrite.cpp).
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
