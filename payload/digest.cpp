#include "log/result.h"

#include "payload/digest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sys/stat.h>

#include "common/fdio.h"
#include "common/generations.h"

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kTypeHexSize = 8;
constexpr size_t kSizeDigitsMax = 10; // UINT32_MAX has ten

// The list's text as read; the launcher holds nothing larger.
char digestText[DIGEST_TEXT_MAX];

int HexValue(char c);

// What follows the digest in the list's own line: two blanks, the digest
// type as FormatDigestLine writes it (eight lowercase hex digits) and a
// blank.
struct OwnTypeTail {
    char text[11];
};

constexpr OwnTypeTail OwnTypeText()
{
    OwnTypeTail t = {};
    t.text[0] = ' ';
    t.text[1] = ' ';
    for (int i = 0; i < 8; i++)
        t.text[2 + i] = "0123456789abcdef"[(TYPE_DIGEST >> (28 - 4 * i)) & 0xF];
    t.text[10] = ' ';
    return t;
}


// The value of a lowercase hex digit, or -1. Only the form the packer
// writes is taken: a changed letter case is a damaged byte too.
int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// A line as read: where it starts in the text and what it says.
struct ParsedLine {
    size_t start;
    size_t end; // one past its line feed
    EntryDigest entry;
};

// Reads the line that starts at text[at]. 0 with *line filled, -1 when the
// bytes there are not a line of the list.
int ReadLine(const char *text, size_t size, size_t at, ParsedLine *line)
{
    memset(line, 0, sizeof *line);
    line->start = at;
    size_t p = at;
    if (size - p < DIGEST_HEX_SIZE + 2)
        return -1;
    for (size_t i = 0; i < DIGEST_SIZE; i++) {
        int hi = HexValue(text[p + 2 * i]);
        int lo = HexValue(text[p + 2 * i + 1]);
        if (hi < 0 || lo < 0)
            return -1;
        line->entry.sha256[i] = static_cast<unsigned char>(hi << 4 | lo);
    }
    p += DIGEST_HEX_SIZE;
    if (text[p] != ' ' || text[p + 1] != ' ')
        return -1;
    p += 2;

    if (size - p < kTypeHexSize + 1)
        return -1;
    uint32_t type = 0;
    for (size_t i = 0; i < kTypeHexSize; i++) {
        int v = HexValue(text[p + i]);
        if (v < 0)
            return -1;
        type = type << 4 | static_cast<uint32_t>(v);
    }
    p += kTypeHexSize;
    if (text[p] != ' ')
        return -1;
    p++;
    line->entry.entryType = type;

    // Decimal without a sign or leading zeros, within 32 bits.
    uint64_t dataSize = 0;
    size_t digits = 0;
    while (p < size && text[p] >= '0' && text[p] <= '9') {
        if (++digits > kSizeDigitsMax || (digits > 1 && dataSize == 0))
            return -1;
        dataSize = dataSize * 10 + static_cast<uint64_t>(text[p] - '0');
        p++;
    }
    if (digits == 0 || dataSize > UINT32_MAX || p >= size || text[p] != ' ')
        return -1;
    p++;
    line->entry.dataSize = static_cast<uint32_t>(dataSize);

    const size_t nameStart = p;
    while (p < size && text[p] != '\n' && text[p] != '\0')
        p++;
    const size_t nameSize = p - nameStart;
    if (p >= size || text[p] != '\n' || nameSize == 0 || nameSize >= sizeof line->entry.fileName)
        return -1;
    memcpy(line->entry.fileName, text + nameStart, nameSize);
    line->end = p + 1;
    return 0;
}

} // namespace

bool EndsInOwnLine(const unsigned char *tail, size_t n)
{
    if (n == 0 || tail[n - 1] != '\n')
        return false;
    size_t start = n - 1;
    while (start > 0 && tail[start - 1] != '\n' && n - start <= DIGEST_LINE_MAX)
        start--;
    constexpr OwnTypeTail own = OwnTypeText();
    if (n - start < DIGEST_HEX_SIZE + sizeof own.text)
        return false;
    for (size_t i = 0; i < DIGEST_HEX_SIZE; i++)
        if (HexValue(static_cast<char>(tail[start + i])) < 0)
            return false;
    return memcmp(tail + start + DIGEST_HEX_SIZE, own.text, sizeof own.text) == 0;
}

bool StartsLikeLine(const unsigned char *p, size_t n)
{
    if (n < DIGEST_HEX_SIZE + 2)
        return false;
    for (size_t i = 0; i < DIGEST_HEX_SIZE; i++)
        if (HexValue(static_cast<char>(p[i])) < 0)
            return false;
    return p[DIGEST_HEX_SIZE] == ' ' && p[DIGEST_HEX_SIZE + 1] == ' ';
}

