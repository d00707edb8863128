// Whole runs of the i386 launcher on a booted i386 kernel: Debian's i386
// kernel under qemu-system-i386, with an initramfs that is a small host of
// its own (static i386 busybox, Debian's static i386 ldconfig, the packed
// launcher with static i386 installers, and the /init in kernel/). The
// init runs the scenes and prints what they did on the serial console;
// this test reads that back. The scenes run twice, a boot each: on the plain
// kernel and with every launcher under kernel/surface.c, which answers
// it as Linux 2.6.18 would.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "payload/payload.h"
#include "support/hostroot.h"
#include "support/scratch.h"
#include "tools/bavupack/pack.h"

namespace {

const std::string kDeps = BAVU_DEPS_DIR;
const std::string kBuilt = BAVU_KERNEL_FILES; // i386 libraries, archives, installer
const std::string kSources = BAVU_KERNEL_SOURCES;
const std::string kBanner =
    "\n\\*{61}\n---->>>> [A-Z][a-z]{2} [A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} [0-9]{4}\n";
const std::string kPermissions =
    "\nNot enough permissions!!!\nPlease login as administartor and try again ./bavuinstall.\n";

bool Copy(const std::string &from, const std::string &to, mode_t mode)
{
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    out << in.rdbuf();
    out.close();
    return in && out && chmod(to.c_str(), mode) == 0;
}

std::string Size(const std::string &file)
{
    struct stat st;
    return stat(file.c_str(), &st) == 0 ? std::to_string(st.st_size) : "?";
}

// The kernel image install-deps unpacked: the only vmlinuz-* in boot/.
std::string FindKernel(std::string *release)
{
    std::string boot = kDeps + "/kernel-i386/boot";
    std::string found;
    DIR *d = opendir(boot.c_str());
    if (!d)
        return "";
    while (struct dirent *e = readdir(d)) {
        if (strncmp(e->d_name, "vmlinuz-", 8) == 0) {
            found = boot + "/" + e->d_name;
            *release = e->d_name + 8;
        }
    }
    closedir(d);
    return found;
}

// Runs argv with standard output and error into outFile; the wait status.
int RunTo(const std::vector<std::string> &argv, const std::string &outFile)
{
    pid_t pid = fork();
    if (pid < 0)
        return -1;
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0)
            _exit(126);
        dup2(in, 0);
        dup2(out, 1);
        dup2(out, 2);
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// One scene as the console showed it: the sections between its markers.
struct Scene {
    int exitCode = -1;
    std::map<std::string, std::string> sections; // output, log, report, notices, surface, files
    // and "end": the end-state lines of the output ("bavuinstall: end: "),
    // apart from the rest of it
    bool ended = false;
};

// Splits the console into scenes. Line ends are the serial line's \r\n;
// "@@bavu scene S NAME" starts section NAME of scene S.
std::map<std::string, Scene> ReadConsole(const std::string &console, std::string *kernelLine, bool *done)
{
    std::map<std::string, Scene> scenes;
    static const std::regex marker("^@@bavu scene ([a-z]) (start|exit (-?[0-9]+)|output|log|report|notices|surface|files|end)$");
    std::string *into = nullptr;
    std::string *endInto = nullptr;
    std::istringstream in(console);
    std::string line;
    while (std::getline(in, line)) {
        while (!line.empty() && line.back() == '\r')
            line.pop_back();
        std::smatch m;
        if (line.rfind("@@bavu kernel ", 0) == 0) {
            *kernelLine = line.substr(14);
        } else if (line == "@@bavu done") {
            *done = true;
        } else if (std::regex_match(line, m, marker)) {
            Scene &s = scenes[m[1].str()];
            std::string what = m[2].str();
            into = nullptr;
            endInto = what == "output" ? &s.sections["end"] : nullptr;
            if (m[3].matched)
                s.exitCode = std::stoi(m[3].str());
            else if (what == "end")
                s.ended = true;
            else if (what != "start")
                into = &s.sections[what];
        } else if (endInto && line.rfind("bavuinstall: end: ", 0) == 0) {
            *endInto += line + "\n";
        } else if (into) {
            *into += bavutest::WithRunDirNamed(line) + "\n";
        }
    }
    return scenes;
}

// The log without its banners: one entry a run.
std::vector<std::string> Runs(const std::string &log)
{
    std::vector<std::string> runs;
    std::regex banner(kBanner);
    auto it = std::sregex_iterator(log.begin(), log.end(), banner);
    std::vector<std::pair<size_t, size_t>> at;
    for (; it != std::sregex_iterator(); ++it)
        at.push_back({static_cast<size_t>(it->position(0)), static_cast<size_t>(it->length(0))});
    if (at.empty() || at[0].first != 0)
        return {"(no banner at the start) " + log};
    for (size_t i = 0; i < at.size(); i++) {
        size_t from = at[i].first + at[i].second;
        size_t to = i + 1 < at.size() ? at[i + 1].first : log.size();
        runs.push_back(log.substr(from, to - from));
    }
    return runs;
}

std::string ExtractLines(const std::string &name, const char *typeHex, const std::string &source)
{
    std::string out = "/tmp/" + bavutest::kRunDirName + "/" + name;
    return "EXTENDED_FILE_HEADER_EX - success!!!\n"
           "Extract to " + name + " \n"
           "Header " + typeHex + " found\n"
           "to extract " + out + " \n" +
           // 5 is the run lock's.
           out + " open 6\n" +
           out + " size is " + Size(source) + "\n"
           "Success reading " + out + "\n"
           "-> " + out + " extracted success!!!\n";
}

std::string InstallLines(const std::string &real, const std::string &link, const std::string &ldconfigOut)
{
    std::string member = real.substr(real.rfind('/') + 1);
    return "LIBLINKNAME_MISS in " + real + "\n" + member + "\n" + "tar returned 0\n" + "rename /tmp/" + bavutest::kRunDirName + "/" + member +
           " -> " + real + " [^=0]\n" + "symlink " + real + " -> " + link + " [0]\n" + ldconfigOut +
           "ldconfig for " + real + " returned 0\n";
}

// What the launcher's own process was answered on the 2.6.18 surface,
// from the supervisor's record: the calls refused with ENOSYS, and how
// many calls each other difference answered.
struct SurfaceRecord {
    std::vector<int> refused;
    long sendfileRefused = -1;
    long openedWithoutCloexec = -1;
    long statfsWithoutFlags = -1;
    std::string unread; // lines of no known form
};

SurfaceRecord ReadSurfaceRecord(const std::string &text)
{
    SurfaceRecord r;
    std::istringstream in(text);
    std::string line;
    static const std::regex refused("^refused ([0-9]+)$");
    static const std::regex count("^(sendfile refused|opened without O_CLOEXEC|statfs without mount flags) ([0-9]+)$");
    while (std::getline(in, line)) {
        std::smatch m;
        if (std::regex_match(line, m, refused)) {
            r.refused.push_back(std::stoi(m[1].str()));
        } else if (std::regex_match(line, m, count)) {
            long n = std::stol(m[2].str());
            if (m[1] == "sendfile refused")
                r.sendfileRefused = n;
            else if (m[1] == "opened without O_CLOEXEC")
                r.openedWithoutCloexec = n;
            else
                r.statfsWithoutFlags = n;
        } else {
            r.unread += line + "\n";
        }
    }
    return r;
}

// The i386 numbers of the calls musl may try first and that 2.6.18 lacks.
std::string CallName(int nr)
{
    switch (nr) {
    case 383:
        return "statx";
    case 403:
        return "clock_gettime64";
    default:
        return std::to_string(nr);
    }
}

std::vector<std::string> CallNames(const std::vector<int> &numbers)
{
    std::vector<std::string> names;
    for (int nr : numbers)
        names.push_back(CallName(nr));
    return names;
}

// What one boot printed: the kernel's line and the scenes.
struct Boot {
    std::string console;
    std::string kernelLine;
    bool done = false;
    std::map<std::string, Scene> scenes;
};

class BootedKernel : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (access("/usr/bin/qemu-system-i386", X_OK) != 0)
            GTEST_SKIP() << "no /usr/bin/qemu-system-i386 (Debian qemu-system-x86)";
        if (access("/bin/busybox", X_OK) != 0)
            GTEST_SKIP() << "no /bin/busybox to make the initramfs with (Debian busybox-static)";
    }

    // Makes the initramfs and boots it; extraAppend goes on the kernel's
    // command line. The scenes are in boot->scenes.
    void BootScenes(const std::string &extraAppend, Boot *boot);
    // Scenes a to e as every kernel must show them; onSurface: the
    // launcher ran on the 2.6.18 surface, where scene d ends differently.
    void ExpectScenes(Boot &boot, bool onSurface);

    std::string release_;
};

