// The playbook examples/ansible/prepare-hosts.yml as an administrator runs
// it against many hosts at once: ansible-playbook with the chroot
// connection into throwaway host roots (demo/hostroot.sh), one per kind of
// host, all in one private mount namespace so that the mounts the roots
// need stay there. The launcher only ever runs chrooted in a root; nothing
// of Ansible's lands outside the scratch directory. Ansible's json
// callback tells each host's results, which are held to what happened in
// the roots and to the logs brought back.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/runcapture.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using bavutest::ReadWholeFile;
using bavutest::Result;
using bavutest::ScratchDir;

const std::string kPlaybook = SOURCE_DIR "/examples/ansible/prepare-hosts.yml";
const std::string kConfig = SOURCE_DIR "/examples/ansible/ansible.cfg";
const std::string kLog = "/usr/bin/quarvelion/qrvlog";
const std::string kBanner(61, '*');

// The task names of the playbook that the checks read.
const char kRunTask[] = "Run the launcher as root in the setup directory";
const char kInstalledTask[] = "Tell which libraries this run installed";
const char kFailTask[] = "Fail the host when the run did not end well";
const char kWouldChangeTask[] = "Tell what a run would change";
const char kSummaryTask[] = "Summarize the rollout on this host";
const char kSignatureTask[] = "Check the launcher's detached signature";

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    for (std::string line : bavutest::SplitLines(text)) {
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The lines after the last banner: one run's part of the log.
std::vector<std::string> LastRun(const std::string &log)
{
    std::vector<std::string> lines = Lines(log), part;
    for (const std::string &line : lines) {
        if (line == kBanner)
            part.clear();
        else
            part.push_back(line);
    }
    return part;
}

int CountBanners(const std::string &log)
{
    int n = 0;
    for (const std::string &line : Lines(log))
        n += line == kBanner;
    return n;
}

bool HasLineStarting(const std::vector<std::string> &lines, const std::string &start)
{
    for (const std::string &line : lines) {
        if (line.rfind(start, 0) == 0)
            return true;
    }
    return false;
}

// Every entry of a root with what a change would touch: type and mode,
// owner, inode, size, times and a link's target. Left out: the log, which
// every run appends to; Ansible's own temporary directory; the times of
// /tmp, where each run makes and removes its directory; the mount points.
std::map<std::string, std::string> Listing(const std::string &root)
{
    std::map<std::string, std::string> entries;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string path = it->path().string().substr(root.size());
        if (path == "/root/.ansible" || path == "/proc" || path == "/dev/null") {
            it.disable_recursion_pending();
            continue;
        }
        struct stat st;
        if (lstat(it->path().c_str(), &st) != 0) {
            entries[path] = "(vanished)";
            continue;
        }
        std::string what = std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
                           std::to_string(st.st_gid) + " ino " + std::to_string(st.st_ino);
        if (path != kLog && path != "/tmp") {
            what += " size " + std::to_string(st.st_size) + " mtime " + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + " ctime " + std::to_string(st.st_ctim.tv_sec) + "." +
                    std::to_string(st.st_ctim.tv_nsec);
        }
        if (S_ISLNK(st.st_mode))
            what += " -> " + fs::read_symlink(it->path()).string();
        entries[path] = what;
    }
    return entries;
}

// What one ansible-playbook run said of one host.
struct HostOutcome {
    bool seen = false;      // the host is in the recap
    bool failed = false;    // failures or unreachable in the recap
    int changed = 0;        // the recap's changed count
    std::string message;    // the failed task's msg
    std::string failedTask; // its name
    const json *run = nullptr;       // the launcher task's result
    const json *installed = nullptr; // the installed-libraries task's result
    const json *wouldChange = nullptr; // under --check: what a run would change
    const json *summary = nullptr;     // the summary written on the controller
};

class FleetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: the chroot connection and the private mount namespace";
        for (const char *tool : {"/usr/bin/ansible-playbook", "/usr/bin/unshare", "/usr/sbin/chroot"}) {
            if (access(tool, X_OK) != 0)
                GTEST_SKIP() << tool << " missing (scripts/install-deps.sh installs Debian's ansible)";
        }
        if (!fs::exists("/usr/lib/python3/dist-packages/ansible_collections/community/general/plugins/connection/"
                        "chroot.py"))
            GTEST_SKIP() << "no community.general.chroot connection (Debian's ansible package)";
        dir_ = fs::canonical(scratch_.Dir()).string();
        for (const char *d : {"roots", "logs", "home", "ansible", "controller-tmp"})
            fs::create_directory(dir_ + "/" + d);
        WriteFile(dir_ + "/zvoemtid.tdx", "fleet OEM identity\n");
    }

    static void WriteFile(const std::string &path, const std::string &text)
    {
        std::ofstream(path, std::ios::binary) << text;
    }

    std::string Root(const std::string &host) const { return dir_ + "/roots/" + host; }
    std::string InRoot(const std::string &host, const std::string &path) const { return Root(host) + path; }

    // A host root of the demo's: bare (libpng and libqt-mt missing) or
    // prepared (both present).
    void MakeHost(const std::string &host, const char *kind)
    {
        Result r = Run({"bash", SOURCE_DIR "/demo/hostroot.sh", BUILD_DIR, Root(host), kind});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        hosts_.push_back(host);
    }

    Result Run(const std::vector<std::string> &args) const
    {
        return bavutest::RunCapturing(args, {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "LC_ALL=C.UTF-8"}, dir_, dir_,
                                      true);
    }

    // The playbook against hosts_ in their order, through the chroot
    // connection, with the shipped ansible.cfg. Each root gets the real
    // /dev/null and /proc, bound inside the namespace only. The result's
    // standard output is the json callback's document.
    Result Play(const std::vector<std::string> &extra = {})
    {
        std::string inventory = "[fleet]\n";
        for (const std::string &h : hosts_)
            inventory += h + " ansible_host=" + Root(h) + "\n";
        // Inside each root Ansible's temporary files go where root's would.
        inventory += "[fleet:vars]\nansible_connection=community.general.chroot\n"
                     "ansible_remote_tmp=/root/.ansible/tmp\n";
        WriteFile(dir_ + "/inventory", inventory);
        std::vector<std::string> args = {
            "unshare", "--mount", "--propagation", "private", "--", "/bin/sh", "-c",
            "for h; do [ \"$h\" = -- ] && break; mount --bind /dev/null \"$h/dev/null\" && "
            "mount --rbind /proc \"$h/proc\" || exit 125; done; "
            "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"",
            "sh"};
        for (const std::string &h : hosts_)
            args.push_back(Root(h));
        args.push_back("--");
        for (const std::string &a : {std::string("ansible-playbook"), std::string("-i"), dir_ + "/inventory",
                                     kPlaybook, std::string("-e"), "launcher=" + launcher_, std::string("-e"),
                                     "identity=" + dir_ + "/zvoemtid.tdx", std::string("-e"),
                                     "logs_dir=" + dir_ + "/logs"})
            args.push_back(a);
        args.insert(args.end(), extra.begin(), extra.end());
        const std::vector<std::string> env = {
            "PATH=/usr/bin:/bin:/usr/sbin:/sbin",
            "HOME=" + dir_ + "/home",
            "TMPDIR=" + dir_,
            "LC_ALL=C.UTF-8",
            "PYTHONDONTWRITEBYTECODE=1",
            "ANSIBLE_CONFIG=" + kConfig,
            "ANSIBLE_HOME=" + dir_ + "/ansible",
            "ANSIBLE_LOCAL_TEMP=" + dir_ + "/ansible/tmp",
            "ANSIBLE_REMOTE_TEMP=" + dir_ + "/controller-tmp",
            "ANSIBLE_STDOUT_CALLBACK=json",
            "ANSIBLE_NOCOLOR=1",
        };
        Result r = bavutest::RunCapturing(args, env, dir_, dir_, true);
        EXPECT_NE(r.exitCode, 125) << "the roots' mounts failed: " << r.err;
        doc_ = json::parse(r.out, nullptr, false);
        EXPECT_FALSE(doc_.is_discarded()) << "not the json callback's document:\n" << r.out << r.err;
        return r;
    }

    HostOutcome Outcome(const std::string &host) const
    {
        HostOutcome o;
        if (doc_.is_discarded() || !doc_.contains("stats") || !doc_["stats"].contains(host))
            return o;
        const json &stats = doc_["stats"][host];
        o.seen = true;
        o.failed = stats.value("failures", 0) + stats.value("unreachable", 0) > 0;
        o.changed = stats.value("changed", 0);
        for (const json &play : doc_["plays"]) {
            for (const json &task : play["tasks"]) {
                if (!task["hosts"].contains(host))
                    continue;
                const json &result = task["hosts"][host];
                const std::string name = task["task"]["name"];
                if (name == kRunTask)
                    o.run = &result;
                if (name == kInstalledTask)
                    o.installed = &result;
                if (name == kWouldChangeTask)
                    o.wouldChange = &result;
                if (name == kSummaryTask)
                    o.summary = &result;
                if (result.value("failed", false)) {
                    o.failedTask = name;
                    o.message = result.value("msg", "");
                }
            }
        }
        return o;
    }

    // A launcher of the demo's libraries whose installer is the script
    // given, with the library archive or without: packed into the scratch
    // directory, which the play copies it from.
    std::string PackLauncher(const std::string &name, const std::string &script, bool withLibs)
    {
        const std::string installer = dir_ + "/" + name + ".installapp6";
        WriteFile(installer, script);
        fs::permissions(installer, fs::perms(0755));
        std::vector<std::string> args = {BAVUPACK, "create", "-o", dir_ + "/" + name, "--launcher",
                                         BAVU_LAUNCHER_IMAGE, "--exe6", installer};
        if (withLibs) {
            args.push_back("--libs6");
            args.push_back(BAVU_DEMO_DIR "/bavulibs6.tar.gz");
        }
        Result r = Run(args);
        EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
        return dir_ + "/" + name;
    }

    // The result of a named task of the controller's play.
    const json *ControllerTask(const std::string &name) const
    {
        if (doc_.is_discarded())
            return nullptr;
        for (const json &play : doc_["plays"]) {
            for (const json &task : play["tasks"]) {
                if (task["task"]["name"] == name && task["hosts"].contains("localhost"))
                    return &task["hosts"]["localhost"];
            }
        }
        return nullptr;
    }

    // The launcher's closing line as the task caught it: the last line on
    // its standard error that begins with "bavuinstall: ".
    static std::string ClosingLine(const json &run)
    {
        std::string closing;
        const std::vector<std::string> lines = run.value("stderr_lines", std::vector<std::string>{});
        for (const std::string &line : lines) {
            if (line.rfind("bavuinstall: ", 0) == 0)
                closing = line;
        }
        return closing;
    }

    ScratchDir scratch_{"fleet_test"};
    std::string dir_;
    std::string launcher_ = BAVU_DEMO_LAUNCHER;
    std::vector<std::string> hosts_;
    json doc_ = json::value_t::discarded;
};

