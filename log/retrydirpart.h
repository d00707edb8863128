// Helpers for every folder: on the ground floor, so that the log's own sink
// may use them as well as everything above it (common/, libs/, payload/,
// the launcher, the packer).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstring>

// Calls call() again for as long as it fails (-1) with EINTR: a signal
// that interrupted a system call is no failure of the call.
template <typename Call>
auto RetryAfterSignal(const Call &call) -> decltype(call())
{
    decltype(call()) r;
    do {
        r = call();
    } while (r == -1 && errno == EINTR);
    return r;
}

// dir = path up to its last "/", without it. 0; -1 with errno EINVAL when
// path holds no "/", ENAMETOOLONG when that part does not fit in size
// bytes with its NUL (dir is "" then).
inline int DirectoryPart(const char *path, char *dir, size_t size)
{
    if (size > 0)
        dir[0] = '\0';
    const char *slash = strrchr(path, '/');
    if (!slash) {
        errno = EINVAL;
        return -1;
    }
    const size_t dirLen = static_cast<size_t>(slash - path);
    if (dirLen >= size) {
        errno = ENAMETOOLONG;
        return -1;
    }
    memcpy(dir, path, dirLen);
    dir[dirLen] = '\0';
    return 0;
}
