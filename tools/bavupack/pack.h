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

#include "kinds.h"
#include "layout.h"

// One entry as written: its type and data at [dataOffset, dataOffset +
// dataSize) of fd, the launcher image at [0, imageSize) of imageFd (both
// the file being built, checked once written).
struct WrittenEntry {
    int fd;
    int imageFd;
    uint64_t imageSize;
    uint32_t type;
    uint64_t dataOffset;
    uint64_t dataSize;
};

// A check of one entry's data; appends one line per reason to refuse the
// entry to *problems.
using EntryCheck = void (*)(const WrittenEntry &entry, std::vector<std::string> *problems);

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

// Whether the image at [0, size) of fd carries DIGEST_PROGRAM_MARK (a mark
// that straddles two reads included): it reads the program's line of the
// digest entry, which create then writes.
bool ReadsProgramLine(int fd, uint64_t size);
