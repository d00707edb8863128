/* surface RECORD PROGRAM [ARGUMENT...]
 *
 * Runs PROGRAM on this kernel as if it were Linux 2.6.18 for i386, as far
 * as the launcher can tell: a seccomp filter hands its system calls to this
 * supervisor (SECCOMP_RET_USER_NOTIF), which answers them the way that
 * kernel would:
 *
 *   - every call numbered above 317 (the last one 2.6.18 has) fails with
 *     ENOSYS;
 *   - sendfile and sendfile64 fail with EINVAL (a regular file as the
 *     output is refused before 2.6.33);
 *   - open and openat ignore O_CLOEXEC (before 2.6.23): the file is opened
 *     here without it and put into the program's table;
 *   - statfs64 and fstatfs64 report no mount flags (before 2.6.36).
 *
 * Only PROGRAM's own process is answered so. The filter is inherited by
 * everything it starts (tar, sh, ldconfig, the installer), and those are
 * today's programs built for today's kernels: their calls go on to the real
 * kernel unchanged (SECCOMP_USER_NOTIF_FLAG_CONTINUE). This is a test
 * harness, not a boundary: that a continued call's memory may change under
 * the check does not matter here.
 *
 * When PROGRAM has ended and the last process under the filter is gone,
 * RECORD gets one line "refused N" for each call number that was refused
 * (in order), and the number of calls answered for each other difference,
 * so that a test can tell the surface was in effect. The exit status is
 * PROGRAM's (128 + the signal when one ended it); 125 when the supervisor
 * itself failed, with a line on standard error.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef __i386__
#error "the surface answers i386 system calls: build it for i386"
#endif

enum {
    kLastOldCall = 317, /* move_pages, the last call of 2.6.18 */
    kFailed = 125,
    kMaxRefused = 512,
    kPathMax = 4096,
};

/* The kernel's struct statfs64 on i386 (packed to 4 bytes), as statfs64
 * and fstatfs64 fill it. */
_Static_assert(sizeof(struct statfs64) == 84, "struct statfs64 as i386 kernels fill it");
_Static_assert(offsetof(struct statfs64, f_flags) == 64, "f_flags where i386 kernels put it");

static pid_t gProgram;      /* the process the surface answers for */
static int gProgramFd = -1; /* its pidfd */
static unsigned char gRefused[kMaxRefused];
static unsigned long gSendfileRefused, gOpenedWithoutCloexec, gStatfsWithoutFlags;

static void Fail(const char *what)
{
    fprintf(stderr, "surface: %s: %s\n", what, strerror(errno));
}

/* Only the calls the surface changes come here; every other call goes
 * straight on, for the program and its children alike. */
static int InstallFilter(void)
{
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_I386, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JGT | BPF_K, kLastOldCall, 7, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_open, 6, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_openat, 5, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendfile, 4, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_sendfile64, 3, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_statfs64, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_fstatfs64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
    };
    struct sock_fprog prog = {(unsigned short)(sizeof code / sizeof code[0]), code};
    /* Root may install a filter as it is; anyone else must give up gaining
     * privileges by execve first (nothing the launcher starts is set-id). */
    if (geteuid() != 0 && prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        return -1;
    return (int)syscall(__NR_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &prog);
}

/* The child: puts itself under the filter, tells the parent the listener's
 * number (write and read are not filtered, so this cannot wait on the
 * supervisor it is telling), waits until the parent has its own copy, and
 * becomes the program. */
static void StartProgram(char **argv, int tell, int waitGo)
{
    int listener = InstallFilter();
    if (listener < 0) {
        Fail("seccomp filter");
        _exit(kFailed);
    }
    char go;
    if (write(tell, &listener, sizeof listener) != (ssize_t)sizeof listener || read(waitGo, &go, 1) != 1)
        _exit(kFailed);
    (void)close(listener);
    (void)close(tell);
    (void)close(waitGo);
    execvp(argv[0], argv);
    Fail(argv[0]);
    _exit(kFailed);
}

/* Reads a NUL-terminated string of the program's at addr, a page at most
 * at a time so that a string that ends just before an unmapped page is read
 * whole. 0, or a negative errno. */
