// What the packer's tests share (bavupack_create_test.cpp, _list_, _verify_,
// _extract_ and _commandline_): files built in a scratch directory, bavupack
// run on them as a subprocess, what its reports say of them, and the
// fixture that gives each test its directory. The JSON reports are parsed
// back with nlohmann::json.
#ifndef BAVU_TESTS_TOOLS_BAVUPACKFIXTURE_H
#define BAVU_TESTS_TOOLS_BAVUPACKFIXTURE_H

#include <archive.h>
#include <archive_entry.h>
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/digestlines.h"
#include "support/fakeimage.h"
#include "support/headerbytes.h"
#include "support/runcapture.h"
#include "support/scratch.h"
#include "support/syscallstop.h"
#include "payload/digest.h"
#include "payload/payload.h"
#include "payload/search.h"


namespace bavupacktest {

const std::string kTry = "Try 'bavupack --help' for more information.\n";

using bavutest::Result;

using Json = nlohmann::json;

// A tar member as the test writes it; the defaults make a safe library.
struct Member {
    Member(std::string n, std::string c) : name(std::move(n)), content(std::move(c)) {}
    std::string name; // "" is written as an empty name field
    std::string content;
    unsigned fileType = AE_IFREG;
    unsigned perm = 0755;
    int64_t uid = 0;
    int64_t gid = 0;
    std::string link; // symbolic link target, or with hardLink the hard link's
    bool hardLink = false;
};

// What verify says of a generation without one kind.
inline std::string Consequence(const std::string &kind)
{
    const std::string stdcpp = std::string("libstdc++.so.") + kind.back();
    if (kind.rfind("exe", 0) == 0)
        return "every host with " + stdcpp + " ends with exit 4 and runs no installer";
    return "hosts with " + stdcpp +
           " that lack libpng.so.3 or libqt-mt.so.3 get neither installed, and the installer runs without them";
}

inline std::string AllowedLine(const std::string &kind)
{
    return "no " + kind + " entry, allowed: " + Consequence(kind) + "\n";
}

// One element of the verify document's "missing" list.
inline Json Missing(const std::string &kind, const std::string &severity)
{
    return {{"kind", kind}, {"severity", severity}, {"consequence", Consequence(kind)}};
}

inline Json ParseJson(const std::string &text)
{
    Json doc = Json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
}

inline std::string Entry(uint32_t type, const std::string &data, const std::string &name)
{
    return HeaderBytes(type, static_cast<uint32_t>(data.size()), name) + data;
}

// Entries as earlier packers wrote them, the digest entry that lists them
// last (create now writes it first); the launcher and verify still find it
// in the file's last 64 KiB.
inline std::string Entries(const std::vector<DigestedEntry> &entries)
{
    std::string bytes;
    for (const DigestedEntry &e : entries)
        bytes += Entry(e.type, e.data, e.name);
    return bytes + Entry(TYPE_DIGEST, DigestText(entries), kDigestName);
}

// What verify prints of a sound digest entry.
inline std::string DigestFound(uint64_t offset, size_t count)
{
    return "entry at offset " + std::to_string(offset) + " (digest \"SHA256SUMS\"): SHA-256 list of " +
           std::to_string(count) + (count == 1 ? " entry\n" : " entries\n");
}

const std::string kNoDigest = "warning: no digest entry: the launcher cannot verify the entries\n";

// A library archive as fixed bytes: libpng.so.3.1.2.8 ("png") and
// libqt-mt.so.3.3.4 ("qt") as WriteTar packs them, with a gzip time stamp
// of 0. WriteTar's own archives carry the time they were made, and another
// zlib may compress them otherwise; a test that writes out digests and the
// offsets behind an archive needs the same bytes wherever it runs.
const char kFixedArchiveHex[] =
    "1f8b0800000000000003edd44b0a80201006608fe2051a46cdec3ab589a0b776ff9416812d5af49060becdb8d25fe4b76beb6968c08e"
    "a0408084923d0f118dd63c4c2f9e81e2c71a390a51a0661c5fc872b25a572d3ecadd7de2cbfd847ffcd41148425d5bcf2eebddfe0328c8"
    "5f38e3baff32eebf9148fdffc2ec522720841092c206d80f711c000c0000";

inline std::string FromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return bytes;
}

