// The digest entry: one more payload entry, written first by the packer
// (last by its earlier versions), that lists the SHA-256 of every other
// entry's data. Launchers that do not know its type never look at it. Its data is text that sha256sum users can
// read, one line per entry:
//
//   <64 hex digits>  <type, 8 hex digits> <data size, decimal> <name>\n
//
// and a last line of the same form for the list itself: type TYPE_DIGEST,
// the number of bytes in front of that line, the digest entry's own name,
// and the SHA-256 of those bytes. A damaged byte anywhere in the text then
// breaks either a line's form or that last digest.
//
// A list at the file's front may also begin with a line for the program:
// type TYPE_PROGRAM, the number of bytes in front of the digest entry's
// header (the launcher image and its padding), name DIGEST_PROGRAM_NAME,
// and their SHA-256, so that --check and bavupack verify can tell whether
// every byte of the file is what the packer wrote. A launcher built
// before that line existed would count it as one more entry, expect the
// file to be longer and refuse it as cut short: the packer writes it only
// behind an image that carries DIGEST_PROGRAM_MARK, one that reads it.
// Lists of earlier packers have no such line; their program is not
// covered. The run itself never reads the line: it checks the entries.
#pragma once

#include <cstddef>
#include <cstdint>

#include <sha2.h>

#include "log/result.h"
#include "payload/payload.h"
#include "payload/sha256ext.h"

// What a reader of the digest entry found in a launcher file: its five
// ends. LocateDigestEntry answers with FOUND, NONE or DAMAGED; a run's
// list (RunDigests, payload/extract.h) is UNKNOWN until LoadRunDigests has
// read it, which answers with any of the other four.
enum DigestState {
    DIGESTS_UNKNOWN = -2,   // LoadRunDigests has not been asked for the run's file
    DIGESTS_DAMAGED = -1,   // a digest entry that is damaged or cannot be read
    DIGESTS_NONE = 0,       // no digest entry: nothing is verified
    DIGESTS_FOUND = 1,      // extract_mw checks each entry against it
    DIGESTS_UNREADABLE = 2, // the file could not be opened or was refused
};

// The readers of the list below say why it is damaged in a Reason
// (log/result.h): where is "", text is what the log line and the packer's
// message print after their own words (the longest some 110 bytes, cut to
// the record's 128 like every other), and err is the errno of the read or
// fstat that failed, 0 when the bytes themselves are at fault. The reason
// is filled only on -1 or DIGESTS_DAMAGED.
static_assert(sizeof(Reason::text) >= 112, "the readers' longest reason fits whole");

constexpr uint32_t TYPE_DIGEST = 0x53323536; // the digest list of the other entries
// The line of the program (the bytes in front of the list); no entry has it.
constexpr uint32_t TYPE_PROGRAM = 0x50726f67;
constexpr char DIGEST_PROGRAM_NAME[] = "launcher-image";
// What an image that reads the program's line carries (the --check code
// keeps it in the image), for the packer to find.
constexpr char DIGEST_PROGRAM_MARK[] = "bavuinstall checks its program against the digest entry";

constexpr size_t DIGEST_SIZE = SHA256_DIGEST_LENGTH;
constexpr size_t DIGEST_HEX_SIZE = 2 * DIGEST_SIZE;
// The entries one list can name; the launcher holds them in a fixed table.
constexpr int DIGEST_MAX_ENTRIES = 16;
// The longest line: digest, two blanks, type, blank, size, blank, a
// 127-byte name and the line feed.
constexpr size_t DIGEST_LINE_MAX = DIGEST_HEX_SIZE + 2 + 8 + 1 + 10 + 1 + 127 + 1;
// The longest text: the program's line, every entry's line and the list's own.
constexpr size_t DIGEST_TEXT_MAX = (DIGEST_MAX_ENTRIES + 2) * DIGEST_LINE_MAX;

struct EntryDigest {
    uint32_t entryType;
    uint32_t dataSize;
    char fileName[sizeof(_EXTENDED_FILE_HEADER_EX_::fileName)]; // NUL-terminated
    unsigned char sha256[DIGEST_SIZE];
};

struct DigestList {
    int count; // entries, the list's own line and the program's not counted
    EntryDigest entries[DIGEST_MAX_ENTRIES];
    bool hasProgram; // the list begins with the program's line
    EntryDigest program;
};

// SHA-256 of size bytes at data into out.
void Sha256Of(const void *data, size_t size, unsigned char out[DIGEST_SIZE]);