static int ReadString(pid_t pid, uint32_t addr, char *buf, size_t size)
{
    size_t got = 0;
    while (got < size) {
        size_t toPage = 4096 - ((addr + got) & 4095);
        size_t want = size - got < toPage ? size - got : toPage;
        struct iovec local = {buf + got, want};
        struct iovec remote = {(void *)(uintptr_t)(addr + got), want};
        ssize_t n = process_vm_readv(pid, &local, 1, &remote, 1, 0);
        if (n <= 0)
            return -EFAULT;
        if (memchr(buf + got, '\0', (size_t)n))
            return 0;
        got += (size_t)n;
    }
    return -ENAMETOOLONG;
}

static int WriteMemory(pid_t pid, uint32_t addr, const void *data, size_t size)
{
    struct iovec local = {(void *)data, size};
    struct iovec remote = {(void *)(uintptr_t)addr, size};
    return process_vm_writev(pid, &local, 1, &remote, 1, 0) == (ssize_t)size ? 0 : -EFAULT;
}

/* The program's descriptor fd, as one of ours. */
static int FetchFd(int fd)
{
    int mine = (int)syscall(__NR_pidfd_getfd, gProgramFd, fd, 0);
    return mine < 0 ? -errno : mine;
}

/* The program's umask, which its open(O_CREAT) would apply: 0, or -1 when
 * /proc does not say. */
static int ProgramUmask(mode_t *mask)
{
    char name[64], line[128];
    snprintf(name, sizeof name, "/proc/%d/status", (int)gProgram);
    FILE *f = fopen(name, "re");
    if (!f)
        return -1;
    int found = -1;
    while (found != 0 && fgets(line, sizeof line, f)) {
        unsigned value;
        if (sscanf(line, "Umask: %o", &value) == 1) {
            *mask = (mode_t)value;
            found = 0;
        }
    }
    fclose(f);
    return found;
}

/* Opens path as the program would (dirFd its directory descriptor, or
 * AT_FDCWD), with how's flags: absolute names from its root, relative ones
 * from its working directory or dirFd. An absolute link met on the way,
 * and ".." at the top, are resolved in our own root, which is the
 * program's: it is started here and never changes root. RESOLVE_IN_ROOT
 * would keep them in the program's root, but it also refuses the links of
 * /proc/PID (EXDEV), and the launcher opens /proc/self/exe. "/proc/self"
 * would be this process here, so it is named by the program's number
 * instead. Our descriptor, or a negative errno. */
static int OpenAsProgram(int dirFd, const char *path, struct open_how *how)
{
    char rewritten[kPathMax + 64];
    if (path[0] == '\0')
        return -ENOENT;
    if (strncmp(path, "/proc/self", 10) == 0 && (path[10] == '/' || path[10] == '\0')) {
        int r = snprintf(rewritten, sizeof rewritten, "/proc/%d%s", (int)gProgram, path + 10);
        if (r < 0 || (size_t)r >= sizeof rewritten)
            return -ENAMETOOLONG;
        path = rewritten;
    }
    char base[64];
    int from;
    if (path[0] == '/') {
        snprintf(base, sizeof base, "/proc/%d/root", (int)gProgram);
        from = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
        how->resolve = 0;
    } else if (dirFd == AT_FDCWD) {
        snprintf(base, sizeof base, "/proc/%d/cwd", (int)gProgram);
        from = open(base, O_PATH | O_DIRECTORY | O_CLOEXEC);
        how->resolve = 0;
    } else {
        from = FetchFd(dirFd);
        if (from < 0)
            return from;
        how->resolve = 0;
    }
    if (from < 0)
        return -errno;
    mode_t mask = 022, ours = 0;
    int setMask = ProgramUmask(&mask) == 0;
    if (setMask)
        ours = umask(mask);
    int fd = (int)syscall(__NR_openat2, from, path, how, sizeof *how);
    int err = errno;
    if (setMask)
        (void)umask(ours);
    (void)close(from);
    return fd < 0 ? -err : fd;
}

/* open(path, flags, mode) and openat(dirFd, path, flags, mode) of the
 * program with O_CLOEXEC: opened here without it, and the descriptor
 * placed in the program's table at its lowest free number, as open would
 * (SECCOMP_ADDFD_FLAG_SEND answers the call with that number). The calls
 * without O_CLOEXEC go on as they are. 1 when the call is answered
 * already, 0 when resp is the answer. */
