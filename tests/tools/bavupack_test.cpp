// The packer as a program: create, list, verify and extract on files built
// in a scratch directory, bavupack run as a subprocess. The JSON reports are
// parsed back with nlohmann::json.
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

namespace {

// Every usage error ends with this line on standard error and exits 2, as UsageErrors and the bad
// SOURCE_DATE_EPOCH run show; refusals of input exit 1 and print no such hint, so the rows of
// those tests compare standard error without it.
const std::string kTry = "Try 'bavupack --help' for more information.\n";

using bavutest::Result;

using Json = nlohmann::json;

// A tar member as the test writes it; the defaults make a safe library.
struct Member {
    // Both strings are taken by value and moved in, so a temporary costs no copy; every other
    // field keeps its default, which makes Member(name, content) a regular file of mode 0755 owned
    // by uid 0 and gid 0, the form the library archive checks accept.
    Member(std::string n, std::string c) : name(std::move(n)), content(std::move(c)) {}
    std::string name; // "" is written as an empty name field
    std::string content;
    // An AE_IF* type from libarchive; WriteTar writes content only for AE_IFREG without hardLink,
    // so any other type, or a hard link, goes into the archive with size 0 and its content unused.
    unsigned fileType = AE_IFREG;
    unsigned perm = 0755;
    int64_t uid = 0;
    int64_t gid = 0;
    std::string link; // symbolic link target, or with hardLink the hard link's
    // When true, WriteTar writes a hard link to link whatever fileType says, and no data; when
    // false, link is read only for an AE_IFLNK member.
    bool hardLink = false;
};

// What verify says of a generation without one kind.
std::string Consequence(const std::string &kind)
{
    // kind.back() is taken as the generation digit, so "libs5" and "exe5" name libstdc++.so.5 and
    // the "6" kinds libstdc++.so.6; the text must match verify's own byte for byte, since it
    // appears both in plain lines and in the JSON "missing" list.
    const std::string stdcpp = std::string("libstdc++.so.") + kind.back();
    // A kind starting with "exe" is an installer, whose absence stops every host of that
    // generation; any other kind gets the library archive's text, in which only the two libraries
    // go uninstalled and the installer still runs.
    if (kind.rfind("exe", 0) == 0)
        return "every host with " + stdcpp + " ends with exit 4 and runs no installer";
    return "hosts with " + stdcpp +
           " that lack libpng.so.3 or libqt-mt.so.3 get neither installed, and the installer runs without them";
}

// verify prints this line on standard output for a kind that is absent but named by
// --allow-missing; a missing kind that is not allowed is told on standard error instead, as a
// warning or an error, as VerifyReportsMissingKinds lays out.
std::string AllowedLine(const std::string &kind)
{
    return "no " + kind + " entry, allowed: " + Consequence(kind) + "\n";
}

// One element of the verify document's "missing" list.
Json Missing(const std::string &kind, const std::string &severity)
{
    // The severities used across these tests are "allowed", "warning" and "error"; the consequence
    // is the same text the plain lines carry, so one helper serves both forms of the report.
    return {{"kind", kind}, {"severity", severity}, {"consequence", Consequence(kind)}};
}

Json ParseJson(const std::string &text)
{
    // With a null callback and allow_exceptions false, bad text gives a discarded value rather
    // than an exception; the EXPECT records the failure together with the text, and the discarded
    // value is still returned, so the caller's checks fail one by one instead of the test
    // aborting.
    Json doc = Json::parse(text, nullptr, false);
    EXPECT_FALSE(doc.is_discarded()) << text;
    return doc;
}

std::string Entry(uint32_t type, const std::string &data, const std::string &name)
{
    // An entry as the file holds it: the header record HeaderBytes makes from type, data size and
    // name, 152 bytes in every offset worked out in these tests, then the data right behind it
    // with no padding. The size is cast to uint32_t, the width the header keeps.
    return HeaderBytes(type, static_cast<uint32_t>(data.size()), name) + data;
}

// Entries as earlier packers wrote them, the digest entry that lists them
// last (create now writes it first); the launcher and verify still find it
// in the file's last 64 KiB.
std::string Entries(const std::vector<DigestedEntry> &entries)
{
    // Entries are written in the vector's order and the digest entry goes last, its text made by
    // DigestText from that same vector; an empty vector still yields bytes holding a digest entry
    // that lists nothing.
    std::string bytes;
    for (const DigestedEntry &e : entries)
        bytes += Entry(e.type, e.data, e.name);
    return bytes + Entry(TYPE_DIGEST, DigestText(entries), kDigestName);
}

// What verify prints of a sound digest entry.
std::string DigestFound(uint64_t offset, size_t count)
{
    // count picks singular or plural: DigestFound(4756, 3) gives "entry at offset 4756 (digest
    // "SHA256SUMS"): SHA-256 list of 3 entries" and a line feed, the line verify prints on
    // standard output for a digest entry that reads and fits the file.
    return "entry at offset " + std::to_string(offset) + " (digest \"SHA256SUMS\"): SHA-256 list of " +
           std::to_string(count) + (count == 1 ? " entry\n" : " entries\n");
}

// verify writes this behind "bavupack: FILE: " on standard error; it counts as a warning, not an
// error, so a launcher without a digest entry can still exit 0, as NoDigestLeavesTheDigestEntryOut
// checks.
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

// Each pair of hex digits makes one byte; the loop needs at + 1 < size, so an odd trailing digit
// is dropped, and std::stoi throws std::invalid_argument on a pair that does not start with a hex
// digit.
std::string FromHex(const std::string &hex)
{
    std::string bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 2)
        bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return bytes;
}

// A launcher image (support/fakeimage.h) whose filler, like the real one,
// holds the signature bytes here and there without a header behind them.
std::string Image(size_t size, unsigned elfClass = ELFCLASS32, unsigned machine = EM_386)
{
    // The filler grows until it holds at least size bytes: each step adds one letter, cycling a to
    // z with i, or on every 97th step (i = 0, 97, 194, ...) the four signature bytes, so it can
    // end up to 3 bytes past size; size itself goes to FakeLauncherImage beside it.
    std::string filler;
    for (size_t i = 0; filler.size() < size; i++)
        filler += i % 97 == 0 ? std::string("xEiL") : std::string(1, static_cast<char>('a' + i % 26));
    return FakeLauncherImage(size, filler, elfClass, machine);
}

// What list and verify say of such an image.
std::string ImageLine(const std::string &image)
{
    // Only the ELF class byte picks the machine text, so any class-64 image is told as x86-64 and
    // anything else as i386; image must hold at least EI_CLASS + 1 bytes. The line must match
    // verify's and list's first line exactly, the whole image's size and SHA-256 included.
    const std::string machine = static_cast<unsigned char>(image[EI_CLASS]) == ELFCLASS64 ? "x86-64 (64-bit)"
                                                                                          : "i386 (32-bit)";
    return "launcher image: ELF executable for " + machine + ", " + std::to_string(image.size()) + " bytes, sha256 " +
           Sha256Hex(image) + ", not one of the images this packer ships\n";
}

// The i386 image this packer ships, with zero bytes up to a multiple of
// 4096 (padding, which is no part of the image), so that offsets behind it
// are as easy to work out as behind Image(4096); "" in a build without it.
std::string ShippedI386Image()
{
#ifdef BAVU_IMAGE_I386
    // An empty read is returned as it is, which callers take as a build without the image.
    std::string image = bavutest::ReadWholeFile(BAVU_IMAGE_I386);
    if (!image.empty())
        image.resize((image.size() + 4095) / 4096 * 4096, '\0');
    return image;
#else
    return "";
#endif
}

