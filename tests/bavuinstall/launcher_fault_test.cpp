// Faults during a whole run of the built launcher: whatever fails, nothing
// half-written is left or run. /tmp too small for the installer or the
// archive, a launcher cut short, a damaged byte in an entry or the digest
// entry.
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdint>
#include <filesystem>
#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "launchhost.h"
#include "payload/digest.h"
#include "payload/payload.h"
#include "support/digestlines.h"
#include "support/headerbytes.h"
#include "support/le32.h"

namespace {

using namespace bavutest;

// This file's own name for the shared fixture, so that a failing test says
// which file holds it (whole runs through faults).
class LauncherFault : public LauncherRun {};

// Mounts a tmpfs of the given size on /tmp for the run alone.
std::function<int()> SmallTmp(const std::string &size)
{
    return [size] {
        std::string opts = "mode=1777,size=" + size;
        return mount("full", "/tmp", "tmpfs", 0, opts.c_str()) == 0 ? 0 : 90;
    };
}

// The lines of an extraction into /tmp whose copy fills the disk.
std::vector<std::string> FullDiskLines(const std::string &name, const char *typeHex, const std::string &source)
{
    std::vector<std::string> v = ExtractLines("/tmp", name, typeHex, source);
    v.resize(v.size() - 2); // neither "Success reading" nor "extracted success"
    v.push_back(RunDir("/tmp") + "/" + name + " write error 28\n");
    return v;
}

// The launcher image as a build before the program's line made it: every
// copy of the mark changed (a compiler may keep more than one).
std::string WithoutProgramMark(std::string image)
{
    for (size_t at = image.find(DIGEST_PROGRAM_MARK); at != std::string::npos;
         at = image.find(DIGEST_PROGRAM_MARK, at + 1))
        image[at] = static_cast<char>(image[at] ^ 0x20);
    return image;
}

TEST_F(LauncherFault, FullDiskInstallerIsNotRunAndLeavesNothing)
{
    PrepareHost({true, true, false, true});
    Pack();
    RunOptions opts;
    opts.beforeStart = SmallTmp("256k"); // the installer stand-in is some 900 KB
    RunResult r = Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 4) << r.err;
    std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(log, FullDiskLines("installapp6", "45784536", bavutest::SupportFile("recorder")));
    log.push_back("err: ./bavuinstall TYPE_EXE\n");
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_EQ(Notices(), std::vector<std::string>{"-timeout 10 -center | ./bavuinstall err: ./bavuinstall TYPE_EXE"});
    // The notice comes after the failed copy: by then the run's directory
    // is empty again.
    auto calls = root_.XmessageCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tmp, std::vector<std::string>{kRunDirName});
    EXPECT_TRUE(root_.Calls("/tmp/installapp6").empty());
}

TEST_F(LauncherFault, FullDiskArchiveLeavesTheLibrariesOutAndTheInstallerRuns)
{
    PrepareHost({});
    // An archive bigger than /tmp; it is never unpacked, so its bytes
    // need not be an archive.
    root_.WriteFile("/opt/big.tar.gz", std::string(4 << 20, 'z'));
    std::vector<PackEntry> entries = {
        {TYPE_LIBS6, root_.Path("/opt/big.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, bavutest::SupportFile("recorder"), "installapp6"},
    };
    PackEntries(entries);
    RunOptions opts;
    opts.beforeStart = SmallTmp("1536k"); // room for the installer, not the archive
    RunResult r = Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> log = {"Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
                                    "NoRefLibCnt from CheckLibDepends is 2\n"};
    Append(log, FullDiskLines("bavulibs6.tar.gz", "4c694236", root_.Path("/opt/big.tar.gz")));
    log.push_back("err: ./bavuinstall TYPE_LIBS\n");
    Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
    EXPECT_EQ(LogAfterBanner(), log);
    auto runs = root_.Calls("/tmp/installapp6");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].tmp, (std::vector<std::string>{kRunDirName, kRunDirName + "/installapp6"}));
    EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3"));
    EXPECT_FALSE(root_.Exists("/usr/lib/libqt-mt.so.3"));
    EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3.1.2.8"));
}

// Where each entry of a packed launcher lies: its header and the end of its
// data, by type, for the headers found behind the image.
struct EntrySpan {
    size_t header;
    size_t end;
    size_t Data() const { return header + EXT_HEADER_SIZE; }
};

std::map<uint32_t, EntrySpan> EntriesOf(const std::string &whole, size_t image)
{
    std::map<uint32_t, EntrySpan> found;
    for (size_t at = image; at + EXT_HEADER_SIZE <= whole.size(); at++) {
        if (U32At(whole, at) == EXT_HEADER_SIGNATURE && U32At(whole, at + 4) == EXT_HEADER_SIZE) {
            found[U32At(whole, at + 8)] = {at, at + EXT_HEADER_SIZE + U32At(whole, at + 12)};
            at += EXT_HEADER_SIZE - 1;
        }
    }
    return found;
}

// The closing line of a run refused for a damaged or cut file.
const std::string kDamagedClosing = "bavuinstall: the installer file is damaged or cut short; download it again; the "
                                    "installer was not run (exit 4); see /usr/bin/quarvelion/qrvlog\n";

// Resets the host of the cut and damage rows to what it was before a run.
void ResetHost(HostRoot &root)
{
    for (const std::string &p : {std::string("/usr/lib/libpng.so.3"), std::string("/usr/lib/libpng.so.3.1.2.8"),
                                 std::string("/usr/lib/libqt-mt.so.3"), std::string("/usr/lib/qt3"), kLog, kTdx,
                                 std::string("/var/log/sweep.log"), std::string("/var/log/xmessage.calls"),
                                 std::string("/tmp")}) {
        std::error_code ec;
        std::filesystem::remove_all(root.Path(p), ec);
    }
    root.MakeDir("/tmp", 01777);
    chmod(root.Path("/tmp").c_str(), 01777);
}

