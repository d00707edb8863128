#include "digests.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fdio.h"

void ReadPayloadDigests(int fd, const std::vector<PayloadEntry> &entries, PayloadDigests *d)
{
    *d = PayloadDigests();
    auto it = std::find_if(entries.begin(), entries.end(),
                           [](const PayloadEntry &e) { return e.header.entryType == TYPE_DIGEST; });
    if (it == entries.end())
        return;
    d->entry = static_cast<size_t>(it - entries.begin());
    d->state = DIGESTS_DAMAGED;

    const _EXTENDED_FILE_HEADER_EX_ &h = it->header;
    // The list's own line repeats the stored name, read no further than
    // the field.
    char ownName[sizeof h.fileName + 1] = {};
    memcpy(ownName, h.fileName, sizeof h.fileName);
    if (h.dataSize > DIGEST_TEXT_MAX) {
        d->why = std::to_string(h.dataSize) + " bytes, more than a list of " + std::to_string(DIGEST_MAX_ENTRIES) +
                 " entries can hold";
        return;
    }
    std::vector<char> text(h.dataSize + 1); // never empty, so data() is a buffer
    ssize_t n = ReadFullAt(fd, text.data(), h.dataSize, it->offset + EXT_HEADER_SIZE);
    if (n < 0) {
        d->why = std::string("read error: ") + strerror(errno);
        return;
    }
    if (static_cast<uint64_t>(n) < h.dataSize) {
        d->why = "cut short: " + std::to_string(n) + " of " + std::to_string(h.dataSize) + " bytes";
        return;
    }
    char why[256];
    if (ParseDigestText(text.data(), h.dataSize, ownName, &d->list, why, sizeof why) != 0) {
        d->why = why;
        return;
    }
    d->state = DIGESTS_FOUND;
}

const _ENTRY_DIGEST_ *ListedDigest(const PayloadDigests &d, const PayloadEntry &e)
{
    if (d.state != DIGESTS_FOUND || e.header.entryType == TYPE_DIGEST)
        return nullptr;
    return FindEntryDigest(&d.list, e.header.entryType);
}

int EntrySha256(int fd, const PayloadEntry &e, unsigned char out[DIGEST_SIZE], std::string *error)
{
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    std::vector<unsigned char> buf(1 << 20);
    uint64_t pos = e.offset + EXT_HEADER_SIZE;
    for (uint64_t left = e.header.dataSize; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        ssize_t n = ReadFullAt(fd, buf.data(), want, pos);
        if (n < 0) {
            *error = strerror(errno);
            return -1;
        }
        if (static_cast<size_t>(n) < want) {
            *error = "the file changed while it was read";
            return -1;
        }
        SHA256Update(&ctx, buf.data(), want);
        pos += want;
        left -= want;
    }
    SHA256Final(out, &ctx);
    return 0;
}

std::string HexDigest(const unsigned char sha256[DIGEST_SIZE])
{
    char hex[DIGEST_HEX_SIZE + 1];
    DigestHex(sha256, hex);
    return hex;
}
