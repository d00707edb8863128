// Whole runs of the built launcher on throwaway host roots, as
// administrators start it: the command line, the identity file, hostile and
// over-long paths, and the order of notices, log and standard output.
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launchhost.h"
#include "payload/payload.h"

namespace {

using namespace bavutest;

std::vector<std::string> SplitWords(const std::string &text)
{
    std::vector<std::string> words;
    std::istringstream in(text);
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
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
    // The patience notice comes before the archive is taken out: the run's
    // directory is there, empty.
    ASSERT_EQ(root_.XmessageCalls().size(), 1u);
    EXPECT_EQ(root_.XmessageCalls()[0].tmp, std::vector<std::string>{kRunDirName});
    // A command gets the launcher's streams and nothing it holds open (an
    // inherited end of the pipe that reports its start would keep the
    // launcher waiting for whatever the command leaves running), and an
    // administrator's Ctrl-C stops it: the launcher ignores SIGINT and
    // SIGQUIT only while it waits. (The root's shell, busybox, leaves
    // SIGQUIT ignored for the command it runs in its own place.)
    EXPECT_EQ(root_.XmessageCalls()[0].fds, "0 1 2");
    std::vector<std::string> ignored = SplitWords(root_.XmessageCalls()[0].ignored);
    EXPECT_EQ(std::count(ignored.begin(), ignored.end(), std::to_string(SIGINT)), 0)
        << "ignored: " << root_.XmessageCalls()[0].ignored;
    EXPECT_EQ(root_.ReadFile("/usr/lib/libpng.so.3.1.2.8"), ReadWholeFile(Demo("libpng.so.3.1.2.8")));
    EXPECT_EQ(root_.ReadFile("/usr/lib/qt3/lib/libqt-mt.so.3.3.4"), ReadWholeFile(Demo("libqt-mt.so.3.3.4")));
    EXPECT_EQ(root_.ReadLink("/usr/lib/libpng.so.3"), "/usr/lib/libpng.so.3.1.2.8");
    EXPECT_EQ(root_.ReadLink("/usr/lib/libqt-mt.so.3"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
    EXPECT_TRUE(SameFile(kTdx, kAppDir + "/zvoemtid.tdx"));

    auto runs = root_.Calls("/tmp/installapp6");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].argv0, RunDir("/tmp") + "/installapp6");
    // By then the archive is gone and the installer is all that is there.
    EXPECT_EQ(runs[0].tmp, (std::vector<std::string>{kRunDirName, kRunDirName + "/installapp6"}));
    EXPECT_TRUE(runs[0].args.empty());
    EXPECT_EQ(runs[0].cwd, kAppDir);
    // The same for the installer, which runs as long as it likes.
    EXPECT_EQ(runs[0].fds, "0 1 2");
    EXPECT_EQ(runs[0].ignored, "");
    // The shell adds its own few variables; everything of ours is passed on.
    for (const auto &var : opts.env)
        EXPECT_NE(std::find(runs[0].env.begin(), runs[0].env.end(), var), runs[0].env.end()) << var;
    // The archive and the installer are gone; the extracted members moved.
    EXPECT_EQ(TmpEntries(), std::vector<std::string>{});
}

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
    std::string closing = ""; // standard error: the closing line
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
        // The created directory is made before the extraction directory is
        // judged: given as both, a missing one in /tmp is made and used.
        {"the same new directory as both arguments", {"./bavuinstall", "/tmp/made", "/tmp/made"}, kAppDir, "", noop,
         0, "/tmp/made/installapp6", {}, {patience}},
        // The run's directory cannot be made there, and the run ends before
        // anything is extracted.
        {"first argument does not exist", {"./bavuinstall", "/srv/none"}, kAppDir, "", noop, 4, "",
         {"err: the run's directory cannot be made in /srv/none, error 2\n"},
         {"-timeout 10 -center | ./bavuinstall err: ./bavuinstall TYPE_EXE"},
         "bavuinstall: the run's directory could not be made in /srv/none; the installer was not run (exit 4); see "
         "/usr/bin/quarvelion/qrvlog\n"},
        // A word like an option that is none of the commands and names no
        // directory is refused before the log is opened.
        {"a first argument like an option", {"./bavuinstall", "--info"}, kAppDir, "", noop, 4, "", {}, {},
         "bavuinstall: unknown option --info; nothing was done (exit 4); see ./bavuinstall --help\n"},
        {"started through a bare name from another directory", {"bavuinstall"}, "/root", kAppDir + "/bavuinstall",
         noop, 4, "", {"err: bavuinstall TYPE_LIBS\n", "err: bavuinstall TYPE_EXE\n"},
         // The identity source is then looked for in the working directory.
         {"-timeout 2 -center | bavuinstall - Please be patient.\n",
          "-timeout 10 -center | bavuinstall - ERROR! - tdx file not found\n",
          "-timeout 10 -center | bavuinstall err: bavuinstall TYPE_EXE"},
         "bavuinstall: the installer was not run (exit 4); see /usr/bin/quarvelion/qrvlog\n"},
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
        EXPECT_EQ(r.err, row.closing);
        EXPECT_EQ(host.Notices(), row.notices);
        std::vector<std::string> errs;
        // A refused option opens no log at all.
        EXPECT_EQ(host.Root().Exists(kLog), !row.notices.empty());
        for (const auto &line : host.Root().Exists(kLog) ? host.LogAfterBanner() : std::vector<std::string>{}) {
            if (line.rfind("err: ", 0) == 0)
                errs.push_back(line);
        }
        EXPECT_EQ(errs, row.errLines);
        if (!row.installerRun.empty()) {
            EXPECT_EQ(host.Root().Calls(row.installerRun).size(), 1u);
            // The run's directory went with the installer in it.
            EXPECT_EQ(host.Entries(row.installerRun.substr(0, row.installerRun.rfind('/'))),
                      std::vector<std::string>{});
        }
        struct stat st;
        const std::string createdDir = row.argv.size() >= 3 ? row.argv[2] : "/srv/made";
        bool made = stat(host.Root().Path(createdDir).c_str(), &st) == 0;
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
    std::vector<std::string> removed = {}; // the product directory's lines, first in the log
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
        // The identity file is a regular file of one name or the source's
        // own second name: a link there is never kept, whoever made it.
        {"a link to a regular file in place is replaced",
         [](HostRoot &h) {
             h.WriteFile("/etc/tdx", "elsewhere\n");
             h.Symlink("/etc/tdx", kTdx);
         },
         prog, kAppDir, nullptr, false, linkedTo(beside), {kTdx + " is a symbolic link; removed\n"}},
        {"a dangling link at the target is replaced", [](HostRoot &h) { h.Symlink("/nowhere", kTdx); }, prog,
         kAppDir, nullptr, false, linkedTo(beside), {kTdx + " is a symbolic link; removed\n"}},
        {"the source's own second name in place is kept",
         [&](HostRoot &h) { ASSERT_EQ(link(h.Path(beside).c_str(), h.Path(kTdx).c_str()), 0); }, prog, kAppDir,
         nullptr, false, linkedTo(beside)},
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
        {"the target is a directory", [](HostRoot &h) { h.MakeDir(kTdx); }, prog, kAppDir, nullptr, false,
         linkedTo(beside), {kTdx + " is not a regular file; removed\n"}},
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
        std::vector<std::string> log = row.removed;
        log.push_back("NoRefLibCnt from CheckLibDepends is 0\n");
        if (row.notice) {
            // Why, beside the line every run of old has logged.
            const std::string source = row.prog.substr(0, row.prog.rfind('/')) + "/zvoemtid.tdx";
            log.push_back("zvoemtid.tdx source " + source + " cannot be linked as " + kTdx + ", error 18\n");
            log.push_back("zvoemtid.tdx source " + source +
                          " lies on another file system than /usr/bin/quarvelion (EXDEV), and a hard link cannot "
                          "cross file systems: put it on the file system of /usr/bin\n");
            log.push_back("ERROR! - tdx file not found\n");
        }
        Append(log, InstallerLines("/tmp", "installapp6", "45784536"));
        EXPECT_EQ(host.LogAfterBanner(), log);
        EXPECT_EQ(host.Root().Calls("/tmp/installapp6").size(), 1u);
        row.check(host);
    }
}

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
        // A line break inside a name from the host is written as \x0a:
        // each line of the log is one line.
        std::string road;
        for (const auto &line : RoadLog(row.extractDir)) {
            std::string body = line.substr(0, line.size() - 1);
            for (size_t at; (at = body.find('\n')) != std::string::npos;)
                body.replace(at, 1, "\\x0a");
            road += body + "\n";
        }
        EXPECT_EQ(host.LogText(), road);
        EXPECT_EQ(host.Notices(),
                  std::vector<std::string>{"-timeout 2 -center | " + row.prog + " - Please be patient.\n"});
        auto runs = h.Calls(row.extractDir + "/installapp6");
        ASSERT_EQ(runs.size(), 1u);
        EXPECT_EQ(runs[0].argv0, RunDir(row.extractDir) + "/installapp6");
        EXPECT_EQ(runs[0].cwd, row.cwd);
        EXPECT_TRUE(host.SameFile(kTdx, row.appDir + "/zvoemtid.tdx"));
        EXPECT_TRUE(h.Exists(madeAbs));
        EXPECT_FALSE(h.Exists(extractAbs + "/installapp6"));
        EXPECT_FALSE(h.Exists(extractAbs + "/bavulibs6.tar.gz"));
        EXPECT_FALSE(h.Exists("/pwned"));
    }
}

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
    log.push_back("err: " + RunDir(dir) + "/installapp6: installer path too long for a command line\n");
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