// The packed launcher cut short: the digest entry, first behind the image,
// says how long the payload is, so a launcher cut anywhere (in the image's
// last bytes, in a header, in an entry's data, in the list, or right at an
// entry's end) installs, links and runs nothing, says why in its log and
// ends with exit 4 and the closing line of a damaged file. First a table
// of cuts with the exact log line each gets, then every byte around each
// header and entry end and every 4 KiB (every 7th byte around a header
// under the emulator).
TEST_F(LauncherFault, CutLauncherChangesNothingOnTheHost)
{
    PrepareHost({});
    // A small installer, so that a cut inside it is one the sweep can
    // see: its first line runs even when the rest is missing.
    std::string script = "#!/bin/sh\necho begin >>/var/log/sweep.log\n: " + std::string(300, 'x') +
                         "\necho end >>/var/log/sweep.log\n";
    root_.WriteFile("/opt/installer.sh", script, 0755);
    std::vector<PackEntry> entries = {
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, root_.Path("/opt/installer.sh"), "installapp6"},
    };
    PackEntries(entries, "/opt/whole");
    const std::string whole = root_.ReadFile("/opt/whole");
    const size_t image = ReadWholeFile(BAVU_LAUNCHER).size();

    std::map<uint32_t, EntrySpan> found = EntriesOf(whole, image);
    ASSERT_EQ(found.size(), 3u);
    const EntrySpan archive = found[TYPE_LIBS6];
    const EntrySpan installer = found[TYPE_EXE6];
    const EntrySpan digest = found[TYPE_DIGEST];
    // The digest entry is first, the installer last.
    ASSERT_LT(digest.header, archive.header);
    ASSERT_EQ(digest.end, archive.header);
    ASSERT_EQ(installer.end, whole.size());

    const std::string prog = kAppDir + "/bavuinstall";
    const std::string size = std::to_string(whole.size());
    const std::string listSize = std::to_string(digest.end - digest.Data());
    auto noHeader = [&](size_t cut) {
        return "err: " + prog + " is cut short: " + std::to_string(cut) +
               " bytes, no whole entry header after the launcher image\n";
    };
    auto inHeader = [&](size_t) {
        return "err: " + prog + " is cut short in the header at offset " + std::to_string(digest.header) + "\n";
    };
    auto inListHeader = [&](size_t) {
        return "err: the digest entry of " + prog + " cannot be read: cut short in its header\n";
    };
    auto inList = [&](size_t cut) {
        return "err: digest entry [SHA256SUMS] of " + prog + " is damaged: cut short: " +
               std::to_string(cut - digest.Data()) + " of " + listSize + " bytes\n";
    };
    auto behindList = [&](size_t cut) {
        return "err: " + prog + " is cut short: " + std::to_string(cut) + " of " + size + " bytes\n";
    };
    const struct {
        const char *name;
        size_t cut;
        std::function<std::string(size_t)> line;
    } table[] = {
        {"in the image's last 100 bytes", image - 100, noHeader},
        {"the image's last byte", image - 1, noHeader},
        {"right after the image", image, noHeader},
        {"in the list header's signature", digest.header + 2, noHeader},
        {"in the list header's type", digest.header + 10, inHeader},
        {"in the list header's name", digest.header + 60, inListHeader},
        {"in the list's text", digest.Data() + 100, inList},
        {"the list's last byte", digest.end - 1, inList},
        {"right after the list", digest.end, behindList},
        {"in the archive's header", archive.header + 20, behindList},
        {"in the archive's data", archive.Data() + 500, behindList},
        {"right after the archive", archive.end, behindList},
        {"in the installer's header", installer.header + 100, behindList},
        {"in the installer's data", installer.Data() + 10, behindList},
        {"the installer's last byte", installer.end - 1, behindList},
    };
    auto runCut = [&](size_t cut) {
        ResetHost(root_);
        root_.WriteFile(prog, whole.substr(0, cut), 0755);
        RunResult r = Launch({prog});
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_EQ(r.err, kDamagedClosing);
        EXPECT_EQ(Notices(), std::vector<std::string>{Notice(prog, " - err: the installer file is damaged; download it again\n")});
        EXPECT_EQ(root_.ReadFile("/var/log/sweep.log"), "");
        EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3.1.2.8"));
        EXPECT_FALSE(root_.Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"));
        EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3"));
        EXPECT_FALSE(root_.Exists(kTdx));
        EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
    };
    for (const auto &row : table) {
        SCOPED_TRACE(std::string(row.name) + ": cut at " + std::to_string(row.cut) + " of " + size);
        runCut(row.cut);
        EXPECT_EQ(LogAfterBanner(), std::vector<std::string>{row.line(row.cut)});
    }

    const size_t dense = BAVU_LAUNCHER_QEMU ? 7 : 1;
    std::set<size_t> cuts;
    // Cut further into the image, the file is no program the kernel can
    // load (its segments are cut), and nothing runs at all.
    for (size_t c = (image + 4095) / 4096 * 4096; c < whole.size(); c += 4096)
        cuts.insert(c);
    for (const EntrySpan &e : {archive, installer, digest}) {
        for (size_t c = e.header - 4; c <= e.header + EXT_HEADER_SIZE + 4; c += dense)
            cuts.insert(c);
        for (size_t c = e.end - 4; c <= e.end + 4 && c < whole.size(); c++)
            cuts.insert(c);
    }
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + size);
        runCut(cut);
        if (HasFailure())
            break; // one cut's report is enough
    }

    // And whole, the same host gets everything.
    ResetHost(root_);
    root_.WriteFile(prog, whole, 0755);
    RunResult r = Launch({prog});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(root_.ReadFile("/var/log/sweep.log"), "begin\nend\n");
    EXPECT_EQ(root_.ReadFile("/usr/lib/libpng.so.3.1.2.8"), ReadWholeFile(Demo("libpng.so.3.1.2.8")));
    EXPECT_TRUE(root_.Exists(kTdx));
}

