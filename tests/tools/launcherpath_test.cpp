// Where create finds the launcher image without --launcher: the places
// looked at for a packer at a given path, and the packer itself run from
// this build tree and as a copy elsewhere.
#include "tools/bavupack/launcherpath.h"

#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/fakeimage.h"
#include "support/runcapture.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using bavutest::ReadWholeFile;
using bavutest::ScratchDir;

// Writes CONTENT to PATH, creating any missing parent directories first. An ASSERT failure here
// returns from this helper only, and the calling test goes on running.
void WriteFile(const std::string &path, const std::string &content)
{
    fs::create_directories(fs::path(path).parent_path());
    FILE *f = fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path << ": " << strerror(errno);
    ASSERT_EQ(fwrite(content.data(), 1, content.size(), f), content.size());
    ASSERT_EQ(fclose(f), 0);
}

// The scratch directory with every link resolved, as /proc/self/exe would
// name a packer inside it.
std::string RealDir(const ScratchDir &scratch)
{
    return fs::canonical(scratch.Dir()).string();
}

// Only the exact lowercase names "i386" and "x86_64" count as launcher architectures. Aliases such
// as "i686" and "amd64", a case variant and the empty string are all refused.
TEST(LauncherArch, TheTwoImages)
{
    const struct {
        const char *arch;
        bool known;
    } rows[] = {
        {"i386", true}, {"x86_64", true}, {"i686", false}, {"amd64", false}, {"I386", false}, {"", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.arch);
        EXPECT_EQ(IsLauncherArch(row.arch), row.known);
    }
    EXPECT_STREQ(kDefaultLauncherArch, "i386");
}

