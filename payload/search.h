// The header search: the entries of a payload are found by scanning the
// file for the first header of a wanted type. How much one read brings in
// may differ from file to file; every read size gives the same results as
// one 4096-byte read per chunk with a byte-by-byte comparison.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/headerscan.h"
#include "payload/payload.h"

// What the search tests of a header where it finds one: its signature,
// then signature, headerSize and entryType. Whoever looks for headers as
// the launcher does (the digest entry's place, the packer's layout) tests
// the same bytes.
constexpr size_t HEADER_SIGNATURE_SIZE = 4;
constexpr size_t HEADER_TESTED_SIZE = 12;

// Scans fd (positioned at the file's start) for the first header of type.
// 0 when found: hdr holds it with dataOffset set, fd is right after it.
// -1 on every failure.
int FindHeaderEx(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint32_t type);

// One read of a regular file brings this many bytes (64 chunks), walked as
// 4096-byte chunks.
constexpr size_t FIND_BLOCK_SIZE = 256 * 1024;

// The header search with its finder and read size given: readSize
// FIND_CHUNK_SIZE reads one chunk per read (what any kind of file gets);
// a larger multiple of it, at most FIND_BLOCK_SIZE, reads blocks of that
// size and walks them as chunks (right only for a regular file, whose reads
// deliver all that was asked for up to the end of the file). Any other
// readSize counts as FIND_CHUNK_SIZE. FindHeaderEx is this call with
// ChosenSignatureScan() and the read size that fits the descriptor.
int FindHeaderExUsing(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint32_t type, SignatureScan scan,
                      size_t readSize);

// The windows of the mapped search: read-only mappings of this many
// bytes, one at a time, so that the memory stays flat whatever the file's
// size. The mapped search takes no copy into the process, but where it was
// measured (bench/run, "search alone") its scan of mapped pages cost far
// more than the copy saved, so FindHeaderEx reads; it stays for the
// machines where that turns around, held to the same results.
constexpr size_t FIND_MAP_SIZE = 1024 * 1024;

// The header search over a regular file mapped in windows of window bytes
// (a multiple of FIND_CHUNK_SIZE), walked as chunks like a block, with the
// same results and log lines as FindHeaderExUsing. A window is mapped only
// where the file holds a page behind it too, so that the finders' reading
// past a chunk and the completion read find the file's own bytes there;
// the file's last bytes, and a file that cannot be mapped, are read in
// FIND_BLOCK_SIZE blocks. A file cut short while a window is scanned (the
// mapping then faults, SIGBUS) is read from that window on and ends as a
// cut file does.
int FindHeaderExMapped(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint32_t type, SignatureScan scan, size_t window);
