// Thin, EINTR-safe wrappers over the descriptor calls.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

// open(path, O_RDONLY | O_CLOEXEC): the descriptor, or -1 with errno set.
int OpenForReading(const char *path);

// Reads until count bytes are in or the file ends: the number read (short
// only at end of file), or -1 with errno set.
ssize_t ReadFull(int fd, void *buf, size_t count);
// The same at file position pos, without moving the file position.
ssize_t ReadFullAt(int fd, void *buf, size_t count, uint64_t pos);

// One read, retried when a signal interrupts it.
ssize_t ReadRetry(int fd, void *buf, size_t count);

// 0 when all count bytes are written, -1 with errno set when not.
int WriteAll(int fd, const void *buf, size_t count);

// The little-endian 32-bit value stored at at (any alignment).
uint32_t LoadU32(const unsigned char *at);
