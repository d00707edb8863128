/* The installer the booted-kernel test packs: a static i386 program that
 * reports, on standard output and in /var/log/installer.report, how it was
 * started and what it finds at the libraries' link paths. It cannot load
 * the libraries (a static program has no dynamic loader), so it reads their
 * ELF headers instead: an i386 shared object behind each link is what the
 * launcher was to install. It also names the descriptors it was started
 * with: the launcher's streams, and nothing the launcher had open. */
#include <dirent.h>
#include <elf.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char *const kLinks[] = {"/usr/lib/libpng.so.3", "/usr/lib/libqt-mt.so.3"};

static const char *Kind(const char *path)
{
    Elf32_Ehdr eh;
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "missing";
    ssize_t n = read(fd, &eh, sizeof eh);
    close(fd);
    if (n != (ssize_t)sizeof eh || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0)
        return "not ELF";
    if (eh.e_ident[EI_CLASS] != ELFCLASS32 || eh.e_machine != EM_386)
        return "ELF of another machine";
    return eh.e_type == ET_DYN ? "i386 shared object" : "i386 ELF, not a shared object";
}

static char gFds[512] = "fds";

/* The open descriptors in order, but for the one that reads the list; read
 * before this program opens anything of its own. */
static void ListFds(void)
{
    DIR *d = opendir("/proc/self/fd");
    if (!d) {
        (void)snprintf(gFds, sizeof gFds, "fds (no /proc/self/fd)");
        return;
    }
    int seen[64];
    size_t count = 0;
    struct dirent *e;
    while ((e = readdir(d)) != NULL) {
        if (e->d_name[0] == '.' || atoi(e->d_name) == dirfd(d))
            continue;
        if (count == sizeof seen / sizeof seen[0])
            break;
        seen[count++] = atoi(e->d_name);
    }
    closedir(d);
    for (size_t i = 0; i < count; i++) {
        for (size_t j = i + 1; j < count; j++) {
            if (seen[j] < seen[i]) {
                int t = seen[i];
                seen[i] = seen[j];
                seen[j] = t;
            }
        }
    }
    for (size_t i = 0; i < count; i++) {
        size_t used = strlen(gFds);
        int r = snprintf(gFds + used, sizeof gFds - used, " %d", seen[i]);
        if (r < 0 || (size_t)r >= sizeof gFds - used)
            break;
    }
}

static void Report(FILE *out, int argc, char **argv)
{
    char cwd[4096];
    fprintf(out, "argv0 %s\n", argv[0]);
    fprintf(out, "arguments %d\n", argc - 1);
    fprintf(out, "cwd %s\n", getcwd(cwd, sizeof cwd) ? cwd : "?");
    fprintf(out, "uid %d\n", (int)getuid());
    fprintf(out, "%s\n", gFds);
    for (size_t i = 0; i < sizeof kLinks / sizeof kLinks[0]; i++) {
        char target[4096];
        ssize_t n = readlink(kLinks[i], target, sizeof target - 1);
        target[n < 0 ? 0 : n] = '\0';
        fprintf(out, "%s -> %s: %s\n", kLinks[i], n < 0 ? "(no link)" : target, Kind(kLinks[i]));
    }
}

int main(int argc, char **argv)
{
    ListFds();
    FILE *log = fopen("/var/log/installer.report", "a");
    Report(stdout, argc, argv);
    if (log) {
        Report(log, argc, argv);
        fclose(log);
    }
    return 0;
}