// A launcher image (support/fakeimage.h) whose filler, like the real one,
// holds the signature bytes here and there without a header behind them.
inline std::string Image(size_t size, unsigned elfClass = ELFCLASS32, unsigned machine = EM_386)
{
    std::string filler;
    for (size_t i = 0; filler.size() < size; i++)
        filler += i % 97 == 0 ? std::string("xEiL") : std::string(1, static_cast<char>('a' + i % 26));
    return FakeLauncherImage(size, filler, elfClass, machine);
}

// What list and verify say of such an image.
inline std::string ImageLine(const std::string &image)
{
    const std::string machine = static_cast<unsigned char>(image[EI_CLASS]) == ELFCLASS64 ? "x86-64 (64-bit)"
                                                                                          : "i386 (32-bit)";
    return "launcher image: ELF executable for " + machine + ", " + std::to_string(image.size()) + " bytes, sha256 " +
           Sha256Hex(image) + ", not one of the images this packer ships\n";
}

// The i386 image this packer ships, with zero bytes up to a multiple of
// 4096 (padding, which is no part of the image), so that offsets behind it
// are as easy to work out as behind Image(4096); "" in a build without it.
inline std::string ShippedI386Image()
{
#ifdef BAVU_IMAGE_I386
    std::string image = bavutest::ReadWholeFile(BAVU_IMAGE_I386);
    if (!image.empty())
        image.resize((image.size() + 4095) / 4096 * 4096, '\0');
    return image;
#else
    return "";
#endif
}

// What list and verify say of it.
inline std::string ShippedI386Line()
{
#ifdef BAVU_IMAGE_I386
    const std::string image = bavutest::ReadWholeFile(BAVU_IMAGE_I386);
    return "launcher image: ELF executable for i386 (32-bit), " + std::to_string(image.size()) + " bytes, sha256 " +
           Sha256Hex(image) + ", the i386 image this packer ships\n";
#else
    return "";
#endif
}

// What verify's warning says of the images this packer ships: a build
// without the static launchers (the sanitizers' build) ships none.
#ifdef BAVU_IMAGE_I386
const char kNotShippedText[] = "the launcher image is not one of the images this packer ships (i386, x86_64)";
#else
const char kNotShippedText[] = "the launcher image is not one of the images this packer ships (it ships none)";
#endif

// verify's warning about it, for the file path.
inline std::string NotShipped(const std::string &path)
{
    return "bavupack: " + path + ": warning: " + kNotShippedText + "\n";
}

// A verify document as written for an image that is not checked, made the
// one verify writes about image (support/fakeimage.h, so one warning more).
inline Json WithFakeImage(Json doc, const std::string &image)
{
    const std::string machine = static_cast<unsigned char>(image[EI_CLASS]) == ELFCLASS64 ? "x86-64 (64-bit)"
                                                                                          : "i386 (32-bit)";
    doc["format_version"] = 1;
    doc["image"] = {{"size", image.size()},
                    {"sha256", Sha256Hex(image)},
                    {"elf_class", static_cast<unsigned char>(image[EI_CLASS]) == ELFCLASS64 ? 64 : 32},
                    {"machine", machine},
                    {"launcher", true},
                    {"shipped", nullptr},
                    {"found", "ELF executable for " + machine},
                    {"origin", "not one of the images this packer ships"},
                    {"problems", Json::array()},
                    {"warnings", {kNotShippedText}}};
    for (Json &e : doc["entries"]) {
        const uint32_t type = e["type"].get<uint32_t>();
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08" PRIx32, type);
        e["type"] = hex;
        e["type_number"] = type;
        if (e["found"].is_null())
            e["found"] = "a digest entry the launcher cannot read";
    }
    doc["warnings"] = doc["warnings"].get<int>() + 1;
    if (doc["verdict"] == "pass")
        doc["verdict"] = "warn";
    return doc;
}

