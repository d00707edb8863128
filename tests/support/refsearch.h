// The header search read plainly from its rules, one byte position at a
// time, over a file held in memory: chunks as successive reads deliver
// them, a candidate only where all four signature bytes lie in one chunk,
// the completion read behind a full chunk, first match wins. And what an
// extraction of the entry found must then leave. Kept naive on purpose: it
// is the yardstick that the real search, however it is made fast, is held
// to (the differential test and the fuzz target).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace refsearch {

// What one search did: its result and log; on success also the record the
// caller got (dataOffset set) and where the descriptor was left.
struct Outcome {
    int result = -2;
    std::vector<std::string> log;
    std::string record;
    off_t after = -1;
};

// pieces are the sizes that successive reads of up to 4096 bytes deliver (a
// regular file or a pipe fed whole chunks: 4096 each, the rest last; a
// socket: one message each); a stream that cannot seek fails where the
// search sets its position.
Outcome Reference(const std::string &file, const std::vector<size_t> &pieces, bool seekable, uint32_t type);

// The pieces of a regular file of size bytes.
std::vector<size_t> WholeChunks(size_t size);

struct Extraction {
    int result = 0;    // what extract_mw must return
    std::string name;  // the file it must leave in the directory ("" none)
    std::string bytes; // that file's content
};

// The extraction of the first entry of type from a regular file into dir
// (as passed: its length counts towards the 255-character output path): a
// refused name, a path too long and an entry cut short leave nothing.
Extraction ReferenceExtraction(const std::string &file, uint32_t type, const std::string &dir);

} // namespace refsearch
