// Thin, EINTR-safe wrappers over the descriptor calls.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

// open(path, O_RDONLY | O_CLOEXEC): the descriptor, or -1 with errno set.
int OpenForReading(const char *path);

// open and openat, retried when a signal interrupts them (a FIFO or a
// device can block in open): the descriptor, or -1 with errno set. With
// O_CLOEXEC, OpenAtRetry's descriptor is close-on-exec on every kernel,
// including those that ignore the flag.
int OpenRetry(const char *path, int flags, mode_t mode = 0);
int OpenAtRetry(int dirFd, const char *name, int flags, mode_t mode = 0);

// A directory opened for reading through dirFd, never through a symbolic
// link, close-on-exec: OpenAtRetry's descriptor, or -1 with errno set.
int OpenDirAt(int dirFd, const char *name);

// dup(fd) with FD_CLOEXEC set on the copy, which dup never carries over
// (F_DUPFD_CLOEXEC came with 2.6.24): the copy, or -1 with errno set.
int DupCloseOnExec(int fd);

// flock(fd, operation), retried the same way: 0, or -1 with errno set.
int FlockRetry(int fd, int operation);

// Reads until count bytes are in or the file ends: the number read (short
// only at end of file), or -1 with errno set.
ssize_t ReadFull(int fd, void *buf, size_t count);
// The same at file position pos, without moving the file position.
ssize_t ReadFullAt(int fd, void *buf, size_t count, uint64_t pos);

// One read, retried when a signal interrupts it.
ssize_t ReadRetry(int fd, void *buf, size_t count);

// 0 when all count bytes are written, -1 with errno set when not.
int WriteAll(int fd, const void *buf, size_t count);

// The little-endian 32-bit value stored at at (any alignment). Inline: the
// header search's finders call it for every probe.
inline uint32_t LoadU32(const unsigned char *at)
{
    uint32_t v;
    memcpy(&v, at, sizeof v); // the hosts are little-endian, as the format
    return v;
}
