// Whole runs of the built launcher, with payloads packed by the packer's
// core, on throwaway host roots. The launcher under test is the one this
// build ships: the static x86_64 file, or the static i386 file run under
// qemu-i386-static.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload/payload.h"
#include "payload/digest.h"
#include "support/hostroot.h"
#include "tools/bavupack/pack.h"

namespace {

using bavutest::HostRoot;
using bavutest::RecordedCall;
using bavutest::RunOptions;
using bavutest::RunResult;

const std::string kProductDir = "/usr/bin/quarvelion";
const std::string kLog = kProductDir + "/qrvlog";
const std::string kTdx = kProductDir + "/zvoemtid.tdx";
const std::string kAppDir = "/opt/product";
const std::string kBanner =
    "\n\\*{61}\n---->>>> [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";

struct HostLibs {
    bool png = false;
    bool qt = false;
    bool stdcpp5 = false;
    bool stdcpp6 = true;
};

std::string Demo(const std::string &name) { return std::string(BAVU_DEMO_DIR) + "/" + name; }

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos)
            nl = text.size() - 1;
        out.push_back(text.substr(at, nl - at + 1));
        at = nl + 1;
    }
    return out;
}

// One throwaway host with a packed launcher in /opt/product.
class LaunchHost {
public:
    LaunchHost()
    {
        root_.InstallBase();
        root_.MakeDir(kProductDir);
        root_.MakeDir(kAppDir);
        root_.WriteFile(kAppDir + "/zvoemtid.tdx", "identity\n");
        root_.WriteFile("/lib/libc.so.6", "libc stand-in");
        root_.WriteFile("/lib/libm.so.6", "libm stand-in");
    }

    HostRoot &Root() { return root_; }

    // Launches see /proc unless a test takes it away.
    bool withProc = true;

