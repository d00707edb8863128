/*
 * Reads the launcher's own file for the read-only commands: OpenOwnFile opens it, ReadView fills
 * one FileView with its size, its digest list and its chain of entry headers, and HoldEntryToLine
 * judges each entry against its line in that list. All hashing goes through one static buffer, so
 * only one hash runs at a time.
 */
#include "log/result.h"

#include "bavuinstall/fileview.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <sha2.h>

#include "common/fdio.h"
#include "common/generations.h"
#include "bavuinstall/safety.h"

FileView ownFileView;

namespace {

char hashBuffer[16384];

} // namespace

const char *KindOf(uint32_t type, char (&hex)[11])
{
    if (type == TYPE_DIGEST)
        return "digest";
    for (size_t i = 0; i < GENERATION_ENTRY_COUNT; i++) {
        if (GenerationEntryType(i) == type)
            return GenerationEntryKind(i);
    }
    (void)snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(type));
    // An unknown type is printed into the caller's hex buffer (a code such as 0x0000002a), so the
    // returned pointer lives only as long as hex does.
    return hex;
}

void NameText(const char *bytes, size_t max, char (&out)[kNameText])
{
    size_t o = 0;
    // The copy stops at the first NUL or after max bytes, so a stored name with no NUL stays
    // bounded; each escaped byte takes four characters (a tab becomes \x09), which kNameText
    // allows for.
    for (size_t i = 0; i < max && bytes[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[o++] = static_cast<char>(c);
        } else {
            (void)snprintf(out + o, sizeof out - o, "\\x%02x", c);
            o += 4;
        }
    }
    out[o] = '\0';
}

int OpenOwnFile(const char *programPath)
{
    const char *source = ProgramSource();
    // The path from ProgramSource is read when there is one, so the file read is the running one
    // and not whatever programPath names now; messages still name programPath.
    const char *path = source ? source : programPath;
    int fd = OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        (void)fprintf(stderr, "bavuinstall: %s cannot be read, error %d\n", programPath, errno);
        return -1;
    }
    struct stat st;
    // fstat on the open descriptor checks the file actually opened, not whatever the path names
    // afterwards.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)fprintf(stderr, "bavuinstall: %s is not a regular file, not read\n", programPath);
        (void)close(fd);
        return -1;
    }
    return fd;
}

void ReadView(int fd, FileView *v)
{
    memset(v, 0, sizeof *v);
    struct stat st;
    if (fstat(fd, &st) == 0)
        v->size = static_cast<uint64_t>(st.st_size);
    // A damaged list leaves its cause in why, and only a list at the front of the file gives
    // expected a size before the chain is walked.
    v->digests = LocateDigestEntry(fd, &v->place, &v->why);
    if (v->digests == DIGESTS_FOUND) {
        if (ReadDigestList(fd, &v->place.hdr, v->place.headerPos + EXT_HEADER_SIZE, &v->list, &v->why) != 0)
            v->digests = DIGESTS_DAMAGED;
        if (v->digests == DIGESTS_FOUND && v->place.atFront)
            v->expected = ListedFileSize(&v->list, v->place.headerPos, v->place.hdr.dataSize);
    }
    if (!v->place.hasFirst)
        return;
    // Each header's end is the next position; the walk stops at the end of the file, at
    // kMaxEntries, at a bad header or at one cut short.
    for (uint64_t pos = v->place.firstHeader; pos < v->size;) {
        if (v->count == kMaxEntries) {
            v->tooMany = true;
            return;
        }
        FileEntry &e = v->entries[v->count];
        memset(&e, 0, sizeof e);
        ssize_t n = ReadFullAt(fd, &e.hdr, sizeof e.hdr, pos);
        if (n < 8 || e.hdr.signature != EXT_HEADER_SIGNATURE || e.hdr.headerSize != EXT_HEADER_SIZE) {
            v->broken = true;
            v->brokenAt = pos;
            return;
        }
        // dataSize counts only when the read reached 16 bytes; expected keeps the largest end
        // seen, so a file shorter than expected is cut short.
        const uint64_t end = pos + EXT_HEADER_SIZE + (static_cast<size_t>(n) >= 16 ? e.hdr.dataSize : 0);
        if (end > v->expected)
            v->expected = end;
        if (static_cast<size_t>(n) < sizeof e.hdr)
            return; // cut short in this header: expected says how far it ought to reach
        e.pos = pos;
        // With dataSize 100 and 40 bytes left after the header, dataHave is 40.
        e.dataHave = v->size - pos - EXT_HEADER_SIZE < e.hdr.dataSize ? v->size - pos - EXT_HEADER_SIZE
                                                                      : e.hdr.dataSize;
        v->count++;
        pos = end;
    }
}

int HashData(int fd, const FileEntry &e, unsigned char out[DIGEST_SIZE], uint64_t skip)
{
    SHA2_CTX sha;
    SHA256Init(&sha);
    uint64_t pos = e.pos + skip;
    // Exactly dataSize bytes are hashed, starting skip bytes past the entry's position; any short
    // read fails the whole hash with -1.
    for (uint64_t left = e.hdr.dataSize; left > 0;) {
        const size_t want = left < sizeof hashBuffer ? static_cast<size_t>(left) : sizeof hashBuffer;
        ssize_t n = ReadFullAt(fd, hashBuffer, want, pos);
        if (n < 0 || static_cast<size_t>(n) != want)
            return -1;
        Sha256Update(&sha, hashBuffer, want);
        pos += want;
        left -= want;
    }
    SHA256Final(out, &sha);
    return 0;
}

int HoldEntryToLine(int fd, const FileView &v, const FileEntry &e, Reason *verdict)
{
    if (v.digests != DIGESTS_FOUND)
        return Fail(verdict, "", "not checked");
    // Only the digest entry the list was read from passes; any other of that type is damaged.
    if (e.hdr.entryType == TYPE_DIGEST)
        return e.pos == v.place.headerPos
                   ? 0
                   : Fail(verdict, "", "damaged: a second digest entry, which the launcher never reads");
    const EntryDigest *line = FindEntryDigest(&v.list, e.hdr.entryType);
    if (!line)
        return Fail(verdict, "", "damaged: the digest entry has no line for its type");
    // strncmp stops at the field's size, so the lengths are compared too: a line name longer than
    // the field differs.
    if (line->dataSize != e.hdr.dataSize || strncmp(line->fileName, e.hdr.fileName, sizeof e.hdr.fileName) != 0 ||
        strnlen(e.hdr.fileName, sizeof e.hdr.fileName) != strlen(line->fileName))
        return Fail(verdict, "", "damaged: its header differs from its line in the digest entry");
    // Checked before hashing, so a truncated entry is reported with its byte counts rather than as
    // unreadable.
    if (e.dataHave < e.hdr.dataSize)
        return FailF(verdict, "", "cut short: %llu of %u bytes of its data", static_cast<unsigned long long>(e.dataHave),
                     static_cast<unsigned>(e.hdr.dataSize));
    unsigned char got[DIGEST_SIZE];
    if (HashData(fd, e, got) != 0)
        return Fail(verdict, "", "damaged: its data cannot be read");
    if (memcmp(got, line->sha256, sizeof got) != 0)
        return Fail(verdict, "", "damaged: the SHA-256 of its data differs from its line in the digest entry");
    return 0;
}
