/*
 * Keeps logging in memory for tests. LogFPrintf formats each call through FormatLogLine into a
 * LOG_LINE_SIZE buffer and appends the text to a vector, and CloseLogFile only counts its calls.
 * CreateOrOpenLogFile does nothing, and a nonzero SilenceLog flag makes LogFPrintf drop every
 * call.
 */
#include "capture_log.h"

#include <cstdarg>
#include <cstdio>

#include "log/log.h"
#include "log/logline.h"

char LogFileName[sizeof INSTALL_LOG_PATH] = INSTALL_LOG_PATH;
FILE *fLog = nullptr;

namespace {
std::vector<std::string> gLines;
int gCloses = 0;
int gSilenced = 0;
} // namespace

void SilenceLog(int on) { gSilenced = on; }

std::vector<std::string> &CapturedLog() { return gLines; }
int CapturedCloses() { return gCloses; }
void ClearCapturedLog()
{
    gLines.clear();
    gCloses = 0;
}

int CreateOrOpenLogFile(const char *, int) { return 0; }

void LogFPrintf(const char *format, ...)
{
    if (gSilenced)
        return;
    // Same 511-byte cut as the real log, so texts compare exactly.
    char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = FormatLogLine(line, format, ap);
    va_end(ap);
    // A negative result is dropped; otherwise exactly n bytes of the buffer are kept.
    if (n >= 0)
        gLines.emplace_back(line, static_cast<size_t>(n));
}

int CloseLogFile()
{
    gCloses++;
    return 0;
}
