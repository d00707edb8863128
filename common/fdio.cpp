#include "log/result.h"

#include "fdio.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>

#include "log/retrydirpart.h"

int OpenForReading(const char *path) { return OpenRetry(path, O_RDONLY | O_CLOEXEC); }

int OpenRetry(const char *path, int flags, mode_t mode)
{
    return RetryAfterSignal([&] { return open(path, flags, mode); });
}

namespace {

// Kernels before 2.6.23 ignore O_CLOEXEC, and dup never carries the flag:
// fd (just made) gets FD_CLOEXEC, so that no command or installer inherits
// it whatever the kernel did. fd, or -1 with errno set and fd closed.
int CloseOnExec(int fd)
{
    if (fd >= 0 && fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
        const int saved = errno;
        (void)close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

} // namespace

// musl's open() sets FD_CLOEXEC itself where the kernel ignored the flag;
// its openat() does not, so it is set here.
int OpenAtRetry(int dirFd, const char *name, int flags, mode_t mode)
{
    const int fd = RetryAfterSignal([&] { return openat(dirFd, name, flags, mode); });
    return (flags & O_CLOEXEC) != 0 ? CloseOnExec(fd) : fd;
}

int OpenDirAt(int dirFd, const char *name)
{
    return OpenAtRetry(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

int DupCloseOnExec(int fd) { return CloseOnExec(dup(fd)); }

int FlockRetry(int fd, int operation)
{
    return RetryAfterSignal([&] { return flock(fd, operation); });
}

ssize_t ReadRetry(int fd, void *buf, size_t count)
{
    return RetryAfterSignal([&] { return read(fd, buf, count); });
}

namespace {

// Reads until count bytes are in or the file ends: readAt(got) reads the
// part that follows the got bytes in hand.
template <typename ReadAt>
ssize_t ReadUntilFull(size_t count, const ReadAt &readAt)
{
    size_t got = 0;
    while (got < count) {
        ssize_t n = readAt(got);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

} // namespace

ssize_t ReadFull(int fd, void *buf, size_t count)
{
    return ReadUntilFull(count,
                         [&](size_t got) { return ReadRetry(fd, static_cast<char *>(buf) + got, count - got); });
}

ssize_t ReadFullAt(int fd, void *buf, size_t count, uint64_t pos)
{
    return ReadUntilFull(count, [&](size_t got) {
        return RetryAfterSignal(
            [&] { return pread(fd, static_cast<char *>(buf) + got, count - got, static_cast<off_t>(pos + got)); });
    });
}

int WriteAll(int fd, const void *buf, size_t count)
{
    const char *at = static_cast<const char *>(buf);
    while (count > 0) {
        ssize_t n = RetryAfterSignal([&] { return write(fd, at, count); });
        if (n < 0)
            return -1;
        if (n == 0) {
            errno = EIO;
            return -1;
        }
        at += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}
