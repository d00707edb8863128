// The digest entry of a launcher file read back, for list and verify: the
// list of every other entry's SHA-256 that the launcher holds each entry
// to, and the SHA-256 of an entry's data as it is in the file now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload/digest.h"
#include "payload/payload.h"
#include "readback.h"

struct PayloadDigests {
    int state = DIGESTS_NONE; // DIGESTS_NONE, DIGESTS_FOUND or DIGESTS_DAMAGED
    size_t entry = 0;         // the index of the digest entry read; entries.size() when none is
    std::string why;          // DIGESTS_DAMAGED: what is wrong with it
    bool cut = false;         // DIGESTS_DAMAGED: the file is shorter than its list says
    DigestList list{}; // DIGESTS_FOUND: its lines
};

// Finds, reads and checks the digest entry the launcher takes from the
// file's front or last bytes (LocateDigestEntry), and tells which of entries it is;
// a header found there that starts no entry of the chain is damage.
void ReadBackDigests(int fd, const std::vector<PayloadEntry> &entries, PayloadDigests *digests);

// Why a file whose entries do not run back to back to its end is cut
// short, as its digest entry at the front says (`cut short: N of M
// bytes`): 1 with the report in *report, 0 when it does not say so.
int CutReport(int fd, std::string *report);

// The list's line for e, looked up by type as the launcher looks it up;
// nullptr when the list was not read, names no entry of that type, or e is
// a digest entry, which has no line of its own among the entries'.
const EntryDigest *ListedDigest(const PayloadDigests &digests, const PayloadEntry &e);

// The SHA-256 of e's data as the file holds it. 0, or -1 with *error.
int EntrySha256(int fd, const PayloadEntry &e, unsigned char out[DIGEST_SIZE], std::string *error);

// The 64 lowercase hex digits of a digest.
std::string DigestHexString(const unsigned char sha256[DIGEST_SIZE]);

// The SHA-256 of the size bytes at the file's start: the program, as the
// list's line for it covers it. 0, or -1.
int ProgramSha256(int fd, uint64_t size, unsigned char out[DIGEST_SIZE]);
