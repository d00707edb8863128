// The Debian package as its users get it: its control fields and files,
// lintian's and mandoc's verdicts, and the packer it carries, unpacked into
// a scratch directory with dpkg-deb -x (never installed), packing and
// verifying launchers with the images beside it. The package is built by
// the PackageBuild test before these run.
#include <elf.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/runcapture.h"
#include "support/scratch.h"

namespace {

namespace fs = std::filesystem;

using bavutest::ReadWholeFile;
using bavutest::ScratchDir;

using bavutest::Result;

std::vector<std::string> Lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class PackageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir_ = fs::canonical(scratch_.Dir()).string();
        root_ = dir_ + "/root";
        ASSERT_TRUE(fs::exists(PACKAGE_FILE)) << PACKAGE_FILE;
    }

    // argv[0] is looked up in PATH by the child; the environment is only
    // env, with a fixed PATH, and the scratch directory for HOME and TMPDIR
    // so that no tool leaves anything in /tmp or a home directory.
    Result Run(const std::vector<std::string> &args, const std::string &cwd = "",
               const std::vector<std::string> &env = {}) const
    {
        std::vector<std::string> envText = {"PATH=/usr/bin:/bin:/usr/sbin:/sbin", "HOME=" + dir_,
                                            "TMPDIR=" + dir_, "LC_ALL=C.UTF-8"};
        envText.insert(envText.end(), env.begin(), env.end());
        return bavutest::RunCapturing(args, envText, cwd.empty() ? dir_ : cwd, dir_, true);
    }

    // The package's files under root_, as dpkg would install them.
    void Unpack()
    {
        Result r = Run({"dpkg-deb", "-x", PACKAGE_FILE, root_});
        ASSERT_EQ(r.exitCode, 0) << r.err;
    }

    std::string Field(const std::string &name) const
    {
        Result r = Run({"dpkg-deb", "-f", PACKAGE_FILE, name});
        EXPECT_EQ(r.exitCode, 0) << r.err;
        return r.out.empty() ? "" : r.out.substr(0, r.out.size() - 1);
    }

    std::string Gunzip(const std::string &path) const
    {
        Result r = Run({"gzip", "-d", "-c", path});
        EXPECT_EQ(r.exitCode, 0) << path << ": " << r.err;
        return r.out;
    }

    ScratchDir scratch_{"package_test"};
    std::string dir_;
    std::string root_;
};

TEST_F(PackageTest, ControlFields)
{
    const struct {
        const char *field;
        std::string value;
    } rows[] = {
        {"Package", "bavupack"},
        {"Version", PACKAGE_VERSION},
        {"Architecture", "amd64"},
        {"Section", "devel"},
        {"Priority", "optional"},
        {"Maintainer", "bavuinstall developers <bavuinstall@example.org>"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.field);
        EXPECT_EQ(Field(row.field), row.value);
    }
    EXPECT_EQ(fs::path(PACKAGE_FILE).filename(), std::string("bavupack_") + PACKAGE_VERSION + "_amd64.deb");

    // dpkg-shlibdeps worked the dependencies out: each library of the
    // packer's, with the lowest version its symbols need.
    std::set<std::string> names;
    std::string depends = Field("Depends");
    for (size_t start = 0; start < depends.size();) {
        size_t end = depends.find(", ", start);
        std::string dep = depends.substr(start, end == std::string::npos ? std::string::npos : end - start);
        SCOPED_TRACE(dep);
        std::smatch m;
        ASSERT_TRUE(std::regex_match(dep, m, std::regex(R"(([a-z0-9.+-]+) \(>= [0-9][0-9a-z.+~:-]*\))")));
        names.insert(m[1]);
        start = end == std::string::npos ? depends.size() : end + 2;
    }
    EXPECT_EQ(names, (std::set<std::string>{"libarchive13", "libc6", "libgcc-s1", "libstdc++6"})) << depends;

    std::vector<std::string> description = Lines(Field("Description"));
    ASSERT_GE(description.size(), 3u);
    EXPECT_EQ(description[0], "packer of the bavuinstall self-extracting launcher");
    EXPECT_EQ(description[1].rfind(" bavupack builds bavuinstall launchers", 0), 0u) << description[1];
}