void BootedKernel::BootScenes(const std::string &extraAppend, Boot *boot)
{
    const std::string kernel = FindKernel(&release_);
    const std::string busybox = kDeps + "/busybox-i386/bin/busybox";
    const std::string ldconfig = kDeps + "/ldconfig-i386/sbin/ldconfig";
    for (const std::string &f : {kernel, busybox, ldconfig})
        ASSERT_TRUE(!f.empty() && access(f.c_str(), R_OK) == 0)
            << "missing " << (f.empty() ? kDeps + "/kernel-i386/boot/vmlinuz-*" : f)
            << "; run: bash scripts/install-deps.sh";

    bavutest::ScratchDir work("bavukernel");
    const std::string tree = work.Path("root");
    for (const char *d : {"", "/bin", "/sbin", "/dev", "/proc", "/sys", "/tmp", "/root", "/etc", "/lib", "/usr",
                          "/usr/bin", "/usr/sbin", "/usr/lib", "/var", "/var/log", "/opt", "/opt/product",
                          "/opt/older"})
        ASSERT_EQ(mkdir((tree + d).c_str(), 0755), 0) << d << ": " << strerror(errno);
    ASSERT_EQ(chmod((tree + "/tmp").c_str(), 01777), 0);
    ASSERT_EQ(chmod((tree + "/var/log").c_str(), 01777), 0);
    struct FileIn {
        std::string from, to;
        mode_t mode;
    };
    const FileIn files[] = {
        {kSources + "/init", "/init", 0755},
        {busybox, "/bin/busybox", 0755},
        {ldconfig, "/sbin/ldconfig", 0755},
        {kBuilt + "/surface", "/sbin/surface", 0755},
        {kSources + "/xmessage", "/usr/bin/xmessage", 0755},
    };
    for (const FileIn &f : files)
        ASSERT_TRUE(Copy(f.from, tree + f.to, f.mode)) << f.from << " -> " << f.to;
    // The bare host's runtime: what the launcher looks for, not what runs.
    const std::pair<const char *, const char *> text[] = {
        {"/lib/libc.so.6", "libc stand-in\n"},
        {"/lib/libm.so.6", "libm stand-in\n"},
        {"/usr/lib/libstdc++.so.6", "libstdc++ 6 stand-in\n"},
        {"/opt/product/zvoemtid.tdx", "identity\n"},
        {"/etc/passwd", "root:x:0:0:root:/root:/bin/sh\nnobody:x:65534:65534:nobody:/nonexistent:/bin/sh\n"},
        {"/etc/group", "root:x:0:\nnogroup:x:65534:\n"},
    };
    for (const auto &t : text) {
        std::ofstream out(tree + t.first);
        out << t.second;
        ASSERT_TRUE(out.good()) << t.first;
    }
    const std::string installer = kBuilt + "/installer";
    std::vector<PackEntry> entries = {
        {TYPE_LIBS5, kBuilt + "/bavulibs.tar.gz", "bavulibs.tar.gz"},
        {TYPE_LIBS6, kBuilt + "/bavulibs6.tar.gz", "bavulibs6.tar.gz"},
        {TYPE_EXE5, installer, "installapp"},
        {TYPE_EXE6, installer, "installapp6"},
    };
    std::string error;
    ASSERT_EQ(PackLauncher(BAVU_LAUNCHER, entries, 1700000000, tree + "/opt/product/bavuinstall", &error), 0) << error;
    // Scene e's launcher, as an older packer made it: without the digest
    // entry nothing needs to pass through the process, so the entries take
    // the in-kernel copy (sendfile), which 2.6.18 refuses to a file.
    PackOptions undigested;
    undigested.withDigest = false;
    ASSERT_EQ(PackLauncher(BAVU_LAUNCHER, entries, 1700000000, tree + "/opt/older/bavuinstall", &error, undigested),
              0)
        << error;

    // Everything in the initramfs belongs to root, whoever runs the test.
    const std::string initramfs = work.Path("initramfs.cpio");
    const std::string cpioLog = work.Path("cpio.log");
    int cpio = RunTo({"/bin/sh", "-c", "cd \"$1\" && /bin/busybox find . | /bin/busybox cpio -o -H newc -R 0:0 >\"$2\"", "sh",
                      tree, initramfs},
                     cpioLog);
    ASSERT_EQ(cpio, 0) << bavutest::ReadWholeFile(cpioLog);

    // The timeout only ends a machine that hangs; a boot takes seconds.
    const std::string consoleFile = work.Path("console");
    int status = RunTo({"timeout", "600", "qemu-system-i386", "-nographic", "-no-reboot", "-m", "256", "-nic", "none",
                        "-kernel", kernel, "-initrd", initramfs, "-append",
                        "console=ttyS0 rdinit=/init quiet panic=-1 cryptomgr.notests" + extraAppend},
                       consoleFile);
    boot->console = bavutest::ReadWholeFile(consoleFile);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "qemu status " << status << "\n" << boot->console;
    boot->scenes = ReadConsole(boot->console, &boot->kernelLine, &boot->done);
}