// What list and verify say of it.
std::string ShippedI386Line()
{
#ifdef BAVU_IMAGE_I386
    // The file is read again here rather than through ShippedI386Image, so size and digest are
    // those of the unpadded image, which is what verify reports even for a file with zero bytes
    // behind the image.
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
// One text serves both places verify puts it: the JSON image "warnings" list, as it is, and
// standard error behind "warning: ", which NotShipped builds; the build decides which list of
// shipped images it names.
const char kNotShippedText[] = "the launcher image is not one of the images this packer ships (it ships none)";
#endif

// verify's warning about it, for the file path.
std::string NotShipped(const std::string &path)
{
    // In every test that checks it, this warning is the first line verify writes to standard
    // error, ahead of any entry's problem, so callers put it in front of the rest.
    return "bavupack: " + path + ": warning: " + kNotShippedText + "\n";
}

// A verify document as written for an image that is not checked, made the
// one verify writes about image (support/fakeimage.h, so one warning more).
Json WithFakeImage(Json doc, const std::string &image)
{
    // As in ImageLine, the class byte alone decides machine and elf_class; a row's document
    // carries neither of them, nor format_version, so all three are filled in here from the same
    // image.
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
    // Rows give each entry's type as a plain number; verify writes it as "0x" and eight lower-case
    // hex digits, with the number as type_number, so 305419896 becomes "0x12345678" with
    // type_number 305419896.
    for (Json &e : doc["entries"]) {
        const uint32_t type = e["type"].get<uint32_t>();
        char hex[16];
        snprintf(hex, sizeof hex, "0x%08" PRIx32, type);
        e["type"] = hex;
        e["type_number"] = type;
        // A null found, as rows give for a digest entry that cannot be read, becomes the text
        // verify writes for it; operator[] on a mutable object inserts null for an absent key, so
        // an entry lacking found would get the text too.
        if (e["found"].is_null())
            e["found"] = "a digest entry the launcher cannot read";
    }
    // The image warning adds one to the document's count, which must already be an integer, and
    // lifts "pass" to "warn"; "fail" stays "fail".
    doc["warnings"] = doc["warnings"].get<int>() + 1;
    if (doc["verdict"] == "pass")
        doc["verdict"] = "warn";
    return doc;
}

// A log's last line as the packer's messages give it.
std::string LastLogLine(const std::string &log)
{
    // Trailing line feeds and blanks are dropped first, since launcher log lines may end in a
    // blank before the line feed ("Extract to installapp \n"). For "a\nb \n" end stops at 3, the
    // line feed found is at 1, and "b" comes back; an empty or all-blank log gives "".
    size_t end = log.size();
    while (end > 0 && (log[end - 1] == '\n' || log[end - 1] == ' '))
        end--;
    // Searching from end - 1, the last kept byte, finds the line feed in front of the last line;
    // npos means the log has a single line, which then starts at 0.
    size_t start = log.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return log.substr(start, end - start);
}

// verify's last line.
std::string VerdictLine(int errors, int warnings)
{
    // Errors decide first: VerdictLine(1, 2) gives "verdict: fail (1 error, 2 warnings)" and a
    // line feed, and VerdictLine(0, 1) gives "verdict: warn (0 errors, 1 warning)".
    const char *verdict = errors > 0 ? "fail" : warnings > 0 ? "warn" : "pass";
    return std::string("verdict: ") + verdict + " (" + std::to_string(errors) + (errors == 1 ? " error, " : " errors, ") +
           std::to_string(warnings) + (warnings == 1 ? " warning)\n" : " warnings)\n");
}

std::string I386Executable()
{
    // Only ident, type, machine, version and ehsize are set in the 52-byte Elf32_Ehdr, with no
    // program headers; four bytes of "code" follow, 56 bytes in all, the installer size that the
    // JSON rows of VerifyHoldsEveryEntryToTheDigestEntry record.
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

std::string SharedObject()
{
    // The bare 64-byte Elf64_Ehdr of an x86-64 shared object with nothing behind it; verify
    // reports it both as no executable and as a machine that does not match an i386 image.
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
std::string ElfHeader(unsigned elfClass, unsigned type, unsigned machine)
{
    // Starts from the template of the same class and rewrites only e_type and e_machine, so ident,
    // version and ehsize stay valid; any class other than ELFCLASS32 takes the 64-bit branch,
    // which adds the "code" bytes that SharedObject lacks.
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
std::string HostElfSummary(const std::string &elf)
{
    // e_type lies at byte 16 in both ELF classes; it is read in host byte order, which on an
    // x86-64 host is the order of its own files. Any type but ET_EXEC, ET_DYN included, gets the
    // position-independent wording, and elf must hold at least 18 bytes.
    uint16_t type;
    memcpy(&type, elf.data() + 16, sizeof type);
    return type == ET_EXEC ? "ELF executable for x86-64" : "ELF executable (position-independent) for x86-64";
}

// One line of list's plain table as ListTable lays it out; stamp is the time text exactly as list
// prints it, in UTC with a trailing Z.
struct ListRow {
    std::string kind;
    uint64_t offset;
    uint64_t size;
    std::string stamp;
    std::string name;
};

// list's table: a header line, then one line per entry, each column as wide
// as its widest cell, numbers to the right, two blanks between columns.
std::string ListTable(const std::vector<ListRow> &rows)
{
    // Row 0 is the heading and counts toward the widths, so "offset" makes that column at least 6
    // wide and "size" at least 4. With "0x12345678" among the kinds the first column is 10 wide,
    // so "kind" gets 6 blanks and then the 2 between columns.
    std::vector<std::vector<std::string>> cells = {{"kind", "offset", "size", "time stamp", "name"}};
    for (const ListRow &r : rows)
        cells.push_back({r.kind, std::to_string(r.offset), std::to_string(r.size), r.stamp, r.name});
    // Only the first four columns are measured: the name comes last and is never padded, so no
    // line ends in blanks.
    size_t width[4] = {};
    for (const auto &line : cells)
        for (size_t c = 0; c < 4; c++)
            width[c] = std::max(width[c], line[c].size());
    std::string table;
    for (const auto &line : cells) {
        for (size_t c = 0; c < 4; c++) {
            const std::string pad(width[c] - line[c].size(), ' ');
            // Columns 1 and 2, offset and size, are right-aligned by padding in front; the text
            // columns are padded behind.
            table += (c == 1 || c == 2 ? pad + line[c] : line[c] + pad) + "  ";
        }
        table += line[4] + "\n";
    }
    return table;
}

// Every test here runs on this fixture: a scratch directory per test, with work_ inside it as
// bavupack's working directory and the home of every file a test writes or reads by name.
class BavupackTest : public ::testing::Test {
public:
    void SetUp() override
    {
        // A fatal failure in SetUp keeps gtest from running the test body, so no test runs without
        // its work_ directory.
        base_ = scratch_.Dir();
        ASSERT_FALSE(base_.empty());
        work_ = base_ + "/work";
        // mkdir fails if work_ already exists, which would stop the test; mode 0700 keeps it to
        // the user running the tests.
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
    }

    // Test files live in work_; the captured streams beside it, so that a
    // listing of work_ shows only what the test and the packer made.
    std::string Path(const std::string &name) const { return work_ + "/" + name; }

    void Write(const std::string &name, const std::string &content) const
    {
        // "wbe" opens for binary writing, and e asks glibc for O_CLOEXEC, so the descriptor is not
        // inherited by a bavupack child. An ASSERT here returns from Write only: the caller goes
        // on, with the failure recorded.
        FILE *f = fopen(Path(name).c_str(), "wbe");
        ASSERT_NE(f, nullptr) << name;
        ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
        ASSERT_EQ(fclose(f), 0);
    }
    // Callers compare Read of a file that may not exist with "", as ExtractLogsOnlyWhereAsked does
    // for a log never written, so a missing file reads as empty.
    std::string Read(const std::string &name) const { return bavutest::ReadWholeFile(Path(name)); }
    // directory_iterator leaves out "." and "..", and the names are sorted, so two listings
    // compare as vectors; tests take one before a refused create and one after, to show that no
    // output or temporary file was left.
    std::vector<std::string> Names() const
    {
        std::vector<std::string> names;
        for (const auto &e : std::filesystem::directory_iterator(work_))
            names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    // libarchive's write callback: client is the std::string handed to archive_write_open, each
    // block goes onto its end, and returning the full size tells libarchive that all of it was
    // written.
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
        // Only a record whose name field holds exactly this name is rewritten below, so no member
        // of a test may carry it as its real name.
        const std::string standIn = "empty-name-stand-in";
        std::string tar;
        struct archive *a = archive_write_new();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(archive_write_set_format_ustar(a), ARCHIVE_OK);
        // A last block of 1 byte stops libarchive padding the tar out to its default 10240-byte
        // block, so the archive ends at its end-of-archive records.
        ASSERT_EQ(archive_write_set_bytes_in_last_block(a, 1), ARCHIVE_OK);
        ASSERT_EQ(archive_write_open(a, &tar, nullptr, Append, nullptr), ARCHIVE_OK);
        for (const Member &m : members) {
            struct archive_entry *e = archive_entry_new();
            archive_entry_set_pathname(e, m.name.empty() ? standIn.c_str() : m.name.c_str());
            archive_entry_set_filetype(e, m.fileType);
            archive_entry_set_perm(e, m.perm);
            archive_entry_set_uid(e, m.uid);
            archive_entry_set_gid(e, m.gid);
            // Data is written only for a regular file that is not a hard link; every other member,
            // symbolic links and directories included, gets size 0 and no archive_write_data call.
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

        // Checks the start of every 512-byte record for the name with its terminating NUL, so only
        // that exact name field matches, not a longer name that begins alike.
        for (size_t at = 0; at + 512 <= tar.size(); at += 512) {
            if (tar.compare(at, standIn.size() + 1, standIn.c_str(), standIn.size() + 1) != 0)
                continue;
            // Bytes 0 to 99 are the ustar name field; while the 512 bytes are summed, the checksum
            // field at 148 to 155 must count as eight blanks.
            tar.replace(at, 100, std::string(100, '\0'));
            tar.replace(at + 148, 8, std::string(8, ' '));
            unsigned sum = 0;
            for (size_t i = 0; i < 512; i++)
                sum += static_cast<unsigned char>(tar[at + i]);
            char field[8];
            // The sum goes out as six octal digits and a NUL; only 7 bytes are replaced, so byte
            // 155 keeps its blank, the usual form of a ustar checksum field.
            snprintf(field, sizeof field, "%06o", sum);
            tar.replace(at + 148, 7, field, 7);
        }
        // Without gzip the plain ustar bytes become the file, the case verify and create report as
        // a tar archive that is not gzip-compressed.
        if (!gzip) {
            Write(name, tar);
            return;
        }
        std::string packed;
        a = archive_write_new();
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(archive_write_add_filter_gzip(a), ARCHIVE_OK);
        // The raw format with the gzip filter writes the single entry's bytes as one gzip stream
        // with no tar framing of its own: the archive built above, compressed. The "tar" pathname
        // and size only satisfy archive_write_header.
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
        // argv[0] is BAVUPACK_PATH and args follow unchanged, with no shell between them, so no
        // quoting is needed; the child starts in work_, and base_ is given to RunCapturing as the
        // place for the captured streams.
        std::vector<std::string> argv = {BAVUPACK_PATH};
        argv.insert(argv.end(), args.begin(), args.end());
        return bavutest::RunCapturing(argv, env, work_, base_);
    }

    // Owns the scratch directory for the whole test; base_ and work_ are set from it in SetUp, not
    // at construction.
    bavutest::ScratchDir scratch_{"bavupack_test"};
    std::string base_;
    std::string work_;
};

// Every entry kind, from a 1-byte entry to one of 50 MiB, through create,
// list, verify and extract, and the digest entry that create adds: its text
// is worked out here from the input files and must come back out whole.
TEST_F(BavupackTest, RoundTrip)
{
    // Both archives hold the two members verify requires; the libs6 one adds a third, which the
    // checks accept, so an archive may carry more libraries than the two it must.
    WriteTar("bavulibs.tar.gz", {{"libpng.so.3.1.2.8", "png library"}, {"libqt-mt.so.3.3.4", "qt library"}});
    WriteTar("bavulibs6.tar.gz", {{"libpng.so.2.1.0.18", "old png"},
                                  {"libpng.so.3.1.2.8", "png library"},
                                  {"libqt-mt.so.3.3.4", "qt library"}});
    // /bin/true is a real host program, so verify's summary of it depends on how the host built
    // it; HostElfSummary derives the expected text from its header instead of fixing one.
    const std::string installer = bavutest::ReadWholeFile("/bin/true");
    ASSERT_FALSE(installer.empty());
    Write("installapp", installer);
    // Not this test's own program: the header records it builds for the
    // digest type are constants in its code, and create rightly refuses
    // an entry holding what the search takes for a header of a later one.
    std::string big = bavutest::ReadWholeFile("/bin/ls");
    ASSERT_FALSE(big.empty());
    const std::string bigSummary = HostElfSummary(big);
    // 50 << 20 is 52428800: /bin/ls with zero bytes behind it up to 50 MiB, the largest entry.
    // bigSummary is taken before the resize, and the resize only appends, so the header it read
    // stays as it was.
    big.resize(50 << 20, '\0');
    Write("installapp6", big);
    Write("one", "1");

    // A stray header record of a type that no entry has, as an image could
    // hold among its data: list must not take it for the payload's start.
    std::string image = Image(20000, ELFCLASS64, EM_X86_64);
    // The 152-byte record replaces bytes 5000 to 5151, so the image stays 20000 bytes long;
    // 0x99999999 is a type that no item carries.
    image.replace(5000, 152, HeaderBytes(0x99999999, 7, "stray"));

    // file is read from disk; name is what the header stores and extract writes; kind is the JSON
    // kind; typeArg is what create, list's table and extract use. For the unknown type they
    // differ: "unknown" in JSON, "0x12345678" as typeArg.
    struct Item {
        std::string file;
        uint32_t type;
        const char *kind;
        std::string name;
        std::string typeArg;
    };
    std::vector<Item> items = {
        {"bavulibs.tar.gz", TYPE_LIBS5, "libs5", "bavulibs.tar.gz", "libs5"},
        {"bavulibs6.tar.gz", TYPE_LIBS6, "libs6", "bavulibs6.tar.gz", "libs6"},
        {"installapp", TYPE_EXE5, "exe5", "installapp", "exe5"},
        {"installapp6", TYPE_EXE6, "exe6", "installapp6", "exe6"},
        {"one", 0x12345678, "unknown", "blob", "0x12345678"},
    };
    // packed holds the five entries in create's argument order without the digest entry;
    // DigestText of it is the text create must store, saved as SHA256SUMS so that extract's copy
    // can be compared with it.
    std::vector<DigestedEntry> packed;
    for (const Item &it : items)
        packed.push_back({it.type, it.name, Read(it.file)});
    Write("SHA256SUMS", DigestText(packed));
    // The digest entry comes first, right behind the image.
    items.insert(items.begin(), {"SHA256SUMS", TYPE_DIGEST, "digest", "SHA256SUMS", "digest"});
    // With the digest entry put first, items, sums, sizes and offsets share one index, 0 for the
    // digest entry and 1 to 5 for the entries; its own SHA-256 is taken too, since verify reports
    // it as sha256_computed though no line lists it.
    std::vector<std::string> sums = {Sha256Hex(Read("SHA256SUMS"))};
    for (const DigestedEntry &e : packed)
        sums.push_back(Sha256Hex(e.data));
    // Grow the image until no header comes near a chunk's end, so that the
    // layout needs no padding and the offsets below are plain sums.
    std::vector<uint64_t> sizes;
    for (const Item &it : items)
        sizes.push_back(Read(it.file).size());
    std::vector<uint64_t> offsets;
    // Each header's offset is the image's size plus every earlier entry's 152 header bytes and
    // data. A header starting more than 4084 bytes into its 4096-byte chunk, say at 4090, sends
    // the loop round again with one more "z" on the image; once all fit, create adds no padding
    // and these offsets are exact.
    for (;;) {
        offsets.clear();
        uint64_t at = image.size();
        bool clear = true;
        for (uint64_t size : sizes) {
            offsets.push_back(at);
            clear = clear && at % 4096 <= 4096 - 12;
            at += 152 + size;
        }
        if (clear)
            break;
        image += 'z';
    }
    Write("image", image);

    Result r = Run({"create", "-o", "launcher", "--launcher", "image", "--libs5", "bavulibs.tar.gz", "--libs6",
                    "bavulibs6.tar.gz", "--exe5", "installapp", "--exe6", "installapp6", "--entry",
                    "0x12345678=one:blob"},
                   {"SOURCE_DATE_EPOCH=1700000000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // create puts the image at the front of its output unchanged, byte for byte.
    EXPECT_EQ(Read("launcher").substr(0, image.size()), image);

    r = Run({"list", "launcher"});
    std::vector<ListRow> table;
    // Every stamp is the SOURCE_DATE_EPOCH given to create, 1700000000, shown in UTC; each row's
    // kind column is typeArg, so the unknown type reads "0x12345678" there.
    for (size_t i = 0; i < items.size(); i++)
        table.push_back({items[i].typeArg, offsets[i], sizes[i], "2023-11-14T22:13:20Z", items[i].name});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, ImageLine(image) + ListTable(table));
    EXPECT_EQ(r.err, "");

    r = Run({"verify", "launcher"});
    const std::string members = "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4";
    // One summary per item in items' order: the digest entry's, the two archives' member lists,
    // the two installers' from their own headers, and the unknown type's, which verify does not
    // examine.
    const std::string summaries[] = {"SHA-256 list of 5 entries", members, members, HostElfSummary(installer),
                                     bigSummary, "unknown type, not checked"};
    std::string want;
    for (size_t i = 0; i < items.size(); i++)
        want += "entry at offset " + std::to_string(offsets[i]) + " (" + items[i].typeArg + " \"" + items[i].name +
                "\"): " + summaries[i] + "\n";
    EXPECT_EQ(r.exitCode, 0);
    // Exit 0 with verdict warn: the one warning is that the image is not shipped, written to
    // standard error by NotShipped, and no entry has a problem.
    EXPECT_EQ(r.out, ImageLine(image) + want + VerdictLine(0, 1));
    EXPECT_EQ(r.err, NotShipped("launcher"));

    // The JSON documents, field by field against what was packed.
    for (const char *command : {"list", "verify"}) {
        SCOPED_TRACE(command);
        const bool verify = strcmp(command, "verify") == 0;
        // Both documents carry the image and entry fields checked first; verify adds
        // sha256_computed, sha256_match, found, problems and verdict to each entry and its own
        // top-level counts, while list's entries keep exactly 9 keys.
        r = Run({command, "--json", "launcher"});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.err, "");
        const Json doc = ParseJson(r.out);
        EXPECT_EQ(doc.value("file", ""), "launcher");
        EXPECT_EQ(doc["format_version"], 1);
        EXPECT_EQ(doc["image"]["size"], image.size());
        EXPECT_EQ(doc["image"]["sha256"], Sha256Hex(image));
        EXPECT_EQ(doc["image"]["machine"], "x86-64 (64-bit)");
        EXPECT_EQ(doc["image"]["launcher"], true);
        EXPECT_EQ(doc["image"]["shipped"], nullptr);
        ASSERT_TRUE(doc["entries"].is_array());
        ASSERT_EQ(doc["entries"].size(), items.size());
        for (size_t i = 0; i < items.size(); i++) {
            SCOPED_TRACE(items[i].name);
            const Json &e = doc["entries"][i];
            EXPECT_EQ(e["kind"], items[i].kind);
            char hex[16];
            snprintf(hex, sizeof hex, "0x%08" PRIx32, items[i].type);
            EXPECT_EQ(e["type"], hex);
            EXPECT_EQ(e["type_number"], items[i].type);
            EXPECT_EQ(e["name"], items[i].name);
            EXPECT_EQ(e["offset"], offsets[i]);
            EXPECT_EQ(e["size"], sizes[i]);
            EXPECT_EQ(e["time_stamp"], 1700000000u);
            EXPECT_EQ(e["time_stamp_utc"], "2023-11-14T22:13:20Z");
            // The digest entry has no line among the entries'.
            const bool listed = items[i].type != TYPE_DIGEST;
            // sha256 is the digest the list holds for the entry; the list has no line for the
            // digest entry itself, so its sha256 is null, and so is its sha256_match in verify's
            // document.
            EXPECT_EQ(e["sha256"], listed ? Json(sums[i]) : Json(nullptr));
            if (verify) {
                EXPECT_EQ(e["sha256_computed"], sums[i]);
                EXPECT_EQ(e["sha256_match"], listed ? Json(true) : Json(nullptr));
                EXPECT_EQ(e["found"], summaries[i]);
                EXPECT_EQ(e["problems"], Json::array());
                // An entry of unknown type is hashed and held to its line but not examined, so its
                // verdict is "unchecked" where the others read "pass".
                EXPECT_EQ(e["verdict"], items[i].type == 0x12345678 ? "unchecked" : "pass");
            } else {
                EXPECT_EQ(e.size(), 9u) << e.dump();
            }
        }
        if (verify) {
            EXPECT_EQ(doc["missing"], Json::array());
            EXPECT_EQ(doc["errors"], 0);
            EXPECT_EQ(doc["warnings"], 1);
            EXPECT_EQ(doc["verdict"], "warn");
        } else {
            EXPECT_EQ(doc["digest_error"], nullptr);
            // list's document has 5 keys, file, format_version, image, entries and digest_error,
            // which stays null while the digest entry reads.
            EXPECT_EQ(doc.size(), 5u) << doc.dump();
        }
    }

    ASSERT_EQ(mkdir(Path("x").c_str(), 0700), 0);
    // extract takes typeArg as the type, "digest" and a raw number included, prints the path it
    // wrote on standard output and stores the entry under its header's name: the unknown type
    // comes out as x/blob, from the file one.
    for (const Item &it : items) {
        SCOPED_TRACE(it.typeArg);
        r = Run({"extract", "launcher", it.typeArg, "x"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "x/" + it.name + "\n");
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(Read("x/" + it.name) == Read(it.file)) << "extracted data differs";
    }
}

// Zero bytes after the image move a header that would straddle a chunk
// boundary to where the launcher finds it, and keep every later one clear,
// the digest entry's header (first, right behind the image) included.
TEST_F(BavupackTest, PaddingMakesStraddlingHeadersFindable)
{
    // With digest true, offsets holds one value more than sizes, the digest entry's coming first;
    // every time stamp in these rows is 0.
    const struct {
        const char *name;
        size_t imageSize;
        std::vector<size_t> sizes;
        bool digest;
        std::vector<uint64_t> offsets; // the digest entry's, then the entries'
    } rows[] = {
        {"the digest entry's signature in the last 3 bytes", 4093, {1000}, true, {4096, 4423}},
        {"the digest entry's signature in the last byte", 4095, {1000}, true, {4096, 4423}},
        // Unpadded, the entry behind the digest entry would start at 4094.
        {"the first entry's signature in the last 2 bytes", 3767, {1000}, true, {3769, 4096}},
        {"a later signature in the last 2 bytes", 200, {3329, 500}, true, {202, 615, 4096}},
        {"completion read one byte short", 4085, {10}, false, {4086}},
        // The entry behind the digest entry holds the bytes that read needs.
        {"the digest entry's completion read completed by what follows it", 4085, {10}, true, {4085, 4410}},
    };
    // Types the packer checks nothing of: the rows are about the layout.
    const char *kinds[] = {"0x11111111", "0x22222222"};
    // In the first row a 4093-byte image gets three zero bytes, so the digest entry starts at
    // 4096; its 175 bytes of text for one entry of 1000 bytes put that entry at 4096 + 152 + 175 =
    // 4423, and the file ends at 4423 + 152 + 1000.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        const std::string image = Image(row.imageSize);
        Write("image", image);
        // --replace because every row writes the same out; --no-digest goes in only for the row
        // whose offsets have no digest entry.
        std::vector<std::string> args = {"create", "--replace", "-o", "out", "--launcher", "image"};
        if (!row.digest)
            args.push_back("--no-digest");
        std::vector<DigestedEntry> packed;
        for (size_t i = 0; i < row.sizes.size(); i++) {
            std::string file = "data" + std::to_string(i);
            Write(file, std::string(row.sizes[i], static_cast<char>('A' + i)));
            args.push_back("--entry");
            args.push_back(std::string(kinds[i]) + "=" + file);
            // No :NAME is given, so each entry stores its file name; packed mirrors the --entry
            // arguments in order with the types kinds[] names, and its DigestText is the list
            // create must write.
            packed.push_back({i == 0 ? 0x11111111u : 0x22222222u, file, Read(file)});
        }
        const std::string digest = row.digest ? DigestText(packed) : "";
        Result r = Run(args, {"SOURCE_DATE_EPOCH=0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const std::string out = Read("out");
        // The image comes first, unchanged, and every byte from its end to the first header is
        // zero: padding behind the image is all that create adds.
        EXPECT_EQ(out.substr(0, row.imageSize), image);
        EXPECT_EQ(out.substr(row.imageSize, row.offsets[0] - row.imageSize),
                  std::string(row.offsets[0] - row.imageSize, '\0'));
        const size_t first = row.digest ? 1 : 0; // the entries' offsets, behind the digest entry's
        ASSERT_EQ(row.offsets.size(), row.sizes.size() + first);
        // The file ends right after the last entry's data, so past the first header create placed
        // nothing but what offsets records.
        EXPECT_EQ(out.size(), row.offsets.back() + 152 + row.sizes.back());
        r = Run({"list", "out"});
        std::vector<ListRow> table;
        if (row.digest)
            table.push_back({"digest", row.offsets[0], digest.size(), "1970-01-01T00:00:00Z", "SHA256SUMS"});
        for (size_t i = 0; i < row.sizes.size(); i++)
            table.push_back(
                {kinds[i], row.offsets[first + i], row.sizes[i], "1970-01-01T00:00:00Z", "data" + std::to_string(i)});
        // list must show the padded offsets, not plain sums from the image's end; the digest row's
        // size is the worked-out list text's length.
        EXPECT_EQ(r.out, ImageLine(image) + ListTable(table));

        // The launcher's way out, which reads the digest entry first and
        // checks the entry against it.
        const std::string last = "data" + std::to_string(row.sizes.size() - 1);
        // x is emptied and made anew each row, so a file left by an earlier row cannot pass for
        // this row's output.
        std::filesystem::remove_all(Path("x"));
        std::filesystem::create_directory(Path("x"));
        // The last entry lies furthest into the file, behind every earlier header, the digest
        // entry's included, so extracting it covers the whole layout.
        r = Run({"extract", "out", kinds[row.sizes.size() - 1], "x"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "x/" + last + "\n");
        EXPECT_EQ(Read("x/" + last), Read(last));
        if (row.digest) {
            r = Run({"extract", "out", "digest", "x"});
            EXPECT_EQ(r.exitCode, 0) << r.err;
            EXPECT_EQ(Read("x/SHA256SUMS"), digest);
        }
    }
}

// A launcher cut short, as a stopped download leaves it: the digest entry
// at its front says how long it should be, so verify and list report it as
// cut, with both lengths, wherever the cut lies; cut right at an entry's
// end, the entries still run to the end, and verify reports the cut on the
// digest entry (and the installer the cut took as missing).
TEST_F(BavupackTest, VerifyAndListReportACutFileAsCut)
{
    // No SOURCE_DATE_EPOCH is given below: the stamps are the time of the run, which none of the
    // rows' messages show.
    Write("image", Image(3000));
    Write("archive.tgz", FromHex(kFixedArchiveHex));
    std::string installer = I386Executable();
    installer.resize(5000, 'b');
    Write("installapp", installer);
    ASSERT_EQ(Run({"create", "-o", "whole", "--launcher", "image", "--libs6", "archive.tgz", "--exe6", "installapp"})
                  .exitCode,
              0);
    const std::string whole = Read("whole");
    // size is the whole file's length in decimal as the messages print it: 8867 = 3000 + 152 + 272
    // + 152 + 139 + 152 + 5000, three headers and their data right behind the image.
    const std::string size = std::to_string(whole.size());
    // The image, 3000 bytes, then no padding: the list at 3000, its 272
    // bytes, then the archive's header at 3424 (its 139 bytes at 3576) and
    // the installer's at 3715 (its 5000 bytes at 3867).
    ASSERT_EQ(whole.size(), 8867u);
    const struct {
        const char *name;
        size_t cut;
        bool atEntryEnd;
        std::string err; // verify's first line on standard error behind the image's
    } rows[] = {
        {"in the archive's data", 3650, false, "cut short: 3650 of " + size + " bytes"},
        {"in the installer's header", 3738, false, "cut short: 3738 of " + size + " bytes"},
        {"in the installer's data", 6000, false, "cut short: 6000 of " + size + " bytes"},
        {"in the list's text", 3200, false, "cut short: 48 of 272 bytes of the digest entry"},
        {"right after the archive", 3715, true,
         "entry at offset 3000 (digest \"SHA256SUMS\"): the file is cut short: 3715 of " + size +
             " bytes; the launcher extracts no entry of this file"},
    };
    // The cut at 3200 lies in the list, 3200 − 3000 − 152 = 48 of its 272 bytes, so that report
    // counts in the digest entry's bytes rather than the file's; 3738 lies 23 bytes into the
    // installer's header at 3715.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // Each row keeps the first cut bytes of the whole file; 3715 is exactly where the
        // installer's header would begin, so every entry before it is whole.
        Write("cut", whole.substr(0, row.cut));
        Result r = Run({"verify", "cut"});
        EXPECT_EQ(r.exitCode, 1);
        // Cut inside an entry, the file is told as cut and nothing more;
        // cut at an entry's end, it is checked as far as it goes, the image
        // first (a stand-in, not one of the images this packer ships).
        const std::string image = row.atEntryEnd ? NotShipped("cut") : "";
        // The comparison runs to the first line feed at or after image.size(): with no image
        // warning that is verify's first line, and with it the warning line and the line behind
        // it.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n', image.size())), image + "bavupack: cut: " + row.err);
        if (row.atEntryEnd) {
            EXPECT_EQ(r.out.rfind(ImageLine(Read("image")), 0), 0u) << r.out;
            // Beyond its first lines the report is checked only by its verdict, the last line of
            // standard output.
            EXPECT_EQ(LastLogLine(r.out), "verdict: fail (3 errors, 2 warnings)");
            continue; // list shows the entries that are there
        }
        // Cut inside an entry, verify writes nothing but its verdict, one error, and list fails as
        // well, exit 1 with the very message verify gave.
        EXPECT_EQ(r.out, VerdictLine(1, 0));
        r = Run({"list", "cut"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, "bavupack: cut: " + row.err + "\n");
    }
}

// The digest entry comes first, so a header of its type in an entry's
// data (an installer that is itself a packed launcher) is never the one
// the launcher reads: create packs it, and verify holds the entries to the
// list at the front. Without the digest entry the same file is refused,
// as the launcher would take that header, at the file's end, for the list.
TEST_F(BavupackTest, DigestHeaderInAnEntryIsNotTheList)
{
    // 1000 bytes of image; create with a digest entry puts that entry first, so the digest header
    // planted in the installer comes later in the file.
    Write("image", Image(1000));
    // The installer is an i386 header and "code", then a whole digest-type entry of 3 bytes; with
    // --no-digest it would be the file's last 155 bytes.
    Write("installapp", I386Executable() + HeaderBytes(TYPE_DIGEST, 3, "fake") + "abc");
    Result r = Run({"create", "-o", "out", "--launcher", "image", "--exe5", "installapp"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Only exe5 is packed: exe6 is allowed to be missing and the absent library archives bring
    // warnings only, so verify exits 0.
    r = Run({"verify", "--allow-missing", "exe6", "out"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // No line of standard error mentions a digest: the planted header draws no complaint, and the
    // list verify finds is the one create wrote, listing the single installer.
    EXPECT_EQ(r.err.find("digest"), std::string::npos) << r.err;
    EXPECT_NE(r.out.find("(digest \"SHA256SUMS\"): SHA-256 list of 1 entry"), std::string::npos) << r.out;
    // Without a digest entry of its own the file would end in the planted one, so create refuses
    // with exit 1 and says why.
    r = Run({"create", "--no-digest", "-o", "out2", "--launcher", "image", "--exe5", "installapp"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("which the launcher would take for this file's list"), std::string::npos) << r.err;
}

// --entry arguments for 17 entries of types 1 to 17, all of file a.
std::vector<std::string> SeventeenEntries()
{
    // Types 1 to 17 go as decimal numbers, each stored from file a as a1 to a17, so names and
    // types all differ and only the count, one past 16, is at fault.
    std::vector<std::string> args;
    for (int type = 1; type <= 17; type++) {
        args.push_back("--entry");
        args.push_back(std::to_string(type) + "=a:a" + std::to_string(type));
    }
    return args;
}

// A payload in which the launcher would not find an entry where it was
// written, the digest entry included, or one that the digest entry cannot
// describe, is refused, and nothing is left in the directory.
TEST_F(BavupackTest, CreateRefusesWhatTheLauncherCannotFind)
{
    // 128 bytes, one past the 127 that fit a header's name field.
    const std::string longName(128, 'n');
    const struct {
        const char *name;
        std::function<void(BavupackTest *)> files;
        std::vector<std::string> entryArgs;
        std::string err;
    } rows[] = {
        {"earlier data holds a header of a later type",
         [](BavupackTest *t) {
             // The archive's data starts with a whole exe5 header, so the exe5 entry written after
             // it is not the one a search from the start finds; 1560 is where a.tgz's data begins,
             // past the image, the digest entry and the libs5 header.
             t->Write("image", std::string(1000, 'I'));
             t->Write("a.tgz", HeaderBytes(TYPE_EXE5, 3, "fake") + "abc");
             t->Write("exe", "EXE");
         },
         {"--libs5", "a.tgz", "--exe5", "exe"},
         "bavupack: entry 2 (exe5 exe): the launcher's search would find a header of its type at offset 1560 "
         "first, in the data of entry 1 (libs5 a.tgz)\n"},
        {"the image holds a header",
         [](BavupackTest *t) {
             // A libs6 header at byte 10 of an image of 10 + 152 + 838 = 1000 bytes, so the real
             // libs6 entry behind the image is never the first of its type.
             t->Write("image", std::string(10, 'I') + HeaderBytes(TYPE_LIBS6, 0, "x") + std::string(838, 'I'));
             t->Write("a.tgz", "archive");
         },
         {"--libs6", "a.tgz"},
         "bavupack: entry 1 (libs6 a.tgz): the launcher's search would find a header of its type at offset 10 "
         "first, in the image\n"},
        {"a type given twice",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
             t->Write("b", "B");
         },
         {"--exe5", "a", "--entry", "exe5=b"},
         "bavupack: entry 2 (exe5 b): the same type as entry 1 (exe5 a); the launcher finds only the first entry "
         "of a type\n"},
        {"an entry of the digest type",
         [](BavupackTest *t) {
             // Even under the name create gives its own digest entry, an entry of that type may
             // not be given on the command line.
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--exe5", "a", "--entry", "digest=a:SHA256SUMS"},
         "bavupack: entry 2 (digest a): the digest entry's type, which create writes itself\n"},
        {"a line feed in a stored name",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--entry", "exe5=a:install\napp"},
         "bavupack: entry 1 (exe5 a): a line feed in the entry name, which a line of the digest entry cannot hold\n"},
        {"more entries than a digest entry names",
         [](BavupackTest *t) {
             // Every entry is the one-byte file a; the message names only the count, not any
             // single entry.
             t->Write("image", "image");
             t->Write("a", "A");
         },
         SeventeenEntries(),
         "bavupack: 17 entries; a digest entry names at most 16 (--no-digest leaves it out)\n"},
        {"a missing entry file", [](BavupackTest *t) { t->Write("image", "image"); }, {"--libs5", "nothing"},
         "bavupack: nothing: No such file or directory\n"},
        {"a directory as entry",
         [](BavupackTest *t) {
             t->Write("image", "image");
             // A directory is refused by the name the option gave, like a missing file, with no
             // entry number in front.
             ASSERT_EQ(mkdir(t->Path("dir").c_str(), 0700), 0);
         },
         {"--exe6", "dir"}, "bavupack: dir: not a regular file\n"},
        {"a stored name with a slash",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--entry", "libs5=a:sub/x"}, "bavupack: entry 1 (libs5 a): the entry name \"sub/x\" holds a \"/\"\n"},
        {"a stored name of 128 bytes",
         [](BavupackTest *t) {
             t->Write("image", "image");
             t->Write("a", "A");
         },
         {"--entry", "libs5=a:" + longName},
         "bavupack: entry 1 (libs5 a): the entry name \"" + longName +
             "\" is 128 bytes long; at most 127 fit the header\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // work_ is removed and made anew for each row, so one row's files cannot reach the next;
        // the ASSERT stops the test if the directory cannot be made.
        std::filesystem::remove_all(work_);
        ASSERT_EQ(mkdir(work_.c_str(), 0700), 0);
        row.files(this);
        // Taken after the row's own files exist: a refused create must leave exactly these names,
        // with no output and no temporary file.
        const std::vector<std::string> before = Names();

        std::vector<std::string> args = {"create", "-o", "out", "--launcher", "image"};
        args.insert(args.end(), row.entryArgs.begin(), row.entryArgs.end());
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        // Each refusal is one line on standard error with no help hint, since these are not usage
        // errors, and nothing on standard output.
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(Names(), before);
    }
}

TEST_F(BavupackTest, SourceDateEpochGivesEqualFiles)
{
    // 3000 bytes of image, so the first header starts at 3000, where stampOf looks.
    Write("image", Image(3000));
    Write("a", "archive data");
    Write("b", "installer");
    const std::vector<std::string> entries = {"--launcher", "image", "--entry", "0x11111111=a", "--entry",
                                              "0x22222222=b"};
    auto create = [&](const std::string &out, const std::vector<std::string> &env) {
        std::vector<std::string> args = {"create", "-o", out};
        args.insert(args.end(), entries.begin(), entries.end());
        return Run(args, env);
    };
    // The first header follows the 3000-byte image; its time stamp is the 4 bytes at 20 into it,
    // read in host byte order. A file shorter than 3024 bytes gives 0, which no expectation below
    // accepts.
    auto stampOf = [&](const std::string &out) {
        std::string bytes = Read(out);
        uint32_t stamp = 0;
        if (bytes.size() >= 3000 + 24)
            memcpy(&stamp, bytes.data() + 3000 + 20, sizeof stamp);
        return stamp;
    };

    ASSERT_EQ(create("one", {"SOURCE_DATE_EPOCH=1234567890"}).exitCode, 0);
    // A second passes between the two runs, yet the files must be equal: every stamp comes from
    // SOURCE_DATE_EPOCH, none from the clock.
    sleep(1);
    ASSERT_EQ(create("two", {"SOURCE_DATE_EPOCH=1234567890"}).exitCode, 0);
    EXPECT_EQ(Read("one"), Read("two"));
    EXPECT_EQ(stampOf("one"), 1234567890u);

    // Without the variable the stamp is the clock's: no earlier than the time read before the run
    // and no later than the one read after, both cut to 32 bits like the stamp.
    const uint32_t before = static_cast<uint32_t>(time(nullptr));
    ASSERT_EQ(create("now", {}).exitCode, 0);
    const uint32_t after = static_cast<uint32_t>(time(nullptr));
    EXPECT_GE(stampOf("now"), before);
    EXPECT_LE(stampOf("now"), after);

    // A value that is not a number is a usage error, exit 2 with the message and kTry, and no file
    // "bad" is made.
    Result r = create("bad", {"SOURCE_DATE_EPOCH=yesterday"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "bavupack: SOURCE_DATE_EPOCH is not a time stamp: 'yesterday'\n" + kTry);
    // Only the inputs and the three good outputs remain; the refused run wrote nothing.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "b", "image", "now", "one", "two"}));
}

// Each row: a payload of one library archive and one installer, laid out
// as create lays it out (create refuses some of these archives); verify
// must report exactly what is wrong with it.
TEST_F(BavupackTest, VerifyReportsEveryProblem)
{
    // The two members verify requires, regular files owned by root with mode 0755, as Member's
    // defaults make them.
    const std::vector<Member> good = {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}};
    const struct {
        const char *name;
        std::vector<Member> members;
        bool gzip;
        std::string installer;
        int exitCode;
        // With @1 and @2 standing for the two entries' offsets.
        std::string out;
        std::string err;
    } rows[] = {
        {"sound, i386 installer", good, true, I386Executable(), 0,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n"
         "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         ""},
        {"archive lacks a member", {{"libpng.so.3.1.2.8", "png"}}, true, I386Executable(), 1,
         "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive lacks member "
         "libqt-mt.so.3.3.4\n"},
        {"members under ./", {{"./libpng.so.3.1.2.8", "png"}, {"./libqt-mt.so.3.3.4", "qt"}}, true,
         I386Executable(), 1, "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive member ./libpng.so.3.1.2.8 "
         "has a \"/\" in its name, not a plain file name\n"
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive member ./libqt-mt.so.3.3.4 "
         "has a \"/\" in its name, not a plain file name\n"
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive holds ./libpng.so.3.1.2.8, "
         "not the top-level member libpng.so.3.1.2.8\n"
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive holds ./libqt-mt.so.3.3.4, "
         "not the top-level member libqt-mt.so.3.3.4\n"},
        {"archive not compressed", good, false, I386Executable(), 1,
         "entry at offset @2 (exe5 \"installapp\"): ELF executable for i386\n",
         "bavupack: out: entry at offset @1 (libs5 \"libs.tgz\"): library archive is a tar archive, but not "
         "gzip-compressed\n"},
        // The kernel runs a script from its #! line.
        {"installer is a script", good, true, "#!/bin/sh\nexit 0\n", 0,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n"
         "entry at offset @2 (exe5 \"installapp\"): script for /bin/sh\n",
         ""},
        {"installer is text without #!", good, true, "exit 0\n", 1,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n",
         "bavupack: out: entry at offset @2 (exe5 \"installapp\"): installer is not an ELF file, nor a script that "
         "starts with #!/\n"},
        {"installer is a shared object", good, true, SharedObject(), 1,
         "entry at offset @1 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
         "libqt-mt.so.3.3.4\n",
         "bavupack: out: entry at offset @2 (exe5 \"installapp\"): installer is an ELF shared object for x86-64, "
         "not an executable\n"
         "bavupack: out: entry at offset @2 (exe5 \"installapp\"): installer is an ELF file for x86-64 (64-bit); "
         "the launcher image is for i386 (32-bit)\n"},
    };
    // Each row builds the file by hand, image, two entries and the digest entry last, as Entries
    // lays them out; create would refuse some of these archives, so it is not used.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        WriteTar("libs.tgz", row.members, row.gzip);
        // The installer's header follows the 4096-byte image, the archive's 152-byte header and
        // its data; the ASSERTs check that neither that header nor the digest entry's starts past
        // 4084 in its chunk, where the file would need padding it does not have.
        const uint64_t second = 4096 + 152 + Read("libs.tgz").size();
        ASSERT_LE(second % 4096, 4096u - 12) << "the second header would need padding";
        const uint64_t digestAt = second + 152 + row.installer.size();
        ASSERT_LE(digestAt % 4096, 4096u - 12) << "the digest entry's header would need padding";
        const std::string image = Image(4096);
        Write("out", image + Entries({{TYPE_LIBS5, "libs.tgz", Read("libs.tgz")},
                                      {TYPE_EXE5, "installapp", row.installer}}));

        // Replaces every @1 with 4096 and every @2 with the installer's offset; each loop runs
        // until none is left, since one text holds several.
        auto expand = [&](std::string text) {
            for (size_t at; (at = text.find("@1")) != std::string::npos;)
                text.replace(at, 2, "4096");
            for (size_t at; (at = text.find("@2")) != std::string::npos;)
                text.replace(at, 2, std::to_string(second));
            return text;
        };
        // Generation 6 is left out on purpose here; what that brings is
        // VerifyReportsMissingKinds's subject.
        const std::vector<std::string> allow = {"--allow-missing", "libs6", "--allow-missing", "exe6"};
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), allow.begin(), allow.end());
        args.push_back("out");
        Result r = Run(args);
        // Each problem is one line of standard error, so counting line feeds gives the errors
        // VerdictLine must show; the single warning is always the image's.
        const int rowErrors = static_cast<int>(std::count(row.err.begin(), row.err.end(), '\n'));
        EXPECT_EQ(r.exitCode, row.exitCode);
        // An entry with problems gets no line on standard output, its problems going to standard
        // error instead; behind the entries come the digest entry's line, the two allowed kinds in
        // argument order, then the verdict.
        EXPECT_EQ(r.out, ImageLine(image) + expand(row.out) + DigestFound(digestAt, 2) + AllowedLine("libs6") +
                             AllowedLine("exe6") + VerdictLine(rowErrors, 1));
        EXPECT_EQ(r.err, NotShipped("out") + expand(row.err));

        // The JSON document holds the same problems, entry by entry.
        args.insert(args.begin() + 1, "--json");
        // --json goes right after "verify": the document takes the place of the plain report, and
        // standard error stays empty.
        Result j = Run(args);
        EXPECT_EQ(j.exitCode, row.exitCode);
        EXPECT_EQ(j.err, "");
        const Json doc = ParseJson(j.out);
        const std::string offsets[] = {"4096", std::to_string(second)};
        const std::string labels[] = {"(libs5 \"libs.tgz\")", "(exe5 \"installapp\")"};
        int errors = 0;
        // Three entries, the archive, the installer and the digest entry last, which passes in
        // every row.
        ASSERT_EQ(doc["entries"].size(), 3u);
        EXPECT_EQ(doc["entries"][2]["verdict"], "pass");
        for (size_t i = 0; i < 2; i++) {
            const std::string prefix = "bavupack: out: entry at offset " + offsets[i] + " " + labels[i] + ": ";
            std::vector<std::string> problems;
            const std::string err = expand(row.err);
            // Collects, in order, the text after this entry's offset-and-label prefix up to the
            // line feed; the entry's problems list must hold the same texts, and the sum over both
            // entries is the document's error count.
            for (size_t at = 0; (at = err.find(prefix, at)) != std::string::npos;) {
                size_t end = err.find('\n', at);
                problems.push_back(err.substr(at + prefix.size(), end - at - prefix.size()));
                at = end;
            }
            errors += static_cast<int>(problems.size());
            const Json &e = doc["entries"][i];
            EXPECT_EQ(e["offset"], std::stoull(offsets[i]));
            EXPECT_EQ(e["problems"], Json(problems));
            EXPECT_EQ(e["verdict"], problems.empty() ? "pass" : "fail");
        }
        EXPECT_EQ(doc["errors"], errors);
        EXPECT_EQ(doc["warnings"], 1);
        // A row without problems still ends on warn, for the image.
        EXPECT_EQ(doc["verdict"], row.exitCode == 0 ? "warn" : "fail");
        EXPECT_EQ(doc["missing"], Json::array({Missing("libs6", "allowed"), Missing("exe6", "allowed")}));
    }
}

// Files that create would refuse, built by hand: verify runs the launcher's
// search and names what it finds first.
TEST_F(BavupackTest, VerifyReportsEntriesTheSearchMisses)
{
    // Only the member names reach the expected lines, so a fresh WriteTar archive serves here
    // though its bytes change from run to run.
    WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    const std::string archive = Read("libs.tgz");

    const std::string image = Image(200);
    // Two libs5 entries and no digest entry: the second, at 200 + 152 + archive size, is never
    // found, since the search stops at the first header of its type at 200.
    const std::string twice = image + Entry(TYPE_LIBS5, archive, "a.tgz") +
                              Entry(TYPE_LIBS5, archive, "b.tgz");
    Write("twice", twice);
    // Only libs5 is in the file, so the three other kinds are allowed.
    Result r = Run({"verify", "--allow-missing", "libs6", "--allow-missing", "exe5", "--allow-missing", "exe6", "twice"});
    const std::string second = std::to_string(200 + 152 + archive.size());
    EXPECT_EQ(r.exitCode, 1);
    // The first entry passes; the second's problem and the absent digest entry go to standard
    // error, one error and, with the image's, two warnings.
    EXPECT_EQ(r.out, ImageLine(image) +
                         "entry at offset 200 (libs5 \"a.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 "
                         "libqt-mt.so.3.3.4\n" +
                         AllowedLine("libs6") + AllowedLine("exe5") + AllowedLine("exe6") + VerdictLine(1, 2));
    // No digest entry: its list cannot name one type twice.
    EXPECT_EQ(r.err, NotShipped("twice") + "bavupack: twice: entry at offset " + second +
                         " (libs5 \"b.tgz\"): the launcher's search finds a header of its type at offset 200 "
                         "first, an earlier entry of the same type\n"
                         "bavupack: twice: " + kNoDigest);

    // Two digest entries: the launcher takes the last one from the file's
    // last bytes, so the first is never read; the second is not where a
    // search from the start finds its type first.
    const std::string installer = I386Executable();
    // With the 56-byte installer, firstList = 200 + 152 + 56 = 408; appending once from there
    // copies the digest entry, header and text, to once.size(), the new end of the file.
    const std::string once = image + Entries({{TYPE_EXE5, "installapp", installer}});
    const uint64_t firstList = 200 + 152 + installer.size();
    Write("two lists", once + once.substr(firstList));
    r = Run({"verify", "--allow-missing", "libs5", "--allow-missing", "libs6", "--allow-missing", "exe6", "two lists"});
    EXPECT_EQ(r.exitCode, 1);
    // Two errors, one for each digest entry, and one warning, the image's; the installer itself
    // still gets its line on standard output.
    EXPECT_EQ(r.out, ImageLine(image) + "entry at offset 200 (exe5 \"installapp\"): ELF executable for i386\n" +
                         AllowedLine("libs5") + AllowedLine("libs6") + AllowedLine("exe6") + VerdictLine(2, 1));
    EXPECT_EQ(r.err, NotShipped("two lists") + "bavupack: two lists: entry at offset " + std::to_string(firstList) +
                         " (digest \"SHA256SUMS\"): the launcher never reads this digest entry: it takes the one at "
                         "the file's front, or the last one in the file's last 64 KiB\n"
                         "bavupack: two lists: entry at offset " + std::to_string(once.size()) +
                         " (digest \"SHA256SUMS\"): the launcher's search finds a header of its type at offset " +
                         std::to_string(firstList) + " first, an earlier entry of the same type\n");

    // The stray record's dataSize leads nowhere, so the payload still starts
    // at the real entry.
    std::string strayImage = Image(400);
    // The fake exe5 header at 150 claims 9999 bytes of data, more than the whole file holds, so
    // the payload is not taken to start there; the search for exe5 still meets it first.
    strayImage.replace(150, 152, HeaderBytes(TYPE_EXE5, 9999, "fake"));
    Write("stray", strayImage + Entries({{TYPE_EXE5, "installapp", installer}}));
    r = Run({"verify", "--allow-missing", "libs5", "--allow-missing", "libs6", "--allow-missing", "exe6", "stray"});
    EXPECT_EQ(r.exitCode, 1);
    // The installer fails, so it has no line on standard output, while the digest entry behind it
    // reads and lists one entry.
    EXPECT_EQ(r.out, ImageLine(strayImage) + DigestFound(strayImage.size() + 152 + installer.size(), 1) +
                         AllowedLine("libs5") + AllowedLine("libs6") + AllowedLine("exe6") + VerdictLine(1, 1));
    EXPECT_EQ(r.err, NotShipped("stray") + "bavupack: stray: entry at offset " + std::to_string(strayImage.size()) +
                         " (exe5 \"installapp\"): the launcher's search finds a header of its type at offset 150 "
                         "first, in the image\n");
}

// The table's exact bytes once, with columns of differing widths; other
// tests build it with ListTable.
TEST_F(BavupackTest, ListShowsOneAlignedTable)
{
    // A 200-byte image, so the first header lies at 200 with no padding.
    const std::string image = Image(200);
    Write("image", image);
    // The fixed archive is 139 bytes wherever the test runs, which the size column and every later
    // offset depend on.
    Write("a", FromHex(kFixedArchiveHex));
    std::string installer = I386Executable();
    // Zero bytes bring the installer to 12345 bytes, five digits, the widest size cell.
    installer.resize(12345, '\0');
    Write("installapp6", installer);
    Write("b", "1234567");
    // 31536000 seconds is 365 days of 86400 after the epoch, the stamp of every line; with no
    // padding the offsets are plain sums: 200 + 152 + 346 = 698, 698 + 152 + 139 = 989, 989 + 152
    // + 12345 = 13486.
    Result r = Run({"create", "-o", "out", "--launcher", "image", "--libs5", "a", "--exe6", "installapp6", "--entry",
                    "0x12345678=b:blob"},
                   {"SOURCE_DATE_EPOCH=31536000"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    r = Run({"list", "out"});
    EXPECT_EQ(r.exitCode, 0);
    // The digest entry: three lines of 81, 93 and 82 bytes, and its own
    // line of 90 for those 256.
    EXPECT_EQ(r.out, ImageLine(image) +
                         "kind        offset   size  time stamp            name\n"
                         "digest         200    346  1971-01-01T00:00:00Z  SHA256SUMS\n"
                         "libs5          698    139  1971-01-01T00:00:00Z  a\n"
                         "exe6           989  12345  1971-01-01T00:00:00Z  installapp6\n"
                         "0x12345678   13486      7  1971-01-01T00:00:00Z  blob\n");
    // list has nothing to say on standard error for a sound file, not even the image warning,
    // which only verify gives.
    EXPECT_EQ(r.err, "");
}

// A launcher without one kind passes the search and every entry's check,
// yet fails on every host of that generation: each row leaves out kinds,
// some allowed with --allow-missing, and gets the verdict that brings.
TEST_F(BavupackTest, VerifyReportsMissingKinds)
{
    // The libs5 and libs6 entries share one archive and the exe entries one installer, so the
    // summaries differ only by kind.
    WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    const std::string archive = Read("libs.tgz");
    const std::string installer = I386Executable();
    // In the order entries are laid out; data refers to archive or installer, which outlive every
    // use of the table.
    const struct {
        const char *kind;
        uint32_t type;
        const std::string &data;
        const char *summary;
    } kinds[] = {
        {"libs5", TYPE_LIBS5, archive, "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4"},
        {"libs6", TYPE_LIBS6, archive, "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4"},
        {"exe5", TYPE_EXE5, installer, "ELF executable for i386"},
        {"exe6", TYPE_EXE6, installer, "ELF executable for i386"},
    };
    const struct {
        const char *name;
        std::vector<std::string> absent;
        std::vector<std::string> allowed;
        int exitCode;
        std::vector<std::pair<std::string, std::string>> missing; // kind, severity
        const char *verdict;
    } rows[] = {
        {"every kind", {}, {}, 0, {}, "pass"},
        {"every kind, one allowed to miss", {}, {"exe5"}, 0, {}, "pass"},
        {"no libs5", {"libs5"}, {}, 0, {{"libs5", "warning"}}, "warn"},
        {"no libs6", {"libs6"}, {}, 0, {{"libs6", "warning"}}, "warn"},
        {"no exe5", {"exe5"}, {}, 1, {{"exe5", "error"}}, "fail"},
        {"no exe6", {"exe6"}, {}, 1, {{"exe6", "error"}}, "fail"},
        {"no exe6, allowed", {"exe6"}, {"exe6"}, 0, {{"exe6", "allowed"}}, "pass"},
        {"no libs6, allowed", {"libs6"}, {"libs6"}, 0, {{"libs6", "allowed"}}, "pass"},
        {"no exe5, only exe6 allowed", {"exe5"}, {"exe6"}, 1, {{"exe5", "error"}}, "fail"},
        {"generation 6 only, generation 5 allowed", {"libs5", "exe5"}, {"libs5", "exe5"}, 0,
         {{"libs5", "allowed"}, {"exe5", "allowed"}}, "pass"},
        {"generation 6 only, nothing allowed", {"libs5", "exe5"}, {}, 1, {{"libs5", "warning"}, {"exe5", "error"}},
         "fail"},
        {"installers only", {"libs5", "libs6"}, {}, 0, {{"libs5", "warning"}, {"libs6", "warning"}}, "warn"},
    };
    // A pass needs an image this packer ships; a build without one (the
    // sanitizers') packs a stand-in, whose warning then comes on top.
    const std::string shippedImage = ShippedI386Image();
    // Without a shipped image a 4096-byte Image is packed, and its not-shipped warning adds one to
    // each row's warnings and turns a pass into warn.
    const bool standIn = shippedImage.empty();
    const std::string image = standIn ? Image(4096) : shippedImage;
    const std::string imageLine = standIn ? ImageLine(image) : ShippedI386Line();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::string file = image;
        std::string out;
        std::vector<std::pair<std::string, uint64_t>> present; // kind, offset
        std::vector<DigestedEntry> listed;
        // The file is built by hand: each present kind stored under its kind as name at the
        // current end, then the digest entry listing them, last.
        for (const auto &k : kinds) {
            if (std::find(row.absent.begin(), row.absent.end(), k.kind) != row.absent.end())
                continue;
            // A header may start at most 4084 bytes into its 4096-byte chunk, or the file would
            // need padding it does not get; the shipped image is rounded up to 4096, so the first
            // header lies at a chunk's start.
            ASSERT_LE(file.size() % 4096, 4096u - 12) << "a header would need padding";
            out += "entry at offset " + std::to_string(file.size()) + " (" + k.kind + " \"" + k.kind +
                   "\"): " + k.summary + "\n";
            present.emplace_back(k.kind, file.size());
            file += Entry(k.type, k.data, k.kind);
            listed.push_back({k.type, k.kind, k.data});
        }
        ASSERT_LE(file.size() % 4096, 4096u - 12) << "the digest entry's header would need padding";
        out += DigestFound(file.size(), listed.size());
        present.emplace_back("digest", file.size());
        file += Entry(TYPE_DIGEST, DigestText(listed), kDigestName);
        Write("out", file);
        std::string err = standIn ? NotShipped("out") : "";
        int errors = 0;
        int warnings = standIn ? 1 : 0;
        Json missing = Json::array();
        // Each missing kind is told where its severity puts it: allowed on standard output as an
        // AllowedLine, a warning on standard error, or an error there with the --allow-missing
        // hint; only errors make verify exit 1.
        for (const auto &[kind, severity] : row.missing) {
            missing.push_back(Missing(kind, severity));
            if (severity == "allowed") {
                out += AllowedLine(kind);
            } else if (severity == "warning") {
                err += "bavupack: out: warning: no " + kind + " entry: " + Consequence(kind) + "\n";
                warnings++;
            } else {
                err += "bavupack: out: no " + kind + " entry: " + Consequence(kind) + " (--allow-missing " + kind +
                       " accepts that)\n";
                errors++;
            }
        }

        std::vector<std::string> args = {"verify"};
        for (const std::string &kind : row.allowed) {
            args.push_back("--allow-missing");
            args.push_back(kind);
        }
        args.push_back("out");
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.out, imageLine + out + VerdictLine(errors, warnings));
        EXPECT_EQ(r.err, err);

        args.insert(args.begin() + 1, "--json");
        r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.err, "");
        const Json doc = ParseJson(r.out);
        // present holds the kinds in file order with the digest entry last, and every entry must
        // pass.
        ASSERT_EQ(doc["entries"].size(), present.size());
        for (size_t i = 0; i < present.size(); i++) {
            EXPECT_EQ(doc["entries"][i]["kind"], present[i].first);
            EXPECT_EQ(doc["entries"][i]["offset"], present[i].second);
            EXPECT_EQ(doc["entries"][i]["verdict"], "pass");
        }
        EXPECT_EQ(doc["missing"], missing);
        EXPECT_EQ(doc["errors"], errors);
        EXPECT_EQ(doc["warnings"], warnings);
        // The row's verdict holds, except that a pass becomes warn under the image warning.
        EXPECT_EQ(doc["verdict"], standIn && strcmp(row.verdict, "pass") == 0 ? "warn" : row.verdict);
    }
}

// A member with no content: with hardLink a hard link to link, otherwise of fileType, and a
// symbolic link to link when that is AE_IFLNK; perm and owner keep their defaults until Mode or
// Owned change them.
Member Special(const std::string &name, unsigned fileType, const std::string &link = "", bool hardLink = false)
{
    Member m(name, "");
    m.fileType = fileType;
    m.link = link;
    m.hardLink = hardLink;
    return m;
}

// Owned and Mode take the Member by value and return the changed copy, so they nest:
// Mode(Owned(Special("../evil", AE_IFDIR), 1000, 1000), 0777).
Member Owned(Member m, int64_t uid, int64_t gid)
{
    m.uid = uid;
    m.gid = gid;
    return m;
}

// Only the permission bits change; the member's type still comes from fileType when WriteTar
// writes it.
Member Mode(Member m, unsigned perm)
{
    m.perm = perm;
    return m;
}

// tar as root restores what a library archive says of its members, so
// create refuses, and verify reports, each member that is not a root-owned
// regular file with a plain name, writable by its owner only.
TEST_F(BavupackTest, UnsafeLibraryArchiveMembers)
{
    const Member png("libpng.so.3.1.2.8", "png");
    const Member qt("libqt-mt.so.3.3.4", "qt");
    const std::string prefix = "library archive member ";
    // create and verify are both expected to report problems and then verifyAlso, one line each;
    // the split keeps the member checks apart from the lack of top-level members that the "./"
    // names bring.
    const struct {
        const char *name;
        std::vector<Member> members;
        std::vector<std::string> problems;   // create and verify
        std::vector<std::string> verifyAlso; // verify's other findings
    } rows[] = {
        {"sound, with an extra member", {png, qt, Member("README", "text")}, {}, {}},
        {"mode 0700, owner root", {Mode(png, 0700), Mode(qt, 0555)}, {}, {}},
        {"a symbolic link", {png, qt, Mode(Special("libz.so.1", AE_IFLNK, "/etc/shadow"), 0777)},
         {prefix + "libz.so.1 is a symbolic link to /etc/shadow, not a regular file"}, {}},
        {"a required member as a symbolic link", {Special("libpng.so.3.1.2.8", AE_IFLNK, "/etc/passwd"), qt},
         {prefix + "libpng.so.3.1.2.8 is a symbolic link to /etc/passwd, not a regular file"}, {}},
        {"a hard link", {png, qt, Special("libpng.so.3", AE_IFREG, "libpng.so.3.1.2.8", true)},
         {prefix + "libpng.so.3 is a hard link to libpng.so.3.1.2.8, not a regular file"}, {}},
        {"a directory", {Special("lib", AE_IFDIR), png, qt},
         {prefix + "lib/ is a directory, not a regular file"}, {}},
        {"a character device", {png, qt, Mode(Special("null", AE_IFCHR), 0600)},
         {prefix + "null is a character device, not a regular file"}, {}},
        {"a FIFO", {png, qt, Mode(Special("fifo", AE_IFIFO), 0600)},
         {prefix + "fifo is a FIFO, not a regular file"}, {}},
        {"a parent name", {png, qt, Member("../libz.so.1", "z")},
         {prefix + "../libz.so.1 has a \"..\" component, not a plain file name"}, {}},
        {"a parent component inside", {png, qt, Member("a/../../libz.so.1", "z")},
         {prefix + "a/../../libz.so.1 has a \"..\" component, not a plain file name"}, {}},
        {"an absolute name", {png, qt, Member("/usr/lib/libz.so.1", "z")},
         {prefix + "/usr/lib/libz.so.1 has an absolute name, not a plain file name"}, {}},
        {"a name in a directory", {png, qt, Member("sub/libz.so.1", "z")},
         {prefix + "sub/libz.so.1 has a \"/\" in its name, not a plain file name"}, {}},
        {"an empty name", {png, qt, Member("", "z")},
         {prefix + "\"\" has an empty name, not a plain file name"}, {}},
        {"made with tar -C dir .",
         {Special("./", AE_IFDIR), Member("./libpng.so.3.1.2.8", "png"), Member("./libqt-mt.so.3.3.4", "qt")},
         {prefix + "./ is a directory, not a regular file", prefix + "./ is named \".\", not a plain file name",
          prefix + "./libpng.so.3.1.2.8 has a \"/\" in its name, not a plain file name",
          prefix + "./libqt-mt.so.3.3.4 has a \"/\" in its name, not a plain file name"},
         {"library archive holds ./libpng.so.3.1.2.8, not the top-level member libpng.so.3.1.2.8",
          "library archive holds ./libqt-mt.so.3.3.4, not the top-level member libqt-mt.so.3.3.4"}},
        {"owned by a user", {Owned(png, 1000, 1000), qt},
         {prefix + "libpng.so.3.1.2.8 is owned by uid 1000 and gid 1000, not by uid 0 and gid 0"}, {}},
        {"owned by root, group staff", {png, Owned(qt, 0, 50)},
         {prefix + "libqt-mt.so.3.3.4 is owned by uid 0 and gid 50, not by uid 0 and gid 0"}, {}},
        {"owned by a user, group root", {Owned(png, 1000, 0), qt},
         {prefix + "libpng.so.3.1.2.8 is owned by uid 1000 and gid 0, not by uid 0 and gid 0"}, {}},
        {"writable by group", {Mode(png, 0775), qt}, {prefix + "libpng.so.3.1.2.8 is writable by group (mode 0775)"},
         {}},
        {"writable by others", {png, Mode(qt, 0757)}, {prefix + "libqt-mt.so.3.3.4 is writable by others (mode 0757)"},
         {}},
        {"writable by both", {Mode(png, 0666), qt},
         {prefix + "libpng.so.3.1.2.8 is writable by group and others (mode 0666)"}, {}},
        {"every reason at once", {png, qt, Mode(Owned(Special("../evil", AE_IFDIR), 1000, 1000), 0777)},
         {prefix + "../evil/ is a directory, not a regular file",
          prefix + "../evil/ has a \"..\" component, not a plain file name",
          prefix + "../evil/ is owned by uid 1000 and gid 1000, not by uid 0 and gid 0",
          prefix + "../evil/ is writable by group and others (mode 0777)"},
         {}},
    };
    // One image for all rows: 200 bytes, so the libs6 entry lies at 200 in the hand-built file.
    const std::string image = Image(200);
    Write("image", image);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(Path("out").c_str());
        // WriteTar gives each archive a fresh gzip time, so its size is read back rather than
        // fixed, as digestAt does below.
        WriteTar("libs.tgz", row.members);
        // Taken before create runs: a refused create must leave exactly these names.
        const std::vector<std::string> before = Names();

        // create runs verify's checks: it refuses for every problem.
        Result r = Run({"create", "-o", "out", "--launcher", "image", "--libs6", "libs.tgz"});
        // create runs the same checks and lists every problem, each behind the entry's number,
        // kind and file, one line apiece.
        std::vector<std::string> all = row.problems;
        all.insert(all.end(), row.verifyAlso.begin(), row.verifyAlso.end());
        std::string err;
        for (const std::string &p : all)
            err += "bavupack: entry 1 (libs6 libs.tgz): " + p + "\n";
        // An archive without problems passes create, whose out the next row's unlink removes.
        EXPECT_EQ(r.exitCode, all.empty() ? 0 : 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, err);
        if (!all.empty()) {
            EXPECT_EQ(Names(), before) << "a refused launcher was left behind";
        }

        // The same archive in a launcher built by hand, which create would
        // refuse: verify reports it.
        Write("hand", image + Entries({{TYPE_LIBS6, "libs.tgz", Read("libs.tgz")}}));
        // The same archive in a file built by hand, digest entry included, so verify sees what
        // create refused; that digest entry follows the one libs6 entry, at 200 + 152 + the
        // archive's size.
        const uint64_t digestAt = 200 + 152 + Read("libs.tgz").size();
        const std::vector<std::string> args = {"verify",           "--allow-missing", "libs5", "--allow-missing",
                                               "exe5",             "--allow-missing", "exe6",  "hand"};
        r = Run(args);
        err.clear();
        for (const std::string &p : all)
            err += "bavupack: hand: entry at offset 200 (libs6 \"libs.tgz\"): " + p + "\n";
        const std::string allowed = AllowedLine("libs5") + AllowedLine("exe5") + AllowedLine("exe6");
        EXPECT_EQ(r.exitCode, all.empty() ? 0 : 1);
        EXPECT_EQ(r.err, NotShipped("hand") + err);
        // An archive with problems loses its line on standard output; the digest entry's line and
        // the three allowed kinds remain, and the one warning is the image's.
        EXPECT_EQ(r.out, ImageLine(image) +
                             (all.empty() ? "entry at offset 200 (libs6 \"libs.tgz\"): gzip tar archive holding "
                                            "libpng.so.3.1.2.8 libqt-mt.so.3.3.4\n"
                                          : "") +
                             DigestFound(digestAt, 1) + allowed + VerdictLine(static_cast<int>(all.size()), 1));

        std::vector<std::string> jsonArgs = args;
        jsonArgs.insert(jsonArgs.begin() + 1, "--json");
        r = Run(jsonArgs);
        EXPECT_EQ(r.exitCode, all.empty() ? 0 : 1);
        const Json doc = ParseJson(r.out);
        // Two entries, the archive and the digest entry; all the problems sit on the archive.
        ASSERT_EQ(doc["entries"].size(), 2u);
        EXPECT_EQ(doc["entries"][0]["problems"], Json(all));
        EXPECT_EQ(doc["entries"][1]["problems"], Json::array());
        EXPECT_EQ(doc["verdict"], all.empty() ? "warn" : "fail");
    }
}

// The checks run on what create wrote, for every library archive and
// installer type however it is named, and name each entry at fault.
TEST_F(BavupackTest, CreateChecksEveryLibraryArchive)
{
    // All inputs are ready before the runs: good.tgz passes the member checks, while bad.tgz has
    // libpng owned by uid 1000 and gid 100.
    Write("image", Image(200));
    WriteTar("good.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    WriteTar("bad.tgz", {Owned(Member("libpng.so.3.1.2.8", "png"), 1000, 100), {"libqt-mt.so.3.3.4", "qt"}});
    Write("other", "other");
    Write("installapp", I386Executable());
    // 0x4C694235 given as a number is reported as libs5, so bad.tgz is checked under both archive
    // types, and given as exe6 it is checked as an installer; all four entries are refused in one
    // run, in argument order.
    Result r = Run({"create", "-o", "out", "--launcher", "image", "--entry", "0x4C694235=bad.tgz:libs.tgz",
                    "--libs6", "bad.tgz", "--exe5", "other", "--exe6", "bad.tgz"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "bavupack: entry 1 (libs5 bad.tgz): library archive member libpng.so.3.1.2.8 is owned by uid "
                     "1000 and gid 100, not by uid 0 and gid 0\n"
                     "bavupack: entry 2 (libs6 bad.tgz): library archive member libpng.so.3.1.2.8 is owned by uid "
                     "1000 and gid 100, not by uid 0 and gid 0\n"
                     "bavupack: entry 3 (exe5 other): installer is not an ELF file, nor a script that starts with "
                     "#!/\n"
                     "bavupack: entry 4 (exe6 bad.tgz): installer is not an ELF file, nor a script that starts with "
                     "#!/\n");
    // Neither out nor a temporary file remains beside the inputs.
    EXPECT_EQ(Names(), (std::vector<std::string>{"bad.tgz", "good.tgz", "image", "installapp", "other"}));

    // 0x4C694236 is reported as libs6 (type_number 1281966646 in kVerifyDocument), so good.tgz
    // goes in for both generations under two stored names, and create passes.
    r = Run({"create", "-o", "out", "--launcher", "image", "--libs5", "good.tgz", "--entry",
             "0x4C694236=good.tgz:libs6.tgz", "--exe5", "installapp"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
}

// create --no-digest writes the entries alone, byte for byte, and packs
// what a digest entry could not describe; list and verify then have no
// digest to show.
TEST_F(BavupackTest, NoDigestLeavesTheDigestEntryOut)
{
    // A 4096-byte image, so the first header lies at a chunk's start.
    const std::string image = Image(4096);
    Write("image", image);
    WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}});
    Write("installapp", I386Executable());
    Write("a", "A");
    // Seventeen one-byte entries "A" named a1 to a17, the ones SeventeenEntries asks create for;
    // with --no-digest their count is not refused.
    std::vector<DigestedEntry> seventeen;
    for (uint32_t type = 1; type <= 17; type++)
        seventeen.push_back({type, "a" + std::to_string(type), "A"});
    const struct {
        const char *name;
        std::vector<std::string> entryArgs;
        std::vector<DigestedEntry> entries;
    } rows[] = {
        {"a library archive and an installer", {"--libs5", "libs.tgz", "--no-digest", "--exe5", "installapp"},
         {{TYPE_LIBS5, "libs.tgz", Read("libs.tgz")}, {TYPE_EXE5, "installapp", Read("installapp")}}},
        {"17 entries", SeventeenEntries(), seventeen},
        {"a line feed in a stored name", {"--entry", "0x33333333=a:install\napp"}, {{0x33333333, "install\napp", "A"}}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The first row repeats --no-digest among its entry options, and create accepts that,
        // while a second -o is a usage error.
        std::vector<std::string> args = {"create", "--no-digest", "--replace", "-o", "out", "--launcher", "image"};
        args.insert(args.end(), row.entryArgs.begin(), row.entryArgs.end());
        Result r = Run(args, {"SOURCE_DATE_EPOCH=0"});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        std::string want = image;
        for (const DigestedEntry &e : row.entries)
            want += Entry(e.type, e.data, e.name);
        // The image, then each entry's header and data, and nothing else: no digest entry, no
        // padding, and a line feed in a stored name kept as it is.
        EXPECT_TRUE(Read("out") == want) << "the output is not the entries alone";

        r = Run({"list", "--json", "out"});
        EXPECT_EQ(r.exitCode, 0);
        const Json doc = ParseJson(r.out);
        ASSERT_EQ(doc["entries"].size(), row.entries.size());
        // No entry has a listed digest, and none is of kind digest.
        for (const Json &e : doc["entries"]) {
            EXPECT_EQ(e["sha256"], nullptr);
            EXPECT_NE(e["kind"], "digest");
        }
        // digest_error is null: there is no digest entry that could be damaged.
        EXPECT_EQ(doc["digest_error"], nullptr);
    }

    // The first row's launcher is sound but for the warning, which does not
    // fail.
    ASSERT_EQ(Run({"create", "--no-digest", "--replace", "-o", "out", "--launcher", "image", "--libs5", "libs.tgz",
                   "--exe5", "installapp"})
                  .exitCode,
              0);
    // out was rebuilt just above from the first row's inputs, since the loop's last row left
    // another launcher there; only the second generation is allowed to be missing.
    const std::vector<std::string> args = {"verify", "--allow-missing", "libs6", "--allow-missing", "exe6", "out"};
    Result r = Run(args);
    EXPECT_EQ(r.exitCode, 0);
    // Both warnings go to standard error: the image's, then the one for the absent digest entry.
    EXPECT_EQ(r.err, NotShipped("out") + "bavupack: out: " + kNoDigest);
    std::vector<std::string> jsonArgs = args;
    jsonArgs.insert(jsonArgs.begin() + 1, "--json");
    r = Run(jsonArgs);
    EXPECT_EQ(r.exitCode, 0);
    const Json doc = ParseJson(r.out);
    ASSERT_EQ(doc["entries"].size(), 2u);
    for (size_t i = 0; i < 2; i++) {
        const Json &e = doc["entries"][i];
        EXPECT_EQ(e["sha256"], nullptr);
        // verify still computes each entry's digest with no line to hold it to, so sha256_match is
        // null and each entry passes.
        EXPECT_EQ(e["sha256_computed"], Sha256Hex(Read(i == 0 ? "libs.tgz" : "installapp")));
        EXPECT_EQ(e["sha256_match"], nullptr);
        EXPECT_EQ(e["verdict"], "pass");
    }
    // The absent digest entry joins "missing" after the allowed kinds, as a warning with its own
    // consequence, and makes the second warning.
    EXPECT_EQ(doc["missing"], Json::array({Missing("libs6", "allowed"), Missing("exe6", "allowed"),
                                           {{"kind", "digest"},
                                            {"severity", "warning"},
                                            {"consequence", "the launcher cannot verify the entries"}}}));
    EXPECT_EQ(doc["errors"], 0);
    EXPECT_EQ(doc["warnings"], 2);
    EXPECT_EQ(doc["verdict"], "warn");
}

// Each row damages a launcher as create writes it, in an entry's data or
// header or in the digest entry's text, or gives it a list that does not
// fit the file. verify must name each entry the launcher will refuse, plain
// and in JSON, list must show the digests as stored, and extract must
// refuse the installer exactly when the launcher does. The entries are
// fixed bytes, so every report is written out as it must read.
TEST_F(BavupackTest, VerifyHoldsEveryEntryToTheDigestEntry)
{
    // The archive from fixed bytes, so the digests in the rows below hold wherever the test runs.
    Write("libs.tgz", FromHex(kFixedArchiveHex));
    Write("installapp", I386Executable());
    Write("blob", "blob data");
    const std::string image = Image(4096);
    Write("image", image);
    // SOURCE_DATE_EPOCH=0 makes every stamp 0, which the JSON below records.
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--libs5", "libs.tgz", "--exe5", "installapp",
                   "--entry", "0x12345678=blob"},
                  {"SOURCE_DATE_EPOCH=0"})
                  .exitCode,
              0);
    using Entries = std::vector<DigestedEntry>;
    // The three entries as given to create, in argument order.
    Entries sound = {
        {TYPE_LIBS5, "libs.tgz", Read("libs.tgz")},
        {TYPE_EXE5, "installapp", Read("installapp")},
        {0x12345678, "blob", Read("blob")},
    };
    // The list create must write for them; the file create wrote must be the image, this digest
    // entry, then the three entries.
    const DigestedEntry digest = {TYPE_DIGEST, kDigestName, DigestText(sound)};
    // The image, then each entry's header and data with no padding; with a 4096-byte image and
    // these sizes no header needs any.
    auto assemble = [&](const Entries &entries) {
        std::string file = image;
        for (const DigestedEntry &e : entries)
            file += Entry(e.type, e.data, e.name);
        return file;
    };
    Entries created = {digest};
    created.insert(created.end(), sound.begin(), sound.end());
    // Byte for byte, so create wrote the digest entry first and the others in argument order, with
    // nothing between.
    ASSERT_TRUE(Read("launcher") == assemble(created)) << "create wrote another digest entry, or not first";
    // The rows below hold verify, list and extract to files laid out as
    // earlier packers wrote them, the digest entry last, which launchers
    // and the packer keep reading as they did.
    sound.push_back(digest);

    // What verify reports of an entry that is as create wrote it: checked
    // against its line in the digest entry, or with no list to check it
    // against (none in the file, or one that cannot be read).
    const Json archive = ParseJson(R"({"kind": "libs5", "type": 1281966645, "name": "libs.tgz", "offset": 4096,
        "size": 139, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
        "sha256": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
        "sha256_computed": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
        "sha256_match": true, "verdict": "pass",
        "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4", "problems": []})");
    // The same archive when no list can be checked against: sha256 and sha256_match null, the
    // computed digest still given, and the verdict still pass.
    const Json archiveUnlisted = ParseJson(R"({"kind": "libs5", "type": 1281966645, "name": "libs.tgz",
        "offset": 4096, "size": 139, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
        "sha256_match": null, "verdict": "pass",
        "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4", "problems": []})");
    // Offsets in the digest-last layout the rows use: 4096 + 152 + 139 = 4387 for the installer,
    // 4387 + 152 + 56 = 4595 for the blob and 4595 + 152 + 9 = 4756 for the list.
    const Json installer = ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
        "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
        "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
        "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
        "sha256_match": true, "verdict": "pass", "found": "ELF executable for i386", "problems": []})");
    const Json installerUnlisted = ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp",
        "offset": 4387, "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
        "sha256_match": null, "verdict": "pass", "found": "ELF executable for i386", "problems": []})");
    // The blob is held to its line but, of unknown type, not examined, so its verdict is
    // "unchecked".
    const Json blob = ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4595,
        "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
        "sha256": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
        "sha256_computed": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
        "sha256_match": true, "verdict": "unchecked", "found": "unknown type, not checked", "problems": []})");
    const Json blobUnlisted = ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4595,
        "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
        "sha256_match": null, "verdict": "unchecked", "found": "unknown type, not checked", "problems": []})");
    // Three lines of 88, 89 and 82 bytes and its own line of 90.
    const Json list = ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
        "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
        "sha256_computed": "501577e95b13cfd72ae9b5dc8bee74a2448e10167ef94ff3840d30d0a68ff36c",
        "sha256_match": null, "verdict": "pass", "found": "SHA-256 list of 3 entries", "problems": []})");
    // verify's line for each entry that passes.
    const std::string archiveLine =
        "entry at offset 4096 (libs5 \"libs.tgz\"): gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4\n";
    // A row leaves out of its standard output the line of each entry that has a problem there.
    const std::string installerLine = "entry at offset 4387 (exe5 \"installapp\"): ELF executable for i386\n";
    const std::string blobLine = "entry at offset 4595 (0x12345678 \"blob\"): unknown type, not checked\n";
    const std::string listLine = "entry at offset 4756 (digest \"SHA256SUMS\"): SHA-256 list of 3 entries\n";
    // The generation that verify is told may be missing.
    const std::string allowed =
        "no libs6 entry, allowed: hosts with libstdc++.so.6 that lack libpng.so.3 or libqt-mt.so.3 get neither "
        "installed, and the installer runs without them\n"
        "no exe6 entry, allowed: every host with libstdc++.so.6 ends with exit 4 and runs no installer\n";
    // The two allowed kinds as Missing("libs6", "allowed") and Missing("exe6", "allowed") would
    // build them, written out.
    const Json missing = ParseJson(R"([
        {"kind": "libs6", "severity": "allowed", "consequence": "hosts with libstdc++.so.6 that lack libpng.so.3 or )"
        R"(libqt-mt.so.3 get neither installed, and the installer runs without them"},
        {"kind": "exe6", "severity": "allowed",
         "consequence": "every host with libstdc++.so.6 ends with exit 4 and runs no installer"}])");
    // The launcher's own log of a good extraction of exe5 into d, line for line, the blanks before
    // line feeds included; 45784535 is the exe5 type number, 1165509941, in hex.
    const std::string extractedLog = "EXTENDED_FILE_HEADER_EX - success!!!\n"
                                     "Extract to installapp \n"
                                     "Header 45784535 found\n"
                                     "to extract d/installapp \n"
                                     "d/installapp open 5\n"
                                     "d/installapp size is 56\n"
                                     "Success reading d/installapp\n";
    // Builds verify's document without format_version and image, which WithFakeImage adds, so rows
    // may give each type as a plain number.
    auto report = [](const std::vector<Json> &entries, int errors, int warnings, const char *verdict,
                     const Json &absent) {
        return Json{{"file", "out"},     {"entries", entries},   {"missing", absent},
                    {"errors", errors}, {"warnings", warnings}, {"verdict", verdict}};
    };

    // Each row damages a copy of the digest-last file and gives what verify, list and extract must
    // then report.
    const struct {
        const char *name;
        std::function<void(Entries *entries)> damage;
        int exitCode;
        std::string out;       // verify's
        std::string err;       // verify's
        Json json;             // verify --json's document
        std::string listError; // list --json's digest_error; "": none
        std::string log;       // extract's log of the installer
        bool extracted;
    } rows[] = {
        {"sound", [](Entries *) {}, 0,
         archiveLine + installerLine + blobLine + listLine + allowed,
         "", report({archive, installer, blob, list}, 0, 0, "pass", missing), "", extractedLog, true},
        // The gzip header's time stamp: the archive still reads.
        {"a byte of the library archive", [](Entries *e) { (*e)[0].data[4] ^= 1; }, 1,
         installerLine + blobLine + listLine + allowed,
         "bavupack: out: entry at offset 4096 (libs5 \"libs.tgz\"): digest mismatch: the SHA-256 of its data is "
         "568f20c77daeec6ecbf1e8b1b98d5cc1e67dce384ab011bc0397cd654d7a39b3, its line in the digest entry says "
         "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3\n",
         report({ParseJson(R"({"kind": "libs5", "type": 1281966645, "name": "libs.tgz", "offset": 4096,
                     "size": 139, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
                     "sha256_computed": "568f20c77daeec6ecbf1e8b1b98d5cc1e67dce384ab011bc0397cd654d7a39b3",
                     "sha256_match": false, "verdict": "fail",
                     "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4",
                     "problems": ["digest mismatch: the SHA-256 of its data is )"
                     R"(568f20c77daeec6ecbf1e8b1b98d5cc1e67dce384ab011bc0397cd654d7a39b3, )"
                     R"(its line in the digest entry says )"
                     R"(8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3"]})"),
                 installer, blob, list},
                1, 0, "fail", missing),
         "", extractedLog, true},
        {"the installer's last byte", [](Entries *e) { (*e)[1].data.back() ^= 1; }, 1,
         archiveLine + blobLine + listLine + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapp\"): digest mismatch: the SHA-256 of its data is "
         "b5b43d9dd2b204c3009ce2568a25adbb8078b88e0d76d0a6931a53be27bd8e90, its line in the digest entry says "
         "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
                     "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_computed": "b5b43d9dd2b204c3009ce2568a25adbb8078b88e0d76d0a6931a53be27bd8e90",
                     "sha256_match": false, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: the SHA-256 of its data is )"
                     R"(b5b43d9dd2b204c3009ce2568a25adbb8078b88e0d76d0a6931a53be27bd8e90, )"
                     R"(its line in the digest entry says )"
                     R"(aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f"]})"),
                 blob, list},
                1, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "to extract d/installapp \n"
         "d/installapp open 5\n"
         "d/installapp size is 56\n"
         "d/installapp digest mismatch: entry [installapp] is damaged\n",
         false},
        // The launcher never reads it, but a file with a damaged entry is a
        // damaged file.
        {"a byte of an entry of no known type", [](Entries *e) { (*e)[2].data[0] ^= 1; }, 1,
         archiveLine + installerLine + listLine + allowed,
         "bavupack: out: entry at offset 4595 (0x12345678 \"blob\"): digest mismatch: the SHA-256 of its data is "
         "6d04e1bb4ec7b6ebca7040d1bc915fcb1be6566bf01ee54ae3c71b42349ece48, its line in the digest entry says "
         "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc\n",
         report({archive, installer,
                 ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4595,
                     "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
                     "sha256_computed": "6d04e1bb4ec7b6ebca7040d1bc915fcb1be6566bf01ee54ae3c71b42349ece48",
                     "sha256_match": false, "verdict": "fail", "found": "unknown type, not checked",
                     "problems": ["digest mismatch: the SHA-256 of its data is )"
                     R"(6d04e1bb4ec7b6ebca7040d1bc915fcb1be6566bf01ee54ae3c71b42349ece48, )"
                     R"(its line in the digest entry says )"
                     R"(61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc"]})"),
                 list},
                1, 0, "fail", missing),
         "", extractedLog, true},
        // Its data matches its line; its header does not.
        {"the installer's stored name", [](Entries *e) { (*e)[1].name = "installapq"; }, 1,
         archiveLine + blobLine + listLine + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapq\"): digest mismatch: its header differs from its "
         "line in the digest entry, which says 56 bytes, \"installapp\"\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapq", "offset": 4387,
                     "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_match": true, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: its header differs from its line in the digest entry, which )"
                     R"(says 56 bytes, \"installapp\""]})"),
                 blob, list},
                1, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapq \n"
         "Header 45784535 found\n"
         "Entry [installapq] digest mismatch: its header differs from its line in the digest entry\n",
         false},
        // Everything behind it lies one byte further on.
        {"the installer one byte longer", [](Entries *e) { (*e)[1].data += '\0'; }, 1,
         archiveLine + "entry at offset 4596 (0x12345678 \"blob\"): unknown type, not checked\n"
             "entry at offset 4757 (digest \"SHA256SUMS\"): SHA-256 list of 3 entries\n" + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapp\"): digest mismatch: its header differs from its "
         "line in the digest entry, which says 56 bytes, \"installapp\"\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
                     "size": 57, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_computed": "21a8590a88822cdcd920223d388bbc4ec8247317ca28eed96282996e2c9e38c6",
                     "sha256_match": false, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: its header differs from its line in the digest entry, which )"
                     R"(says 56 bytes, \"installapp\""]})"),
                 ParseJson(R"({"kind": "unknown", "type": 305419896, "name": "blob", "offset": 4596,
                     "size": 9, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z",
                     "sha256": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
                     "sha256_computed": "61b32a8d441fd3b30dba714340715356338c75ffdcf2f2ba790a44076f6fcbbc",
                     "sha256_match": true, "verdict": "unchecked", "found": "unknown type, not checked",
                     "problems": []})"),
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4757,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "501577e95b13cfd72ae9b5dc8bee74a2448e10167ef94ff3840d30d0a68ff36c",
                     "sha256_match": null, "verdict": "pass", "found": "SHA-256 list of 3 entries",
                     "problems": []})")},
                1, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "Entry [installapp] digest mismatch: its header differs from its line in the digest entry\n",
         false},
        // A list that cannot be read checks nothing: verify says it once, on
        // the digest entry, and extract takes nothing out.
        {"a digit of the first line's digest",
         [](Entries *e) {
             // (*e)[3] is the digest entry, last after sound's push; its first byte, the first hex
             // digit of the first line's digest, is flipped between 0 and 1, so it always changes.
             std::string &t = (*e)[3].data;
             t[0] = t[0] == '0' ? '1' : '0';
         },
         1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: its own digest does "
         "not match; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "e9318167d9d15fe6c065899d1f1901baf3ad8e536986f87d9ab5d791bb5db840",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: its own digest does not match; the launcher extracts )"
                     R"(no entry of this file"]})")},
                1, 0, "fail", missing),
         "its own digest does not match",
         "err: digest entry [SHA256SUMS] of out is damaged: its own digest does not match\n",
         false},
        {"the blank after the first line's digest", [](Entries *e) { (*e)[3].data[64] = 'x'; }, 1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: line 1 is not a "
         "digest line; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "cbc3e39cdeae3b9a7f41ff17f7b1c6e2980cf3967500abdcb0d72a4d066e4ff5",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: line 1 is not a digest line; the launcher extracts no )"
                     R"(entry of this file"]})")},
                1, 0, "fail", missing),
         "line 1 is not a digest line",
         "err: digest entry [SHA256SUMS] of out is damaged: line 1 is not a digest line\n",
         false},
        {"a digit of the list's own digest",
         [](Entries *e) {
             std::string &t = (*e)[3].data;
             // t.size() - 2 steps over the final line feed, so rfind finds the line feed in front
             // of the list's own line, whose first byte is then changed.
             char &c = t[t.rfind('\n', t.size() - 2) + 1];
             c = c == '0' ? '1' : '0';
         },
         1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: its own digest does "
         "not match; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 349, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "efcbbaf82f68d085ac2e2681c356e60fb458deb033415c2e01be5df8e9424146",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: its own digest does not match; the launcher extracts )"
                     R"(no entry of this file"]})")},
                1, 0, "fail", missing),
         "its own digest does not match",
         "err: digest entry [SHA256SUMS] of out is damaged: its own digest does not match\n",
         false},
        {"the list cut after its first line",
         [](Entries *e) {
             std::string &t = (*e)[3].data;
             // Keeps the first line with its line feed, 88 bytes, the size the row's document
             // shows.
             t.resize(t.find('\n') + 1);
         },
         1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: it ends without its "
         "own line; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 88, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "a98d45e9ae87df25dd2769423ed7f9461bebe1ad63057e23448a8e1b41eb6e2c",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: it ends without its own line; the launcher extracts no )"
                     R"(entry of this file"]})")},
                1, 0, "fail", missing),
         "it ends without its own line",
         "err: digest entry [SHA256SUMS] of out is damaged: it ends without its own line\n",
         false},
        {"more bytes than a list can hold", [](Entries *e) { (*e)[3].data = std::string(4000, '0'); }, 1,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): digest entry is damaged: 4000 bytes, more "
         "than a list of 16 entries can hold; the launcher extracts no entry of this file\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 4000, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "e0c86d747799286ea27feefe36b162afede5eaa45bfb0b13e1c6f92b43a21141",
                     "sha256_match": null, "verdict": "fail", "found": null,
                     "problems": ["digest entry is damaged: 4000 bytes, more than a list of 16 entries can hold; )"
                     R"(the launcher extracts no entry of this file"]})")},
                1, 0, "fail", missing),
         "4000 bytes, more than a list of 16 entries can hold",
         "err: digest entry [SHA256SUMS] of out is damaged: 4000 bytes, more than a list of 16 entries can hold\n",
         false},
        // A list that reads, lines of 88, 82 and 82 bytes and its own of 90,
        // but does not fit the file: each side's problem is told where it is.
        {"a list without the installer's line, with one for no entry",
         [](Entries *e) { (*e)[3].data = DigestText({(*e)[0], (*e)[2], {0x77777777, "gone", "x"}}); }, 1,
         archiveLine + blobLine + allowed,
         "bavupack: out: entry at offset 4387 (exe5 \"installapp\"): digest mismatch: the digest entry has no line "
         "for its type\n"
         "bavupack: out: entry at offset 4756 (digest \"SHA256SUMS\"): its line for 0x77777777 \"gone\" (1 bytes) "
         "names no entry of the file\n",
         report({archive,
                 ParseJson(R"({"kind": "exe5", "type": 1165509941, "name": "installapp", "offset": 4387,
                     "size": 56, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
                     "sha256_match": null, "verdict": "fail", "found": "ELF executable for i386",
                     "problems": ["digest mismatch: the digest entry has no line for its type"]})"),
                 blob,
                 ParseJson(R"({"kind": "digest", "type": 1395799350, "name": "SHA256SUMS", "offset": 4756,
                     "size": 342, "time_stamp": 0, "time_stamp_utc": "1970-01-01T00:00:00Z", "sha256": null,
                     "sha256_computed": "a770a114f9214e98d4f4a721403cf225c43ea3f1ec9f2580148c2cd40c270f68",
                     "sha256_match": null, "verdict": "fail", "found": "SHA-256 list of 3 entries",
                     "problems": ["its line for 0x77777777 \"gone\" (1 bytes) names no entry of the file"]})")},
                2, 0, "fail", missing),
         "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "Entry [installapp] digest mismatch: the digest entry has no line for its type\n",
         false},
        // Nothing is checked, and verify and extract say so.
        {"no digest entry", [](Entries *e) { e->pop_back(); }, 0,
         archiveLine + installerLine + blobLine + allowed,
         "bavupack: out: warning: no digest entry: the launcher cannot verify the entries\n",
         report({archiveUnlisted, installerUnlisted, blobUnlisted}, 0, 1, "warn",
                ParseJson(R"([
                    {"kind": "libs6", "severity": "allowed", "consequence": "hosts with libstdc++.so.6 that lack )"
                    R"(libpng.so.3 or libqt-mt.so.3 get neither installed, and the installer runs without them"},
                    {"kind": "exe6", "severity": "allowed",
                     "consequence": "every host with libstdc++.so.6 ends with exit 4 and runs no installer"},
                    {"kind": "digest", "severity": "warning",
                     "consequence": "the launcher cannot verify the entries"}])")),
         "", "No digest entry in out: the entries are not verified\n" + extractedLog, true},
    };
    // libs6 and exe6 are absent from every row's file and allowed, so they bring no error.
    const std::vector<std::string> verifyArgs = {"verify", "--allow-missing", "libs6", "--allow-missing", "exe6", "out"};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Entries entries = sound;
        // Each row damages a copy of sound, so no row carries damage into the next.
        row.damage(&entries);
        Write("out", assemble(entries));

        // The document as verify writes it, with the image section and its warning added; the
        // verdict line's counts come from it, one warning more than the row gives.
        const Json json = WithFakeImage(row.json, image);
        Result r = Run(verifyArgs);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.out, ImageLine(image) + row.out + VerdictLine(json["errors"], json["warnings"]));
        EXPECT_EQ(r.err, NotShipped("out") + row.err);

        std::vector<std::string> args = verifyArgs;
        args.insert(args.begin() + 1, "--json");
        r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ParseJson(r.out), json);

        // list shows the digests as the digest entry stores them: those
        // verify reports as "sha256".
        r = Run({"list", "--json", "out"});
        // list exits 0 even on a damaged file: it shows what is stored, not whether it holds.
        EXPECT_EQ(r.exitCode, 0);
        const Json listed = ParseJson(r.out);
        // Compared with the row's document, not the converted one: WithFakeImage touches neither
        // the entry count nor any sha256.
        ASSERT_EQ(listed["entries"].size(), row.json["entries"].size());
        for (size_t i = 0; i < listed["entries"].size(); i++) {
            EXPECT_EQ(listed["entries"][i]["sha256"], row.json["entries"][i]["sha256"]) << entries[i].name;
        }
        // digest_error is the damage in the words that end the log's reason, or null when the list
        // reads, even where it does not fit the file, as in the row with a line for no entry.
        EXPECT_EQ(listed["digest_error"], row.listError.empty() ? Json(nullptr) : Json(row.listError));

        // The installer comes out only when neither it nor the list is
        // damaged; a damaged list is told once and nothing is taken out.
        std::filesystem::remove_all(Path("d"));
        // log and d are cleared each row, so the log holds only this row's extraction.
        std::filesystem::remove(Path("log"));
        ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);
        // --log sends the launcher's messages to log; when extraction fails, standard error quotes
        // the log's last line.
        r = Run({"extract", "--log", "log", "out", "exe5", "d"});
        EXPECT_EQ(r.exitCode, row.extracted ? 0 : 1);
        EXPECT_EQ(r.out, row.extracted ? "d/installapp\n" : "");
        // The reason is the log's last line; the log has the whole story.
        EXPECT_EQ(r.err, row.extracted ? ""
                                       : "bavupack: cannot extract the exe5 entry of out into d: " +
                                             LastLogLine(row.log) + " (see log)\n");
        EXPECT_EQ(Read("log"), row.log);
        // A refused extraction leaves d empty: not even part of the installer is written.
        EXPECT_TRUE(row.extracted ? Read("d/installapp") == entries[1].data : std::filesystem::is_empty(Path("d")));
    }
}