// Five kinds of host in one batch, twice. The first run installs what is
// missing where it can, and fails the hosts where the launcher ends with 4
// or 13, with its closing line; every host's log comes back, failed ones'
// too. The second run changes nothing on any host and reports no change.
TEST_F(FleetTest, FiveHostsTwice)
{
    const struct Row {
        const char *host;
        const char *kind;
        std::function<void(const std::string &root)> alter;
        int status;              // the launcher's exit status
        bool librariesAfter;     // libpng and libqt-mt at their link paths after the first run
        bool installsFirst;      // the first run's launcher installed a library
        const char *logLine;     // the start of a line of the first run's part of the log
        bool logFromThisRun;     // the first run wrote the log (a banner of its own)
    } rows[] = {
        {"bare", "bare", nullptr, 0, true, true, "NoRefLibCnt from CheckLibDepends is 2", true},
        {"prepared", "prepared", nullptr, 0, true, false, "NoRefLibCnt from CheckLibDepends is 0", true},
        {"nolibstdcxx", "bare",
         [](const std::string &root) { fs::remove(root + "/usr/lib/libstdc++.so.6"); }, 4, false, false,
         "Not found ->> /usr/lib/libstdc++.so.6", true},
        // /tmp open to all and not sticky: the extraction directory is refused.
        {"opentmp", "bare", [](const std::string &root) { fs::permissions(root + "/tmp", fs::perms(0777)); }, 4,
         false, false, "err: extraction directory /tmp refused: ", true},
        // The product directory is another user's: the log is not opened,
        // and the one an earlier run left is what comes back.
        {"foreign", "bare",
         [](const std::string &root) {
             fs::create_directory(root + "/usr/bin/quarvelion");
             WriteFile(root + "/usr/bin/quarvelion/qrvlog", "\n" + kBanner + "\n---->>>> an earlier run\n");
             ASSERT_EQ(chown((root + "/usr/bin/quarvelion").c_str(), 1000, 1000), 0);
         },
         13, false, false, "---->>>> an earlier run", false},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.host);
        MakeHost(row.host, row.kind);
        if (row.alter)
            row.alter(Root(row.host));
    }

    Result first = Play();
    EXPECT_EQ(first.exitCode, 2) << first.err; // some hosts failed
    std::map<std::string, std::string> logsAfterFirst;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("first run, ") + row.host);
        HostOutcome o = Outcome(row.host);
        ASSERT_TRUE(o.seen);
        ASSERT_NE(o.run, nullptr);
        EXPECT_EQ(o.run->value("rc", -1), row.status);
        const std::string hostLog = ReadWholeFile(InRoot(row.host, kLog), "(none)");
        const std::string broughtBack = ReadWholeFile(dir_ + "/logs/" + row.host + ".qrvlog", "(none)");
        EXPECT_EQ(broughtBack, hostLog);
        EXPECT_TRUE(HasLineStarting(LastRun(broughtBack), row.logLine)) << broughtBack;
        EXPECT_EQ(CountBanners(broughtBack), 1);
        logsAfterFirst[row.host] = hostLog;
        if (row.status == 0) {
            EXPECT_FALSE(o.failed);
            EXPECT_EQ(o.message, "");
        } else {
            const std::string closing = ClosingLine(*o.run);
            EXPECT_EQ(closing.rfind("bavuinstall: ", 0), 0u) << o.run->dump();
            EXPECT_TRUE(o.failed);
            EXPECT_EQ(o.failedTask, kFailTask);
            EXPECT_EQ(o.message, closing);
        }
        ASSERT_NE(o.installed, nullptr);
        EXPECT_EQ(o.installed->value("changed", false), row.installsFirst) << o.installed->dump();
        // The setup directory and the identity file are new on every host.
        EXPECT_EQ(o.changed, row.installsFirst ? 3 : 2);
        EXPECT_EQ(ReadWholeFile(InRoot(row.host, "/usr/lib/bavuinstall/zvoemtid.tdx")), "fleet OEM identity\n");
        struct stat st;
        ASSERT_EQ(stat(InRoot(row.host, "/usr/lib/bavuinstall").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, 0u);
        const bool libs = fs::is_symlink(InRoot(row.host, "/usr/lib/libpng.so.3")) &&
                          fs::read_symlink(InRoot(row.host, "/usr/lib/libpng.so.3")) == "/usr/lib/libpng.so.3.1.2.8" &&
                          fs::is_regular_file(InRoot(row.host, "/usr/lib/libpng.so.3.1.2.8")) &&
                          fs::is_symlink(InRoot(row.host, "/usr/lib/libqt-mt.so.3")) &&
                          fs::read_symlink(InRoot(row.host, "/usr/lib/libqt-mt.so.3")) ==
                              "/usr/lib/qt3/lib/libqt-mt.so.3.3.4" &&
                          fs::is_regular_file(InRoot(row.host, "/usr/lib/qt3/lib/libqt-mt.so.3.3.4"));
        EXPECT_EQ(libs, row.librariesAfter);
        if (row.status == 0) {
            // The installer ran and found both libraries.
            EXPECT_NE(o.run->value("stdout", "").find("libraries: 2 of 2 loaded"), std::string::npos)
                << o.run->dump();
        }
    }

    std::map<std::string, std::map<std::string, std::string>> before;
    for (const Row &row : rows)
        before[row.host] = Listing(Root(row.host));
    Result second = Play();
    EXPECT_EQ(second.exitCode, 2) << second.err;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("second run, ") + row.host);
        HostOutcome o = Outcome(row.host);
        ASSERT_TRUE(o.seen);
        ASSERT_NE(o.run, nullptr);
        // Where this launcher ended well it is not run again.
        EXPECT_EQ(o.run->value("skipped", false), row.status == 0) << o.run->dump();
        if (row.status != 0) {
            EXPECT_EQ(o.run->value("rc", -1), row.status);
        }
        EXPECT_EQ(o.changed, 0);
        EXPECT_EQ(o.failed, row.status != 0);
        if (row.status != 0) {
            EXPECT_EQ(o.message, ClosingLine(*o.run));
        }
        EXPECT_EQ(Listing(Root(row.host)), before[row.host]);
        const std::string hostLog = ReadWholeFile(InRoot(row.host, kLog), "(none)");
        const std::string broughtBack = ReadWholeFile(dir_ + "/logs/" + row.host + ".qrvlog", "(none)");
        EXPECT_EQ(broughtBack, hostLog);
        // The log grew by this run's part only, or not at all where the
        // launcher could not open it.
        ASSERT_EQ(hostLog.compare(0, logsAfterFirst[row.host].size(), logsAfterFirst[row.host]), 0);
        EXPECT_EQ(CountBanners(hostLog), row.logFromThisRun && row.status != 0 ? 2 : 1);
    }

    // Asked to, the play runs the launcher again where it ended well.
    Result forced = Play({"-e", "force=true"});
    EXPECT_EQ(forced.exitCode, 2) << forced.err;
    for (const Row &row : rows) {
        SCOPED_TRACE(std::string("forced run, ") + row.host);
        HostOutcome o = Outcome(row.host);
        ASSERT_NE(o.run, nullptr);
        EXPECT_EQ(o.run->value("rc", -1), row.status);
        EXPECT_EQ(o.changed, 0);
        if (row.status == 0) {
            const std::string hostLog = ReadWholeFile(InRoot(row.host, kLog), "(none)");
            EXPECT_EQ(CountBanners(hostLog), 2);
            EXPECT_TRUE(HasLineStarting(LastRun(hostLog), "NoRefLibCnt from CheckLibDepends is 0")) << hostLog;
        }
    }
}

