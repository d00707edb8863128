#include "support/scratch.h"

#include <ftw.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace bavutest {

namespace {

int OpenDirForRemoval(const char *path, const struct stat *st, int type, struct FTW *)
{
    if (type == FTW_D)
        (void)chmod(path, (st->st_mode & 07777) | S_IRWXU);
    return 0;
}

int RemoveEntry(const char *path, const struct stat *, int, struct FTW *)
{
    (void)remove(path);
    return 0;
}

} // namespace

void RemoveTree(const std::string &dir)
{
    // FTW_MOUNT: never walk into anything mounted below, should a mount of a
    // child ever outlive it.
    (void)nftw(dir.c_str(), OpenDirForRemoval, 32, FTW_PHYS | FTW_MOUNT);
    (void)nftw(dir.c_str(), RemoveEntry, 32, FTW_DEPTH | FTW_PHYS | FTW_MOUNT);
}

ScratchDir::ScratchDir(const std::string &prefix)
{
    const char *t = getenv("TMPDIR");
    std::string tmpl = std::string(t && *t ? t : "/tmp") + "/" + prefix + ".XXXXXX";
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        // Tests build their trees at Dir() + an absolute host path, as root:
        // going on with an empty Dir() would write onto the real host.
        fprintf(stderr, "mkdtemp %s: %s; stopping the test program\n", tmpl.c_str(), strerror(errno));
        abort();
    }
    dir_ = buf.data();
}

ScratchDir::~ScratchDir()
{
    if (!dir_.empty())
        RemoveTree(dir_);
}

std::string ReadWholeFile(const std::string &path, const std::string &ifMissing)
{
    FILE *f = fopen(path.c_str(), "rbe");
    if (!f)
        return ifMissing;
    std::string s;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        s.append(buf, n);
    fclose(f);
    return s;
}

std::vector<std::string> SplitLines(const std::string &text)
{
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        size_t end = nl == std::string::npos ? text.size() : nl + 1;
        lines.push_back(text.substr(at, end - at));
        at = end;
    }
    return lines;
}

std::string PatternData(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    for (size_t i = 0; i < size; i++)
        s[i] = static_cast<char>((seed + i * 13 + (i >> 9)) & 0xff);
    return s;
}

} // namespace bavutest
