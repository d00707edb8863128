// The mechanics every log sink shares: one call formats one text of at
// most 511 bytes (what would go beyond is cut off), and closing a stream
// flushes it first.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>

constexpr size_t LOG_LINE_SIZE = 512; // 511 bytes of text and the NUL

// Formats into line; the number of bytes to write, or -1 when formatting
// failed.
int FormatLogLine(char (&line)[LOG_LINE_SIZE], const char *format, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Flushes and closes *stream and sets it to nullptr (also when that fails):
// 0, or the errno of the failed close (of the failed flush when only that
// failed).
int FlushAndClose(FILE **stream);

// Copies text into out (size bytes with the NUL) with every control byte
// (below 0x20, and 0x7f) and the backslash written as \xNN, so that a
// name from the host (a directory entry holding a line feed) can never
// become a line of its own or drive a terminal; cut at a whole byte's
// text when out is full. The length written.
size_t EscapeControlBytes(const char *text, char *out, size_t size);
