// Where the launcher takes the digest entry from: the file's front behind
// the launcher image, else the file's last bytes.
#include "log/result.h"

#include "payload/digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "common/fdio.h"
#include "common/generations.h"
#include "payload/search.h"

namespace {

// The bytes read where the digest entry may lie: the file's front in
// blocks of this size, or its last bytes, where earlier packers wrote it.
// There the last header-like run of its type is taken: an entry's data in
// front of it can hold anything, the list's text holds no such bytes. The
// bytes read reach well beyond the longest list, so that one too long to
// be read is still found, and refused.
static_assert(DIGEST_TAIL_SIZE >= EXT_HEADER_SIZE + DIGEST_TEXT_MAX, "the longest list lies in the bytes read");
alignas(4) unsigned char digestTail[DIGEST_TAIL_SIZE];

} // namespace

namespace {

// Whether type is one the launchers ask for, or the digest entry's.
bool KnownType(uint32_t type)
{
    if (type == TYPE_DIGEST)
        return true;
    for (size_t i = 0; i < GENERATION_ENTRY_COUNT; i++)
        if (GenerationEntryType(i) == type)
            return true;
    return false;
}

uint64_t Le(const unsigned char *p, size_t n)
{
    uint64_t v = 0;
    for (size_t i = n; i-- > 0;)
        v = v << 8 | p[i];
    return v;
}

// What the file's first bytes say of the launcher image.
enum ImageKind {
    IMAGE_ELF,        // an ELF file, whose end is known
    IMAGE_OTHER,      // anything else: its end is not
    IMAGE_READ_ERROR, // its first bytes cannot be read (errno)
};

// Where the launcher image ends when it is an ELF file (as the launcher's
// own file is): past its section header table and every segment's bytes.
// IMAGE_ELF with *end.
ImageKind ElfImageEnd(int fd, uint64_t *end)
{
    unsigned char eh[64];
    ssize_t n = ReadFullAt(fd, eh, sizeof eh, 0);
    if (n < 0)
        return IMAGE_READ_ERROR;
    if (n < 52 || memcmp(eh, "\177ELF", 4) != 0 || (eh[4] != 1 && eh[4] != 2) || eh[5] != 1)
        return IMAGE_OTHER;
    const bool is64 = eh[4] == 2;
    if (is64 && n < 64)
        return IMAGE_OTHER;
    const uint64_t phoff = is64 ? Le(eh + 32, 8) : Le(eh + 28, 4);
    const uint64_t shoff = is64 ? Le(eh + 40, 8) : Le(eh + 32, 4);
    const uint64_t phentsize = Le(eh + (is64 ? 54 : 42), 2);
    const uint64_t phnum = Le(eh + (is64 ? 56 : 44), 2);
    const uint64_t shentsize = Le(eh + (is64 ? 58 : 46), 2);
    const uint64_t shnum = Le(eh + (is64 ? 60 : 48), 2);
    uint64_t e = shoff + shentsize * shnum;
    if (phoff + phentsize * phnum > e)
        e = phoff + phentsize * phnum;
    // The segments' bytes, read through the tail buffer: a handful of
    // program headers.
    const size_t phSize = is64 ? 56 : 32;
    if (phentsize == phSize && phnum * phSize <= sizeof digestTail) {
        n = ReadFullAt(fd, digestTail, static_cast<size_t>(phnum * phSize), phoff);
        if (n < 0)
            return IMAGE_READ_ERROR;
        for (size_t i = 0; (i + 1) * phSize <= static_cast<size_t>(n); i++) {
            const unsigned char *ph = digestTail + i * phSize;
            const uint64_t off = is64 ? Le(ph + 8, 8) : Le(ph + 4, 4);
            const uint64_t filesz = is64 ? Le(ph + 32, 8) : Le(ph + 16, 4);
            if (off + filesz > e)
                e = off + filesz;
        }
    }
    *end = e;
    return IMAGE_ELF;
}

// What the search for the payload's first header found.
enum FirstRun {
    FIRST_FOUND,      // a header-like run
    FIRST_NONE,       // none where the payload may begin
    FIRST_CUT,        // none, and the file ends before one could begin
    FIRST_READ_ERROR, // a read failed (errno)
};

// The payload's first header: after an ELF image, the first header-like
// run (signature and header size) within the padding behind the image;
// after any other image, the first header of a known type in the file's
// first DIGEST_FRONT_SIZE bytes. FIRST_FOUND with *pos; FIRST_CUT when an
// ELF image's file ends before a header could begin.
FirstRun FirstHeaderRun(int fd, uint64_t fileSize, uint64_t *pos)
{
    uint64_t imageEnd = 0;
    const ImageKind image = ElfImageEnd(fd, &imageEnd);
    if (image == IMAGE_READ_ERROR)
        return FIRST_READ_ERROR;
    const bool elf = image == IMAGE_ELF;
    const uint64_t from = elf ? imageEnd : 0;
    // The packer's padding is less than a chunk.
    uint64_t limit = elf ? imageEnd + FIND_CHUNK_SIZE : DIGEST_FRONT_SIZE;
    if (limit > fileSize)
        limit = fileSize;
    constexpr size_t kRun = 12;
    for (uint64_t base = from; base < limit;) {
        // No further than a header starting at the limit needs.
        const uint64_t room = limit - base + kRun;
        const size_t want = room < sizeof digestTail ? static_cast<size_t>(room) : sizeof digestTail;
        ssize_t n = ReadFullAt(fd, digestTail, want, base);
        if (n < 0)
            return FIRST_READ_ERROR;
        const size_t len = static_cast<size_t>(n);
        for (size_t i = 0; i + 8 <= len && base + i < limit; i++) {
            const unsigned char *p = digestTail + i;
            if (LoadU32(p) != EXT_HEADER_SIGNATURE || LoadU32(p + 4) != EXT_HEADER_SIZE)
                continue;
            // Behind an ELF image any type starts the payload; elsewhere
            // only a known one, since an image's code can hold the first
            // eight bytes.
            if (elf || (i + kRun <= len && KnownType(LoadU32(p + 8)))) {
                *pos = base + i;
                return FIRST_FOUND;
            }
        }
        if (len < want || want < sizeof digestTail)
            break;
        base += len - (kRun - 1);
    }
    // No header where one must begin, and no room for one after it: the
    // file ends in the image or in the padding, or in a first header whose
    // signature is not all there.
    return elf && fileSize < imageEnd + FIND_CHUNK_SIZE + EXT_HEADER_SIZE ? FIRST_CUT : FIRST_NONE;
}

// The first header's bytes at pos, read into place->hdr: DIGESTS_FOUND
// (atFront) when it is the digest entry's; DIGESTS_DAMAGED with *reason
// when it is cut short or the text behind a header of another type is a
// list's; else DIGESTS_NONE.
DigestState ReadFirstHeader(int fd, uint64_t pos, DigestPlace *place, Reason *reason)
{
    // The header and what may follow it: enough for a list's first line.
    unsigned char head[EXT_HEADER_SIZE + DIGEST_HEX_SIZE + 2];
    ssize_t n = ReadFullAt(fd, head, sizeof head, pos);
    if (n < 0) {
        (void)FailF(reason, nullptr, "read error %d", errno);
        return DIGESTS_DAMAGED;
    }
    if (static_cast<size_t>(n) < EXT_HEADER_SIZE) {
        // A list's header says so in its first 12 bytes, and is then
        // refused as the list's, as one at the file's end is.
        if (static_cast<size_t>(n) >= HEADER_TESTED_SIZE && LoadU32(head + 8) == TYPE_DIGEST) {
            (void)FailF(reason, nullptr, "cut short in its header");
            return DIGESTS_DAMAGED;
        }
        place->cut = true;
        (void)FailF(reason, nullptr, "cut short in the header at offset %llu", static_cast<unsigned long long>(pos));
        return DIGESTS_DAMAGED;
    }
    memcpy(&place->hdr, head, sizeof place->hdr);
    if (place->hdr.entryType == TYPE_DIGEST) {
        place->headerPos = pos;
        place->atFront = true;
        return DIGESTS_FOUND;
    }
    // A list's text behind a header of another type: its type was damaged.
    if (StartsLikeLine(head + EXT_HEADER_SIZE, static_cast<size_t>(n) - EXT_HEADER_SIZE)) {
        (void)FailF(reason, nullptr, "a digest list lies behind the header at offset %llu, of type %08x",
                    static_cast<unsigned long long>(pos), static_cast<unsigned>(place->hdr.entryType));
        return DIGESTS_DAMAGED;
    }
    return DIGESTS_NONE;
}

// A list's text right in front of the first header, at pos: the list's
// own header lost its signature or size. DIGESTS_DAMAGED with *reason when
// it is there (or cannot be read), else DIGESTS_NONE.
DigestState ListInFrontOf(int fd, uint64_t pos, Reason *reason)
{
    const uint64_t from = pos > DIGEST_TEXT_MAX ? pos - DIGEST_TEXT_MAX : 0;
    const ssize_t n = ReadFullAt(fd, digestTail, static_cast<size_t>(pos - from), from);
    if (n < 0) {
        (void)FailF(reason, nullptr, "read error %d", errno);
        return DIGESTS_DAMAGED;
    }
    if (EndsInOwnLine(digestTail, static_cast<size_t>(n))) {
        (void)FailF(reason, nullptr, "a digest list with no header of its type in front of it lies before offset %llu",
                    static_cast<unsigned long long>(pos));
        return DIGESTS_DAMAGED;
    }
    return DIGESTS_NONE;
}

// The front of the file: the first header there, which from today's
// packer is the digest entry's. DIGESTS_FOUND with *place (atFront), or
// DIGESTS_DAMAGED with *reason, or DIGESTS_NONE when the front holds
// another entry first (an earlier packer's file, or one without a list).
DigestState LocateAtFront(int fd, uint64_t size, DigestPlace *place, Reason *reason)
{
    uint64_t pos = 0;
    const FirstRun first = FirstHeaderRun(fd, size, &pos);
    if (first == FIRST_READ_ERROR) {
        (void)FailF(reason, nullptr, "read error %d", errno);
        return DIGESTS_DAMAGED;
    }
    if (first == FIRST_CUT) {
        // The payload begins right after the image: a file that ends
        // before a header there was cut short.
        place->cut = true;
        (void)FailF(reason, nullptr, "cut short: %llu bytes, no whole entry header after the launcher image",
                    static_cast<unsigned long long>(size));
        return DIGESTS_DAMAGED;
    }
    if (first == FIRST_NONE)
        return DIGESTS_NONE;
    place->hasFirst = true;
    place->firstHeader = pos;
    const DigestState state = ReadFirstHeader(fd, pos, place, reason);
    return state != DIGESTS_NONE ? state : ListInFrontOf(fd, pos, reason);
}

// The file's last bytes, where earlier packers put the list. Looking for
// it there costs one short read, where a search from the start would read
// the whole file once more on every run.
DigestState LocateAtEnd(int fd, uint64_t size, DigestPlace *place, Reason *reason)
{
    const uint64_t start = size > sizeof digestTail ? size - sizeof digestTail : 0;
    ssize_t n = ReadFullAt(fd, digestTail, static_cast<size_t>(size - start), start);
    if (n < 0) {
        (void)FailF(reason, nullptr, "read error %d", errno);
        return DIGESTS_DAMAGED;
    }
    size_t at = static_cast<size_t>(n);
    while (at >= HEADER_TESTED_SIZE) {
        const unsigned char *p = digestTail + at - HEADER_TESTED_SIZE;
        if (LoadU32(p) == EXT_HEADER_SIGNATURE && LoadU32(p + 4) == EXT_HEADER_SIZE && LoadU32(p + 8) == TYPE_DIGEST)
            break;
        at--;
    }
    if (at < HEADER_TESTED_SIZE) {
        // No header, but the list's text is there: its header was damaged,
        // and the entries must not pass as ones nobody vouched for.
        if (EndsInOwnLine(digestTail, static_cast<size_t>(n))) {
            (void)FailF(reason, nullptr, "the file ends in a digest list with no header of its type in front of it");
            return DIGESTS_DAMAGED;
        }
        return DIGESTS_NONE;
    }
    at -= HEADER_TESTED_SIZE;
    // Its first bytes say what it is; a file that ends inside the rest of
    // it was cut short.
    if (static_cast<size_t>(n) - at < EXT_HEADER_SIZE) {
        (void)FailF(reason, nullptr, "cut short in its header");
        return DIGESTS_DAMAGED;
    }
    memcpy(&place->hdr, digestTail + at, sizeof place->hdr);
    place->headerPos = start + at;
    return DIGESTS_FOUND;
}

} // namespace

