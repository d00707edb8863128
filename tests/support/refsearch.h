// A plain reading of the header search's rules over a file held in memory,
// as the launcher reads a regular file: 4096-byte chunks from the start, a
// candidate only where all four signature bytes lie in one chunk, the
// 12-byte completion read behind a full chunk, first match wins. And what
// an extraction of the entry found must then leave. Kept naive on purpose:
// it is the yardstick that the real search, however it is made fast, is
// held to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

struct RefFound {
    int result = -1;      // 0 found, -1 not
    uint64_t header = 0;  // the header's file position when found
};

RefFound RefFindHeader(const unsigned char *data, size_t size, uint32_t type);

struct RefExtract {
    int result = 0;    // what extract_mw must return
    std::string name;  // the file it must leave in the directory ("" none)
    std::string bytes; // that file's content
};

// dir: the extraction directory as passed (its length counts towards the
// 255-character output path).
RefExtract RefExtractEntry(const unsigned char *data, size_t size, uint32_t type, const std::string &dir);