// Every file and directory, with its mode and owner: the images are data
// for the packer, not programs of this machine.
TEST_F(PackageTest, Contents)
{
    Result r = Run({"dpkg-deb", "-c", PACKAGE_FILE});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> entries;
    for (const std::string &line : Lines(r.out)) {
        std::istringstream fields(line);
        std::string mode, owner, size, date, time, path;
        fields >> mode >> owner >> size >> date >> time >> path;
        entries.push_back(mode + " " + owner + " " + path);
    }
    const std::vector<std::string> expected = {
        "drwxr-xr-x root/root ./usr/",
        "drwxr-xr-x root/root ./usr/bin/",
        "-rwxr-xr-x root/root ./usr/bin/bavupack",
        "drwxr-xr-x root/root ./usr/lib/",
        "drwxr-xr-x root/root ./usr/lib/bavupack/",
        "-rw-r--r-- root/root ./usr/lib/bavupack/bavuinstall-i386",
        "-rw-r--r-- root/root ./usr/lib/bavupack/bavuinstall-x86_64",
        "drwxr-xr-x root/root ./usr/share/",
        "drwxr-xr-x root/root ./usr/share/doc/",
        "drwxr-xr-x root/root ./usr/share/doc/bavupack/",
        "-rw-r--r-- root/root ./usr/share/doc/bavupack/README.md.gz",
        "-rw-r--r-- root/root ./usr/share/doc/bavupack/changelog.gz",
        "-rw-r--r-- root/root ./usr/share/doc/bavupack/copyright",
        "drwxr-xr-x root/root ./usr/share/doc/bavupack/examples/",
        "drwxr-xr-x root/root ./usr/share/doc/bavupack/examples/ansible/",
        "-rw-r--r-- root/root ./usr/share/doc/bavupack/examples/ansible/ansible.cfg",
        "-rw-r--r-- root/root ./usr/share/doc/bavupack/examples/ansible/prepare-hosts.yml",
        "drwxr-xr-x root/root ./usr/share/lintian/",
        "drwxr-xr-x root/root ./usr/share/lintian/overrides/",
        "-rw-r--r-- root/root ./usr/share/lintian/overrides/bavupack",
        "drwxr-xr-x root/root ./usr/share/man/",
        "drwxr-xr-x root/root ./usr/share/man/man1/",
        "-rw-r--r-- root/root ./usr/share/man/man1/bavupack.1.gz",
        "drwxr-xr-x root/root ./usr/share/man/man8/",
        "-rw-r--r-- root/root ./usr/share/man/man8/bavuinstall.8.gz",
    };
    EXPECT_EQ(entries, expected);
}

// The compressed files are the sources, compressed as Debian wants them:
// gzip -9, no name, no time; the images are the build's, byte for byte, so
// the package ships what the launcher tests ran.
TEST_F(PackageTest, FilesAreTheSources)
{
    Unpack();
    const struct {
        std::string packaged;
        std::string source;
        bool gzipped;
    } rows[] = {
        {"usr/share/man/man1/bavupack.1.gz", SOURCE_DIR "/man/bavupack.1", true},
        {"usr/share/man/man8/bavuinstall.8.gz", SOURCE_DIR "/man/bavuinstall.8", true},
        {"usr/share/doc/bavupack/README.md.gz", SOURCE_DIR "/README.md", true},
        {"usr/share/doc/bavupack/changelog.gz", SOURCE_DIR "/packaging/changelog", true},
        {"usr/share/doc/bavupack/copyright", SOURCE_DIR "/packaging/copyright", false},
        {"usr/share/doc/bavupack/examples/ansible/prepare-hosts.yml", SOURCE_DIR "/examples/ansible/prepare-hosts.yml",
         false},
        {"usr/share/doc/bavupack/examples/ansible/ansible.cfg", SOURCE_DIR "/examples/ansible/ansible.cfg", false},
        {"usr/share/lintian/overrides/bavupack", SOURCE_DIR "/packaging/lintian-overrides", false},
        {"usr/lib/bavupack/bavuinstall-i386", BAVU_IMAGE_I386, false},
        {"usr/lib/bavupack/bavuinstall-x86_64", BAVU_IMAGE_X86_64, false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.packaged);
        const std::string path = root_ + "/" + row.packaged;
        const std::string source = ReadWholeFile(row.source, "(missing)");
        ASSERT_NE(source, "(missing)") << row.source;
        if (!row.gzipped) {
            EXPECT_TRUE(ReadWholeFile(path) == source);
            continue;
        }
        const std::string gz = ReadWholeFile(path);
        ASSERT_GE(gz.size(), 10u);
        EXPECT_EQ(gz.substr(0, 3), std::string("\x1f\x8b\x08", 3));
        EXPECT_EQ(gz[3] & 0x08, 0) << "a file name is stored";
        EXPECT_EQ(gz.substr(4, 4), std::string(4, '\0')) << "a time is stored";
        EXPECT_EQ(gz[8], 2) << "not compressed with -9";
        EXPECT_TRUE(Gunzip(path) == source);
    }
}