void BootedKernel::ExpectScenes(Boot &boot, bool onSurface)
{
    std::map<std::string, Scene> &scenes = boot.scenes;
    EXPECT_EQ(boot.kernelLine, release_ + " i686");
    EXPECT_TRUE(boot.done);
    ASSERT_EQ(scenes.size(), 7u);
    for (auto &[name, s] : scenes)
        EXPECT_TRUE(s.ended) << "scene " << name;

    const std::string installer = kBuilt + "/installer";
    const std::string libpng = kBuilt + "/libpng.so.3.1.2.8";
    const std::string libqt = kBuilt + "/libqt-mt.so.3.3.4";
    const std::string installed =
        "link /usr/lib/libpng.so.3 -> /usr/lib/libpng.so.3.1.2.8\n"
        "link /usr/lib/libqt-mt.so.3 -> /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n"
        "link /usr/lib/qt3/lib/libqt-mt.so.3 -> libqt-mt.so.3.3.4\n"
        "file /usr/lib/libpng.so.3.1.2.8 " + Size(libpng) + " bytes, mode 755, owner 0\n"
        "file /usr/lib/qt3/lib/libqt-mt.so.3.3.4 " + Size(libqt) + " bytes, mode 755, owner 0\n"
        "identity file linked\n"
        "tmp:\n";
    // The installer holds the launcher's three streams and nothing else:
    // a descriptor the launcher left without close-on-exec would show here.
    auto report = [](const std::string &name, const std::string &cwd = "/opt/product") {
        return "argv0 /tmp/" + bavutest::kRunDirName + "/" + name + "\n"
               "arguments 0\n"
               "cwd " + cwd + "\n"
               "uid 0\n"
               "fds 0 1 2\n"
               "/usr/lib/libpng.so.3 -> /usr/lib/libpng.so.3.1.2.8: i386 shared object\n"
               "/usr/lib/libqt-mt.so.3 -> /usr/lib/qt3/lib/libqt-mt.so.3.3.4: i386 shared object\n";
    };
    const std::string installerRun = ExtractLines("installapp6", "45784536", installer) + "installer returned 0\n";
    const std::string notRun = "bavuinstall: the installer was not run (exit 4); see /usr/bin/quarvelion/qrvlog\n";

    // a: both libraries installed from the newer generation's archive, with
    // their links and ldconfig's soname link, and the installer run.
    Scene &a = scenes["a"];
    EXPECT_EQ(a.exitCode, 0);
    EXPECT_EQ(a.sections["output"], report("installapp6"));
    EXPECT_EQ(a.sections["end"], "bavuinstall: end: library libpng.so.3 installed /usr/lib/libpng.so.3.1.2.8\n"
                                 "bavuinstall: end: library libqt-mt.so.3 installed /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n"
                                 "bavuinstall: end: identity linked /usr/bin/quarvelion/zvoemtid.tdx\n"
                                 "bavuinstall: end: installer exit 0\n");
    EXPECT_EQ(a.sections["report"], report("installapp6"));
    // Each record is the options, the message and a line end of its own.
    EXPECT_EQ(a.sections["notices"], "xmessage -timeout 2 -center | ./bavuinstall - Please be patient.\n\n");
    EXPECT_EQ(a.sections["files"], installed);
    const std::string libsInstalled =
        InstallLines("/usr/lib/libpng.so.3.1.2.8", "/usr/lib/libpng.so.3", "\tlibpng.so.3 -> libpng.so.3.1.2.8\n") +
        InstallLines("/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "/usr/lib/libqt-mt.so.3",
                     "\tlibqt-mt.so.3 -> libqt-mt.so.3.3.4 (changed)\n") +
        "UpdateLibFiles ret 0\n";
    std::vector<std::string> runsA = Runs(a.sections["log"]);
    EXPECT_EQ(runsA, std::vector<std::string>{
                         "Not found ->> /usr/lib/libpng.so.3\n"
                         "Not found ->> /usr/lib/libqt-mt.so.3\n"
                         "NoRefLibCnt from CheckLibDepends is 2\n" +
                         ExtractLines("bavulibs6.tar.gz", "4c694236", kBuilt + "/bavulibs6.tar.gz") + libsInstalled +
                         installerRun});

    // b: the prepared host: nothing installed, no notice, one more run in
    // the log, the installer run again.
    Scene &b = scenes["b"];
    EXPECT_EQ(b.exitCode, 0);
    EXPECT_EQ(b.sections["output"], report("installapp6"));
    EXPECT_EQ(b.sections["report"], report("installapp6"));
    EXPECT_EQ(b.sections["notices"], "");
    EXPECT_EQ(b.sections["files"], installed);
    std::vector<std::string> runsB = runsA;
    runsB.push_back("NoRefLibCnt from CheckLibDepends is 0\n" + installerRun);
    EXPECT_EQ(Runs(b.sections["log"]), runsB);

    // c: without rights the log cannot be opened: the permissions notice
    // and text, exit status 13, nothing written or extracted.
    Scene &c = scenes["c"];
    EXPECT_EQ(c.exitCode, 13);
    EXPECT_EQ(c.sections["output"],
              kPermissions + "bavuinstall: the installation log /usr/bin/quarvelion/qrvlog could not be opened (exit 13)\n");
    EXPECT_EQ(c.sections["report"], "");
    EXPECT_EQ(c.sections["notices"],
              "xmessage -timeout 10 -center | ./bavuinstall\nNot enough permissions!!!\nPlease login as "
              "administartor and try again.\n\n");
    EXPECT_EQ(c.sections["files"], installed);
    EXPECT_EQ(c.sections["log"], b.sections["log"]);

    // d: /tmp mounted noexec. This kernel reports mount flags in statfs,
    // and the launcher refuses before it starts anything; 2.6.18 reports
    // none, so the launcher cannot tell, and it is execve that fails
    // (EACCES). Either way the installer never runs and the run ends with 4.
    Scene &d = scenes["d"];
    EXPECT_EQ(d.exitCode, 4);
    EXPECT_EQ(d.sections["output"], notRun);
    EXPECT_EQ(d.sections["report"], "");
    EXPECT_EQ(d.sections["files"], installed);
    std::vector<std::string> runsD = runsB;
    const std::string refusedD = "NoRefLibCnt from CheckLibDepends is 0\n" +
                                 ExtractLines("installapp6", "45784536", installer);
    if (onSurface) {
        runsD.push_back(refusedD + "err: /tmp/" + bavutest::kRunDirName + "/installapp6 cannot be started, error " +
                        std::to_string(EACCES) + "\n");
        EXPECT_EQ(d.sections["notices"], "xmessage -timeout 10 -center | ./bavuinstall err: ./bavuinstall TYPE_EXE\n");
    } else {
        runsD.push_back(refusedD +
                        "err: /tmp is on a file system mounted noexec; pass an executable directory as the first "
                        "argument\n");
        EXPECT_EQ(d.sections["notices"], "xmessage -timeout 10 -center | ./bavuinstall - err: /tmp is mounted noexec; "
                                         "pass an executable directory as the first argument\n\n");
    }
    EXPECT_EQ(Runs(d.sections["log"]), runsD);

    // e: a bare host of the older generation (libstdc++.so.5 only), from
    // nothing, and a launcher without the digest entry: both libraries from
    // that generation's archive, and its installer run.
    Scene &e = scenes["e"];
    EXPECT_EQ(e.exitCode, 0);
    EXPECT_EQ(e.sections["output"], report("installapp"));
    EXPECT_EQ(e.sections["report"], report("installapp"));
    EXPECT_EQ(e.sections["notices"], "xmessage -timeout 2 -center | ./bavuinstall - Please be patient.\n\n");
    EXPECT_EQ(e.sections["files"], installed);
    EXPECT_EQ(Runs(e.sections["log"]),
              std::vector<std::string>{
                  "No digest entry in ./bavuinstall: the entries are not verified\n"
                  "Not found ->> /usr/lib/libpng.so.3\n"
                  "Not found ->> /usr/lib/libqt-mt.so.3\n"
                  "Not found ->> /usr/lib/libstdc++.so.6\n"
                  "NoRefLibCnt from CheckLibDepends is 2\n" +
                  ExtractLines("bavulibs.tar.gz", "4c694235", kBuilt + "/bavulibs.tar.gz") + libsInstalled +
                  ExtractLines("installapp", "45784535", installer) + "installer returned 0\n"});

    // f: on a kernel that lets anyone hard-link any file: the log, a second
    // name of /etc/sudoers, is removed and made anew once the product
    // directory is closed (sudoers keeps its 19 bytes and one link), as is
    // the lock, which the closing run makes anew whatever it is, and
    // the identity source in the attacker's home is never looked at
    // (/etc/shadow keeps the attacker's name only).
    Scene &f = scenes["f"];
    EXPECT_EQ(f.exitCode, 0);
    EXPECT_EQ(f.sections["output"], report("installapp", "/home/nobody"));
    EXPECT_EQ(f.sections["notices"],
              "xmessage -timeout 10 -center | /opt/product/bavuinstall - ERROR! - tdx file not found\n\n");
    std::string installedF = installed;
    installedF.replace(installedF.find("identity file linked\n"), 21,
                       "sudoers 19 bytes, 1 links\nshadow 2 links\n");
    EXPECT_EQ(f.sections["files"], installedF);
    EXPECT_EQ(Runs(f.sections["log"]),
              std::vector<std::string>{
                  "product directory /usr/bin/quarvelion was writable by others (mode 0777); made 0755\n"
                  "/usr/bin/quarvelion/qrvlog has more than one link; removed and made anew\n"
                  // The closing run makes every product file anew.
                  "/usr/bin/quarvelion/qrvlock was in a directory others could write; removed and made anew\n"
                  "No digest entry in /opt/product/bavuinstall: the entries are not verified\n"
                  "Not found ->> /usr/lib/libstdc++.so.6\n"
                  "NoRefLibCnt from CheckLibDepends is 0\n"
                  "zvoemtid.tdx source zvoemtid.tdx lies in a directory of uid 65534, not looked at\n"
                  "ERROR! - tdx file not found\n" +
                  ExtractLines("installapp", "45784535", installer) + "installer returned 0\n"});

    // g: second names the attacker made (as the kernel lets anyone here)
    // of the installed library and of the log, in /var/tmp: the library is
    // still present, the log's lines are copied into a file of one name,
    // and no run's lines are lost.
    Scene &g = scenes["g"];
    EXPECT_EQ(g.exitCode, 0);
    EXPECT_EQ(g.sections["end"], "bavuinstall: end: library libpng.so.3 present /usr/lib/libpng.so.3.1.2.8\n"
                                 "bavuinstall: end: library libqt-mt.so.3 present /usr/lib/qt3/lib/libqt-mt.so.3.3.4\n"
                                 "bavuinstall: end: identity absent\n"
                                 "bavuinstall: end: installer exit 0\n");
    const std::vector<std::string> runsG = Runs(g.sections["log"]);
    ASSERT_EQ(runsG.size(), Runs(f.sections["log"]).size() + 1) << g.sections["log"];
    EXPECT_EQ(runsG.back().rfind("/usr/bin/quarvelion/qrvlog has more than one link; its lines copied into a file "
                                 "of one name\nNo digest entry in ./bavuinstall: the entries are not verified\n"
                                 "Not found ->> /usr/lib/libstdc++.so.6\nNoRefLibCnt from CheckLibDepends is 0\n",
                                 0),
              0u)
        << runsG.back();
}

