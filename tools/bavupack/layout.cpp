/*
 * Chooses the zero padding between the launcher image and the payload so that the launcher's
 * chunked header search finds every entry exactly where it was written. PlanLayout places headers
 * back to back after the padding, each followed by its data, and tries paddings from zero up until
 * HeaderFindable accepts every position. After the file is written, CheckFindable runs the real
 * search once per entry type. It then reports where any search landed instead, since bytes that
 * look like a header of the same type can come before the real one.
 */
#include "layout.h"

#include <cerrno>
#include <cinttypes>
#include <cstring>
#include <unistd.h>

#include "payload/payload.h"
#include "payload/search.h"

namespace {

constexpr uint64_t kChunk = FIND_CHUNK_SIZE;
constexpr uint64_t kHeader = EXT_HEADER_SIZE;
// Every position of a header repeats after one chunk, so if no padding below
// a chunk's size works, no larger one does either.
constexpr uint64_t kMaxPadding = kChunk - 1;

} // namespace

bool HeaderFindable(uint64_t pos, uint64_t fileSize)
{
    // pos - inChunk + kChunk is the next chunk boundary; the completion read needs a whole header
    // after it.
    uint64_t inChunk = pos % kChunk;
    if (inChunk + HEADER_SIGNATURE_SIZE > kChunk)
        return false;
    if (inChunk + HEADER_TESTED_SIZE > kChunk && pos - inChunk + kChunk + kHeader > fileSize)
        return false;
    return true;
}

int PlanLayout(uint64_t imageSize, const std::vector<uint64_t> &dataSizes, PackLayout *layout,
               std::string *error, int *badEntry)
{
    *badEntry = -1;
    // Sizes are checked first because a header's data-size field holds at most 32 bits.
    for (size_t i = 0; i < dataSizes.size(); i++) {
        if (dataSizes[i] > UINT32_MAX) {
            *badEntry = static_cast<int>(i);
            *error = Format("%" PRIu64 " bytes of data; an entry holds at most %" PRIu32, dataSizes[i],
                            UINT32_MAX);
            return -1;
        }
    }

    // Paddings are tried in rising order, so the first one that works is the smallest.
    for (uint64_t padding = 0; padding <= kMaxPadding; padding++) {
        std::vector<uint64_t> pos;
        // Worked example: with imageSize 1000, padding 0, sizes [10, 20] and a 152-byte header,
        // the headers sit at 1000 and 1162, and the file ends at 1334.
        uint64_t at = imageSize + padding;
        for (uint64_t size : dataSizes) {
            pos.push_back(at);
            at += kHeader + size;
        }
        bool all = true;
        for (size_t i = 0; i < pos.size() && all; i++) {
            // dataOffset, a 32-bit field, holds the header's position + 152.
            // Padding only moves headers further out, so no later try helps.
            if (pos[i] + kHeader > UINT32_MAX) {
                *badEntry = static_cast<int>(i);
                *error = Format("its data would start at offset %" PRIu64
                                ", beyond the reach of the header's 32-bit dataOffset",
                                pos[i] + kHeader);
                return -1;
            }
            // at is the final file size, which the completion-read test needs; the loop stops at
            // the first unfindable header.
            all = HeaderFindable(pos[i], at);
        }
        if (all) {
            layout->padding = padding;
            layout->headerPos = pos;
            layout->fileSize = at;
            return 0;
        }
    }
    *error = Format("no padding of up to %" PRIu64 " bytes makes every header findable", kMaxPadding);
    return -1;
}

int SearchLanding(int fd, uint32_t type, uint64_t *found)
{
    _EXTENDED_FILE_HEADER_EX_ hdr;
    // The header is zeroed so that no stale bytes sit in the fields the search leaves alone.
    memset(&hdr, 0, sizeof hdr);
    if (FindHeaderEx(fd, &hdr, type) != 0)
        return -1;
    *found = uint64_t{hdr.dataOffset} - kHeader;
    return 0;
}

int CheckFindable(int fd, const std::vector<PackEntry> &entries, const PackLayout &layout, std::string *error)
{
    for (size_t i = 0; i < entries.size(); i++) {
        // Each search starts from offset 0, as the launcher's does, because SearchLanding needs fd
        // at the file's start.
        if (lseek(fd, 0, SEEK_SET) != 0) {
            *error = "cannot seek in the file being written: " + std::string(strerror(errno));
            return -1;
        }
        uint64_t found = 0;
        if (SearchLanding(fd, entries[i].type, &found) != 0) {
            *error = InputLabel(entries, i) +
                     Format(": the launcher's search would not find its header at offset %" PRIu64,
                            layout.headerPos[i]);
            return -1;
        }
        // Landing anywhere else means earlier bytes look like a header of this type.
        if (found == layout.headerPos[i])
            continue;

        std::string where = "in the image";
        for (size_t j = 0; j < entries.size(); j++) {
            // Each entry spans from its header to the next header, or to the end of the file. A
            // landing before the first header keeps the label "in the image".
            uint64_t end = j + 1 < entries.size() ? layout.headerPos[j + 1] : layout.fileSize;
            if (found < layout.headerPos[j] || found >= end)
                continue;
            if (found == layout.headerPos[j])
                where = "the header of " + InputLabel(entries, j);
            else if (found < layout.headerPos[j] + kHeader)
                where = "in the header of " + InputLabel(entries, j);
            else
                where = "in the data of " + InputLabel(entries, j);
        }
        *error = InputLabel(entries, i) +
                 Format(": the launcher's search would find a header of its type at offset %" PRIu64 " first, ",
                        found) +
                 where;
        return -1;
    }
    return 0;
}

