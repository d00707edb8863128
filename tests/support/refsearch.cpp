/*
 * Scans the pieces in order, testing each offset whose four bytes fit in the current piece against
 * the signature, then the size and type fields; the first hit wins and yields the 152-byte record
 * with its data offset patched in. ReferenceExtraction reruns that search over whole 4096-byte
 * pieces and then judges the name, path length and data size of the hit.
 */
#include "support/refsearch.h"

#include <algorithm>
#include <cerrno>

#include "support/le32.h"

namespace refsearch {

namespace {

// A piece shorter than this means the stream had nothing more at that read, so no completion read
// past it is counted on.
constexpr size_t kChunk = 4096;
const std::string kSig = "xEiL";

} // namespace

Outcome Reference(const std::string &file, const std::vector<size_t> &pieces, bool seekable, uint32_t type)
{
    Outcome o;
    o.result = -1;
    size_t chunkStart = 0;
    for (size_t piece = 0;; piece++) {
        // Past the last listed piece n is 0, as when a read returns nothing: an empty list logs
        // not found at once.
        const size_t n = piece < pieces.size() ? pieces[piece] : 0;
        if (n == 0) {
            o.log.push_back("Error EXTENDED_FILE_HEADER_EX -> Not found !!\n");
            return o;
        }
        for (size_t i = 0; i + 4 <= n; i++) {
            const size_t p = chunkStart + i;
            if (file.compare(p, 4, kSig) != 0)
                continue;
            // The size and type fields end at i + 12; e.g. i = 4090 in a 4096-byte piece needs
            // bytes beyond the piece.
            if (i + 12 > n) {
                // The completion read: 152 bytes of what follows the chunk.
                if (n < kChunk || file.size() - (chunkStart + n) < 152) {
                    o.log.push_back("Unexpected end of file ?????\n");
                    return o;
                }
                if (!seekable) {
                    o.log.push_back("FindHeaderEx seek error " + std::to_string(ESPIPE) + "\n");
                    return o;
                }
            }
            if (U32At(file, p + 4) != 152 || U32At(file, p + 8) != type)
                continue;
            if (!seekable) {
                o.log.push_back("FindHeaderEx seek error " + std::to_string(ESPIPE) + "\n");
                return o;
            }
            if (file.size() - p < 152) {
                o.log.push_back("Error reading EXTENDED_FILE_HEADER_EX!!\n");
                return o;
            }
            o.record = file.substr(p, 152);
            // Field 16 of the record becomes the data's offset, just past the header: a signature
            // at 4000 gives 4152.
            const std::string offset = U32(static_cast<uint32_t>(p + 152));
            o.record.replace(16, 4, offset);
            const std::string field = file.substr(p + 24, 128);
            o.log.push_back("EXTENDED_FILE_HEADER_EX - success!!!\n");
            o.log.push_back("Extract to " + field.substr(0, field.find('\0')) + " \n");
            o.after = static_cast<off_t>(p + 152);
            o.result = 0;
            return o;
        }
        // A signature split across two pieces is never found.
        chunkStart += n;
    }
}

// e.g. 10000 bytes give 4096, 4096, 1808; 0 bytes give none, which Reference reports as not found.
std::vector<size_t> WholeChunks(size_t size)
{
    std::vector<size_t> pieces;
    for (size_t at = 0; at < size; at += kChunk)
        pieces.push_back(std::min(kChunk, size - at));
    return pieces;
}

Extraction ReferenceExtraction(const std::string &file, uint32_t type, const std::string &dir)
{
    Outcome found = Reference(file, WholeChunks(file.size()), true, type);
    if (found.result != 0)
        return {};
    const size_t header = static_cast<size_t>(found.after) - 152;
    const uint32_t dataSize = U32At(file, header + 12);
    const std::string field = file.substr(header + 24, 128);
    const std::string name = field.substr(0, field.find('\0'));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return {};
    // With the '/', a 200-character dir leaves room for names of up to 54 characters.
    if (dir.size() + 1 + name.size() > 255)
        return {};
    const size_t from = header + 152;
    if (file.size() - from < dataSize)
        return {}; // cut short: no file is left
    return {1, name, file.substr(from, dataSize)};
}

} // namespace refsearch