// A log's last line as the packer's messages give it.
inline std::string LastLogLine(const std::string &log)
{
    size_t end = log.size();
    while (end > 0 && (log[end - 1] == '\n' || log[end - 1] == ' '))
        end--;
    size_t start = log.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, end - start);
}

// verify's last line.
inline std::string VerdictLine(int errors, int warnings)
{
    const char *verdict = errors > 0 ? "fail" : warnings > 0 ? "warn" : "pass";
    return std::string("verdict: ") + verdict + " (" + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
           std::to_string(warnings) + (warnings == 1 ? " warning)\n" : " warnings)\n");
}

inline std::string I386Executable()
{
    Elf32_Ehdr h;
    memset(&h, 0, sizeof h);
    memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS32;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_EXEC;
    h.e_machine = EM_386;
    h.e_version = EV_CURRENT;
    h.e_ehsize = sizeof h;
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) + "code";
}

inline std::string SharedObject()
{
    Elf64_Ehdr h;
    memset(&h, 0, sizeof h);
    memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_machine = EM_X86_64;
    h.e_version = EV_CURRENT;
    h.e_ehsize = sizeof h;
    return std::string(reinterpret_cast<const char *>(&h), sizeof h);
}

// An ELF header of the given class, type and machine: installers, shared
// objects and libraries that the image's machine cannot run.
inline std::string ElfHeader(unsigned elfClass, unsigned type, unsigned machine)
{
    if (elfClass == ELFCLASS32) {
        std::string h = I386Executable();
        Elf32_Ehdr eh;
        memcpy(&eh, h.data(), sizeof eh);
        eh.e_type = static_cast<Elf32_Half>(type);
        eh.e_machine = static_cast<Elf32_Half>(machine);
        return std::string(reinterpret_cast<const char *>(&eh), sizeof eh) + "code";
    }
    std::string h = SharedObject();
    Elf64_Ehdr eh;
    memcpy(&eh, h.data(), sizeof eh);
    eh.e_type = static_cast<Elf64_Half>(type);
    eh.e_machine = static_cast<Elf64_Half>(machine);
    return std::string(reinterpret_cast<const char *>(&eh), sizeof eh) + "code";
}

// What verify says about a real x86-64 program of this host, which may or
// may not be position-independent.
inline std::string HostElfSummary(const std::string &elf)
{
    uint16_t type;
    memcpy(&type, elf.data() + 16, sizeof type);
    return type == ET_EXEC ? "ELF executable for x86-64" : "ELF executable (position-independent) for x86-64";
}

struct ListRow {
    std::string kind;
    uint64_t offset;
    uint64_t size;
    std::string stamp;
    std::string name;
};

// list's table: a header line, then one line per entry, each column as wide
// as its widest cell, numbers to the right, two blanks between columns.
inline std::string ListTable(const std::vector<ListRow> &rows)
{
    std::vector<std::vector<std::string>> cells = {{"kind", "offset", "size", "time stamp", "name"}};
    for (const ListRow &r : rows)
        cells.push_back({r.kind, std::to_string(r.offset), std::to_string(r.size), r.stamp, r.name});
    size_t width[4] = {};
    for (const auto &line : cells)
        for (size_t c = 0; c < 4; c++)
            width[c] = std::max(width[c], line[c].size());
    std::string table;
    for (const auto &line : cells) {
        for (size_t c = 0; c < 4; c++) {
            const std::string pad(width[c] - line[c].size(), ' ');
            table += (c == 1 || c == 2 ? pad + line[c] : line[c] + pad) + "  ";
        }
        table += line[4] + "\n";
    }
    return table;
}

class BavupackTest : public ::testing::Test {
public:
    void SetUp() override
    {
        base_ = scratch_.Dir();
        ASSERT_FALSE(base_.empty());
        work_ = base_ + "/work";
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    }

    // Test files live in work_; the captured streams beside it, so that a
    // listing of work_ shows only what the test and the packer made.
    std::string Path(const std::string &name) const { return work_ + "/" + name; }