static int AnswerOpen(int listener, const struct seccomp_notif *n, struct seccomp_notif_resp *resp)
{
    const int isOpenat = n->data.nr == __NR_openat;
    uint32_t arg[4]; /* the registers, 32 bits each on i386 */
    for (int i = 0; i < 4; i++)
        arg[i] = (uint32_t)n->data.args[i];
    const int dirFd = isOpenat ? (int)arg[0] : AT_FDCWD;
    const uint32_t pathAddr = isOpenat ? arg[1] : arg[0];
    const int flags = (int)(isOpenat ? arg[2] : arg[1]);
    const mode_t mode = (mode_t)(isOpenat ? arg[3] : arg[2]);
    if (!(flags & O_CLOEXEC)) {
        resp->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        return 0;
    }
    char path[kPathMax];
    int err = ReadString(gProgram, pathAddr, path, sizeof path);
    if (err != 0) {
        resp->error = err;
        return 0;
    }
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (uint64_t)(unsigned)(flags & ~O_CLOEXEC);
    /* open ignores the mode without O_CREAT and the bits above 07777;
     * openat2 refuses both. */
    how.mode = (flags & (O_CREAT | __O_TMPFILE)) ? (mode & 07777) : 0;
    int fd = OpenAsProgram(dirFd, path, &how);
    if (fd < 0) {
        resp->error = fd;
        return 0;
    }
    struct seccomp_notif_addfd add;
    memset(&add, 0, sizeof add);
    add.id = n->id;
    add.flags = SECCOMP_ADDFD_FLAG_SEND;
    add.srcfd = (uint32_t)fd;
    add.newfd = 0;
    add.newfd_flags = 0; /* no O_CLOEXEC: the flag was ignored */
    int added = ioctl(listener, SECCOMP_IOCTL_NOTIF_ADDFD, &add);
    int addErr = errno;
    (void)close(fd);
    if (added >= 0) {
        gOpenedWithoutCloexec++;
        return 1;
    }
    /* ENOENT: the program is gone, or its call was interrupted. Anything
     * else (a full descriptor table, EMFILE) is the open's own failure. */
    if (addErr == ENOENT)
        return 1;
    resp->error = -addErr;
    return 0;
}

/* statfs64(path, size, buf) and fstatfs64(fd, size, buf): the call made
 * here on the same file, and its result given to the program with no mount
 * flags, as kernels before 2.6.36 fill f_flags (they do not). */
static void AnswerStatfs(const struct seccomp_notif *n, struct seccomp_notif_resp *resp)
{
    const uint32_t size = (uint32_t)n->data.args[1];
    const uint32_t bufAddr = (uint32_t)n->data.args[2];
    int fd;
    if (n->data.nr == __NR_fstatfs64) {
        fd = FetchFd((int)(uint32_t)n->data.args[0]);
    } else {
        char path[kPathMax];
        int err = ReadString(gProgram, (uint32_t)n->data.args[0], path, sizeof path);
        if (err != 0) {
            resp->error = err;
            return;
        }
        /* statfs follows a last symbolic link, as an O_PATH open does. */
        struct open_how how;
        memset(&how, 0, sizeof how);
        how.flags = O_PATH | O_CLOEXEC;
        fd = OpenAsProgram(AT_FDCWD, path, &how);
    }
    if (fd < 0) {
        resp->error = fd;
        return;
    }
    struct statfs64 st;
    memset(&st, 0, sizeof st);
    /* The kernel itself refuses any other size (EINVAL). */
    long r = syscall(__NR_fstatfs64, fd, size == sizeof st ? sizeof st : size, &st);
    int err = errno;
    (void)close(fd);
    if (r != 0) {
        resp->error = -err;
        return;
    }
    st.f_flags = 0;
    resp->error = WriteMemory(gProgram, bufAddr, &st, sizeof st);
    if (resp->error == 0)
        gStatfsWithoutFlags++;
}

