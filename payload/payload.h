// The payload appended to the launcher's executable image: entries back to
// back, each a 152-byte header followed by its data, found by scanning the
// file for the first header of a wanted type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

#include "common/generations.h"

static_assert(std::endian::native == std::endian::little,
              "the header is read into memory as stored: little-endian");

// The header stored before each entry's data. The record's name is the
// system's own and stays as it is.
struct _EXTENDED_FILE_HEADER_EX_ {
    uint32_t signature;  // EXT_HEADER_SIGNATURE
    uint32_t headerSize; // EXT_HEADER_SIZE
    uint32_t entryType;  // one of the TYPE_ codes
    uint32_t dataSize;   // data bytes right after the header
    uint32_t dataOffset; // 0 as stored; set by the search to the first data byte
    uint32_t timeStamp;  // seconds since the epoch when written; never read
    char fileName[128];  // at most 127 bytes, NUL-padded
};
static_assert(sizeof(_EXTENDED_FILE_HEADER_EX_) == 152, "on-disk header layout");

constexpr uint32_t EXT_HEADER_SIGNATURE = 0x4C694578; // bytes "xEiL"
constexpr uint32_t EXT_HEADER_SIZE = 152;

// TYPE_LIBS5, TYPE_LIBS6, TYPE_EXE5 and TYPE_EXE6 come with the generations.

constexpr size_t FIND_CHUNK_SIZE = 4096;

// The rule for an entry's name, which becomes one file inside the
// extraction directory: nothing that would climb out of it or name the
// directory itself. The launcher refuses to extract, and the packer to
// store, exactly what it refuses (the packer says which part).
enum FileNameFault { NAME_PLAIN = 0, NAME_EMPTY, NAME_DOTS, NAME_SLASH };

inline FileNameFault FileNameFaultOf(const char *name)
{
    if (name[0] == '\0')
        return NAME_EMPTY;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0)
        return NAME_DOTS;
    if (strchr(name, '/') != nullptr)
        return NAME_SLASH;
    return NAME_PLAIN;
}

inline bool IsPlainFileName(const char *name) { return FileNameFaultOf(name) == NAME_PLAIN; }

// Carried by every launcher image (bavuinstall/main.cpp keeps it in the
// program): the packer tells a launcher image from any other program by it.
constexpr char LAUNCHER_IMAGE_MARK[] = "bavuinstall launcher image, payload of xEiL entries";
