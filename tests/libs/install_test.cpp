// Installation inside a throwaway host root: the shipped tables on their
// real paths, the real log, busybox tar and the static ldconfig. Every call
// of the code under test runs in a child that has entered the root; what it
// returns comes back through a file in the root.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log/log.h"
#include "common/fdio.h"
#include "libs/libs.h"
#include "support/hostroot.h"

namespace {

using bavutest::HostRoot;
using bavutest::ReadWholeFile;
using bavutest::RunOptions;
using bavutest::SplitLines;

const std::string kLog = "/usr/bin/quarvelion/qrvlog";
const char *const kPng = "libpng.so.3.1.2.8";
const char *const kQt = "libqt-mt.so.3.3.4";

std::string Fixture(const std::string &name) { return std::string(BAVU_LIBS_FIXTURE_DIR) + "/" + name; }

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts)
{
    std::vector<std::string> all;
    for (const auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

// The lines of one library going through every step, with what busybox tar
// -v and ldconfig -l -v print in between. ldconfig reports "(changed)" when
// it makes the soname link itself: for Qt, whose soname link lies in the
// library's own directory; the PNG library's soname link is its link path,
// which already points to it.
std::vector<std::string> InstalledLines(const std::string &dest, const std::string &link, const std::string &soname,
                                        bool sonameLinkMade, const std::string &renamed = "0")
{
    std::string member = dest.substr(dest.rfind('/') + 1);
    return {
        "LIBLINKNAME_MISS in " + dest + "\n",
        member + "\n",
        "tar returned 0\n",
        "rename /tmp/" + member + " -> " + dest + " [^=" + renamed + "]\n",
        "symlink " + dest + " -> " + link + " [0]\n",
        "\t" + soname + " -> " + member + (sonameLinkMade ? " (changed)" : "") + "\n",
        "ldconfig for " + dest + " returned 0\n",
    };
}

const std::vector<std::string> kPngInstalled =
    InstalledLines("/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3", "libpng.so.3", false);
const std::vector<std::string> kQtInstalled =
    InstalledLines("/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3", "libqt-mt.so.3", true);
const std::vector<std::string> kBothMissing = {"Not found ->> /usr/lib/libpng.so.3\n",
                                               "Not found ->> /usr/lib/libqt-mt.so.3\n"};

// A table of the PNG library alone, writable as the code under test needs.
struct PngTable {
    _LIB_FILES_INFO_ rows[2] = {
        {0x0002, "/usr/lib/libpng.so.3", "/usr/lib/libpng.so.3.1.2.8", "./libpng.so.3.1.2.8", 0, 0, nullptr, nullptr},
        {},
    };
};

// Where /tmp lies: beside the destinations, where rename() reaches them,
// or on a tmpfs of its own, where the library is copied across.
struct TmpPlacement {
    const char *name;
    bool tmpfsTmp;
};
const TmpPlacement kTmpPlacements[] = {{"/tmp beside the destinations", false}, {"/tmp on another file system", true}};

// A throwaway host with the tools, the product directory and the libraries
// a host must have and provisioning never installs.
class Host {
public:
    Host()
    {
        root_.InstallBase();
        root_.MakeDir("/usr/bin/quarvelion");
        root_.WriteFile("/lib/libm.so.6", "m");
        root_.WriteFile("/lib/libc.so.6", "c");
        root_.WriteFile("/usr/lib/libstdc++.so.6", "stdc++");
    }

    HostRoot &Root() { return root_; }

    // A gzip tar archive at path in the root whose members are the named
    // test libraries, mode 0755, under their bare names.
    void MakeArchive(const std::string &path, const std::vector<std::string> &members)
    {
        std::vector<std::string> argv = {"/bin/tar", "-c", "-z", "-f", path, "-C", "/build"};
        for (const std::string &m : members) {
            root_.CopyIn(Fixture(m), "/build/" + m, 0755);
            argv.push_back(m);
        }
        auto r = root_.Run(argv);
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    // Runs fn inside the root with the tools' search path; the numbers it
    // puts into *out come back.
    std::vector<long> InRoot(const std::function<void(std::vector<long> *)> &fn, const RunOptions &opts = {})
    {
        (void)unlink(root_.Path("/result").c_str());
        auto r = root_.RunInRoot(
            [&] {
                setenv("PATH", "/usr/bin:/bin:/sbin:/usr/sbin", 1);
                std::vector<long> out;
                fn(&out);
                if (CloseLogFile() != 0)
                    return 2;
                FILE *f = fopen("/result", "w");
                if (!f)
                    return 3;
                for (long v : out)
                    fprintf(f, "%ld\n", v);
                return fclose(f) == 0 ? 0 : 4;
            },
            opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<long> values;
        std::istringstream in(root_.ReadFile("/result"));
        for (long v; in >> v;)
            values.push_back(v);
        (void)unlink(root_.Path("/result").c_str());
        return values;
    }

    // Installs the PNG library alone from /build/libs.tgz with /tmp on a
    // file system of its own: whether tar's member is still in /tmp after.
    bool InstallPngAcross()
    {
        RunOptions opts;
        opts.tmpfsTmp = true;
        auto got = InRoot(
            [](std::vector<long> *out) {
                PngTable png;
                (void)UpdateLibFiles("/build/libs.tgz", png.rows);
                struct stat st;
                out->push_back(lstat("/tmp/libpng.so.3.1.2.8", &st) == 0);
            },
            opts);
        return got == std::vector<long>{1};
    }

    std::vector<std::string> Log() const { return SplitLines(root_.ReadFile(kLog)); }

    mode_t Mode(const std::string &hostPath) const
    {
        struct stat st;
        return lstat(root_.Path(hostPath).c_str(), &st) == 0 ? st.st_mode : 0;
    }

    std::vector<std::string> Entries(const std::string &hostPath) const
    {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(root_.Path(hostPath), ec))
            names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    HostRoot root_;
};

class InstallTest : public ::testing::Test {
protected:
    void SetUp() override { BAVU_REQUIRE_HOSTROOT(); }
};

// Discovery and installation on the shipped tables, as the launcher calls
// them, with /tmp on the root's own file system and on a tmpfs of its own,
// where rename() cannot reach the destination.
TEST_F(InstallTest, InstallsTheMissingLibraries)
{
    for (const TmpPlacement &row : kTmpPlacements) {
        SCOPED_TRACE(row.name);
        Host host;
        host.MakeArchive("/build/libs.tgz", {kPng, kQt});

        RunOptions opts;
        opts.tmpfsTmp = row.tmpfsTmp;
        auto got = host.InRoot(
            [](std::vector<long> *out) {
                out->push_back(CheckLibDepends(nullptr, nullptr));
                out->push_back(UpdateLibFiles("/build/libs.tgz", nullptr));
                // Installing marks nothing found, only installed (for the
                // end's judgement).
                out->push_back(libinfo[0].status);
                out->push_back(libinfo[1].status);
                // Seen from in here: a tmpfs /tmp goes with the child.
                long inTmp = 0;
                for (const auto &e : std::filesystem::directory_iterator("/tmp")) {
                    (void)e;
                    inTmp++;
                }
                out->push_back(inTmp);
            },
            opts);
        EXPECT_EQ(got, (std::vector<long>{2, 0, LIB_STATUS_INSTALLED, LIB_STATUS_INSTALLED, 0}));
        EXPECT_EQ(host.Log(), Concat({kBothMissing, kPngInstalled, kQtInstalled}));

        EXPECT_EQ(host.Root().ReadFile("/usr/lib/libpng.so.3.1.2.8"), ReadWholeFile(Fixture(kPng)));
        EXPECT_EQ(host.Root().ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), ReadWholeFile(Fixture(kQt)));
        EXPECT_EQ(host.Mode("/usr/lib/libpng.so.3.1.2.8"), S_IFREG | 0755);
        EXPECT_EQ(host.Mode("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), S_IFREG | 0755);
        EXPECT_EQ(host.Root().ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
        EXPECT_EQ(host.Root().ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
        // ldconfig's own soname link beside the Qt library.
        EXPECT_EQ(host.Root().ReadLink("/usr/lib/qt3/lib/libqt-mt.so.3"), "libqt-mt.so.3.3.4");
        // 07777 less the umask 022; Linux keeps the sticky bit of the mode.
        EXPECT_EQ(host.Mode("/usr/lib/qt3"), S_IFDIR | 01755);
        EXPECT_EQ(host.Mode("/usr/lib/qt3/lib"), S_IFDIR | 01755);
        // No temporary copy left beside the destinations.
        EXPECT_EQ(host.Entries("/usr/lib"), (std::vector<std::string>{"libpng.so.3", "libpng.so.3.1.2.8",
                                                                      "libqt-mt.so.3", "libstdc++.so.6", "qt3"}));
        EXPECT_EQ(host.Entries("/usr/lib/qt3/lib"),
                  (std::vector<std::string>{"libqt-mt.so.3", "libqt-mt.so.3.3.4"}));
    }
}

// A failed extraction leaves that library out and the next one is still
// installed; the result is the status of the last command.
TEST_F(InstallTest, FailedExtraction)
{
    struct Row {
        const char *name;
        const char *refused;
        long result;
        std::vector<std::string> log;
    } rows[] = {
        {"the first library",
         kPng,
         0,
         Concat({kBothMissing,
                 {"LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n", "tar returned 512\n"},
                 kQtInstalled})},
        {"the last library",
         kQt,
         512,
         Concat({kBothMissing,
                 kPngInstalled,
                 {"LIBLINKNAME_MISS in /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n", "tar returned 512\n"}})},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        host.MakeArchive("/build/libs.tgz", {kPng, kQt});
        // A tar found first on the search path that refuses one member with
        // exit code 2 and hands every other call to busybox.
        const std::string script = std::string("#!/bin/sh\n"
                                               "for a in \"$@\"; do last=$a; done\n"
                                               "if [ \"$last\" = ") +
                                   row.refused +
                                   " ]; then echo refused >&2; exit 2; fi\n"
                                   "exec /bin/busybox tar \"$@\"\n";
        host.Root().WriteFile("/usr/bin/tar", script, 0755);

        auto got = host.InRoot([](std::vector<long> *out) {
            out->push_back(CheckLibDepends(nullptr, nullptr));
            out->push_back(UpdateLibFiles("/build/libs.tgz", nullptr));
        });
        EXPECT_EQ(got, (std::vector<long>{2, row.result}));
        EXPECT_EQ(host.Log(), row.log);
        bool pngRefused = strcmp(row.refused, kPng) == 0;
        EXPECT_EQ(host.Root().Exists("/usr/lib/libpng.so.3.1.2.8"), !pngRefused);
        EXPECT_EQ(host.Root().Exists("/usr/lib/libpng.so.3"), !pngRefused);
        EXPECT_EQ(host.Root().Exists("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), pngRefused);
        EXPECT_EQ(host.Root().Exists("/usr/lib/libqt-mt.so.3"), pngRefused);
    }
}

// What the two commands are given, read back from recording stand-ins, and
// which records run no command at all.
TEST_F(InstallTest, CommandArgumentsAndSkippedRecords)
{
    Host host;
    host.Root().InstallRecorder("/usr/bin/tar");
    host.Root().InstallRecorder("/sbin/ldconfig");
    host.Root().WriteFile("/etc/ldconfig.exit", "3\n");
    const std::string archive = "/build/it's a $HOME `archive`.tgz";
    const std::string tooLong = "/usr/lib/" + std::string(LIB_PATH_MAX - 9 + 1, 'x');
    // A link path that is a directory with something in it: neither unlink
    // nor symlink can replace it.
    host.Root().WriteFile("/usr/lib/libblocked.so.1/keep", "");
    // The members, as tar would have left them (the stand-in extracts
    // nothing): a library is linked and given to ldconfig only once it is
    // in place.
    host.Root().WriteFile("/tmp/libpng.so.3.1.2.8", "png\n", 0755);
    host.Root().WriteFile("/tmp/libblocked.so.1.0", "blocked\n", 0755);

    auto got = host.InRoot([&](std::vector<long> *out) {
        _LIB_FILES_INFO_ table[] = {
            {0x0002, "/usr/lib/libpng.so.3", "/usr/lib/libpng.so.3.1.2.8", "./libpng.so.3.1.2.8", 0, 0, nullptr,
             nullptr},
            {0x0002, "/usr/lib/libblocked.so.1", "/usr/lib/libblocked.so.1.0", "./libblocked.so.1.0", 0, 0, nullptr,
             nullptr},
            {0x0002, "/usr/lib/libnoslash.so.1", "libnoslash.so.1.0", "./libnoslash.so.1.0", 0, 0, nullptr, nullptr},
            {0x0002, "/usr/lib/libtoolong.so.1", tooLong.c_str(), "./x", 0, 0, nullptr, nullptr},
            // Found, and never installable: passed over without a line.
            {0x0002, "/usr/lib/libfound.so.1", "/usr/lib/libfound.so.1.0", "./libfound.so.1.0", LIB_STATUS_FOUND, 0,
             nullptr, nullptr},
            {0x0408, "/lib/libm.so.6", "/lib/libm-2.3.5.so", "./libm-2.3.5.so", 0, 0, nullptr, nullptr},
            {},
        };
        out->push_back(UpdateLibFiles(archive.c_str(), table));
    });
    // Both are moved; the blocked link path cannot be made, ldconfig runs
    // all the same. The last status stored is ldconfig's; the records after
    // it change nothing.
    EXPECT_EQ(got, (std::vector<long>{3 * 256}));
    EXPECT_EQ(host.Log(), (std::vector<std::string>{
                         "LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n",
                         "tar returned 0\n",
                         "rename /tmp/libpng.so.3.1.2.8 -> /usr/lib/libpng.so.3.1.2.8 [^=0]\n",
                         "symlink /usr/lib/libpng.so.3.1.2.8 -> /usr/lib/libpng.so.3 [0]\n",
                         "ldconfig for /usr/lib/libpng.so.3.1.2.8 returned 768\n",
                         "LIBLINKNAME_MISS in /usr/lib/libblocked.so.1.0\n",
                         "tar returned 0\n",
                         "rename /tmp/libblocked.so.1.0 -> /usr/lib/libblocked.so.1.0 [^=0]\n",
                         "symlink /usr/lib/libblocked.so.1.0 -> /usr/lib/libblocked.so.1 [-1]\n",
                         "ldconfig for /usr/lib/libblocked.so.1.0 returned 768\n",
                         "LIBLINKNAME_MISS in libnoslash.so.1.0\n",
                         "LIBLINKNAME_MISS in " + tooLong + "\n",
                         "Path too long, skipped: " + tooLong + "\n",
                     }));
    auto tar = host.Root().Calls("/usr/bin/tar");
    ASSERT_EQ(tar.size(), 2u);
    EXPECT_EQ(tar[0].argv0, "tar");
    EXPECT_EQ(tar[0].args,
              (std::vector<std::string>{"-x", "-v", "-z", "-f", archive, "-C", "/tmp", "libpng.so.3.1.2.8"}));
    auto ldconfig = host.Root().Calls("/sbin/ldconfig");
    ASSERT_EQ(ldconfig.size(), 2u);
    EXPECT_EQ(ldconfig[0].argv0, "/sbin/ldconfig");
    EXPECT_EQ(ldconfig[0].args, (std::vector<std::string>{"-l", "-v", "/usr/lib/libpng.so.3.1.2.8"}));
    EXPECT_EQ(host.Root().ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
}

// A command line that would not fit in 511 characters is not run at all,
// and counts as a failed extraction.
TEST_F(InstallTest, OverlongCommandLineIsNotRun)
{
    Host host;
    host.Root().InstallRecorder("/usr/bin/tar");
    const std::string archive = "/build/" + std::string(460, 'a') + ".tgz";
    auto got = host.InRoot([&](std::vector<long> *out) {
        out->push_back(CheckLibDepends(nullptr, nullptr));
        out->push_back(UpdateLibFiles(archive.c_str(), nullptr));
    });
    EXPECT_EQ(got, (std::vector<long>{2, -1}));
    EXPECT_EQ(host.Log(), Concat({kBothMissing,
                                  {"LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n",
                                   "command line over 511 characters, not run\n", "tar returned -1\n",
                                   "LIBLINKNAME_MISS in /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n",
                                   "command line over 511 characters, not run\n", "tar returned -1\n"}}));
    EXPECT_EQ(host.Root().Calls("/usr/bin/tar").size(), 0u);
}

// What is already at the destination and at the link path is replaced,
// and the destination changes in one step: a second hard link to the old
// library keeps the old bytes, which a copy over the old file in place
// would overwrite.
TEST_F(InstallTest, ReplacesWhatIsThereInOneStep)
{
    struct Row {
        const char *name;
        bool tmpfsTmp;
        bool staleLinkIsFile; // else a symbolic link to another library
    } rows[] = {
        {"same file system, a stale file at the link path", false, true},
        {"same file system, a stale link at the link path", false, false},
        {"across file systems, a stale file at the link path", true, true},
        {"across file systems, a stale link at the link path", true, false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        host.MakeArchive("/build/libs.tgz", {kPng});
        host.Root().WriteFile("/usr/lib/libpng.so.3.1.2.8", "old library");
        ASSERT_EQ(link(host.Root().Path("/usr/lib/libpng.so.3.1.2.8").c_str(),
                       host.Root().Path("/usr/lib/kept").c_str()),
                  0);
        if (row.staleLinkIsFile)
            host.Root().WriteFile("/usr/lib/libpng.so.3", "stale");
        else
            host.Root().Symlink("/usr/lib/libpng.so.3.0.1", "/usr/lib/libpng.so.3");

        RunOptions opts;
        opts.tmpfsTmp = row.tmpfsTmp;
        PngTable png;
        _LIB_FILES_INFO_ *table = png.rows;
        auto got = host.InRoot([&](std::vector<long> *out) { out->push_back(UpdateLibFiles("/build/libs.tgz", table)); },
                               opts);
        EXPECT_EQ(got, std::vector<long>{0});
        EXPECT_EQ(host.Log(), kPngInstalled);
        EXPECT_EQ(host.Root().ReadFile("/usr/lib/libpng.so.3.1.2.8"), ReadWholeFile(Fixture(kPng)));
        EXPECT_EQ(host.Root().ReadFile("/usr/lib/kept"), "old library");
        EXPECT_EQ(host.Root().ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
        EXPECT_EQ(host.Entries("/usr/lib"), (std::vector<std::string>{"kept", "libpng.so.3", "libpng.so.3.1.2.8",
                                                                      "libstdc++.so.6"}));
    }
}

// What tar put into /tmp is moved (or, across file systems, copied) only
// when it is a regular file of its own: a symbolic link there (to a file
// the archive's maker wants copied into /usr/lib) or a device is judged
// before the move and not moved, and the destination is left as it was.
TEST_F(InstallTest, CrossDeviceCopyTakesOnlyARegularMember)
{
    struct Row {
        const char *name;
        bool symlinkMember; // else a character device (/dev/null's numbers)
    } rows[] = {{"a symbolic link member", true}, {"a device member", false}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        host.Root().WriteFile("/etc/secret", "not for /usr/lib", 0600);
        const std::string member = host.Root().Path("/build/libpng.so.3.1.2.8");
        if (row.symlinkMember)
            host.Root().Symlink("/etc/secret", "/build/libpng.so.3.1.2.8");
        else {
            host.Root().MakeDir("/build");
            if (mknod(member.c_str(), S_IFCHR | 0644, makedev(1, 3)) != 0 && errno == EPERM)
                GTEST_SKIP() << "no right to make a device node here";
            ASSERT_TRUE(host.Root().Exists("/build/libpng.so.3.1.2.8")) << strerror(errno);
        }
        auto made = host.Root().Run({"/bin/tar", "-c", "-z", "-f", "/build/libs.tgz", "-C", "/build",
                                     "libpng.so.3.1.2.8"});
        ASSERT_EQ(made.exitCode, 0) << made.err;

        // The member is still where tar put it.
        EXPECT_TRUE(host.InstallPngAcross());
        std::vector<std::string> log = host.Log();
        ASSERT_GE(log.size(), 4u);
        EXPECT_EQ(log[0], "LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n");
        EXPECT_EQ(log, (std::vector<std::string>{
                           "LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n", log[1], log[2],
                           std::string("err: /tmp/libpng.so.3.1.2.8 cannot be made root's, error ") +
                               (row.symlinkMember ? "40" : "22") + "; not moved\n"}));
        EXPECT_FALSE(host.Root().Exists("/usr/lib/libpng.so.3.1.2.8"));
        // Nor is a link path made to nothing.
        EXPECT_EQ(host.Entries("/usr/lib"), (std::vector<std::string>{"libstdc++.so.6"}));
    }
}

// A copy across file systems that cannot be put in place (the destination
// is a directory with something in it) leaves no temporary file beside it,
// and the member stays in /tmp.
TEST_F(InstallTest, FailedCrossDeviceMoveLeavesNoTemporaryFile)
{
    Host host;
    host.MakeArchive("/build/libs.tgz", {kPng});
    host.Root().WriteFile("/usr/lib/libpng.so.3.1.2.8/keep", "");
    EXPECT_TRUE(host.InstallPngAcross());
    std::vector<std::string> log = host.Log();
    EXPECT_NE(std::find(log.begin(), log.end(), "rename /tmp/libpng.so.3.1.2.8 -> /usr/lib/libpng.so.3.1.2.8 [^=-1]\n"),
              log.end());
    // Root's own directory stays where it is, and no link path leads to it.
    EXPECT_EQ(host.Entries("/usr/lib"), (std::vector<std::string>{"libpng.so.3.1.2.8", "libstdc++.so.6"}));
    EXPECT_EQ(host.Entries("/usr/lib/libpng.so.3.1.2.8"), std::vector<std::string>{"keep"});
}

// Installation stops at a record whose kind is 0, even one that names a
// link path: what follows it is not part of the table.
TEST_F(InstallTest, StopsAtAZeroKind)
{
    Host host;
    host.Root().InstallRecorder("/usr/bin/tar");
    auto got = host.InRoot([&](std::vector<long> *out) {
        _LIB_FILES_INFO_ table[] = {
            {0, "/usr/lib/libend.so.1", "/usr/lib/libend.so.1.0", "./libend.so.1.0", 0, 0, nullptr, nullptr},
            {0x0002, "/usr/lib/libpng.so.3", "/usr/lib/libpng.so.3.1.2.8", "./libpng.so.3.1.2.8", 0, 0, nullptr,
             nullptr},
            {},
        };
        out->push_back(UpdateLibFiles("/build/libs.tgz", table));
        LogFPrintf("end\n");
    });
    EXPECT_EQ(got, std::vector<long>{0});
    EXPECT_EQ(host.Log(), std::vector<std::string>{"end\n"});
    EXPECT_EQ(host.Root().Calls("/usr/bin/tar").size(), 0u);
}

// A run killed in the middle of a copy across file systems: the library's
// real name never holds a part of it. The next run removes the leftover
// temporary copy, says so, and installs the library whole; a link planted
// under a leftover's name is not followed or removed, nor is a file of that
// form that belongs to someone else, nor root's own hidden files beside it
// whose last part is not the six characters mkostemp puts in.
TEST_F(InstallTest, KillDuringTheCopyLosesNothing)
{
    Host host;
    // Larger than one block of the copy, so the kill comes with the
    // temporary file partly written.
    std::string member = ReadWholeFile(Fixture(kPng)) + std::string(300000, '\0');
    host.Root().WriteFile("/build/libpng.so.3.1.2.8", member, 0755);
    auto made = host.Root().Run({"/bin/tar", "-c", "-z", "-f", "/build/libs.tgz", "-C", "/build", kPng});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    host.Root().WriteFile("/etc/keep", "keep");
    host.Root().Symlink("/etc/keep", "/usr/lib/.libpng.so.3.1.2.8.planted");
    host.Root().WriteFile("/usr/lib/.libpng.so.3.1.2.8.Theirs", "not ours", 0644);
    ASSERT_EQ(lchown(host.Root().Path("/usr/lib/.libpng.so.3.1.2.8.Theirs").c_str(), bavutest::kNobodyUid, bavutest::kNobodyUid), 0);
    // A backup kept by hand, and one shorter than a leftover's name.
    host.Root().WriteFile("/usr/lib/.libpng.so.3.1.2.8.keep-me", "root's backup", 0644);
    host.Root().WriteFile("/usr/lib/.libpng.so.3.1.2.8.short", "root's too", 0644);
    const std::vector<std::string> planted = {".libpng.so.3.1.2.8.Theirs", ".libpng.so.3.1.2.8.keep-me",
                                              ".libpng.so.3.1.2.8.planted", ".libpng.so.3.1.2.8.short"};
    static PngTable png;
    static _LIB_FILES_INFO_ *table = png.rows;
    RunOptions opts;
    opts.tmpfsTmp = true;

    auto killed = host.Root().RunInRoot(
        [] {
            setenv("PATH", "/usr/bin:/bin:/sbin:/usr/sbin", 1);
            LibRun run;
            run.hooks.copyWrite = [](int fd, const void *buf, size_t count) {
                (void)WriteAll(fd, buf, count);
                (void)kill(getpid(), SIGKILL);
                return -1;
            };
            (void)UpdateLibFilesRun(&run, "/build/libs.tgz", table);
            return 0;
        },
        opts);
    ASSERT_TRUE(WIFSIGNALED(killed.status) && WTERMSIG(killed.status) == SIGKILL) << killed.status;
    EXPECT_FALSE(host.Root().Exists("/usr/lib/libpng.so.3.1.2.8"));
    std::string leftover;
    for (const std::string &name : host.Entries("/usr/lib"))
        if (name.rfind(".libpng.so.3.1.2.8.", 0) == 0 &&
            std::find(planted.begin(), planted.end(), name) == planted.end())
            leftover = name;
    ASSERT_NE(leftover, "") << "the kill came before the copy began";
    EXPECT_GT(host.Root().ReadFile("/usr/lib/" + leftover).size(), 0u);
    EXPECT_LT(host.Root().ReadFile("/usr/lib/" + leftover).size(), member.size());

    (void)unlink(host.Root().Path(kLog).c_str());
    auto got = host.InRoot([](std::vector<long> *out) { out->push_back(UpdateLibFiles("/build/libs.tgz", table)); },
                           opts);
    EXPECT_EQ(got, std::vector<long>{0});
    std::vector<std::string> log = kPngInstalled;
    log.insert(log.begin() + 3, "removed leftover copy /usr/lib/" + leftover + "\n");
    EXPECT_EQ(host.Log(), log);
    EXPECT_EQ(host.Root().ReadFile("/usr/lib/libpng.so.3.1.2.8"), member);
    EXPECT_EQ(host.Root().ReadLink("/usr/lib/.libpng.so.3.1.2.8.planted"), "/etc/keep");
    EXPECT_EQ(host.Root().ReadFile("/etc/keep"), "keep");
    EXPECT_EQ(host.Root().ReadFile("/usr/lib/.libpng.so.3.1.2.8.Theirs"), "not ours");
    EXPECT_EQ(host.Root().ReadFile("/usr/lib/.libpng.so.3.1.2.8.keep-me"), "root's backup");
    EXPECT_EQ(host.Root().ReadFile("/usr/lib/.libpng.so.3.1.2.8.short"), "root's too");
    std::vector<std::string> left = planted;
    left.insert(left.end(), {"libpng.so.3", "libpng.so.3.1.2.8", "libstdc++.so.6"});
    EXPECT_EQ(host.Entries("/usr/lib"), left);
}

// A member the archive gave a mode others can write: copied across file
// systems, the copy beside the destination is never writable by group or
// others, not even while it is being written, when a local user could
// open it for writing and keep the descriptor. (A member with a second
// name, which kernels before 3.6 let anyone give a file they can read, is
// not moved at all: MemberOfTwoNamesIsNotMoved.)
TEST_F(InstallTest, ACopyAcrossIsNeverWritableByOthers)
{
    const struct {
        const char *mode;
        mode_t whileCopied;
    } rows[] = {{"666", 0644}, {"777", 0755}, {"775", 0755}};
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string("a member of mode ") + row.mode);
        Host host;
        HostRoot &h = host.Root();
        h.CopyIn(Fixture(kPng), std::string("/build/") + kPng, 0644);
        // A tar that leaves the member with the archive's mode and a second
        // name beside it.
        h.WriteFile("/usr/bin/tar",
                    std::string("#!/bin/sh\nfor a in \"$@\"; do last=$a; done\n"
                                "cp /build/$last /tmp/$last && chmod ") +
                        row.mode + " /tmp/$last && echo $last\n",
                    0755);
        RunOptions opts;
        opts.tmpfsTmp = true;
        auto got = host.InRoot(
            [](std::vector<long> *out) {
                static long seen = -1;
                LibRun run;
                run.hooks.copyWrite = [](int fd, const void *buf, size_t count) {
                    struct stat st;
                    if (seen < 0 && fstat(fd, &st) == 0)
                        seen = st.st_mode & 07777;
                    return WriteAll(fd, buf, count);
                };
                PngTable png;
                out->push_back(UpdateLibFilesRun(&run, "/build/libs.tgz", png.rows));
                out->push_back(seen);
                struct stat st;
                out->push_back(lstat("/usr/lib/libpng.so.3.1.2.8", &st) == 0 ? st.st_mode : 0);
            },
            opts);
        EXPECT_EQ(got, (std::vector<long>{0, static_cast<long>(row.whileCopied),
                                          static_cast<long>(S_IFREG | row.whileCopied)}));
        EXPECT_EQ(h.ReadFile("/usr/lib/libpng.so.3.1.2.8"), ReadWholeFile(Fixture(kPng)));
        EXPECT_EQ(host.Entries("/usr/lib"), (std::vector<std::string>{"libpng.so.3", "libpng.so.3.1.2.8",
                                                                      "libstdc++.so.6"}));
    }
}

// A member with a second name (made by whoever could reach the work
// directory, or by a tar of another tool) or a directory at the member's
// name is judged in the work directory before the move and not moved: a
// directory renamed into /usr/lib could not be removed by unlink.
TEST_F(InstallTest, MemberOfTwoNamesIsNotMoved)
{
    const struct {
        const char *name;
        const char *make; // after the member is in /tmp
        int err;
    } rows[] = {{"a second name", "ln /tmp/$last /tmp/.second", EMLINK},
                {"a directory", "rm /tmp/$last && mkdir /tmp/$last && echo x >/tmp/$last/x", EINVAL}};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        HostRoot &h = host.Root();
        h.CopyIn(Fixture(kPng), std::string("/build/") + kPng, 0644);
        h.WriteFile("/usr/bin/tar",
                    std::string("#!/bin/sh\nfor a in \"$@\"; do last=$a; done\n"
                                "cp /build/$last /tmp/$last && ") +
                        row.make + " && echo $last\n",
                    0755);
        auto got = host.InRoot(
            [](std::vector<long> *out) {
                PngTable png;
                out->push_back(UpdateLibFiles("/build/libs.tgz", png.rows));
            },
            RunOptions());
        EXPECT_EQ(got, std::vector<long>{-1});
        EXPECT_EQ(host.Log(), (std::vector<std::string>{"LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n",
                                                        "libpng.so.3.1.2.8\n", "tar returned 0\n",
                                                        "err: /tmp/libpng.so.3.1.2.8 cannot be made root's, error " +
                                                            std::to_string(row.err) + "; not moved\n"}));
        EXPECT_EQ(host.Entries("/usr/lib"), (std::vector<std::string>{"libstdc++.so.6"}));
    }
}

// A read-only /usr/lib: the library is not installed, the log says so, and
// nothing half-written is left, whether /tmp lies beside it or not.
TEST_F(InstallTest, ReadOnlyLibraryDirectory)
{
    for (bool tmpfsTmp : {false, true}) {
        SCOPED_TRACE(tmpfsTmp ? "/tmp on another file system" : "/tmp beside /usr/lib");
        Host host;
        host.MakeArchive("/build/libs.tgz", {kPng});
        RunOptions opts;
        opts.tmpfsTmp = tmpfsTmp;
        opts.beforeStart = [] {
            if (mount("/usr/lib", "/usr/lib", nullptr, MS_BIND, nullptr) != 0 ||
                mount(nullptr, "/usr/lib", nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0)
                return 9;
            return 0;
        };
        PngTable png;
        _LIB_FILES_INFO_ *table = png.rows;
        auto got = host.InRoot([&](std::vector<long> *out) { out->push_back(UpdateLibFiles("/build/libs.tgz", table)); },
                               opts);
        // The library is not in place: no link path is made to it (a
        // link to nothing would count as found), and ldconfig is not run.
        EXPECT_EQ(got, std::vector<long>{-1});
        EXPECT_EQ(host.Log(), (std::vector<std::string>{
                                  "LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n",
                                  "libpng.so.3.1.2.8\n",
                                  "tar returned 0\n",
                                  "rename /tmp/libpng.so.3.1.2.8 -> /usr/lib/libpng.so.3.1.2.8 [^=-1]\n",
                              }));
        EXPECT_EQ(host.Entries("/usr/lib"), std::vector<std::string>{"libstdc++.so.6"});
    }
}

TEST_F(InstallTest, MakePathAccessable)
{
    Host host;
    host.Root().WriteFile("/f", "a file where a directory would go");
    const std::string longPrefix = "/m/" + std::string(LIB_PATH_MAX, 'd');
    struct Row {
        std::string name;
        std::string path;
        std::vector<std::string> log;
        std::vector<std::string> made;
    } rows[] = {
        {"only a leading slash", "/x", {}, {}},
        {"ending in a slash", "/a/b/", {}, {"/a", "/a/b"}},
        {"a prefix that cannot be made",
         "/f/sub/lib.so",
         {"MakeDir /f error 17\n", "MakeDir /f/sub error 20\n"},
         {}},
        {"an empty path", "", {}, {}},
        {"doubled slashes give no prefix of their own", "/c//d/x", {}, {"/c", "/c//d"}},
        // A "/" right after another gives no prefix: "/f/" would log a line.
        {"doubled slashes behind a prefix that cannot be made",
         "/f//x/y",
         {"MakeDir /f error 17\n", "MakeDir /f//x error 20\n"},
         {}},
        // The prefixes come from a copy of the whole path: nothing is made.
        {"a path over the limit", longPrefix + "/x", {"Path too long, skipped: " + longPrefix + "/x\n"}, {}},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(host.Root().Path(kLog).c_str());
        std::vector<std::string> before = host.Entries("/");
        auto got = host.InRoot([&](std::vector<long> *out) {
            out->push_back(MakePathAccessable(row.path.c_str()));
            // The log file itself is made by its first line; make sure there
            // is one to read.
            LogFPrintf("end\n");
        });
        EXPECT_EQ(got, std::vector<long>{0});
        std::vector<std::string> log = row.log;
        log.push_back("end\n");
        EXPECT_EQ(host.Log(), log);
        std::vector<std::string> after = host.Entries("/");
        std::vector<std::string> wantRoot = before;
        for (const std::string &m : row.made) {
            EXPECT_EQ(host.Mode(m), S_IFDIR | 01755) << m;
            if (m.find('/', 1) == std::string::npos)
                wantRoot.push_back(m.substr(1));
        }
        std::sort(wantRoot.begin(), wantRoot.end());
        EXPECT_EQ(after, wantRoot);
    }
}


// tar run as root keeps the owner and mode an archive gives its members;
// what is installed is root's and writable by root only all the same, and
// something other than a plain file in a member's place is not installed.
TEST_F(InstallTest, InstalledFilesAreRootsWhateverTheArchiveSays)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "members of another owner need root to make";
    for (const TmpPlacement &row : kTmpPlacements) {
        SCOPED_TRACE(row.name);
        Host host;
        HostRoot &h = host.Root();
        // Another user's member, and one of root's in another user's
        // group (whose members could rewrite it through a group bit).
        const struct {
            const char *member;
            uid_t uid;
            gid_t gid;
        } members[] = {{kPng, 65534, 65534}, {kQt, 0, 1000}};
        for (const auto &m : members) {
            h.CopyIn(Fixture(m.member), std::string("/build/") + m.member, 0755);
            ASSERT_EQ(chown(h.Path(std::string("/build/") + m.member).c_str(), m.uid, m.gid), 0);
            ASSERT_EQ(chmod(h.Path(std::string("/build/") + m.member).c_str(), 06777), 0);
        }
        auto made = h.Run({"/bin/tar", "-c", "-z", "-f", "/build/libs.tgz", "-C", "/build", kPng, kQt});
        ASSERT_EQ(made.exitCode, 0) << made.err;
        RunOptions opts;
        opts.tmpfsTmp = row.tmpfsTmp;
        auto got = host.InRoot(
            [](std::vector<long> *out) {
                out->push_back(CheckLibDepends(nullptr, nullptr));
                out->push_back(UpdateLibFiles("/build/libs.tgz", nullptr));
            },
            opts);
        EXPECT_EQ(got, (std::vector<long>{2, 0}));
        EXPECT_EQ(host.Log(), Concat({kBothMissing, kPngInstalled, kQtInstalled}));
        for (const char *path : {"/usr/lib/libpng.so.3.1.2.8", "/usr/lib/qt3/lib/libqt-mt.so.3.3.4"}) {
            SCOPED_TRACE(path);
            struct stat st;
            ASSERT_EQ(lstat(h.Path(path).c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, 0u);
            EXPECT_EQ(st.st_gid, 0u);
            EXPECT_EQ(st.st_mode, S_IFREG | 0755);
        }
    }
}

// Whoever controls what tar leaves can put another file in a member's
// place: a symbolic link to it, or (on kernels without protected hard
// links) a second name of it. Neither the file nor its owner and mode
// become the library's.
TEST_F(InstallTest, AMemberReplacedByALinkIsNotInstalled)
{
    const struct {
        const char *name;
        const char *ln;
        int err;
    } rows[] = {
        {"a symbolic link", "ln -s", ELOOP},
        {"a hard link", "ln", EMLINK},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Host host;
        HostRoot &h = host.Root();
        h.WriteFile("/etc/target", "someone else's\n", 0640);
        ASSERT_EQ(chown(h.Path("/etc/target").c_str(), 65534, 65534), 0);
        // A tar that leaves a link to another file where the member should be.
        h.WriteFile("/usr/bin/tar",
                    std::string("#!/bin/sh\nfor a in \"$@\"; do last=$a; done\n") + row.ln +
                        " /etc/target /tmp/$last\necho $last\n",
                    0755);
        auto got = host.InRoot([](std::vector<long> *out) {
            _LIB_FILES_INFO_ table[] = {
                {0x0002, "/usr/lib/libpng.so.3", "/usr/lib/libpng.so.3.1.2.8", "./libpng.so.3.1.2.8", 0, 0, nullptr,
                 nullptr},
                {0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
            };
            out->push_back(UpdateLibFiles("/build/libs.tgz", table));
        });
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(host.Log(), (std::vector<std::string>{
                                  "LIBLINKNAME_MISS in /usr/lib/libpng.so.3.1.2.8\n",
                                  "libpng.so.3.1.2.8\n",
                                  "tar returned 0\n",
                                  // Judged where tar left it, before the move.
                                  "err: /tmp/libpng.so.3.1.2.8 cannot be made root's, error " +
                                      std::to_string(row.err) + "; not moved\n",
                              }));
        EXPECT_EQ(got[0], -1);
        EXPECT_FALSE(h.Exists("/usr/lib/libpng.so.3.1.2.8"));
        EXPECT_EQ(h.ReadFile("/etc/target"), "someone else's\n");
        struct stat st;
        ASSERT_EQ(stat(h.Path("/etc/target").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        EXPECT_EQ(st.st_uid, 65534u);
        // Its second name stays in the work directory (the launcher's run
        // directory is removed with it); none is in the library directory.
        EXPECT_EQ(st.st_nlink, row.err == EMLINK ? 2u : 1u);
        EXPECT_EQ(host.Entries("/usr/lib"), (std::vector<std::string>{"libstdc++.so.6"}));
    }
}

} // namespace
