/*
 * Tests the extraction of one payload entry through extract_mw and ExtractEntry: a header of a
 * requested type is found in a payload file and its data is copied to a file of the entry's name
 * inside an output directory. Each test builds a payload with PayloadBuilder, saves it under the
 * fixture's scratch tree, runs one extraction and then checks the return value, the exact captured
 * log lines, the caller's result buffer and what is left on disk. On the failure paths the tests
 * expect 0 or EXTRACT_FAILED, a result buffer left as it was and, where a Snapshot is taken, an
 * unchanged tree. Faults are injected through ExtractRun hooks, lowered resource limits, or an
 * openat stopped mid-call. Concat, Snapshot and ResourceLimit are shared helpers for these tests.
 */
#include "payload/extract.h"
#include "payload/payload.h"
#include "payload/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/capture_log.h"
#include "support/headerbytes.h"
#include "support/le32.h"
#include "support/scratch.h"
#include "support/syscallstop.h"

#include "payloadfixture.h"

namespace fs = std::filesystem;

namespace {

using namespace payloadtest;

// Takes a by value, so a shared prefix such as copyStart can be reused with different endings
// without being changed.
Lines Concat(Lines a, const Lines &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Everything under root: regular files with their contents, links with
// their targets, directories as such.
std::map<std::string, std::string> Snapshot(const std::string &root)
{
    // Keyed by full path in a sorted map, so two snapshots are equal only when the same paths
    // exist with the same kind and the same contents; a link's target is recorded, not followed.
    std::map<std::string, std::string> m;
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        if (e.is_symlink())
            m[p] = "link:" + fs::read_symlink(e.path()).string();
        else if (e.is_directory())
            m[p] = "dir";
        else
            m[p] = "file:" + ReadWholeFile(p);
    }
    return m;
}

// Lowers only the soft limit of one resource and keeps the saved hard limit; the destructor puts
// the saved values back, so the lower limit lasts only for the scope that holds the object.
struct ResourceLimit {
    int resource;
    rlimit saved{};
    ResourceLimit(int r, rlim_t soft) : resource(r)
    {
        getrlimit(resource, &saved);
        rlimit lim = saved;
        lim.rlim_cur = soft;
        (void)setrlimit(resource, &lim);
    }
    ~ResourceLimit() { (void)setrlimit(resource, &saved); }
};

// The extraction of one entry (extract_mw and what it leaves behind).
class PayloadExtractTest : public PayloadTest {};

// For every row extract_mw must return 0, log exactly the expected lines with the placeholders
// filled in, leave all 256 result bytes as 'Q' and leave the whole scratch tree as it was.
TEST_F(PayloadExtractTest, ExtractionFailuresLogInOrderAndLeaveResultUnchanged)
{
    enum class Source { Missing, Directory, NoSuchType, Empty, CutHeader, Good };
    enum class Dest { Existing, Missing, DirectoryAtOutput };
    struct Row {
        const char *name;
        Source source;
        Dest dest;
        Lines expect; // {src} and {out} are filled in
    };
    const std::string notFound = "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n";
    const std::string searchFailed = "FindHeaderEx [{src}] open error!\n";
    // The lines logged after the header has been found and before the output file fails to open;
    // rows that get this far append only their own open error.
    const Lines copyStart = {"EXTENDED_FILE_HEADER_EX - success!!!\n", "Extract to installapp6 \n",
                             "Header 45784536 found\n", "to extract {out} \n", "{out} open -1\n"};
    const Row rows[] = {
        {"file to search missing", Source::Missing, Dest::Existing, {"File [{src}] open error 2\n"}},
        {"read fails in the search", Source::Directory, Dest::Existing,
         {"FindHeaderEx read error " + std::to_string(EISDIR) + "\n", searchFailed}},
        {"no header of the type", Source::NoSuchType, Dest::Existing, {notFound, searchFailed}},
        {"empty file", Source::Empty, Dest::Existing, {notFound, searchFailed}},
        {"header cut short", Source::CutHeader, Dest::Existing,
         {"Error reading EXTENDED_FILE_HEADER_EX!!\n", searchFailed}},
        {"directory missing", Source::Good, Dest::Missing,
         Concat(copyStart, {"File [{out}] open error 2\n"})},
        {"directory at the output path", Source::Good, Dest::DirectoryAtOutput,
         Concat(copyStart, {"File [{out}] open error " + std::to_string(EEXIST) + "\n"})},
    };

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PayloadBuilder b;
        b.Image(5000);
        // Every source built from b already holds a TYPE_LIBS6 entry, so NoSuchType gives a file
        // that has a header, just not one of the requested TYPE_EXE6.
        b.Entry(TYPE_LIBS6, "bavulibs6.tar.gz", Data(100, 1));
        std::string src = tmp + "/src";
        switch (row.source) {
        case Source::Missing:
            src = tmp + "/no-such-file";
            break;
        case Source::Directory:
            // outDir is a directory, so the open succeeds and the first read fails with EISDIR,
            // which is the error this row expects in its log.
            src = outDir;
            break;
        case Source::NoSuchType:
            WriteFile(src, b.bytes);
            break;
        case Source::Empty:
            WriteFile(src, "");
            break;
        case Source::CutHeader:
            // Only the first 100 bytes of a TYPE_EXE6 header follow the image, so the search finds
            // the header but cannot read all of it.
            b.Raw(Header(TYPE_EXE6, 10, "installapp6").substr(0, 100));
            WriteFile(src, b.bytes);
            break;
        case Source::Good:
            b.Entry(TYPE_EXE6, "installapp6", Data(100, 2));
            WriteFile(src, b.bytes);
            break;
        }
        std::string dir = outDir;
        if (row.dest == Dest::Missing)
            dir = tmp + "/no-such-dir";
        const std::string out = dir + "/installapp6";
        if (row.dest == Dest::DirectoryAtOutput) {
            // A directory sits where the output file would go; the row expects the create to fail
            // with EEXIST and the directory to stay.
            ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
        }
        // Taken after all setup, so anything the extraction creates, removes or rewrites anywhere
        // under tmp shows up as a difference.
        const auto before = Snapshot(tmp);

        Lines expect;
        // Every occurrence of each placeholder is replaced, since each search restarts from the
        // start of the line after a replacement.
        for (std::string line : row.expect) {
            const std::pair<std::string, std::string> subs[] = {{"{src}", src}, {"{out}", out}};
            for (const auto &[key, value] : subs) {
                for (size_t at; (at = line.find(key)) != std::string::npos;)
                    line.replace(at, key.size(), value);
            }
            expect.push_back(line);
        }

        ClearCapturedLog();
        char result[256];
        // Filling with 'Q' shows any write into the buffer, even a lone NUL.
        memset(result, 'Q', sizeof result);
        EXPECT_EQ(extract_mw(src.c_str(), dir.c_str(), result, sizeof result, TYPE_EXE6), 0);
        EXPECT_EQ(CapturedLog(), expect);
        EXPECT_EQ(std::string(result, sizeof result), std::string(sizeof result, 'Q'));
        EXPECT_EQ(Snapshot(tmp), before);
        // Clears what this row made, so the next row starts from the same tree; removing a path
        // that does not exist does nothing.
        fs::remove_all(out);
        fs::remove(tmp + "/src");
    }
}

