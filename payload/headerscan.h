// The parts of the header search that may differ from machine to machine and
// from file to file: how candidates are found in a chunk, and how much one
// read brings in. Every combination gives the same results as one 4096-byte
// read per chunk with a byte-by-byte comparison; tests and the benchmark
// call the combinations directly to hold them to that.
#pragma once

#include <cstddef>
#include <cstdint>

#include "payload/payload.h"

// Finds the first position i in [from, limit) at which buf[i..i+3] holds
// the signature, or limit when there is none. A finder may read up to
// SCAN_OVERREAD bytes past limit + 3 (the bytes there are never taken for
// a signature), so buffers keep that much room.
typedef size_t (*SignatureScan)(const unsigned char *buf, size_t from, size_t limit);

constexpr size_t SCAN_OVERREAD = 64;

// Probes every fourth byte through a table: runs on any processor.
size_t ScanSignaturePortable(const unsigned char *buf, size_t from, size_t limit);

#if defined(__x86_64__) || defined(__i386__)
#define BAVU_HAVE_SSE2_SCAN 1
// "x" at i and "L" at i + 3 compared for sixteen positions at once; the
// pairs found are then tested for the whole signature.
size_t ScanSignatureSse2(const unsigned char *buf, size_t from, size_t limit);
// 1 when the processor executes SSE2 (always on x86_64).
int CpuHasSse2();
#endif

// The finder for this processor: SSE2 where it has it, else the portable one.
SignatureScan ChosenSignatureScan();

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
