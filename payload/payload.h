// The payload appended to the launcher's executable image: entries back to
// back, each a 152-byte header followed by its data, found by scanning the
// file for the first header of a wanted type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

#include "common/generations.h"

static_assert(std::endian::native == std::endian::little,
              "the header is read into memory as stored: little-endian");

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

// Scans fd (positioned at the file's start) for the first header of type.
// 0 when found: hdr holds it with dataOffset set, fd is right after it.
// -1 on every failure.
int FindHeaderEx(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint32_t type);

// Copies the data of the first entry of type in file path into a new file
// dir "/" fileName. 1 on success (the path goes into result when it fits in
// resultSize bytes), 0 on failure (result unchanged). When the file has a
// digest entry (the last header of type TYPE_DIGEST in its last 64 KiB),
// the entry's header must agree with its line there and its data with its
// SHA-256, hashed as it is copied; a mismatch is a failure like a short
// copy, and a damaged list fails every entry.
int extract_mw(const char *path, const char *dir, char *result, int resultSize, uint32_t type);

// What LoadRunDigests (payload/extract.h) found in a launcher file.
constexpr int DIGESTS_DAMAGED = -1;   // a digest entry that is damaged or cannot be read
constexpr int DIGESTS_NONE = 0;       // no digest entry: nothing is verified
constexpr int DIGESTS_FOUND = 1;      // extract_mw checks each entry against it
constexpr int DIGESTS_UNREADABLE = 2; // the file could not be opened or was refused

// Carried by every launcher image (bavuinstall/main.cpp keeps it in the
// program): the packer tells a launcher image from any other program by it.
constexpr char LAUNCHER_IMAGE_MARK[] = "bavuinstall launcher image, payload of xEiL entries";