// An earlier file or link at the output name must end up as a new regular file holding exactly the
// entry data, and a link's target must not be written through.
TEST_F(PayloadExtractTest, EarlierFileReplacedByEntryData)
{
    struct Row {
        const char *name;
        bool symlink; // the earlier thing is a link to a file elsewhere
    };
    const Row rows[] = {{"regular file", false}, {"symbolic link", true}};
    PayloadBuilder b;
    b.Image(4000);
    const std::string data = Data(3000, 5);
    b.Entry(TYPE_LIBS5, "bavulibs.tar.gz", data);
    const std::string path = Save(b);
    const std::string out = outDir + "/bavulibs.tar.gz";
    const std::string victim = tmp + "/victim";
    const std::string older(10000, 'o'); // longer than the data: no old tail may remain

    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        WriteFile(victim, older);
        // The link points at victim in tmp, outside outDir, so writing through it would change
        // victim.
        if (row.symlink)
            ASSERT_EQ(symlink(victim.c_str(), out.c_str()), 0);
        else
            WriteFile(out, older);

        char result[256] = "";
        ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_LIBS5), 1);
        // The name now holds a regular file of its own, and victim still holds its 10000 bytes.
        EXPECT_FALSE(fs::is_symlink(out));
        EXPECT_EQ(ReadWholeFile(out), data);
        EXPECT_EQ(ReadWholeFile(victim), older);
        // Removed so the next row starts with nothing at the output name.
        fs::remove(out);
    }
}

