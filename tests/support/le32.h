// The 32-bit fields of payload headers as bytes: little-endian, as the
// launcher's hosts store them. For tests and the reference search that lay
// out or read back headers byte by byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The four bytes of v.
inline std::string U32(uint32_t v)
{
    std::string s(4, '\0');
    for (size_t i = 0; i < 4; i++)
        s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    return s;
}

// The field whose four bytes start at s[at].
inline uint32_t U32At(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 4; i-- > 0;)
        v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}
