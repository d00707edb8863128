// Faults during a whole run of the built launcher: whatever fails, nothing
// half-written is left or run. /tmp too small for the installer or the
// archive, a launcher cut short, a damaged byte in an entry or the digest
// entry.
#include <sys/mount.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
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
#include "support/le32.h"

namespace {

using namespace bavutest;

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

TEST_F(LauncherRun, FullDiskInstallerIsNotRunAndLeavesNothing)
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

TEST_F(LauncherRun, FullDiskArchiveLeavesTheLibrariesOutAndTheInstallerRuns)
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

// The packed launcher cut at every byte around each header and each
// entry's end, and every 4 KiB elsewhere: a cut launcher runs the installer
// only when all of it is there, and installs the libraries only from a
// whole archive. Under the emulator every few bytes around a header do.
TEST_F(LauncherRun, CutLauncherRunsNoPartialInstallerAndInstallsNoPartialLibrary)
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
    // The digest entry, last: a launcher cut anywhere after its header's
    // signature, size and type holds a list that cannot be checked and runs
    // nothing; one cut before them is a payload without a list.
    const EntrySpan digest = found[TYPE_DIGEST];
    ASSERT_EQ(digest.end, whole.size());

    const size_t dense = BAVU_LAUNCHER_QEMU ? 7 : 1;
    std::set<size_t> cuts = {whole.size()};
    for (size_t c = 0; c < whole.size(); c += 4096)
        cuts.insert(c);
    for (const EntrySpan &e : {archive, installer, digest}) {
        for (size_t c = e.header - 4; c <= e.header + EXT_HEADER_SIZE + 4; c += dense)
            cuts.insert(c);
        for (size_t c = e.end - 4; c <= e.end + 4 && c <= whole.size(); c++)
            cuts.insert(c);
    }

    const std::string prog = kAppDir + "/bavuinstall";
    const std::string png = ReadWholeFile(Demo("libpng.so.3.1.2.8"));
    const std::string qt = ReadWholeFile(Demo("libqt-mt.so.3.3.4"));
    for (size_t cut : cuts) {
        SCOPED_TRACE("cut at " + std::to_string(cut) + " of " + std::to_string(whole.size()));
        // The same root for every cut, reset to the host as it was.
        for (const std::string &p : {std::string("/usr/lib/libpng.so.3"), std::string("/usr/lib/libpng.so.3.1.2.8"),
                                     std::string("/usr/lib/libqt-mt.so.3"), std::string("/usr/lib/qt3"), kLog, kTdx,
                                     std::string("/var/log/sweep.log"), std::string("/var/log/xmessage.calls"),
                                     std::string("/tmp")}) {
            std::error_code ec;
            std::filesystem::remove_all(root_.Path(p), ec);
        }
        root_.MakeDir("/tmp", 01777);
        chmod(root_.Path("/tmp").c_str(), 01777);
        root_.WriteFile(prog, whole.substr(0, cut), 0755);

        RunResult r = Launch({prog});
        const bool listCutShort = cut >= digest.header + 12 && cut < digest.end;
        const bool runs = cut >= installer.end && !listCutShort;
        const bool installs = cut >= archive.end && !listCutShort;
        // A whole program with a payload cut short ends with 4; one cut
        // inside the program itself does not start as the launcher at all.
        if (runs)
            EXPECT_EQ(r.exitCode, 0) << r.err;
        else if (cut >= image)
            EXPECT_EQ(r.exitCode, 4) << r.err;
        else
            EXPECT_NE(r.exitCode, 0) << r.err;
        EXPECT_EQ(root_.ReadFile("/var/log/sweep.log"), runs ? "begin\nend\n" : "");
        if (installs) {
            EXPECT_EQ(root_.ReadFile("/usr/lib/libpng.so.3.1.2.8"), png);
            EXPECT_EQ(root_.ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), qt);
        } else {
            EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3.1.2.8"));
            EXPECT_FALSE(root_.Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"));
        }
        EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
        if (HasFailure())
            break; // one cut's report is enough
    }
}