// No error and no warning; the only overrides are the two static images.
TEST_F(PackageTest, Lintian)
{
    Result r = Run({"lintian", PACKAGE_FILE});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "");

    // Shown, the overridden tags would count for the exit status again.
    r = Run({"lintian", "--show-overrides", "--fail-on", "none", "--tag-display-limit", "0", PACKAGE_FILE});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::vector<std::string> tags;
    for (const std::string &line : Lines(r.out)) {
        if (line.rfind("N: ", 0) != 0)
            tags.push_back(line);
    }
    EXPECT_EQ(tags, (std::vector<std::string>{
                        "O: bavupack: statically-linked-binary [usr/lib/bavupack/bavuinstall-i386]",
                        "O: bavupack: statically-linked-binary [usr/lib/bavupack/bavuinstall-x86_64]",
                    }));
}

// mandoc -Tlint, at its strictest level, from the pages' own directory
// (where it finds the pages they name of each other): no message on the
// pages. On standard error it may only note, for a page the host has,
// that the host keeps no mandoc.db index (Debian's man-db needs none).
TEST_F(PackageTest, ManualPagesLint)
{
    const std::regex noIndex(
        R"(mandoc: outdated mandoc\.db lacks ([a-z0-9_+.-]+)\(([1-9])\) entry, run makewhatis /usr/share/man)");
    for (const char *page : {"bavupack.1", "bavuinstall.8"}) {
        SCOPED_TRACE(page);
        Result r = Run({"mandoc", "-Tlint", "-W", "style", page}, SOURCE_DIR "/man");
        EXPECT_EQ(r.exitCode, 0) << r.out;
        EXPECT_EQ(r.out, "");
        for (const std::string &line : Lines(r.err)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, noIndex)) << line;
            const std::string hostPage =
                "/usr/share/man/man" + m[2].str() + "/" + m[1].str() + "." + m[2].str() + ".gz";
            EXPECT_TRUE(fs::exists(hostPage)) << hostPage;
        }
    }
}

// bavupack(1) tells of every option --help names, and bavuinstall(8) of
// every exit status and file the launcher has.
TEST_F(PackageTest, ManualPagesCover)
{
    Result help = Run({BAVUPACK_PATH, "--help"});
    ASSERT_EQ(help.exitCode, 0);
    std::set<std::string> options;
    const std::regex option(R"((^|[\s\[|])(--?[a-z][a-z0-9_-]*))");
    std::string usage = help.out.substr(0, help.out.find("\n\n"));
    for (std::sregex_iterator it(usage.begin(), usage.end(), option), end; it != end; ++it)
        options.insert((*it)[2]);
    EXPECT_EQ(options, (std::set<std::string>{"--allow-missing", "--entry", "--exe5", "--exe6", "--help", "--json",
                                              "--launcher", "--launcher-arch", "--libs5", "--libs6", "--log",
                                              "--no-digest", "--replace", "--version", "-o"}));

    Result page = Run({"mandoc", "-Tascii", "-O", "width=200", "man/bavupack.1"}, SOURCE_DIR);
    ASSERT_EQ(page.exitCode, 0) << page.err;
    std::string plain;
    for (size_t i = 0; i < page.out.size(); i++) {
        // Bold and underlined text come as "c\bc" and "_\bc".
        if (i + 1 < page.out.size() && page.out[i + 1] == '\b') {
            i++;
            continue;
        }
        plain += page.out[i];
    }
    for (const std::string &o : options) {
        SCOPED_TRACE(o);
        // The option as a word of its own, not the start of a longer one.
        EXPECT_TRUE(std::regex_search(plain, std::regex("(^|[ \\[|])" + o + "([ \n,\\]]|$)"))) << plain;
    }
    for (const char *section : {"EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SECURITY CONSIDERATIONS",
                                "     0", "     1", "     2", "sha256_computed", "digest_error", "verdict",
                                "format_version", "type_number", "elf_class", "shipped", "origin"}) {
        SCOPED_TRACE(section);
        EXPECT_NE(plain.find(section), std::string::npos);
    }
}

