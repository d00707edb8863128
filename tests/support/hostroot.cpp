/*
 * Builds a temporary directory laid out as a small Linux host and runs programs or test callbacks
 * inside it. The constructor creates the base tree, and the file helpers map host paths under
 * root_ through Path. Run turns argv into an exec vector with ExecArgv, optionally under qemu.
 * RunChild then forks a child that sends its streams to files in the scratch directory, enters the
 * root with EnterRoot (namespaces, bind mounts, chroot, user switch) and runs the body, while the
 * parent waits and reads the streams back. Calls parses the records a recorder program leaves in
 * /var/log/<name>.calls.
 */
#include "support/hostroot.h"

#include <elf.h>
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

namespace bavutest {

namespace {

// Paths on the real machine; each is copied into a root, and HostRootAvailable checks the busybox
// one first.
constexpr const char *kBusybox = "/bin/busybox";
constexpr const char *kLdconfig = "/sbin/ldconfig";
constexpr const char *kQemu = "/usr/bin/qemu-i386-static";
constexpr uid_t kNobody = kNobodyUid;

// busybox applets a throwaway host carries in /bin.
const char *const kApplets[] = {
    "sh", "tar", "gzip", "gunzip", "zcat", "chmod", "cat", "ls", "mkdir", "rm", "rmdir", "cp", "mv", "ln",
    "echo", "printf", "env", "sleep", "true", "false", "id", "pwd", "test", "touch", "readlink", "stat",
    "head", "tail", "grep", "sed", "sort", "find", "uname", "wc", "od", "mount", "df",
};

// Retries on EINTR and resumes after short writes; any other error or a zero-byte write ends it
// with false.
bool WriteAll(int fd, const char *p, size_t n)
{
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR)
            continue;
        if (w <= 0)
            return false;
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Tries every prefix that ends just before a '/', skipping index 0, so for "/a/b/c" it makes "/a"
// then "/a/b" but never "/a/b/c" itself; every failure, EEXIST included, is ignored.
void MakeParents(const std::string &path)
{
    for (size_t i = 1; i < path.size(); i++) {
        if (path[i] == '/')
            (void)mkdir(path.substr(0, i).c_str(), 0755);
    }
}

// Looks only at the first 8192 bytes: a 64-bit ELF counts as static when no program header is
// PT_INTERP. A 32-bit file, a short read or a header table reaching past the bytes read all give
// false.
bool IsStaticElf(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    unsigned char buf[8192];
    ssize_t n = read(fd, buf, sizeof buf);
    close(fd);
    if (n < static_cast<ssize_t>(sizeof(Elf64_Ehdr)) || memcmp(buf, ELFMAG, SELFMAG) != 0)
        return false;
    if (buf[EI_CLASS] != ELFCLASS64)
        return false;
    Elf64_Ehdr eh;
    memcpy(&eh, buf, sizeof eh);
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        size_t off = eh.e_phoff + i * static_cast<size_t>(eh.e_phentsize);
        if (off + sizeof(Elf64_Phdr) > static_cast<size_t>(n))
            return false;
        Elf64_Phdr ph;
        memcpy(&ph, buf + off, sizeof ph);
        if (ph.p_type == PT_INTERP)
            return false;
    }
    return true;
}

// Failures to open or write are ignored.
void WriteProcFile(const char *path, const std::string &text)
{
    int fd = open(path, O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        (void)WriteAll(fd, text.data(), text.size());
        close(fd);
    }
}

// In the child: a private mount namespace (and a user namespace when not
// root), /dev/null bound in, optionally a tmpfs /tmp, then chroot, the
// working directory, the umask and the user. Returns 0 or an errno.
int EnterRoot(const std::string &root, const RunOptions &opts)
{
    uid_t uid = geteuid();
    gid_t gid = getegid();
    // A non-root caller gets a user namespace in which id 0 maps to its own uid and gid, one id
    // each, so the mounts and chroot below are allowed; the kernel refuses an unprivileged gid_map
    // write until setgroups is denied, hence that write comes first.
    if (uid != 0) {
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return errno;
        WriteProcFile("/proc/self/setgroups", "deny");
        WriteProcFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n");
        WriteProcFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n");
    } else if (unshare(CLONE_NEWNS) != 0) {
        return errno;
    }
    // Makes every mount private, so the binds and tmpfs below stay inside this namespace and do
    // not reach the real machine.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno;
    std::string devNull = root + "/dev/null";
    // The target is the empty file the constructor writes as the root's /dev/null.
    if (mount("/dev/null", devNull.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return errno;
    if (opts.tmpfsTmp) {
        std::string tmp = root + "/tmp";
        unsigned long flags = opts.tmpNoexec ? MS_NOEXEC : 0;
        // A 256 MiB tmpfs with the sticky, world-writable mode a host's /tmp has, noexec when
        // asked.
        if (mount("bavutmp", tmp.c_str(), "tmpfs", flags, "mode=1777,size=256m") != 0)
            return errno;
    }
    if (opts.proc) {
        // Bound rather than mounted anew: a fresh proc needs a process
        // namespace of its own, which a user namespace does not give.
        std::string proc = root + "/proc";
        if (mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)
            return errno;
    }
    // The mounts come before chroot because their sources and targets are named by paths outside
    // the root; cwd is then taken inside it.
    if (chroot(root.c_str()) != 0)
        return errno;
    if (chdir(opts.cwd.c_str()) != 0)
        return errno;
    umask(opts.umask);
    // Runs with the privileges the child still has; a nonzero result ends the child at once, and
    // RunChild reports it as the exit code.
    if (opts.beforeStart) {
        int rc = opts.beforeStart();
        if (rc != 0)
            _exit(rc);
    }
    // Forked before any switch of user, so this child sees the same root. It is not exec'd and so
    // keeps the write end of RunChild's done pipe, which makes the parent wait for its last call.
    // An exit code of 124 means it could not become the unprivileged user.
    if (opts.alongside) {
        pid_t program = getpid();
        pid_t attacker = fork();
        if (attacker < 0)
            return errno;
        if (attacker == 0) {
            if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
                _exit(124);
            // Once the program has ended this child belongs to another parent.
            while (getppid() == program)
                opts.alongside();
            opts.alongside(); // what it finds once the program has ended
            _exit(0);
        }
    }
    // An error from StopCallsServedByChild ends the entry like any other failed step.
    if (!opts.stopCalls.empty()) {
        int e = StopCallsServedByChild(opts.stopCalls, opts.atCall);
        if (e != 0)
            return e;
    }
    // Supplementary groups and gid go before uid, since once the uid is 65534 the process may no
    // longer change its groups.
    if (opts.unprivileged) {
        if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)
            return errno;
    }
    return 0;
}

// Used only when RunOptions.env is empty.
std::vector<std::string> DefaultEnv()
{
    return {"PATH=/usr/bin:/bin:/sbin:/usr/sbin", "HOME=/root"};
}

// Pointers into v's strings plus a terminating nullptr, in the form execve takes; v must outlive
// the object unchanged.
struct CStrings {
    std::vector<char *> ptrs;
    explicit CStrings(const std::vector<std::string> &v)
    {
        for (const auto &s : v)
            ptrs.push_back(const_cast<char *>(s.c_str()));
        ptrs.push_back(nullptr);
    }
};

} // namespace

// Checks without building anything: static busybox first, then either root or the presence of
// /proc/self/uid_map; why must not be null.
bool HostRootAvailable(std::string *why)
{
    if (!IsStaticElf(kBusybox)) {
        *why = "static busybox missing at /bin/busybox (Debian busybox-static)";
        return false;
    }
    if (geteuid() != 0 && access("/proc/self/uid_map", F_OK) != 0) {
        *why = "not root and no user namespaces";
        return false;
    }
    return true;
}

std::string SupportFile(const std::string &name) { return std::string(BAVU_SUPPORT_DIR) + "/" + name; }

// The scratch directory holds root/ and the stream files RunChild writes next to it.
HostRoot::HostRoot() : base_("bavuroot")
{
    root_ = base_.Path("root");
    (void)mkdir(root_.c_str(), 0755);
    for (const char *d : {"/bin", "/sbin", "/usr", "/usr/bin", "/usr/sbin", "/usr/lib", "/lib", "/etc", "/root",
                          "/var", "/dev", "/proc"})
        MakeDir(d);
    MakeDir("/tmp", 01777);
    MakeDir("/var/log", 01777);
    // mkdir leaves the sticky bit to the umask only in part; make it exact.
    (void)chmod(Path("/tmp").c_str(), 01777);
    (void)chmod(Path("/var/log").c_str(), 01777);
    // An empty regular file serving only as the bind target EnterRoot mounts the real /dev/null
    // over.
    WriteFile("/dev/null", "", 0666);
}

HostRoot::~HostRoot() = default;

// Absolute paths are appended as they are, anything else gets a '/' first, so Path("usr") and
// Path("/usr") both give root_ + "/usr"; ".." is not resolved.
std::string HostRoot::Path(const std::string &hostPath) const
{
    if (hostPath.empty() || hostPath[0] != '/')
        return root_ + "/" + hostPath;
    return root_ + hostPath;
}

void HostRoot::InstallBusybox()
{
    CopyIn(kBusybox, "/bin/busybox", 0755);
    for (const char *applet : kApplets) {
        std::string link = Path(std::string("/bin/") + applet);
        // The relative target "busybox" resolves inside /bin of the root; a link that already
        // exists is kept, so calling this twice reports nothing.
        if (symlink("busybox", link.c_str()) != 0 && errno != EEXIST)
            ADD_FAILURE() << "symlink " << link << ": " << strerror(errno);
    }
}

void HostRoot::InstallLdconfig() { CopyIn(kLdconfig, "/sbin/ldconfig", 0755); }

void HostRoot::InstallXmessageRecorder() { InstallRecorder("/usr/bin/xmessage"); }

void HostRoot::InstallRecorder(const std::string &hostPath) { CopyIn(SupportFile("recorder"), hostPath, 0755); }

void HostRoot::InstallBase()
{
    InstallBusybox();
    InstallLdconfig();
    InstallXmessageRecorder();
}

// Unlinking first replaces a symlink or read-only file instead of writing through it; the final
// chmod sets the exact mode, which open's mode argument gets only after the umask.
void HostRoot::WriteFile(const std::string &hostPath, const std::string &content, mode_t mode)
{
    std::string p = Path(hostPath);
    MakeParents(p);
    (void)unlink(p.c_str());
    int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        ADD_FAILURE() << "create " << p << ": " << strerror(errno);
        return;
    }
    if (!WriteAll(fd, content.data(), content.size()))
        ADD_FAILURE() << "write " << p << ": " << strerror(errno);
    close(fd);
    (void)chmod(p.c_str(), mode);
}

