#include "launcherpath.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

// The build passes its tree's paths only where it builds the launchers.
#ifndef BAVUPACK_BUILD_DIR
#define BAVUPACK_BUILD_DIR ""
#endif
#ifndef BAVUPACK_BUILD_IMAGE_I386
#define BAVUPACK_BUILD_IMAGE_I386 ""
#endif
#ifndef BAVUPACK_BUILD_IMAGE_X86_64
#define BAVUPACK_BUILD_IMAGE_X86_64 ""
#endif

const char kDefaultLauncherArch[] = "i386";

namespace {

const char *const kLauncherArchs[] = {"i386", "x86_64", nullptr};

// Everything before the last "/", or "/" for a name in the root; "" for a
// path without one.
std::string DirectoryOf(const std::string &path)
{
    size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return "";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

// The same directory, however each path spells it: the build may have been
// configured through a symbolic link that /proc/self/exe resolves.
bool SameDirectory(const std::string &a, const std::string &b)
{
    struct stat sa, sb;
    if (a.empty() || b.empty() || stat(a.c_str(), &sa) != 0 || stat(b.c_str(), &sb) != 0)
        return false;
    return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

bool IsRegularFile(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

} // namespace

bool IsLauncherArch(const std::string &arch)
{
    for (const char *const *a = kLauncherArchs; *a; a++) {
        if (arch == *a)
            return true;
    }
    return false;
}

LauncherBuildTree ThisBuildTree()
{
    return {BAVUPACK_BUILD_DIR, BAVUPACK_BUILD_IMAGE_I386, BAVUPACK_BUILD_IMAGE_X86_64};
}

int OwnPath(std::string *path)
{
    // readlink says nothing of truncation but a full buffer, so the buffer
    // grows until the name fits with room to spare.
    for (size_t size = 256; size <= 65536; size *= 2) {
        std::string buf(size, '\0');
        ssize_t n = readlink("/proc/self/exe", buf.data(), size);
        if (n < 0)
            return -1;
        if (static_cast<size_t>(n) < size) {
            buf.resize(static_cast<size_t>(n));
            *path = buf;
            return 0;
        }
    }
    errno = ENAMETOOLONG;
    return -1;
}

std::vector<std::string> LauncherCandidates(const std::string &selfPath, const std::string &arch,
                                            const LauncherBuildTree &tree)
{
    std::vector<std::string> places;
    const std::string binDir = DirectoryOf(selfPath);
    if (binDir.empty() || !IsLauncherArch(arch))
        return places;
    // /proc/self/exe names the file with every link resolved, so the parent
    // of its directory is what ".." would find.
    std::string prefix = DirectoryOf(binDir);
    if (prefix == "/")
        prefix.clear();
    places.push_back(prefix + "/lib/bavupack/bavuinstall-" + arch);

    // Only the tree's own packer looks into the tree: an installed copy of
    // the same build must not pick up whatever image lies at those paths.
    const std::string &image = arch == "i386" ? tree.i386Image : tree.x86_64Image;
    if (!image.empty() && SameDirectory(binDir, tree.packerDir))
        places.push_back(image);
    return places;
}

int FindLauncherImage(const std::string &selfPath, int selfError, const std::string &arch,
                      const LauncherBuildTree &tree, std::string *image, std::string *error)
{
    const std::vector<std::string> places = LauncherCandidates(selfPath, arch, tree);
    for (const std::string &place : places) {
        if (IsRegularFile(place)) {
            *image = place;
            return 0;
        }
    }
    *error = "no " + arch + " launcher image found";
    if (places.empty()) {
        *error += std::string(": the packer's own location is unknown (/proc/self/exe: ") + strerror(selfError) + ")";
    } else {
        *error += "; looked for ";
        for (size_t i = 0; i < places.size(); i++)
            *error += (i == 0 ? "" : " and ") + places[i];
    }
    *error += "; name one with --launcher FILE";
    return -1;
}
