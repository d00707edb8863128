#include "readback.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fdio.h"

namespace {

constexpr uint64_t kHeader = EXT_HEADER_SIZE;
// signature, headerSize, entryType, dataSize: enough to follow a chain.
constexpr size_t kPrefix = 16;

struct Candidate {
    uint64_t pos;
    uint32_t dataSize;
};

// Every position of the file where a header-like run starts with a whole
// header's room before the end of the file.
int FindCandidates(int fd, uint64_t fileSize, std::vector<Candidate> *found, std::string *error)
{
    // Blocks of up to 1 MiB; a small file gets a buffer of its own size.
    const size_t block = static_cast<size_t>(std::min<uint64_t>(fileSize, 1 << 20));
    std::vector<unsigned char> buf(block + kPrefix);
    size_t kept = 0;  // bytes carried over from the previous block
    uint64_t base = 0; // file position of buf[0]
    for (;;) {
        ssize_t n = ReadFull(fd, buf.data() + kept, buf.size() - kept);
        if (n < 0) {
            *error = strerror(errno);
            return -1;
        }
        size_t len = kept + static_cast<size_t>(n);
        for (size_t i = 0; i + kPrefix <= len; i++) {
            if (LoadU32(&buf[i]) == EXT_HEADER_SIGNATURE && LoadU32(&buf[i + 4]) == EXT_HEADER_SIZE &&
                base + i + kHeader <= fileSize)
                found->push_back({base + i, LoadU32(&buf[i + 12])});
        }
        if (n == 0)
            return 0;
        // The last kPrefix - 1 bytes may begin a run that this block cuts.
        size_t carry = std::min(len, kPrefix - 1);
        memmove(buf.data(), buf.data() + len - carry, carry);
        base += len - carry;
        kept = carry;
    }
}

} // namespace

int ReadPayload(int fd, std::vector<PayloadEntry> *entries, std::string *error)
{
    entries->clear();
    struct stat st;
    if (fstat(fd, &st) != 0) {
        *error = strerror(errno);
        return -1;
    }
    const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
    if (lseek(fd, 0, SEEK_SET) != 0) {
        *error = strerror(errno);
        return -1;
    }
    std::vector<Candidate> cands;
    if (FindCandidates(fd, fileSize, &cands, error) != 0)
        return -1;

    // A run's chain is good when its successor is the end of the file or a
    // run with a good chain; successors lie further on, so walking backwards
    // settles each run with one lookup.
    std::vector<bool> good(cands.size(), false);
    size_t start = cands.size();
    for (size_t k = cands.size(); k-- > 0;) {
        uint64_t next = cands[k].pos + kHeader + cands[k].dataSize;
        if (next == fileSize) {
            good[k] = true;
        } else {
            auto it = std::lower_bound(cands.begin() + static_cast<long>(k) + 1, cands.end(), next,
                                       [](const Candidate &c, uint64_t p) { return c.pos < p; });
            good[k] = it != cands.end() && it->pos == next && good[static_cast<size_t>(it - cands.begin())];
        }
        if (good[k])
            start = k;
    }
    if (start == cands.size())
        return 0;

    for (uint64_t pos = cands[start].pos; pos < fileSize;) {
        PayloadEntry e;
        e.offset = pos;
        ssize_t n = ReadFullAt(fd, &e.header, sizeof e.header, pos);
        if (n < 0) {
            *error = strerror(errno);
            return -1;
        }
        if (static_cast<size_t>(n) != sizeof e.header) {
            *error = "the file changed while it was read";
            return -1;
        }
        entries->push_back(e);
        pos += kHeader + e.header.dataSize;
    }
    return 1;
}

std::string PrintableText(const char *bytes, size_t size)
{
    std::string text;
    for (size_t i = 0; i < size; i++) {
        unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            text += static_cast<char>(c);
        } else {
            char esc[5];
            (void)snprintf(esc, sizeof esc, "\\x%02x", c);
            text += esc;
        }
    }
    return text;
}

std::string StoredName(const _EXTENDED_FILE_HEADER_EX_ &header)
{
    return PrintableText(header.fileName, strnlen(header.fileName, sizeof header.fileName));
}
