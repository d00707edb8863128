/*
 * Formats one log text into a fixed buffer, closes a stream while keeping its flush error, and
 * escapes control bytes; the log writer formats first, then escapes.
 */
#include "log/result.h"

#include "log/logline.h"

#include <cerrno>

int FormatLogLine(char (&line)[LOG_LINE_SIZE], const char *format, va_list ap)
{
    int n = vsnprintf(line, sizeof line, format, ap);
    if (n < 0)
        return -1;
    // vsnprintf returns the length it wanted, not what it wrote: a 600-byte text gives 600 here,
    // but only 511 bytes are in line.
    return n < static_cast<int>(sizeof line) ? n : static_cast<int>(sizeof line) - 1;
}

int FlushAndClose(FILE **stream)
{
    FILE *f = *stream;
    if (!f)
        return 0;
    *stream = nullptr;
    int flushErr = fflush(f) != 0 ? errno : 0;
    // The close's errno is returned ahead of the flush's.
    int closeErr = fclose(f) != 0 ? errno : 0;
    return closeErr != 0 ? closeErr : flushErr;
}

size_t EscapeControlBytes(const char *text, char *out, size_t size)
{
    static const char kHex[] = "0123456789abcdef";
    size_t o = 0;
    if (size == 0)
        return 0;
    for (const char *p = text; *p; p++) {
        const unsigned char c = static_cast<unsigned char>(*p);
        const bool plain = c >= 0x20 && c != 0x7f && c != '\\';
        const size_t need = plain ? 1 : 4;
        // Using >= keeps one byte for the NUL, and an escape that does not fit whole ends the
        // copy.
        if (o + need >= size)
            break;
        if (plain) {
            out[o++] = static_cast<char>(c);
        } else {
            out[o++] = '\\';
            out[o++] = 'x';
            out[o++] = kHex[c >> 4];
            out[o++] = kHex[c & 0xf];
        }
    }
    out[o] = '\0';
    return o;
}
