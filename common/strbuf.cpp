/*
 * Builds strings in fixed buffers by measuring every part before copying any of them, and finds
 * the text after a path's last slash.
 */
#include "log/result.h"

#include "strbuf.h"

#include <cstring>

int BoundedConcat(char *dst, size_t size, const char *const *parts, size_t count)
{
    if (size == 0)
        return -1;
    size_t total = 0;
    for (size_t i = 0; i < count; i++) {
        size_t n = strlen(parts[i]);
        // total stays below size, so this never underflows, and >= keeps a byte for the NUL: with
        // size 8, "abc" and "defg" reach total 7 and fit.
        if (n >= size - total) {
            dst[0] = '\0';
            return -1;
        }
        total += n;
    }
    size_t at = 0;
    for (size_t i = 0; i < count; i++) {
        size_t n = strlen(parts[i]);
        memcpy(dst + at, parts[i], n);
        at += n;
    }
    dst[at] = '\0';
    return 0;
}

const char *LastComponent(const char *path)
{
    const char *slash = strrchr(path, '/');
    return slash ? slash + 1 : nullptr;
}
