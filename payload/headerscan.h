// The signature finders of the header search: what may differ from machine
// to machine in how candidates are found in a chunk (the search itself is
// payload/search.h). Every combination gives the same results as one 4096-byte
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
// Whether the processor executes SSE2 (always on x86_64).
bool CpuHasSse2();
#endif

// The finder for this processor: SSE2 where it has it, else the portable one.
SignatureScan ChosenSignatureScan();
