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

void SetFailure(const ExtractRun *run, int why)
{
    if (run->failure)
        *run->failure = why;
}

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
    const int checked = run->sourceCheck ? run->sourceCheck(in->Get(), path) : 0;
    if (checked == SOURCE_MISSING)
        LogFPrintf("File [%s] open error %d\n", path, errno);
    if (checked != 0)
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

// Finds the entry's header and takes its stored name into found, which a
// damaged list or a name that is not one plain component refuses. 0, or
// -1 with a log line.
int FindEntry(const ExtractRun *run, int in, const char *path, uint32_t type, const RunDigests &digests,
              FoundEntry *found)
{
    _EXTENDED_FILE_HEADER_EX_ *hdr = &found->hdr;
    char (&name)[sizeof found->name] = found->name;
    memset(hdr, 0, sizeof *hdr);
    if (FindHeaderEx(in, hdr, type) != 0) {
        LogFPrintf("FindHeaderEx [%s] open error!\n", path);
        SetFailure(run, EXTRACT_NOT_FOUND);
        return -1;
    }
    LogFPrintf("Header %08x found\n", type);
    // Found, but with a list that cannot be trusted no entry can be. (A
    // read error that the search for the wanted entry meets as well has
    // been logged as such by now.)
    if (digests.state == DIGESTS_DAMAGED) {
        LogDamagedDigests(path, digests);
        SetFailure(run, EXTRACT_DAMAGED);
        return -1;
    }
    memcpy(name, hdr->fileName, sizeof hdr->fileName);
    name[sizeof hdr->fileName] = '\0';
    if (!IsPlainFileName(name)) {
        LogFPrintf("Refused file name [%s]\n", name);
        return -1;
    }
    return 0;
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
// writes: one pass over the bytes. 0, or -1 with a log line.
int CopyEntry(const ExtractRun *run, int in, const _EXTENDED_FILE_HEADER_EX_ &hdr, bool checked,
              const PendingFile &out, SHA2_CTX *sha)
{
    const char *outPath = out.Path();
    if (lseek(in, static_cast<off_t>(hdr.dataOffset), SEEK_SET) < 0) {
        LogFPrintf("Seek error handle1=%d errno %d\n", in, errno);
        return -1;
    }
    LogFPrintf("%s size is %d\n", outPath, static_cast<int>(hdr.dataSize));

    uint64_t copied = 0;
    if (!checked && KernelCopy(run, out.Fd(), in, hdr.dataSize, &copied))
        return 0;
    for (;;) {
        ssize_t n = CopyRead(run, in, locbuffer, kCopyReadSize);
        if (n < 0) {
            LogFPrintf("Read error handle1=%d\n", in);
            return -1;
        }
        size_t chunk = static_cast<size_t>(n);
        const bool last = copied + chunk >= hdr.dataSize;
        if (last)
            chunk = static_cast<size_t>(hdr.dataSize - copied);
        else if (n == 0) {
            LogFPrintf("%s truncated: %u of %u bytes\n", outPath, static_cast<unsigned>(copied),
                       static_cast<unsigned>(hdr.dataSize));
            SetFailure(run, EXTRACT_DAMAGED);
            return -1;
        }
        if (WriteAll(out.Fd(), locbuffer, chunk) != 0) {
            LogFPrintf("%s write error %d\n", outPath, errno);
            return -1;
        }
        if (checked)
            Sha256Update(sha, locbuffer, chunk);
        copied += chunk;
        if (last)
            return 0;
    }
}

// The copy is complete once its file is closed (NFS and some other file
// systems report a failed write only there) and its bytes match their
// line. Then the file is the caller's. 0, or -1 with a log line.
int CommitOutput(const ExtractRun *run, PendingFile *out, const char *name, const EntryDigest *want,
                 SHA2_CTX *sha)
{
    if ((run->outputClose ? out->Close(run->outputClose) : out->Close()) != 0) {
        LogFPrintf("%s write error %d\n", out->Path(), errno);
        return -1;
    }
    if (want) {
        unsigned char got[DIGEST_SIZE];
        SHA256Final(got, sha);
        if (memcmp(got, want->sha256, sizeof got) != 0) {
            LogFPrintf("%s digest mismatch: entry [%s] is damaged\n", out->Path(), name);
            SetFailure(run, EXTRACT_DAMAGED);
            return -1;
        }
    }
    return 0;
}

} // namespace

