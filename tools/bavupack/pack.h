// Building a launcher file: the executable image, a few zero bytes of
// padding, then the payload entries back to back. The launcher has no index
// and finds an entry only by scanning for its header in 4096-byte chunks, so
// the layout is chosen, and the written file checked with the launcher's own
// search, such that every entry is found where it was written.
//
// No libarchive here: the i386 tests build their payloads with this too.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The entry kinds the launcher asks for: "libs5", "libs6", "exe5", "exe6";
// nullptr for any other type (the digest entry's included).
const char *EntryKindName(uint32_t type);
// EntryKindName's kind, or "digest" for the digest entry: the kinds list
// and verify show. nullptr for any other type.
const char *PayloadKindName(uint32_t type);
// PayloadKindName's kind, or 0x and eight hex digits for a type of no
// known kind.
std::string DescribeType(uint32_t type);
// A kind name, "digest", or a number (decimal, or hex with 0x) that fits 32 bits:
// 0, or -1 when text is neither.
int ParseEntryType(const std::string &text, uint32_t *type);

// Whether name can be stored as an entry's fileName and extracted as one
// file inside the extraction directory: 0, or -1 with the reason in *error.
int CheckStoredName(const std::string &name, std::string *error);

// Whether the launcher's search can find a header that starts at pos in a
// file of fileSize bytes, leaving aside look-alike bytes ahead of it: its
// signature must not straddle a multiple of 4096, and when its first 12
// bytes cross one, 152 bytes must follow that multiple for the search's
// completion read.
bool HeaderFindable(uint64_t pos, uint64_t fileSize);

struct PackLayout {
    uint64_t padding = 0;              // zero bytes between image and payload
    std::vector<uint64_t> headerPos;   // file position of each entry's header
    uint64_t fileSize = 0;
};

// The layout with the smallest padding that makes every header findable.
// 0, or -1 with *error and *badEntry (the index of the entry at fault, -1
// when none is) when the sizes do not fit the header's 32-bit fields.
int PlanLayout(uint64_t imageSize, const std::vector<uint64_t> &dataSizes, PackLayout *layout,
               std::string *error, int *badEntry);

struct PackEntry {
    uint32_t type = 0;
    std::string path; // the file whose bytes become the entry's data
    std::string name; // stored fileName; empty: the last component of path
};

// Runs the launcher's header search over fd for each entry's type and
// checks that it finds that entry's header at layout.headerPos. 0, or -1
// with the first entry that would not be found, and why, in *error.
int CheckFindable(int fd, const std::vector<PackEntry> &entries, const PackLayout &layout, std::string *error);

// A check of one entry's data: it lies at [dataOffset, dataOffset +
// dataSize) of fd, the launcher image at [0, imageSize) of imageFd (both
// the file being built, checked once written). Appends one line per reason
// to refuse the entry to *problems.
using EntryCheck = void (*)(int fd, int imageFd, uint64_t imageSize, uint32_t type, uint64_t dataOffset,
                            uint64_t dataSize, std::vector<std::string> *problems);

// A check of the launcher image at [0, imageSize) of fd, the file as
// written.
using ImageCheck = void (*)(int fd, uint64_t imageSize, std::vector<std::string> *problems);

struct PackOptions {
    // Run over each entry as written; nullptr: none.
    EntryCheck check = nullptr;
    // Adds the digest entry (type TYPE_DIGEST, name SHA256SUMS) first,
    // right after the image: the SHA-256 and size of every other entry's
    // data as written, which the launcher checks each entry against before
    // it takes any out, and from which it knows a file cut short.
    bool withDigest = true;
    // Run over the image as written; nullptr: none.
    ImageCheck imageCheck = nullptr;
    // An existing regular file at out is replaced (its mode kept); false
    // refuses it. Nothing but a regular file is ever replaced.
    bool replace = true;
    // Told the temporary file's name while it exists (output.h).
    void (*pendingName)(const char *path) = nullptr;
};

// Writes image, padding and entries to out (mode 0755, or the mode of the
// file it replaces), each header with the given time stamp. out must not be
// one of the inputs, nor anything but a regular file (output.h). The file is built beside out and renamed into place
// only once CheckFindable has passed and options.check, when given, found
// nothing in any entry; on failure nothing is left behind and an earlier
// file at out is untouched. 0, or -1 with *error, one line per problem.
int PackLauncher(const std::string &image, const std::vector<PackEntry> &entries, uint32_t timeStamp,
                 const std::string &out, std::string *error, const PackOptions &options = {});
