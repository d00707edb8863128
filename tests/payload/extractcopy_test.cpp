// The copy of an entry's data: the in-kernel copy that moves it, and the
// reads and writes that take over where a kernel refuses or stops.
#include "payload/extract.h"
#include "payload/payload.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/sendfile.h>
#include <unistd.h>
#include <vector>

#include "support/capture_log.h"
#include "support/headerbytes.h"
#include "support/scratch.h"

namespace {

using Lines = std::vector<std::string>;

std::string ReadAll(const std::string &path) { return bavutest::ReadWholeFile(path, "<missing>"); }
std::string Data(size_t size, unsigned seed) { return bavutest::PatternData(size, seed); }

// How the stand-in kernel copy behaves: it moves at most `piece` bytes a
// call through the real sendfile, and after `before` bytes it fails with
// `err` (0: never).
struct KernelBehaviour {
    size_t piece;
    uint64_t before;
    int err;
};

KernelBehaviour behaviour;
uint64_t sent;
int sendCalls;
int failedSends;

ssize_t StandInSend(int out, int in, size_t count)
{
    sendCalls++;
    if (behaviour.err != 0 && sent >= behaviour.before) {
        failedSends++;
        errno = behaviour.err;
        return -1;
    }
    size_t want = count < behaviour.piece ? count : behaviour.piece;
    if (behaviour.err != 0 && behaviour.before - sent < want)
        want = static_cast<size_t>(behaviour.before - sent);
    ssize_t n = sendfile(out, in, nullptr, want);
    if (n > 0)
        sent += static_cast<uint64_t>(n);
    return n;
}

class ExtractCopyTest : public ::testing::Test {
protected:
    bavutest::ScratchDir scratch{"extractcopy_test"};
    std::string dir;
    ExtractRun run; // the kernel copy is the stand-in

    void SetUp() override
    {
        dir = scratch.Dir();
        ASSERT_FALSE(dir.empty());
        ClearCapturedLog();
        sent = 0;
        sendCalls = 0;
        failedSends = 0;
        run.copySend = StandInSend;
    }

    // A launcher-like file: an image, the entry, and a later entry whose
    // bytes must not end up in the output.
    std::string Launcher(const std::string &data, uint32_t declared)
    {
        std::string bytes = Data(5000, 1) + HeaderBytes(TYPE_EXE6, declared, "installapp6") + data;
        const std::string path = dir + "/launcher";
        FILE *f = fopen(path.c_str(), "wb");
        EXPECT_NE(f, nullptr);
        EXPECT_EQ(fwrite(bytes.data(), 1, bytes.size(), f), bytes.size());
        EXPECT_EQ(fclose(f), 0);
        return path;
    }

    // The output's descriptor: the second one an extraction opens.
    static int OutputFd()
    {
        int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
        int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
        (void)close(a);
        (void)close(b);
        return b;
    }

    Lines StartLines(const std::string &out, uint32_t size)
    {
        return {"EXTENDED_FILE_HEADER_EX - success!!!\n",
                "Extract to installapp6 \n",
                "Header 45784536 found\n",
                "to extract " + out + " \n",
                out + " open " + std::to_string(OutputFd()) + "\n",
                out + " size is " + std::to_string(size) + "\n"};
    }
};

TEST_F(ExtractCopyTest, KernelCopyMovesTheWholeEntry)
{
    behaviour = {SIZE_MAX, 0, 0};
    const std::string data = Data(3 * 1024 * 1024 + 17, 4);
    const std::string path = Launcher(data, static_cast<uint32_t>(data.size()));
    const std::string out = dir + "/installapp6";
    Lines expect = StartLines(out, static_cast<uint32_t>(data.size()));
    expect.push_back("Success reading " + out + "\n");

    char result[256] = "";
    ASSERT_EQ(ExtractEntry(&run, path.c_str(), dir.c_str(), result, sizeof result, TYPE_EXE6), EXTRACT_OK);
    EXPECT_EQ(CapturedLog(), expect);
    EXPECT_EQ(ReadAll(out), data);
    EXPECT_EQ(sent, data.size()) << "every byte goes through the in-kernel copy";
}

// Old kernels refuse a regular file as sendfile's output (EINVAL); some
// have no such call (ENOSYS); a kernel may stop part-way on any error. The
// reads and writes go on from there and the result is the same.
TEST_F(ExtractCopyTest, ReadsAndWritesTakeOverWhereTheKernelCopyStops)
{
    struct Row {
        const char *name;
        KernelBehaviour kernel;
        size_t dataSize;
        size_t present; // bytes of data in the file; fewer than dataSize: cut short
    };
    const Row rows[] = {
        {"refused at once", {SIZE_MAX, 0, EINVAL}, 100000, 100000},
        {"no such call", {SIZE_MAX, 0, ENOSYS}, 100000, 100000},
        {"refused after 1000 bytes", {SIZE_MAX, 1000, EINVAL}, 100000, 100000},
        {"failing after 70000 bytes in odd pieces", {777, 70000, EIO}, 100000, 100000},
        {"small pieces to the end", {4099, 0, 0}, 50000, 50000},
        {"refused after 1000 bytes, file cut short", {SIZE_MAX, 1000, EINVAL}, 100000, 30000},
        {"small pieces, file cut short", {4099, 0, 0}, 100000, 30001},
        {"empty entry, refused", {SIZE_MAX, 0, EINVAL}, 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        behaviour = row.kernel;
        sent = 0;
        failedSends = 0;
        const std::string data = Data(row.present, 9);
        const std::string path = Launcher(data, static_cast<uint32_t>(row.dataSize));
        const std::string out = dir + "/installapp6";
        Lines expect = StartLines(out, static_cast<uint32_t>(row.dataSize));
        const bool whole = row.present >= row.dataSize;
        if (whole)
            expect.push_back("Success reading " + out + "\n");
        else
            expect.push_back(out + " truncated: " + std::to_string(row.present) + " of " +
                             std::to_string(row.dataSize) + " bytes\n");

        ClearCapturedLog();
        char result[256] = "untouched";
        EXPECT_EQ(ExtractEntry(&run, path.c_str(), dir.c_str(), result, sizeof result, TYPE_EXE6),
                  whole ? EXTRACT_OK : EXTRACT_DAMAGED);
        EXPECT_EQ(CapturedLog(), expect);
        if (whole) {
            EXPECT_EQ(ReadAll(out), data.substr(0, row.dataSize));
            EXPECT_STREQ(result, out.c_str());
        } else {
            EXPECT_EQ(access(out.c_str(), F_OK), -1) << "a cut entry leaves no file";
            EXPECT_STREQ(result, "untouched");
        }
        EXPECT_LE(failedSends, 1) << "after one failure the kernel copy is not asked again";
        (void)unlink(out.c_str());
    }
}

} // namespace