// A launcher made without a digest entry whose last entry's data ends in
// what the launcher reads as a damaged list: a list's text with no header
// in front of it, or a header of the type cut short. The launcher then
// extracts nothing on any host, so verify fails the file, on that entry.
TEST_F(BavupackTest, VerifyReportsADamagedListInTheLastEntrysData)
{
    // The installer is I386Executable, 56 bytes.
    Write("installapp", I386Executable());
    const std::string image = Image(4096);
    // A whole exe5 entry, header and data, right behind the image, so the blob's header lies at
    // 4096 + 152 + 56 = 4304.
    const std::string installer = Entry(TYPE_EXE5, Read("installapp"), "installapp");
    // The text a digest entry for this one installer would hold; the first row puts it bare at the
    // file's end.
    const std::string list = DigestText({{TYPE_EXE5, "installapp", Read("installapp")}});
    const struct {
        const char *name;
        std::string tail; // the last bytes of the last entry's data
        std::string why;
    } rows[] = {
        {"a list's text", list, "the file ends in a digest list with no header of its type in front of it"},
        {"20 bytes of a digest entry's header", HeaderBytes(TYPE_DIGEST, 0, kDigestName).substr(0, 20),
         "cut short in its header"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The blob's data is "blob data" and the row's tail, so the tail ends the file; the file
        // has no digest entry, and the damaged list is reported on the blob, at 4304.
        Write("out", image + installer + Entry(0x12345678, "blob data" + row.tail, "blob"));
        Result r = Run({"verify", "--allow-missing", "libs5", "--allow-missing", "libs6", "--allow-missing", "exe6",
                        "out"});
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.err, NotShipped("out") + "bavupack: out: entry at offset " +
                             std::to_string(image.size() + installer.size()) +
                             " (0x12345678 \"blob\"): digest entry is damaged: " + row.why +
                             "; the launcher extracts no entry of this file\n");
        // One error, the damaged list, and one warning, the image's.
        EXPECT_EQ(LastLogLine(r.out), "verdict: fail (1 error, 1 warning)");
    }
}