// The rows show where the places come from. The installed place is the packer's directory's parent
// plus lib/bavupack/bavuinstall-ARCH, so /usr/bin/bavupack gives
// /usr/lib/bavupack/bavuinstall-x86_64 and /bavupack gives /lib/bavupack/bavuinstall-i386. The
// tree's image for ARCH is added second, and only when the packer sits in the tree's recorded
// packer directory.
TEST(LauncherCandidates, InstalledThenTheTreesOwn)
{
    ScratchDir scratch("launcherpath_test");
    const std::string s = RealDir(scratch);
    fs::create_directories(s + "/tree/tools/bavupack");
    fs::create_directories(s + "/pkg/usr/bin");
    // This link lets the "linked" tree record its packer directory under another name for the same
    // place. The row that uses it still expects the tree's image, so the two directories are
    // compared as the same place.
    fs::create_directory_symlink(s + "/tree", s + "/treelink");
    const LauncherBuildTree tree = {s + "/tree/tools/bavupack", s + "/tree/i386/image", s + "/tree/x86_64/image"};
    // The same tree, recorded through a link to it.
    const LauncherBuildTree linked = {s + "/treelink/tools/bavupack", s + "/tree/i386/image", s + "/tree/x86_64/image"};
    // A default tree names no packer directory, so rows that use it expect only the installed
    // place.
    const LauncherBuildTree none;
    // Empty image paths are left out of the result rather than listed as places.
    const LauncherBuildTree noImages = {s + "/tree/tools/bavupack", "", ""};

    const struct {
        const char *name;
        std::string self;
        const char *arch;
        const LauncherBuildTree *tree;
        std::vector<std::string> places;
    } rows[] = {
        {"installed packer", s + "/pkg/usr/bin/bavupack", "i386", &tree,
         {s + "/pkg/usr/lib/bavupack/bavuinstall-i386"}},
        {"installed packer, x86_64", s + "/pkg/usr/bin/bavupack", "x86_64", &none,
         {s + "/pkg/usr/lib/bavupack/bavuinstall-x86_64"}},
        {"packer in /usr/bin", "/usr/bin/bavupack", "x86_64", &none, {"/usr/lib/bavupack/bavuinstall-x86_64"}},
        {"packer in the root directory", "/bavupack", "i386", &none, {"/lib/bavupack/bavuinstall-i386"}},
        {"the tree's own packer", s + "/tree/tools/bavupack/bavupack", "i386", &tree,
         {s + "/tree/tools/lib/bavupack/bavuinstall-i386", s + "/tree/i386/image"}},
        {"the tree's own packer, x86_64", s + "/tree/tools/bavupack/bavupack", "x86_64", &tree,
         {s + "/tree/tools/lib/bavupack/bavuinstall-x86_64", s + "/tree/x86_64/image"}},
        {"the tree recorded through a link", s + "/tree/tools/bavupack/bavupack", "i386", &linked,
         {s + "/tree/tools/lib/bavupack/bavuinstall-i386", s + "/tree/i386/image"}},
        {"a tree without images", s + "/tree/tools/bavupack/bavupack", "i386", &noImages,
         {s + "/tree/tools/lib/bavupack/bavuinstall-i386"}},
        {"unknown location", "", "i386", &tree, {}},
        {"unknown architecture", s + "/tree/tools/bavupack/bavupack", "arm", &tree, {}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The vectors are compared in order, so the installed place must come before the tree's
        // image. An empty own path or an unknown architecture gives no places at all.
        EXPECT_EQ(LauncherCandidates(row.self, row.arch, *row.tree), row.places);
    }
}

// The tree here has only an i386 image, at a path unlike the installed one, so each row shows
// which of the two places wins.
TEST(FindLauncherImage, FirstRegularFile)
{
    ScratchDir scratch("launcherpath_test");
    const std::string s = RealDir(scratch);
    const std::string self = s + "/tree/tools/bavupack/bavupack";
    const std::string installed = s + "/tree/tools/lib/bavupack/bavuinstall-i386";
    const std::string built = s + "/tree/bavuinstall/bavuinstall";
    fs::create_directories(s + "/tree/tools/bavupack");
    const LauncherBuildTree tree = {s + "/tree/tools/bavupack", built, ""};

    // When nothing is found, the message names every place looked at, joined by " and ", in the
    // order they were tried.
    const std::string neither = "no i386 launcher image found; looked for " + installed + " and " + built +
                                "; name one with --launcher FILE";
    const struct {
        const char *name;
        bool installedFile;
        const char *installedOther; // "dir" or "dangling" instead of a file
        bool builtFile;
        std::string image;
        std::string error;
    } rows[] = {
        {"installed", true, nullptr, false, installed, ""},
        {"both: the installed one first", true, nullptr, true, installed, ""},
        {"only the tree's", false, nullptr, true, built, ""},
        {"a directory where the installed one goes", false, "dir", true, built, ""},
        {"a dangling link where the installed one goes", false, "dangling", true, built, ""},
        {"neither", false, nullptr, false, "", neither},
        {"a directory and no tree image", false, "dir", false, "", neither},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        // The rows share these paths, so both places are cleared before each row builds its own
        // files.
        fs::remove_all(s + "/tree/tools/lib");
        fs::remove_all(s + "/tree/bavuinstall");
        if (row.installedFile)
            WriteFile(installed, "installed image");
        if (row.installedOther && strcmp(row.installedOther, "dir") == 0)
            fs::create_directories(installed);
        // The link points at a path that never exists, so a row using it checks that a name which
        // resolves to nothing is passed over like a missing file.
        if (row.installedOther && strcmp(row.installedOther, "dangling") == 0) {
            fs::create_directories(fs::path(installed).parent_path());
            fs::create_symlink(s + "/nothing", installed);
        }
        if (row.builtFile)
            WriteFile(built, "built image");
        // The "unchanged" value shows that a failed search leaves the caller's image string
        // untouched.
        std::string image = "unchanged";
        std::string error;
        // The second argument is the error from finding the packer's own path; zero means SELF is
        // known.
        int rc = FindLauncherImage(self, 0, "i386", tree, &image, &error);
        EXPECT_EQ(rc, row.error.empty() ? 0 : -1);
        EXPECT_EQ(image, row.error.empty() ? row.image : "unchanged");
        EXPECT_EQ(error, row.error);
    }

    // A packer that cannot tell where it is looks nowhere, and says why.
    std::string image;
    std::string error;
    // An empty SELF with ENOENT yields no search at all. The message carries strerror's text for
    // that code.
    EXPECT_EQ(FindLauncherImage("", ENOENT, "x86_64", tree, &image, &error), -1);
    EXPECT_EQ(error, "no x86_64 launcher image found: the packer's own location is unknown "
                     "(/proc/self/exe: No such file or directory); name one with --launcher FILE");
}

// The file is compared by device and inode, not by string, so any links in the returned path do
// not matter. The test only needs it to name the same file as /proc/self/exe.
TEST(OwnPath, TheRunningProgram)
{
    std::string path;
    ASSERT_EQ(OwnPath(&path), 0) << strerror(errno);
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(path[0], '/');
    struct stat named, running;
    ASSERT_EQ(stat(path.c_str(), &named), 0) << path;
    ASSERT_EQ(stat("/proc/self/exe", &running), 0);
    EXPECT_EQ(named.st_dev, running.st_dev);
    EXPECT_EQ(named.st_ino, running.st_ino);
}

using bavutest::Result;

// The packer run as a program, in work, with a fixed time stamp so that two
// creates of the same inputs give the same bytes.
class PackerDefaultLauncher : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The resolved scratch directory is used, so that paths in expected messages match what
        // the packer reports about itself.
        dir_ = RealDir(scratch_);
        work_ = dir_ + "/work";
        fs::create_directories(work_);
        // A script: the same installer suits either image.
        WriteFile(work_ + "/installapp6", "#!/bin/sh\necho an installer\n");
    }

    Result Run(const std::string &program, const std::vector<std::string> &args) const
    {
        // The program path becomes argv[0], followed by the arguments. Each run also gets a fixed
        // SOURCE_DATE_EPOCH and starts in work_.
        std::vector<std::string> argv = {program};
        argv.insert(argv.end(), args.begin(), args.end());
        return bavutest::RunCapturing(argv, {"SOURCE_DATE_EPOCH=1700000000"}, work_, dir_);
    }

    // The packer of this tree copied to DIR/bin, away from the tree.
    std::string CopyPacker(const std::string &dir) const
    {
        // With the copy in DIR/bin, it is expected to look for images in DIR/lib/bavupack.
        fs::create_directories(dir + "/bin");
        fs::copy_file(BAVUPACK_PATH, dir + "/bin/bavupack");
        return dir + "/bin/bavupack";
    }

    ScratchDir scratch_{"launcherpath_test"};
    std::string dir_;
    std::string work_;
};