// Where others can write the extraction directory, a name can appear in
// the moment between the removal of what was there and the creation of the
// new file: a link planted then must not be followed. The creation is
// stopped just before it runs and the link planted at that moment.
TEST_F(PayloadExtractTest, NamePlantedBetweenRemovalAndCreationIsNotFollowed)
{
    if (!bavutest::SyscallStopAvailable())
        GTEST_SKIP() << "no seccomp filter can be installed here (qemu-user)";
    PayloadBuilder b;
    b.Image(4000);
    b.Entry(TYPE_EXE5, "installapp", Data(3000, 5));
    const std::string path = Save(b);
    const std::string out = outDir + "/installapp";
    const std::string victim = tmp + "/victim";
    WriteFile(victim, "someone else's");
    WriteFile(out, "older");

    int planted = 0;
    // Runs at each stopped openat and acts only on the one that creates the output: O_CREAT in the
    // flags (args[2]) and a path (args[1], read from the stopped caller's memory) equal to out.
    auto plant = [&](const bavutest::StoppedCall &call) {
        if (call.nr != SYS_openat || !(call.args[2] & O_CREAT) || bavutest::CallerString(call.pid, call.args[1]) != out)
            return;
        // When the creating call is reached, the earlier file must already be gone; the link then
        // takes its name before the call goes on.
        EXPECT_FALSE(fs::exists(out)) << "the earlier file is removed before the creation";
        EXPECT_EQ(symlink(victim.c_str(), out.c_str()), 0);
        planted++;
    };
    char result[256] = "untouched";
    int r = -1;
    ASSERT_TRUE(bavutest::RunWithStoppedCalls({SYS_openat}, plant, [&] {
        r = extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5);
    }));
    // Exactly one creating open of the output path, so the run made no second attempt after the
    // first failed.
    EXPECT_EQ(planted, 1);
    EXPECT_EQ(r, 0);
    // The log ends with EEXIST: the create refused the name the link now holds, and nothing more
    // was tried.
    EXPECT_EQ(CapturedLog(), Concat(FoundLines("installapp"),
                                    {"Header 45784535 found\n", "to extract " + out + " \n", out + " open -1\n",
                                     "File [" + out + "] open error " + std::to_string(EEXIST) + "\n"}));
    EXPECT_EQ(ReadWholeFile(victim), "someone else's");
    // The planted link is left in place and its target keeps its contents.
    EXPECT_TRUE(fs::is_symlink(out)) << "what the run did not make is not removed";
    EXPECT_STREQ(result, "untouched");
}