// A launcher of an earlier packer, the digest entry last, or one without
// a digest entry, cut short: it still runs the installer only when all of
// it is there, and installs the libraries only from a whole archive.
TEST_F(LauncherFault, CutLauncherWithTheListLastOrNoneRunsNoPartialInstaller)
{
    PrepareHost({});
    std::string script = "#!/bin/sh\necho begin >>/var/log/sweep.log\n: " + std::string(300, 'x') +
                         "\necho end >>/var/log/sweep.log\n";
    root_.WriteFile("/opt/installer.sh", script, 0755);
    std::vector<PackEntry> entries = {
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, root_.Path("/opt/installer.sh"), "installapp6"},
    };
    std::string error;
    ASSERT_EQ(PackLauncher(BAVU_LAUNCHER, entries, 1700000000, root_.Path("/opt/bare"), &error, {nullptr, false}), 0)
        << error;
    const std::string bare = root_.ReadFile("/opt/bare");
    const size_t image = ReadWholeFile(BAVU_LAUNCHER).size();
    std::map<uint32_t, EntrySpan> found = EntriesOf(bare, image);
    ASSERT_EQ(found.size(), 2u);
    // The earlier layout: the same entries, then the list of them.
    const std::string archiveData = ReadWholeFile(Demo("bavulibs6.tar.gz"));
    const std::vector<DigestedEntry> listed = {{TYPE_LIBS6, "bavulibs6.tar.gz", archiveData},
                                                          {TYPE_EXE6, "installapp6", script}};
    const std::string list = DigestText(listed);
    const std::string last = bare + HeaderBytes(TYPE_DIGEST, static_cast<uint32_t>(list.size()), "SHA256SUMS", 0) + list;

    const std::string prog = kAppDir + "/bavuinstall";
    for (const std::string *file : {&bare, &last}) {
        const bool withList = file == &last;
        SCOPED_TRACE(withList ? "the list last" : "no list");
        std::map<uint32_t, EntrySpan> spans = EntriesOf(*file, image);
        const EntrySpan archive = spans[TYPE_LIBS6];
        const EntrySpan installer = spans[TYPE_EXE6];
        std::set<size_t> cuts = {file->size()};
        for (const EntrySpan &e : {archive, installer}) {
            for (size_t c = e.header - 4; c <= e.header + EXT_HEADER_SIZE + 4; c += 7)
                cuts.insert(c);
            for (size_t c = e.end - 4; c <= e.end + 4 && c <= file->size(); c++)
                cuts.insert(c);
        }
        if (withList) {
            const EntrySpan digest = spans[TYPE_DIGEST];
            for (size_t c : {digest.header + 12, digest.Data() + 10, digest.end - 1})
                cuts.insert(c);
        }
        for (size_t cut : cuts) {
            SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(file->size()));
            ResetHost(root_);
            root_.WriteFile(prog, file->substr(0, cut), 0755);
            RunResult r = Launch({prog});
            // A list cut short at the end refuses every entry.
            const bool listCut = withList && cut >= spans[TYPE_DIGEST].header + 12 && cut < file->size();
            const bool runs = cut >= installer.end && !listCut;
            const bool installs = cut >= archive.end && !listCut;
            EXPECT_EQ(r.exitCode, runs ? 0 : 4) << r.err;
            EXPECT_EQ(root_.ReadFile("/var/log/sweep.log"), runs ? "begin\nend\n" : "");
            EXPECT_EQ(root_.Exists("/usr/lib/libpng.so.3.1.2.8"), installs);
            EXPECT_EQ(root_.Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), installs);
            EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
            if (HasFailure())
                break;
        }
    }
}

