// What the whole runs of the built launcher share: a throwaway host with a
// packed launcher in /opt/product, and the log lines a run writes on its
// way, so that each test spells out only what differs. The launcher under
// test is the one this build ships: the static x86_64 file, or the static
// i386 file run under qemu-i386-static.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hostroot.h"
#include "tools/bavupack/pack.h"

namespace bavutest {

inline const std::string kProductDir = "/usr/bin/quarvelion";
inline const std::string kLog = kProductDir + "/qrvlog";
inline const std::string kTdx = kProductDir + "/zvoemtid.tdx";
inline const std::string kAppDir = "/opt/product";
inline const std::string kBanner =
    "\n\\*{61}\n---->>>> [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";
inline const std::string kPatience = "-timeout 2 -center | ./bavuinstall - Please be patient.\n";

inline const std::string kEndPrefix = "bavuinstall: end: ";

struct HostLibs {
    bool png = false;
    bool qt = false;
    bool stdcpp5 = false;
    bool stdcpp6 = true;
};

// A file the demo's build made (its libraries and archives).
std::string Demo(const std::string &name);

// One throwaway host with a packed launcher in /opt/product.
class LaunchHost {
public:
    LaunchHost();

    HostRoot &Root() { return root_; }

    // Launches see /proc unless a test takes it away.
    bool withProc = true;

    // A host with the named libraries at their link paths.
    void PrepareHost(const HostLibs &h);

    // The launcher with the four usual entries; both installers are the
    // recorder, so each run of one is read back.
    void Pack(const std::string &hostPath = kAppDir + "/bavuinstall");

    // The launcher under test with the given entries, at hostPath, whose
    // directory is there.
    void PackEntries(const std::vector<PackEntry> &entries, const std::string &hostPath = kAppDir + "/bavuinstall");

    // Runs the launcher; unless the options say otherwise, from its own
    // directory, as administrators do.
    RunResult Launch(const std::vector<std::string> &argv, RunOptions opts = {});

    std::vector<std::string> Notices() const;

    // The log without the banner, which is checked on its own.
    std::string LogText() const;
    // The same as lines, for runs whose values hold no line break.
    std::vector<std::string> LogAfterBanner() const { return SplitLines(LogText()); }

    // What is left in the host's /tmp, or in another of its directories.
    std::vector<std::string> TmpEntries() const { return Entries("/tmp"); }
    std::vector<std::string> Entries(const std::string &hostDir) const;

    bool SameFile(const std::string &a, const std::string &b) const;

    // The end-state lines ("bavuinstall: end: ...") of the last Launch, in
    // order; Launch leaves them out of its standard error.
    const std::vector<std::string> &EndLines() const { return endLines_; }
    // Standard error of the last Launch whole, the end-state report in it.
    const std::string &WholeErr() const { return wholeErr_; }

protected:
    HostRoot root_;
    std::vector<std::string> endLines_;
    std::string wholeErr_;
};

class LauncherRun : public ::testing::Test, public LaunchHost {
protected:
    void SetUp() override { BAVU_REQUIRE_HOSTROOT(); }
};

// The run's directory in the extraction directory dir, as the logs and
// recorded calls name it ("./" in front of a relative dir).
std::string RunDir(const std::string &dir);

// The lines extract_mw writes for a successful extraction into the run's
// directory in dir.
std::vector<std::string> ExtractLines(const std::string &dir, const std::string &name, const char *typeHex,
                                      const std::string &source);

// The lines of an installer's extraction into dir and of its run, which
// ended with the raw wait status.
std::vector<std::string> InstallerLines(const std::string &dir, const std::string &name, const char *typeHex,
                                        int status = 0);

// The lines of one library's installation, its member taken out into workDir.
std::vector<std::string> InstallLines(const std::string &workDir, const std::string &real, const std::string &link,
                                      const std::vector<std::string> &ldconfigOut);

template <typename T> void Append(std::vector<T> &to, const std::vector<T> &more)
{
    to.insert(to.end(), more.begin(), more.end());
}

// The whole log after the banner of a run on a host of the newer
// generation that lacks both installable libraries.
std::vector<std::string> RoadLog(const std::string &extractDir, int installerStatus = 0,
                                 const std::string &archive = Demo("bavulibs6.tar.gz"));

// A notice of 10 seconds from the program prog.
std::string Notice(const std::string &prog, const std::string &text);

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

// Every entry of the host root (the emulator's copy, /proc and /dev left
// out): what any change a run makes would show in.
Tree Snapshot(const HostRoot &h);

// Standard error without the end report's lines of the given kinds
// ("library", "identity", "installer"; all of them when none is given):
// what a row says of the closing lines apart from the end report.
std::string WithoutEndLines(const std::string &err, const std::vector<std::string> &kinds);

// The whole log after the banner of a run on a host that has every
// library: the installer, extracted into dir, runs.
std::vector<std::string> PresentAndRun(const std::string &dir);

} // namespace bavutest