TEST_F(BavupackTest, ListWithoutPayload)
{
    // The header rows are a 152-byte header claiming 100 bytes with 5 behind it, and one claiming
    // 1 with 4 behind it; in neither does the claimed data end at the file's end, and both give no
    // payload.
    const struct {
        const char *name;
        std::string content; // "-": no file at all
        std::string err;
    } rows[] = {
        {"plain file", "just a program\n", "bavupack: f: no payload found\n"},
        {"empty file", "", "bavupack: f: no payload found\n"},
        {"a header whose data overruns the end", HeaderBytes(TYPE_LIBS5, 100, "x") + "short",
         "bavupack: f: no payload found\n"},
        {"a header whose data stops short of the end", HeaderBytes(TYPE_LIBS5, 1, "x") + "long",
         "bavupack: f: no payload found\n"},
        {"missing file", "-", "bavupack: f: No such file or directory\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(Path("f").c_str());
        // A "-" row writes nothing, so f stays removed by the unlink above and both commands are
        // given a name with no file behind it.
        if (row.content != "-")
            Write("f", row.content);
        for (const char *command : {"list", "verify"}) {
            SCOPED_TRACE(command);
            Result r = Run({command, "f"});
            // Both commands fail the same way, exit 1 with the same message; verify alone prints a
            // verdict, one error and no warning.
            const bool verify = strcmp(command, "verify") == 0;
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.out, verify ? VerdictLine(1, 0) : "");
            EXPECT_EQ(r.err, row.err);

            // A pipeline still gets a document that says why.
            r = Run({command, "--json", "f"});
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, row.err);
            const Json doc = ParseJson(r.out);
            EXPECT_EQ(doc["file"], "f");
            // The document's error drops the 13-byte "bavupack: f: " prefix and the line feed: "no
            // payload found", or the system's text for a missing file.
            EXPECT_EQ(doc["error"], row.err.substr(strlen("bavupack: f: "), row.err.size() - strlen("bavupack: f: ") - 1));
            EXPECT_EQ(doc["entries"], Json::array());
            if (strcmp(command, "verify") == 0) {
                EXPECT_EQ(doc["verdict"], "fail");
            } else {
                // list's document has no verdict key at all, not even a null one.
                EXPECT_FALSE(doc.contains("verdict"));
            }
        }
    }
}