// libmd's SHA256Update with the block function this processor runs
// fastest: the SHA extensions where cpuid says they are there, else
// libmd's own rounds. Every hash of the launcher and the packer goes
// through it; SHA256Init and SHA256Final stay libmd's.
void Sha256Update(SHA2_CTX *ctx, const void *data, size_t size);

// The same with the block function given (nullptr: libmd's SHA256Update
// itself), for the tests that hold the two to each other.
void Sha256UpdateWith(SHA2_CTX *ctx, const void *data, size_t size, Sha256BlockRun blocks);

// The block function for a processor that answered cpuid so: the SHA
// extensions' where ShaExtUsable says yes, else nullptr (libmd's).
Sha256BlockRun Sha256BlocksFor(const ShaCpuid &id);

// The one Sha256Update uses on this processor.
Sha256BlockRun ChosenSha256Blocks();

// One line of the list into buf (at least DIGEST_LINE_MAX + 1 bytes): its
// length, or -1 when the name cannot stand in a line (empty, too long, or
// holding a line feed or a NUL) or buf is too small.
int FormatDigestLine(char *buf, size_t size, const unsigned char sha256[DIGEST_SIZE], uint32_t type,
                     uint32_t dataSize, const char *name);

// Reads a list's text. ownName is the digest entry's stored name, which its
// last line must repeat. 0 with *list filled, or -1 with *reason.
int ParseDigestText(const char *text, size_t size, const char *ownName, DigestList *list, Reason *reason);

// Whether the n bytes at tail end in what can only be a list's own line:
// 64 hex digits, two blanks and the digest type.
bool EndsInOwnLine(const unsigned char *tail, size_t n);

// Whether the n bytes at p begin like a line of a list: 64 hex digits
// and two blanks.
bool StartsLikeLine(const unsigned char *p, size_t n);

// The list's line for entries of type, or nullptr when it names none.
const EntryDigest *FindEntryDigest(const DigestList *list, uint32_t type);

// The 64 lowercase hex digits of a digest, and a NUL, into out.
void WriteDigestHex(const unsigned char sha256[DIGEST_SIZE], char out[DIGEST_HEX_SIZE + 1]);

// Reads and checks the list held by the digest entry whose header is hdr,
// its data at dataOffset in fd (the file position is left alone). 0 with
// *list filled, or -1 with *reason: too long for a list, unreadable, cut
// short, or not a list.
int ReadDigestList(int fd, const _EXTENDED_FILE_HEADER_EX_ *hdr, uint64_t dataOffset, DigestList *list,
                   Reason *reason);

// Where a file's digest entry lies, as LocateDigestEntry found it.
struct DigestPlace {
    _EXTENDED_FILE_HEADER_EX_ hdr;
    uint64_t headerPos;
    // Ahead of every other entry, right after the launcher image: the list
    // then says how long the whole payload is (ListedFileSize). Today's
    // packer writes it so; its earlier versions wrote it last.
    bool atFront;
    // The file ends inside the first entry's header, or holds no header at
    // all where the payload must begin: it was cut short.
    bool cut;
    // The first header-like run in the file's front, where the chain of
    // entries starts (hasFirst), whatever LocateDigestEntry returned.
    bool hasFirst;
    uint64_t firstHeader;
};

// Where the launcher takes the digest entry from in the file open on fd
// (its position is left alone). First the file's front: the first
// header-like run (signature and header size) in its first
// DIGEST_FRONT_SIZE bytes, which follows the launcher image (at most
// 128 KiB and the padding) and, from today's packer, is the digest
// entry's. Else the last header of type TYPE_DIGEST in the file's last
// DIGEST_TAIL_SIZE bytes, where earlier packers wrote it. DIGESTS_FOUND
// with *place; DIGESTS_NONE when there is none; DIGESTS_DAMAGED with
// *reason when it cannot be read, a header is cut short, the front holds
// no header at all (place->cut), or a list's text lies behind a header
// that does not say so (a damaged signature, header size or type).
DigestState LocateDigestEntry(int fd, DigestPlace *place, Reason *reason);

// The same, for callers that need only the header and its position.
DigestState LocateDigestEntry(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint64_t *headerPos, Reason *reason);

// The size a file must have at least whose digest entry, of listSize data
// bytes at headerPos, comes first: the list's header and text, then each
// entry it names, header and data, back to back.
uint64_t ListedFileSize(const DigestList *list, uint64_t headerPos, uint32_t listSize);

constexpr size_t DIGEST_TAIL_SIZE = 64 * 1024;
constexpr size_t DIGEST_FRONT_SIZE = 256 * 1024;
