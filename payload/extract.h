// The entry extraction with every input in sight: what a run adds to
// extract_mw's five arguments is one record that the caller builds and
// passes, rather than process-wide settings.
#pragma once

#include <sys/types.h>

#include "payload/digest.h"
#include "payload/payload.h"

// Copies the data of the first entry of type in file path into a new file
// dir "/" fileName. 1 on success (the path goes into result when it fits in
// resultSize bytes), 0 on failure (result unchanged). When the file has a
// digest entry (the last header of type TYPE_DIGEST in its last 64 KiB),
// the entry's header must agree with its line there and its data with its
// SHA-256, hashed as it is copied; a mismatch is a failure like a short
// copy, and a damaged list fails every entry.
int extract_mw(const char *path, const char *dir, char *result, int resultSize, uint32_t type);

// What a run's check of its source (ExtractRun::sourceCheck) says of the
// file it opened.
enum SourceCheck {
    SOURCE_OK,      // it is the file to read
    SOURCE_MISSING, // the path it was given names nothing now; errno says why
    SOURCE_REFUSED, // another file, or one that cannot hold a payload (logged)
};

// The digest list read once for a run, and the file it belongs to.
struct RunDigests {
    DigestState state = DIGESTS_UNKNOWN; // or what LoadRunDigests returned
    dev_t dev = 0;
    ino_t ino = 0;
    char ownName[sizeof(_EXTENDED_FILE_HEADER_EX_::fileName) + 1] = "";
    Reason why = {}; // DIGESTS_DAMAGED: what is wrong with the list
    bool cut = false; // DIGESTS_DAMAGED because the file is cut short
    DigestList list = {};
    // Per line of the list: the data offset of the entry VerifyEntry found
    // whole and matching it, or 0. ExtractEntry then copies it without
    // hashing it again, checking only its size.
    uint32_t verifiedAt[DIGEST_MAX_ENTRIES] = {};
};

// How ExtractEntry ended; the run's closing line tells the failures apart.
enum ExtractOutcome {
    EXTRACT_OK,        // the file is there, whole, and the caller's
    EXTRACT_NOT_FOUND, // no header of the type
    EXTRACT_DAMAGED,   // cut short or not matching the digest entry
    EXTRACT_FAILED,    // anything else: a full disk, a refused name
};

// How VerifyEntry ended.
enum VerifyOutcome {
    // Whole and matching its line, and marked verified.
    VERIFY_WHOLE,
    // Not checked: the run has no digest list, the file has no such entry
    // and the list no line for it, or the file cannot be opened now (the
    // extraction then meets that and says it, and hashes what it copies).
    VERIFY_UNCHECKED,
    // Damaged, cut short or unreadable, with the extraction's lines logged.
    VERIFY_DAMAGED,
};

// What the extraction takes beyond its file, directory, result buffer and
// type. A default record is extract_mw's: no check of the source, the
// digest list read from the file on every call, read(2) and sendfile.
struct ExtractRun {
    // The file opened for the payload in place of path, which the log
    // lines still name: the launcher reads its own program through
    // /proc/self/exe, which no rename of path can swap. nullptr: path.
    const char *sourcePath = nullptr;
    // Added to the source's open flags: O_NONBLOCK and O_NOCTTY where a
    // FIFO or a device may stand at path.
    int sourceFlags = 0;
    // Called with the opened source before anything is read from it; a
    // result other than SOURCE_OK refuses the file, which then counts as
    // one that could not be opened (SOURCE_MISSING reads as a failed open
    // of path). The launcher checks that it reads its own program file.
    // nullptr: no check.
    SourceCheck (*sourceCheck)(int fd, const char *path) = nullptr;
    // The copy's read. nullptr: read(2), and the data of an unchecked
    // entry may go from file to file in the kernel. Set, every byte passes
    // through it (the tests fail it part-way through an entry, which no
    // ordinary file does on demand), so the in-kernel copy is left out.
    ssize_t (*copyRead)(int fd, void *buf, size_t count) = nullptr;
    // The in-kernel copy: sendfile(out, in, NULL, count) when nullptr.
    // Tests put in one that refuses or stops part-way, as old kernels do.
    ssize_t (*copySend)(int out, int in, size_t count) = nullptr;
    // The close of the extracted file: close(2) when nullptr. A close that
    // fails fails the entry (NFS reports lost writes only there), which no
    // local file system does on demand, so the tests put in one that does.
    int (*outputClose)(int fd) = nullptr;
    // The packer's extract, run in a directory of the user's choosing,
    // never replaces a file that is there: the exclusive creation then
    // refuses it. false: the launcher's own run directory, where anything
    // already at the name is removed first.
    bool keepExisting = false;
    // Filled by LoadRunDigests; entries of that same file (device and
    // inode) are checked against it without reading it again.
    RunDigests digests;
};

// Reads the digest entry of path into run once for the run (through
// run->sourceCheck). Logs one line when there is none and one when it is
// damaged. DIGESTS_FOUND, DIGESTS_NONE, DIGESTS_DAMAGED, or
// DIGESTS_UNREADABLE when the file could not be opened or was refused.
DigestState LoadRunDigests(const char *path, ExtractRun *run);

// The silent check of one entry before anything is changed: with the
// run's digest list read (DIGESTS_FOUND), finds the entry of type, holds
// its header to its line and hashes its data, creating nothing. Only
// damage is logged, with the lines the extraction into dir would write.
VerifyOutcome VerifyEntry(ExtractRun *run, const char *path, const char *dir, uint32_t type);

// extract_mw with the run's record: the same log lines, and EXTRACT_OK
// where extract_mw returns 1.
ExtractOutcome ExtractEntry(const ExtractRun *run, const char *path, const char *dir, char *result, int resultSize,
                            uint32_t type);