// A launcher with a damaged byte: every entry the run will use is checked
// against the digest entry before anything is installed, linked or run,
// so a damaged archive, installer, header or list changes nothing on the
// host and ends with exit 4 and the closing line of a damaged file. One
// without a digest entry runs as it always did, and says that nothing was
// verified.
TEST_F(LauncherFault, DigestEntryKeepsDamagedEntriesFromBeingUsed)
{
    enum Damage { NONE, ARCHIVE_BYTE, INSTALLER_BYTE, INSTALLER_NAME, LIST_BYTE, LIST_TYPE_BYTE, LIST_SIGNATURE_BYTE,
                  NO_LIST };
    const std::string runDir = RunDir("/tmp");
    const struct {
        const char *name;
        Damage damage;
        std::vector<std::string> damageLog; // after "NoRefLibCnt", or the whole log for the list's rows
    } rows[] = {
        {"whole", NONE, {}},
        {"a byte of the installer", INSTALLER_BYTE,
         {runDir + "/installapp6 digest mismatch: entry [installapp6] is damaged\n"}},
        {"a byte of the installer's stored name", INSTALLER_NAME,
         {"Entry [installapq] digest mismatch: its header differs from its line in the digest entry\n"}},
        {"a byte of the library archive", ARCHIVE_BYTE,
         {runDir + "/bavulibs6.tar.gz digest mismatch: entry [bavulibs6.tar.gz] is damaged\n"}},
        {"a byte of the digest entry's text", LIST_BYTE,
         {"err: digest entry [SHA256SUMS] of ./bavuinstall is damaged: its own digest does not match\n"}},
        // Its header no longer says what it is, but its text still does.
        {"a byte of the digest entry's type", LIST_TYPE_BYTE, {}},
        {"a byte of the digest entry's signature", LIST_SIGNATURE_BYTE, {}},
        {"no digest entry", NO_LIST, {}},
    };
    const std::string prog = kAppDir + "/bavuinstall";
    const size_t image = ReadWholeFile(BAVU_LAUNCHER).size();
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({});
        host.Root().MakeDir(kAppDir);
        const std::vector<PackEntry> entries = {
            {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
            {TYPE_EXE6, bavutest::SupportFile("recorder"), "installapp6"},
        };
        std::string error;
        ASSERT_EQ(PackLauncher(BAVU_LAUNCHER, entries, 1700000000, host.Root().Path(prog), &error, {nullptr,
                               row.damage != NO_LIST}),
                  0)
            << error;
        std::string whole = host.Root().ReadFile(prog);
        std::map<uint32_t, EntrySpan> found = EntriesOf(whole, image);
        ASSERT_EQ(found.size(), row.damage == NO_LIST ? 2u : 3u);
        std::vector<std::string> damageLog = row.damageLog;
        if (row.damage == ARCHIVE_BYTE || row.damage == INSTALLER_BYTE) {
            // One bit, 100 bytes in: what a bad download or a bad sector does.
            size_t at = found[row.damage == ARCHIVE_BYTE ? TYPE_LIBS6 : TYPE_EXE6].Data() + 100;
            whole[at] = static_cast<char>(whole[at] ^ 0x04);
        } else if (row.damage == INSTALLER_NAME) {
            size_t at = found[TYPE_EXE6].header + 24 + 9; // "installapp6": the second p
            whole[at] = 'q';
            whole[at + 1] = '\0';
        } else if (row.damage == LIST_BYTE) {
            size_t at = found[TYPE_DIGEST].Data();
            whole[at] = whole[at] == '0' ? '1' : '0';
        } else if (row.damage == LIST_TYPE_BYTE) {
            size_t at = found[TYPE_DIGEST].header + 8;
            whole[at] = static_cast<char>(whole[at] ^ 0x01);
            char type[9];
            snprintf(type, sizeof type, "%08x", static_cast<unsigned>(TYPE_DIGEST ^ 0x01));
            damageLog = {"err: the digest entry of ./bavuinstall cannot be read: a digest list lies behind the header "
                         "at offset " + std::to_string(found[TYPE_DIGEST].header) + ", of type " + type + "\n"};
        } else if (row.damage == LIST_SIGNATURE_BYTE) {
            size_t at = found[TYPE_DIGEST].header + 1;
            whole[at] = static_cast<char>(whole[at] ^ 0x10);
            damageLog = {"err: the digest entry of ./bavuinstall cannot be read: a digest list with no header of its "
                         "type in front of it lies before offset " + std::to_string(found[TYPE_LIBS6].header) + "\n"};
        }
        host.Root().WriteFile(prog, whole, 0755);

        RunResult r = host.Launch({"./bavuinstall"});
        const bool sound = row.damage == NONE || row.damage == NO_LIST;
        EXPECT_EQ(r.exitCode, sound ? 0 : 4) << r.err;
        EXPECT_EQ(r.err, sound ? "" : kDamagedClosing);

        std::vector<std::string> log;
        std::vector<std::string> notices;
        const bool listDamaged =
            row.damage == LIST_BYTE || row.damage == LIST_TYPE_BYTE || row.damage == LIST_SIGNATURE_BYTE;
        if (row.damage == NO_LIST)
            log.push_back("No digest entry in ./bavuinstall: the entries are not verified\n");
        if (!listDamaged)
            Append(log, {"Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
                         "NoRefLibCnt from CheckLibDepends is 2\n"});
        if (sound) {
            // The whole road, as a whole launcher has it.
            std::vector<std::string> road = RoadLog("/tmp");
            Append(log, std::vector<std::string>(road.begin() + 3, road.end()));
            notices = {kPatience};
        } else {
            Append(log, damageLog);
            notices = {Notice("./bavuinstall", " - err: the installer file is damaged; download it again\n")};
        }
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(host.Notices(), notices);
        EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), sound ? 1u : 0u);
        EXPECT_EQ(host.Root().Exists("/usr/lib/libpng.so.3.1.2.8"), sound);
        EXPECT_EQ(host.Root().Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), sound);
        EXPECT_EQ(host.Root().Exists("/usr/lib/libpng.so.3"), sound);
        // A refused launcher changes nothing on the host, the identity link
        // included.
        EXPECT_EQ(host.Root().Exists(kTdx), sound);
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
    }
}

// Every path in the host root, with its size: what a command that must
// create nothing is held to.
std::set<std::string> HostTree(const HostRoot &root)
{
    std::set<std::string> paths;
    const std::string top = root.Path("/");
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        const std::string p = it->path().string().substr(top.size());
        // The emulator, copied in by the first run under it.
        if (p.find("qemu-i386-static") != std::string::npos)
            continue;
        std::error_code sizeEc;
        const auto size = it->is_regular_file(sizeEc) ? std::filesystem::file_size(it->path(), sizeEc) : 0;
        paths.insert(p + " " + std::to_string(size));
    }
    return paths;
}