// Every usage error ends with this hint after its own line.
const std::string kTry = "Try 'bavupack --help' for more information.\n";

// Each usage error must exit with status 2, print nothing on stdout and create no output file. A
// trailing --launcher-arch with no word after it is reported just like an empty value.
TEST_F(PackerDefaultLauncher, UsageErrors)
{
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{"create", "-o", "out", "--launcher", "image", "--launcher-arch", "i386", "--exe6", "installapp6"},
         "bavupack: create: --launcher and --launcher-arch exclude each other\n"},
        {{"create", "-o", "out", "--launcher-arch", "i686", "--exe6", "installapp6"},
         "bavupack: create: --launcher-arch takes i386 or x86_64, not 'i686'\n"},
        {{"create", "-o", "out", "--launcher-arch", "", "--exe6", "installapp6"},
         "bavupack: create: option --launcher-arch needs a value\n"},
        {{"create", "-o", "out", "--launcher-arch", "i386", "--launcher-arch", "x86_64", "--exe6", "installapp6"},
         "bavupack: create: option --launcher-arch given twice\n"},
        {{"create", "-o", "out", "--exe6", "installapp6", "--launcher-arch"},
         "bavupack: create: option --launcher-arch needs a value\n"},
    };
    for (const auto &row : rows) {
        std::string trace;
        for (const std::string &a : row.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        Result r = Run(BAVUPACK_PATH, row.args);
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err + kTry);
        EXPECT_FALSE(fs::exists(work_ + "/out"));
    }
}