TEST_F(BootedKernel, ScenesAToE)
{
    Boot boot;
    BootScenes("", &boot);
    if (HasFatalFailure())
        return;
    SCOPED_TRACE("console:\n" + boot.console);
    ExpectScenes(boot, false);
    // Without the surface no supervisor ran.
    for (auto &[name, s] : boot.scenes)
        EXPECT_EQ(s.sections["surface"], "") << "scene " << name;
}

// The same scenes with the launcher on a kernel that answers as 2.6.18
// does (the supervisor kernel/surface.c): musl's fallbacks must give the
// same runs. 2.6.18's vDSO has no clock_gettime; without a vDSO the time
// comes from the calls the supervisor sees.
TEST_F(BootedKernel, ScenesAToEOnThe2618Surface)
{
    Boot boot;
    BootScenes(" vdso32=0 bavu.surface", &boot);
    if (HasFatalFailure())
        return;
    SCOPED_TRACE("console:\n" + boot.console);
    ExpectScenes(boot, true);

    // Only the two calls musl tries first and retries with the old one
    // when the kernel lacks them. The run without rights ends before the
    // log's banner, the first time a run reads the clock.
    const std::pair<const char *, std::vector<std::string>> expectedRefused[] = {
        {"a", {"statx", "clock_gettime64"}}, {"b", {"statx", "clock_gettime64"}}, {"c", {"statx"}},
        {"d", {"statx", "clock_gettime64"}}, {"e", {"statx", "clock_gettime64"}},
        {"f", {"statx", "clock_gettime64"}},
    };
    for (const auto &[name, refused] : expectedRefused) {
        SCOPED_TRACE(std::string("scene ") + name);
        Scene &s = boot.scenes[name];
        ASSERT_NE(s.sections["surface"], "") << "no record from the supervisor";
        SurfaceRecord r = ReadSurfaceRecord(s.sections["surface"]);
        EXPECT_EQ(r.unread, "");
        EXPECT_EQ(CallNames(r.refused), refused);
        // The surface was in effect: every run opens files with O_CLOEXEC.
        EXPECT_GT(r.openedWithoutCloexec, 0);
    }
    // Every run as root asks statfs about the extraction directory.
    for (const char *name : {"a", "b", "d", "e", "f"})
        EXPECT_GT(ReadSurfaceRecord(boot.scenes[name].sections["surface"]).statfsWithoutFlags, 0) << "scene " << name;
    // Scene e's entries took the in-kernel copy, were refused it, and
    // were copied through the process instead.
    EXPECT_GT(ReadSurfaceRecord(boot.scenes["e"].sections["surface"]).sendfileRefused, 0);
}

} // namespace
