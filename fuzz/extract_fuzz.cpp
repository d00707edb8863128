// The header search and the entry extraction over arbitrary files, held to
// the plain reading of their rules: the same header position, the same
// result, the same bytes copied; nothing created for a refused name, and no
// entry cut short ever reported as a success.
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

#include "payload/payload.h"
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

    // The extraction: result, the path handed back, and what is left.
    const refsearch::Extraction want = refsearch::ReferenceExtraction(file, type, gOut);
    char result[256];
    memset(result, '#', sizeof result);
    result[sizeof result - 1] = '\0';
    int got = extract_mw(gFile.c_str(), gOut.c_str(), result, sizeof result, type);
    if (got != want.result)
        Fail("extract_mw result", got, want.result);
    std::vector<std::string> left = Entries(gOut);
    if (want.result == 1) {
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
