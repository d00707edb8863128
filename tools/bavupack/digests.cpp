/*
 * Reads a packed file's digest list back and hashes its parts. ReadBackDigests and CutReport both
 * begin with LocateDigestEntry and ReadDigestList. The first ties the list to an entry of the
 * given chain and fills a PayloadDigests; the second only decides whether the file is cut short.
 * ListedDigest looks up an entry's expected digest in that list, EntrySha256 hashes one entry's
 * data, and ProgramSha256 hashes a file's first size bytes.
 */
#include "digests.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/fdio.h"

#include <sys/stat.h>

void ReadBackDigests(int fd, const std::vector<PayloadEntry> &entries, PayloadDigests *d)
{
    *d = PayloadDigests();
    // entry starts at entries.size(), meaning no entry holds the list, and changes only when the
    // header matches an entry.
    d->entry = entries.size();
    DigestPlace place;
    Reason why = {};
    d->state = LocateDigestEntry(fd, &place, &why);
    if (d->state == DIGESTS_NONE)
        return;
    if (d->state == DIGESTS_FOUND) {
        const uint64_t at = place.headerPos;
        // The list belongs to an entry only when a header of the chain starts exactly where the
        // locator found it.
        auto it = std::find_if(entries.begin(), entries.end(), [at](const PayloadEntry &e) { return e.offset == at; });
        if (it == entries.end()) {
            // Bytes inside an entry's data that the launcher reads as the list.
            d->state = DIGESTS_DAMAGED;
            d->why = "the launcher takes the digest entry header at offset " + std::to_string(at) +
                     ", inside an entry's data, for the list";
            return;
        }
        d->entry = static_cast<size_t>(it - entries.begin());
        // The list's data starts right after its extension header; on failure why keeps the reason
        // that is copied at the end.
        if (ReadDigestList(fd, &place.hdr, at + EXT_HEADER_SIZE, &d->list, &why) != 0)
            d->state = DIGESTS_DAMAGED;
        // Only a list at the front is compared with the file's size: a file shorter than the size
        // ListedFileSize derives from the list is marked both damaged and cut.
        if (d->state == DIGESTS_FOUND && place.atFront) {
            // Cut at an entry's end, the file still reads as a whole chain.
            const uint64_t want = ListedFileSize(&d->list, at, place.hdr.dataSize);
            struct stat st;
            if (fstat(fd, &st) == 0 && static_cast<uint64_t>(st.st_size) < want) {
                d->state = DIGESTS_DAMAGED;
                d->cut = true;
                d->why = "cut short: " + std::to_string(st.st_size) + " of " + std::to_string(want) + " bytes";
                return;
            }
        }
    }
    // Any state other than FOUND takes its reason from the locator or from the list reader.
    if (d->state != DIGESTS_FOUND)
        d->why = why.text;
}

int CutReport(int fd, std::string *report)
{
    DigestPlace place;
    Reason why = {};
    const int state = LocateDigestEntry(fd, &place, &why);
    // A cut is recognised by place.cut or by a reason starting with "cut short"; either way the
    // report begins with "cut short".
    const bool saysCut = strncmp(why.text, "cut short", 9) == 0;
    if (state == DIGESTS_DAMAGED && (place.cut || saysCut)) {
        *report = saysCut ? std::string(why.text) : std::string("cut short: ") + why.text;
        return 1;
    }
    // Anything else that is not a front list that was found gives 0, meaning no cut was found.
    if (state != DIGESTS_FOUND || !place.atFront)
        return 0;
    DigestList list;
    // Of the list reader's failures, only a cut one is reported.
    if (ReadDigestList(fd, &place.hdr, place.headerPos + EXT_HEADER_SIZE, &list, &why) != 0) {
        if (strncmp(why.text, "cut short", 9) != 0)
            return 0;
        *report = std::string(why.text) + " of the digest entry";
        return 1;
    }
    const uint64_t want = ListedFileSize(&list, place.headerPos, place.hdr.dataSize);
    struct stat st;
    // A failed fstat counts as not cut.
    if (fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) >= want)
        return 0;
    *report = "cut short: " + std::to_string(st.st_size) + " of " + std::to_string(want) + " bytes";
    return 1;
}

const EntryDigest *ListedDigest(const PayloadDigests &d, const PayloadEntry &e)
{
    if (d.state != DIGESTS_FOUND || e.header.entryType == TYPE_DIGEST)
        return nullptr;
    return FindEntryDigest(&d.list, e.header.entryType);
}

int EntrySha256(int fd, const PayloadEntry &e, unsigned char out[DIGEST_SIZE], std::string *error)
{
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    // No more than the entry needs: launchers read from outside can hold
    // hundreds of tiny entries.
    std::vector<unsigned char> buf(static_cast<size_t>(std::min<uint64_t>(e.header.dataSize, 1 << 20)) + 1);
    uint64_t pos = e.offset + EXT_HEADER_SIZE;
    for (uint64_t left = e.header.dataSize; left > 0;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
        ssize_t n = ReadFullAt(fd, buf.data(), want, pos);
        if (n < 0) {
            *error = strerror(errno);
            return -1;
        }
        // A short read means the data ended before the header's size.
        if (static_cast<size_t>(n) < want) {
            *error = "the file changed while it was read";
            return -1;
        }
        Sha256Update(&ctx, buf.data(), want);
        pos += want;
        left -= want;
    }
    SHA256Final(out, &ctx);
    return 0;
}

std::string DigestHexString(const unsigned char sha256[DIGEST_SIZE])
{
    char hex[DIGEST_HEX_SIZE + 1];
    WriteDigestHex(sha256, hex);
    return hex;
}

// Hashes bytes [0, size) in 64 KiB steps; any failed or short read gives -1, with no reason given.
int ProgramSha256(int fd, uint64_t size, unsigned char out[DIGEST_SIZE])
{
    SHA2_CTX sha;
    SHA256Init(&sha);
    std::vector<char> buf(1 << 16);
    for (uint64_t at = 0; at < size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(size - at, buf.size()));
        ssize_t n = ReadFullAt(fd, buf.data(), want, static_cast<off_t>(at));
        if (n < 0 || static_cast<size_t>(n) != want)
            return -1;
        Sha256Update(&sha, buf.data(), want);
        at += want;
    }
    SHA256Final(out, &sha);
    return 0;
}