// The open file limit leaves room for the input descriptor but none for the output, so the output
// open fails with EMFILE after the earlier file was removed, and the name ends up absent.
TEST_F(PayloadExtractTest, EarlierFileGoneWhenCreationFailsAfterRemoval)
{
    PayloadBuilder b;
    b.Image(4000);
    b.Entry(TYPE_EXE5, "installapp", Data(300, 5));
    const std::string path = Save(b);
    const std::string out = outDir + "/installapp";
    WriteFile(out, "older");

    // Room for the descriptor of the file searched but not for the output.
    const int inFd = NextFds().first;
    char result[256] = "untouched";
    int r;
    {
        // A soft limit of inFd + 1 allows descriptors 0 to inFd: with inFd at 3 the limit is 4, so
        // 3 can open but 4 cannot. The limit is restored at the end of this block, before the
        // checks run.
        ResourceLimit fds(RLIMIT_NOFILE, static_cast<rlim_t>(inFd + 1));
        r = extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(CapturedLog(), Concat(FoundLines("installapp"),
                                    {"Header 45784535 found\n", "to extract " + out + " \n", out + " open -1\n",
                                     "File [" + out + "] open error " + std::to_string(EMFILE) + "\n"}));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_STREQ(result, "untouched");
}

// Fails the second read of the copy, after one full read was written.
int copyReads = 0;
size_t largestCopyRead = 0;
// Records the largest count asked for, passes the first call to read, fails the second with EIO
// and passes any later call through; copyReads and largestCopyRead are not reset here.
ssize_t FailSecondCopyRead(int fd, void *buf, size_t count)
{
    largestCopyRead = std::max(largestCopyRead, count);
    if (++copyReads == 2) {
        errno = EIO;
        return -1;
    }
    return read(fd, buf, count);
}

// 40000 bytes take more than one read, so the second read fails after the first chunk was written;
// ExtractEntry must then report EXTRACT_FAILED and leave no file at the output name.
TEST_F(PayloadExtractTest, ReadFailureDuringCopyRemovesEarlierFileAndThePartialOne)
{
    PayloadBuilder b;
    b.Image(4000);
    b.Entry(TYPE_EXE6, "installapp6", Data(40000, 5));
    const std::string path = Save(b);
    const std::string out = outDir + "/installapp6";
    WriteFile(out, "older");

    // The descriptor numbers the run is expected to get, used to build the expected log lines,
    // which name the input by its descriptor.
    const auto [inFd, outFd] = NextFds();
    ExtractRun run;
    run.copyRead = FailSecondCopyRead;
    char result[256] = "untouched";
    EXPECT_EQ(ExtractEntry(&run, path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE6), EXTRACT_FAILED);
    EXPECT_EQ(CapturedLog(), Concat(CopyStartLines(TYPE_EXE6, "installapp6", out, outFd, 40000),
                                    {"Read error handle1=" + std::to_string(inFd) + "\n"}));
    // Neither the older file nor the first read's bytes are left.
    EXPECT_FALSE(fs::exists(out));
    EXPECT_STREQ(result, "untouched");
    EXPECT_EQ(copyReads, 2);
    // No read asked for more than 16384 bytes, so 40000 bytes need three reads (16384, 16384,
    // 7232) and the failure falls in the middle of the copy.
    EXPECT_EQ(largestCopyRead, 16384u);
}

// Closes the descriptor, as close(2) does even when it fails, and then
// reports the write error that NFS gives only at the close.
int closes = 0;
// The descriptor is really closed so none is left open, and then EIO is reported as the failed
// result.
int FailingClose(int fd)
{
    ++closes;
    (void)close(fd);
    errno = EIO;
    return -1;
}

// A failing close of the output must be logged as a write error with EIO, remove the output and
// leave result untouched, whichever way the copy runs.
TEST_F(PayloadExtractTest, FailedCloseOfTheOutputIsAFailedWrite)
{
    struct Row {
        const char *name;
        ssize_t (*copyRead)(int, void *, size_t);
    };
    // Both ways of copying: in the kernel, and through the process.
    const Row rows[] = {{"kernel copy", nullptr}, {"reads and writes", read}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PayloadBuilder b;
        b.Image(3000);
        b.Entry(TYPE_EXE5, "installapp", Data(30000, 7));
        const std::string path = Save(b);
        const std::string out = outDir + "/installapp";
        WriteFile(out, "older");

        ClearCapturedLog();
        closes = 0;
        // Taken after ClearCapturedLog and before the run, so it names the descriptor this row's
        // output will get.
        const int outFd = NextFds().second;
        ExtractRun run;
        // nullptr selects the kernel copy, read selects the copy through the process; the close
        // hook is the same for both rows.
        run.copyRead = row.copyRead;
        run.outputClose = FailingClose;
        char result[256] = "untouched";
        EXPECT_EQ(ExtractEntry(&run, path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5), EXTRACT_FAILED);
        EXPECT_EQ(CapturedLog(), Concat(CopyStartLines(TYPE_EXE5, "installapp", out, outFd, 30000),
                                        {out + " write error " + std::to_string(EIO) + "\n"}));
        // The output is closed once; a failed close is not retried.
        EXPECT_EQ(closes, 1);
        EXPECT_FALSE(fs::exists(out));
        EXPECT_STREQ(result, "untouched");
    }
}

// A header that declares more data than the file holds must fail with a log line of the bytes
// present against the bytes declared, and no output file may remain.
TEST_F(PayloadExtractTest, FileEndingBeforeDataSizeIsFailure)
{
    struct Row {
        const char *name;
        uint32_t declared;
        size_t present;
    };
    // Sizes are compared unsigned but logged signed.
    const Row rows[] = {{"no data at all", 50000, 0},
                        {"part of one read", 50000, 1200},
                        {"more than one read", 50000, 20000},
                        {"size past 2 GiB", 0xfffffff0u, 40000}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        PayloadBuilder b;
        b.Image(3000);
        // The header is followed by exactly row.present bytes of data and then the end of the
        // file.
        b.Raw(Header(TYPE_LIBS6, row.declared, "bavulibs6.tar.gz") + Data(row.present, 3));
        const std::string path = Save(b);
        const std::string out = outDir + "/bavulibs6.tar.gz";

        ClearCapturedLog();
        const int outFd = NextFds().second;
        char result[256] = "untouched";
        // Only the file ending early fails these rows; the header is valid and found.
        EXPECT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_LIBS6), 0);
        EXPECT_EQ(CapturedLog(),
                  Concat(CopyStartLines(TYPE_LIBS6, "bavulibs6.tar.gz", out, outFd, row.declared),
                         {out + " truncated: " + std::to_string(row.present) + " of " +
                          std::to_string(row.declared) + " bytes\n"}));
        EXPECT_FALSE(fs::exists(out));
        EXPECT_STREQ(result, "untouched");
    }
}