/* One call of the program's, or CONTINUE for anyone else's. */
static void Answer(int listener, const struct seccomp_notif *n)
{
    struct seccomp_notif_resp resp;
    memset(&resp, 0, sizeof resp);
    resp.id = n->id;
    const int nr = n->data.nr;
    int answered = 0;
    if ((pid_t)n->pid != gProgram) {
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else if (nr > kLastOldCall) {
        if (nr < kMaxRefused)
            gRefused[nr] = 1;
        resp.error = -ENOSYS;
    } else if (nr == __NR_sendfile || nr == __NR_sendfile64) {
        gSendfileRefused++;
        resp.error = -EINVAL;
    } else if (nr == __NR_open || nr == __NR_openat) {
        answered = AnswerOpen(listener, n, &resp);
    } else if (nr == __NR_statfs64 || nr == __NR_fstatfs64) {
        AnswerStatfs(n, &resp);
    } else {
        resp.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    }
    if (answered)
        return;
    /* ENOENT: the caller was killed or its call interrupted meanwhile. */
    if (ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &resp) != 0 && errno != ENOENT)
        Fail("SECCOMP_IOCTL_NOTIF_SEND");
}

static int WriteRecord(const char *file)
{
    FILE *f = fopen(file, "we");
    if (!f)
        return -1;
    for (int nr = 0; nr < kMaxRefused; nr++) {
        if (gRefused[nr])
            fprintf(f, "refused %d\n", nr);
    }
    fprintf(f, "sendfile refused %lu\n", gSendfileRefused);
    fprintf(f, "opened without O_CLOEXEC %lu\n", gOpenedWithoutCloexec);
    fprintf(f, "statfs without mount flags %lu\n", gStatfsWithoutFlags);
    return fclose(f);
}

/* Answers calls until every process under the filter is gone (the
 * listener hangs up) and the program has been waited for. */
static int Serve(int listener)
{
    int status = -1;
    int programDone = 0;
    struct seccomp_notif n;
    for (;;) {
        struct pollfd fds[2] = {{listener, POLLIN, 0}, {gProgramFd, POLLIN, 0}};
        if (poll(fds, programDone ? 1 : 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            Fail("poll");
            return -1;
        }
        if (!programDone && (fds[1].revents & POLLIN)) {
            if (waitpid(gProgram, &status, 0) == gProgram)
                programDone = 1;
        }
        if (fds[0].revents & POLLIN) {
            memset(&n, 0, sizeof n);
            if (ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &n) == 0)
                Answer(listener, &n);
            else if (errno != EINTR && errno != ENOENT)
                Fail("SECCOMP_IOCTL_NOTIF_RECV");
        } else if ((fds[0].revents & (POLLHUP | POLLERR)) && programDone) {
            return status;
        }
    }
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: surface RECORD PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    int tell[2], go[2];
    if (pipe2(tell, O_CLOEXEC) != 0 || pipe2(go, O_CLOEXEC) != 0) {
        Fail("pipe");
        return kFailed;
    }
    gProgram = fork();
    if (gProgram < 0) {
        Fail("fork");
        return kFailed;
    }
    if (gProgram == 0) {
        (void)close(tell[0]);
        (void)close(go[1]);
        StartProgram(argv + 2, tell[1], go[0]);
    }
    (void)close(tell[1]);
    (void)close(go[0]);
    int childListener = -1, listener = -1;
    gProgramFd = (int)syscall(__NR_pidfd_open, gProgram, 0);
    if (gProgramFd < 0)
        Fail("pidfd_open");
    else if (read(tell[0], &childListener, sizeof childListener) != (ssize_t)sizeof childListener)
        fprintf(stderr, "surface: the program could not be put under the filter\n");
    else if ((listener = FetchFd(childListener)) < 0)
        fprintf(stderr, "surface: pidfd_getfd: %s\n", strerror(-listener));
    char one = 1;
    if (listener < 0 || write(go[1], &one, 1) != 1) {
        (void)kill(gProgram, SIGKILL);
        (void)waitpid(gProgram, NULL, 0);
        return kFailed;
    }
    (void)close(tell[0]);
    (void)close(go[1]);
    int status = Serve(listener);
    if (status == -1)
        return kFailed;
    if (WriteRecord(argv[1]) != 0) {
        Fail(argv[1]);
        return kFailed;
    }
    if (WIFSIGNALED(status))
        return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
