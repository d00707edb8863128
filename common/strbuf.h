// Bounded string building for the fixed path and command buffers. Every
// function checks the whole result against the buffer first and writes
// nothing but an empty string when it would not fit.
#pragma once

#include <cstddef>

// dst = the concatenation of the NUL-terminated parts. 0 when it fits with
// its NUL in size bytes, -1 (and dst = "") when not.
int BoundedConcat(char *dst, size_t size, const char *const *parts, size_t count);

inline int BoundedCopy(char *dst, size_t size, const char *src)
{
    const char *parts[] = {src};
    return BoundedConcat(dst, size, parts, 1);
}

// dst = dir "/" name.
inline int BoundedJoin(char *dst, size_t size, const char *dir, const char *name)
{
    const char *parts[] = {dir, "/", name};
    return BoundedConcat(dst, size, parts, 3);
}

// The text after the last "/", or nullptr when path holds no "/".
const char *LastComponent(const char *path);
