// The header search and the entry extraction over arbitrary files, held to
// the plain reading of their rules: the same header position, the same
// result, the same bytes copied; nothing created for a refused name, and no
// entry cut short ever reported as a success. A file with a digest entry
// may refuse what the plain rules take out, never the reverse, and takes
// out only an entry whose bytes its list names, from a list whose own line
// holds.
//
// The search runs on the file as FindHeaderEx does, and mapped in small
// windows as FindHeaderEx maps a large file.
//
// Input: one byte that picks the wanted type, then the file's bytes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "payload/digest.h"
#include "payload/extract.h"
#include "payload/payload.h"
#include "payload/search.h"
#include "support/refsearch.h"

namespace {

std::string gWork; // a scratch directory in the working directory
std::string gFile; // the file searched
std::string gOut;  // the extraction directory

void Fail(const char *what, long got, long want)
{
    fprintf(stderr, "mismatch: %s: got %ld, want %ld\n", what, got, want);
    abort();
}

void RemoveScratch()
{
    (void)unlink(gFile.c_str());
    (void)rmdir(gOut.c_str());
    (void)rmdir(gWork.c_str());
}

std::vector<std::string> Entries(const std::string &dir)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        abort();
    while (struct dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

std::string ReadAll(const std::string &path)
{
    std::string bytes;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        abort();
    char buf[65536];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
        bytes.append(buf, static_cast<size_t>(n));
    close(fd);
    return bytes;
}

uint32_t Le32(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = v << 8 | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
}

std::string Sha256Hex(const std::string &bytes)
{
    unsigned char d[DIGEST_SIZE];
    Sha256Of(bytes.data(), bytes.size(), d);
    char hex[DIGEST_HEX_SIZE + 1];
    WriteDigestHex(d, hex);
    return hex;
}

// What a success with a digest entry needs, read from the list's text as
// plainly as it is written: the entry's own line, and a last line that
// names the bytes in front of it.
bool ListBacksEntry(const std::string &text, uint32_t type, const std::string &name, const std::string &bytes)
{
    char head[32];
    snprintf(head, sizeof head, "  %08x %zu ", static_cast<unsigned>(type), bytes.size());
    const std::string line = Sha256Hex(bytes) + head + name + "\n";
    const size_t at = text.find(line);
    if (at == std::string::npos || (at != 0 && text[at - 1] != '\n'))
        return false;
    if (text.empty() || text.back() != '\n')
        return false;
    const size_t last = text.rfind('\n', text.size() - 2);
    const size_t start = last == std::string::npos ? 0 : last + 1;
    snprintf(head, sizeof head, "  %08x %zu ", static_cast<unsigned>(TYPE_DIGEST), start);
    const std::string own = Sha256Hex(text.substr(0, start)) + head;
    return text.compare(start, own.size(), own) == 0;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "bavu-fuzz.XXXXXX";
    if (!mkdtemp(tmpl))
        abort();
    char *real = realpath(tmpl, nullptr);
    gWork = real;
    free(real);
    gFile = gWork + "/launcher";
    gOut = gWork + "/out";
    if (mkdir(gOut.c_str(), 0700) != 0)
        abort();
    atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const uint32_t kTypes[] = {TYPE_LIBS5, TYPE_LIBS6, TYPE_EXE5, TYPE_EXE6, 0};
    const uint32_t type = kTypes[data[0] % 5];
    data++;
    size--;

    int fd = open(gFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size) || close(fd) != 0)
        abort();

    // The search alone: result, the record handed back and where it leaves
    // the descriptor.
    const std::string file(reinterpret_cast<const char *>(data), size);
    const refsearch::Outcome where = refsearch::Reference(file, refsearch::WholeChunks(size), true, type);
    fd = open(gFile.c_str(), O_RDONLY | O_CLOEXEC);
    _EXTENDED_FILE_HEADER_EX_ hdr;
    memset(&hdr, 0, sizeof hdr);
    int found = FindHeaderEx(fd, &hdr, type);
    if (found != where.result)
        Fail("FindHeaderEx result", found, where.result);
    if (found == 0) {
        if (lseek(fd, 0, SEEK_CUR) != where.after)
            Fail("position after the header", lseek(fd, 0, SEEK_CUR), where.after);
        if (memcmp(&hdr, where.record.data(), sizeof hdr) != 0)
            Fail("header record", 1, 0);
    }
    close(fd);
    // The same search over the file mapped in windows small enough for the
    // inputs (FindHeaderEx maps 1 MiB windows, which they never fill): the
    // windows' ends, the room behind them and the reads of the file's last
    // bytes after them.
    for (size_t window : {FIND_CHUNK_SIZE, 2 * FIND_CHUNK_SIZE}) {
        fd = open(gFile.c_str(), O_RDONLY | O_CLOEXEC);
        memset(&hdr, 0, sizeof hdr);
        found = FindHeaderExMapped(fd, &hdr, type, ChosenSignatureScan(), window);
        if (found != where.result)
            Fail("FindHeaderExMapped result", found, where.result);
        if (found == 0 && lseek(fd, 0, SEEK_CUR) != where.after)
            Fail("position after the mapped search", lseek(fd, 0, SEEK_CUR), where.after);
        if (found == 0 && memcmp(&hdr, where.record.data(), sizeof hdr) != 0)
            Fail("header record of the mapped search", 1, 0);
        close(fd);
    }

    // The digest entry the launcher takes: the payload's first header when
    // it is one (today's packer writes it right behind the image: in a file
    // that is no ELF image, the first header of a known type in the front),
    // else the last run of its signature, header size and type (earlier
    // packers wrote it last; inputs are far shorter than the file tail the
    // launcher looks in). Behind an ELF image the image's own headers say
    // where the payload starts, which this model does not read: either
    // candidate may then be the one taken.
    auto knownType = [](uint32_t t) {
        return t == TYPE_DIGEST || t == TYPE_LIBS5 || t == TYPE_LIBS6 || t == TYPE_EXE5 || t == TYPE_EXE6;
    };
    const bool elfImage = size >= 4 && memcmp(data, "\177ELF", 4) == 0;
    size_t frontAt = std::string::npos;
    for (size_t at = 0; !elfImage && at + 12 <= size && at < DIGEST_FRONT_SIZE; at++) {
        if (Le32(file, at) == EXT_HEADER_SIGNATURE && Le32(file, at + 4) == EXT_HEADER_SIZE &&
            knownType(Le32(file, at + 8))) {
            if (Le32(file, at + 8) == TYPE_DIGEST)
                frontAt = at;
            break;
        }
    }
    size_t lastAt = std::string::npos;
    for (size_t at = size >= 12 ? size - 12 + 1 : 0; at-- > 0;) {
        if (Le32(file, at) == EXT_HEADER_SIGNATURE && Le32(file, at + 4) == EXT_HEADER_SIZE &&
            Le32(file, at + 8) == TYPE_DIGEST) {
            lastAt = at;
            break;
        }
    }
    // The text of the list whose header is at at, when the file holds it whole.
    auto wholeList = [&](size_t at, std::string *text) {
        if (at == std::string::npos || at + EXT_HEADER_SIZE > size)
            return false;
        const uint32_t listSize = Le32(file, at + 12);
        if (at + EXT_HEADER_SIZE + uint64_t{listSize} > size)
            return false;
        *text = file.substr(at + EXT_HEADER_SIZE, listSize);
        return true;
    };
    const size_t listAt = frontAt != std::string::npos ? frontAt : lastAt;
    std::vector<std::string> lists; // the whole lists the launcher may take
    std::string text;
    if (!elfImage && wholeList(listAt, &text))
        lists.push_back(text);
    for (size_t at = 0; elfImage && at + 12 <= size; at++) {
        if (Le32(file, at) == EXT_HEADER_SIGNATURE && Le32(file, at + 4) == EXT_HEADER_SIZE &&
            Le32(file, at + 8) == TYPE_DIGEST && wholeList(at, &text))
            lists.push_back(text);
    }
    ExtractRun run;
    const int loaded = LoadRunDigests(gFile.c_str(), &run);
    // Without a header the text alone may still be recognised, and refused.
    if (listAt == std::string::npos && loaded != DIGESTS_NONE && loaded != DIGESTS_DAMAGED)
        Fail("LoadRunDigests without a digest entry", loaded, DIGESTS_NONE);
    if (listAt != std::string::npos && loaded != DIGESTS_FOUND && loaded != DIGESTS_DAMAGED)
        Fail("LoadRunDigests with a digest entry", loaded, DIGESTS_FOUND);
    if (loaded == DIGESTS_FOUND && lists.empty())
        Fail("a list cut short taken", 1, 0);

    // The extraction: result, the path handed back, and what is left.
    const refsearch::Extraction want = refsearch::ReferenceExtraction(file, type, gOut);
    char result[256];
    memset(result, '#', sizeof result);
    result[sizeof result - 1] = '\0';
    int got = ExtractEntry(&run, gFile.c_str(), gOut.c_str(), result, sizeof result, type) == EXTRACT_OK ? 1 : 0;
    if (loaded == DIGESTS_NONE && got != want.result)
        Fail("extract_mw result", got, want.result);
    if (loaded != DIGESTS_NONE && got == 1 && want.result != 1)
        Fail("extract_mw result with a digest entry", got, want.result);
    if (loaded == DIGESTS_DAMAGED && got != 0)
        Fail("extract_mw result with a damaged digest entry", got, 0);
    bool backed = false;
    for (const std::string &list : lists)
        backed = backed || ListBacksEntry(list, type, want.name, want.bytes);
    if (loaded == DIGESTS_FOUND && got == 1 && !backed)
        Fail("an entry taken that its list does not name", 1, 0);
    std::vector<std::string> left = Entries(gOut);
    if (got == 1) {
        if (left.size() != 1 || left[0] != want.name)
            Fail("files left after a success", static_cast<long>(left.size()), 1);
        if (std::string(result) != gOut + "/" + want.name)
            Fail("path handed back", 0, 1);
        if (ReadAll(gOut + "/" + want.name) != want.bytes)
            Fail("bytes copied", 0, 1);
    } else {
        if (!left.empty())
            Fail("files left after a failure", static_cast<long>(left.size()), 0);
        if (result[0] != '#')
            Fail("path buffer changed after a failure", result[0], '#');
    }
    for (const std::string &name : left)
        (void)unlink((gOut + "/" + name).c_str());
    return 0;
}
