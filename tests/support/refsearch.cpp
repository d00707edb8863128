#include "support/refsearch.h"

#include <cstring>

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kHeader = 152;

uint32_t U32(const unsigned char *p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

} // namespace

RefFound RefFindHeader(const unsigned char *data, size_t size, uint32_t type)
{
    for (size_t start = 0;; start += kChunk) {
        if (start >= size)
            return {}; // the read gives 0 bytes: not found
        size_t n = size - start < kChunk ? size - start : kChunk;
        for (size_t i = 0; i + 4 <= n; i++) {
            const unsigned char *c = data + start + i;
            if (c[0] != 0x78 || c[1] != 0x45 || c[2] != 0x69 || c[3] != 0x4C)
                continue;
            if (i + 12 > n) {
                // A short chunk is the file's end; a full one is completed
                // with the 152 bytes behind it, which must all be there.
                if (n < kChunk || size - (start + kChunk) < kHeader)
                    return {};
            }
            if (U32(c + 4) != kHeader || U32(c + 8) != type)
                continue;
            uint64_t p = start + i;
            if (size - p < kHeader || p + kHeader > UINT32_MAX)
                return {};
            return {0, p};
        }
    }
}

RefExtract RefExtractEntry(const unsigned char *data, size_t size, uint32_t type, const std::string &dir)
{
    RefFound f = RefFindHeader(data, size, type);
    if (f.result != 0)
        return {};
    const unsigned char *h = data + f.header;
    uint32_t dataSize = U32(h + 12);
    const char *field = reinterpret_cast<const char *>(h + 24);
    std::string name(field, strnlen(field, 128));
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return {};
    if (dir.size() + 1 + name.size() > 255)
        return {};
    uint64_t from = f.header + kHeader;
    if (size - from < dataSize)
        return {}; // cut short: no file is left
    return {1, name, std::string(reinterpret_cast<const char *>(data + from), dataSize)};
}
