#include "support/syscallstop.h"

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <thread>
#include <unistd.h>

namespace bavutest {

namespace {

#if defined(__x86_64__)
constexpr uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr uint32_t kArch = AUDIT_ARCH_I386;
#else
#error "no seccomp architecture for this target"
#endif

// The listener goes from the process under the filter to its server as
// SCM_RIGHTS over a socket pair.
int SendFd(int sock, int fd)
{
    char data = 0;
    struct iovec iov = {&data, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof fd)] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof fd);
    memcpy(CMSG_DATA(c), &fd, sizeof fd);
    return sendmsg(sock, &msg, 0) == 1 ? 0 : -1;
}

int ReceiveFd(int sock)
{
    char data = 0;
    struct iovec iov = {&data, 1};
    alignas(struct cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    struct msghdr msg = {};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    if (recvmsg(sock, &msg, MSG_CMSG_CLOEXEC) != 1)
        return -1;
    struct cmsghdr *c = CMSG_FIRSTHDR(&msg);
    if (!c || c->cmsg_type != SCM_RIGHTS)
        return -1;
    int fd;
    memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return fd;
}

} // namespace

int StopCalls(const std::vector<int> &nrs)
{
    // arch, then nr compared with each number: a match stops the call,
    // everything else (another architecture included) runs.
    std::vector<struct sock_filter> code;
    const size_t n = nrs.size();
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)));
    code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 0, static_cast<uint8_t>(n + 1)));
    code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)));
    for (size_t i = 0; i < n; i++)
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<uint32_t>(nrs[i]),
                                static_cast<uint8_t>(n - i), 0));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    struct sock_fprog prog = {static_cast<unsigned short>(code.size()), code.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return static_cast<int>(
        syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog));
}

void ServeStoppedCalls(int listener, const std::function<void(const StoppedCall &)> &atCall)
{
    for (;;) {
        struct pollfd p = {listener, POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (!(p.revents & POLLIN))
            return; // POLLHUP: the last process under the filter has ended
        struct seccomp_notif req;
        memset(&req, 0, sizeof req);
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &req) != 0) {
            if (errno == EINTR || errno == ENOENT)
                continue; // the caller went away before the call was taken
            return;
        }
        StoppedCall call;
        call.pid = static_cast<pid_t>(req.pid);
        call.nr = req.data.nr;
        for (int i = 0; i < 6; i++)
            call.args[i] = req.data.args[i];
        atCall(call);
        struct seccomp_notif_resp resp;
        memset(&resp, 0, sizeof resp);
        resp.id = req.id;
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        // ENOENT: the caller went away. Anything else (a kernel before 5.5
        // knows no CONTINUE) would leave the caller waiting for good: the
        // serving ends, and with the listener closed the kernel fails the
        // stopped calls instead.
        if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0 && errno != ENOENT)
            return;
    }
}

int StopCallsServedByChild(const std::vector<int> &nrs, const std::function<void(const StoppedCall &)> &atCall)
{
    int sv[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
        return errno;
    // Forked before the filter is in place, so that its own calls never
    // wait on itself.
    pid_t server = fork();
    if (server < 0)
        return errno;
    if (server == 0) {
        close(sv[0]);
        int listener = ReceiveFd(sv[1]);
        if (listener >= 0)
            ServeStoppedCalls(listener, atCall);
        _exit(0);
    }
    close(sv[1]);
    int listener = StopCalls(nrs);
    int err = listener < 0 ? errno : 0;
    if (listener >= 0 && SendFd(sv[0], listener) != 0)
        err = errno;
    if (listener >= 0)
        close(listener);
    close(sv[0]);
    return err;
}

std::string CallerString(pid_t pid, uint64_t addr)
{
    std::string s;
    char buf[64];
    while (s.size() < PATH_MAX) {
        struct iovec local = {buf, sizeof buf};
        struct iovec remote = {reinterpret_cast<void *>(static_cast<uintptr_t>(addr + s.size())), sizeof buf};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0) {
            // The text may end just before an unmapped page: byte by byte.
            remote.iov_len = local.iov_len = 1;
            n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
            if (n <= 0)
                return s;
        }
        const void *nul = memchr(buf, '\0', static_cast<size_t>(n));
        if (nul)
            return s.append(buf, static_cast<size_t>(static_cast<const char *>(nul) - buf));
        s.append(buf, static_cast<size_t>(n));
    }
    return s;
}

bool SyscallStopAvailable()
{
    // One call stopped, served and let go on, as the tests need it: qemu-user
    // refuses the filter, and a kernel before 5.5 cannot let a call go on.
    bool seen = false;
    long got = -1;
    const bool ran = RunWithStoppedCalls(
        {SYS_getppid}, [&](const StoppedCall &) { seen = true; }, [&] { got = syscall(SYS_getppid); });
    return ran && seen && got == getppid();
}

bool RunWithStoppedCalls(const std::vector<int> &nrs, const std::function<void(const StoppedCall &)> &atCall,
                         const std::function<void()> &body)
{
    int ready[2];
    if (pipe2(ready, O_CLOEXEC) != 0)
        return false;
    // The filter lives as long as the thread: once body has returned and the
    // thread has ended, the listener reports a hang-up and the serving ends.
    std::thread stopped([&] {
        int listener = StopCalls(nrs);
        (void)!write(ready[1], &listener, sizeof listener);
        if (listener >= 0)
            body();
    });
    int listener = -1;
    const bool got = read(ready[0], &listener, sizeof listener) == static_cast<ssize_t>(sizeof listener);
    if (got && listener >= 0) {
        ServeStoppedCalls(listener, atCall);
        close(listener);
    }
    stopped.join();
    close(ready[0]);
    close(ready[1]);
    return got && listener >= 0;
}

} // namespace bavutest