void WriteDigestHex(const unsigned char sha256[DIGEST_SIZE], char out[DIGEST_HEX_SIZE + 1])
{
    for (size_t i = 0; i < DIGEST_SIZE; i++) {
        out[2 * i] = kHexDigits[sha256[i] >> 4];
        out[2 * i + 1] = kHexDigits[sha256[i] & 0x0f];
    }
    out[DIGEST_HEX_SIZE] = '\0';
}

int FormatDigestLine(char *buf, size_t size, const unsigned char sha256[DIGEST_SIZE], uint32_t type,
                     uint32_t dataSize, const char *name)
{
    const size_t nameSize = strlen(name);
    if (nameSize == 0 || nameSize >= sizeof(EntryDigest::fileName) || strchr(name, '\n'))
        return -1;
    char hex[DIGEST_HEX_SIZE + 1];
    WriteDigestHex(sha256, hex);
    int n = snprintf(buf, size, "%s  %08x %u %s\n", hex, static_cast<unsigned>(type),
                     static_cast<unsigned>(dataSize), name);
    if (n < 0 || static_cast<size_t>(n) >= size)
        return -1;
    return n;
}

int ParseDigestText(const char *text, size_t size, const char *ownName, DigestList *list, Reason *reason)
{
    memset(list, 0, sizeof *list);
    errno = 0; // a reason no system call gave keeps err 0
    if (size > DIGEST_TEXT_MAX)
        return FailF(reason, nullptr, "%zu bytes, more than a list of %d entries can hold", size, DIGEST_MAX_ENTRIES);
    size_t at = 0;
    for (int lineNo = 1;; lineNo++) {
        if (at == size)
            return FailF(reason, nullptr, "it ends without its own line");
        ParsedLine line;
        if (ReadLine(text, size, at, &line) != 0)
            return FailF(reason, nullptr, "line %d is not a digest line", lineNo);
        const EntryDigest &e = line.entry;
        if (e.entryType == TYPE_DIGEST) {
            // The list's own line: it covers every byte in front of it and
            // is the last.
            unsigned char own[DIGEST_SIZE];
            Sha256Of(text, line.start, own);
            if (line.end != size)
                return FailF(reason, nullptr, "line %d, its own, is not its last", lineNo);
            if (e.dataSize != line.start || strcmp(e.fileName, ownName) != 0 ||
                memcmp(own, e.sha256, sizeof own) != 0) {
                return FailF(reason, nullptr, "its own digest does not match");
            }
            return 0;
        }
        if (e.entryType == TYPE_PROGRAM) {
            // Only first, and only once.
            if (lineNo != 1 || strcmp(e.fileName, DIGEST_PROGRAM_NAME) != 0)
                return FailF(reason, nullptr, "line %d names the program, which only line 1 may", lineNo);
            list->hasProgram = true;
            list->program = e;
            at = line.end;
            continue;
        }
        if (FindEntryDigest(list, e.entryType))
            return FailF(reason, nullptr, "line %d names type %08x a second time", lineNo,
                         static_cast<unsigned>(e.entryType));
        if (list->count == DIGEST_MAX_ENTRIES)
            return FailF(reason, nullptr, "it names more than %d entries", DIGEST_MAX_ENTRIES);
        list->entries[list->count++] = e;
        at = line.end;
    }
}

const EntryDigest *FindEntryDigest(const DigestList *list, uint32_t type)
{
    for (int i = 0; i < list->count; i++) {
        if (list->entries[i].entryType == type)
            return &list->entries[i];
    }
    return nullptr;
}

int ReadDigestList(int fd, const _EXTENDED_FILE_HEADER_EX_ *hdr, uint64_t dataOffset, DigestList *list,
                   Reason *reason)
{
    memset(list, 0, sizeof *list);
    errno = 0; // a reason no system call gave keeps err 0
    // The list's own line repeats the stored name, read no further than
    // the field.
    char ownName[sizeof hdr->fileName + 1];
    memcpy(ownName, hdr->fileName, sizeof hdr->fileName);
    ownName[sizeof hdr->fileName] = '\0';
    if (hdr->dataSize > sizeof digestText) {
        return FailF(reason, nullptr, "%u bytes, more than a list of %d entries can hold",
                     static_cast<unsigned>(hdr->dataSize), DIGEST_MAX_ENTRIES);
    }
    ssize_t n = ReadFullAt(fd, digestText, hdr->dataSize, dataOffset);
    if (n < 0)
        return FailF(reason, nullptr, "read error %d", errno);
    if (static_cast<size_t>(n) < hdr->dataSize)
        return FailF(reason, nullptr, "cut short: %zd of %u bytes", n, static_cast<unsigned>(hdr->dataSize));
    return ParseDigestText(digestText, static_cast<size_t>(n), ownName, list, reason);
}
