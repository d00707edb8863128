// The header search: a regular file is read in blocks, or scanned where it
// lies in mapped windows (a file of another kind is read chunk by chunk);
// every 4096-byte chunk is searched for the signature, with one completion
// read where a candidate's first 12 bytes cross the chunk's end.
#include "log/result.h"

#include <cerrno>
#include <csetjmp>
#include <csignal>
#include <cstdint>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fdio.h"
#include "log/log.h"
#include "payload/search.h"
#include "payload/payload.h"

namespace {

// The scan buffer: one block (or chunk) as read, plus room behind it for
// the completion read and for the finders' reading past a chunk's end.
alignas(64) unsigned char scanBuffer[FIND_BLOCK_SIZE + EXT_HEADER_SIZE];

static_assert(SCAN_OVERREAD + 3 <= EXT_HEADER_SIZE, "a finder reads no further than the completion read's room");
static_assert(FIND_BLOCK_SIZE % FIND_CHUNK_SIZE == 0, "blocks are walked as whole chunks");

// The file's bytes mapped behind a window: room for the finders' reading
// past its last chunk and for that chunk's completion, which then need no
// read.
constexpr size_t kMapRoom = 4096;
static_assert(kMapRoom >= EXT_HEADER_SIZE && kMapRoom >= SCAN_OVERREAD + 3,
              "the bytes read behind a window's last chunk are mapped");
static_assert(FIND_MAP_SIZE % FIND_CHUNK_SIZE == 0, "windows are walked as whole chunks");

// What one read of the search brought: n bytes, then either more of the
// file (full), its end, or a failed read (err holds its errno).
struct ScanBlock {
    size_t n;
    bool full;
    int err;
};

// How far one step of the search (a chunk, the mapped windows) took it.
enum SearchStep {
    SEARCH_GO_ON, // nothing found yet: the next chunk, or the reads
    SEARCH_FOUND, // the header is in s.hdr, the descriptor right after it
    SEARCH_FAILED, // the search failed, with a log line
};

// The search's result for the step that ended it: 0 found, -1 failed.
int SearchResult(SearchStep step)
{
    return step == SEARCH_FOUND ? 0 : -1;
}

// One search: what it looks for, how it reads, and the block in hand.
struct ScanState {
    int fd;
    _EXTENDED_FILE_HEADER_EX_ *hdr;
    uint32_t type;
    SignatureScan scan;
    bool blocks;        // reads whole blocks: a regular file
    const unsigned char *buf; // the block
    off_t blockStart;   // its file position
    ScanBlock block; // what its read brought
    // The block is a mapped window of the file, with the file's bytes
    // behind it mapped too.
    bool mapped;
};

// Reads a block of a regular file: until size bytes are in, the file ends
// or a read fails. The bytes in front of a failure are kept, so that they
// are searched before the failure counts, as chunk reads would have done.
ScanBlock ReadBlock(int fd, unsigned char *buf, size_t size)
{
    ScanBlock b = {0, false, 0};
    while (b.n < size) {
        ssize_t got = ReadRetry(fd, buf + b.n, size - b.n);
        if (got < 0) {
            b.err = errno;
            return b;
        }
        if (got == 0)
            return b;
        b.n += static_cast<size_t>(got);
    }
    b.full = true;
    return b;
}

// Whatever one read delivers is a chunk, as long as it is.
ScanBlock ReadChunk(int fd, unsigned char *buf)
{
    ssize_t n = ReadRetry(fd, buf, FIND_CHUNK_SIZE);
    return {n > 0 ? static_cast<size_t>(n) : 0, n > 0, n < 0 ? errno : 0};
}

int EndOfFile()
{
    LogFPrintf("Unexpected end of file ?????\n");
    return -1;
}

int ReadError(int err)
{
    LogFPrintf("FindHeaderEx read error %d\n", err);
    return -1;
}

// Makes the 152 bytes behind a full chunk readable at chunk +
// FIND_CHUNK_SIZE, for a candidate whose tested bytes cross the chunk's
// end; `behind` bytes of the block already lie there. Chunk reads fetch
// them and seek back, so that the next chunk is read as it would have
// been. Blocks are whole chunks, so a chunk with fewer than 152 bytes
// behind it in its block ends the block; what follows is read only when
// the block was not cut short. 0, or -1 with a log line.
int CompleteChunk(const ScanState &s, size_t c, size_t behind, off_t chunkStart)
{
    if (s.mapped || (s.blocks && behind >= EXT_HEADER_SIZE))
        return 0;
    if (s.blocks && (behind > 0 || !s.block.full))
        return s.block.err != 0 ? ReadError(s.block.err) : EndOfFile();
    // Read blocks lie in scanBuffer, which has the room behind them.
    unsigned char *const room = scanBuffer + c + FIND_CHUNK_SIZE;
    const off_t next = chunkStart + static_cast<off_t>(FIND_CHUNK_SIZE);
    ssize_t more = s.blocks ? ReadFullAt(s.fd, room, EXT_HEADER_SIZE, static_cast<uint64_t>(next))
                            : ReadFull(s.fd, room, EXT_HEADER_SIZE);
    if (more < 0)
        return ReadError(errno);
    if (static_cast<size_t>(more) < EXT_HEADER_SIZE)
        return EndOfFile();
    if (!s.blocks && lseek(s.fd, next, SEEK_SET) < 0) {
        LogFPrintf("FindHeaderEx seek error %d\n", errno);
        return -1;
    }
    return 0;
}

// Reads the whole header that starts at file position p into s.hdr and
// leaves the descriptor right after it. 0, or -1 with a log line.
int TakeHeader(const ScanState &s, off_t p)
{
    // dataOffset is a 32-bit field; a header beyond its reach cannot be
    // described to the caller.
    if (p + static_cast<off_t>(EXT_HEADER_SIZE) > static_cast<off_t>(UINT32_MAX)) {
        LogFPrintf("EXTENDED_FILE_HEADER_EX at %lld is beyond 4 GiB\n", static_cast<long long>(p));
        return -1;
    }
    if (lseek(s.fd, p, SEEK_SET) < 0) {
        LogFPrintf("FindHeaderEx seek error %d\n", errno);
        return -1;
    }
    ssize_t h = ReadFull(s.fd, s.hdr, sizeof *s.hdr);
    if (h < 0)
        return ReadError(errno);
    if (static_cast<size_t>(h) < sizeof *s.hdr) {
        LogFPrintf("Error reading EXTENDED_FILE_HEADER_EX!!\n");
        return -1;
    }
    s.hdr->dataOffset = static_cast<uint32_t>(p + static_cast<off_t>(EXT_HEADER_SIZE));
    LogFPrintf("EXTENDED_FILE_HEADER_EX - success!!!\n");
    // The field need not hold a NUL; never read past it.
    LogFPrintf("Extract to %.*s \n", static_cast<int>(sizeof s.hdr->fileName), s.hdr->fileName);
    return 0;
}

// Searches the chunk at offset c of the block in hand.
SearchStep SearchChunk(const ScanState &s, size_t c)
{
    const unsigned char *const chunk = s.buf + c;
    const size_t n = s.block.n - c < FIND_CHUNK_SIZE ? s.block.n - c : FIND_CHUNK_SIZE;
    const size_t behind = s.block.n - c - n;
    const off_t chunkStart = s.blockStart + static_cast<off_t>(c);
    if (n < HEADER_SIGNATURE_SIZE)
        return SEARCH_GO_ON;
    // A candidate needs all four signature bytes among the n delivered.
    const size_t limit = n - HEADER_SIGNATURE_SIZE + 1;
    bool completed = false;
    for (size_t i = 0; (i = s.scan(chunk, i, limit)) < limit; i++) {
        if (LoadU32(chunk + i) != EXT_HEADER_SIGNATURE)
            continue;
        if (i + HEADER_TESTED_SIZE > n && !completed) {
            if (n < FIND_CHUNK_SIZE) {
                (void)EndOfFile();
                return SEARCH_FAILED;
            }
            if (CompleteChunk(s, c, behind, chunkStart) != 0)
                return SEARCH_FAILED;
            completed = true;
        }
        if (LoadU32(chunk + i + 4) == EXT_HEADER_SIZE && LoadU32(chunk + i + 8) == s.type)
            return TakeHeader(s, chunkStart + static_cast<off_t>(i)) == 0 ? SEARCH_FOUND : SEARCH_FAILED;
    }
    return SEARCH_GO_ON;
}

// Reads the file from s->blockStart on in blocks of readSize (chunks when
// s->blocks is false) and searches them: the search's result.
int SearchBlocks(ScanState *s, size_t readSize)
{
    s->buf = scanBuffer;
    s->mapped = false;
    for (;;) {
        s->block = s->blocks ? ReadBlock(s->fd, scanBuffer, readSize) : ReadChunk(s->fd, scanBuffer);
        if (s->block.n == 0) {
            if (s->block.err != 0)
                return ReadError(s->block.err);
            LogFPrintf("Error EXTENDED_FILE_HEADER_EX -> Not found !!\n");
            return -1;
        }
        for (size_t c = 0; c < s->block.n; c += FIND_CHUNK_SIZE) {
            const SearchStep step = SearchChunk(*s, c);
            if (step != SEARCH_GO_ON)
                return SearchResult(step);
        }
        if (s->block.err != 0)
            return ReadError(s->block.err);
        s->blockStart += static_cast<off_t>(s->block.n);
    }
}

// The window being scanned, for the handler of the fault that touching a
// mapped page past the file's end raises: a file cut short under it.
struct MappedWindow {
    const unsigned char *volatile start;
    volatile size_t size;
    volatile sig_atomic_t armed;
};
MappedWindow window;
sigjmp_buf windowFault;

void OnWindowFault(int sig, siginfo_t *info, void *)
{
    const unsigned char *at = static_cast<const unsigned char *>(info->si_addr);
    if (window.armed && at >= window.start && at < window.start + window.size) {
        window.armed = 0;
        siglongjmp(windowFault, 1);
    }
    // Not the window's: the fault is retried with the default action,
    // which ends the program as it would have without this handler.
    (void)signal(sig, SIG_DFL);
}

// Searches the file in mapped windows of size bytes from s->blockStart on,
// while the file holds a window and the room behind it. SEARCH_GO_ON when
// no window ended the search: s->blockStart is then where reading goes on
// (the file's last bytes, a window that could not be mapped, or the one
// under which the file was cut short).
SearchStep SearchWindows(ScanState *s, size_t size)
{
    struct stat st;
    if (fstat(s->fd, &st) != 0)
        return SEARCH_GO_ON;
    struct sigaction onFault = {};
    struct sigaction before = {};
    onFault.sa_sigaction = OnWindowFault;
    onFault.sa_flags = SA_SIGINFO;
    sigemptyset(&onFault.sa_mask);
    if (sigaction(SIGBUS, &onFault, &before) != 0)
        return SEARCH_GO_ON;
    const size_t mapSize = size + kMapRoom;
    SearchStep r = SEARCH_GO_ON;
    while (static_cast<uint64_t>(s->blockStart) + mapSize <= static_cast<uint64_t>(st.st_size)) {
        // Populated at once: one call sets up the window's pages, where
        // faulting them in one by one would cost more than the copy saved.
        void *const p = mmap(nullptr, mapSize, PROT_READ, MAP_SHARED | MAP_POPULATE, s->fd, s->blockStart);
        if (p == MAP_FAILED)
            break;
        window.start = static_cast<const unsigned char *>(p);
        window.size = mapSize;
        if (sigsetjmp(windowFault, 1) != 0) {
            // Cut short under the window: read from its start, and meet
            // the file's end as a read does.
            (void)munmap(p, mapSize);
            r = SEARCH_GO_ON;
            break;
        }
        window.armed = 1;
        s->buf = static_cast<const unsigned char *>(p);
        s->block = {size, true, 0};
        s->mapped = true;
        for (size_t c = 0; c < size && r == SEARCH_GO_ON; c += FIND_CHUNK_SIZE)
            r = SearchChunk(*s, c);
        window.armed = 0;
        (void)munmap(p, mapSize);
        if (r != SEARCH_GO_ON)
            break;
        s->blockStart += static_cast<off_t>(size);
    }
    (void)sigaction(SIGBUS, &before, nullptr);
    s->buf = scanBuffer;
    s->mapped = false;
    return r;
}

} // namespace

