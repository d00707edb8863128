// The extraction's parts in files of their own, for extract.cpp alone: the
// run's digest list (rundigests.cpp) and the copy's reads (entrycopy.cpp).
#pragma once

#include <cstdint>
#include <sys/types.h>

#include "payload/extract.h"

// Finds and reads the digest entry of the file open on fd (its position is
// left alone) into d.
void ReadDigestsFromFd(int fd, RunDigests *d);

// Logs why d, the list of path, is damaged: cut short, unreadable, or a
// damaged list.
void LogDamagedDigests(const char *path, const RunDigests &d);

// The copy's reads, through the run's read when it has one; retried on a
// signal.
ssize_t CopyRead(const ExtractRun *run, int fd, void *buf, size_t count);

// The copy's in-kernel part (sendfile, or the run's copySend): true when
// all size bytes are copied; *copied says how many were.
bool KernelCopy(const ExtractRun *run, int out, int in, uint32_t size, uint64_t *copied);
