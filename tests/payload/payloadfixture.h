// What the header search's tests (search_test.cpp) and the extraction's
// tests (extract_test.cpp) share: a launcher-like file built entry by entry,
// the log lines of a found header and of a successful extraction, and the
// fixture that gives each test a scratch directory and checks that no
// descriptor was left open.
#ifndef BAVU_TESTS_PAYLOAD_PAYLOADFIXTURE_H
#define BAVU_TESTS_PAYLOAD_PAYLOADFIXTURE_H

#include "payload/extract.h"
#include "payload/payload.h"
#include "payload/search.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "support/capture_log.h"
#include "support/headerbytes.h"
#include "support/le32.h"
#include "support/scratch.h"

namespace payloadtest {

using Lines = std::vector<std::string>;

// Deterministic bytes in which the signature cannot occur by chance: each
// byte differs from the one before by a fixed step that "x" -> "E" never is.
inline std::string Pattern(size_t size, unsigned seed, unsigned step)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((seed + i * step) & 0xff);
    return s;
}

inline std::string Data(size_t size, unsigned seed) { return Pattern(size, seed, 13); }

// A launcher-like file: a stand-in executable image, then payload entries
// back to back. Positions are byte offsets from the start of the file.
struct PayloadBuilder {
    std::string bytes;

    // The image holds the signature bytes the way a real image holds the
    // search's constant: not followed by a header size of 152.
    PayloadBuilder &Image(size_t size)
    {
        std::string img = Pattern(size, 1, 7);
        const std::string stray = "xEiL" + U32(0);
        for (size_t at : {size_t{16}, size / 2})
            if (at + stray.size() <= size)
                img.replace(at, stray.size(), stray);
        bytes += img;
        return *this;
    }

    off_t Entry(uint32_t type, const std::string &name, const std::string &data)
    {
        off_t at = static_cast<off_t>(bytes.size());
        bytes += Header(type, static_cast<uint32_t>(data.size()), name) + data;
        return at;
    }

    off_t Raw(const std::string &raw)
    {
        off_t at = static_cast<off_t>(bytes.size());
        bytes += raw;
        return at;
    }
};

using bavutest::ReadWholeFile;

inline void WriteFile(const std::string &path, const std::string &bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string Hex8(uint32_t v)
{
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

// The two descriptors that the next two opens will get: the file searched
// and the output file of an extraction.
inline std::pair<int, int> NextFds()
{
    int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
    int b = open("/dev/null", O_RDONLY | O_CLOEXEC);
    (void)close(a);
    (void)close(b);
    return {a, b};
}

inline Lines FoundLines(const std::string &name)
{
    return {"EXTENDED_FILE_HEADER_EX - success!!!\n", "Extract to " + name + " \n"};
}

// The lines of a successful extraction up to the size line.
inline Lines CopyStartLines(uint32_t type, const std::string &name, const std::string &out, int outFd,
                     uint32_t size)
{
    Lines l = FoundLines(name);
    l.push_back("Header " + Hex8(type) + " found\n");
    l.push_back("to extract " + out + " \n");
    l.push_back(out + " open " + std::to_string(outFd) + "\n");
    l.push_back(out + " size is " + std::to_string(static_cast<int>(size)) + "\n");
    return l;
}

inline Lines SuccessLines(uint32_t type, const std::string &name, const std::string &out, int outFd, uint32_t size)
{
    Lines l = CopyStartLines(type, name, out, outFd, size);
    l.push_back("Success reading " + out + "\n");
    return l;
}

class PayloadTest : public ::testing::Test {
protected:
    bavutest::ScratchDir scratch{"payload_test"};
    std::string tmp;
    std::string outDir;
    int firstFreeFd = -1;

    void SetUp() override
    {
        tmp = scratch.Dir();
        ASSERT_FALSE(tmp.empty());
        outDir = tmp + "/out";
        ASSERT_EQ(mkdir(outDir.c_str(), 0755), 0);
        ClearCapturedLog();
        firstFreeFd = NextFds().first;
    }

    void TearDown() override
    {
        EXPECT_EQ(NextFds().first, firstFreeFd) << "a descriptor was left open";
    }

    std::string Save(const PayloadBuilder &b, const std::string &name = "bavuinstall")
    {
        std::string path = tmp + "/" + name;
        WriteFile(path, b.bytes);
        return path;
    }
};

} // namespace payloadtest

#endif