int FindHeaderExUsing(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint32_t type, SignatureScan scan, size_t readSize)
{
    if (readSize == 0 || readSize % FIND_CHUNK_SIZE != 0 || readSize > FIND_BLOCK_SIZE)
        readSize = FIND_CHUNK_SIZE;
    ScanState s = {fd, hdr, type, scan, readSize > FIND_CHUNK_SIZE, scanBuffer, 0, {0, false, 0}, false};
    return SearchBlocks(&s, readSize);
}

int FindHeaderExMapped(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint32_t type, SignatureScan scan, size_t window)
{
    if (window == 0 || window % FIND_CHUNK_SIZE != 0)
        window = FIND_MAP_SIZE;
    ScanState s = {fd, hdr, type, scan, true, scanBuffer, 0, {0, false, 0}, false};
    const SearchStep step = SearchWindows(&s, window);
    if (step != SEARCH_GO_ON)
        return SearchResult(step);
    if (s.blockStart != 0 && lseek(fd, s.blockStart, SEEK_SET) < 0) {
        LogFPrintf("FindHeaderEx seek error %d\n", errno);
        return -1;
    }
    return SearchBlocks(&s, FIND_BLOCK_SIZE);
}

int FindHeaderEx(int fd, _EXTENDED_FILE_HEADER_EX_ *hdr, uint32_t type)
{
    // Only a regular file is sure to deliver whole chunks within a larger
    // read; a pipe, a terminal or a socket delivers what it has, and each
    // read of it is a chunk of its own. A regular file is read, not
    // mapped: on the machines measured (bench/run), scanning the file's
    // pages through a mapping cost some ten times the CPU of reading them
    // into a buffer that stays in the cache, whatever the window size.
    struct stat st;
    const bool regular = fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    return FindHeaderExUsing(fd, hdr, type, ChosenSignatureScan(), regular ? FIND_BLOCK_SIZE : FIND_CHUNK_SIZE);
}
