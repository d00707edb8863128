// Where each header goes: the launcher has no index and finds an entry
// only by scanning for its header in 4096-byte chunks, so the padding is
// chosen, and the written file checked with the launcher's own search,
// such that every entry is found where it was written.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kinds.h"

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

// Where the launcher's search lands in fd (positioned at its start) when it
// looks for type: 0 with *found, the offset of the header it takes; -1
// when it finds none.
int SearchLanding(int fd, uint32_t type, uint64_t *found);

// Runs the launcher's header search over fd for each entry's type and
// checks that it finds that entry's header at layout.headerPos. 0, or -1
// with the first entry that would not be found, and why, in *error.
int CheckFindable(int fd, const std::vector<PackEntry> &entries, const PackLayout &layout, std::string *error);
