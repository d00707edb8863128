/*
 * Holds a new file's descriptor and name until Commit. Otherwise it closes and unlinks both; Adopt
 * first discards whatever it held.
 */
#include "log/result.h"

#include "common/pendingfile.h"

#include <cerrno>
#include <unistd.h>

#include "common/strbuf.h"

int PendingFile::Adopt(int fd, const char *path)
{
    Discard();
    fd_.Reset(fd);
    if (BoundedCopy(path_, sizeof path_, path) != 0) {
        fd_.Reset();
        (void)unlink(path);
        errno = ENAMETOOLONG;
        return -1;
    }
    return 0;
}

void PendingFile::Commit()
{
    fd_.Reset();
    path_[0] = '\0';
}

void PendingFile::Discard()
{
    // unlink can change errno; the caller reports the error that led here.
    const int saved = errno;
    fd_.Reset();
    if (path_[0] != '\0')
        (void)unlink(path_);
    path_[0] = '\0';
    errno = saved;
}
