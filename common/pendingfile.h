// A file being made that must appear whole or not at all: an extracted
// entry, a library copied beside its destination, a packed launcher. Until
// Commit() the guard owns both the descriptor and the name, and every way
// out of the maker closes the one and removes the other.
#pragma once

#include <climits>

#include "common/uniquefd.h"

class PendingFile {
public:
    PendingFile() = default;
    ~PendingFile() { Discard(); }
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;

    // Takes over fd, a file just created at path. 0, or -1 (errno
    // ENAMETOOLONG) when path does not fit: fd is then closed and path
    // removed at once, so the caller never holds a file nobody will remove.
    int Adopt(int fd, const char *path);

    int Fd() const { return fd_.Get(); }
    const char *Path() const { return path_; }
    bool Pending() const { return path_[0] != '\0'; }

    // Closes the descriptor now, so that a failed close (NFS reports write
    // errors only there) is seen: 0, or -1 with errno set. The name stays
    // pending.
    int Close() { return fd_.Close(); }
    // The same through closeFd, which is handed the descriptor and owns it
    // from then on, whatever it returns.
    int Close(int (*closeFd)(int)) { return closeFd(fd_.Release()); }

    // The file is complete (and renamed into place, where it was made
    // under another name): the guard lets go of it.
    void Commit();

    // Closes and removes it; errno is left as it was, for the caller's
    // report.
    void Discard();

private:
    UniqueFd fd_;
    char path_[PATH_MAX] = "";
};
