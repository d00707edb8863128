/*
 * Builds and drives a throwaway host root for whole runs of the launcher, and builds the log lines
 * such runs are expected to write. The constructor lays the base tree, PrepareHost adds the chosen
 * libraries, and Pack or PackEntries writes the launcher. Launch then runs it and splits the
 * end-state lines out of standard error into endLines_, keeping the whole text in wholeErr_.
 * Notices, LogText, Entries and SameFile read back what a run left. The free functions assemble
 * the expected log, so a test compares whole logs and spells out only what differs.
 */
#include "launchhost.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cstring>
#include <regex>

#include "payload/payload.h"

namespace bavutest {

// Joins the build's demo directory and name with a slash; whether the file exists is not checked
// here.
std::string Demo(const std::string &name) { return std::string(BAVU_DEMO_DIR) + "/" + name; }

LaunchHost::LaunchHost()
{
    // The base tree must come first so the directories and files below land in it; zvoemtid.tdx in
    // kAppDir sits beside the packed launcher, where the identity link looks first.
    root_.InstallBase();
    root_.MakeDir(kProductDir);
    root_.MakeDir(kAppDir);
    root_.WriteFile(kAppDir + "/zvoemtid.tdx", "identity\n");
    root_.WriteFile("/lib/libc.so.6", "libc stand-in");
    root_.WriteFile("/lib/libm.so.6", "libm stand-in");
}

void LaunchHost::PrepareHost(const HostLibs &h)
{
    // stdcpp6 defaults to true, so a default HostLibs leaves only libstdc++.so.6 among these
    // optional files.
    if (h.stdcpp6)
        root_.WriteFile("/usr/lib/libstdc++.so.6", "libstdc++ 6 stand-in");
    if (h.stdcpp5)
        root_.WriteFile("/usr/lib/libstdc++.so.5", "libstdc++ 5 stand-in");
    if (h.png) {
        // The real library plus its soname link: the layout InstallLines expects the launcher to
        // create itself when png is false.
        root_.CopyIn(Demo("libpng.so.3.1.2.8"), "/usr/lib/libpng.so.3.1.2.8");
        root_.Symlink("/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3");
    }
    if (h.qt) {
        root_.CopyIn(Demo("libqt-mt.so.3.3.4"), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4");
        root_.Symlink("/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3");
    }
}

void LaunchHost::Pack(const std::string &hostPath)
{
    // Both executable entries are the recorder, so whichever installer the launcher picks is
    // recorded; installapp and installapp6 are the names ExtractLines and InstallerLines expect.
    std::vector<PackEntry> entries = {
        {TYPE_LIBS5, Demo("bavulibs.tar.gz"), "bavulibs.tar.gz"},
        {TYPE_LIBS6, Demo("bavulibs6.tar.gz"), "bavulibs6.tar.gz"},
        {TYPE_EXE5, SupportFile("recorder"), "installapp"},
        {TYPE_EXE6, SupportFile("recorder"), "installapp6"},
    };
    // Makes hostPath's parent, which PackEntries needs to exist; for the default path that is
    // kAppDir, already made by the constructor.
    root_.MakeDir(hostPath.substr(0, hostPath.rfind('/')));
    PackEntries(entries, hostPath);
}

void LaunchHost::PackEntries(const std::vector<PackEntry> &entries, const std::string &hostPath)
{
    std::string error;
    // On failure ASSERT_EQ only returns from this method, printing the packer's error; the caller
    // goes on unless it checks for a fatal failure.
    ASSERT_EQ(PackLauncher(BAVU_LAUNCHER, entries, 1700000000, root_.Path(hostPath), &error), 0) << error;
}

RunResult LaunchHost::Launch(const std::vector<std::string> &argv, RunOptions opts)
{
    // Both fields are always overwritten, whatever the caller passed: qemu from the build, /proc
    // from withProc.
    opts.qemu = BAVU_LAUNCHER_QEMU != 0;
    opts.proc = withProc;
    // A display, so that notices are xmessage calls to read back; runs
    // without one say so.
    if (opts.env.empty())
        opts.env = {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root", "DISPLAY=:0"};
    // A cwd equal to RunOptions' default counts as unset and becomes kAppDir.
    if (opts.cwd == RunOptions().cwd)
        opts.cwd = kAppDir;
    RunResult r = root_.Run(argv, opts);
    // The end-state report comes apart from the rest of standard error,
    // which the rows before it read whole: EndLines() holds it.
    wholeErr_ = r.err;
    endLines_.clear();
    std::string rest;
    // Each line starting with kEndPrefix goes to endLines_ in order; the rest are concatenated
    // back as they come, and the expected log lines end in \n, so SplitLines keeps each break.
    for (const std::string &line : SplitLines(r.err)) {
        if (line.rfind(kEndPrefix, 0) == 0)
            endLines_.push_back(line);
        else
            rest += line;
    }
    r.err = rest;
    return r;
}

std::vector<std::string> LaunchHost::Notices() const
{
    std::vector<std::string> messages;
    // Each xmessage call must carry four arguments; the first three are joined with spaces and the
    // fourth after " | ", e.g. "-timeout 10 -center | ./bavuinstall - Please be patient.", the
    // form Notice and kPatience build.
    for (const RecordedCall &c : root_.XmessageCalls()) {
        EXPECT_EQ(c.args.size(), 4u);
        if (c.args.size() == 4)
            messages.push_back(c.args[0] + " " + c.args[1] + " " + c.args[2] + " | " + c.args[3]);
    }
    return messages;
}

std::string LaunchHost::LogText() const
{
    std::string log = root_.ReadFile(kLog);
    std::smatch m;
    // The banner pattern is anchored at the start; on a miss the test fails, yet the whole log is
    // still returned so later comparisons show it.
    EXPECT_TRUE(std::regex_search(log, m, std::regex("^" + kBanner))) << log;
    return WithRunDirNamed(m.empty() ? log : log.substr(m.length(0)));
}

std::vector<std::string> LaunchHost::Entries(const std::string &hostDir) const
{
    std::vector<std::string> names;
    DIR *d = opendir(root_.Path(hostDir).c_str());
    // A missing directory gives one marker entry instead of an empty list, so a comparison with {}
    // fails and names the directory.
    if (!d)
        return {"(no " + hostDir + ")"};
    // Names come in readdir order, which is unsorted.
    while (struct dirent *e = readdir(d)) {
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            names.push_back(e->d_name);
    }
    closedir(d);
    return names;
}

bool LaunchHost::SameFile(const std::string &a, const std::string &b) const
{
    struct stat sa, sb;
    // Equal device and inode after two successful stat calls; stat follows symbolic links, so a
    // link and its target count as the same file.
    return stat(root_.Path(a).c_str(), &sa) == 0 && stat(root_.Path(b).c_str(), &sb) == 0 &&
           sa.st_ino == sb.st_ino && sa.st_dev == sb.st_dev;
}

namespace {

std::string Size(const std::string &file)
{
    struct stat st;
    // A size that cannot be read becomes "?", which no real log line holds.
    return stat(file.c_str(), &st) == 0 ? std::to_string(st.st_size) : "?";
}

} // namespace

// dir[0] is read, so dir must not be empty; "data" gives "./data/" + kRunDirName, "/tmp" gives
// "/tmp/" + kRunDirName.
std::string RunDir(const std::string &dir) { return (dir[0] == '/' ? "" : "./") + dir + "/" + kRunDirName; }

std::vector<std::string> ExtractLines(const std::string &dir, const std::string &name, const char *typeHex,
                                      const std::string &source)
{
    std::string out = RunDir(dir) + "/" + name;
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

std::vector<std::string> InstallerLines(const std::string &dir, const std::string &name, const char *typeHex,
                                        int status)
{
    // Installers are packed from the recorder, so the expected size line is the recorder's size.
    std::vector<std::string> v = ExtractLines(dir, name, typeHex, SupportFile("recorder"));
    v.push_back("installer returned " + std::to_string(status) + "\n");
    return v;
}

std::vector<std::string> InstallLines(const std::string &workDir, const std::string &real, const std::string &link,
                                      const std::vector<std::string> &ldconfigOut)
{
    // The member is the basename: "/usr/lib/libpng.so.3.1.2.8" gives "libpng.so.3.1.2.8".
    std::string member = real.substr(real.rfind('/') + 1);
    std::vector<std::string> v = {
        "LIBLINKNAME_MISS in " + real + "\n",
        member + "\n", // tar -v names the member it takes out
        "tar returned 0\n",
        "rename " + workDir + "/" + member + " -> " + real + " [^=0]\n",
        "symlink " + real + " -> " + link + " [0]\n",
    };
    // ldconfig's own output stands between the symlink line and its result line.
    v.insert(v.end(), ldconfigOut.begin(), ldconfigOut.end());
    v.push_back("ldconfig for " + real + " returned 0\n");
    return v;
}

std::vector<std::string> RoadLog(const std::string &extractDir, int installerStatus, const std::string &archive)
{
    // Two libraries not found, hence a count of 2; with every library present PresentAndRun
    // expects 0.
    std::vector<std::string> expected = {
        "Not found ->> /usr/lib/libpng.so.3\n",
        "Not found ->> /usr/lib/libqt-mt.so.3\n",
        "NoRefLibCnt from CheckLibDepends is 2\n",
    };
    Append(expected, ExtractLines(extractDir, "bavulibs6.tar.gz", "4c694236", archive));
    // The archive is extracted into extractDir's run directory, so InstallLines takes
    // RunDir(extractDir) while ExtractLines takes extractDir and applies RunDir itself.
    Append(expected, InstallLines(RunDir(extractDir), "/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3",
                                  {"\tlibpng.so.3 -> libpng.so.3.1.2.8\n"}));
    Append(expected, InstallLines(RunDir(extractDir), "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                                  // ldconfig adds the soname link in the library's own directory.
                                  {"\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n"}));
    expected.push_back("UpdateLibFiles ret 0\n");
    Append(expected, InstallerLines(extractDir, "installapp6", "45784536", installerStatus));
    return expected;
}

// prog and text are joined with no space: ("./x", " - hi") gives "-timeout 10 -center | ./x - hi",
// the form Notices returns.
std::string Notice(const std::string &prog, const std::string &text) { return "-timeout 10 -center | " + prog + text; }

namespace {

void WalkTree(const std::string &root, const std::string &rel, Tree *tree)
{
    // Only the top call has an empty rel and opens root + "/"; deeper calls carry rel starting
    // with "/", so keys read like "/usr/lib"; an unreadable directory is skipped silently.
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
        // lstat records a symbolic link itself rather than its target; entries that vanish
        // meanwhile are skipped.
        if (lstat((root + path).c_str(), &st) != 0)
            continue;
        // Only the permission and special bits are kept; the file kind goes in type, and anything
        // other than d, l or f stays '?'.
        TreeEntry entry{'?', st.st_uid, st.st_gid, st.st_mode & 07777, ""};
        if (S_ISDIR(st.st_mode)) {
            entry.type = 'd';
            WalkTree(root, path, tree);
        } else if (S_ISLNK(st.st_mode)) {
            entry.type = 'l';
            char target[4096];
            ssize_t n = readlink((root + path).c_str(), target, sizeof target);
            // readlink writes no terminator, so exactly n bytes are taken; a failed readlink
            // leaves empty data.
            entry.data = n < 0 ? "" : std::string(target, static_cast<size_t>(n));
        } else if (S_ISREG(st.st_mode)) {
            entry.type = 'f';
            entry.data = ReadWholeFile(root + path);
        }
        (*tree)[path] = entry;
    }
}

} // namespace

Tree Snapshot(const HostRoot &h)
{
    Tree tree;
    WalkTree(h.Dir(), "", &tree);
    return tree;
}

std::string WithoutEndLines(const std::string &err, const std::vector<std::string> &kinds)
{
    const std::string end = "bavuinstall: end: ";
    std::string kept;
    for (const std::string &line : SplitLines(err)) {
        bool drop = false;
        for (const std::string &kind : kinds)
            drop = drop || line.rfind(end + kind + " ", 0) == 0;
        if (!drop)
            kept += line;
    }
    return kept;
}

std::vector<std::string> PresentAndRun(const std::string &dir)
{
    // Every library present, so nothing is unresolved and the installer runs with the default
    // status 0.
    std::vector<std::string> log = {"NoRefLibCnt from CheckLibDepends is 0\n"};
    Append(log, InstallerLines(dir, "installapp6", "45784536"));
    return log;
}

} // namespace bavutest
