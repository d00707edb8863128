// Writing and closing the log stream, whatever opens it: the launcher's
// installation log (installlog.cpp) or the packer's own log file.
#include "log/result.h"

#include <cstdarg>

#include "log/log.h"
#include "log/logline.h"

namespace {
int logSilenced = 0;
} // namespace

void SilenceLog(int on) { logSilenced = on; }

void LogFPrintf(const char *format, ...)
{
    if (logSilenced)
        return;
    if (!fLog)
        (void)CreateOrOpenLogFile(LogFileName, 0);
    if (!fLog)
        return;

    char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    int n = FormatLogLine(line, format, ap);
    va_end(ap);
    if (n <= 0)
        return;
    // Written as formatted (the text is never read as a format again),
    // with one line break at most, the line's own at its end: any other,
    // and every control byte and backslash, comes from a value (a name
    // from the host) and is written as \xNN.
    const bool ends = line[n - 1] == '\n';
    if (ends)
        line[n - 1] = '\0';
    char shown[LOG_LINE_SIZE];
    size_t len = EscapeControlBytes(line, shown, ends ? sizeof shown - 1 : sizeof shown);
    if (ends)
        shown[len++] = '\n';
    (void)fwrite(shown, 1, len, fLog);
}

int CloseLogFile() { return FlushAndClose(&fLog); }
