// The log sink of the fuzz targets: every line is formatted, as the real
// sink does (so a format that does not fit its arguments still shows under
// the sanitizers), and dropped.
#include <cstdarg>
#include <cstdio>

#include "log/log.h"
#include "log/logline.h"

char LogFileName[sizeof INSTALL_LOG_PATH] = "/dev/null";
FILE *fLog = nullptr;

int CreateOrOpenLogFile(const char *, int) { return 0; }

void LogFPrintf(const char *format, ...)
{
    char line[LOG_LINE_SIZE];
    va_list ap;
    va_start(ap, format);
    (void)FormatLogLine(line, format, ap);
    va_end(ap);
}

void SilenceLog(int) {}

int CloseLogFile() { return 0; }