// Opening realFile first reports a missing or unreadable source under its own name; the whole
// content then goes through WriteFile, which replaces any file already there.
void HostRoot::CopyIn(const std::string &realFile, const std::string &hostPath, mode_t mode)
{
    std::ifstream in(realFile, std::ios::binary);
    if (!in) {
        ADD_FAILURE() << "cannot read " << realFile;
        return;
    }
    WriteFile(hostPath, ReadWholeFile(realFile), mode);
}

// The chmod also applies to a directory that already existed.
void HostRoot::MakeDir(const std::string &hostPath, mode_t mode)
{
    std::string p = Path(hostPath);
    MakeParents(p);
    if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST)
        ADD_FAILURE() << "mkdir " << p << ": " << strerror(errno);
    (void)chmod(p.c_str(), mode);
}

void HostRoot::Symlink(const std::string &target, const std::string &hostPath)
{
    std::string p = Path(hostPath);
    MakeParents(p);
    (void)unlink(p.c_str());
    if (symlink(target.c_str(), p.c_str()) != 0)
        ADD_FAILURE() << "symlink " << p << ": " << strerror(errno);
}

std::string HostRoot::ReadFile(const std::string &hostPath) const { return ReadWholeFile(Path(hostPath)); }

bool HostRoot::Exists(const std::string &hostPath) const
{
    struct stat st;
    return lstat(Path(hostPath).c_str(), &st) == 0;
}

