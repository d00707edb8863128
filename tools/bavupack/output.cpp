#include "output.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// What lies at a path, for the refusal.
const char *FileKind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFDIR: return "a directory";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFIFO: return "a FIFO";
    case S_IFSOCK: return "a socket";
    case S_IFLNK: return "a symbolic link";
    default: return "not a regular file";
    }
}

// The ending signals blocked while the temporary file and its name in the
// hook change together, so that a handler never misses a file or removes a
// name that is no longer the temporary one.
class EndingSignalsBlocked {
public:
    EndingSignalsBlocked()
    {
        sigset_t block;
        sigemptyset(&block);
        sigaddset(&block, SIGINT);
        sigaddset(&block, SIGTERM);
        sigaddset(&block, SIGHUP);
        (void)sigprocmask(SIG_BLOCK, &block, &old_);
    }
    ~EndingSignalsBlocked() { (void)sigprocmask(SIG_SETMASK, &old_, nullptr); }
    EndingSignalsBlocked(const EndingSignalsBlocked &) = delete;
    EndingSignalsBlocked &operator=(const EndingSignalsBlocked &) = delete;

private:
    sigset_t old_;
};

} // namespace

int CheckOutputPath(const std::string &out, bool replace, const std::vector<int> &inputFds,
                    const std::vector<std::string> &inputNames, mode_t *mode, std::string *error)
{
    *mode = 0755;
    struct stat st;
    if (lstat(out.c_str(), &st) != 0) {
        if (errno == ENOENT)
            return 0;
        *error = "cannot examine " + out + ": " + strerror(errno);
        return -1;
    }
    if (!S_ISREG(st.st_mode)) {
        *error = out + " is " + FileKind(st.st_mode) + "; create writes only a regular file";
        return -1;
    }
    for (size_t i = 0; i < inputFds.size(); i++) {
        struct stat in;
        if (fstat(inputFds[i], &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
            *error = out + " is the input " + inputNames[i] + "; create never writes over its own inputs";
            return -1;
        }
    }
    if (!replace) {
        *error = out + " exists; --replace replaces it";
        return -1;
    }
    *mode = st.st_mode & 07777;
    return 0;
}

int CreateTempBeside(const std::string &out, PendingNameHook hook, PendingFile *tmp, std::string *error)
{
    std::string pattern = out + ".XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    EndingSignalsBlocked blocked;
    int fd = mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0 || tmp->Adopt(fd, name.data()) != 0) {
        *error = "cannot create a temporary file beside " + out + ": " + strerror(errno);
        return -1;
    }
    if (hook)
        hook(tmp->Path());
    return 0;
}

int CommitOutput(PendingFile *tmp, const std::string &out, bool replace, mode_t mode, PendingNameHook hook,
                 std::string *error)
{
    // The file appears whole at out, or not at all: on disk before the
    // rename, so that a crash right after it leaves no empty launcher there.
    if (fchmod(tmp->Fd(), mode) != 0 || fsync(tmp->Fd()) != 0 || tmp->Close() != 0) {
        *error = "cannot write " + out + ": " + strerror(errno);
        return -1;
    }
    EndingSignalsBlocked blocked;
    // Whatever was judged at the start, a device, FIFO or directory that
    // took the name meanwhile is not replaced.
    struct stat st;
    int rc;
    if (lstat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        *error = out + " is " + FileKind(st.st_mode) + "; create writes only a regular file";
        rc = -1;
    } else if (replace) {
        rc = rename(tmp->Path(), out.c_str());
        if (rc != 0)
            *error = "cannot create " + out + ": " + strerror(errno);
    } else {
        rc = renameat2(AT_FDCWD, tmp->Path(), AT_FDCWD, out.c_str(), RENAME_NOREPLACE);
        if (rc != 0 && errno == EINVAL) {
            // A file system without the flag: a new link fails on any name.
            rc = link(tmp->Path(), out.c_str());
            if (rc == 0)
                (void)unlink(tmp->Path());
        }
        if (rc != 0)
            *error = errno == EEXIST ? out + " exists; --replace replaces it"
                                     : "cannot create " + out + ": " + strerror(errno);
    }
    if (rc == 0)
        tmp->Commit();
    else
        tmp->Discard();
    if (hook)
        hook(nullptr);
    return rc;
}