// With a file size limit of 1000 bytes the 5000 byte entry cannot be written in full, so the write
// fails with EFBIG and the output is removed.
TEST_F(PayloadExtractTest, FailedWriteIsFailure)
{
    PayloadBuilder b;
    b.Image(3000);
    b.Entry(TYPE_EXE5, "installapp", Data(5000, 3));
    const std::string path = Save(b);
    const std::string out = outDir + "/installapp";

    // Past the file size limit a write gives EFBIG (once SIGXFSZ is ignored).
    const int outFd = NextFds().second;
    char result[256] = "untouched";
    int r;
    {
        struct sigaction ign{}, old{};
        ign.sa_handler = SIG_IGN;
        // Without ignoring SIGXFSZ, a write past the limit would end the test process instead of
        // returning an error.
        ASSERT_EQ(sigaction(SIGXFSZ, &ign, &old), 0);
        // Destroyed at the end of the block, after the signal action has been restored.
        ResourceLimit size(RLIMIT_FSIZE, 1000);
        r = extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5);
        (void)sigaction(SIGXFSZ, &old, nullptr);
    }
    EXPECT_EQ(r, 0);
    EXPECT_EQ(CapturedLog(), Concat(CopyStartLines(TYPE_EXE5, "installapp", out, outFd, 5000),
                                    {out + " write error " + std::to_string(EFBIG) + "\n"}));
    EXPECT_FALSE(fs::exists(out));
    EXPECT_STREQ(result, "untouched");
}

// A data size of 0 gives an empty regular file and success; the next entry's data right behind the
// header is not copied.
TEST_F(PayloadExtractTest, EmptyEntryGivesEmptyFile)
{
    PayloadBuilder b;
    b.Image(3000);
    b.Entry(TYPE_LIBS5, "empty", "");
    b.Entry(TYPE_EXE5, "installapp", Data(100, 1)); // data behind is not copied
    const std::string path = Save(b);
    const std::string out = outDir + "/empty";

    const int outFd = NextFds().second;
    char result[256] = "";
    ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_LIBS5), 1);
    EXPECT_EQ(CapturedLog(), SuccessLines(TYPE_LIBS5, "empty", out, outFd, 0));
    EXPECT_TRUE(fs::is_regular_file(out));
    EXPECT_EQ(fs::file_size(out), 0u);
}

