// SHA-256's block function with the processor's SHA extensions, and the
// cpuid test that says whether it may run. Only the hash's dispatch
// (Sha256Update in payload/digest.cpp) and the tests call these; everything
// else hashes through that dispatch.
#pragma once

#include <cstddef>
#include <cstdint>

// The block function's form, libmd's SHA256Transform's for n blocks:
// state is SHA-256's eight working words in host order, data n * 64 bytes.
typedef void (*Sha256BlockRun)(uint32_t state[8], const uint8_t *data, size_t n);

#if defined(__x86_64__) || defined(__i386__)
#define BAVU_HAVE_SHA_EXT 1
// Hashes n blocks at data into state with sha256rnds2, sha256msg1 and
// sha256msg2. Only for a processor of which ShaExtUsable said yes.
void Sha256BlocksShaExt(uint32_t state[8], const uint8_t *data, size_t n);
#endif

// What cpuid answered, as far as the choice needs it: the highest basic
// leaf, leaf 1's ECX and leaf 7 (subleaf 0)'s EBX.
struct ShaCpuid {
    unsigned maxLeaf;
    unsigned leaf1Ecx;
    unsigned leaf7Ebx;
};

// Whether a processor that answered so runs Sha256BlocksShaExt: leaf 7
// there, SHA (EBX bit 29), SSE4.1 (ECX bit 19) and SSSE3 (ECX bit 9).
bool ShaExtUsable(const ShaCpuid &id);

// This processor's answer; all zero where it has no cpuid (a 486) or the
// build is not for x86.
ShaCpuid AskShaCpuid();