// --check on every kind of host changes nothing anywhere: the dry run and
// --check run there, and what a run would change is reported as changed.
// After a real play, --check finds nothing to change on the hosts that
// ended well.
TEST_F(FleetTest, CheckModeChangesNothingAndSaysWhatWouldChange)
{
    MakeHost("bare", "bare");
    MakeHost("prepared", "prepared");
    MakeHost("nolibstdcxx", "bare");
    fs::remove(InRoot("nolibstdcxx", "/usr/lib/libstdc++.so.6"));
    std::map<std::string, std::map<std::string, std::string>> before;
    for (const std::string &h : hosts_) {
        // Ansible's own directory, which its first connection makes.
        fs::create_directories(InRoot(h, "/root/.ansible"));
        before[h] = Listing(Root(h));
    }

    Result r = Play({"--check"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string &h : hosts_) {
        SCOPED_TRACE(h);
        HostOutcome o = Outcome(h);
        ASSERT_TRUE(o.seen);
        EXPECT_FALSE(o.failed) << o.message;
        EXPECT_EQ(Listing(Root(h)), before[h]);
        // The setup directory would be made and the identity file put.
        EXPECT_GE(o.changed, 2);
        ASSERT_NE(o.wouldChange, nullptr) << r.out;
        // Without the setup directory the dry run sees no identity file:
        // on the host without libstdc++ only those two would change.
        EXPECT_EQ(o.wouldChange->value("changed", false), h != "nolibstdcxx");
        const std::string said = o.wouldChange->value("msg", json()).dump();
        EXPECT_EQ(said.find("library libpng.so.3 install /usr/lib/libpng.so.3.1.2.8") != std::string::npos,
                  h == "bare")
            << said;
        EXPECT_EQ(said.find("installer run installapp6") != std::string::npos, h != "nolibstdcxx") << said;
    }
    EXPECT_FALSE(fs::exists(dir_ + "/logs/bare.summary"));

    hosts_ = {"bare", "prepared"};
    r = Play();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const std::string &h : hosts_)
        before[h] = Listing(Root(h));
    r = Play({"--check"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const std::string &h : hosts_) {
        SCOPED_TRACE("after a play, " + h);
        HostOutcome o = Outcome(h);
        EXPECT_FALSE(o.failed);
        EXPECT_EQ(o.changed, 0);
        EXPECT_EQ(Listing(Root(h)), before[h]);
    }
}

// A host fails when its run did not end well by the launcher's own end
// report, though the launcher ended with 0: an installer that gave up
// with status 3, and a launcher without the library archive on a bare
// host (the installer ran, the libraries are not installed).
TEST_F(FleetTest, AHostFailsOnItsEndReport)
{
    const struct {
        const char *name;
        const char *kind;
        std::string script;
        bool withLibs;
        std::string message;
    } rows[] = {
        {"status3", "prepared", "#!/bin/sh\necho 'disk full, giving up' >&2\nexit 3\n", true,
         "bavuinstall: the installer ended with exit status 3; see /usr/bin/quarvelion/qrvlog"},
        {"nolibs", "bare", "#!/bin/sh\nexit 0\n", false,
         "bavuinstall: 2 missing libraries were not installed; see /usr/bin/quarvelion/qrvlog"},
        {"good", "bare", "#!/bin/sh\nexit 0\n", true, ""},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        hosts_.clear();
        MakeHost(row.name, row.kind);
        launcher_ = PackLauncher(std::string(row.name) + ".bin", row.script, row.withLibs);
        Result r = Play();
        EXPECT_EQ(r.exitCode, row.message.empty() ? 0 : 2) << r.err;
        HostOutcome o = Outcome(row.name);
        ASSERT_NE(o.run, nullptr);
        EXPECT_EQ(o.run->value("rc", -1), 0);
        EXPECT_EQ(o.failed, !row.message.empty());
        EXPECT_EQ(o.message, row.message);
        // A library not installed is never listed as installed.
        ASSERT_NE(o.installed, nullptr);
        EXPECT_EQ(o.installed->value("changed", false), std::string(row.name) == "good") << o.installed->dump();
        const std::string summary = ReadWholeFile(dir_ + "/logs/" + row.name + ".summary", "(none)");
        EXPECT_NE(summary.find("exit: 0\n"), std::string::npos) << summary;
        if (row.message.empty()) {
            EXPECT_NE(summary.find("library libpng.so.3 installed /usr/lib/libpng.so.3.1.2.8\n"), std::string::npos)
                << summary;
        } else {
            EXPECT_NE(summary.find(row.message + "\n"), std::string::npos) << summary;
        }
        // A run that did not end well leaves no record, so the next play
        // runs the launcher again.
        EXPECT_EQ(fs::exists(InRoot(row.name, "/usr/lib/bavuinstall/ended-well.sha256")), row.message.empty());
    }
}

// --diff shows what a run installed (the host's summary as it changes);
// --tags logs only brings the logs back.
TEST_F(FleetTest, DiffShowsWhatWasInstalledAndTagsSelectTheParts)
{
    MakeHost("bare", "bare");
    Result r = Play({"--diff"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    HostOutcome o = Outcome("bare");
    ASSERT_NE(o.summary, nullptr);
    const std::string diff = o.summary->value("diff", json()).dump();
    EXPECT_NE(diff.find("library libpng.so.3 installed /usr/lib/libpng.so.3.1.2.8"), std::string::npos) << diff;
    EXPECT_NE(diff.find("library libqt-mt.so.3 installed /usr/lib/qt3/lib/libqt-mt.so.3.3.4"), std::string::npos)
        << diff;

    fs::remove(dir_ + "/logs/bare.qrvlog");
    const auto before = Listing(Root("bare"));
    r = Play({"--tags", "logs", "-e", "force=true"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    o = Outcome("bare");
    EXPECT_EQ(o.run, nullptr);
    EXPECT_EQ(Listing(Root("bare")), before);
    EXPECT_EQ(ReadWholeFile(dir_ + "/logs/bare.qrvlog", "(none)"), ReadWholeFile(InRoot("bare", kLog)));
}

// Twenty hosts in one play, all at once (forks), as a rollout of a
// fleet's rack: every host prepared, every log back.
TEST_F(FleetTest, TwentyHostsInOnePlay)
{
    for (int i = 0; i < 20; i++)
        MakeHost("host" + std::to_string(i), i % 2 == 0 ? "bare" : "prepared");
    const auto start = std::chrono::steady_clock::now();
    Result r = Play({"-e", "batch_size=20", "--forks", "20"});
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const std::string &h : hosts_) {
        SCOPED_TRACE(h);
        HostOutcome o = Outcome(h);
        EXPECT_TRUE(o.seen);
        EXPECT_FALSE(o.failed) << o.message;
        EXPECT_TRUE(fs::is_symlink(InRoot(h, "/usr/lib/libpng.so.3")));
        EXPECT_EQ(ReadWholeFile(dir_ + "/logs/" + h + ".qrvlog", "(none)"), ReadWholeFile(InRoot(h, kLog)));
    }
    // For the README's figure; no time is judged here.
    RecordProperty("seconds", static_cast<int>(took.count()));
    std::printf("twenty hosts in one play: %d s\n", static_cast<int>(took.count()));
}

// Batches of two, and a host of the first fails: half its batch failed,
// more than the fifth allowed, so the rollout stops and the host of the
// next batch is never touched. One failed host of five is a fifth, and the
// rollout goes on.
TEST_F(FleetTest, BadBatchStopsTheRollout)
{
    MakeHost("nolibstdcxx", "bare");
    fs::remove(InRoot("nolibstdcxx", "/usr/lib/libstdc++.so.6"));
    MakeHost("bare", "bare");
    MakeHost("later", "bare");
    const auto untouched = Listing(Root("later"));

    Result r = Play({"-e", "batch_size=2"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    HostOutcome failed = Outcome("nolibstdcxx");
    EXPECT_TRUE(failed.failed);
    EXPECT_EQ(failed.failedTask, kFailTask);
    EXPECT_TRUE(fs::exists(dir_ + "/logs/nolibstdcxx.qrvlog"));
    // Its batch ran to the end: the other host was prepared.
    HostOutcome bare = Outcome("bare");
    EXPECT_TRUE(bare.seen);
    EXPECT_EQ(bare.failedTask, "");
    EXPECT_TRUE(fs::is_symlink(InRoot("bare", "/usr/lib/libpng.so.3")));
    EXPECT_TRUE(fs::exists(dir_ + "/logs/bare.qrvlog"));
    EXPECT_FALSE(Outcome("later").seen);
    EXPECT_FALSE(fs::exists(dir_ + "/logs/later.qrvlog"));
    EXPECT_EQ(Listing(Root("later")), untouched);

    // Batches of five: four bare hosts and the failing one, then "later".
    hosts_.clear();
    for (const char *h : {"b1", "b2", "b3", "b4"})
        MakeHost(h, "bare");
    hosts_.push_back("nolibstdcxx");
    hosts_.push_back("later");
    r = Play({"-e", "batch_size=5"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_TRUE(Outcome("nolibstdcxx").failed);
    HostOutcome later = Outcome("later");
    EXPECT_TRUE(later.seen);
    EXPECT_FALSE(later.failed);
    EXPECT_TRUE(fs::is_symlink(InRoot("later", "/usr/lib/libpng.so.3")));
    EXPECT_TRUE(fs::exists(dir_ + "/logs/later.qrvlog"));
}

// A run that could not open the log wrote no banner: the part after the
// last banner is the earlier run's, whose installed libraries are not this
// run's doing. The host first gets its libraries, then its product
// directory becomes another user's (exit 13) and the run reports no change.
TEST_F(FleetTest, RunWithoutItsOwnBannerInstalledNothing)
{
    MakeHost("bare", "bare");
    Result r = Play();
    EXPECT_EQ(r.exitCode, 0) << r.err;
    HostOutcome first = Outcome("bare");
    ASSERT_NE(first.installed, nullptr);
    EXPECT_TRUE(first.installed->value("changed", false));

    ASSERT_EQ(chown(InRoot("bare", "/usr/bin/quarvelion").c_str(), 1000, 1000), 0);
    r = Play({"-e", "force=true"});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    HostOutcome second = Outcome("bare");
    ASSERT_NE(second.run, nullptr);
    EXPECT_EQ(second.run->value("rc", -1), 13);
    EXPECT_TRUE(second.failed);
    ASSERT_NE(second.installed, nullptr);
    EXPECT_FALSE(second.installed->value("changed", false)) << second.installed->dump();
    EXPECT_EQ(second.changed, 0);
    EXPECT_EQ(CountBanners(ReadWholeFile(dir_ + "/logs/bare.qrvlog")), 1);
}

// With pubkey the launcher's detached signature is checked on the
// controller first: a good one lets the play go on, one that does not
// check stops it before any host is touched.
TEST_F(FleetTest, SignatureCheckedBeforeAnyHost)
{
    if (access("/usr/bin/minisign", X_OK) != 0)
        GTEST_SKIP() << "minisign missing (scripts/install-deps.sh installs it)";
    MakeHost("bare", "bare");
    fs::copy_file(launcher_, dir_ + "/product-launcher");
    launcher_ = dir_ + "/product-launcher";
    Result k = Run({"minisign", "-G", "-W", "-p", "product.pub", "-s", "product.key"});
    ASSERT_EQ(k.exitCode, 0) << k.out << k.err;
    // Signed, then one byte of the launcher changed.
    k = Run({"minisign", "-S", "-s", "product.key", "-m", "product-launcher"});
    ASSERT_EQ(k.exitCode, 0) << k.out << k.err;
    std::string bytes = ReadWholeFile(launcher_);
    bytes[100] = static_cast<char>(bytes[100] ^ 1);
    const std::string good = ReadWholeFile(launcher_);
    WriteFile(launcher_, bytes);
    const auto untouched = Listing(Root("bare"));

    Result r = Play({"-e", "pubkey=" + dir_ + "/product.pub"});
    EXPECT_NE(r.exitCode, 0);
    const json *check = ControllerTask(kSignatureTask);
    ASSERT_NE(check, nullptr) << r.out;
    EXPECT_TRUE(check->value("failed", false));
    EXPECT_FALSE(Outcome("bare").seen);
    EXPECT_EQ(Listing(Root("bare")), untouched);
    EXPECT_FALSE(fs::exists(dir_ + "/logs/bare.qrvlog"));

    WriteFile(launcher_, good);
    r = Play({"-e", "pubkey=" + dir_ + "/product.pub"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    check = ControllerTask(kSignatureTask);
    ASSERT_NE(check, nullptr);
    EXPECT_FALSE(check->value("failed", false));
    EXPECT_FALSE(check->value("skipped", false));
    HostOutcome bare = Outcome("bare");
    EXPECT_TRUE(bare.seen);
    EXPECT_FALSE(bare.failed);
    EXPECT_TRUE(fs::exists(dir_ + "/logs/bare.qrvlog"));
}

// The playbook as ansible-playbook and ansible-lint read it.
TEST_F(FleetTest, PlaybookPassesItsChecks)
{
    const std::vector<std::string> env = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir_ + "/home",
                                          "TMPDIR=" + dir_, "LC_ALL=C.UTF-8", "PYTHONDONTWRITEBYTECODE=1",
                                          "ANSIBLE_CONFIG=" + kConfig, "ANSIBLE_HOME=" + dir_ + "/ansible",
                                          "ANSIBLE_LOCAL_TEMP=" + dir_ + "/ansible/tmp", "ANSIBLE_NOCOLOR=1"};
    Result r = bavutest::RunCapturing({"ansible-playbook", "--syntax-check", "-i", "localhost,", kPlaybook}, env,
                                      dir_, dir_, true);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    if (access("/usr/bin/ansible-lint", X_OK) != 0)
        GTEST_SKIP() << "ansible-lint missing (scripts/install-deps.sh installs Debian's)";
    // From the top of the tree, which ansible-lint takes for the project
    // (it lints no file outside its project).
    r = bavutest::RunCapturing({"ansible-lint", "--offline", "--nocolor", "-p", "examples/ansible/prepare-hosts.yml"},
                               env, SOURCE_DIR, dir_, true);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("0 failure(s), 0 warning(s) on 1 files."), std::string::npos) << r.err;
}

// The ssh options of the shipped ansible.cfg, as today's OpenSSH client
// takes them (ssh -G prints the configuration and connects nowhere): the
// host key, public key and key exchange algorithms of 2.6-era servers are
// offered, which the client's defaults leave out.
TEST_F(FleetTest, SshArgsOfferWhatOldServersNeed)
{
    if (access("/usr/bin/ssh", X_OK) != 0)
        GTEST_SKIP() << "no ssh client (openssh-client, which ansible depends on)";
    std::string sshArgs;
    for (const std::string &line : Lines(ReadWholeFile(kConfig))) {
        if (line.rfind("ssh_args = ", 0) == 0)
            sshArgs = line.substr(11);
    }
    ASSERT_NE(sshArgs, "") << kConfig;
    std::vector<std::string> args = {"ssh", "-G", "-F", "/dev/null"};
    for (size_t start = 0; start < sshArgs.size();) {
        size_t end = sshArgs.find(' ', start);
        if (end == std::string::npos)
            end = sshArgs.size();
        if (end > start)
            args.push_back(sshArgs.substr(start, end - start));
        start = end + 1;
    }
    args.push_back("oldhost.example.org");
    Result r = Run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::map<std::string, std::vector<std::string>> config;
    for (const std::string &line : Lines(r.out)) {
        const size_t space = line.find(' ');
        if (space == std::string::npos)
            continue;
        std::vector<std::string> &values = config[line.substr(0, space)];
        const std::string list = line.substr(space + 1);
        for (size_t start = 0; start <= list.size();) {
            size_t end = list.find(',', start);
            if (end == std::string::npos)
                end = list.size();
            values.push_back(list.substr(start, end - start));
            start = end + 1;
        }
    }
    const struct {
        const char *option;
        const char *algorithm;
    } rows[] = {
        {"hostkeyalgorithms", "ssh-rsa"},
        {"pubkeyacceptedalgorithms", "ssh-rsa"},
        {"kexalgorithms", "diffie-hellman-group14-sha1"},
        {"kexalgorithms", "diffie-hellman-group1-sha1"},
        // Today's defaults are kept beside them.
        {"hostkeyalgorithms", "ssh-ed25519"},
        {"kexalgorithms", "curve25519-sha256"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.option) + " " + row.algorithm);
        const std::vector<std::string> &values = config[row.option];
        EXPECT_NE(std::find(values.begin(), values.end(), row.algorithm), values.end()) << r.out;
    }
}

} // namespace
