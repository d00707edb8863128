// Descriptors asked for close-on-exec are close-on-exec on every kernel:
// OpenAtRetry on one that ignores O_CLOEXEC (before 2.6.23), played by a
// seccomp filter in a child process, and DupCloseOnExec on any.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

#if defined(__x86_64__)
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <ucontext.h>
#endif

#include <gtest/gtest.h>

#include "common/fdio.h"
#include "common/uniquefd.h"
#include "support/scratch.h"

namespace {

bool CloseOnExec(int fd) { return (fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST(Descriptors, DupCloseOnExecMarksTheCopy)
{
    bavutest::ScratchDir scratch;
    UniqueFd dir(OpenRetry(scratch.Dir().c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_GE(dir.Get(), 0);
    ASSERT_FALSE(CloseOnExec(dir.Get()));
    UniqueFd copy(DupCloseOnExec(dir.Get()));
    ASSERT_GE(copy.Get(), 0);
    EXPECT_TRUE(CloseOnExec(copy.Get()));
    EXPECT_FALSE(CloseOnExec(dir.Get())); // the original is left as it was
    errno = 0;
    EXPECT_EQ(DupCloseOnExec(-1), -1);
    EXPECT_EQ(errno, EBADF);
}

#if defined(__x86_64__)

// What the child reports through its exit code.
enum ChildResult {
    kAsked = 0,       // close-on-exec exactly where it was asked for
    kNoSeccomp = 10,  // no seccomp here: the test cannot be made
    kNotIgnored = 11, // the stand-in kernel kept the flag: the test would prove nothing
    kOpenFailed = 12,
    kNotCloseOnExec = 13, // asked for, not set
    kUnasked = 14,        // set though not asked for
};

// The SIGSYS handler: the trapped openat made again without O_CLOEXEC,
// which the filter lets through, its result returned as the kernel would.
void OpenatWithoutCloexec(int, siginfo_t *, void *context)
{
    const int saved = errno;
    greg_t *reg = static_cast<ucontext_t *>(context)->uc_mcontext.gregs;
    const long fd = syscall(SYS_openat, reg[REG_RDI], reg[REG_RSI], reg[REG_RDX] & ~static_cast<greg_t>(O_CLOEXEC),
                            reg[REG_R10]);
    reg[REG_RAX] = fd < 0 ? -errno : fd;
    errno = saved;
}

// In the child: from here on openat ignores O_CLOEXEC, as old kernels do.
int IgnoreCloexecInOpenat()
{
    struct sigaction sa = {};
    sa.sa_sigaction = OpenatWithoutCloexec;
    sa.sa_flags = SA_SIGINFO;
    if (sigaction(SIGSYS, &sa, nullptr) != 0)
        return -1;
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 0, 3),
        // The flags' low word (the hosts are little-endian).
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, args[2])),
        BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, O_CLOEXEC, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_TRAP),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0 ? 0 : -1;
}

int ChildOpens(const char *dir)
{
    if (IgnoreCloexecInOpenat() != 0)
        return kNoSeccomp;
    const int flags = O_RDONLY | O_DIRECTORY;
    // The plain call shows that the flag really is ignored now.
    const int plain = openat(AT_FDCWD, dir, flags | O_CLOEXEC);
    if (plain < 0)
        return kOpenFailed;
    if (CloseOnExec(plain))
        return kNotIgnored;
    const int asked = OpenAtRetry(AT_FDCWD, dir, flags | O_CLOEXEC);
    if (asked < 0)
        return kOpenFailed;
    if (!CloseOnExec(asked))
        return kNotCloseOnExec;
    const int unasked = OpenAtRetry(AT_FDCWD, dir, flags);
    if (unasked < 0)
        return kOpenFailed;
    if (CloseOnExec(unasked))
        return kUnasked;
    return kAsked;
}

TEST(Descriptors, OpenAtRetryIsCloseOnExecWhereTheKernelIgnoresTheFlag)
{
    bavutest::ScratchDir scratch;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        _exit(ChildOpens(scratch.Dir().c_str()));
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
    if (WEXITSTATUS(status) == kNoSeccomp)
        GTEST_SKIP() << "no seccomp filter can be set here (prctl refused)";
    EXPECT_EQ(WEXITSTATUS(status), kAsked) << "11: the flag was not ignored, 12: an open failed, "
                                              "13: not close-on-exec though asked, 14: close-on-exec though not asked";
}

#else

TEST(Descriptors, OpenAtRetryIsCloseOnExecWhereTheKernelIgnoresTheFlag)
{
    GTEST_SKIP() << "the old kernel's stand-in (a seccomp filter and SIGSYS handler) is written for x86_64";
}

#endif

} // namespace