TEST_F(BavupackTest, ExtractLogsOnlyWhereAsked)
{
    Write("image", Image(2000));
    // A 12-byte script, the size each log reports.
    const std::string installer = "#!/bin/true\n";
    Write("installapp", installer);
    // Only exe5 is packed, so rows asking for exe6 or libs5 find no header.
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--exe5", "installapp"}).exitCode, 0);
    ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);

    // log is the file's content after the run, "" where none is written; 0x45784536 given as a
    // number is reported as exe6.
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
        std::string log;
        bool extracted; // the installer is in d afterwards
    } rows[] = {
        {"found, with a log", {"extract", "--log", "log", "launcher", "exe5", "d"}, 0, "d/installapp\n", "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "to extract d/installapp \n"
         "d/installapp open 5\n"
         "d/installapp size is 12\n"
         "Success reading d/installapp\n",
         true},
        {"found, --log=FILE", {"extract", "--log=log", "launcher", "exe5", "d"}, 0, "d/installapp\n", "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "to extract d/installapp \n"
         "d/installapp open 5\n"
         "d/installapp size is 12\n"
         "Success reading d/installapp\n",
         true},
        {"not there, with a log", {"extract", "--log", "log", "launcher", "0x45784536", "d"}, 1, "",
         "bavupack: cannot extract the exe6 entry of launcher into d: FindHeaderEx [launcher] open error! (see log)\n",
         "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n"
         "FindHeaderEx [launcher] open error!\n",
         false},
        // The reason is the packer's own to give, log or not.
        {"not there, no log", {"extract", "launcher", "libs5", "d"}, 1, "",
         "bavupack: cannot extract the libs5 entry of launcher into d: FindHeaderEx [launcher] open error!\n", "",
         false},
        // The lines stay in the stream's buffer until it is closed: only the
        // flush at the close meets the full disk, and must not be lost.
        {"found, with a log that cannot be written", {"extract", "--log", "/dev/full", "launcher", "exe5", "d"}, 1, "",
         "bavupack: cannot write the log /dev/full: No space left on device\n", "", true},
    };
    // The log and the installer are removed each row, so Read shows only what this row wrote.
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(Path("log").c_str());
        (void)unlink(Path("d/installapp").c_str());
        Result r = Run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        // A row whose log goes to /dev/full leaves no file named log in work_, which reads as "".
        EXPECT_EQ(Read("log"), row.log);
        EXPECT_EQ(Read("d/installapp"), row.extracted ? installer : "");
    }
    // The last two rows write no log in work_ and the earlier one was removed, so only these four
    // names remain.
    EXPECT_EQ(Names(), (std::vector<std::string>{"d", "image", "installapp", "launcher"}));
}