    void Write(const std::string &name, const std::string &content) const
    {
        FILE *f = fopen(Path(name).c_str(), "wbe");
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        ASSERT_EQ(fclose(f), 0);
    }
    std::string Read(const std::string &name) const { return bavutest::ReadWholeFile(Path(name)); }
    // The names in work_, or in its subdirectory sub, sorted.
    std::vector<std::string> Names(const std::string &sub = "") const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(sub.empty() ? work_ : Path(sub)))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    static la_ssize_t Append(struct archive *, void *client, const void *data, size_t size)
    {
        static_cast<std::string *>(client)->append(static_cast<const char *>(data), size);
        return static_cast<la_ssize_t>(size);
    }

    // A ustar archive, gzip-compressed unless gzip is false. libarchive
    // will not write an empty name, so such a member is written under a
    // stand-in name whose header is then cleared and summed again.
    void WriteTar(const std::string &name, const std::vector<Member> &members, bool gzip = true) const
    {
        const std::string standIn = "empty-name-stand-in";
        std::string tar;
        struct archive *a = archive_write_new();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(archive_write_set_format_ustar(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(a, &tar, nullptr, Append, nullptr), ARCHIVE_OK);
        for (const Member &m : members) {
            struct archive_entry *e = archive_entry_new();
            archive_entry_set_pathname(e, m.name.empty() ? standIn.c_str() : m.name.c_str());
            archive_entry_set_filetype(e, m.fileType);
            archive_entry_set_perm(e, m.perm);
            archive_entry_set_uid(e, m.uid);
            archive_entry_set_gid(e, m.gid);
            const bool data = m.fileType == AE_IFREG && !m.hardLink;
            if (m.hardLink)
                archive_entry_set_hardlink(e, m.link.c_str());
            else if (m.fileType == AE_IFLNK)
                archive_entry_set_symlink(e, m.link.c_str());
            archive_entry_set_size(e, data ? static_cast<la_int64_t>(m.content.size()) : 0);
            ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK) << archive_error_string(a);
            if (data) {
                ASSERT_EQ(archive_write_data(a, m.content.data(), m.content.size()),
                          static_cast<la_ssize_t>(m.content.size()));
            }
            archive_entry_free(e);
        }
        ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_free(a), ARCHIVE_OK);

        for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
            if (tar.compare(at, standIn.size() + 1, standIn.c_str(), standIn.size() + 1) != 0)
                continue;
            tar.replace(at, 100, std::string(100, '\0'));
            tar.replace(at + 148, 8, std::string(8, ' '));
            unsigned sum = 0;
            for (size_t i = 0; i < 512; i++)
                sum += static_cast<unsigned char>(tar[at + i]);
            char field[8];
            snprintf(field, sizeof field, "%06o", sum);
            tar.replace(at + 148, 7, field, 7);
        }
        if (!gzip) {
            Write(name, tar);
            return;
        }
        std::string packed;
        a = archive_write_new();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_format_raw(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(a, &packed, nullptr, Append, nullptr), ARCHIVE_OK);
        struct archive_entry *e = archive_entry_new();
        archive_entry_set_pathname(e, "tar");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_size(e, static_cast<la_int64_t>(tar.size()));
        ASSERT_EQ(archive_write_header(a, e), ARCHIVE_OK);
        ASSERT_EQ(archive_write_data(a, tar.data(), tar.size()), static_cast<la_ssize_t>(tar.size()));
        archive_entry_free(e);
        ASSERT_EQ(archive_write_close(a), ARCHIVE_OK);
        ASSERT_EQ(archive_write_free(a), ARCHIVE_OK);
        Write(name, packed);
    }

    // Runs bavupack in work_ with only env in its environment.
    Result Run(const std::vector<std::string> &args, const std::vector<std::string> &env = {}) const
    {
        std::vector<std::string> argv = {BAVUPACK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return bavutest::RunCapturing(argv, env, work_, base_);
    }

    bavutest::ScratchDir scratch_{"bavupack_test"};
    std::string base_;
    std::string work_;
};

} // namespace bavupacktest

#endif
