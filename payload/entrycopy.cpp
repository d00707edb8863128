#include "log/result.h"

#include "payload/extractparts.h"

#include <cerrno>
#include <sys/sendfile.h>
#include <unistd.h>

#include "common/fdio.h"
#include "log/retrydirpart.h"

namespace {

// One in-kernel copy moves at most this much; sendfile stops short of 2 GiB anyway.
constexpr size_t kKernelCopyStep = size_t{1} << 30;

} // namespace

// The copy's reads, through the run's read when it has one; retried on a
// signal.
ssize_t CopyRead(const ExtractRun *run, int fd, void *buf, size_t count)
{
    if (!run->copyRead)
        return ReadRetry(fd, buf, count);
    return RetryAfterSignal([&] { return run->copyRead(fd, buf, count); });
}

// The copy's in-kernel part: the data goes from file to file without
// passing through the process. On its own it cannot tell a failed read from
// a failed write, and kernels before 2.6.33 refuse a regular file as its
// output (EINVAL), so on any failure it stops and the reads and writes of
// the copy go on from where it stopped; they meet the same failure again
// and name it. A run with a read of its own means every byte must pass
// through that read, so the in-kernel copy is left out then.
// true when all size bytes are copied; *copied says how many were.
bool KernelCopy(const ExtractRun *run, int out, int in, uint32_t size, uint64_t *copied)
{
    *copied = 0;
    if (run->copyRead)
        return false;
    while (*copied < size) {
        const uint64_t left = size - *copied;
        const size_t step = left < kKernelCopyStep ? static_cast<size_t>(left) : kKernelCopyStep;
        ssize_t n = RetryAfterSignal(
            [&] { return run->copySend ? run->copySend(out, in, step) : sendfile(out, in, nullptr, step); });
        if (n <= 0)
            return false; // the end of the file (0) is for the reads to meet
        *copied += static_cast<uint64_t>(n);
    }
    return true;
}