// extract runs in a directory of the user's choosing: a file there at the
// entry's name is never replaced (a launcher from elsewhere naming its
// entry .bashrc), unless --replace asks for it; and the stored name reaches
// the terminal with its control bytes escaped.
TEST_F(BavupackTest, ExtractNeverReplacesAndEscapesNames)
{
    Write("image", Image(2000));
    Write("installapp", "#!/bin/true\n");
    // A name of control bytes and text, stored as the exe6 entry's name, which create accepts.
    const std::string name = "\x1b]2;owned\x07\x1b[2J";
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--entry", "exe5=installapp:.bashrc",
                   "--entry", "exe6=installapp:" + name})
                  .exitCode,
              0);
    ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
    // An existing file at the name the exe5 entry stores.
    Write("home/.bashrc", "the user's own\n");

    Result r = Run({"extract", "launcher", "exe5", "home"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    // Error 17 is EEXIST: extract does not open over the existing .bashrc, which keeps its
    // content.
    EXPECT_EQ(r.err, "bavupack: cannot extract the exe5 entry of launcher into home: File [home/.bashrc] open error 17 "
                     "(File exists)\n");
    EXPECT_EQ(Read("home/.bashrc"), "the user's own\n");

    // With --replace the same extraction writes over it and exits 0.
    r = Run({"extract", "--replace", "launcher", "exe5", "home"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "home/.bashrc\n");
    EXPECT_EQ(Read("home/.bashrc"), "#!/bin/true\n");

    // The name in every plain text the packer prints: extract, list, verify.
    r = Run({"extract", "launcher", "exe6", "home"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // Each control byte is printed as \x and two lower-case hex digits; every other byte as it is.
    const std::string escaped = "\\x1b]2;owned\\x07\\x1b[2J";
    EXPECT_EQ(r.out, "home/" + escaped + "\n");
    // The file itself is made under the raw name: only printed text is escaped.
    EXPECT_EQ(Read("home/" + name), "#!/bin/true\n");
    for (const char *command : {"list", "verify"}) {
        SCOPED_TRACE(command);
        r = Run({command, "launcher"});
        EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
        // Neither stream holds a raw escape byte, in list or in verify.
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
}

TEST_F(BavupackTest, UsageErrors)
{
    Write("image", "image");
    Write("a", "A");
    // Rows cover values given with "=": "--log=" and "--exe5=" count as no value and
    // "--replace=no" as a value for an option that takes none; "0x100000000", one past 32 bits, is
    // no entry type.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{}, "bavupack: no command given\n"},
        {{"pack"}, "bavupack: unknown command 'pack'\n"},
        {{"create", "--launcher", "image", "--libs5", "a"}, "bavupack: create: -o OUT is missing\n"},
        {{"create", "-o", "out", "--launcher", "image"}, "bavupack: create: no entries given\n"},
        {{"create", "-o", "out", "--launcher", "image", "--libs5"}, "bavupack: create: option --libs5 needs a value\n"},
        {{"create", "-o", "out", "-o", "out2", "--launcher", "image", "--libs5", "a"},
         "bavupack: create: option -o given twice\n"},
        {{"create", "-o", "out", "--launcher", "image", "--libs7", "a"}, "bavupack: create: unknown option --libs7\n"},
        {{"create", "-o", "out", "--launcher", "image", "a"}, "bavupack: create: unexpected argument 'a'\n"},
        {{"create", "-o", "out", "--launcher", "image", "--entry", "libs7=a"},
         "bavupack: create: unknown entry type 'libs7'\n"},
        {{"create", "-o", "out", "--launcher", "image", "--entry", "a"},
         "bavupack: create: --entry needs TYPE=FILE[:NAME], not 'a'\n"},
        {{"create", "-o", "out", "--launcher", "image", "--entry", "libs5=a:"},
         "bavupack: create: --entry 'libs5=a:' has an empty NAME\n"},
        {{"list"}, "bavupack: list needs exactly one FILE\n"},
        {{"list", "--json"}, "bavupack: list needs exactly one FILE\n"},
        {{"list", "a", "b"}, "bavupack: list needs exactly one FILE\n"},
        {{"list", "--jsn", "a"}, "bavupack: list: unknown option --jsn\n"},
        {{"list", "--allow-missing", "exe5", "a"}, "bavupack: list: unknown option --allow-missing\n"},
        {{"verify", "a", "b"}, "bavupack: verify needs exactly one FILE\n"},
        {{"verify", "--json", "--allow-missing", "exe5"}, "bavupack: verify needs exactly one FILE\n"},
        {{"verify", "a", "--allow-missing"}, "bavupack: verify: option --allow-missing needs a KIND\n"},
        {{"verify", "--allow-missing", "", "a"}, "bavupack: verify: option --allow-missing needs a KIND\n"},
        {{"verify", "--allow-missing", "exe7", "a"},
         "bavupack: verify: --allow-missing takes libs5, libs6, exe5 or exe6, not 'exe7'\n"},
        {{"verify", "--allow-missing", "0x45784535", "a"},
         "bavupack: verify: --allow-missing takes libs5, libs6, exe5 or exe6, not '0x45784535'\n"},
        {{"verify", "-x", "a"}, "bavupack: verify: unknown option -x\n"},
        {{"extract", "image", "libs5"}, "bavupack: extract needs LAUNCHER TYPE DIR\n"},
        {{"extract", "image", "0x100000000", "."}, "bavupack: extract: unknown entry type '0x100000000'\n"},
        {{"extract", "--log"}, "bavupack: extract: option --log needs a value\n"},
        {{"extract", "--log=", "image", "libs5", "."}, "bavupack: extract: option --log needs a value\n"},
        {{"extract", "--replace=yes", "image", "libs5", "."}, "bavupack: extract: unknown option --replace=yes\n"},
        {{"create", "-o", "out", "--launcher", "image", "--exe5="}, "bavupack: create: option --exe5 needs a value\n"},
        {{"create", "-o", "out", "--replace=no", "--launcher", "image", "--exe5", "a"},
         "bavupack: create: option --replace takes no value\n"},
        {{"verify", "--allow-missing=exe7", "a"},
         "bavupack: verify: --allow-missing takes libs5, libs6, exe5 or exe6, not 'exe7'\n"},
        {{"list", "--json=yes", "a"}, "bavupack: list: unknown option --json=yes\n"},
        {{"help", "create", "list"}, "bavupack: help takes at most one COMMAND\n"},
        {{"help", "pack"}, "bavupack: help: unknown command 'pack'\n"},
    };
    // Each row must be a usage error: exit 2, nothing on standard output, the message and then
    // kTry.
    for (const auto &row : rows) {
        std::string trace;
        for (const std::string &a : row.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        Result r = Run(row.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err + kTry);
    }
    // None of the usage errors left a file.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "image"}));

    // Both spellings print one line, "bavupack " and BAVUPACK_VERSION, and exit 0.
    for (const char *version : {"--version", "-V"}) {
        Result r = Run({version});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string("bavupack ") + BAVUPACK_VERSION + "\n");
    }
    Result r = Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    // rfind from position 0 can only match at 0, so this tests for a prefix.
    EXPECT_EQ(r.out.rfind("Usage: bavupack create -o OUT [--replace] [--launcher FILE | --launcher-arch ARCH]\n", 0),
              0u)
        << r.out;
    // "help" and "-h" must print exactly the text "--help" printed.
    EXPECT_EQ(Run({"help"}).out, r.out);
    EXPECT_EQ(Run({"-h"}).out, r.out);
    // The option that leaves the digest entry out, and the JSON fields of
    // the digests, are told of.
    for (const char *word : {"[--no-digest]", "sha256_computed", "sha256_match", "digest_error"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(r.err, "");
    // Each subcommand comes with an example line of its own.
    for (const char *example : {"\n           bavupack create -o product \\\n",
                                "\n           bavupack list product\n",
                                "\n           bavupack verify --allow-missing exe5 --allow-missing libs5 product\n",
                                "\n           bavupack verify --json product > verify.json\n",
                                "\n           bavupack extract --log extract.log product exe6 /tmp/check\n"}) {
        EXPECT_NE(r.out.find(example), std::string::npos) << example;
    }

    // Each command's own help, however it is asked for, also among other
    // options: its usage line first, exit 0, nothing made.
    const struct {
        std::vector<std::string> args;
        const char *first;
    } helps[] = {
        {{"create", "--help"}, "Usage: bavupack create -o OUT [--replace]"},
        {{"create", "-o", "out", "-h"}, "Usage: bavupack create -o OUT [--replace]"},
        {{"help", "create"}, "Usage: bavupack create -o OUT [--replace]"},
        {{"list", "--help"}, "Usage: bavupack list [--json] FILE\n"},
        {{"list", "-h", "a"}, "Usage: bavupack list [--json] FILE\n"},
        {{"verify", "-h"}, "Usage: bavupack verify [--json] [--allow-missing KIND]... FILE\n"},
        {{"help", "verify"}, "Usage: bavupack verify [--json] [--allow-missing KIND]... FILE\n"},
        {{"extract", "--help"}, "Usage: bavupack extract [--replace] [--log FILE] LAUNCHER TYPE DIR\n"},
    };
    // Every help row has at least two arguments, which the trace reads.
    for (const auto &h : helps) {
        SCOPED_TRACE(h.args[0] + " " + h.args[1]);
        r = Run(h.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.rfind(h.first, 0), 0u) << r.out;
        // Each command's own help also names the three exit statuses.
        EXPECT_NE(r.out.find("Exit status: 0 success, 1 failure, 2 usage error.\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    // Asking for help made no file, even where -o was given.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "image"}));
}

// Whatever a command prints, standard output full is a failure: a report or
// a help text cut off must not pass for a whole one.
TEST_F(BavupackTest, FullStandardOutputFails)
{
    Write("image", Image(2000));
    Write("installapp", "#!/bin/true\n");
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--exe5", "installapp"}).exitCode, 0);
    ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);
    // Each of these commands writes to standard output; extract prints the path it wrote.
    const std::vector<std::vector<std::string>> commands = {
        {"--help"}, {"-h"}, {"help"}, {"help", "list"}, {"create", "--help"}, {"verify", "-h"}, {"--version"},
        {"-V"}, {"list", "launcher"}, {"list", "--json", "launcher"}, {"verify", "launcher"},
        {"verify", "--json", "launcher"}, {"extract", "launcher", "exe5", "d"},
    };
    for (const auto &args : commands) {
        // The shell sends standard output to /dev/full, where every write fails with ENOSPC; each
        // argument is single-quoted, which holds because none contains a quote.
        std::string line = std::string("cd '") + work_ + "' && exec '" BAVUPACK_PATH "'";
        for (const std::string &a : args)
            line += " '" + a + "'";
        SCOPED_TRACE(line);
        const std::string err = base_ + "/full.err";
        // std::system returns a wait status, read with WIFEXITED and WEXITSTATUS.
        const int status = std::system((line + " > /dev/full 2> '" + err + "'").c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // After what verify has to say on standard error.
        const std::string said = bavutest::ReadWholeFile(err);
        const std::string last = "bavupack: cannot write the output: No space left on device\n";
        // Only the end of standard error is checked, since verify may print its own warnings
        // first; the failure to write must come last.
        EXPECT_TRUE(said.size() >= last.size() && said.compare(said.size() - last.size(), last.size(), last) == 0)
            << said;
        (void)unlink(Path("d/installapp").c_str());
    }
}

// Every input create refuses because a host would fail on it: each row
// names the input at fault and the reason exactly, leaves nothing in the
// directory, and the same command passes once that input is made right.
TEST_F(BavupackTest, CreateRefusesWhatFailsOnAHost)
{
    const std::vector<Member> libs = {{"libpng.so.3.1.2.8", "png"}, {"libqt-mt.so.3.3.4", "qt"}};
    const std::string i386Exec = I386Executable();
    // Six bytes, two of them NUL, so the length is given: a plain literal would stop at the first
    // NUL.
    const std::string xz = std::string("\xfd" "7zXZ\0\0", 6) + "xz stream";
    const std::string bzip2 = "BZh91AY&SYbzip2 stream";
    const struct {
        const char *name;
        // the file at fault and its content; the rest are sound
        const char *file;
        std::function<void(BavupackTest *)> bad;
        // err is create's whole standard error, one line naming the input and reason, with no
        // kTry.
        std::string err;
    } rows[] = {
        {"an installer given as a library archive", "libs.tgz",
         [&](BavupackTest *t) { t->Write("libs.tgz", i386Exec); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is an ELF file, not a gzip-compressed tar archive\n"},
        {"a plain tar archive", "libs.tgz", [&](BavupackTest *t) { t->WriteTar("libs.tgz", libs, false); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is a tar archive, but not gzip-compressed\n"},
        {"an xz archive", "libs.tgz", [&](BavupackTest *t) { t->Write("libs.tgz", xz); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is xz-compressed, not a gzip-compressed tar "
         "archive\n"},
        {"a bzip2 archive", "libs.tgz", [&](BavupackTest *t) { t->Write("libs.tgz", bzip2); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is bzip2-compressed, not a gzip-compressed tar "
         "archive\n"},
        {"random bytes as an archive", "libs.tgz",
         [&](BavupackTest *t) { t->Write("libs.tgz", std::string("\x93\x07\xc4\x11\x5a\xe0\x01\x99", 8)); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive is not a gzip-compressed tar archive (it starts with "
         "no gzip header)\n"},
        {"an archive without the libqt-mt member", "libs.tgz",
         [&](BavupackTest *t) { t->WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", "png"}}); },
         "bavupack: entry 1 (libs6 libs.tgz): library archive lacks member libqt-mt.so.3.3.4\n"},
        {"a member tar would restore as another user's", "libs.tgz",
         [&](BavupackTest *t) {
             t->WriteTar("libs.tgz", {Owned(Member("libpng.so.3.1.2.8", "png"), 1000, 1000), {"libqt-mt.so.3.3.4", "qt"}});
         },
         "bavupack: entry 1 (libs6 libs.tgz): library archive member libpng.so.3.1.2.8 is owned by uid 1000 and gid "
         "1000, not by uid 0 and gid 0\n"},
        {"an x86-64 library in the i386 launcher", "libs.tgz",
         [&](BavupackTest *t) {
             t->WriteTar("libs.tgz", {{"libpng.so.3.1.2.8", ElfHeader(ELFCLASS64, ET_DYN, EM_X86_64)},
                                      {"libqt-mt.so.3.3.4", "qt"}});
         },
         "bavupack: entry 1 (libs6 libs.tgz): library archive member libpng.so.3.1.2.8 is an ELF file for x86-64 "
         "(64-bit); the launcher image is for i386 (32-bit)\n"},
        {"a text file as the installer", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", "run the installer\n"); },
         "bavupack: entry 2 (exe6 installapp6): installer is not an ELF file, nor a script that starts with #!/\n"},
        {"a shell script without #!", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", "echo installing\nexit 0\n"); },
         "bavupack: entry 2 (exe6 installapp6): installer is not an ELF file, nor a script that starts with #!/\n"},
        {"a script whose #! names no path", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", "#!sh\necho installing\n"); },
         "bavupack: entry 2 (exe6 installapp6): installer is a script whose #! line names no absolute path: sh\n"},
        {"a shared object as the installer", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", ElfHeader(ELFCLASS32, ET_DYN, EM_386)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF shared object for i386, not an executable\n"},
        {"an x86-64 installer in the i386 launcher", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", ElfHeader(ELFCLASS64, ET_EXEC, EM_X86_64)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF file for x86-64 (64-bit); the launcher image is "
         "for i386 (32-bit)\n"},
        {"an aarch64 installer in the i386 launcher", "installapp6",
         [&](BavupackTest *t) { t->Write("installapp6", ElfHeader(ELFCLASS64, ET_EXEC, EM_AARCH64)); },
         "bavupack: entry 2 (exe6 installapp6): installer is an ELF file for aarch64 (64-bit); the launcher image "
         "is for i386 (32-bit)\n"},
        {"a text file as the launcher image", "image",
         [&](BavupackTest *t) { t->Write("image", "root:x:0:0:root:/root:/bin/sh\n"); },
         "bavupack: launcher image image: not a bavuinstall launcher image: not an ELF file\n"},
        {"another program as the launcher image", "image",
         [&](BavupackTest *t) { t->Write("image", std::string(I386Executable()).append(4000, 'p')); },
         "bavupack: launcher image image: not a bavuinstall launcher image: an ELF executable for i386 (32-bit) "
         "without the launcher's mark\n"},
    };
    const std::vector<std::string> args = {"create", "-o", "out", "--launcher", "image", "--libs6", "libs.tgz",
                                           "--exe6", "installapp6"};
    // Writes one input back in a form create accepts: the archive, the installer, or else a
    // 3000-byte i386 Image that matches the i386 installer.
    auto sound = [&](const std::string &file) {
        if (file == "libs.tgz")
            WriteTar("libs.tgz", libs);
        else if (file == "installapp6")
            Write("installapp6", i386Exec);
        else
            Write("image", Image(3000));
    };
    for (const char *file : {"image", "libs.tgz", "installapp6"})
        sound(file);
    // The sound inputs pass first, so each row's refusal comes from its one input alone.
    ASSERT_EQ(Run(args).exitCode, 0) << "the sound inputs";
    ASSERT_EQ(unlink(Path("out").c_str()), 0);
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        row.bad(this);
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err);
        // The refused create left nothing beside its three inputs, no output and no temporary
        // file.
        EXPECT_EQ(Names(), (std::vector<std::string>{"image", "installapp6", "libs.tgz"})) << "something was left";

        // Restoring that one input makes the same command pass, so no other check was hit.
        sound(row.file);
        r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        (void)unlink(Path("out").c_str());
    }
}

// verify reads the image too: one that is no launcher fails; a shipped one
// with one bit flipped in its code is no longer one this packer ships, a
// warning that the pipeline's "pass" still stops on.
TEST_F(BavupackTest, VerifyNamesTheImage)
{
#ifndef BAVU_IMAGE_I386
    GTEST_SKIP() << "this build has no launcher images (a sanitized build links no static launcher)";
#else
    const std::string shipped = ShippedI386Image();
    ASSERT_FALSE(shipped.empty());
    // realSize is the image's size without the zero bytes ShippedI386Image adds.
    const size_t realSize = bavutest::ReadWholeFile(BAVU_IMAGE_I386).size();
    const std::string installer = I386Executable();
    // A bit in the code, well inside the image's first 4 KiB.
    std::string flipped = shipped;
    // 0x1234 is 4660, well inside the first 4096 bytes; XOR with 0x08 flips one bit.
    flipped[0x1234] = static_cast<char>(flipped[0x1234] ^ 0x08);
    // As long as the padded image and all 't', so it holds no ELF header.
    const std::string text = std::string(shipped.size(), 't');
    const struct {
        const char *name;
        std::string image;
        int exitCode;
        std::string imageLine;
        std::string err;
        int errors, warnings;
        bool launcher;
        Json shippedAs;
    } rows[] = {
        {"the shipped i386 image", shipped, 0, ShippedI386Line(), "", 0, 0, true, "i386"},
        {"one bit flipped in its code", flipped, 0,
         "launcher image: ELF executable for i386 (32-bit), " + std::to_string(realSize) + " bytes, sha256 " +
             Sha256Hex(flipped.substr(0, realSize)) + ", not one of the images this packer ships\n",
         NotShipped("out"), 0, 1, true, nullptr},
        {"text, no launcher", text, 1,
         "launcher image: not an ELF file, " + std::to_string(text.size()) + " bytes, sha256 " + Sha256Hex(text) + "\n",
         "bavupack: out: launcher image: not a bavuinstall launcher image: not an ELF file\n", 1, 0, false, nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // One exe6 entry and the digest entry behind each image.
        Write("out", row.image + Entries({{TYPE_EXE6, "installapp6", installer}}));
        const std::vector<std::string> allow = {"--allow-missing", "libs5", "--allow-missing", "libs6",
                                                "--allow-missing", "exe5"};
        std::vector<std::string> args = {"verify"};
        args.insert(args.end(), allow.begin(), allow.end());
        args.push_back("out");
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        // The entry's line and the digest entry's appear in every row, even for text: verify
        // checks the entries though the image fails.
        EXPECT_EQ(r.out, row.imageLine + "entry at offset " + std::to_string(row.image.size()) +
                             " (exe6 \"installapp6\"): ELF executable for i386\n" +
                             DigestFound(row.image.size() + 152 + installer.size(), 1) + AllowedLine("libs5") +
                             AllowedLine("libs6") + AllowedLine("exe5") + VerdictLine(row.errors, row.warnings));
        EXPECT_EQ(r.err, row.err);

        args.insert(args.begin() + 1, "--json");
        r = Run(args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        const Json doc = ParseJson(r.out);
        EXPECT_EQ(doc["image"]["launcher"], row.launcher);
        EXPECT_EQ(doc["image"]["shipped"], row.shippedAs);
        // For an ELF launcher image verify reports its unpadded size, the zero bytes behind it
        // counted as padding; for text, the whole length.
        EXPECT_EQ(doc["image"]["size"], row.launcher ? realSize : text.size());
    }
#endif
}

// create writes only a regular file: a device node, a FIFO, a directory or
// a link at -o, and -o naming one of its own inputs, are refused and left
// as they were; an existing output needs --replace, which keeps its mode.
// The nodes lie in the test's scratch directory, never in the real /dev.
TEST_F(BavupackTest, CreateWritesOnlyARegularFile)
{
    Write("image", Image(3000));
    Write("installapp6", I386Executable());
    Write("keep", "kept");
    // hardlink shares installapp6's inode, so create knows it as that input under another name.
    ASSERT_EQ(link(Path("installapp6").c_str(), Path("hardlink").c_str()), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    ASSERT_EQ(mkdir(Path("dir").c_str(), 0700), 0);
    ASSERT_EQ(symlink("keep", Path("link").c_str()), 0);
    // The node of /dev/full, which create once replaced with a launcher.
    const bool node = mknod(Path("full").c_str(), S_IFCHR | 0600, makedev(1, 7)) == 0;
    // The "full" row runs only when the node could be made: mknod of a character device needs
    // CAP_MKNOD, and without it the row is skipped and GTEST_SKIP at the end says so.
    const struct {
        const char *out;
        std::string err;
    } rows[] = {
        {"full", "bavupack: full is a character device; create writes only a regular file\n"},
        {"fifo", "bavupack: fifo is a FIFO; create writes only a regular file\n"},
        {"dir", "bavupack: dir is a directory; create writes only a regular file\n"},
        {"link", "bavupack: link is a symbolic link; create writes only a regular file\n"},
        {"image", "bavupack: image is the input image; create never writes over its own inputs\n"},
        {"installapp6", "bavupack: installapp6 is the input installapp6; create never writes over its own inputs\n"},
        {"hardlink", "bavupack: hardlink is the input installapp6; create never writes over its own inputs\n"},
        {"keep", "bavupack: keep exists; --replace replaces it\n"},
    };
    // Every row is held to this listing, fifo, dir, link and the node included.
    const std::vector<std::string> before = Names();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.out);
        if (strcmp(row.out, "full") == 0 && !node)
            continue; // told at the end
        struct stat was;
        // lstat, not stat, so for link the link itself is recorded, not keep behind it.
        ASSERT_EQ(lstat(Path(row.out).c_str(), &was), 0);
        for (bool replace : {false, true}) {
            std::vector<std::string> args = {"create", "-o", row.out, "--launcher", "image", "--exe6", "installapp6"};
            if (replace)
                args.insert(args.begin() + 1, "--replace");
            Result r = Run(args);
            // Only keep with --replace is accepted; every other output is refused with and without
            // it.
            const bool refused = !(replace && strcmp(row.out, "keep") == 0);
            if (!refused) {
                EXPECT_EQ(r.exitCode, 0) << r.err;
                continue;
            }
            EXPECT_EQ(r.exitCode, 1);
            EXPECT_EQ(r.err, row.err);
            struct stat now;
            ASSERT_EQ(lstat(Path(row.out).c_str(), &now), 0);
            // A refusal leaves the name as it was: same type and mode, same inode, same device
            // number.
            EXPECT_EQ(now.st_mode, was.st_mode);
            EXPECT_EQ(now.st_ino, was.st_ino);
            EXPECT_EQ(now.st_rdev, was.st_rdev);
            EXPECT_EQ(Names(), before) << "a temporary file was left";
        }
    }
    // installapp6, also reachable as hardlink, still holds the installer.
    EXPECT_EQ(Read("installapp6"), I386Executable());

    // Replaced, an output keeps its mode; a new one gets 0755.
    ASSERT_EQ(chmod(Path("keep").c_str(), 0600), 0);
    ASSERT_EQ(Run({"create", "--replace", "-o", "keep", "--launcher", "image", "--exe6", "installapp6"}).exitCode, 0);
    ASSERT_EQ(Run({"create", "-o", "new", "--launcher", "image", "--exe6", "installapp6"}).exitCode, 0);
    struct stat st;
    ASSERT_EQ(stat(Path("keep").c_str(), &st), 0);
    // The replaced output keeps its 0600; the new one gets 0755.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(Read("keep"), Read("new"));
    // GTEST_SKIP after the checks marks the test skipped while every check made before it still
    // counts.
    if (!node)
        GTEST_SKIP() << "the device node row did not run: mknod needs CAP_MKNOD";
}

// A create ended by a signal in the middle of a large payload leaves
// nothing beside its output. The signal is sent while create is stopped
// in a write of the entry's data, with its temporary file there: the
// window is hit every time, not by timing.
TEST_F(BavupackTest, CreateEndedBySignalLeavesNothing)
{
    if (!bavutest::SyscallStopAvailable())
        GTEST_SKIP() << "system calls cannot be stopped here (qemu-user or a kernel before 5.5)";
    Write("image", Image(3000));
    // 64 MiB of data, written in 1 MiB pieces; a sparse file costs no disk.
    {
        // ftruncate makes a 64 MiB file of zero bytes without writing them.
        int fd = open(Path("big").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 64 << 20), 0);
        ASSERT_EQ(close(fd), 0);
    }
    // The listing holds big and image; after each signal it must be unchanged.
    const std::vector<std::string> before = Names();
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(strsignal(sig));
        // seen lies in base_, outside work_, so the marker never shows in Names.
        const std::string seen = base_ + "/window";
        (void)unlink(seen.c_str());
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int pieces = 0;
            const std::string work = work_;
            int e = bavutest::StopCallsServedByChild({SYS_write}, [&](const bavutest::StoppedCall &call) {
                // Only writes of exactly 1 MiB count, the pieces of the entry's data; the signal
                // goes with the 8th, and every other call passes through.
                if (call.args[2] != (1u << 20) || ++pieces != 8)
                    return;
                // The temporary file is there now, 8 MiB into the entry.
                DIR *d = opendir(work.c_str());
                bool temp = false;
                // With d null nothing is read, temp stays false and no marker is made.
                while (struct dirent *de = d ? readdir(d) : nullptr)
                    temp = temp || strncmp(de->d_name, "out.", 4) == 0;
                if (d)
                    closedir(d);
                if (temp) {
                    // The marker records that an out.* file existed when the signal was sent.
                    FILE *f = fopen(seen.c_str(), "we");
                    if (f)
                        fclose(f);
                }
                // The signal goes to call.pid, the process whose write is held.
                kill(call.pid, sig);
            });
            // A failed setup or chdir ends the child with 126, a failed execl with 127; either
            // fails the WIFSIGNALED check.
            if (e != 0 || chdir(work_.c_str()) != 0)
                _exit(126);
            // Standard output and error go to /dev/null, so no pipe is left for the test to drain.
            int null = open("/dev/null", O_RDWR);
            dup2(null, 1);
            dup2(null, 2);
            execl(BAVUPACK_PATH, BAVUPACK_PATH, "create", "-o", "out", "--launcher", "image", "--entry",
                  "0x12345678=big", static_cast<char *>(nullptr));
            _exit(127);
        }
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // create must end by that very signal, not exit after catching it.
        ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
        EXPECT_EQ(WTERMSIG(status), sig);
        // The marker proves the signal came while the temporary file existed.
        EXPECT_EQ(access(seen.c_str(), F_OK), 0) << "the signal did not come while the temporary file was there";
        // After the signal nothing lies beside the inputs: no out and no out.* temporary file.
        EXPECT_EQ(Names(), before) << "something was left beside the output";
    }
}

// What VerifyJsonDocument's launcher must give: the image is Image(4096),
// the archive kFixedArchiveHex, the installer I386Executable(), and the
// digest entry comes first, right behind the image.
const char kVerifyDocument[] = R"json({
  "format_version": 1,
  "file": "launcher",
  "image": {
    "size": 4096,
    "sha256": "9e2748223d08f55136dd8f5b58f654e0c50448b0db6ac72c84141c048b82fe7a",
    "elf_class": 32,
    "machine": "i386 (32-bit)",
    "launcher": true,
    "shipped": null,
    "found": "ELF executable for i386 (32-bit)",
    "origin": "not one of the images this packer ships",
    "problems": [],
    "warnings": [
      "@NOTSHIPPED@"
    ]
  },
  "entries": [
    {
      "kind": "digest",
      "type": "0x53323536",
      "type_number": 1395799350,
      "name": "SHA256SUMS",
      "offset": 4096,
      "size": 267,
      "time_stamp": 0,
      "time_stamp_utc": "1970-01-01T00:00:00Z",
      "sha256": null,
      "sha256_computed": "049ec844a8013ffa5b99576e50e70cf7a57f6db5093099601041180c7f4eea6d",
      "sha256_match": null,
      "verdict": "pass",
      "found": "SHA-256 list of 2 entries",
      "problems": []
    },
    {
      "kind": "libs6",
      "type": "0x4c694236",
      "type_number": 1281966646,
      "name": "libs.tgz",
      "offset": 4515,
      "size": 139,
      "time_stamp": 0,
      "time_stamp_utc": "1970-01-01T00:00:00Z",
      "sha256": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
      "sha256_computed": "8bd956cc19181223c8f77df2b218c5b6f34bdf75cfe1e1789b0c52878f387cb3",
      "sha256_match": true,
      "verdict": "pass",
      "found": "gzip tar archive holding libpng.so.3.1.2.8 libqt-mt.so.3.3.4",
      "problems": []
    },
    {
      "kind": "exe6",
      "type": "0x45784536",
      "type_number": 1165509942,
      "name": "installapp",
      "offset": 4806,
      "size": 56,
      "time_stamp": 0,
      "time_stamp_utc": "1970-01-01T00:00:00Z",
      "sha256": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
      "sha256_computed": "aeeded04b94e5fb6ce3a8155044991e96c6ebf367ef3348d01fd43ce8fd9a48f",
      "sha256_match": true,
      "verdict": "pass",
      "found": "ELF executable for i386",
      "problems": []
    }
  ],
  "missing": [
    {
      "kind": "libs5",
      "severity": "allowed",
      "consequence": "hosts with libstdc++.so.5 that lack libpng.so.3 or libqt-mt.so.3 get neither installed, and the installer runs without them"
    },
    {
      "kind": "exe5",
      "severity": "allowed",
      "consequence": "every host with libstdc++.so.5 ends with exit 4 and runs no installer"
    }
  ],
  "errors": 0,
  "warnings": 1,
  "verdict": "warn"
}
)json";

// The verify document a pipeline reads, byte for byte: every key
// bavupack(1) documents, in its order, for a launcher of fixed bytes.
TEST_F(BavupackTest, VerifyJsonDocument)
{
    // A 4096-byte image, so the first header lies at 4096.
    Write("image", Image(4096));
    Write("libs.tgz", FromHex(kFixedArchiveHex));
    Write("installapp", I386Executable());
    // Stamps 0. The digest entry sits at 4096 with 267 bytes, the archive at 4096 + 152 + 267 =
    // 4515 and the installer at 4515 + 152 + 139 = 4806.
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--libs6", "libs.tgz", "--exe6", "installapp"},
                  {"SOURCE_DATE_EPOCH=0"})
                  .exitCode,
              0);
    // libs5 and exe5 are allowed to be missing; the one warning is the image's.
    Result r = Run({"verify", "--json", "--allow-missing", "libs5", "--allow-missing", "exe5", "launcher"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.err, "");
    std::string want = kVerifyDocument;
    // The @NOTSHIPPED@ marker becomes kNotShippedText, which depends on the build; all else must
    // match byte for byte, key order, indentation and the final line feed included.
    want.replace(want.find("@NOTSHIPPED@"), strlen("@NOTSHIPPED@"), kNotShippedText);
    EXPECT_EQ(r.out, want);
}

} // namespace