    // A host with the named libraries at their link paths.
    void PrepareHost(const HostLibs &h)
    {
        if (h.stdcpp6)
            root_.WriteFile("/usr/lib/libstdc++.so.6", "libstdc++ 6 stand-in");
        if (h.stdcpp5)
            root_.WriteFile("/usr/lib/libstdc++.so.5", "libstdc++ 5 stand-in");
        if (h.png) {
            root_.CopyIn(Demo("libpng.so.3.1.2.8"), "/usr/lib/libpng.so.3.1.2.8");
            root_.Symlink("/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3");
        }
        if (h.qt) {
            root_.CopyIn(Demo("libqt-mt.so.3.3.4"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
            root_.Symlink("/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3");
        }
    }

    // The launcher with the four usual entries; both installers are the
    // recorder, so each run of one is read back.
    void Pack(const std::string &hostPath = kAppDir + "/bavuinstall")
    {
        std::vector<PackEntry> entries = {
            {TYPE_LIBS5, Demo("bavulibs.tar.gz"), "bavulibs.tar.gz"},
            {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
            {TYPE_EXE5, bavutest::SupportFile("recorder"), "installapp"},
            {TYPE_EXE6, bavutest::SupportFile("recorder"), "installapp6"},
        };
        root_.MakeDir(hostPath.substr(0, hostPath.rfind('/')));
        PackEntries(entries, hostPath);
    }

    // The launcher under test with the given entries, at hostPath, whose
    // directory is there.
    void PackEntries(const std::vector<PackEntry> &entries, const std::string &hostPath = kAppDir + "/bavuinstall")
    {
        std::string error;
        ASSERT_EQ(PackLauncher(BAVU_LAUNCHER, entries, 1700000000, root_.Path(hostPath), &error), 0) << error;
    }

    // Runs the launcher; unless the options say otherwise, from its own
    // directory, as administrators do.
    RunResult Launch(const std::vector<std::string> &argv, RunOptions opts = {})
    {
        opts.qemu = BAVU_LAUNCHER_QEMU != 0;
        opts.proc = withProc;
        // A display, so that notices are xmessage calls to read back; runs
        // without one say so.
        if (opts.env.empty())
            opts.env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root", "DISPLAY=:0"};
        if (opts.cwd == RunOptions().cwd)
            opts.cwd = kAppDir;
        return root_.Run(argv, opts);
    }

    std::vector<std::string> Notices() const
    {
        std::vector<std::string> messages;
        for (const RecordedCall &c : root_.XmessageCalls()) {
            EXPECT_EQ(c.args.size(), 4u);
            if (c.args.size() == 4)
                messages.push_back(c.args[0] + " " + c.args[1] + " " + c.args[2] + " | " + c.args[3]);
        }
        return messages;
    }

    // The log without the banner, which is checked on its own.
    std::string LogText() const
    {
        std::string log = root_.ReadFile(kLog);
        std::smatch m;
        EXPECT_TRUE(std::regex_search(log, m, std::regex("^" + kBanner))) << log;
        return m.empty() ? log : log.substr(m.length(0));
    }
    // The same as lines, for runs whose values hold no line break.
    std::vector<std::string> LogAfterBanner() const { return Lines(LogText()); }

    // What is left in the host's /tmp.
    std::vector<std::string> TmpEntries() const
    {
        std::vector<std::string> names;
        DIR *d = opendir(root_.Path("/tmp").c_str());
        if (!d)
            return {"(no /tmp)"};
        while (struct dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        }
        closedir(d);
        return names;
    }

    bool SameFile(const std::string &a, const std::string &b) const
    {
        struct stat sa, sb;
        return stat(root_.Path(a).c_str(), &sa) == 0 && stat(root_.Path(b).c_str(), &sb) == 0 &&
               sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
    }

protected:
    HostRoot root_;
};

class LauncherRun : public ::testing::Test, public LaunchHost {
protected:
    void SetUp() override { BAVU_REQUIRE_HOSTROOT(); }
};

std::string Slurp(const std::string &file)
{
    std::ifstream in(file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string Size(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? std::to_string(st.st_size) : "?";
}

// The lines extract_mw writes for a successful extraction into dir.
std::vector<std::string> ExtractLines(const std::string &dir, const std::string &name, const char *typeHex,
                                      const std::string &source)
{
    std::string out = dir + "/" + name;
    return {
        "EXTENDED_FILE_HEADER_EX - success!!!\n",
        "Extract to " + name + " \n",
        std::string("Header ") + typeHex + " found\n",
        "to extract " + out + " \n",
        out + " open 6\n", // 3 is the log, 4 the run's lock, 5 the launcher's own file
        out + " size is " + Size(source) + "\n",
        "Success reading " + out + "\n",
        "-> " + out + " extracted success!!!\n",
    };
}

// The lines of an installer's extraction into dir and of its run, which
// ended with the raw wait status.
std::vector<std::string> InstallerLines(const std::string &dir, const std::string &name, const char *typeHex,
                                        int status = 0)
{
    std::vector<std::string> v = ExtractLines(dir, name, typeHex, bavutest::SupportFile("recorder"));
    v.push_back("installer returned " + std::to_string(status) + "\n");
    return v;
}

std::vector<std::string> InstallLines(const std::string &real, const std::string &link,
                                      const std::vector<std::string> &ldconfigOut)
{
    std::string member = real.substr(real.rfind('/') + 1);
    std::vector<std::string> v = {
        "LIBLINKNAME_MISS in " + real + "\n",
        member + "\n", // tar -v names the member it takes out
        "tar returned 0\n",
        "rename /tmp/" + member + " -> " + real + " [^=0]\n",
        "symlink " + real + " -> " + link + " [0]\n",
    };
    v.insert(v.end(), ldconfigOut.begin(), ldconfigOut.end());
    v.push_back("ldconfig for " + real + " returned 0\n");
    return v;
}

template <typename T> void Append(std::vector<T> &to, const std::vector<T> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// The whole log after the banner of a run on a host of the newer
// generation that lacks both installable libraries.
std::vector<std::string> RoadLog(const std::string &extractDir, int installerStatus = 0,
                                 const std::string &archive = Demo("bavulibs6.tar.gz"))
{
    std::vector<std::string> expected = {
        "Not found ->> /usr/lib/libpng.so.3\n",
        "Not found ->> /usr/lib/libqt-mt.so.3\n",
        "NoRefLibCnt from CheckLibDepends is 2\n",
    };
    Append(expected, ExtractLines(extractDir, "bavulibs6.tar.gz", "4c694236", archive));
    Append(expected, InstallLines("/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3",
                                  {"\tlibpng.so.3 -> libpng.so.3.1.2.8\n"}));
    Append(expected, InstallLines("/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                                  // ldconfig adds the soname link in the library's own directory.
                                  {"\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n"}));
    expected.push_back("UpdateLibFiles ret 0\n");
    Append(expected, InstallerLines(extractDir, "installapp6", "45784536", installerStatus));
    return expected;
}

TEST_F(LauncherRun, MissingLibrariesAreInstalledAndTheInstallerRuns)
{
    PrepareHost({});
    Pack();
    root_.WriteFile("/etc/installapp6.exit", "7\n"); // the installer fails: still exit 0
    RunOptions opts;
    opts.env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root", "DISPLAY=:0", "PRODUCT_KEY=a b'c $(x)"};
    RunResult r = Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;

    EXPECT_EQ(LogAfterBanner(), RoadLog("/tmp", 7 << 8));

    EXPECT_EQ(Notices(), (std::vector<std::string>{"-timeout 2 -center | ./bavuinstall - Please be patient.\n"}));
    // The patience notice comes before the archive is taken out.
    ASSERT_EQ(root_.XmessageCalls().size(), 1u);
    EXPECT_EQ(root_.XmessageCalls()[0].tmp, std::vector<std::string>{});
    EXPECT_EQ(root_.ReadFile("/usr/lib/libpng.so.3.1.2.8"), Slurp(Demo("libpng.so.3.1.2.8")));
    EXPECT_EQ(root_.ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), Slurp(Demo("libqt-mt.so.3.3.4")));
    EXPECT_EQ(root_.ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
    EXPECT_EQ(root_.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
    EXPECT_TRUE(SameFile(kTdx, kAppDir + "/zvoemtid.tdx"));

    auto runs = root_.Calls("/tmp/installapp6");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv0, "/tmp/installapp6");
    // By then the archive is gone and the installer is all that is there.
    EXPECT_EQ(runs[0].tmp, std::vector<std::string>{"installapp6"});
    EXPECT_TRUE(runs[0].args.empty());
    EXPECT_EQ(runs[0].cwd, kAppDir);
    // The shell adds its own few variables; everything of ours is passed on.
    for (const auto &var : opts.env)
        EXPECT_NE(std::find(runs[0].env.begin(), runs[0].env.end(), var), runs[0].env.end()) << var;
    // The archive and the installer are gone; the extracted members moved.
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
}

struct HostCase {
    const char *name;
    HostLibs libs;
    std::function<void(HostRoot &)> prepare;
    RunOptions opts;
    int exitCode;
    std::vector<std::string> notices;
    std::vector<std::string> log; // whole log after the banner; empty: no log file
    std::string out;
    const char *installerRun; // recorded installer, or nullptr
};

TEST_F(LauncherRun, HostVariants)
{
    const std::string prog = "./bavuinstall";
    auto noop = [](HostRoot &) {};
    RunOptions plain;
    RunOptions user;
    user.unprivileged = true;

    std::vector<std::string> bothPresent = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(bothPresent, InstallerLines("/tmp", "installapp6", "45784536"));

    // libstdc++.so.5 only: the own record of the runtime is not found, and
    // the older generation's entries are used.
    std::vector<std::string> only5 = {
        "Not found ->> /usr/lib/libpng.so.3\n",
        "Not found ->> /usr/lib/libqt-mt.so.3\n",
        "Not found ->> /usr/lib/libstdc++.so.6\n",
        "NoRefLibCnt from CheckLibDepends is 2\n",
    };
    Append(only5, ExtractLines("/tmp", "bavulibs.tar.gz", "4c694235", Demo("bavulibs.tar.gz")));
    Append(only5, InstallLines("/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3",
                               {"\tlibpng.so.3 -> libpng.so.3.1.2.8\n"}));
    Append(only5, InstallLines("/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                               {"\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n"}));
    only5.push_back("UpdateLibFiles ret 0\n");
    Append(only5, InstallerLines("/tmp", "installapp", "45784535"));

    const HostCase rows[] = {
        {"everything present", {true, true, false, true}, noop, plain, 0, {}, bothPresent, "", "/tmp/installapp6"},
        {"libstdc++.so.5 only", {false, false, true, false}, noop, plain, 0,
         {"-timeout 2 -center | ./bavuinstall - Please be patient.\n"}, only5, "", "/tmp/installapp"},
        {"neither runtime", {false, false, false, false}, noop, plain, 4,
         {"-timeout 2 -center | ./bavuinstall - Please be patient.\n",
          "-timeout 10 -center | ./bavuinstall err: ./bavuinstall TYPE_EXE"},
         {"Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
          "Not found ->> /usr/lib/libstdc++.so.6\n", "NoRefLibCnt from CheckLibDepends is 2\n",
          "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n", "FindHeaderEx [./bavuinstall] open error!\n",
          "err: ./bavuinstall TYPE_EXE\n"},
         "", nullptr},
        {"product directory missing, parent present", {true, true, false, true},
         [](HostRoot &h) { rmdir(h.Path(kProductDir).c_str()); }, plain, 0, {}, bothPresent, "",
         "/tmp/installapp6"},
        {"parent of the product directory missing", {true, true, false, true},
         [](HostRoot &h) {
             // xmessage must survive the loss of /usr/bin.
             h.InstallRecorder("/bin/xmessage");
             std::string bin = h.Path("/usr/bin");
             unlink((bin + "/xmessage").c_str());
             rmdir((bin + "/quarvelion").c_str());
             rmdir(bin.c_str());
         },
         plain, 13,
         {"-timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as administartor and try "
          "again.\n"},
         {}, "mkdir [/usr/bin/quarvelion] returned ERROR 2\n\nNot enough permissions!!!\nPlease login as "
             "administartor and try again ./bavuinstall.\n",
         nullptr},
        // Without xmessage the notice fails at once and the
        // launch goes on.
        {"no xmessage", {false, false, false, true},
         [](HostRoot &h) { unlink(h.Path("/usr/bin/xmessage").c_str()); }, plain, 0, {}, RoadLog("/tmp"), "",
         "/tmp/installapp6"},
        {"unprivileged user", {false, false, false, true}, noop, user, 13,
         {"-timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as administartor and try "
          "again.\n"},
         {}, "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        row.prepare(host.Root());
        RunResult r = host.Launch({prog}, row.opts);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(host.Notices(), row.notices);
        if (row.log.empty())
            EXPECT_FALSE(host.Root().Exists(kLog));
        else
            EXPECT_EQ(host.LogAfterBanner(), row.log);
        auto runs = row.installerRun ? host.Root().Calls(row.installerRun) : std::vector<RecordedCall>{};
        EXPECT_EQ(runs.size(), row.installerRun ? 1u : 0u);
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
    }
}

} // namespace

namespace {

struct CommandLineCase {
    const char *name;
    std::vector<std::string> argv;
    std::string cwd;
    std::string execPath; // when the program is not found through argv[0]
    std::function<void(HostRoot &)> prepare;
    int exitCode;
    std::string installerRun; // recorded installer path, or ""
    std::vector<std::string> errLines; // "err: " lines of the log, in order
    std::vector<std::string> notices;
};

TEST_F(LauncherRun, CommandLine)
{
    auto noop = [](HostRoot &) {};
    auto extractDir = [](HostRoot &h) { h.MakeDir("/srv/extract"); };
    const std::string patience = "-timeout 2 -center | ./bavuinstall - Please be patient.\n";
    const CommandLineCase rows[] = {
        {"no argument", {"./bavuinstall"}, kAppDir, "", noop, 0, "/tmp/installapp6", {}, {patience}},
        {"one argument", {"./bavuinstall", "/srv/extract"}, kAppDir, "", extractDir, 0, "/srv/extract/installapp6",
         {}, {patience}},
        {"two arguments", {"./bavuinstall", "/srv/extract", "/srv/made"}, kAppDir, "", extractDir, 0,
         "/srv/extract/installapp6", {}, {patience}},
        {"three arguments", {"./bavuinstall", "/srv/extract", "/srv/made", "/srv/ignored"}, kAppDir, "", extractDir,
         0, "/srv/extract/installapp6", {}, {patience}},
        {"first argument does not exist", {"./bavuinstall", "/srv/none"}, kAppDir, "", noop, 4, "",
         {"err: ./bavuinstall TYPE_LIBS\n", "err: ./bavuinstall TYPE_EXE\n"},
         {patience, "-timeout 10 -center | ./bavuinstall err: ./bavuinstall TYPE_EXE"}},
        {"started through a bare name from another directory", {"bavuinstall"}, "/root", kAppDir + "/bavuinstall",
         noop, 4, "", {"err: bavuinstall TYPE_LIBS\n", "err: bavuinstall TYPE_EXE\n"},
         // The identity source is then looked for in the working directory.
         {"-timeout 2 -center | bavuinstall - Please be patient.\n",
          "-timeout 10 -center | bavuinstall - ERROR! - tdx file not found\n",
          "-timeout 10 -center | bavuinstall err: bavuinstall TYPE_EXE"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({});
        host.Pack();
        row.prepare(host.Root());
        RunOptions opts;
        opts.cwd = row.cwd;
        opts.execPath = row.execPath;
        opts.umask = 027;
        RunResult r = host.Launch(row.argv, opts);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(host.Notices(), row.notices);
        std::vector<std::string> errs;
        for (const auto &line : host.LogAfterBanner()) {
            if (line.rfind("err: ", 0) == 0)
                errs.push_back(line);
        }
        EXPECT_EQ(errs, row.errLines);
        if (!row.installerRun.empty()) {
            EXPECT_EQ(host.Root().Calls(row.installerRun).size(), 1u);
            EXPECT_FALSE(host.Root().Exists(row.installerRun));
        }
        struct stat st;
        bool made = stat(host.Root().Path("/srv/made").c_str(), &st) == 0;
        EXPECT_EQ(made, row.argv.size() >= 3);
        if (made) {
            EXPECT_EQ(st.st_mode & 07777, 01750u); // 07777 less the umask 027
        }
        EXPECT_FALSE(host.Root().Exists("/srv/ignored"));
    }
}

struct IdentityCase {
    const char *name;
    std::function<void(HostRoot &)> prepare;
    std::string prog;
    std::string cwd;
    std::function<int()> beforeStart;
    bool notice;
    std::function<void(LaunchHost &)> check;
};

// Copies a file inside the root (in a run's child): 0, or 1 on failure.
int CopyFile(const std::string &from, const std::string &to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), mode) == 0 ? 0 : 1;
}

TEST_F(LauncherRun, IdentityFile)
{
    const std::string prog = kAppDir + "/bavuinstall";
    const std::string beside = kAppDir + "/zvoemtid.tdx";
    auto linkedTo = [](const std::string &source) {
        return [source](LaunchHost &h) { EXPECT_TRUE(h.SameFile(kTdx, source)); };
    };
    const IdentityCase rows[] = {
        {"already in place as a regular file", [](HostRoot &h) { h.WriteFile(kTdx, "placed before\n"); }, prog,
         kAppDir, nullptr, false, [](LaunchHost &h) { EXPECT_EQ(h.Root().ReadFile(kTdx), "placed before\n"); }},
        {"already in place as a link to a regular file",
         [](HostRoot &h) {
             h.WriteFile("/etc/tdx", "elsewhere\n");
             h.Symlink("/etc/tdx", kTdx);
         },
         prog, kAppDir, nullptr, false, [](LaunchHost &h) { EXPECT_EQ(h.Root().ReadLink(kTdx), "/etc/tdx"); }},
        {"a dangling link at the target is replaced", [](HostRoot &h) { h.Symlink("/nowhere", kTdx); }, prog,
         kAppDir, nullptr, false, linkedTo(beside)},
        {"found next to the program", [](HostRoot &) {}, prog, "/root", nullptr, false, linkedTo(beside)},
        {"found only in the working directory",
         [&](HostRoot &h) {
             unlink(h.Path(beside).c_str());
             h.WriteFile("/home/admin/zvoemtid.tdx", "from the working directory\n");
         },
         prog, "/home/admin", nullptr, false, linkedTo("/home/admin/zvoemtid.tdx")},
        // A link that leads nowhere is no file beside the program.
        {"a dangling link beside the program, the file in the working directory",
         [&](HostRoot &h) {
             unlink(h.Path(beside).c_str());
             h.Symlink("/nowhere", beside);
             h.WriteFile("/home/admin/zvoemtid.tdx", "from the working directory\n");
         },
         prog, "/home/admin", nullptr, false, linkedTo("/home/admin/zvoemtid.tdx")},
        {"a bare-name start links from the working directory", [](HostRoot &) {}, "bavuinstall", kAppDir, nullptr,
         false, linkedTo(beside)},
        {"the target is a directory", [](HostRoot &h) { h.MakeDir(kTdx); }, prog, kAppDir, nullptr, true,
         [](LaunchHost &h) { EXPECT_TRUE(h.Root().Exists(kTdx + "/.")); }},
        // The launcher and its identity file on a stick of their own.
        {"source on another file system", [](HostRoot &h) { h.MakeDir("/media/stick"); }, "/media/stick/bavuinstall",
         "/media/stick",
         [&] {
             if (mount("stick", "/media/stick", "tmpfs", 0, "mode=755") != 0)
                 return 90;
             return CopyFile(prog, "/media/stick/bavuinstall", 0755) +
                    CopyFile(beside, "/media/stick/zvoemtid.tdx", 0644);
         },
         true, [](LaunchHost &h) { EXPECT_FALSE(h.Root().Exists(kTdx)); }},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({true, true, false, true});
        host.Pack();
        row.prepare(host.Root());
        RunOptions opts;
        opts.cwd = row.cwd;
        opts.beforeStart = row.beforeStart;
        if (row.prog.find('/') == std::string::npos)
            opts.execPath = row.cwd + "/" + row.prog;
        RunResult r = host.Launch({row.prog}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> notices;
        if (row.notice)
            notices.push_back("-timeout 10 -center | " + row.prog + " - ERROR! - tdx file not found\n");
        EXPECT_EQ(host.Notices(), notices);
        // The failure is logged after the notice, before the installer.
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
        if (row.notice)
            log.push_back("ERROR! - tdx file not found\n");
        Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 1u);
        row.check(host);
    }
}

} // namespace

namespace {

struct HostileCase {
    const char *name;
    std::string appDir;     // where the launcher lies
    std::string cwd;
    std::string prog;       // argv[0]
    std::string extractDir; // first argument, as given
    std::string madeDir;    // second argument, as given
};

TEST_F(LauncherRun, HostilePathsRunOnlyTheIntendedPrograms)
{
    const std::string evil = "it's $(touch /pwned) `touch /pwned` a;b|c&d\nline 100% %s";
    const HostileCase rows[] = {
        {"absolute paths full of shell syntax", "/opt/" + evil, "/opt/" + evil, "/opt/" + evil + "/bavuinstall",
         "/srv/x 'y' $(touch /pwned)\n%d", "/srv/made \"$(id)\" `id` ;x\n"},
        {"relative paths that start with a dash", "/opt/-rf", "/opt", "-rf/bavuinstall", "-e", "-made"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        HostRoot &h = host.Root();
        host.PrepareHost({});
        host.Pack(row.appDir + "/bavuinstall");
        h.WriteFile(row.appDir + "/zvoemtid.tdx", "identity\n");
        std::string extractAbs = row.extractDir[0] == '/' ? row.extractDir : row.cwd + "/" + row.extractDir;
        std::string madeAbs = row.madeDir[0] == '/' ? row.madeDir : row.cwd + "/" + row.madeDir;
        h.MakeDir(extractAbs);
        RunOptions opts;
        opts.cwd = row.cwd;
        RunResult r = host.Launch({row.prog, row.extractDir, row.madeDir}, opts);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::string road;
        for (const auto &line : RoadLog(row.extractDir))
            road += line;
        EXPECT_EQ(host.LogText(), road);
        EXPECT_EQ(host.Notices(),
                  std::vector<std::string>{"-timeout 2 -center | " + row.prog + " - Please be patient.\n"});
        auto runs = h.Calls(row.extractDir + "/installapp6");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].argv0, row.extractDir + "/installapp6");
        EXPECT_EQ(runs[0].cwd, row.cwd);
        EXPECT_TRUE(host.SameFile(kTdx, row.appDir + "/zvoemtid.tdx"));
        EXPECT_TRUE(h.Exists(madeAbs));
        EXPECT_FALSE(h.Exists(extractAbs + "/installapp6"));
        EXPECT_FALSE(h.Exists(extractAbs + "/bavulibs6.tar.gz"));
        EXPECT_FALSE(h.Exists("/pwned"));
    }
}

} // namespace

namespace {

struct OrderlyEndCase {
    const char *name;
    std::vector<std::string> argv;
    std::string appDir;
    std::string log; // after the banner
};

TEST_F(LauncherRun, UnusableProgramPathOrDirectoryEndsInAnOrderlyWay)
{
    const std::string deep = "/opt/" + std::string(120, 'd') + "/" + std::string(120, 'e');
    const OrderlyEndCase rows[] = {
        {"empty argument vector", {}, kAppDir, "err: no program path\n"},
        {"program path over 255 characters", {deep + "/bavuinstall"}, deep,
         "err: program path: path over 255 characters\n"},
        {"directory argument over 255 characters", {"./bavuinstall", "/" + std::string(300, 'x')}, kAppDir,
         "err: directory: path over 255 characters\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({});
        host.Pack(row.appDir + "/bavuinstall");
        RunOptions opts;
        opts.cwd = row.appDir;
        opts.execPath = row.appDir + "/bavuinstall";
        RunResult r = host.Launch(row.argv, opts);
        EXPECT_EQ(r.exitCode, 4) << r.err;
        EXPECT_EQ(host.LogText(), row.log);
        EXPECT_EQ(host.Notices(), std::vector<std::string>{});
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
    }
}

} // namespace

namespace {

TEST_F(LauncherRun, InstallerPathTooLongForACommandLineIsNotRun)
{
    // 200 quotes fit a path buffer, but quoted each takes four characters.
    const std::string dir = "/srv/" + std::string(200, '\'');
    PrepareHost({true, true, false, true});
    Pack();
    root_.MakeDir(dir);
    RunResult r = Launch({"./bavuinstall", dir});
    EXPECT_EQ(r.exitCode, 4) << r.err;
    std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(log, ExtractLines(dir, "installapp6", "45784536", bavutest::SupportFile("recorder")));
    log.push_back("err: " + dir + "/installapp6: installer path too long for a command line\n");
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_FALSE(root_.Exists(dir + "/installapp6"));
    EXPECT_TRUE(root_.Calls(dir + "/installapp6").empty());
}

TEST_F(LauncherRun, PermissionsNoticeTooLongStillEndsWithTheText)
{
    // A program path whose notice cannot be a command line: no notice, no
    // second attempt at the log, the permissions text once.
    std::string dir = "/opt";
    for (int i = 0; i < 5; i++)
        dir += "/" + std::string(90, 'p');
    PrepareHost({true, true, false, true});
    Pack(dir + "/bavuinstall");
    root_.InstallRecorder("/bin/xmessage");
    unlink(root_.Path("/usr/bin/xmessage").c_str());
    rmdir(root_.Path(kProductDir).c_str());
    rmdir(root_.Path("/usr/bin").c_str());
    RunOptions opts;
    opts.cwd = dir;
    const std::string prog = dir + "/bavuinstall";
    RunResult r = Launch({prog}, opts);
    EXPECT_EQ(r.exitCode, 13) << r.err;
    EXPECT_EQ(r.out, "mkdir [/usr/bin/quarvelion] returned ERROR 2\n"
                     "\nNot enough permissions!!!\nPlease login as administartor and try again " +
                         prog + ".\n");
    EXPECT_EQ(Notices(), std::vector<std::string>{});
    EXPECT_FALSE(root_.Exists(kLog));
}

} // namespace

// Attacks on a run as root, each tried by an unprivileged user of the same
// host (uid 65534) who works beside the launcher while it runs.
namespace {

constexpr uid_t kAttacker = bavutest::kNobodyUid;
const std::string kLock = kProductDir + "/qrvlock";
// What the attacker would like root to run; it leaves a mark if it ever runs.
const std::string kEvil = "#!/bin/sh\nid -u >>/var/log/attacker-ran\n";

// One entry of a host root as far as a run could change it.
struct TreeEntry {
    char type; // d, f, l or ?
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string data; // a file's content, a link's target
    bool operator==(const TreeEntry &) const = default;
};
using Tree = std::map<std::string, TreeEntry>;

void WalkTree(const std::string &root, const std::string &rel, Tree *tree)
{
    DIR *d = opendir((root + (rel.empty() ? "/" : rel)).c_str());
    if (!d)
        return;
    std::vector<std::string> names;
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    for (const std::string &name : names) {
        std::string path = rel + "/" + name;
        // The emulator is copied in by the first run under it.
        if (path == "/proc" || path == "/dev" || path == "/qemu-i386-static")
            continue;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        TreeEntry entry{'?', st.st_uid, st.st_gid, st.st_mode & 07777, ""};
        if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
            WalkTree(root, path, tree);
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            char target[4096];
            ssize_t n = readlink((root + path).c_str(), target, sizeof target);
            entry.data = n < 0 ? "" : std::string(target, static_cast<size_t>(n));
        } else if (S_ISREG(st.st_mode)) {
            entry.type = 'f';
            entry.data = Slurp(root + path);
        }
        (*tree)[path] = entry;
    }
}

Tree Snapshot(const HostRoot &h)
{
    Tree tree;
    WalkTree(h.Dir(), "", &tree);
    return tree;
}

// Paths that differ between the two trees, the attacker's own left out.
std::set<std::string> Changes(const Tree &before, const Tree &after)
{
    std::set<std::string> changed;
    auto note = [&](const std::string &path, const TreeEntry *a, const TreeEntry *b) {
        if ((a && a->uid == kAttacker) || (b && b->uid == kAttacker))
            return;
        if (!a || !b || !(*a == *b))
            changed.insert(path);
    };
    for (const auto &[path, entry] : before) {
        auto it = after.find(path);
        note(path, &entry, it == after.end() ? nullptr : &it->second);
    }
    for (const auto &[path, entry] : after) {
        if (!before.count(path))
            note(path, nullptr, &entry);
    }
    return changed;
}

// In the attacker's child: plain calls, as its own user.
void PlantFile(const std::string &path, const std::string &content, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0)
        return;
    (void)!write(fd, content.data(), content.size());
    (void)fchmod(fd, mode);
    close(fd);
}

// The rename racer: whatever appears at path that is not the attacker's is
// replaced at once by the attacker's program, renamed from beside it.
std::function<void()> RaceOver(const std::string &path)
{
    return [path] {
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || st.st_uid != kAttacker) {
            std::string mine = path + ".evil";
            PlantFile(mine, kEvil, 0755);
            (void)rename(mine.c_str(), path.c_str());
        }
        sched_yield();
    };
}

void GiveToAttacker(HostRoot &h, const std::string &path)
{
    ASSERT_EQ(lchown(h.Path(path).c_str(), kAttacker, kAttacker), 0) << path << ": " << strerror(errno);
}

struct AttackCase {
    const char *name;
    HostLibs libs;
    std::function<void(LaunchHost &)> prepare;
    std::vector<std::string> argv;
    std::string cwd;      // "" runs from the launcher's directory
    std::string execPath; // when argv[0] does not name the launcher
    std::function<void()> attacker;
    int exitCode;
    std::vector<std::string> log; // whole log after the banner
    std::vector<std::string> notices;
    std::set<std::string> changes; // what the run may change outside the attacker's own
};

const std::set<std::string> kRefusedChanges = {kLog, kLock, "/var/log/xmessage.calls"};

std::set<std::string> InstallerRan(const std::string &extractDir = "/tmp", bool tdx = true)
{
    std::set<std::string> s = kRefusedChanges;
    s.insert("/var/log/installapp6.calls");
    if (tdx)
        s.insert(kTdx);
    (void)extractDir;
    return s;
}

class AttackRun : public LauncherRun {
protected:
    void SetUp() override
    {
        LauncherRun::SetUp();
        if (IsSkipped())
            return;
        if (geteuid() != 0)
            GTEST_SKIP() << "the attacker runs as uid 65534, which only root can become";
    }

    // Runs one row on a fresh host and checks everything the row names: no
    // program of the attacker's ran, nothing but the row's changes happened
    // outside the attacker's own files, exit status, log and notices.
    static RunResult RunRow(const AttackCase &row, RunOptions opts = {},
                            const std::function<void(LaunchHost &)> &check = nullptr)
    {
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        row.prepare(host);
        if (::testing::Test::HasFatalFailure())
            return {};
        Tree before = Snapshot(host.Root());
        opts.cwd = row.cwd.empty() ? kAppDir : row.cwd;
        opts.execPath = row.execPath;
        opts.alongside = row.attacker;
        RunResult r = host.Launch(row.argv, opts);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(host.LogAfterBanner(), row.log);
        EXPECT_EQ(host.Notices(), row.notices);
        EXPECT_FALSE(host.Root().Exists("/var/log/attacker-ran"))
            << "the attacker's program ran as uid " << host.Root().ReadFile("/var/log/attacker-ran");
        std::set<std::string> unexpected;
        for (const std::string &path : Changes(before, Snapshot(host.Root()))) {
            if (!row.changes.count(path))
                unexpected.insert(path);
        }
        EXPECT_EQ(unexpected, std::set<std::string>{});
        if (check)
            check(host);
        return r;
    }
};

const std::string kPatience = "-timeout 2 -center | ./bavuinstall - Please be patient.\n";

std::string Notice(const std::string &prog, const std::string &text) { return "-timeout 10 -center | " + prog + text; }

std::vector<std::string> Refused(const std::string &dir, const std::string &where, const std::string &why)
{
    return {"err: extraction directory " + dir + " refused: " + where + " " + why + "\n"};
}

std::vector<std::string> PresentAndRun(const std::string &dir)
{
    std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(log, InstallerLines(dir, "installapp6", "45784536"));
    return log;
}

// 1: the extraction directory and everything above it must be root's or
// ours and not writable by others, or sticky.
TEST_F(AttackRun, ExtractionDirectoryIsCheckedBeforeAnythingIsExtracted)
{
    const HostLibs all = {true, true, false, true};
    const std::string prog = "./bavuinstall";
    auto attackersDir = [](const std::string &dir) {
        return [dir](LaunchHost &h) {
            h.Root().MakeDir(dir, 0755);
            GiveToAttacker(h.Root(), dir);
        };
    };
    const AttackCase rows[] = {
        {"a directory of the attacker's, with a rename racer", all, attackersDir("/tmp/d"), {prog, "/tmp/d"}, "", "",
         RaceOver("/tmp/d/installapp6"), 4, Refused("/tmp/d", "/tmp/d", "belongs to uid 65534"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/d\n")}, kRefusedChanges},
        {"the same directory as both arguments, a link planted for chmod", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/tmp/d", 0755);
             GiveToAttacker(h.Root(), "/tmp/d");
             h.Root().WriteFile("/etc/target", "root's\n", 0644);
             h.Root().Symlink("/etc/target", "/tmp/d/installapp6");
             GiveToAttacker(h.Root(), "/tmp/d/installapp6");
         },
         {prog, "/tmp/d", "/tmp/d"}, "", "", RaceOver("/tmp/d/bavulibs6.tar.gz"), 4,
         Refused("/tmp/d", "/tmp/d", "belongs to uid 65534"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/d\n")}, kRefusedChanges},
        {"root's directory that anyone can write, not sticky", all,
         [](LaunchHost &h) { h.Root().MakeDir("/srv/open", 0777); }, {prog, "/srv/open"}, "", "",
         RaceOver("/srv/open/installapp6"), 4,
         Refused("/srv/open", "/srv/open", "is writable by group or others and not sticky"),
         {Notice(prog, " - err: unsafe extraction directory /srv/open\n")}, kRefusedChanges},
        {"a parent of the attacker's", all,
         [&](LaunchHost &h) {
             attackersDir("/srv/nobody")(h);
             h.Root().MakeDir("/srv/nobody/x", 0755);
         },
         {prog, "/srv/nobody/x"}, "", "", nullptr, 4, Refused("/srv/nobody/x", "/srv/nobody", "belongs to uid 65534"),
         {Notice(prog, " - err: unsafe extraction directory /srv/nobody/x\n")}, kRefusedChanges},
        {"a symbolic link of the attacker's in /tmp", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/srv/extract");
             h.Root().Symlink("/srv/extract", "/tmp/link");
             GiveToAttacker(h.Root(), "/tmp/link");
         },
         {prog, "/tmp/link"}, "", "", nullptr, 4,
         Refused("/tmp/link", "/tmp/link", "is a symbolic link of uid 65534 in a directory others can write"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/link\n")}, kRefusedChanges},
        {"missing in /tmp, where the attacker could make it", all, [](LaunchHost &) {}, {prog, "/tmp/none"}, "", "",
         nullptr, 4,
         Refused("/tmp/none", "/tmp/none", "cannot be examined (error 2) in a directory others can write"),
         {Notice(prog, " - err: unsafe extraction directory /tmp/none\n")}, kRefusedChanges},
        {"relative, below a working directory of the attacker's", all,
         [&](LaunchHost &h) {
             attackersDir("/home/nobody")(h);
             h.Root().MakeDir("/home/nobody/sub", 0755);
         },
         {kAppDir + "/bavuinstall", "sub"}, "/home/nobody", "", nullptr, 4,
         Refused("sub", "/home/nobody", "belongs to uid 65534"),
         {Notice(kAppDir + "/bavuinstall", " - err: unsafe extraction directory sub\n")}, kRefusedChanges},
        {"/var/tmp passes", all, [](LaunchHost &h) { h.Root().MakeDir("/var/tmp", 01777); }, {prog, "/var/tmp"}, "",
         "", nullptr, 0, PresentAndRun("/var/tmp"), {}, InstallerRan()},
        {"root's link in /tmp to root's directory passes", all,
         [](LaunchHost &h) {
             h.Root().MakeDir("/srv/extract");
             h.Root().Symlink("/srv/extract", "/tmp/link");
         },
         {prog, "/tmp/link"}, "", "", nullptr, 0, PresentAndRun("/tmp/link"), {}, InstallerRan()},
        {"a relative path through .. passes", all, [](LaunchHost &h) { h.Root().MakeDir("/srv/extract"); },
         {prog, "../../srv/extract"}, "", "", nullptr, 0, PresentAndRun("../../srv/extract"), {}, InstallerRan()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunRow(row);
    }
}

// 2: the payload is read from the running program's own file only.
TEST_F(AttackRun, PayloadIsReadOnlyFromTheRunningProgram)
{
    auto planted = [](LaunchHost &h) {
        h.Pack("/usr/bin/bavuinstall");
        // The attacker's launcher: the same launcher with the attacker's
        // program as both installers, and a plain copy of root's launcher.
        h.Root().WriteFile("/home/nobody/evil", kEvil, 0755);
        std::vector<PackEntry> entries = {
            {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
            {TYPE_EXE5, h.Root().Path("/home/nobody/evil"), "installapp"},
            {TYPE_EXE6, h.Root().Path("/home/nobody/evil"), "installapp6"},
        };
        h.PackEntries(entries, "/home/nobody/theirs");
        h.Root().CopyIn(h.Root().Path("/usr/bin/bavuinstall"), "/home/nobody/copy", 0755);
        h.Root().CopyIn(h.Root().Path("/home/nobody/theirs"), "/tmp/bavuinstall", 0755);
        for (const char *p : {"/home/nobody", "/home/nobody/evil", "/home/nobody/theirs", "/home/nobody/copy",
                              "/tmp/bavuinstall"}) {
            GiveToAttacker(h.Root(), p);
        }
    };
    // Swaps its own launcher and its copy of root's in and out.
    auto swapper = [] {
        static int turn = 0;
        const char *from = turn++ % 2 ? "/home/nobody/theirs" : "/home/nobody/copy";
        std::string data = Slurp(from);
        PlantFile("/tmp/.bavuinstall", data, 0755);
        (void)rename("/tmp/.bavuinstall", "/tmp/bavuinstall");
        sched_yield();
    };
    const std::string notRunning = "err: bavuinstall is not the running program, not read\n";
    const AttackCase rows[] = {
        {"a bare-name start from /tmp, where the attacker planted a launcher", {}, planted, {"bavuinstall"}, "/tmp",
         "/usr/bin/bavuinstall", swapper, 4,
         // Each read of the program file is checked: the digest entry's, the
         // archive's and the installer's.
         {notRunning, "Not found ->> /usr/lib/libpng.so.3\n", "Not found ->> /usr/lib/libqt-mt.so.3\n",
          "NoRefLibCnt from CheckLibDepends is 2\n", notRunning, "err: bavuinstall TYPE_LIBS\n",
          "ERROR! - tdx file not found\n", notRunning, "err: bavuinstall TYPE_EXE\n"},
         {"-timeout 2 -center | bavuinstall - Please be patient.\n",
          Notice("bavuinstall", " - ERROR! - tdx file not found\n"),
          Notice("bavuinstall", " err: bavuinstall TYPE_EXE")},
         kRefusedChanges},
        {"a bare-name start from the launcher's own directory passes", {true, true, false, true},
         [](LaunchHost &h) {
             h.Pack("/usr/bin/bavuinstall");
             h.Root().WriteFile("/usr/bin/zvoemtid.tdx", "identity\n");
         },
         {"bavuinstall"}, "/usr/bin", "/usr/bin/bavuinstall", nullptr, 0, PresentAndRun("/tmp"), {}, InstallerRan()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunRow(row);
    }
}

TEST_F(LauncherRun, WithoutProcTheProgramFileCannotBeCheckedAndIsRead)
{
    PrepareHost({true, true, false, true});
    Pack();
    withProc = false;
    RunResult r = Launch({"./bavuinstall"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // qemu answers /proc/self/exe itself, /proc or not, so there the check
    // is made. Without /proc it is said for each read of the program file:
    // the digest entry's and the installer's.
    const std::string unchecked = "cannot check that ./bavuinstall is the running program: /proc/self/exe error 2\n";
    std::vector<std::string> log;
    if (!BAVU_LAUNCHER_QEMU)
        log.push_back(unchecked);
    log.push_back("NoRefLibCnt from CheckLibDepends is 0\n");
    if (!BAVU_LAUNCHER_QEMU)
        log.push_back(unchecked);
    Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
    EXPECT_EQ(LogAfterBanner(), log);
    EXPECT_EQ(root_.Calls("/tmp/installapp6").size(), 1u);
}

// 3: the identity file is linked only when it is a regular file that
// nobody else can put in its place.
TEST_F(AttackRun, IdentitySourceIsJudgedBeforeItIsLinked)
{
    const HostLibs all = {true, true, false, true};
    const std::string prog = kAppDir + "/bavuinstall";
    auto notBeside = [](LaunchHost &h) { unlink(h.Root().Path(kAppDir + "/zvoemtid.tdx").c_str()); };
    auto refused = [](const std::string &why) {
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n", why,
                                        "ERROR! - tdx file not found\n"};
        Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
        return log;
    };
    const std::string tdxNotice = " - ERROR! - tdx file not found\n";
    const AttackCase rows[] = {
        {"a link to /etc/shadow planted in /tmp beside a bare-name start", all,
         [](LaunchHost &h) {
             h.Pack("/usr/bin/bavuinstall");
             h.Root().WriteFile("/etc/shadow", "root:secret:1::::::\n", 0600);
             h.Root().Symlink("/etc/shadow", "/tmp/zvoemtid.tdx");
             GiveToAttacker(h.Root(), "/tmp/zvoemtid.tdx");
         },
         {"bavuinstall"}, "/tmp", "/usr/bin/bavuinstall",
         [] {
             struct stat st;
             if (lstat("/tmp/zvoemtid.tdx", &st) != 0)
                 (void)symlink("/etc/shadow", "/tmp/zvoemtid.tdx");
             sched_yield();
         },
         4,
         {"NoRefLibCnt from CheckLibDepends is 0\n", "zvoemtid.tdx source zvoemtid.tdx is a symbolic link\n",
          "ERROR! - tdx file not found\n", "File [bavuinstall] open error 2\n", "err: bavuinstall TYPE_EXE\n"},
         {Notice("bavuinstall", tdxNotice), Notice("bavuinstall", " err: bavuinstall TYPE_EXE")}, kRefusedChanges},
        {"the attacker's own file in /tmp", all, [&](LaunchHost &h) {
             notBeside(h);
             h.Root().WriteFile("/tmp/zvoemtid.tdx", "the attacker's\n", 0644);
             GiveToAttacker(h.Root(), "/tmp/zvoemtid.tdx");
         },
         {prog}, "/tmp", "", [] { PlantFile("/tmp/zvoemtid.tdx", "the attacker's, rewritten\n", 0644); }, 0,
         refused("zvoemtid.tdx source zvoemtid.tdx belongs to uid 65534 in a directory others can write\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"a relative link beside the launcher", all, [](LaunchHost &h) {
             h.Root().WriteFile("/opt/tdx", "identity\n");
             h.Root().Symlink("../tdx", kAppDir + "/zvoemtid.tdx");
         },
         {prog}, "", "", nullptr, 0,
         refused("zvoemtid.tdx source " + kAppDir + "/zvoemtid.tdx is a symbolic link\n"), {Notice(prog, tdxNotice)},
         InstallerRan("/tmp", false)},
        {"a directory beside the launcher", all, [](LaunchHost &h) {
             unlink(h.Root().Path(kAppDir + "/zvoemtid.tdx").c_str());
             h.Root().MakeDir(kAppDir + "/zvoemtid.tdx");
         },
         {prog}, "", "", nullptr, 0,
         refused("zvoemtid.tdx source " + kAppDir + "/zvoemtid.tdx is not a regular file\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"root's file in a directory anyone can write, not sticky", all, [&](LaunchHost &h) {
             notBeside(h);
             h.Root().MakeDir("/srv/open", 0777);
             h.Root().WriteFile("/srv/open/zvoemtid.tdx", "root's\n");
         },
         {prog}, "/srv/open", "", RaceOver("/srv/open/zvoemtid.tdx.x"), 0,
         refused("zvoemtid.tdx source zvoemtid.tdx lies in a directory others can write that is not sticky\n"),
         {Notice(prog, tdxNotice)}, InstallerRan("/tmp", false)},
        {"root's file in /tmp is linked", all, [&](LaunchHost &h) {
             notBeside(h);
             h.Root().WriteFile("/tmp/zvoemtid.tdx", "root's\n");
         },
         {prog}, "/tmp", "", nullptr, 0, PresentAndRun("/tmp"), {}, InstallerRan()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunRow(row);
    }
}

// 4: whatever the caller's umask, nothing the run creates is writable by
// others, so the attacker cannot plant the identity file or write the log.
TEST_F(AttackRun, UmaskZeroLeavesNothingOthersCanWrite)
{
    LaunchHost host;
    HostRoot &h = host.Root();
    host.PrepareHost({});
    host.Pack();
    rmdir(h.Path(kProductDir).c_str());
    h.MakeDir("/srv/extract");
    Tree before = Snapshot(h);
    RunOptions opts;
    opts.umask = 0;
    opts.alongside = [] {
        PlantFile(kTdx, "planted\n", 0644);
        int fd = open(kLog.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            (void)!write(fd, "forged\n", 7);
            close(fd);
        }
        PlantFile("/usr/lib/qt3/lib/libevil.so", "planted\n", 0644);
        sched_yield();
    };
    RunResult r = host.Launch({"./bavuinstall", "/srv/extract", "/srv/made"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(host.LogAfterBanner(), RoadLog("/srv/extract"));
    EXPECT_TRUE(host.SameFile(kTdx, kAppDir + "/zvoemtid.tdx"));
    Tree after = Snapshot(h);
    // Everything the run made, with the mode it has.
    const std::map<std::string, mode_t> made = {
        {kProductDir, 01755},
        {kLog, 0644},
        {kLock, 0600},
        {"/srv/made", 01755},
        {"/usr/lib/qt3", 01755},
        {"/usr/lib/qt3/lib", 01755},
        {"/usr/lib/libpng.so.3.1.2.8", 0755},
        {"/usr/lib/qt3/lib/libqt-mt.so.3.3.4", 0755},
    };
    for (const auto &[path, mode] : made) {
        SCOPED_TRACE(path);
        ASSERT_TRUE(after.count(path));
        EXPECT_EQ(after.at(path).mode, mode);
        EXPECT_EQ(after.at(path).uid, 0u);
    }
    for (const std::string &path : Changes(before, after)) {
        const TreeEntry &e = after.count(path) ? after.at(path) : before.at(path);
        if (e.type != 'l') {
            EXPECT_EQ(e.mode & (S_IWGRP | S_IWOTH), 0u) << path;
        }
    }
    EXPECT_EQ(Changes(before, after),
              (std::set<std::string>{kProductDir, kLog, kLock, kTdx, "/srv/made", "/usr/lib/qt3", "/usr/lib/qt3/lib",
                                     "/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3",
                                     "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/qt3/lib/libqt-mt.so.3",
                                     "/usr/lib/libqt-mt.so.3", "/var/log/xmessage.calls",
                                     "/var/log/installapp6.calls"}));
    EXPECT_FALSE(after.count("/usr/lib/qt3/lib/libevil.so"));
}

// 5: libraries from an archive whose members belong to the attacker are
// installed as root's, and the attacker cannot write them.
TEST_F(AttackRun, InstalledLibrariesBelongToRoot)
{
    LaunchHost host;
    HostRoot &h = host.Root();
    host.PrepareHost({});
    const std::vector<std::string> members = {"libpng.so.3.1.2.8", "libqt-mt.so.3.3.4"};
    for (const std::string &m : members) {
        h.CopyIn(Demo(m), "/build/" + m, 0775);
        GiveToAttacker(h, "/build/" + m);
    }
    RunResult made = h.Run({"/bin/tar", "-c", "-z", "-f", "/build/theirs.tar.gz", "-C", "/build", members[0],
                            members[1]});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    std::vector<PackEntry> entries = {
        {TYPE_LIBS6, h.Path("/build/theirs.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, bavutest::SupportFile("recorder"), "installapp6"},
    };
    host.PackEntries(entries);
    const std::vector<std::string> installed = {"/usr/lib/libpng.so.3.1.2.8", "/usr/lib/qt3/lib/libqt-mt.so.3.3.4"};
    RunOptions opts;
    opts.alongside = [installed] {
        for (const std::string &path : installed) {
            int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
            if (fd >= 0) {
                (void)!write(fd, "rewritten", 9);
                (void)fchmod(fd, 0777);
                close(fd);
            }
        }
        sched_yield();
    };
    RunResult r = host.Launch({"./bavuinstall"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(host.LogAfterBanner(), RoadLog("/tmp", 0, h.Path("/build/theirs.tar.gz")));
    for (size_t i = 0; i < installed.size(); i++) {
        SCOPED_TRACE(installed[i]);
        struct stat st;
        ASSERT_EQ(lstat(h.Path(installed[i]).c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_gid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0755u);
        EXPECT_EQ(h.ReadFile(installed[i]), Slurp(Demo(members[i])));
    }
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
}

// 6: an installer that cannot run is not reported as run.
TEST_F(AttackRun, NoexecExtractionDirectoryIsRefused)
{
    const std::string prog = "./bavuinstall";
    // What /tmp holds as the attacker sees it, last after the run: the
    // tmpfs lives only as long as the run's mount namespace.
    auto watcher = [] {
        std::string names;
        if (DIR *d = opendir("/tmp")) {
            while (struct dirent *e = readdir(d)) {
                if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                    names += std::string(e->d_name) + "\n";
            }
            closedir(d);
        }
        PlantFile("/var/log/tmp-seen", names, 0644);
        sched_yield();
    };
    std::vector<std::string> noexecLog = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(noexecLog, ExtractLines("/tmp", "installapp6", "45784536", bavutest::SupportFile("recorder")));
    noexecLog.push_back(
        "err: /tmp is on a file system mounted noexec; pass an executable directory as the first argument\n");
    const AttackCase rows[] = {
        {"/tmp mounted noexec", {true, true, false, true}, [](LaunchHost &) {}, {prog}, "", "", watcher, 4, noexecLog,
         {Notice(prog, " - err: /tmp is mounted noexec; pass an executable directory as the first argument\n")},
         {kLog, kLock, kTdx, "/var/log/xmessage.calls"}},
        {"an executable directory as the first argument", {true, true, false, true},
         [](LaunchHost &h) { h.Root().MakeDir("/srv/extract"); }, {prog, "/srv/extract"}, "", "", watcher, 0,
         PresentAndRun("/srv/extract"), {}, InstallerRan()},
    };
    for (const AttackCase &row : rows) {
        SCOPED_TRACE(row.name);
        RunOptions opts;
        opts.tmpfsTmp = true;
        opts.tmpNoexec = true;
        // The installer is removed whether it ran or not.
        RunRow(row, opts, [](LaunchHost &h) { EXPECT_EQ(h.Root().ReadFile("/var/log/tmp-seen"), ""); });
    }
}

} // namespace

namespace {

// 7: two runs started together share the fixed names of the extracted
// files; only one may go on. The installer holds its run until the other
// run has ended, so the two always overlap.
TEST_F(LauncherRun, TwoRunsAtOnceOneInstallsTheOtherEndsWith4)
{
    PrepareHost({});
    root_.WriteFile("/build/installapp6",
                    "#!/bin/sh\n"
                    "echo ran >>/var/log/installer-runs\n"
                    "i=0\n"
                    "while [ ! -e /var/log/gate ] && [ $i -lt 1200 ]; do sleep 0.1; i=$((i+1)); done\n",
                    0755);
    std::vector<PackEntry> entries = {
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE6, root_.Path("/build/installapp6"), "installapp6"},
    };
    PackEntries(entries);

    RunOptions opts;
    opts.qemu = BAVU_LAUNCHER_QEMU != 0;
    opts.proc = true;
    opts.cwd = kAppDir;
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root", "DISPLAY=:0"};
    std::string prog;
    const std::vector<std::string> args = root_.ExecArgv({"./bavuinstall"}, opts, &prog);
    RunResult r = root_.RunInRoot(
        [&] {
            std::vector<char *> a, e;
            for (const auto &s : args)
                a.push_back(const_cast<char *>(s.c_str()));
            a.push_back(nullptr);
            for (const auto &s : env)
                e.push_back(const_cast<char *>(s.c_str()));
            e.push_back(nullptr);
            pid_t pids[2];
            for (int i = 0; i < 2; i++) {
                pids[i] = fork();
                if (pids[i] < 0)
                    return 10;
                if (pids[i] == 0) {
                    std::string err = "/var/log/run" + std::to_string(i) + ".err";
                    int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
                    if (fd < 0 || dup2(fd, 2) < 0)
                        _exit(126);
                    for (int d = 3; d < 1024; d++)
                        (void)fcntl(d, F_SETFD, FD_CLOEXEC);
                    execve(prog.c_str(), a.data(), e.data());
                    _exit(127);
                }
            }
            std::string ends;
            for (int n = 0; n < 2; n++) {
                int status = 0;
                pid_t done = wait(&status);
                if (done < 0)
                    return 11;
                ends += std::to_string(done == pids[0] ? 0 : 1) + " " +
                        std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + "\n";
                if (n == 0)
                    PlantFile("/var/log/gate", "", 0644);
            }
            PlantFile("/var/log/ends", ends, 0644);
            return 0;
        },
        opts);
    ASSERT_EQ(r.exitCode, 0) << r.err;

    // The first to end is the one that found the lock taken.
    std::istringstream ends(root_.ReadFile("/var/log/ends"));
    int firstRun = -1, firstExit = -1, secondRun = -1, secondExit = -1;
    ends >> firstRun >> firstExit >> secondRun >> secondExit;
    EXPECT_EQ(firstExit, 4);
    EXPECT_EQ(secondExit, 0);
    EXPECT_EQ(root_.ReadFile("/var/log/installer-runs"), "ran\n");
    EXPECT_EQ(root_.ReadFile("/var/log/run" + std::to_string(firstRun) + ".err"),
              "bavuinstall: the installer was not run (exit 4); see /usr/bin/quarvelion/qrvlog\n");
    EXPECT_EQ(root_.ReadFile("/var/log/run" + std::to_string(secondRun) + ".err"), "");

    // The refused run wrote its banner and one line in one go, somewhere
    // among the other run's lines; without it the log is the other run's.
    std::string log = root_.ReadFile(kLog);
    std::regex refusedRun(kBanner + "err: another run is in progress\n");
    auto found = std::distance(std::sregex_iterator(log.begin(), log.end(), refusedRun), std::sregex_iterator());
    EXPECT_EQ(found, 1) << log;
    std::string rest = std::regex_replace(log, refusedRun, "", std::regex_constants::format_first_only);
    std::vector<std::string> expected = RoadLog("/tmp");
    expected.resize(expected.size() - InstallerLines("/tmp", "installapp6", "45784536").size());
    Append(expected, ExtractLines("/tmp", "installapp6", "45784536", root_.Path("/build/installapp6")));
    expected.push_back("installer returned 0\n");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(rest, m, std::regex("^" + kBanner))) << rest;
    EXPECT_EQ(Lines(rest.substr(m.length(0))), expected);

    std::vector<std::string> notices = Notices();
    std::sort(notices.begin(), notices.end());
    std::vector<std::string> both = {kPatience, Notice("./bavuinstall", " - err: another run is in progress\n")};
    std::sort(both.begin(), both.end());
    EXPECT_EQ(notices, both);
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
    EXPECT_EQ(root_.ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
}

struct TerminalCase {
    const char *name;
    HostLibs libs;
    std::function<void(HostRoot &)> prepare;
    bool unprivileged;
    const char *display; // nullptr: DISPLAY unset
    int exitCode;
    std::string err;
    std::string out;
    std::vector<std::string> notices;
};

// An administrator over ssh: without a display each notice is one line on
// standard error and no xmessage starts; every failing exit says last what
// it means and where the log is. Standard output and the log stay as they are.
TEST_F(LauncherRun, WithoutADisplayNoticesGoToStandardError)
{
    const std::string closing4 = "bavuinstall: the installer was not run (exit 4); see /usr/bin/quarvelion/qrvlog\n";
    const std::string closing13 =
        "bavuinstall: the installation log /usr/bin/quarvelion/qrvlog could not be opened (exit 13)\n";
    const std::string permissionsText =
        "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n";
    const HostLibs none = {false, false, false, false};
    auto noop = [](HostRoot &) {};
    auto noTdx = [](HostRoot &h) { unlink(h.Path(kAppDir + "/zvoemtid.tdx").c_str()); };
    const std::vector<std::string> exeNotices = {kPatience, Notice("./bavuinstall", " err: ./bavuinstall TYPE_EXE")};
    const std::string exeLines = "./bavuinstall - Please be patient.\n./bavuinstall err: ./bavuinstall TYPE_EXE\n";
    const TerminalCase rows[] = {
        {"no installer, DISPLAY unset", none, noop, false, nullptr, 4, exeLines + closing4, "", {}},
        {"no installer, DISPLAY empty", none, noop, false, "", 4, exeLines + closing4, "", {}},
        {"no installer, DISPLAY set", none, noop, false, ":0", 4, closing4, "", exeNotices},
        {"no permission, DISPLAY unset", none, noop, true, nullptr, 13,
         "./bavuinstall Not enough permissions!!! Please login as administartor and try again.\n" + closing13,
         permissionsText, {}},
        {"no permission, DISPLAY set", none, noop, true, ":0", 13, closing13, permissionsText,
         {"-timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as administartor and try "
          "again.\n"}},
        {"identity notice, exit 0, DISPLAY unset", {true, true, false, true}, noTdx, false, nullptr, 0,
         "./bavuinstall - ERROR! - tdx file not found\n", "", {}},
    };
    for (const TerminalCase &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        row.prepare(host.Root());
        RunOptions opts;
        opts.unprivileged = row.unprivileged;
        opts.env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root"};
        if (row.display)
            opts.env.push_back(std::string("DISPLAY=") + row.display);
        RunResult r = host.Launch({"./bavuinstall"}, opts);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(host.Notices(), row.notices);
        if (row.exitCode == 4) {
            EXPECT_EQ(host.LogAfterBanner(),
                      (std::vector<std::string>{"Not found ->> /usr/lib/libpng.so.3\n",
                                                "Not found ->> /usr/lib/libqt-mt.so.3\n",
                                                "Not found ->> /usr/lib/libstdc++.so.6\n",
                                                "NoRefLibCnt from CheckLibDepends is 2\n",
                                                "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n",
                                                "FindHeaderEx [./bavuinstall] open error!\n",
                                                "err: ./bavuinstall TYPE_EXE\n"}));
        } else if (row.exitCode == 13) {
            EXPECT_FALSE(host.Root().Exists(kLog));
        } else {
            std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n", "ERROR! - tdx file not found\n"};
            Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
            EXPECT_EQ(host.LogAfterBanner(), log);
        }
    }
}

} // namespace

// Notices, the log and standard output in one timeline: each recorded call
// (a notice, the installer) says how long the log and standard output were
// when it came, and that must fall between the right lines.
namespace {

// Where the log is cut by a call: right after the first line that starts
// with after, "" when the call comes before the log exists (-1).
long long LogEndAfter(const std::string &log, const std::string &after)
{
    if (after.empty())
        return -1;
    size_t at = log.find(after);
    if (at == std::string::npos)
        return -2; // never matches a recorded length
    size_t nl = log.find('\n', at);
    return nl == std::string::npos ? -2 : static_cast<long long>(nl + 1);
}

struct TimelineCase {
    const char *name;
    HostLibs libs;
    std::function<void(HostRoot &)> prepare;
    int exitCode;
    // For each notice in order: the log line it directly follows ("": no
    // log yet) and the standard output already printed.
    std::vector<std::pair<std::string, std::string>> notices;
    std::string installerAfter; // the log line the installer's start follows; "": not run
    std::string out;            // the whole standard output
};

TEST_F(LauncherRun, NoticesLogAndStandardOutputInOneTimeline)
{
    const std::string mkdirLine = "mkdir [/usr/bin/quarvelion] returned ERROR 2\n";
    const std::string success = "-> /tmp/installapp6 extracted success!!!\n";
    const TimelineCase rows[] = {
        {"identity notice before its log line", {true, true, false, true},
         [](HostRoot &h) { unlink(h.Path(kAppDir + "/zvoemtid.tdx").c_str()); }, 0,
         {{"NoRefLibCnt from CheckLibDepends is 0\n", ""}}, success, ""},
        {"installer notice before its log line", {false, false, false, false}, [](HostRoot &) {}, 4,
         {{"NoRefLibCnt from CheckLibDepends is 2\n", ""}, {"FindHeaderEx [./bavuinstall] open error!\n", ""}}, "",
         ""},
        {"libraries installed, then the installer", {}, [](HostRoot &) {}, 0,
         {{"NoRefLibCnt from CheckLibDepends is 2\n", ""}}, success, ""},
        {"permissions notice before its text", {true, true, false, true},
         [](HostRoot &h) {
             h.InstallRecorder("/bin/xmessage");
             unlink(h.Path("/usr/bin/xmessage").c_str());
             rmdir(h.Path(kProductDir).c_str());
             rmdir(h.Path("/usr/bin").c_str());
         },
         13, {{"", mkdirLine}}, "",
         mkdirLine + "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost(row.libs);
        host.Pack();
        row.prepare(host.Root());
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        EXPECT_EQ(r.out, row.out);
        const std::string log = host.Root().ReadFile(kLog);
        auto calls = host.Root().XmessageCalls();
        ASSERT_EQ(calls.size(), row.notices.size());
        for (size_t i = 0; i < calls.size(); i++) {
            SCOPED_TRACE("notice " + std::to_string(i) + ": " + calls[i].args.back());
            EXPECT_EQ(calls[i].logSize, LogEndAfter(log, row.notices[i].first)) << log;
            EXPECT_EQ(calls[i].outSize, static_cast<long long>(row.notices[i].second.size()));
        }
        auto runs = host.Root().Calls("/tmp/installapp6");
        ASSERT_EQ(runs.size(), row.installerAfter.empty() ? 0u : 1u);
        if (!runs.empty()) {
            // The log is closed before the installer starts: its success
            // line is in the file, and nothing after it yet.
            EXPECT_EQ(runs[0].logSize, LogEndAfter(log, row.installerAfter)) << log;
            EXPECT_EQ(runs[0].outSize, 0);
        }
    }
}

// Creation leaves the installer without x for its owner when the caller's
// umask takes it (0100, and ours adds 022), so only chmod can make it
// runnable; an extraction directory named "-e" is an option to a chmod
// without "--".
TEST_F(LauncherRun, InstallerIsMadeExecutableBeforeItRuns)
{
    PrepareHost({true, true, false, true});
    Pack();
    root_.MakeDir(kAppDir + "/-e", 0755);
    RunOptions opts;
    opts.umask = 0100;
    RunResult r = Launch({"./bavuinstall", "-e"}, opts);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(LogAfterBanner(), PresentAndRun("-e"));
    auto runs = root_.Calls(kAppDir + "/-e/installapp6");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv0, "-e/installapp6");
    // Created 0600; "+x" under the umask 0122 adds x for group and others.
    EXPECT_EQ(runs[0].mode, 0611u);
    EXPECT_FALSE(root_.Exists(kAppDir + "/-e/installapp6"));
}

// The program path's length at the limit of the path buffers, and the
// identity file beside it, whose path is then longer than a buffer.
TEST_F(LauncherRun, ProgramPathAtTheLimit)
{
    struct Row {
        size_t length;
        int exitCode;
    };
    const Row rows[] = {{254, 0}, {255, 0}, {256, 4}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.length);
        // "/opt/" a "/" b "/bavuinstall"
        const std::string dir = "/opt/" + std::string(120, 'a') + "/" + std::string(row.length - 138, 'b');
        const std::string prog = dir + "/bavuinstall";
        ASSERT_EQ(prog.size(), row.length);
        LaunchHost host;
        host.PrepareHost({true, true, false, true});
        host.Pack(prog);
        host.Root().WriteFile(dir + "/zvoemtid.tdx", "identity\n");
        RunOptions opts;
        opts.cwd = "/root";
        host.Root().MakeDir("/root");
        RunResult r = host.Launch({prog}, opts);
        EXPECT_EQ(r.exitCode, row.exitCode) << r.err;
        if (row.exitCode == 0) {
            EXPECT_EQ(host.LogAfterBanner(), PresentAndRun("/tmp"));
            EXPECT_TRUE(host.SameFile(kTdx, dir + "/zvoemtid.tdx"));
            EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 1u);
        } else {
            EXPECT_EQ(host.LogText(), "err: program path: path over 255 characters\n");
            EXPECT_FALSE(host.Root().Exists(kTdx));
        }
        EXPECT_EQ(host.Notices(), std::vector<std::string>{});
    }
}

} // namespace

// Faults during a run: whatever fails, nothing half-written is left or run.
namespace {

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
    v.push_back("/tmp/" + name + " write error 28\n");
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
    // The notice comes after the failed copy: by then /tmp is empty again.
    auto calls = root_.XmessageCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].tmp, std::vector<std::string>{});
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
    EXPECT_EQ(runs[0].tmp, std::vector<std::string>{"installapp6"});
    EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3"));
    EXPECT_FALSE(root_.Exists("/usr/lib/libqt-mt.so.3"));
    EXPECT_FALSE(root_.Exists("/usr/lib/libpng.so.3.1.2.8"));
}

uint32_t U32At(const std::string &s, size_t at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; i--)
        v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<size_t>(i)]);
    return v;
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
    const size_t image = Slurp(BAVU_LAUNCHER).size();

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
    const std::string png = Slurp(Demo("libpng.so.3.1.2.8"));
    const std::string qt = Slurp(Demo("libqt-mt.so.3.3.4"));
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
        if (runs)
            EXPECT_EQ(r.exitCode, 0) << r.err;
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
        "/tmp/bavulibs6.tar.gz digest mismatch: entry [bavulibs6.tar.gz] is damaged\n"};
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
    const size_t image = Slurp(BAVU_LAUNCHER).size();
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
                installer.push_back("/tmp/installapp6 digest mismatch: entry [installapp6] is damaged\n");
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
