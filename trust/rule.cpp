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
#include "common/strbuf.h"

bool OwnedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }

bool OthersCanWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

namespace {

// A judgement makes no system call: errno stays as it was, and the reason
// carries none. What was judged is the caller's to name (why->where stays
// as the caller left it). When the entry is another user's, their uid
// follows the text.
int Distrusted(Reason *why, const char *text, const struct stat *owner = nullptr)
{
    if (why) {
        if (owner)
            (void)snprintf(why->text, sizeof why->text, "%s uid %u", text, static_cast<unsigned>(owner->st_uid));
        else
            (void)BoundedCopy(why->text, sizeof why->text, text);
        why->err = 0;
    }
    return -1;
}

} // namespace

// Whoever owns a directory can change it, and in one that others can write
// without the sticky bit anyone can rename any entry, so both would let
// another user swap what a later lookup of a name in it finds.
int DirDistrust(const struct stat &dir, Reason *why)
{
    if (!OwnedByUs(dir))
        return Distrusted(why, "belongs to", &dir);
    if (OthersCanWrite(dir) && (dir.st_mode & S_ISVTX) == 0)
        return Distrusted(why, "is writable by group or others and not sticky");
    return 0;
}

int FileDistrust(const struct stat &st, Reason *why, unsigned flags)
{
    if (S_ISLNK(st.st_mode))
        return Distrusted(why, "is a symbolic link");
    if (!S_ISREG(st.st_mode))
        return Distrusted(why, "is not a regular file");
    if (!OwnedByUs(st))
        return Distrusted(why, "belongs to", &st);
    // Kernels before 3.6 let anyone hard-link any file into a directory
    // they can write: there a second name may be another user's choice. In
    // a directory only trusted users could ever write, nobody else put the
    // name there, and more names elsewhere change nothing about the file.
    const nlink_t names = (flags & TRUST_OWN_SECOND_NAME) != 0 && st.st_nlink > 1 ? st.st_nlink - 1 : st.st_nlink;
    if ((flags & TRUST_DIR_OPEN) != 0 && (flags & TRUST_NAMES_JUDGED_ELSEWHERE) == 0 && names != 1)
        return Distrusted(why, "has more than one link");
    // Whoever may write it may have it open still, from the time it could.
    if (OthersCanWrite(st))
        return Distrusted(why, "is writable by group or others");
    if ((flags & TRUST_PRIVATE) != 0 && (st.st_mode & (S_IRGRP | S_IROTH)) != 0)
        return Distrusted(why, "is readable by group or others");
    return 0;
}

int LinkDistrust(const struct stat &st, Reason *why)
{
    if (!OwnedByUs(st))
        return Distrusted(why, "is a symbolic link of", &st);
    if (st.st_nlink != 1)
        return Distrusted(why, "is a symbolic link of more than one name");
    return 0;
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