// Notices, the log and standard output in one timeline: each recorded call
// (a notice, the installer) says how long the log and standard output were
// when it came, and that must fall between the right lines.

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
    const std::string success = "-> " + RunDir("/tmp") + "/installapp6 extracted success!!!\n";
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
        const std::string log = WithRunDirNamed(host.Root().ReadFile(kLog));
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
    EXPECT_EQ(runs[0].argv0, RunDir("-e") + "/installapp6");
    // Created 0600; "+x" under the umask 0122 adds x for group and others.
    EXPECT_EQ(runs[0].mode, 0611u);
    EXPECT_FALSE(root_.Exists(kAppDir + "/-e/installapp6"));
}

// Installers as products ship them: a shell script without "#!", which
// execve refuses (ENOEXEC) and the shell runs, as a login shell would; and
// one that unpacks files into a directory tree beside itself, which goes
// with the run's directory however deep it is.
TEST_F(LauncherRun, InstallersOfEveryKindRunAndLeaveNothing)
{
    const struct {
        const char *name;
        std::string script;
        std::vector<std::string> made; // what the installer left in the run's directory, seen by itself
    } rows[] = {
        {"a shell script without #!", "echo ran >>/var/log/installer.ran\n", {}},
        {"files unpacked into a tree beside itself",
         "#!/bin/sh\n"
         "d=${0%/*}/data\n"
         "mkdir -p \"$d/lib/deep\" && echo x >\"$d/lib/deep/file\" && echo x >\"$d/top\" || exit 1\n"
         "ls \"$d\" \"$d/lib\" \"$d/lib/deep\" >>/var/log/installer.ran\n"
         "echo ran >>/var/log/installer.ran\n",
         {"lib", "top", "deep", "file"}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        LaunchHost host;
        host.PrepareHost({true, true, false, true});
        host.Root().WriteFile("/build/installapp6", row.script, 0755);
        host.PackEntries({{TYPE_EXE6, host.Root().Path("/build/installapp6"), "installapp6"}});
        RunResult r = host.Launch({"./bavuinstall"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
        Append(log, ExtractLines("/tmp", "installapp6", "45784536", host.Root().Path("/build/installapp6")));
        log.push_back("installer returned 0\n");
        EXPECT_EQ(host.LogAfterBanner(), log);
        std::vector<std::string> ran = row.made;
        ran.push_back("ran");
        // ls names each directory's entries in order, with a heading.
        std::vector<std::string> said;
        for (const std::string &line : SplitLines(host.Root().ReadFile("/var/log/installer.ran"))) {
            std::string word = line.substr(0, line.size() - 1);
            if (!word.empty() && word.back() != ':')
                said.push_back(word);
        }
        EXPECT_EQ(said, ran);
        EXPECT_EQ(host.TmpEntries(), std::vector<std::string>{});
    }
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
