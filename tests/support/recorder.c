/* A recording stand-in for outside programs (xmessage, an installer): it
 * appends its argv[0], arguments, working directory, environment, the
 * names in /tmp, the mode of the file argv[0] names, how long the
 * installation log and its own standard output were at the call, the
 * descriptors it was started with and the signals it was started ignoring
 * to /var/log/<basename>.calls, each value length-prefixed so that any byte,
 * a line break included, reads back exactly. It exits with the number in
 * /etc/<basename>.exit when that file exists, else 0.
 * Built static and native, so that it runs inside any throwaway root. */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

extern char **environ;

static void put(FILE *f, const char *tag, const char *value)
{
    fprintf(f, "%s %zu\n", tag, strlen(value));
    fwrite(value, 1, strlen(value), f);
    fputc('\n', f);
}

static void put_run_dir(FILE *f, const char *name)
{
    char dir[512];
    snprintf(dir, sizeof dir, "/tmp/%s", name);
    DIR *d = opendir(dir);
    if (!d)
        return;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        char entry[1024];
        snprintf(entry, sizeof entry, "%s/%s", name, e->d_name);
        put(f, "tmp", entry);
    }
    closedir(d);
}

/* The descriptors open at the start, in order ("0 1 2"), and the signals
 * whose disposition is SIG_IGN ("" when none), told before anything of
 * its own is opened: what the caller let it inherit. Probed with fcntl,
 * so that no /proc is needed. */
static char started_fds[1024];
static char ignored_signals[256];

static void append_number(char *buf, size_t size, int n)
{
    size_t used = strlen(buf);
    if (used < size)
        snprintf(buf + used, size - used, used == 0 ? "%d" : " %d", n);
}

static void note_start(void)
{
    for (int fd = 0; fd < 1024; fd++) {
        if (fcntl(fd, F_GETFD) != -1)
            append_number(started_fds, sizeof started_fds, fd);
    }
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction sa;
        if (sigaction(sig, NULL, &sa) == 0 && sa.sa_handler == SIG_IGN)
            append_number(ignored_signals, sizeof ignored_signals, sig);
    }
}

int main(int argc, char **argv)
{
    note_start();
    const char *name = argc > 0 && argv[0] ? argv[0] : "recorder";
    const char *slash = strrchr(name, '/');
    if (slash)
        name = slash + 1;

    char path[512];
    if (snprintf(path, sizeof path, "/var/log/%s.calls", name) >= (int)sizeof path)
        return 99;
    FILE *f = fopen(path, "a");
    if (!f)
        return 98;
    fputs("call\n", f);
    put(f, "argv0", argc > 0 && argv[0] ? argv[0] : "");
    for (int i = 1; i < argc; i++)
        put(f, "arg", argv[i]);
    char cwd[4096];
    put(f, "cwd", getcwd(cwd, sizeof cwd) ? cwd : "");
    /* What the host's /tmp held at the call, so that a test can tell what
     * had been extracted by then. */
    DIR *tmp = opendir("/tmp");
    if (tmp) {
        struct dirent *e;
        while ((e = readdir(tmp)) != NULL) {
            if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
                continue;
            put(f, "tmp", e->d_name);
            /* The launcher's run directory, one level down: what it has
             * extracted lies in there. */
            if (strncmp(e->d_name, "bavuinstall.", 12) == 0)
                put_run_dir(f, e->d_name);
        }
        closedir(tmp);
    }
    /* The log's length and that of standard output (a file in the tests)
     * place the call in one timeline with what the caller logged and
     * printed before it; -1 when there is no such file. */
    struct stat st;
    char num[32];
    snprintf(num, sizeof num, "%lld",
             stat("/usr/bin/quarvelion/qrvlog", &st) == 0 ? (long long)st.st_size : -1LL);
    put(f, "logsize", num);
    snprintf(num, sizeof num, "%lld", fstat(1, &st) == 0 && S_ISREG(st.st_mode) ? (long long)st.st_size : -1LL);
    put(f, "outsize", num);
    /* Whether it was made executable, and for whom. */
    snprintf(num, sizeof num, "%o",
             argc > 0 && argv[0] && strchr(argv[0], '/') && stat(argv[0], &st) == 0 ? (unsigned)(st.st_mode & 07777)
                                                                                      : 0u);
    put(f, "mode", num);
    put(f, "fds", started_fds);
    put(f, "ignored", ignored_signals);
    for (char **e = environ; e && *e; e++)
        put(f, "env", *e);
    fputs("end\n", f);
    if (fclose(f) != 0)
        return 97;

    int status = 0;
    if (snprintf(path, sizeof path, "/etc/%s.exit", name) < (int)sizeof path) {
        FILE *e = fopen(path, "r");
        if (e) {
            if (fscanf(e, "%d", &status) != 1)
                status = 0;
            fclose(e);
        }
    }
    return status;
}
