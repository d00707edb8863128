// The launcher's own file as --check, --list and --plan read it: the chain
// of entry headers from the first one in its front, and its digest entry,
// read without logging or creating anything.
#pragma once

#include <cstddef>
#include <cstdint>

#include "log/result.h"
#include "payload/digest.h"
#include "payload/payload.h"

// More entries than any launcher holds; the chain is read no further.
constexpr int kMaxEntries = 64;
constexpr size_t kNameText = sizeof(_EXTENDED_FILE_HEADER_EX_::fileName) * 4 + 1;

struct FileEntry {
    uint64_t pos;
    _EXTENDED_FILE_HEADER_EX_ hdr;
    uint64_t dataHave; // of its dataSize bytes, those the file holds
};

// The file as the commands see it: its digest entry, and the chain of
// entry headers from the first one in its front, each dataSize bytes
// after the one before, to the end of the file.
struct FileView {
    uint64_t size;
    DigestState digests; // DIGESTS_FOUND, DIGESTS_NONE or DIGESTS_DAMAGED
    DigestPlace place;
    Reason why; // DIGESTS_DAMAGED: what is wrong with the list
    DigestList list;
    uint64_t expected; // the size the headers (and a list at the front) give the file
    int count;
    FileEntry entries[kMaxEntries];
    bool broken;       // no header where the chain needs one
    uint64_t brokenAt;
    bool tooMany;
};

// The one view of a run of a command: some 20 KB, kept out of the stack.
extern FileView ownFileView;

// The printable name of an entry type: the packer's kind, or its code in
// hex (into hex).
const char *KindOf(uint32_t type, char (&hex)[11]);

// A stored name as bavupack prints it: bytes outside printable ASCII, and
// the backslash, as \xNN, so that a name cannot drive the terminal.
void NameText(const char *bytes, size_t max, char (&out)[kNameText]);

// The program file, read through /proc/self/exe where there is one, as
// the run reads it; only a regular file. The descriptor, or -1 with a
// line on standard error.
int OpenOwnFile(const char *programPath);

// The file open on fd read into *v.
void ReadView(int fd, FileView *v);

// The SHA-256 of an entry's data as the file holds it (skip: the bytes of
// its header). 0, or -1.
int HashData(int fd, const FileEntry &e, unsigned char out[DIGEST_SIZE], uint64_t skip = EXT_HEADER_SIZE);

// One entry held to its line: 0 when it is whole and matches, -1 with the
// verdict's words in verdict->text.
int HoldEntryToLine(int fd, const FileView &v, const FileEntry &e, Reason *verdict);