// readlink adds no terminator, so exactly n bytes are used; -1 from a missing path or non-link
// gives "".
std::string HostRoot::ReadLink(const std::string &hostPath) const
{
    char buf[4096];
    ssize_t n = readlink(Path(hostPath).c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, static_cast<size_t>(n));
}

// The regex is compiled once; "/tmp/bavuinstall.a1B2c3/x" becomes "/tmp/bavuinstall.XXXXXX/x", and
// every match in text is replaced.
std::string WithRunDirNamed(const std::string &text)
{
    static const std::regex runDir("bavuinstall\\.[A-Za-z0-9]{6}");
    return std::regex_replace(text, runDir, kRunDirName);
}

// A record is a "call" line, then fields of a "tag length" line followed by exactly length bytes
// and a newline, up to "end" or an empty line; a missing file yields no calls. For "call\narg
// 5\nhello\nend\n", the head "arg 5" gives tag "arg" and len 5, value "hello", and at moves 6
// bytes past the newline to "end".
std::vector<RecordedCall> HostRoot::Calls(const std::string &hostPath) const
{
    std::string name = hostPath.substr(hostPath.rfind('/') + 1);
    std::string data = ReadFile("/var/log/" + name + ".calls");
    std::vector<RecordedCall> calls;
    size_t at = 0;
    auto line = [&]() {
        size_t nl = data.find('\n', at);
        if (nl == std::string::npos)
            nl = data.size();
        std::string l = data.substr(at, nl - at);
        at = nl + 1;
        return l;
    };
    while (at < data.size()) {
        // Parsing stops at the first line that does not open a record.
        if (line() != "call")
            break;
        RecordedCall c;
        for (;;) {
            std::string head = line();
            if (head == "end" || head.empty())
                break;
            size_t sp = head.find(' ');
            std::string tag = head.substr(0, sp);
            size_t len = std::stoul(head.substr(sp + 1));
            std::string value = data.substr(at, len);
            at += len + 1;
            // The launcher's run directory has a new name in every run.
            value = WithRunDirNamed(value);
            // Unknown tags are skipped; logsize and outsize are read as decimal, mode as octal.
            if (tag == "argv0")
                c.argv0 = value;
            else if (tag == "arg")
                c.args.push_back(value);
            else if (tag == "cwd")
                c.cwd = value;
            else if (tag == "env")
                c.env.push_back(value);
            else if (tag == "tmp")
                c.tmp.push_back(value);
            else if (tag == "logsize")
                c.logSize = std::stoll(value);
            else if (tag == "outsize")
                c.outSize = std::stoll(value);
            else if (tag == "mode")
                c.mode = static_cast<unsigned>(std::stoul(value, nullptr, 8));
            else if (tag == "fds")
                c.fds = value;
            else if (tag == "ignored")
                c.ignored = value;
        }
        calls.push_back(c);
    }
    return calls;
}

