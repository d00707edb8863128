// The entry extraction: the data of the first entry of a type, copied into
// a new file of the extraction directory under the entry's stored name,
// held to the file's digest list where it has one.
#include "log/result.h"

#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fdio.h"
#include "common/pendingfile.h"
#include "common/strbuf.h"
#include "common/uniquefd.h"
#include "log/log.h"
#include "log/retrydirpart.h"
#include "payload/digest.h"
#include "payload/extract.h"
#include "payload/extractparts.h"
#include "payload/payload.h"
#include "payload/search.h"

namespace {

constexpr size_t kCopyReadSize = 16384;
constexpr size_t kOutputPathSize = 256; // 255 characters and a NUL

// The copy buffer; reads fill at most its first half.
char locbuffer[32768];

static_assert(kCopyReadSize <= sizeof locbuffer / 2, "copy reads fill the first half only");

// extract_mw's record: nothing added.
const ExtractRun kPlainExtraction;

int OpenSourceFile(const ExtractRun *run, const char *path)
{
    return OpenRetry(run->sourcePath ? run->sourcePath : path, O_RDONLY | O_CLOEXEC | run->sourceFlags);
}

// Opens the source and lets the run refuse it. 0, or -1 with a log line
// (the check writes its own).
int OpenSource(const ExtractRun *run, const char *path, UniqueFd *in, struct stat *st)
{
    in->Reset(OpenSourceFile(run, path));
    if (in->Get() < 0) {
        LogFPrintf("File [%s] open error %d\n", path, errno);
        return -1;
    }
    const SourceCheck checked = run->sourceCheck ? run->sourceCheck(in->Get(), path) : SOURCE_OK;
    if (checked == SOURCE_MISSING)
        LogFPrintf("File [%s] open error %d\n", path, errno);
    if (checked != SOURCE_OK)
        return -1;
    if (fstat(in->Get(), st) != 0) {
        LogFPrintf("File [%s] fstat error %d\n", path, errno);
        return -1;
    }
    return 0;
}

// The entry is held to the digest list of its own file: the run's, read
// once, when this is that file, else the list read now into *now.
const RunDigests *DigestsOf(const ExtractRun *run, int in, const struct stat &st, RunDigests *now)
{
    const RunDigests &r = run->digests;
    if (r.state != DIGESTS_UNKNOWN && r.dev == st.st_dev && r.ino == st.st_ino)
        return &r;
    ReadDigestsFromFd(in, now);
    return now;
}

// An entry's header as found, and its stored name as a string.
struct FoundEntry {
    _EXTENDED_FILE_HEADER_EX_ hdr;
    char name[sizeof(_EXTENDED_FILE_HEADER_EX_::fileName) + 1];
};

// Searches in (at its start) for the header of type into found, and takes
// its stored name, which the field need not end with a NUL. 0, or the
// search's -1 with its log lines.
int SearchEntry(int in, uint32_t type, FoundEntry *found)
{
    memset(&found->hdr, 0, sizeof found->hdr);
    if (FindHeaderEx(in, &found->hdr, type) != 0)
        return -1;
    memcpy(found->name, found->hdr.fileName, sizeof found->hdr.fileName);
    found->name[sizeof found->hdr.fileName] = '\0';
    return 0;
}

// Finds the entry's header and takes its stored name into found, which a
// damaged list or a name that is not one plain component refuses.
// EXTRACT_OK, or the failure with a log line.
ExtractOutcome FindEntry(int in, const char *path, uint32_t type, const RunDigests &digests, FoundEntry *found)
{
    if (SearchEntry(in, type, found) != 0) {
        LogFPrintf("FindHeaderEx [%s] open error!\n", path);
        return EXTRACT_NOT_FOUND;
    }
    LogFPrintf("Header %08x found\n", type);
    // Found, but with a list that cannot be trusted no entry can be. (A
    // read error that the search for the wanted entry meets as well has
    // been logged as such by now.)
    if (digests.state == DIGESTS_DAMAGED) {
        LogDamagedDigests(path, digests);
        return EXTRACT_DAMAGED;
    }
    if (!IsPlainFileName(found->name)) {
        LogFPrintf("Refused file name [%s]\n", found->name);
        return EXTRACT_FAILED;
    }
    return EXTRACT_OK;
}

// The list names each entry with its size: a header that differs from its
// line is as damaged as its data would be. The list's own entry was
// checked whole when the list was read. 0 with *want the line to hash
// against (nullptr: nothing to check), or -1 with a log line.
int MatchDigestLine(const RunDigests &digests, uint32_t type, const _EXTENDED_FILE_HEADER_EX_ &hdr,
                    const char *name, const EntryDigest **want)
{
    *want = nullptr;
    if (digests.state != DIGESTS_FOUND || type == TYPE_DIGEST)
        return 0;
    const EntryDigest *line = FindEntryDigest(&digests.list, type);
    if (!line || line->dataSize != hdr.dataSize || strcmp(line->fileName, name) != 0) {
        LogFPrintf("Entry [%s] digest mismatch: %s\n", name,
                   line ? "its header differs from its line in the digest entry"
                        : "the digest entry has no line for its type");
        return -1;
    }
    *want = line;
    return 0;
}

// Creates dir "/" name as a new file, owned by out until committed. 0, or
// -1 with a log line.
int CreateOutput(const char *dir, const char *name, bool keepExisting, PendingFile *out)
{
    char outPath[kOutputPathSize];
    if (BoundedJoin(outPath, sizeof outPath, dir, name) != 0) {
        LogFPrintf("Output path %s/%s is too long\n", dir, name);
        return -1;
    }
    LogFPrintf("to extract %s \n", outPath);
    // Replace whatever is there; the exclusive creation below then refuses
    // anything (a link planted in between included) that is not new.
    if (!keepExisting)
        (void)unlink(outPath);
    int fd = OpenRetry(outPath, O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0700);
    int openErr = errno;
    LogFPrintf("%s open %d\n", outPath, fd);
    if (fd < 0) {
        LogFPrintf("File [%s] open error %d\n", outPath, openErr);
        return -1;
    }
    return out->Adopt(fd, outPath);
}

// Copies the entry's data from in into out, hashing it into sha when it is
// checked. A file cut short is worth nothing to the caller (an archive
// that tar chokes on, an installer that crashes), so a short copy, a
// failed read or a failed write fails it, and out then removes it. A
// checked entry passes through the process, which hashes each piece it
// writes: one pass over the bytes. EXTRACT_OK, or the failure with a log
// line.
ExtractOutcome CopyEntry(const ExtractRun *run, int in, const _EXTENDED_FILE_HEADER_EX_ &hdr, bool checked,
              const PendingFile &out, SHA2_CTX *sha)
{
    const char *outPath = out.Path();
    if (lseek(in, static_cast<off_t>(hdr.dataOffset), SEEK_SET) < 0) {
        LogFPrintf("Seek error handle1=%d errno %d\n", in, errno);
        return EXTRACT_FAILED;
    }
    LogFPrintf("%s size is %d\n", outPath, static_cast<int>(hdr.dataSize));

    uint64_t copied = 0;
    if (!checked && KernelCopy(run, out.Fd(), in, hdr.dataSize, &copied))
        return EXTRACT_OK;
    for (;;) {
        ssize_t n = CopyRead(run, in, locbuffer, kCopyReadSize);
        if (n < 0) {
            LogFPrintf("Read error handle1=%d\n", in);
            return EXTRACT_FAILED;
        }
        size_t chunk = static_cast<size_t>(n);
        const bool last = copied + chunk >= hdr.dataSize;
        if (last)
            chunk = static_cast<size_t>(hdr.dataSize - copied);
        else if (n == 0) {
            LogFPrintf("%s truncated: %u of %u bytes\n", outPath, static_cast<unsigned>(copied),
                       static_cast<unsigned>(hdr.dataSize));
            return EXTRACT_DAMAGED;
        }
        if (WriteAll(out.Fd(), locbuffer, chunk) != 0) {
            LogFPrintf("%s write error %d\n", outPath, errno);
            return EXTRACT_FAILED;
        }
        if (checked)
            Sha256Update(sha, locbuffer, chunk);
        copied += chunk;
        if (last)
            return EXTRACT_OK;
    }
}

// The copy is complete once its file is closed (NFS and some other file
// systems report a failed write only there) and its bytes match their
// line. Then the file is the caller's. EXTRACT_OK, or the failure with a
// log line.
ExtractOutcome CommitOutput(const ExtractRun *run, PendingFile *out, const char *name, const EntryDigest *want,
                            SHA2_CTX *sha)
{
    if ((run->outputClose ? out->Close(run->outputClose) : out->Close()) != 0) {
        LogFPrintf("%s write error %d\n", out->Path(), errno);
        return EXTRACT_FAILED;
    }
    if (want) {
        unsigned char got[DIGEST_SIZE];
        SHA256Final(got, sha);
        if (memcmp(got, want->sha256, sizeof got) != 0) {
            LogFPrintf("%s digest mismatch: entry [%s] is damaged\n", out->Path(), name);
            return EXTRACT_DAMAGED;
        }
    }
    return EXTRACT_OK;
}

// Hashes the entry's data (hdr.dataSize bytes at hdr.dataOffset of in)
// into got, creating nothing; outPath is the file the extraction would
// write, which the lines name. 0, or -1 with the extraction's log line.
int HashEntryData(const ExtractRun *run, int in, const _EXTENDED_FILE_HEADER_EX_ &hdr, const char *outPath,
                  unsigned char got[DIGEST_SIZE])
{
    if (lseek(in, static_cast<off_t>(hdr.dataOffset), SEEK_SET) < 0) {
        LogFPrintf("Seek error handle1=%d errno %d\n", in, errno);
        return -1;
    }
    SHA2_CTX sha;
    SHA256Init(&sha);
    for (uint64_t done = 0; done < hdr.dataSize;) {
        const uint64_t left = hdr.dataSize - done;
        ssize_t n = CopyRead(run, in, locbuffer, left < kCopyReadSize ? static_cast<size_t>(left) : kCopyReadSize);
        if (n < 0) {
            LogFPrintf("Read error handle1=%d\n", in);
            return -1;
        }
        if (n == 0) {
            LogFPrintf("%s truncated: %u of %u bytes\n", outPath, static_cast<unsigned>(done),
                       static_cast<unsigned>(hdr.dataSize));
            return -1;
        }
        Sha256Update(&sha, locbuffer, static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    SHA256Final(got, &sha);
    return 0;
}

// Holds the entry found in in to its line want and hashes its data, as
// the extraction into dir would: 0 when it matches, or -1 with the
// extraction's log line.
int CheckListedData(const ExtractRun *run, int in, const FoundEntry &found, const char *dir, const EntryDigest *want)
{
    char outPath[kOutputPathSize];
    if (BoundedJoin(outPath, sizeof outPath, dir, found.name) != 0)
        (void)BoundedCopy(outPath, sizeof outPath, found.name);
    unsigned char got[DIGEST_SIZE];
    if (HashEntryData(run, in, found.hdr, outPath, got) != 0)
        return -1;
    if (memcmp(got, want->sha256, sizeof got) != 0) {
        LogFPrintf("%s digest mismatch: entry [%s] is damaged\n", outPath, found.name);
        return -1;
    }
    return 0;
}

} // namespace

DigestState LoadRunDigests(const char *path, ExtractRun *run)
{
    RunDigests &r = run->digests;
    r.state = DIGESTS_UNKNOWN;
    UniqueFd in(OpenSourceFile(run, path));
    if (in.Get() < 0)
        return DIGESTS_UNREADABLE;
    struct stat st;
    if ((run->sourceCheck && run->sourceCheck(in.Get(), path) != SOURCE_OK) || fstat(in.Get(), &st) != 0)
        return DIGESTS_UNREADABLE;
    ReadDigestsFromFd(in.Get(), &r);
    r.dev = st.st_dev;
    r.ino = st.st_ino;
    if (r.state == DIGESTS_NONE)
        LogFPrintf("No digest entry in %s: the entries are not verified\n", path);
    else if (r.state == DIGESTS_DAMAGED)
        LogDamagedDigests(path, r);
    return r.state;
}

VerifyOutcome VerifyEntry(ExtractRun *run, const char *path, const char *dir, uint32_t type)
{
    RunDigests &digests = run->digests;
    if (digests.state != DIGESTS_FOUND)
        return VERIFY_UNCHECKED;
    // Silent: the source check's own lines belong to the extraction too.
    // A source that cannot be opened now is left for the extraction to
    // meet and say; an entry it takes out unverified is hashed as it is
    // copied.
    UniqueFd in;
    struct stat inStat;
    if (Silently([&] { return OpenSource(run, path, &in, &inStat); }) != 0)
        return VERIFY_UNCHECKED;
    const EntryDigest *line = FindEntryDigest(&digests.list, type);
    // The search's own lines belong to the extraction that follows.
    FoundEntry found;
    if (Silently([&] { return SearchEntry(in.Get(), type, &found); }) != 0) {
        if (!line)
            return VERIFY_UNCHECKED; // neither listed nor there: the extraction says so
        LogFPrintf("Entry [%s] digest mismatch: no header of its type is found\n", line->fileName);
        return VERIFY_DAMAGED;
    }
    const EntryDigest *want = nullptr;
    if (MatchDigestLine(digests, type, found.hdr, found.name, &want) != 0 || !want ||
        CheckListedData(run, in.Get(), found, dir, want) != 0)
        return VERIFY_DAMAGED;
    digests.verifiedAt[want - digests.list.entries] = found.hdr.dataOffset;
    return VERIFY_WHOLE;
}

ExtractOutcome ExtractEntry(const ExtractRun *run, const char *path, const char *dir, char *result, int resultSize,
                            uint32_t type)
{
    UniqueFd in;
    struct stat inStat;
    if (OpenSource(run, path, &in, &inStat) != 0)
        return EXTRACT_FAILED;
    RunDigests now;
    const RunDigests *digests = DigestsOf(run, in.Get(), inStat, &now);

    FoundEntry found;
    const _EXTENDED_FILE_HEADER_EX_ &hdr = found.hdr;
    const char *name = found.name;
    const EntryDigest *want = nullptr;
    ExtractOutcome r = FindEntry(in.Get(), path, type, *digests, &found);
    if (r != EXTRACT_OK)
        return r;
    if (MatchDigestLine(*digests, type, hdr, name, &want) != 0)
        return EXTRACT_DAMAGED;
    // Hashed whole already by VerifyEntry, in this same file, which as the
    // running program's cannot be written to: the copy need only be whole,
    // and may go from file to file in the kernel.
    if (want && digests->verifiedAt[want - digests->list.entries] == hdr.dataOffset)
        want = nullptr;

    PendingFile out;
    SHA2_CTX sha;
    SHA256Init(&sha);
    if (CreateOutput(dir, name, run->keepExisting, &out) != 0)
        return EXTRACT_FAILED;
    if ((r = CopyEntry(run, in.Get(), hdr, want != nullptr, out, &sha)) != EXTRACT_OK)
        return r;
    in.Reset();
    if ((r = CommitOutput(run, &out, name, want, &sha)) != EXTRACT_OK)
        return r;

    const size_t pathLen = strlen(out.Path());
    if (resultSize > 0 && pathLen < static_cast<size_t>(resultSize))
        (void)BoundedCopy(result, static_cast<size_t>(resultSize), out.Path());
    LogFPrintf("Success reading %s\n", out.Path());
    out.Commit();
    return EXTRACT_OK;
}

int extract_mw(const char *path, const char *dir, char *result, int resultSize, uint32_t type)
{
    return ExtractEntry(&kPlainExtraction, path, dir, result, resultSize, type) == EXTRACT_OK ? 1 : 0;
}