const char kImageI386[] = "usr/lib/bavupack/bavuinstall-i386";
const char kImageX86_64[] = "usr/lib/bavupack/bavuinstall-x86_64";

// The unpacked bavupack, with no --launcher, packs with the i386 image
// beside it and verifies the result; --launcher-arch x86_64 takes the other
// and packs the demo's entries, which are x86-64 programs and libraries
// (the i386 image gets script installers, which suit any machine, and no
// library archives). The launcher is the one --launcher with the same image
// would make.
TEST_F(PackageTest, UnpackedPackerCreatesAndVerifies)
{
    Unpack();
    const std::string packer = root_ + "/usr/bin/bavupack";
    const std::vector<std::string> demoEntries = {
        "--libs5", DEMO_DIR "/bavulibs.tar.gz", "--libs6", DEMO_DIR "/bavulibs6.tar.gz",
        "--exe5",  DEMO_DIR "/installapp",      "--exe6",  DEMO_DIR "/installapp6",
    };
    {
        FILE *f = fopen((dir_ + "/setup.sh").c_str(), "we");
        ASSERT_NE(f, nullptr);
        ASSERT_GT(fputs("#!/bin/sh\necho installed\n", f), 0);
        ASSERT_EQ(fclose(f), 0);
    }
    const std::vector<std::string> scriptEntries = {"--exe5", dir_ + "/setup.sh", "--entry",
                                                    "exe6=" + dir_ + "/setup.sh:setup6.sh"};
    const struct {
        const char *name;
        std::vector<std::string> archArgs;
        const char *image;
        unsigned char elfClass;
        uint16_t machine;
        const std::vector<std::string> &entries;
        const char *arch;
    } rows[] = {
        {"no --launcher", {}, kImageI386, ELFCLASS32, EM_386, scriptEntries, "i386"},
        {"--launcher-arch x86_64", {"--launcher-arch", "x86_64"}, kImageX86_64, ELFCLASS64, EM_X86_64, demoEntries,
         "x86_64"},
        {"--launcher-arch i386", {"--launcher-arch", "i386"}, kImageI386, ELFCLASS32, EM_386, scriptEntries, "i386"},
    };
    const std::vector<std::string> epoch = {"SOURCE_DATE_EPOCH=1700000000"};
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        std::vector<std::string> args = {packer, "create", "-o", "launcher"};
        args.insert(args.end(), row.archArgs.begin(), row.archArgs.end());
        args.insert(args.end(), row.entries.begin(), row.entries.end());
        Result r = Run(args, "", epoch);
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "");

        const std::string image = ReadWholeFile(root_ + "/" + row.image);
        const std::string made = ReadWholeFile(dir_ + "/launcher");
        ASSERT_GT(image.size(), sizeof(Elf64_Ehdr));
        EXPECT_EQ(made.compare(0, image.size(), image), 0) << "the launcher does not start with " << row.image;
        EXPECT_EQ(made.compare(0, SELFMAG, ELFMAG), 0);
        EXPECT_EQ(static_cast<unsigned char>(made[EI_CLASS]), row.elfClass);
        uint16_t machine = 0;
        memcpy(&machine, made.data() + offsetof(Elf64_Ehdr, e_machine), sizeof machine);
        EXPECT_EQ(machine, row.machine);
        struct stat st;
        ASSERT_EQ(stat((dir_ + "/launcher").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0755u);

        std::vector<std::string> named = {packer, "create", "-o", "named", "--launcher", root_ + "/" + row.image};
        named.insert(named.end(), row.entries.begin(), row.entries.end());
        ASSERT_EQ(Run(named, "", epoch).exitCode, 0);
        EXPECT_TRUE(ReadWholeFile(dir_ + "/named") == made) << "create recorded how it found the image";

        // The unpacked packer's report is the tree's packer's, line for line,
        // and names the image as the one it ships.
        const bool scripts = &row.entries == &scriptEntries;
        std::vector<std::string> verifyArgs = {packer, "verify", "launcher"};
        if (scripts)
            verifyArgs.insert(verifyArgs.begin() + 2, {"--allow-missing", "libs5", "--allow-missing", "libs6"});
        Result verify = Run(verifyArgs);
        EXPECT_EQ(verify.exitCode, 0) << verify.err;
        EXPECT_EQ(verify.err, "");
        verifyArgs[0] = BAVUPACK_PATH;
        Result tree = Run(verifyArgs);
        EXPECT_EQ(verify.out, tree.out);
        std::vector<std::string> lines = Lines(verify.out);
        const size_t entryCount = scripts ? 2 : 4;
        ASSERT_EQ(lines.size(), entryCount + (scripts ? 5u : 3u)) << verify.out;
        EXPECT_EQ(lines[0].substr(lines[0].rfind(", ")), std::string(", the ") + row.arch + " image this packer ships");
        EXPECT_EQ(lines[1].substr(lines[1].find(" (")),
                  " (digest \"SHA256SUMS\"): SHA-256 list of " + std::to_string(entryCount) + " entries");
        EXPECT_EQ(lines.back(), "verdict: pass (0 errors, 0 warnings)");
        fs::remove(dir_ + "/launcher");
        fs::remove(dir_ + "/named");
    }
}