// A copy of the packer away from its tree looks only beside itself: the
// tree's images are not found through it, and an image put in place is.
TEST_F(PackerDefaultLauncher, CopyLooksBesideItself)
{
    // The copy lives at opt/bin/bavupack, away from the tree, so its only place is
    // opt/lib/bavupack/bavuinstall-ARCH.
    const std::string packer = CopyPacker(dir_ + "/opt");
    const struct {
        const char *name;
        std::vector<std::string> archArgs;
        const char *arch;
    } rows[] = {
        {"default", {}, "i386"},
        {"i386", {"--launcher-arch", "i386"}, "i386"},
        {"x86_64", {"--launcher-arch", "x86_64"}, "x86_64"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"create", "-o", "out", "--exe6", "installapp6", "--allow-missing", "exe5"};
        args.insert(args.end(), row.archArgs.begin(), row.archArgs.end());
        const std::string image = dir_ + "/opt/lib/bavupack/bavuinstall-" + row.arch;

        Result r = Run(packer, args);
        // Without an image in place, the error lists only the place beside the copy, never the
        // tree's images. Giving no --launcher-arch means i386.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("bavupack: create: no ") + row.arch + " launcher image found; looked for " +
                             image + "; name one with --launcher FILE\n" + kTry);
        EXPECT_FALSE(fs::exists(work_ + "/out"));

        const std::string imageBytes = FakeLauncherImage(300, std::string("the ") + row.arch + " image");
        WriteFile(image, imageBytes);
        r = Run(packer, args);
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        // rfind with position 0 returns 0 only when the output starts with the image's bytes.
        EXPECT_EQ(ReadWholeFile(work_ + "/out").rfind(imageBytes, 0), 0u);
        // The image and the output are removed so the next row starts from a missing image again.
        fs::remove(image);
        fs::remove(work_ + "/out");
    }

    // Started through a link from elsewhere it still looks beside the file.
    WriteFile(dir_ + "/opt/lib/bavupack/bavuinstall-i386", FakeLauncherImage(300, "the linked image"));
    // The link sits in work, but /proc/self/exe names its target, so the packer still looks under
    // opt/lib.
    fs::create_symlink(packer, dir_ + "/work/bavupack-link");
    Result r = Run(dir_ + "/work/bavupack-link", {"create", "-o", "out", "--exe6", "installapp6"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(ReadWholeFile(work_ + "/out").rfind(FakeLauncherImage(300, "the linked image"), 0), 0u);
}

// A copy installed under a long path reads its own path whole, however
// long: around the first size of readlink's buffer (256 bytes) and far
// beyond it.
TEST_F(PackerDefaultLauncher, ACopyAtALongPathLooksBesideItself)
{
    const std::string tail = "/bin/bavupack";
    for (size_t length : {size_t{255}, size_t{256}, size_t{257}, size_t{1000}}) {
        SCOPED_TRACE("a packer path of " + std::to_string(length) + " bytes");
        // Components of at most 200 bytes, so that every name fits.
        std::string dir = dir_ + "/long";
        // The directory must take up LENGTH minus the 13 bytes of "/bin/bavupack". For a length of
        // 255 that is 242 bytes.
        const size_t dirLength = length - tail.size();
        // At least one more component, a "/" and one byte, must fit after the starting directory.
        ASSERT_LT(dir.size() + 1, dirLength) << "the scratch directory's path is too long for this row";
        while (dir.size() < dirLength) {
            const size_t room = dirLength - dir.size();
            size_t n = std::min<size_t>(200, room - 1);
            // One leftover byte could not hold a component, so this one is cut by a byte to leave
            // two. For example, a room of 202 first gives n 200, which would leave 1. So n becomes
            // 199, and the last component is "/p".
            if (room - 1 - n == 1)
                n--; // the next component needs a "/" and a byte
            dir += "/" + std::string(n, 'p');
        }
        const std::string packer = CopyPacker(dir);
        // The copy's path must be exactly LENGTH bytes long, or the row would not test the size it
        // names.
        ASSERT_EQ(packer.size(), length);
        const std::string imageBytes = FakeLauncherImage(300, "the long path's image");
        WriteFile(dir + "/lib/bavupack/bavuinstall-i386", imageBytes);
        Result r = Run(packer, {"create", "-o", "out", "--exe6", "installapp6", "--allow-missing", "exe5"});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(ReadWholeFile(work_ + "/out").rfind(imageBytes, 0), 0u);
        // The long directory is removed after each row, since the next length builds a new one at
        // the same root.
        fs::remove_all(dir_ + "/long");
        fs::remove(work_ + "/out");
    }
}

// The tree's own packer takes the tree's images, and a launcher made so is
// byte for byte the one --launcher with the same image makes.
TEST_F(PackerDefaultLauncher, TheTreesImages)
{
#ifndef BAVU_IMAGE_I386
    // Without BAVU_IMAGE_I386 defined there are no images to compare against, so the test is
    // skipped.
    GTEST_SKIP() << "this build has no launcher images (a sanitized build links no static launcher)";
#else
    const struct {
        const char *name;
        std::vector<std::string> archArgs;
        const char *image;
        unsigned char elfClass;
        uint16_t machine;
    } rows[] = {
        {"default", {}, BAVU_IMAGE_I386, ELFCLASS32, EM_386},
        {"i386", {"--launcher-arch", "i386"}, BAVU_IMAGE_I386, ELFCLASS32, EM_386},
        {"x86_64", {"--launcher-arch", "x86_64"}, BAVU_IMAGE_X86_64, ELFCLASS64, EM_X86_64},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {"create", "-o", "default", "--exe6", "installapp6", "--allow-missing", "exe5"};
        args.insert(args.end(), row.archArgs.begin(), row.archArgs.end());
        Result r = Run(BAVUPACK_PATH, args);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");
        // The same image is named with --launcher, to check that the default search and an
        // explicit choice give identical output.
        r = Run(BAVUPACK_PATH, {"create", "-o", "named", "--launcher", row.image, "--exe6", "installapp6"});
        ASSERT_EQ(r.exitCode, 0) << r.err;

        const std::string image = ReadWholeFile(row.image);
        const std::string made = ReadWholeFile(work_ + "/default");
        // The image must be longer than an ELF header, so that the class and machine fields read
        // below lie inside the output.
        ASSERT_GT(image.size(), sizeof(Elf32_Ehdr));
        EXPECT_EQ(made.compare(0, image.size(), image), 0);
        // Both runs share the fixed SOURCE_DATE_EPOCH, so the two outputs can be compared byte for
        // byte.
        EXPECT_EQ(made, ReadWholeFile(work_ + "/named"));
        EXPECT_EQ(static_cast<unsigned char>(made[EI_CLASS]), row.elfClass);
        uint16_t machine = 0;
        // e_machine sits at the same offset in 32-bit and 64-bit ELF headers, so the Elf32 offset
        // serves both rows. memcpy reads the field without an unaligned access.
        memcpy(&machine, made.data() + offsetof(Elf32_Ehdr, e_machine), sizeof machine);
        EXPECT_EQ(machine, row.machine);
        // Both outputs are removed so that the next row's creates start from an empty work
        // directory.
        fs::remove(work_ + "/default");
        fs::remove(work_ + "/named");
    }
#endif
}

} // namespace