// The path and its NUL are stored only when the size given leaves room for both; smaller, zero and
// negative sizes leave the buffer as it was, while the extraction still succeeds and writes the
// file.
TEST_F(PayloadExtractTest, ResultBufferFilledOnlyWhenPathFits)
{
    PayloadBuilder b;
    b.Image(3000);
    const std::string data = Data(100, 1);
    b.Entry(TYPE_EXE6, "installapp6", data);
    const std::string path = Save(b);
    const std::string out = outDir + "/installapp6";
    const int len = static_cast<int>(out.size());

    struct Row {
        const char *name;
        int size;
        bool filled;
    };
    // With an output path of 40 characters, size 41 stores 41 bytes and size 40 stores none.
    const Row rows[] = {
        {"256 bytes", 256, true},   {"path and NUL exactly", len + 1, true}, {"no room for the NUL", len, false},
        {"one byte", 1, false},     {"zero", 0, false},                      {"negative", -1, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // 300 bytes, more than any size given, so a write past the stated size would show as a
        // changed 'Q'.
        char result[300];
        memset(result, 'Q', sizeof result);
        ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, row.size, TYPE_EXE6), 1);
        EXPECT_EQ(ReadWholeFile(out), data);
        std::string expect(sizeof result, 'Q');
        if (row.filled)
            expect.replace(0, out.size() + 1, out.c_str(), out.size() + 1);
        EXPECT_EQ(std::string(result, sizeof result), expect);
    }
}

// The directory and the name are joined with "/" whatever the directory ends with, so result and
// log show "//"; repeated slashes inside a path still name the same directory.
TEST_F(PayloadExtractTest, TrailingSlashInDirectoryGivesDoubleSlash)
{
    PayloadBuilder b;
    b.Image(3000);
    const std::string data = Data(100, 1);
    b.Entry(TYPE_EXE6, "installapp6", data);
    const std::string path = Save(b);
    const std::string dir = outDir + "/";
    const std::string out = outDir + "//installapp6";

    const int outFd = NextFds().second;
    char result[256] = "";
    ASSERT_EQ(extract_mw(path.c_str(), dir.c_str(), result, sizeof result, TYPE_EXE6), 1);
    EXPECT_STREQ(result, out.c_str());
    EXPECT_EQ(CapturedLog(), SuccessLines(TYPE_EXE6, "installapp6", out, outFd, 100));
    EXPECT_EQ(ReadWholeFile(outDir + "/installapp6"), data);
}

// Names that are empty, "." or "..", or that hold a slash are refused after the header is found: 0
// is returned, a refusal line is logged and nothing under tmp changes.
TEST_F(PayloadExtractTest, NamesThatLeaveTheDirectoryRefused)
{
    const char *const names[] = {"", ".", "..", "../victim", "sub/file", "/abs"};
    WriteFile(tmp + "/victim", "victim");
    // sub/file exists, so a name that wrote into the subdirectory would show in the snapshot;
    // victim covers a name that climbs out of outDir.
    ASSERT_EQ(mkdir((outDir + "/sub").c_str(), 0755), 0);
    WriteFile(outDir + "/sub/file", "kept");

    for (const char *name : names) {
        SCOPED_TRACE(std::string("name \"") + name + "\"");
        PayloadBuilder b;
        b.Image(3000);
        b.Entry(TYPE_LIBS5, name, Data(100, 1));
        const std::string path = Save(b);
        const auto before = Snapshot(tmp);

        ClearCapturedLog();
        char result[256] = "untouched";
        EXPECT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_LIBS5), 0);
        EXPECT_EQ(CapturedLog(), Concat(FoundLines(name), {"Header 4c694235 found\n",
                                                           "Refused file name [" + std::string(name) + "]\n"}));
        EXPECT_EQ(Snapshot(tmp), before);
        EXPECT_STREQ(result, "untouched");
    }
}