// Without the image beside it, the unpacked packer says where it looked.
TEST_F(PackageTest, UnpackedPackerWithoutImage)
{
    Unpack();
    fs::remove(root_ + "/" + kImageI386);
    Result r = Run({root_ + "/usr/bin/bavupack", "create", "-o", "launcher", "--exe6", DEMO_DIR "/installapp6"});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bavupack: create: no i386 launcher image found; looked for " + root_ + "/" + kImageI386 +
                         "; name one with --launcher FILE\nTry 'bavupack --help' for more information.\n");
    EXPECT_FALSE(fs::exists(dir_ + "/launcher"));
}

TEST_F(PackageTest, VersionIsThePackages)
{
    Unpack();
    Result r = Run({root_ + "/usr/bin/bavupack", "--version"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "bavupack " + Field("Version") + "\n");
    EXPECT_EQ(r.err, "");
}

// The README's signing steps: a detached signature leaves the launcher as
// it was, checks out against the public key, and fails on one changed
// byte.
TEST_F(PackageTest, DetachedSignature)
{
    Unpack();
    Result r = Run({root_ + "/usr/bin/bavupack", "create", "-o", "product-launcher", "--launcher-arch", "x86_64",
                    "--exe6", DEMO_DIR "/installapp6"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const std::string launcher = ReadWholeFile(dir_ + "/product-launcher");

    r = Run({"minisign", "-G", "-W", "-p", "product.pub", "-s", "product.key"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Run({"minisign", "-S", "-s", "product.key", "-m", "product-launcher"});
    ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
    EXPECT_TRUE(fs::exists(dir_ + "/product-launcher.minisig"));
    EXPECT_TRUE(ReadWholeFile(dir_ + "/product-launcher") == launcher);

    r = Run({"minisign", "-V", "-p", "product.pub", "-m", "product-launcher"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    r = Run({root_ + "/usr/bin/bavupack", "verify", "--allow-missing", "libs5", "--allow-missing", "libs6",
             "--allow-missing", "exe5", "product-launcher"});
    EXPECT_EQ(r.exitCode, 0) << r.err;

    // One byte of the launcher image's code changed: the digest entry's line
    // for the program sees it, and verify fails it (besides telling that the
    // image is not one this packer ships); the signature fails too. A byte
    // in the middle of the image, far from its ELF headers: those say where
    // the image ends, and so where the launcher looks for the digest entry.
    const size_t imageSize = ReadWholeFile(root_ + "/" + kImageX86_64).size();
    ASSERT_GT(imageSize, 8192u);
    ASSERT_EQ(launcher.compare(0, imageSize, ReadWholeFile(root_ + "/" + kImageX86_64)), 0);
    std::string changed = launcher;
    changed[imageSize / 2] = static_cast<char>(changed[imageSize / 2] ^ 0x01);
    FILE *f = fopen((dir_ + "/product-launcher").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fwrite(changed.data(), 1, changed.size(), f), changed.size());
    ASSERT_EQ(fclose(f), 0);
    r = Run({"minisign", "-V", "-p", "product.pub", "-m", "product-launcher"});
    EXPECT_EQ(r.exitCode, 1) << r.out << r.err;
    r = Run({root_ + "/usr/bin/bavupack", "verify", "--allow-missing", "libs5", "--allow-missing", "libs6",
             "--allow-missing", "exe5", "product-launcher"});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "bavupack: product-launcher: launcher image: its bytes differ from the program's line in the "
                     "digest entry (digest mismatch)\n"
                     "bavupack: product-launcher: warning: the launcher image is not one of the images this packer "
                     "ships (i386, x86_64)\n");
}

} // namespace
