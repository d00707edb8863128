// The 152 bytes of a payload entry header, for tests that lay payloads out
// by hand (look-alike runs, headers at chosen positions, broken fields).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "payload/payload.h"

inline std::string HeaderBytes(uint32_t type, uint32_t dataSize, const std::string &name, uint32_t timeStamp = 0,
                               uint32_t dataOffset = 0, uint32_t headerSize = EXT_HEADER_SIZE)
{
    _EXTENDED_FILE_HEADER_EX_ h;
    memset(&h, 0, sizeof h);
    h.signature = EXT_HEADER_SIGNATURE;
    h.headerSize = headerSize;
    h.entryType = type;
    h.dataSize = dataSize;
    h.dataOffset = dataOffset;
    h.timeStamp = timeStamp;
    memcpy(h.fileName, name.data(), std::min(name.size(), sizeof h.fileName));
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// A header as the packer writes it, with a fixed time stamp, for tests
// that place their headers themselves.
inline std::string Header(uint32_t type, uint32_t dataSize, const std::string &name, uint32_t dataOffset = 0,
                          uint32_t headerSize = EXT_HEADER_SIZE)
{
    return HeaderBytes(type, dataSize, name, 1700000000, dataOffset, headerSize);
}