// A 128 byte name fills its field with no terminator; both FindHeaderEx and extract_mw must use
// exactly those 128 bytes.
TEST_F(PayloadExtractTest, NameFillingWholeFieldReadNoFurther)
{
    const std::string name(128, 'n');
    PayloadBuilder b;
    b.Image(3000);
    // The header's field holds no NUL; the data right behind it must not
    // become part of the name.
    const std::string data = "MORE" + Data(200, 1);
    b.Entry(TYPE_EXE5, name, data);
    const std::string path = Save(b);
    const std::string out = outDir + "/" + name;
    // Keeps the output path within the 255 character limit tested further on.
    ASSERT_LE(out.size(), 255u);

    {
        // Whatever lies behind the caller's record must not be read either.
        struct {
            _EXTENDED_FILE_HEADER_EX_ hdr;
            char behind[16];
        } rec;
        // The header is filled with 'Z' as well, so FindHeaderEx must overwrite it; behind ends in
        // a NUL so a read that ran on past the record would stop inside it.
        memset(&rec, 'Z', sizeof rec);
        rec.behind[15] = '\0';
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(FindHeaderEx(fd, &rec.hdr, TYPE_EXE5), 0);
        (void)close(fd);
        // The found lines carry exactly the 128 character name, with no 'Z' bytes from behind the
        // record.
        EXPECT_EQ(CapturedLog(), FoundLines(name));
        ClearCapturedLog();
    }

    const int outFd = NextFds().second;
    char result[256] = "";
    ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5), 1);
    // The log and the output path use the 128 character name alone, and the whole data, starting
    // with "MORE", is copied.
    EXPECT_EQ(CapturedLog(), SuccessLines(TYPE_EXE5, name, out, outFd, static_cast<uint32_t>(data.size())));
    EXPECT_STREQ(result, out.c_str());
    EXPECT_EQ(ReadWholeFile(out), data);
}

TEST_F(PayloadExtractTest, OutputPathOverLimitRefused)
{
    // A directory whose joined path with "installapp" is exactly 255
    // characters; "installapp6" makes it 256.
    std::string dir = outDir;
    // 255 - 1 - 10 = 244, so the directory, a "/" and the 10 characters of "installapp" make
    // exactly 255.
    const size_t want = 255 - 1 - strlen("installapp");
    // Leaves room for at least one "/" and one character before the target length.
    ASSERT_LT(dir.size() + 2, want);
    while (dir.size() < want) {
        // Each level adds "/" and up to 100 'd' characters, keeping each name short enough for
        // mkdir.
        size_t part = std::min<size_t>(100, want - dir.size() - 1);
        // A remainder of 1 could hold only a "/", so the step is shortened: with 102 left, part
        // 100 would leave 1, so part 99 leaves 2 for a last "/d".
        if (want - dir.size() - 1 - part == 1)
            part--; // never leave a remainder too short for "/" and a name
        dir += "/" + std::string(part, 'd');
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0) << dir;
    }
    ASSERT_EQ(dir.size(), want);

    PayloadBuilder b;
    b.Image(3000);
    const std::string data5 = Data(100, 1);
    b.Entry(TYPE_EXE5, "installapp", data5);
    b.Entry(TYPE_EXE6, "installapp6", Data(100, 2));
    const std::string path = Save(b);

    {
        SCOPED_TRACE("255 characters");
        const std::string out = dir + "/installapp";
        ASSERT_EQ(out.size(), 255u);
        char result[256] = "";
        // The 255 character path is accepted, and its NUL fits as byte 256 of result.
        ASSERT_EQ(extract_mw(path.c_str(), dir.c_str(), result, sizeof result, TYPE_EXE5), 1);
        EXPECT_STREQ(result, out.c_str());
        EXPECT_EQ(ReadWholeFile(out), data5);
    }

    struct Row {
        const char *name;
        std::string dir;
    };
    // The second directory does not exist; the expected log shows the length check is made before
    // anything is opened.
    const Row rows[] = {{"256 characters", dir}, {"far over, directory missing", tmp + "/" + std::string(300, 'x')}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        const auto before = Snapshot(tmp);
        ClearCapturedLog();
        char result[256] = "untouched";
        EXPECT_EQ(extract_mw(path.c_str(), row.dir.c_str(), result, sizeof result, TYPE_EXE6), 0);
        EXPECT_EQ(CapturedLog(), Concat(FoundLines("installapp6"),
                                        {"Header 45784536 found\n",
                                         "Output path " + row.dir + "/installapp6 is too long\n"}));
        EXPECT_EQ(Snapshot(tmp), before);
        EXPECT_STREQ(result, "untouched");
    }
}

