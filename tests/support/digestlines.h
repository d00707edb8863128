// The digest entry's text as the packer has to write it, worked out here
// from the entries' own bytes with libmd: one sha256sum-style line per
// entry with its type and size, then the list's own line over the lines in
// front of it. Tests compare what was written, and feed hand-built
// launchers, with it.
#pragma once

#include <sha2.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// One entry as packed: the header's type and name, and the data.
struct DigestedEntry {
    uint32_t type;
    std::string name;
    std::string data;
};

constexpr uint32_t kDigestType = 0x53323536;
const std::string kDigestName = "SHA256SUMS";

inline std::string Sha256Hex(const std::string &data)
{
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    SHA256Update(&ctx, reinterpret_cast<const uint8_t *>(data.data()), data.size());
    uint8_t sum[SHA256_DIGEST_LENGTH];
    SHA256Final(sum, &ctx);
    std::string hex;
    for (uint8_t b : sum) {
        char two[3];
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

inline std::string DigestLine(const std::string &hex, uint32_t type, size_t size, const std::string &name)
{
    char head[32];
    snprintf(head, sizeof head, "  %08x %zu ", static_cast<unsigned>(type), size);
    return hex + head + name + "\n";
}

inline std::string DigestText(const std::vector<DigestedEntry> &entries, const std::string &ownName = kDigestName)
{
    std::string text;
    for (const DigestedEntry &e : entries)
        text += DigestLine(Sha256Hex(e.data), e.type, e.data.size(), e.name);
    return text + DigestLine(Sha256Hex(text), kDigestType, text.size(), ownName);
}
