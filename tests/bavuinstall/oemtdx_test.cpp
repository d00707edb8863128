// The identity link (CopyOemTdxFile), through its interface: its result,
// its log lines and what stands at /usr/bin/quarvelion/zvoemtid.tdx
// afterwards. It works on that fixed path, so every call runs inside a
// throwaway host root.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bavuinstall/oemtdx.h"
#include "inroot.h"
#include "support/hostroot.h"
#include "support/syscallstop.h"

namespace {

using bavutest::CallInRoot;
using bavutest::HostRoot;
using bavutest::InRootCall;
using bavutest::kNobodyUid;
using bavutest::RunOptions;
using bavutest::StoppedCall;

// The fixed path CopyOemTdxFile links to, read inside each host root.
const std::string kTdx = "/usr/bin/quarvelion/zvoemtid.tdx";

// A file's identity as device and inode; the zero pair is what InodeOf returns for a missing path.
struct Inode {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const Inode &) const = default;
};

// lstat gives a symbolic link's own inode, so a symlink at kTdx never matches its target's inode.
Inode InodeOf(const HostRoot &root, const std::string &path)
{
    struct stat st;
    if (lstat(root.Path(path).c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

// One case: lay adds to the base host, programPath and cwd are what the call sees, and linked is
// the path whose inode kTdx must share.
struct LinkRow {
    const char *name;
    std::function<void(HostRoot &)> lay;
    const char *programPath; // as the launcher was started; nullptr: none
    std::string cwd;
    // 0 when the source is linked, -1 when it is refused or absent, in the rows below.
    int want;
    std::string linked;           // the source the product directory's name must be, "" for none
    std::vector<std::string> log; // exactly
};

class IdentityLink : public ::testing::Test {
protected:
    void SetUp() override { BAVU_REQUIRE_HOSTROOT(); }

    // A host with the product directory and the launcher's own directory.
    static void Lay(HostRoot &root)
    {
        root.MakeDir("/usr/bin/quarvelion");
        root.MakeDir("/opt/app");
        root.MakeDir("/work");
        // Symbolic-link rows point at /etc/passwd; RunRows checks its content afterwards to show
        // nothing was written through the link.
        root.WriteFile("/etc/passwd", "root:x:0:0::/root:/bin/sh\n");
    }

    static void RunRows(const std::vector<LinkRow> &rows)
    {
        for (const LinkRow &row : rows) {
            SCOPED_TRACE(row.name);
            // A fresh root per row, so no row sees another's files.
            HostRoot root;
            Lay(root);
            if (row.lay)
                row.lay(root);
            // An ASSERT failing inside lay only leaves the lambda; this stops RunRows, skipping
            // the remaining rows rather than running on a half-laid host.
            if (::testing::Test::HasFatalFailure())
                return;
            RunOptions opts;
            opts.cwd = row.cwd;
            // The raw pointer is copied into the lambda, which runs inside the root.
            const char *prog = row.programPath;
            InRootCall got = CallInRoot(root, [prog] { return CopyOemTdxFile(prog); }, opts);
            EXPECT_EQ(got.result, row.want) << got.err;
            EXPECT_EQ(got.log, row.log);
            if (row.linked.empty()) {
                EXPECT_FALSE(root.Exists(kTdx));
            } else {
                // Equal inodes mean a hard link, not a copy; the inequality with Inode{} keeps two
                // missing paths from passing as equal.
                EXPECT_EQ(InodeOf(root, kTdx), InodeOf(root, row.linked)) << "linked from " << row.linked;
                EXPECT_NE(InodeOf(root, kTdx), Inode{});
            }
            EXPECT_EQ(root.ReadFile("/etc/passwd"), "root:x:0:0::/root:/bin/sh\n");
        }
    }
};

// Every source has the same content, so only the inode comparison tells which one was linked.
void Source(HostRoot &root, const std::string &path) { root.WriteFile(path, "identity\n"); }

TEST_F(IdentityLink, LinksTheFileBesideTheLauncherOrInTheWorkingDirectory)
{
    RunRows({
        {"beside the launcher", [](HostRoot &r) { Source(r, "/opt/app/zvoemtid.tdx"); }, "/opt/app/bavuinstall",
         "/", 0, "/opt/app/zvoemtid.tdx", {}},
        {"beside it, started through a relative path",
         [](HostRoot &r) { Source(r, "/opt/app/zvoemtid.tdx"); }, "./app/bavuinstall", "/opt", 0,
         "/opt/app/zvoemtid.tdx", {}},
        {"beside it rather than in the working directory",
         [](HostRoot &r) {
             Source(r, "/opt/app/zvoemtid.tdx");
             Source(r, "/work/zvoemtid.tdx");
         },
         "/opt/app/bavuinstall", "/work", 0, "/opt/app/zvoemtid.tdx", {}},
        {"in the working directory when none is beside it",
         [](HostRoot &r) { Source(r, "/work/zvoemtid.tdx"); }, "/opt/app/bavuinstall", "/work", 0,
         "/work/zvoemtid.tdx", {}},
        {"started through a bare name", [](HostRoot &r) { Source(r, "/work/zvoemtid.tdx"); }, "bavuinstall",
         "/work", 0, "/work/zvoemtid.tdx", {}},
        {"no program path", [](HostRoot &r) { Source(r, "/work/zvoemtid.tdx"); }, nullptr, "/work", 0,
         "/work/zvoemtid.tdx", {}},
        {"a regular file already in place is kept",
         [](HostRoot &r) {
             Source(r, "/opt/app/zvoemtid.tdx");
             // linked is kTdx itself here, so the row checks only that a file stays there and the
             // result is 0.
             r.WriteFile(kTdx, "older\n");
         },
         "/opt/app/bavuinstall", "/", 0, kTdx, {}},
        {"a dangling link in its place makes way",
         [](HostRoot &r) {
             Source(r, "/opt/app/zvoemtid.tdx");
             // The dangling link is replaced by a hard link to the source.
             r.Symlink("/etc/none", kTdx);
         },
         "/opt/app/bavuinstall", "/", 0, "/opt/app/zvoemtid.tdx", {}},
        {"the sticky /tmp: root's file of one name",
         [](HostRoot &r) { Source(r, "/tmp/zvoemtid.tdx"); }, "/tmp/bavuinstall", "/", 0, "/tmp/zvoemtid.tdx", {}},
    });
}

TEST_F(IdentityLink, RefusedSourcesAreNotLinked)
{
    // The whole table is skipped, though only the /tmp ownership row needs lchown.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to uid 65534 needs root";
    RunRows({
        {"nothing anywhere: no line, the caller says it", nullptr, "/opt/app/bavuinstall", "/work", -1, "", {}},
        {"a symbolic link", [](HostRoot &r) { r.Symlink("/etc/passwd", "/opt/app/zvoemtid.tdx"); },
         "/opt/app/bavuinstall", "/", -1, "",
         {"zvoemtid.tdx source /opt/app/zvoemtid.tdx is a symbolic link\n"}},
        {"a directory", [](HostRoot &r) { r.MakeDir("/opt/app/zvoemtid.tdx"); }, "/opt/app/bavuinstall", "/", -1, "",
         {"zvoemtid.tdx source /opt/app/zvoemtid.tdx is not a regular file\n"}},
        {"another user's file in /tmp",
         [](HostRoot &r) {
             Source(r, "/tmp/zvoemtid.tdx");
             // uid 65534 is kNobodyUid, the number the expected log line prints.
             ASSERT_EQ(lchown(r.Path("/tmp/zvoemtid.tdx").c_str(), kNobodyUid, kNobodyUid), 0);
         },
         "/tmp/bavuinstall", "/", -1, "",
         {"zvoemtid.tdx source /tmp/zvoemtid.tdx belongs to uid 65534 in a directory others can write\n"}},
        {"a directory others can write, not sticky",
         [](HostRoot &r) {
             r.MakeDir("/srv/open", 0777);
             // chmod is not cut by the umask, so the directory surely ends up writable by others.
             ASSERT_EQ(chmod(r.Path("/srv/open").c_str(), 0777), 0);
             Source(r, "/srv/open/zvoemtid.tdx");
         },
         "/srv/open/bavuinstall", "/", -1, "",
         {"zvoemtid.tdx source /srv/open/zvoemtid.tdx lies in a directory others can write that is not sticky\n"}},
        {"root's file with a second name, in /tmp",
         [](HostRoot &r) {
             Source(r, "/tmp/zvoemtid.tdx");
             // A second hard link in /tmp raises the source's link count to 2.
             ASSERT_EQ(link(r.Path("/tmp/zvoemtid.tdx").c_str(), r.Path("/tmp/other").c_str()), 0);
         },
         "/tmp/bavuinstall", "/", -1, "",
         {"zvoemtid.tdx source /tmp/zvoemtid.tdx has more than one link in a directory others can write\n"}},
        {"a refused source still takes a stale link away",
         [](HostRoot &r) {
             // A refused source with a dangling kTdx: linked is "", so kTdx must be gone
             // afterwards.
             r.Symlink("/etc/passwd", "/opt/app/zvoemtid.tdx");
             r.Symlink("/etc/none", kTdx);
         },
         "/opt/app/bavuinstall", "/", -1, "",
         {"zvoemtid.tdx source /opt/app/zvoemtid.tdx is a symbolic link\n"}},
        {"no product directory", [](HostRoot &r) {
             Source(r, "/opt/app/zvoemtid.tdx");
             // With the product directory removed, the link itself fails rather than the judgement
             // of the source.
             ASSERT_EQ(rmdir(r.Path("/usr/bin/quarvelion").c_str()), 0);
         },
         // The failed link says why, with its error number.
         "/opt/app/bavuinstall", "/", -1, "",
         {"zvoemtid.tdx cannot be linked as /usr/bin/quarvelion/zvoemtid.tdx: /usr/bin/quarvelion is missing or not "
         "trusted\n"}},
    });
}

// The source's name swapped for another file of root's in the moment
// between the judgement and the link: stopped at linkat, the swap is made
// there every time, and the name linked must go again.
TEST_F(IdentityLink, ASourceSwappedWhileItIsLinkedIsTakenAwayAgain)
{
    if (!bavutest::SyscallStopAvailable())
        GTEST_SKIP() << "no seccomp filter can be installed here (qemu-user)";
    HostRoot root;
    Lay(root);
    Source(root, "/tmp/zvoemtid.tdx");
    root.WriteFile("/tmp/swap", "another\n");
    RunOptions opts;
    // The child stops at linkat, after the source was judged and before it is linked.
    opts.stopCalls = {SYS_linkat};
    // rename replaces the source name atomically, so the name never goes missing and now names a
    // different inode.
    opts.atCall = [](const StoppedCall &) { (void)rename("/tmp/swap", "/tmp/zvoemtid.tdx"); };
    InRootCall got = CallInRoot(root, [] { return CopyOemTdxFile("/tmp/bavuinstall"); }, opts);
    EXPECT_EQ(got.result, -1) << got.err;
    EXPECT_EQ(got.log, std::vector<std::string>{"zvoemtid.tdx source /tmp/zvoemtid.tdx changed while it was linked\n"});
    EXPECT_FALSE(root.Exists(kTdx));
    // The swapped-in file still holds the source name: the link was taken away, not the source.
    EXPECT_EQ(root.ReadFile("/tmp/zvoemtid.tdx"), "another\n");
}

} // namespace
