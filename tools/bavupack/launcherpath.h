// Where create finds a launcher image when it is given no --launcher: the
// images installed beside the packer (BIN/../lib/bavupack/bavuinstall-ARCH,
// found from the packer's own location, so a package unpacked anywhere
// works), and, for the packer of a build tree, that tree's own images.
#pragma once

#include <string>
#include <vector>

// The architecture create takes when it is given neither --launcher nor
// --launcher-arch: the launcher's hosts are 32-bit.
extern const char kDefaultLauncherArch[];

// Whether arch names a launcher image the packer ships: "i386" or "x86_64".
bool IsLauncherArch(const std::string &arch);

// The images of one build tree, and the directory its packer is built in.
// Empty fields: no build tree (an installed packer, or a build without the
// static launchers).
struct LauncherBuildTree {
    std::string packerDir;
    std::string i386Image;
    std::string x86_64Image;
};

// The tree this packer was built in, as the build recorded it.
LauncherBuildTree ThisBuildTree();

// The packer's own path as the kernel names it (/proc/self/exe): 0, or -1
// with errno set.
int OwnPath(std::string *path);

// The places an image of arch is looked for, in order, for a packer at
// selfPath (empty when its location is unknown): the installed one first,
// then, when the packer is the build tree's own, the tree's image.
std::vector<std::string> LauncherCandidates(const std::string &selfPath, const std::string &arch,
                                            const LauncherBuildTree &tree);

// The first of LauncherCandidates that is a regular file, into *image: 0.
// -1 when none is, with *error naming every place looked at; selfError is
// the errno of OwnPath when selfPath is empty.
int FindLauncherImage(const std::string &selfPath, int selfError, const std::string &arch,
                      const LauncherBuildTree &tree, std::string *image, std::string *error);