DigestState LocateDigestEntry(int fd, DigestPlace *place, Reason *reason)
{
    memset(place, 0, sizeof *place);
    errno = 0; // a reason no system call gave keeps err 0
    struct stat st;
    if (fstat(fd, &st) != 0) {
        (void)FailF(reason, nullptr, "fstat error %d", errno);
        return DIGESTS_DAMAGED;
    }
    if (!S_ISREG(st.st_mode))
        return DIGESTS_NONE;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    const DigestState front = LocateAtFront(fd, size, place, reason);
    if (front != DIGESTS_NONE)
        return front;
    const bool hasFirst = place->hasFirst;
    const uint64_t firstHeader = place->firstHeader;
    memset(place, 0, sizeof *place);
    place->hasFirst = hasFirst;
    place->firstHeader = firstHeader;
    return LocateAtEnd(fd, size, place, reason);
}

uint64_t ListedFileSize(const DigestList *list, uint64_t headerPos, uint32_t listSize)
{
    uint64_t end = headerPos + EXT_HEADER_SIZE + listSize;
    for (int i = 0; i < list->count; i++)
        end += EXT_HEADER_SIZE + list->entries[i].dataSize;
    return end;
}

DigestState LocateDigestEntry(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint64_t *headerPos, Reason *reason)
{
    DigestPlace place;
    const DigestState state = LocateDigestEntry(fd, &place, reason);
    *hdr = place.hdr;
    *headerPos = place.headerPos;
    return state;
}