namespace {

// Forks; the child enters the root and calls body, whose result is its exit
// status. Standard output and error go to files read back afterwards.
RunResult RunChild(const std::string &base, const std::string &root, const RunOptions &opts,
                   const std::function<int()> &body)
{
    RunResult r;
    std::string outPath = base + "/stdout";
    std::string errPath = base + "/stderr";
    std::string inPath = base + "/stdin";
    {
        std::ofstream in(inPath, std::ios::binary | std::ios::trunc);
        in << opts.stdinText;
    }
    // Held open by the run's children that do not exec (an attacker beside
    // the program): reading its end of file tells that they have ended.
    int done[2];
    // Close-on-exec, so every program that execs drops the write end and only children that never
    // exec hold it.
    if (pipe2(done, O_CLOEXEC) != 0) {
        ADD_FAILURE() << "pipe: " << strerror(errno);
        return r;
    }
    // Flushes stdio first so the child does not write the parent's buffered output a second time.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        close(done[0]);
        close(done[1]);
        return r;
    }
    if (pid == 0) {
        close(done[0]);
        int in = open(inPath.c_str(), O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // The exit codes 126 here, 125 for a failed entry and 127 for a failed exec tell the
        // harness's own failures apart.
        if (in < 0 || out < 0 || err < 0)
            _exit(126);
        // Unprivileged children must still be able to write their streams.
        (void)fchmod(out, 0666);
        (void)fchmod(err, 0666);
        // The stream files are opened before EnterRoot because their paths lie outside the root
        // and cannot be reached after chroot.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        close(in);
        close(out);
        close(err);
        int e = EnterRoot(root, opts);
        if (e != 0) {
            dprintf(2, "hostroot: entering %s failed: %s\n", root.c_str(), strerror(e));
            _exit(125);
        }
        int code = body();
        fflush(nullptr);
        _exit(code);
    }
    // The parent must drop its own write end, or the read below would never see end of file.
    close(done[1]);
    int status = 0;
    // Retries only on EINTR; the wait status is stored raw alongside the decoded code.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    char byte;
    while (read(done[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(done[0]);
    r.status = status;
    // A child ended by a signal gives -1 here.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadWholeFile(outPath);
    r.err = ReadWholeFile(errPath);
    (void)unlink(outPath.c_str());
    (void)unlink(errPath.c_str());
    (void)unlink(inPath.c_str());
    return r;
}

} // namespace

std::vector<std::string> HostRoot::ExecArgv(const std::vector<std::string> &argv, const RunOptions &opts,
                                            std::string *progOut) const
{
    // An empty argv with execPath set keeps args empty, so the program gets no arguments.
    std::string prog = opts.execPath.empty() ? argv[0] : opts.execPath;
    std::vector<std::string> args = argv;
    if (opts.qemu) {
        // qemu is copied into the root only once per HostRoot.
        if (!Exists("/qemu-i386-static"))
            const_cast<HostRoot *>(this)->CopyIn(kQemu, "/qemu-i386-static", 0755);
        // qemu's -0 sets the program's argv[0], which the launcher reads.
        // An empty argument vector reaches a native program as one empty
        // argv[0] (the kernel's rule); give the emulated one the same.
        std::vector<std::string> q = {"/qemu-i386-static", "-0", argv.empty() ? "" : argv[0]};
        // The emulated processor, when the test command names one (an i686
        // without SSE2, say); qemu's default otherwise.
        if (const char *cpu = getenv("BAVU_QEMU_CPU"); cpu != nullptr && cpu[0] != '\0') {
            q.push_back("-cpu");
            q.push_back(cpu);
        }
        q.insert(q.end(), opts.qemuOptions.begin(), opts.qemuOptions.end());
        // qemu would read a program path that starts with "-" as an option.
        q.push_back(prog[0] == '-' ? "./" + prog : prog);
        // argv[0] is not repeated, since qemu passes it through -0; {"/usr/bin/x","a"} becomes
        // {"/qemu-i386-static","-0","/usr/bin/x","/usr/bin/x","a"}.
        for (size_t i = 1; i < argv.size(); i++)
            q.push_back(argv[i]);
        args = q;
        prog = "/qemu-i386-static";
    }
    *progOut = prog;
    return args;
}

RunResult HostRoot::Run(const std::vector<std::string> &argv, const RunOptions &opts) const
{
    // ExecArgv needs either argv[0] or execPath to name the file to exec.
    if (argv.empty() && opts.execPath.empty()) {
        ADD_FAILURE() << "Run without a program";
        return {};
    }
    std::string prog;
    std::vector<std::string> args = ExecArgv(argv, opts, &prog);
    std::vector<std::string> env = opts.env.empty() ? DefaultEnv() : opts.env;
    return RunChild(base_.Dir(), root_, opts, [&]() {
        // The program starts with the three standard streams only and no
        // signal ignored, as from a login shell, whatever descriptors the
        // test runner holds and whatever it ignores (a runner started in
        // the background ignores SIGINT and SIGQUIT).
        long maxFd = sysconf(_SC_OPEN_MAX);
        // Marks descriptors close-on-exec rather than closing them, so they stay usable until
        // execve; the scan is capped at 65536.
        for (int fd = 3; fd < (maxFd > 0 && maxFd < 65536 ? maxFd : 65536); fd++)
            (void)fcntl(fd, F_SETFD, FD_CLOEXEC);
        // Every ignored signal goes back to its default first, then opts.ignoredSignals are
        // ignored on top.
        for (int sig = 1; sig < NSIG; sig++) {
            struct sigaction sa;
            if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN)
                (void)signal(sig, SIG_DFL);
        }
        for (int sig : opts.ignoredSignals)
            (void)signal(sig, SIG_IGN);
        // The pointers reach into args and env in Run's frame, which the forked child keeps until
        // execve.
        CStrings a(args), e(env);
        execve(prog.c_str(), a.ptrs.data(), e.ptrs.data());
        // Reached only when execve failed.
        dprintf(2, "hostroot: exec %s: %s\n", prog.c_str(), strerror(errno));
        return 127;
    });
}

// The same path as Run without an exec: fn runs inside the root with the redirected streams, and
// since it never execs, the child keeps the done pipe open until it exits.
RunResult HostRoot::RunInRoot(const std::function<int()> &fn, const RunOptions &opts) const
{
    return RunChild(base_.Dir(), root_, opts, fn);
}

} // namespace bavutest