// Sparse files: the search reads a hole like any image bytes, so a header
// past 2 GiB needs 64-bit offsets in the 32-bit launcher.
class PayloadLargeFileTest : public PayloadExtractTest {
protected:
    // Creates tmp/big, which must not exist yet, and writes entry at offset at, leaving a hole
    // before it; failures are only recorded, so the path is still returned.
    std::string SparseWith(off_t at, const std::string &entry)
    {
        const std::string path = tmp + "/big";
        int fd = open(path.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
        EXPECT_GE(fd, 0);
        EXPECT_EQ(pwrite(fd, entry.data(), entry.size(), at), static_cast<ssize_t>(entry.size()));
        EXPECT_EQ(close(fd), 0);
        return path;
    }
};

// Headers far into a sparse file: past 2 GiB, where a signed 32-bit
// offset would turn negative, and the last header dataOffset can describe,
// which ends at 2^32 - 1 with its data running on past 4 GiB.
TEST_F(PayloadLargeFileTest, HeadersFarIntoTheFileExtracted)
{
    // The second row's header starts at 2^32 - 153, so its data offset is 2^32 - 1, the largest
    // 32-bit value, and its 10 data bytes run on to offset 2^32 + 9.
    const struct {
        const char *name;
        off_t at;
        uint32_t type;
        const char *entryName;
        std::string data;
    } rows[] = {
        {"past 2 GiB", (off_t{1} << 31) + 1000, TYPE_EXE6, "installapp6", Data(5000, 8)},
        {"ending at the last offset of 4 GiB", (off_t{1} << 32) - 153, TYPE_EXE5, "installapp", "0123456789"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The data size goes into the header and into the expected success lines.
        const uint32_t size = static_cast<uint32_t>(row.data.size());
        const std::string path = SparseWith(row.at, Header(row.type, size, row.entryName) + row.data);
        const std::string out = outDir + "/" + row.entryName;

        ClearCapturedLog();
        const int outFd = NextFds().second;
        char result[256] = "";
        ASSERT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, row.type), 1);
        EXPECT_EQ(CapturedLog(), SuccessLines(row.type, row.entryName, out, outFd, size));
        EXPECT_EQ(ReadWholeFile(out), row.data);
        EXPECT_STREQ(result, out.c_str());
        (void)unlink(path.c_str());
    }
}

// A header at 2^32 - 100 would have its data at 2^32 + 52, past what the field can hold, so the
// search must refuse it and nothing may be extracted.
TEST_F(PayloadLargeFileTest, HeaderWhoseDataOffsetExceedsFourGiBRefused)
{
    // dataOffset is a 32-bit field: p + 152 must stay below 2^32.
    const off_t at = (off_t{1} << 32) - 100;
    const std::string path = SparseWith(at, Header(TYPE_EXE5, 10, "installapp") + "0123456789");

    char result[256] = "untouched";
    EXPECT_EQ(extract_mw(path.c_str(), outDir.c_str(), result, sizeof result, TYPE_EXE5), 0);
    EXPECT_EQ(CapturedLog(), Lines({"EXTENDED_FILE_HEADER_EX at " + std::to_string(at) + " is beyond 4 GiB\n",
                                    "FindHeaderEx [" + path + "] open error!\n"}));
    EXPECT_STREQ(result, "untouched");
    // Nothing was written into the output directory.
    EXPECT_TRUE(fs::is_empty(outDir));
}

} // namespace