// The --list table as the launcher prints it, for the entries of a file.
std::string ListText(const std::vector<std::vector<std::string>> &rows)
{
    size_t w[3] = {4, 6, 4};
    for (const auto &r : rows)
        for (size_t c = 0; c < 3; c++)
            w[c] = std::max(w[c], r[c].size());
    auto line = [&](const std::vector<std::string> &r) {
        char text[512];
        snprintf(text, sizeof text, "%-*s  %*s  %*s  %s\n", static_cast<int>(w[0]), r[0].c_str(),
                 static_cast<int>(w[1]), r[1].c_str(), static_cast<int>(w[2]), r[2].c_str(), r[3].c_str());
        return std::string(text);
    };
    std::string out = line({"kind", "offset", "size", "name"});
    for (const auto &r : rows)
        out += line(r);
    return out;
}

// --check, --list and --help on a whole, a damaged and a cut launcher, as
// root and as a user without rights: the exact report and exit status, and
// nothing created on the host (no product directory, no log, no lock, no
// notice, nothing in /tmp). An entry name with control bytes is printed
// escaped.
TEST_F(LauncherFault, CheckListAndHelpReadTheFileAndCreateNothing)
{
    PrepareHost({});
    // A host that has never run a launcher: no product directory.
    std::filesystem::remove_all(root_.Path(kProductDir));
    root_.WriteFile("/opt/note", "a note\n");
    const std::string evil = std::string("note\x1b[2J\\\x7f");
    const std::vector<PackEntry> entries = {
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, bavutest::SupportFile("recorder"), "installapp6"},
        {0x12345678, root_.Path("/opt/note"), evil},
    };
    root_.MakeDir(kAppDir);
    PackEntries(entries, "/opt/whole");
    const std::string whole = root_.ReadFile("/opt/whole");
    const size_t image = ReadWholeFile(BAVU_LAUNCHER).size();
    std::map<uint32_t, EntrySpan> found = EntriesOf(whole, image);
    ASSERT_EQ(found.size(), 4u);
    const EntrySpan d = found[TYPE_DIGEST], a = found[TYPE_LIBS6], x = found[TYPE_EXE6], n = found[0x12345678];
    std::string damaged = whole;
    damaged[x.Data() + 100] = static_cast<char>(damaged[x.Data() + 100] ^ 0x04);
    const size_t cutAt = x.Data() + 1000;
    const std::string cut = whole.substr(0, cutAt);
    const std::string escaped = "note\\x1b[2J\\x5c\\x7f";
    // The program's bytes are covered too: a changed byte of its text is
    // damage. An image without the mark of the program's line is one
    // built before it: the packer writes no such line, as an earlier
    // packer did not, and --check says so.
    const size_t mark = whole.find(DIGEST_PROGRAM_MARK);
    ASSERT_LT(mark, image);
    std::string program = whole;
    program[mark] = static_cast<char>(program[mark] ^ 0x20);
    const std::string olderImage = WithoutProgramMark(ReadWholeFile(BAVU_LAUNCHER));
    root_.WriteFile("/opt/older-image", olderImage, 0755);
    std::string packError;
    ASSERT_EQ(PackLauncher(root_.Path("/opt/older-image"), entries, 1700000000, root_.Path("/opt/older"), &packError), 0)
        << packError;
    const std::string older = root_.ReadFile("/opt/older");
    ASSERT_EQ(older.find(DIGEST_PROGRAM_NAME, image), std::string::npos);
    ASSERT_NE(whole.find(DIGEST_PROGRAM_NAME, image), std::string::npos);

    auto row = [](const char *kind, const EntrySpan &e, const std::string &name) {
        return std::vector<std::string>{kind, std::to_string(e.header), std::to_string(e.end - e.Data()), name};
    };
    const std::string table = ListText({row("digest", d, "SHA256SUMS"), row("libs6", a, "bavulibs6.tar.gz"),
                                        row("exe6", x, "installapp6"), row("0x12345678", n, escaped)});
    const std::string cutTable = ListText({row("digest", d, "SHA256SUMS"), row("libs6", a, "bavulibs6.tar.gz"),
                                           row("exe6", x, "installapp6")});
    const std::string cutLine =
        "cut short: " + std::to_string(cutAt) + " of " + std::to_string(whole.size()) + " bytes\n";
    const std::string entriesHead = "digest SHA256SUMS: whole, a list of 3 entries\n"
                                    "libs6 bavulibs6.tar.gz: whole, its SHA-256 matches\n";
    const std::string checkHead = "program: whole, its SHA-256 matches\n" + entriesHead;
    const std::string wholeTail = "exe6 installapp6: whole, its SHA-256 matches\n0x12345678 " + escaped +
                                  ": whole, its SHA-256 matches\n";
    const std::string notWhole = "not whole: the file is damaged or cut short; download it again\n";
    const std::string help =
        "Usage: ./bavuinstall [DIR [CREATED]]\n"
        "       ./bavuinstall --check | --list | --plan | --help\n"
        "\n"
        "Run as root, it prepares this host for the product's installer and runs it:\n"
        "it opens the log /usr/bin/quarvelion/qrvlog, checks the shared libraries the\n"
        "installer needs, checks every entry it will use against the file's digest\n"
        "entry, installs libpng and libqt-mt from its payload where they are missing,\n"
        "links zvoemtid.tdx into /usr/bin/quarvelion and runs the installer for this\n"
        "host's libstdc++. A damaged or cut file changes nothing on the host.\n"
        "\n"
        "  DIR      where the run's own directory bavuinstall.XXXXXX is made and the\n"
        "           entries are extracted (default /tmp)\n"
        "  CREATED  a directory made before the run (default /tmp)\n"
        "  --check  check every entry against the digest entry, and that the file is\n"
        "           not cut short: a line per entry and a verdict\n"
        "  --list   the entries: kind, offset, size, name\n"
        "  --plan   what a run would do on this host, a line each, changing nothing:\n"
        "           the generation, each library present or where it would go, the\n"
        "           identity file it would link, the installer it would run\n"
        "  --help   this text\n"
        "\n"
        "--check, --list, --plan and --help need no root, open no log and create\n"
        "nothing; they end with 0 when the file is whole (--plan: when a run would\n"
        "run the installer), 4 when it is not (--help: 0). Any other first argument\n"
        "that starts with \"-\" is refused (exit 4) unless it names a directory; any\n"
        "other is DIR. --check finds damage (a bad download, a bad disk, a cut\n"
        "file), not a forger, who rewrites the list too: check the file's detached\n"
        "signature for that.\n"
        "\n"
        "Exit status of a run: 0 the installer was run; 4 it was not; 13 the log\n"
        "could not be opened (not root).\n";

    const struct {
        const char *name;
        const std::string *file;
        const char *word;
        int exitCode;
        std::string out;
    } rows[] = {
        {"whole, --check", &whole, "--check", 0,
         checkHead + "exe6 installapp6: whole, its SHA-256 matches\n0x12345678 " + escaped +
             ": whole, its SHA-256 matches\nwhole: every entry matches the digest entry\n"},
        {"whole, --list", &whole, "--list", 0, table},
        {"whole, --help", &whole, "--help", 0, help},
        {"damaged, --check", &damaged, "--check", 4,
         checkHead + "exe6 installapp6: damaged: the SHA-256 of its data differs from its line in the digest entry\n"
                     "0x12345678 " + escaped + ": whole, its SHA-256 matches\n" + notWhole},
        // The headers are whole; only --check reads the data.
        {"damaged, --list", &damaged, "--list", 0, table},
        {"damaged, --help", &damaged, "--help", 0, help},
        {"cut, --check", &cut, "--check", 4,
         checkHead + "exe6 installapp6: cut short: 1000 of " + std::to_string(x.end - x.Data()) +
             " bytes of its data\n0x12345678 " + escaped + ": missing: listed with 7 bytes, not in the file\n" +
             cutLine + notWhole},
        {"cut, --list", &cut, "--list", 4, cutTable + cutLine},
        {"cut, --help", &cut, "--help", 0, help},
        {"a byte of the program changed, --check", &program, "--check", 4,
         "program: damaged: the SHA-256 of its bytes differs from its line in the digest entry\n" + entriesHead +
             wholeTail + notWhole},
        {"an earlier packer's list, --check", &older, "--check", 0,
         "program: not covered: the digest entry has no line for it (packed by an earlier bavupack)\n" +
             entriesHead + wholeTail + "whole: every entry matches the digest entry\n"},
    };
    for (bool asRoot : {true, false}) {
        for (const auto &r : rows) {
            SCOPED_TRACE(std::string(r.name) + (asRoot ? ", as root" : ", as uid 65534"));
            root_.WriteFile(kAppDir + "/bavuinstall", *r.file, 0755);
            const std::set<std::string> before = HostTree(root_);
            ASSERT_FALSE(root_.Exists(kProductDir));
            RunOptions opts;
            opts.unprivileged = !asRoot;
            RunResult res = Launch({"./bavuinstall", r.word}, opts);
            EXPECT_EQ(res.exitCode, r.exitCode) << res.err;
            EXPECT_EQ(res.out, r.out);
            EXPECT_EQ(res.err, "");
            EXPECT_FALSE(root_.Exists(kProductDir));
            EXPECT_EQ(HostTree(root_), before);
        }
    }
}

} // namespace

