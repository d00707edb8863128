// The writes and reads the packing is made of: inputs opened as regular
// files, bytes copied and hashed, zeros, and the image's mark of the
// program's line.
#include "packio.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fdio.h"
#include "pack.h"
#include "payload/digest.h"
#include "payload/search.h"

std::string LastPart(const std::string &path)
{
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ErrnoText(int err) { return strerror(err); }

// Opens path for reading and makes sure it is a regular file, whose size is
// then known before a byte of the output is written.
int OpenRegular(const std::string &path, UniqueFd *fd, uint64_t *size, std::string *error)
{
    fd->Reset(OpenForReading(path.c_str()));
    if (fd->Get() < 0) {
        *error = path + ": " + ErrnoText(errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd->Get(), &st) != 0) {
        *error = path + ": " + ErrnoText(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = path + ": not a regular file";
        return -1;
    }
    *size = static_cast<uint64_t>(st.st_size);
    return 0;
}

int WriteOut(PackWriter *w, const void *data, size_t size)
{
    if (WriteAll(w->fd, data, size) == 0)
        return 0;
    *w->error = "cannot write " + w->path + ": " + ErrnoText(errno);
    return -1;
}

// Copies exactly count bytes from in to the output.
// With sha, the bytes are hashed as they are written.
int CopyBytes(PackWriter *w, int in, const std::string &inPath, uint64_t count, SHA2_CTX *sha)
{
    while (count > 0) {
        size_t want = count < w->buf.size() ? static_cast<size_t>(count) : w->buf.size();
        ssize_t n = ReadFull(in, w->buf.data(), want);
        if (n < 0) {
            *w->error = inPath + ": " + ErrnoText(errno);
            return -1;
        }
        if (n == 0) {
            *w->error = inPath + ": the file shrank while it was read";
            return -1;
        }
        if (WriteOut(w, w->buf.data(), static_cast<size_t>(n)) != 0)
            return -1;
        if (sha)
            Sha256Update(sha, w->buf.data(), static_cast<size_t>(n));
        count -= static_cast<uint64_t>(n);
    }
    return 0;
}

int WriteZeros(PackWriter *w, uint64_t count, SHA2_CTX *sha)
{
    static const char zeros[FIND_CHUNK_SIZE] = {};
    while (count > 0) {
        size_t n = count < sizeof zeros ? static_cast<size_t>(count) : sizeof zeros;
        if (WriteOut(w, zeros, n) != 0)
            return -1;
        if (sha)
            Sha256Update(sha, zeros, n);
        count -= n;
    }
    return 0;
}

bool ReadsProgramLine(int fd, uint64_t size)
{
    const size_t mark = sizeof DIGEST_PROGRAM_MARK - 1;
    std::vector<char> buf((1 << 16) + mark);
    size_t kept = 0; // the last bytes of the block before, for a mark across two
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, 1 << 16));
        ssize_t n = ReadFullAt(fd, buf.data() + kept, want, static_cast<off_t>(at));
        if (n <= 0)
            return false;
        const size_t have = kept + static_cast<size_t>(n);
        if (memmem(buf.data(), have, DIGEST_PROGRAM_MARK, mark) != nullptr)
            return true;
        kept = std::min(have, mark - 1);
        memmove(buf.data(), buf.data() + have - kept, kept);
        at += static_cast<uint64_t>(n);
    }
    return false;
}

