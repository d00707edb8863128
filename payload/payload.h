// The payload appended to the launcher's executable image: entries back to
// back, each a 152-byte header followed by its data, found by scanning the
// file for the first header of a wanted type.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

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

constexpr uint32_t TYPE_LIBS5 = 0x4C694235; // library archive, libstdc++.so.5 hosts
constexpr uint32_t TYPE_LIBS6 = 0x4C694236; // library archive, libstdc++.so.6 hosts
constexpr uint32_t TYPE_EXE5 = 0x45784535;  // installer, libstdc++.so.5 hosts
constexpr uint32_t TYPE_EXE6 = 0x45784536;  // installer, libstdc++.so.6 hosts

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

// What LoadEntryDigests found in a launcher file.
constexpr int DIGESTS_DAMAGED = -1;   // a digest entry that is damaged or cannot be read
constexpr int DIGESTS_NONE = 0;       // no digest entry: nothing is verified
constexpr int DIGESTS_FOUND = 1;      // extract_mw checks each entry against it
constexpr int DIGESTS_UNREADABLE = 2; // the file could not be opened or was refused

// Reads the digest entry of path once for the run; extract_mw then checks
// every entry it takes out of that same file (same device and inode)
// against it. Logs one line when there is none and one when it is damaged.
// Without this call extract_mw reads the list itself on every call.
int LoadEntryDigests(const char *path);
// Drops what LoadEntryDigests read.
void ForgetEntryDigests();

// The read that extract_mw's copy goes through, read(2) unless replaced.
// Tests swap it to make a read fail part-way through an entry's data, which
// no ordinary file does on demand.
extern ssize_t (*payloadCopyRead)(int fd, void *buf, size_t count);

// Called by extract_mw with the descriptor of the opened source file before
// anything is read from it; a result other than 0 refuses the file, which
// then counts as one that could not be opened. nullptr: no check. The
// launcher uses it to make sure the file it reads is its own program file.
extern int (*payloadSourceCheck)(int fd, const char *path);

// The in-kernel copy that extract_mw tries first: sendfile(out, in, NULL,
// count) unless replaced. Tests swap it to act as a kernel that refuses or
// stops part-way. While payloadCopyRead is replaced it is not used at all.
extern ssize_t (*payloadCopySend)(int out, int in, size_t count);