int LoadRunDigests(const char *path, ExtractRun *run)
{
    RunDigests &r = run->digests;
    r.state = DIGESTS_UNKNOWN;
    UniqueFd in(OpenSourceFile(run, path));
    if (in.Get() < 0)
        return DIGESTS_UNREADABLE;
    struct stat st;
    if ((run->sourceCheck && run->sourceCheck(in.Get(), path) != 0) || fstat(in.Get(), &st) != 0)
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

int VerifyEntry(ExtractRun *run, const char *path, const char *dir, uint32_t type)
{
    RunDigests &digests = run->digests;
    if (digests.state != DIGESTS_FOUND)
        return 0;
    // Silent: the source check's own lines belong to the extraction too.
    // A source that cannot be opened now is left for the extraction to
    // meet and say; an entry it takes out unverified is hashed as it is
    // copied.
    UniqueFd in;
    struct stat inStat;
    const int opened = Silently([&] { return OpenSource(run, path, &in, &inStat); });
    if (opened != 0)
        return 0;
    const EntryDigest *line = FindEntryDigest(&digests.list, type);
    // The search's own lines belong to the extraction that follows.
    _EXTENDED_FILE_HEADER_EX_ hdr;
    memset(&hdr, 0, sizeof hdr);
    const int found = Silently([&] { return FindHeaderEx(in.Get(), &hdr, type); });
    if (found != 0 && !line) {
        SetFailure(run, EXTRACT_NOT_FOUND);
        return 0; // neither listed nor there: the extraction says so
    }
    if (found != 0) {
        LogFPrintf("Entry [%s] digest mismatch: no header of its type is found\n", line->fileName);
        SetFailure(run, EXTRACT_DAMAGED);
        return -1;
    }
    char name[sizeof hdr.fileName + 1];
    memcpy(name, hdr.fileName, sizeof hdr.fileName);
    name[sizeof hdr.fileName] = '\0';
    const EntryDigest *want = nullptr;
    if (MatchDigestLine(digests, type, hdr, name, &want) != 0 || !want) {
        SetFailure(run, EXTRACT_DAMAGED);
        return -1;
    }
    char outPath[kOutputPathSize];
    if (BoundedJoin(outPath, sizeof outPath, dir, name) != 0)
        (void)BoundedCopy(outPath, sizeof outPath, name);
    if (lseek(in.Get(), static_cast<off_t>(hdr.dataOffset), SEEK_SET) < 0) {
        LogFPrintf("Seek error handle1=%d errno %d\n", in.Get(), errno);
        SetFailure(run, EXTRACT_FAILED);
        return -1;
    }
    SHA2_CTX sha;
    SHA256Init(&sha);
    for (uint64_t done = 0; done < hdr.dataSize;) {
        const uint64_t left = hdr.dataSize - done;
        ssize_t n = CopyRead(run, in.Get(), locbuffer, left < kCopyReadSize ? static_cast<size_t>(left) : kCopyReadSize);
        if (n < 0) {
            LogFPrintf("Read error handle1=%d\n", in.Get());
            SetFailure(run, EXTRACT_FAILED);
            return -1;
        }
        if (n == 0) {
            LogFPrintf("%s truncated: %u of %u bytes\n", outPath, static_cast<unsigned>(done),
                       static_cast<unsigned>(hdr.dataSize));
            SetFailure(run, EXTRACT_DAMAGED);
            return -1;
        }
        Sha256Update(&sha, locbuffer, static_cast<size_t>(n));
        done += static_cast<uint64_t>(n);
    }
    unsigned char got[DIGEST_SIZE];
    SHA256Final(got, &sha);
    if (memcmp(got, want->sha256, sizeof got) != 0) {
        LogFPrintf("%s digest mismatch: entry [%s] is damaged\n", outPath, name);
        SetFailure(run, EXTRACT_DAMAGED);
        return -1;
    }
    digests.verifiedAt[want - digests.list.entries] = hdr.dataOffset;
    return 1;
}

int ExtractEntry(const ExtractRun *run, const char *path, const char *dir, char *result, int resultSize,
                 uint32_t type)
{
    UniqueFd in;
    struct stat inStat;
    SetFailure(run, EXTRACT_FAILED);
    if (OpenSource(run, path, &in, &inStat) != 0)
        return 0;
    RunDigests now;
    const RunDigests *digests = DigestsOf(run, in.Get(), inStat, &now);

    FoundEntry found;
    const _EXTENDED_FILE_HEADER_EX_ &hdr = found.hdr;
    const char *name = found.name;
    const EntryDigest *want = nullptr;
    if (FindEntry(run, in.Get(), path, type, *digests, &found) != 0)
        return 0;
    if (MatchDigestLine(*digests, type, hdr, name, &want) != 0) {
        SetFailure(run, EXTRACT_DAMAGED);
        return 0;
    }
    // Hashed whole already by VerifyEntry, in this same file, which as the
    // running program's cannot be written to: the copy need only be whole,
    // and may go from file to file in the kernel.
    if (want && digests->verifiedAt[want - digests->list.entries] == hdr.dataOffset)
        want = nullptr;

    PendingFile out;
    SHA2_CTX sha;
    SHA256Init(&sha);
    if (CreateOutput(dir, name, run->keepExisting, &out) != 0 || CopyEntry(run, in.Get(), hdr, want != nullptr, out, &sha) != 0)
        return 0;
    in.Reset();
    if (CommitOutput(run, &out, name, want, &sha) != 0)
        return 0;

    const size_t pathLen = strlen(out.Path());
    if (resultSize > 0 && pathLen < static_cast<size_t>(resultSize))
        (void)BoundedCopy(result, static_cast<size_t>(resultSize), out.Path());
    LogFPrintf("Success reading %s\n", out.Path());
    out.Commit();
    SetFailure(run, 0);
    return 1;
}

int extract_mw(const char *path, const char *dir, char *result, int resultSize, uint32_t type)
{
    return ExtractEntry(&kPlainExtraction, path, dir, result, resultSize, type);
}
