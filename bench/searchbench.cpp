// The benchmark's driver: runs the header search with a chosen finder and
// read size, or a whole extraction, on a payload file, so that callgrind
// can count the search's own instructions and /usr/bin/time can see the
// resident memory of the search and copy alone (a static program with no
// library start-up).
//
//   bavu_searchbench search sse2|portable|chosen block|chunk|mapped FILE TYPE
//   bavu_searchbench extract FILE TYPE DIR
//   bavu_searchbench hash ext|portable|libmd FILE
//
// TYPE is libs5, libs6, exe5 or exe6. Log lines go to standard error. An
// extraction checks the entry against the file's digest entry, if any.
// hash prints the SHA-256 of FILE, read as the check reads an entry, with
// the SHA extensions' block function (exit 3 where the processor has
// none), with the dispatch as a processor without them takes it, or with
// libmd's SHA256Update alone.
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/fdio.h"
#include "log/log.h"
#include "payload/digest.h"
#include "payload/extract.h"
#include "payload/search.h"

// The log's sink for the benchmark: standard error. log/logwrite.cpp
// formats and writes the lines, as in the launcher.
char LogFileName[sizeof INSTALL_LOG_PATH] = "/dev/stderr";
FILE *fLog = nullptr;

int CreateOrOpenLogFile(const char *, int)
{
    fLog = stderr;
    return 0;
}

namespace {

int ParseType(const char *text, uint32_t *type)
{
    const struct {
        const char *name;
        uint32_t type;
    } types[] = {{"libs5", TYPE_LIBS5}, {"libs6", TYPE_LIBS6}, {"exe5", TYPE_EXE5}, {"exe6", TYPE_EXE6}};
    for (const auto &t : types) {
        if (strcmp(text, t.name) == 0) {
            *type = t.type;
            return 0;
        }
    }
    return -1;
}

int Usage()
{
    fprintf(stderr, "usage: bavu_searchbench search sse2|portable|chosen block|chunk|mapped FILE TYPE\n"
                    "       bavu_searchbench extract FILE TYPE DIR\n"
                    "       bavu_searchbench hash ext|portable|libmd FILE\n");
    return 2;
}

// The copy's read size, as the check reads an entry.
char hashBuffer[16384];

int Hash(const char *how, const char *path)
{
    const bool libmd = strcmp(how, "libmd") == 0;
    Sha256BlockRun blocks = nullptr;
    if (strcmp(how, "ext") == 0) {
        blocks = Sha256BlocksFor(AskShaCpuid());
        if (blocks == nullptr)
            return 3;
    } else if (strcmp(how, "portable") == 0) {
        blocks = Sha256BlocksFor(ShaCpuid{0, 0, 0});
    } else if (!libmd) {
        return Usage();
    }
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    SHA2_CTX ctx;
    SHA256Init(&ctx);
    for (;;) {
        ssize_t n = ReadRetry(fd, hashBuffer, sizeof hashBuffer);
        if (n < 0) {
            perror(path);
            close(fd);
            return 1;
        }
        if (n == 0)
            break;
        if (libmd)
            SHA256Update(&ctx, reinterpret_cast<const uint8_t *>(hashBuffer), static_cast<size_t>(n));
        else
            Sha256UpdateWith(&ctx, hashBuffer, static_cast<size_t>(n), blocks);
    }
    close(fd);
    unsigned char d[DIGEST_SIZE];
    SHA256Final(d, &ctx);
    char hex[DIGEST_HEX_SIZE + 1];
    WriteDigestHex(d, hex);
    printf("%s\n", hex);
    return 0;
}

} // namespace

int main(int argc, char **argv)
{
    uint32_t type = 0;
    if (argc == 6 && strcmp(argv[1], "search") == 0 && ParseType(argv[5], &type) == 0) {
        SignatureScan scan = nullptr;
        if (strcmp(argv[2], "portable") == 0)
            scan = ScanSignaturePortable;
        else if (strcmp(argv[2], "chosen") == 0)
            scan = ChosenSignatureScan();
#if defined(BAVU_HAVE_SSE2_SCAN)
        else if (strcmp(argv[2], "sse2") == 0 && CpuHasSse2())
            scan = ScanSignatureSse2;
#endif
        if (scan == nullptr)
            return Usage();
        const bool mapped = strcmp(argv[3], "mapped") == 0;
        size_t readSize = strcmp(argv[3], "block") == 0 ? FIND_BLOCK_SIZE : FIND_CHUNK_SIZE;
        int fd = open(argv[4], O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            perror(argv[4]);
            return 1;
        }
        _EXTENDED_FILE_HEADER_EX_ hdr;
        memset(&hdr, 0, sizeof hdr);
        int r = mapped ? FindHeaderExMapped(fd, &hdr, type, scan, FIND_MAP_SIZE)
                       : FindHeaderExUsing(fd, &hdr, type, scan, readSize);
        close(fd);
        if (r != 0)
            return 1;
        printf("%u\n", static_cast<unsigned>(hdr.dataOffset - EXT_HEADER_SIZE));
        return 0;
    }
    if (argc == 5 && strcmp(argv[1], "extract") == 0 && ParseType(argv[3], &type) == 0) {
        char result[256] = "";
        // As the launcher does: the digest entry, when there is one, is
        // read once, the entry is hashed and checked against it before
        // anything is written, and then copied (in the kernel where it can).
        ExtractRun run;
        if (LoadRunDigests(argv[2], &run) == DIGESTS_DAMAGED ||
            VerifyEntry(&run, argv[2], argv[4], type) == VERIFY_DAMAGED)
            return 1;
        if (ExtractEntry(&run, argv[2], argv[4], result, sizeof result, type) != EXTRACT_OK)
            return 1;
        printf("%s\n", result);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "hash") == 0)
        return Hash(argv[2], argv[3]);
    return Usage();
}