// A launcher with a damaged byte: the entry it lies in is never used, and
// a damaged digest entry runs nothing at all. One without a digest entry
// runs as it always did, and says that nothing was verified.
TEST_F(LauncherRun, DigestEntryKeepsDamagedEntriesFromBeingUsed)
{
    enum Damage { NONE, ARCHIVE_BYTE, INSTALLER_BYTE, LIST_BYTE, LIST_TYPE_BYTE, NO_LIST };
    const std::vector<std::string> mismatchArchive = {
        RunDir("/tmp") + "/bavulibs6.tar.gz digest mismatch: entry [bavulibs6.tar.gz] is damaged\n"};
    const struct {
        const char *name;
        Damage damage;
        int exitCode;
        bool installs;
        bool runs;
    } rows[] = {
        {"whole", NONE, 0, true, true},
        {"a byte of the installer", INSTALLER_BYTE, 4, true, false},
        {"a byte of the library archive", ARCHIVE_BYTE, 0, false, true},
        {"a byte of the digest entry's text", LIST_BYTE, 4, false, false},
        // Its header no longer says what it is, but its text still does.
        {"a byte of the digest entry's type", LIST_TYPE_BYTE, 4, false, false},
        {"no digest entry", NO_LIST, 0, true, true},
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
        if (row.damage == ARCHIVE_BYTE || row.damage == INSTALLER_BYTE) {
            // One bit, 100 bytes in: what a bad download or a bad sector does.
            size_t at = found[row.damage == ARCHIVE_BYTE ? TYPE_LIBS6 : TYPE_EXE6].Data() + 100;
            whole[at] = static_cast<char>(whole[at] ^ 0x04);
        } else if (row.damage == LIST_BYTE) {
            size_t at = found[TYPE_DIGEST].Data();
            whole[at] = whole[at] == '0' ? '1' : '0';
        } else if (row.damage == LIST_TYPE_BYTE) {
            size_t at = found[TYPE_DIGEST].header + 8;
            whole[at] = static_cast<char>(whole[at] ^ 0x01);
        }
        host.Root().WriteFile(prog, whole, 0755);

        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;

        std::vector<std::string> log;
        std::vector<std::string> notices;
        if (row.damage == LIST_BYTE || row.damage == LIST_TYPE_BYTE) {
            log = {row.damage == LIST_BYTE
                       ? "err: digest entry [SHA256SUMS] of ./bavuinstall is damaged: its own digest does not match\n"
                       : "err: the digest entry of ./bavuinstall cannot be read: the file ends in a digest list with "
                         "no header of its type in front of it\n"};
            notices = {Notice("./bavuinstall", " - err: the installer file is damaged; download it again\n")};
        } else {
            if (row.damage == NO_LIST)
                log.push_back("No digest entry in ./bavuinstall: the entries are not verified\n");
            Append(log, {"Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
                         "NoRefLibCnt from CheckLibDepends is 2\n"});
            std::vector<std::string> archive =
                ExtractLines("/tmp", "bavulibs6.tar.gz", "4c694236", Demo("bavulibs6.tar.gz"));
            if (row.damage == ARCHIVE_BYTE) {
                archive.resize(archive.size() - 2); // neither "Success reading" nor "extracted success"
                Append(archive, mismatchArchive);
                archive.push_back("err: ./bavuinstall TYPE_LIBS\n");
                Append(log, archive);
            } else {
                // The rest of the road, as a whole launcher has it.
                std::vector<std::string> road = RoadLog("/tmp");
                Append(log, std::vector<std::string>(road.begin() + 3, road.end() - 9));
            }
            std::vector<std::string> installer = InstallerLines("/tmp", "installapp6", "45784536");
            if (row.damage == INSTALLER_BYTE) {
                installer.resize(installer.size() - 3); // nor "installer returned"
                installer.push_back(RunDir("/tmp") + "/installapp6 digest mismatch: entry [installapp6] is damaged\n");
                installer.push_back("err: ./bavuinstall TYPE_EXE\n");
            }
            Append(log, installer);
            notices = {"-timeout 2 -center | ./bavuinstall - Please be patient.\n"};
            if (row.damage == INSTALLER_BYTE)
                notices.push_back(Notice("./bavuinstall", " err: ./bavuinstall TYPE_EXE"));
        }
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(host.Notices(), notices);
        EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), row.runs ? 1u : 0u);
        EXPECT_EQ(host.Root().Exists("/usr/lib/libpng.so.3.1.2.8"), row.installs);
        EXPECT_EQ(host.Root().Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), row.installs);
        // A refused launcher changes nothing on the host, the identity link
        // included.
        EXPECT_EQ(host.Root().Exists(kTdx), row.damage != LIST_BYTE && row.damage != LIST_TYPE_BYTE);
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
    }
}


} // namespace
