// Writing and closing the log stream, whatever opens it: the launcher's
// installation log (installlog.cpp) or the packer's own log file.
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
    // Written as formatted: the text is never read as a format again.
    if (n > 0)
        (void)fwrite(line, 1, static_cast<size_t>(n), fLog);
}

int CloseLogFile() { return FlushAndClose(&fLog); }
