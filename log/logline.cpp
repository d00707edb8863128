#include "log/logline.h"

#include <cerrno>

int FormatLogLine(char (&line)[LOG_LINE_SIZE], const char *format, va_list ap)
{
    int n = vsnprintf(line, sizeof line, format, ap);
    if (n < 0)
        return -1;
    return n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1;
}

int FlushAndClose(FILE **stream)
{
    FILE *f = *stream;
    if (!f)
        return 0;
    *stream = nullptr;
    int flushErr = fflush(f) != 0 ? errno : 0;
    int closeErr = fclose(f) != 0 ? errno : 0;
    return closeErr != 0 ? closeErr : flushErr;
}
