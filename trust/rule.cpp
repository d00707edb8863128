// The rule of trust itself: what a trusted directory and a trusted file
// are (trust/trust.h).
#include "log/result.h"

#include "trust/trust.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fdio.h"

bool OwnedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool OthersCanWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// Whoever owns a directory can change it, and in one that others can write
// without the sticky bit anyone can rename any entry, so both would let
// another user swap what a later lookup of a name in it finds.
const char *DirDistrust(const struct stat &dir, char *why, size_t size)
{
    if (!OwnedByUs(dir)) {
        snprintf(why, size, "belongs to uid %u", static_cast<unsigned>(dir.st_uid));
        return why;
    }
    if (OthersCanWrite(dir) && (dir.st_mode & S_ISVTX) == 0)
        return "is writable by group or others and not sticky";
    return nullptr;
}

const char *FileDistrust(const struct stat &st, char *why, size_t size, unsigned flags)
{
    if (S_ISLNK(st.st_mode))
        return "is a symbolic link";
    if (!S_ISREG(st.st_mode))
        return "is not a regular file";
    if (!OwnedByUs(st)) {
        snprintf(why, size, "belongs to uid %u", static_cast<unsigned>(st.st_uid));
        return why;
    }
    // Kernels before 3.6 let anyone hard-link any file into a directory
    // they can write: there a second name may be another user's choice. In
    // a directory only trusted users could ever write, nobody else put the
    // name there, and more names elsewhere change nothing about the file.
    const nlink_t names = (flags & TRUST_OWN_SECOND_NAME) != 0 && st.st_nlink > 1 ? st.st_nlink - 1 : st.st_nlink;
    if ((flags & TRUST_DIR_OPEN) != 0 && (flags & TRUST_NAMES_JUDGED_ELSEWHERE) == 0 && names != 1)
        return "has more than one link";
    // Whoever may write it may have it open still, from the time it could.
    if (OthersCanWrite(st))
        return "is writable by group or others";
    if ((flags & TRUST_PRIVATE) != 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return "is readable by group or others";
    return nullptr;
}

const char *LinkDistrust(const struct stat &st, char *why, size_t size)
{
    if (!OwnedByUs(st)) {
        snprintf(why, size, "is a symbolic link of uid %u", static_cast<unsigned>(st.st_uid));
        return why;
    }
    if (st.st_nlink != 1)
        return "is a symbolic link of more than one name";
    return nullptr;
}

int OpenDirJudged(int at, const char *path, struct stat *st)
{
    int fd = OpenDirAt(at, path);
    if (fd < 0)
        return -1;
    if (fstat(fd, st) != 0) {
        (void)close(fd);
        return -1;
    }
    return fd;
}