namespace {

// Puts v as four little-endian bytes at at.
void PutU32(std::string &s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; i++)
        s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

} // namespace

// --check and --list on what is not whole in a way of its own, and on the
// layout of an earlier packer: the report, the exit status (4 whenever the
// file cannot be told whole), and nothing created.
TEST_F(LauncherFault, CheckAndListSayWhatIsNotWhole)
{
    PrepareHost({});
    std::filesystem::remove_all(root_.Path(kProductDir));
    const std::string script = "#!/bin/sh\necho ran >>/var/log/ran\n";
    root_.WriteFile("/opt/installer.sh", script, 0755);
    const std::vector<PackEntry> entries = {
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, root_.Path("/opt/installer.sh"), "installapp6"},
    };
    root_.MakeDir(kAppDir);
    // The image of an earlier build, without the mark of the program's
    // line: these rows are about the entries, and the list last is the
    // layout of that earlier packer, whose list covers the entries alone.
    ASSERT_NE(ReadWholeFile(BAVU_LAUNCHER).find(DIGEST_PROGRAM_MARK), std::string::npos);
    const std::string olderImage = WithoutProgramMark(ReadWholeFile(BAVU_LAUNCHER));
    root_.WriteFile("/opt/older-image", olderImage, 0755);
    std::string error;
    ASSERT_EQ(PackLauncher(root_.Path("/opt/older-image"), entries, 1700000000, root_.Path("/opt/front"), &error), 0)
        << error;
    const std::string front = root_.ReadFile("/opt/front");
    ASSERT_EQ(PackLauncher(root_.Path("/opt/older-image"), entries, 1700000000, root_.Path("/opt/bare"), &error,
                           {nullptr, false}),
              0)
        << error;
    const std::string bare = root_.ReadFile("/opt/bare");
    const size_t image = olderImage.size();
    std::map<uint32_t, EntrySpan> found = EntriesOf(front, image);
    ASSERT_EQ(found.size(), 3u);
    const EntrySpan d = found[TYPE_DIGEST], a = found[TYPE_LIBS6], x = found[TYPE_EXE6];
    const std::string archiveData = ReadWholeFile(Demo("bavulibs6.tar.gz"));
    const std::string list =
        DigestText({{TYPE_LIBS6, "bavulibs6.tar.gz", archiveData}, {TYPE_EXE6, "installapp6", script}});
    ASSERT_EQ(front.substr(d.Data(), d.end - d.Data()), list);
    const std::string listEntry = HeaderBytes(TYPE_DIGEST, static_cast<uint32_t>(list.size()), "SHA256SUMS", 0) + list;
    // The earlier packer's layout: the list last.
    const std::string last = bare + listEntry;
    const std::map<uint32_t, EntrySpan> lastSpans = EntriesOf(last, image);
    const EntrySpan lx = lastSpans.at(TYPE_EXE6), ld = lastSpans.at(TYPE_DIGEST);
    // The archive's header signature damaged: the chain breaks there.
    std::string broken = front;
    broken[a.header + 1] = static_cast<char>(broken[a.header + 1] ^ 0x10);
    // A second list behind the chain, as a forger might leave one.
    const std::string second = front + listEntry;
    // The installer's header says one byte more than its line.
    std::string longer = front;
    PutU32(longer, x.header + 12, static_cast<uint32_t>(x.end - x.Data() + 1));
    const std::string lastCut = last.substr(0, lx.Data() + 10);

    const std::string sx = std::to_string(x.end - x.Data()), sa = std::to_string(a.end - a.Data());
    const std::string checkLibs = "libs6 bavulibs6.tar.gz: whole, its SHA-256 matches\n";
    const std::string checkExe = "exe6 installapp6: whole, its SHA-256 matches\n";
    const std::string checkList = "digest SHA256SUMS: whole, a list of 2 entries\n";
    const std::string notWhole = "not whole: the file is damaged or cut short; download it again\n";
    const std::string noList = "not checked: no digest entry (packed with --no-digest or by another tool)\n";
    const std::string uncovered = "program: not covered: the digest entry has no line for it (packed by an earlier "
                                  "bavupack)\n";
    auto row = [](const char *kind, const EntrySpan &e, const std::string &name) {
        return std::vector<std::string>{kind, std::to_string(e.header), std::to_string(e.end - e.Data()), name};
    };
    const struct {
        const char *name;
        const std::string *file;
        const char *word;
        int exitCode;
        std::string out;
    } rows[] = {
        {"no digest entry, --check", &bare, "--check", 4,
         "libs6 bavulibs6.tar.gz: not checked\nexe6 installapp6: not checked\n" + noList},
        {"the list last, whole, --check", &last, "--check", 0,
         uncovered + checkLibs + checkExe + checkList + "whole: every entry matches the digest entry\n"},
        {"the list last, whole, --list", &last, "--list", 0,
         ListText({row("libs6", lastSpans.at(TYPE_LIBS6), "bavulibs6.tar.gz"), row("exe6", lx, "installapp6"),
                   row("digest", ld, "SHA256SUMS")})},
        {"the list last, cut in the installer, --check", &lastCut, "--check", 4,
         "libs6 bavulibs6.tar.gz: not checked\nexe6 installapp6: not checked\ncut short: " +
             std::to_string(lastCut.size()) + " of " + std::to_string(lx.end) + " bytes\n" + noList},
        {"the list last, cut in the installer, --list", &lastCut, "--list", 4,
         ListText({row("libs6", lastSpans.at(TYPE_LIBS6), "bavulibs6.tar.gz"), row("exe6", lx, "installapp6")}) +
             "cut short: " + std::to_string(lastCut.size()) + " of " + std::to_string(lx.end) + " bytes\n"},
        {"a broken chain, --check", &broken, "--check", 4,
         uncovered + checkList + "libs6 bavulibs6.tar.gz: missing: listed with " + sa +
             " bytes, not in the file\nexe6 installapp6: missing: listed with " + sx +
             " bytes, not in the file\nno entry header at offset " + std::to_string(a.header) + "\n" + notWhole},
        {"a broken chain, --list", &broken, "--list", 4,
         ListText({row("digest", d, "SHA256SUMS")}) + "no entry header at offset " + std::to_string(a.header) + "\n"},
        {"a second digest entry, --check", &second, "--check", 4,
         uncovered + checkList + checkLibs + checkExe +
             "digest SHA256SUMS: damaged: a second digest entry, which the launcher never reads\n" + notWhole},
        {"a header's size one more than its line, --check", &longer, "--check", 4,
         uncovered + checkList + checkLibs + "exe6 installapp6: damaged: its header differs from its line in the digest entry\n"
                                 "cut short: " + std::to_string(front.size()) + " of " +
             std::to_string(front.size() + 1) + " bytes\n" + notWhole},
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        root_.WriteFile(kAppDir + "/bavuinstall", *r.file, 0755);
        const std::set<std::string> before = HostTree(root_);
        RunOptions opts;
        opts.unprivileged = true;
        RunResult res = Launch({"./bavuinstall", r.word}, opts);
        EXPECT_EQ(res.exitCode, r.exitCode) << res.err;
        EXPECT_EQ(res.out, r.out);
        EXPECT_EQ(res.err, "");
        EXPECT_EQ(HostTree(root_), before);
    }

    // What the file commands refuse to read: a launcher its user may run
    // but not read, and without /proc a FIFO or a device at the path.
    struct Refused {
        const char *name;
        std::function<void()> make; // at /opt/product/bavuinstall, the launcher at /opt/front
        bool proc;
        std::string err;
    };
    const std::string prog = kAppDir + "/bavuinstall";
    const Refused refused[] = {
        {"a launcher its user may run but not read",
         [&] {
             root_.WriteFile(prog, front, 0711);
             ASSERT_EQ(chmod(root_.Path(prog).c_str(), 0711), 0);
         },
         true, "bavuinstall: ./bavuinstall cannot be read, error 13\n"},
        {"without /proc, a FIFO at the path",
         [&] {
             (void)unlink(root_.Path(prog).c_str());
             ASSERT_EQ(mkfifo(root_.Path(prog).c_str(), 0644), 0);
         },
         false, "bavuinstall: ./bavuinstall is not a regular file, not read\n"},
        {"without /proc, a device at the path",
         [&] {
             (void)unlink(root_.Path(prog).c_str());
             ASSERT_EQ(mknod(root_.Path(prog).c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
         },
         false, "bavuinstall: ./bavuinstall is not a regular file, not read\n"},
    };
    if (BAVU_LAUNCHER_QEMU)
        GTEST_SKIP() << "qemu reads the launcher itself and answers /proc/self/exe, /proc or not";
    for (const Refused &r : refused) {
        for (const char *word : {"--check", "--list"}) {
            SCOPED_TRACE(std::string(r.name) + ", " + word);
            r.make();
            withProc = r.proc;
            RunOptions opts;
            opts.unprivileged = true;
            opts.execPath = r.proc ? "" : "/opt/front";
            RunResult res = Launch({"./bavuinstall", word}, opts);
            withProc = true;
            EXPECT_EQ(res.exitCode, 4) << res.err;
            EXPECT_EQ(res.out, "");
            EXPECT_EQ(res.err, r.err);
            EXPECT_FALSE(root_.Exists(kProductDir));
        }
    }
}

// The check before changing, held to what the run needs: an entry the run
// will use whose header is gone, or that the list does not name, changes
// nothing on the host; damage in an entry a prepared host never uses does
// not stop the run, nor do bytes appended behind the entries the list
// names.
TEST_F(LauncherFault, TheCheckBeforeChangingHoldsWhatTheRunNeeds)
{
    const std::string script = "#!/bin/sh\necho ran >>/var/log/ran\n";
    const std::string archiveData = ReadWholeFile(Demo("bavulibs6.tar.gz"));
    const size_t image = ReadWholeFile(BAVU_LAUNCHER).size();
    const std::string prog = kAppDir + "/bavuinstall";
    const std::string runDir = RunDir("/tmp");
    const struct {
        const char *name;
        bool prepared; // the host has both libraries: the archive is not needed
        std::function<void(std::string &, const std::map<uint32_t, EntrySpan> &)> damage;
        bool runs;
        std::string line; // in the log
    } rows[] = {
        {"the installer's header gone", false,
         [](std::string &f, const std::map<uint32_t, EntrySpan> &s) {
             const size_t at = s.at(TYPE_EXE6).header;
             f[at] = static_cast<char>(f[at] ^ 0x01);
         },
         false, "Entry [installapp6] digest mismatch: no header of its type is found\n"},
        {"an installer the list does not name", false,
         [&](std::string &f, const std::map<uint32_t, EntrySpan> &s) {
             // The list of the archive alone, its own size made to fit.
             const EntrySpan d = s.at(TYPE_DIGEST);
             const std::string list = DigestText({{TYPE_LIBS6, "bavulibs6.tar.gz", archiveData}});
             f = f.substr(0, d.header) +
                 HeaderBytes(TYPE_DIGEST, static_cast<uint32_t>(list.size()), "SHA256SUMS", 1700000000) + list +
                 f.substr(d.end);
         },
         false, "Entry [installapp6] digest mismatch: the digest entry has no line for its type\n"},
        {"a damaged archive a prepared host does not need", true,
         [](std::string &f, const std::map<uint32_t, EntrySpan> &s) {
             const size_t at = s.at(TYPE_LIBS6).Data() + 100;
             f[at] = static_cast<char>(f[at] ^ 0x04);
         },
         true, "NoRefLibCnt from CheckLibDepends is 0\n"},
        {"bytes appended behind the entries", false,
         [](std::string &f, const std::map<uint32_t, EntrySpan> &) { f += "appended by a mail gateway\n"; }, true,
         "UpdateLibFiles ret 0\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({row.prepared, row.prepared, false, true});
        h.WriteFile("/opt/installer.sh", script, 0755);
        host.PackEntries({{TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
                          {TYPE_EXE6, h.Path("/opt/installer.sh"), "installapp6"}});
        std::string file = h.ReadFile(prog);
        const std::map<uint32_t, EntrySpan> spans = EntriesOf(file, image);
        ASSERT_EQ(spans.size(), 3u);
        row.damage(file, spans);
        if (HasFatalFailure())
            return;
        h.WriteFile(prog, file, 0755);
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, row.runs ? 0 : 4) << r.err;
        const std::vector<std::string> err = SplitLines(r.err);
        EXPECT_EQ(std::find(err.begin(), err.end(), kDamagedClosing) != err.end(), !row.runs) << r.err;
        EXPECT_EQ(h.ReadFile("/var/log/ran"), row.runs ? "ran\n" : "");
        if (!row.prepared) {
            EXPECT_EQ(h.Exists("/usr/lib/libpng.so.3"), row.runs);
            EXPECT_EQ(h.Exists("/usr/lib/libpng.so.3.1.2.8"), row.runs);
            EXPECT_EQ(h.Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), row.runs);
        }
        EXPECT_EQ(h.Exists(kTdx), row.runs);
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
        const std::vector<std::string> log = host.LogAfterBanner();
        EXPECT_NE(std::find(log.begin(), log.end(), row.line), log.end()) << host.LogText();
    }
}
