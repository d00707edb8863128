// The extraction directory's walk (CheckExtractionDir), through its
// interface: its result and its log line, for paths of every shape over a
// throwaway host root, whose "/" and everything below it the test lays out
// and owns.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bavuinstall/safety.h"
#include "inroot.h"
#include "support/hostroot.h"

namespace {

using bavutest::CallInRoot;
using bavutest::HostRoot;
using bavutest::InRootCall;
using bavutest::kNobodyUid;
using bavutest::RunOptions;

// The line CheckExtractionDir is expected to log on a refusal, newline included:
// Refused("/srv/u/x", "/srv/u", "belongs to uid 65534") gives "err: extraction directory /srv/u/x
// refused: /srv/u belongs to uid 65534\n", with where the component the walk stopped at.
std::string Refused(const std::string &given, const std::string &where, const std::string &why)
{
    return "err: extraction directory " + given + " refused: " + where + " " + why + "\n";
}

// The log line as the log writes it: at most 511 bytes.
std::string Cut(const std::string &line) { return line.substr(0, 511); }

// lchown, so that a symbolic link changes owner itself rather than its target; a failed ASSERT
// returns only from this helper, and RunRows notices it through HasFatalFailure.
void GiveAway(HostRoot &root, const std::string &path)
{
    ASSERT_EQ(lchown(root.Path(path).c_str(), kNobodyUid, kNobodyUid), 0) << path << ": " << strerror(errno);
}

// A chain of levels directories of 60-byte names below base, the last of
// mode lastMode: longer than PATH_MAX in all, so it is made and removed
// through descriptors, and the rows name it by the path of its names.
std::string DeepName(int level) { return std::string(58, 'd') + std::to_string(10 + level % 90); }

// Each level adds a slash and a 60-byte name (58 'd's and a two-digit number from 10 to 99), 61
// bytes in all: seventy levels below /srv/extract make 12 + 4270 = 4282 bytes.
std::string DeepPath(const std::string &base, int levels)
{
    std::string path = base;
    for (int i = 0; i < levels; i++)
        path += "/" + DeepName(i);
    return path;
}

// Each directory is made and opened relative to the descriptor of the one before, so no call is
// handed the whole long path, and the old descriptor is closed once the next is open; all are made
// 0755 and only the last gets lastMode, through its own descriptor.
void MakeDeepChain(HostRoot &root, const std::string &base, int levels, mode_t lastMode)
{
    int fd = open(root.Path(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < levels && fd >= 0; i++) {
        ASSERT_EQ(mkdirat(fd, DeepName(i).c_str(), 0755), 0) << strerror(errno);
        int next = openat(fd, DeepName(i).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)close(fd);
        fd = next;
    }
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fchmod(fd, lastMode), 0);
    (void)close(fd);
}

// Depth first: the chain below a level goes before the level itself, as unlinkat with AT_REMOVEDIR
// takes only an empty directory; O_NOFOLLOW keeps the descent off symbolic links, and failures are
// ignored.
void RemoveDeepChain(int dirFd, int level, int levels)
{
    if (level == levels)
        return;
    int next = openat(dirFd, DeepName(level).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next >= 0) {
        RemoveDeepChain(next, level + 1, levels);
        (void)close(next);
    }
    (void)unlinkat(dirFd, DeepName(level).c_str(), AT_REMOVEDIR);
}

void RemoveDeepChain(HostRoot &root, const std::string &base, int levels)
{
    int fd = open(root.Path(base).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        RemoveDeepChain(fd, 0, levels);
        (void)close(fd);
    }
}

// Rows are written as braced lists, so the fields' order is the order rows give values in; the
// defaults describe a walk from / that returns 0 and logs nothing.
struct WalkRow {
    const char *name;
    std::function<void(HostRoot &)> lay; // the host's tree beyond the usual one
    std::string given;
    std::string cwd = "/";
    int want = 0;
    std::vector<std::string> log = {};
    bool unprivileged = false;
    std::function<void(HostRoot &)> clear = nullptr; // what the host root's removal cannot reach
};

class ExtractionDirWalk : public ::testing::Test {
protected:
    void SetUp() override { BAVU_REQUIRE_HOSTROOT(); }

    // Each row on a host of its own: /tmp (sticky, everyone's), /srv/extract
    // (root's), /srv/open (everyone's, not sticky) and what the row adds.
    static void RunRows(const std::vector<WalkRow> &rows)
    {
        // Each row gets a fresh HostRoot, made at the top of the loop and removed at its end, so
        // no row sees another's tree.
        for (const WalkRow &row : rows) {
            SCOPED_TRACE(row.name);
            HostRoot root;
            root.MakeDir("/srv/extract/sub");
            root.MakeDir("/srv/open", 0777);
            // Set again with chmod, so the mode is exactly 0777 whatever MakeDir made of its mode
            // argument.
            ASSERT_EQ(chmod(root.Path("/srv/open").c_str(), 0777), 0);
            if (row.lay)
                row.lay(root);
            // An assertion that failed in lay, or in a helper it called, only left that function;
            // the remaining rows are then not run, and no walk is made on a tree half laid.
            if (::testing::Test::HasFatalFailure())
                return;
            RunOptions opts;
            opts.cwd = row.cwd;
            opts.unprivileged = row.unprivileged;
            const std::string given = row.given;
            // The walk runs in a child inside root, from row.cwd and as the unprivileged user
            // where the row asks.
            InRootCall got = CallInRoot(root, [&] { return CheckExtractionDir(given.c_str()); }, opts);
            EXPECT_EQ(got.result, row.want);
            EXPECT_EQ(got.log, row.log);
            // Runs before root is removed at the end of the iteration, taking away what lies
            // beyond PATH_MAX, which the root's removal cannot reach.
            if (row.clear)
                row.clear(root);
        }
    }
};

// Every row here expects 0 and no line: links are followed through /tmp and relatively from /srv,
// a missing path or a file on the way is accepted below root's directory, and the last row walks
// as the unprivileged user a directory that user owns.
TEST_F(ExtractionDirWalk, TrustedPathsPass)
{
    RunRows({
        {"the sticky /tmp", nullptr, "/tmp"},
        {"root's directory", nullptr, "/srv/extract/sub"},
        {"slashes doubled and at the end", nullptr, "//srv///extract/sub//"},
        {"root's link in /tmp to root's directory",
         [](HostRoot &r) { r.Symlink("/srv/extract", "/tmp/link"); }, "/tmp/link/sub"},
        {"a relative link in root's directory", [](HostRoot &r) { r.Symlink("extract/sub", "/srv/rel"); },
         "/srv/rel"},
        {"missing below root's directory: nobody else can make it", nullptr, "/srv/extract/none/deeper"},
        {"a file on the way below root's directory", [](HostRoot &r) { r.WriteFile("/srv/extract/f", "x"); },
         "/srv/extract/f/x"},
        {"the unprivileged user's own directory, walked as that user",
         [](HostRoot &r) {
             r.MakeDir("/srv/mine");
             GiveAway(r, "/srv/mine");
         },
         "/srv/mine", "/", 0, {}, true},
    });
}

TEST_F(ExtractionDirWalk, UntrustedPlacesAreRefused)
{
    // GiveAway hands files to kNobodyUid, which needs root.
    if (geteuid() != 0)
        GTEST_SKIP() << "giving files to uid 65534 needs root";
    // Each row expects -1 and one line naming the first component refused, which is not always the
    // last: root's link into /srv/open is refused at /srv/open, and /srv/open/../extract is
    // refused there before .. would lead back to root's directory.
    RunRows({
        {"a directory others can write, not sticky", nullptr, "/srv/open/x", "/", -1,
         {Refused("/srv/open/x", "/srv/open", "is writable by group or others and not sticky")}},
        {"a directory its group can write",
         [](HostRoot &r) {
             r.MakeDir("/srv/g/x");
             // Only the group's write bit and no sticky bit: the same refusal as for others'
             // write.
             ASSERT_EQ(chmod(r.Path("/srv/g").c_str(), 0775), 0);
         },
         "/srv/g/x", "/", -1, {Refused("/srv/g/x", "/srv/g", "is writable by group or others and not sticky")}},
        {"another user's directory on the way",
         [](HostRoot &r) {
             r.MakeDir("/srv/u/x");
             // Only /srv/u changes owner; x below it stays root's, and the refusal names /srv/u.
             GiveAway(r, "/srv/u");
         },
         "/srv/u/x", "/", -1, {Refused("/srv/u/x", "/srv/u", "belongs to uid 65534")}},
        {"another user's link in /tmp",
         [](HostRoot &r) {
             r.Symlink("/srv/extract", "/tmp/l");
             // The link's own owner is judged, as it lies in /tmp where others can write; its
             // target /srv/extract is root's.
             GiveAway(r, "/tmp/l");
         },
         "/tmp/l", "/", -1,
         {Refused("/tmp/l", "/tmp/l", "is a symbolic link of uid 65534 in a directory others can write")}},
        {"missing in /tmp, where anyone can make it", nullptr, "/tmp/none", "/", -1,
         {Refused("/tmp/none", "/tmp/none", "cannot be examined (error 2) in a directory others can write")}},
        {"a file on the way in /tmp", [](HostRoot &r) { r.WriteFile("/tmp/f", "x"); }, "/tmp/f/x", "/", -1,
         {Refused("/tmp/f/x", "/tmp/f", "cannot be opened (error 20) in a directory others can write")}},
        {"root's link to a place below a directory others can write",
         [](HostRoot &r) {
             r.MakeDir("/srv/open/x");
             r.Symlink("/srv/open/x", "/srv/extract/to-open");
         },
         "/srv/extract/to-open", "/", -1,
         {Refused("/srv/extract/to-open", "/srv/open", "is writable by group or others and not sticky")}},
        {"back out of a directory others can write with ..", nullptr, "/srv/open/../extract", "/", -1,
         {Refused("/srv/open/../extract", "/srv/open", "is writable by group or others and not sticky")}},
        {"the root itself others can write",
         [](HostRoot &r) { ASSERT_EQ(chmod(r.Dir().c_str(), 0777), 0); }, "/srv/extract", "/", -1,
         {Refused("/srv/extract", "/", "is writable by group or others and not sticky")}},
    });
}

// Long paths, many components, .., links that loop: each ends in a result
// and at most one line, and the buffers of the walk hold.
TEST_F(ExtractionDirWalk, PathsOfEveryShape)
{
    // One thousand "/." components: 12 + 2000 = 2012 bytes, accepted.
    std::string manyDots = "/srv/extract";
    for (int i = 0; i < 1000; i++)
        manyDots += "/.";
    // Five hundred "/sub/.." pairs: 12 + 3500 = 3512 bytes, accepted.
    std::string upAndDown = "/srv/extract";
    for (int i = 0; i < 500; i++)
        upAndDown += "/sub/..";
    // With a PATH_MAX of 4096 this path is 5 + 8192 = 8197 bytes, so its expected line is cut at
    // 511 bytes, within the path.
    const std::string tooLong = "/srv/" + std::string(2 * PATH_MAX, 'a');
    // One byte over NAME_MAX in a single component; the refusal names /srv, where it was to be
    // looked up.
    const std::string longName = "/srv/" + std::string(NAME_MAX + 1, 'n');
    // 70 × 61 = 4270 bytes below /srv/extract; with the last directory everyone's, the line's
    // 26-byte prefix plus the 4284 bytes of deep + "/x" already pass 511, so the cut line holds no
    // where or why.
    static constexpr int kLevels = 70; // of 61 bytes each: longer than PATH_MAX
    const std::string deep = DeepPath("/srv/extract", kLevels);
    // A link to 2,000 components of "." followed by a rest of 2,100 more:
    // together longer than the walk's room for what is still to walk.
    std::string dots, dotsRest;
    // The link's target is 2000 "./", 4000 bytes; the rest after the link is 2100 "/.", 4200
    // bytes.
    for (int i = 0; i < 2000; i++)
        dots += "./";
    for (int i = 0; i < 2100; i++)
        dotsRest += "/.";
    const std::string outgrow = "/srv/extract/big" + dotsRest;
    // Rows with no want expect 0 and nothing logged; the last row names the deep path without
    // laying it, so it is missing below root's directory.
    RunRows({
        {"a thousand components of .", nullptr, manyDots},
        {"down and up again five hundred times", nullptr, upAndDown},
        {".. above the root stays at the root", nullptr, "/../../../srv/extract"},
        {"a path longer than the walk holds", nullptr, tooLong, "/", -1,
         {Cut(Refused(tooLong, tooLong, "is too long"))}},
        {"a name longer than a file name can be", nullptr, longName, "/", -1,
         {Refused(longName, "/srv", "holds a name that is too long")}},
        {"a link to itself", [](HostRoot &r) { r.Symlink("loop", "/srv/loop"); }, "/srv/loop", "/", -1,
         {Refused("/srv/loop", "/srv", "passes through too many symbolic links")}},
        {"two links to each other", [](HostRoot &r) {
             // ping and pong name each other relatively in /srv, so following them never ends on
             // its own; the refusal names /srv, where the links lie.
             r.Symlink("pong", "/srv/ping");
             r.Symlink("ping", "/srv/pong");
         },
         "/srv/ping/x", "/", -1, {Refused("/srv/ping/x", "/srv", "passes through too many symbolic links")}},
        {"a link to its own directory, forty times: within the kernel's limit",
         [](HostRoot &r) { r.Symlink(".", "/srv/extract/self"); },
         "/srv/extract" + [] {
             // Forty "/self" components, each a link to ".", 200 bytes: forty links followed, and
             // accepted.
             std::string s;
             for (int i = 0; i < 40; i++)
                 s += "/self";
             return s;
         }()},
        {"a link to its own directory, forty-one times",
         [](HostRoot &r) { r.Symlink(".", "/srv/extract/self"); },
         "/srv/extract" + [] {
             // One link more than the row before, refused at /srv/extract.
             std::string s;
             for (int i = 0; i < 41; i++)
                 s += "/self";
             return s;
         }(),
         "/", -1, {Refused("/srv/extract" + [] {
                               std::string s;
                               for (int i = 0; i < 41; i++)
                                   s += "/self";
                               return s;
                           }(),
                           "/srv/extract", "passes through too many symbolic links")}},
        {"a link whose target and the rest outgrow the walk",
         [dots](HostRoot &r) { r.Symlink(dots, "/srv/extract/big"); }, outgrow, "/", -1,
         {Cut(Refused(outgrow, outgrow, "is too long"))}},
        {"a tree deeper than PATH_MAX, all root's",
         [](HostRoot &r) { MakeDeepChain(r, "/srv/extract", kLevels, 0755); }, deep, "/", 0, {}, false,
         [](HostRoot &r) { RemoveDeepChain(r, "/srv/extract", kLevels); }},
        {"a tree deeper than PATH_MAX, its last directory everyone's",
         [](HostRoot &r) { MakeDeepChain(r, "/srv/extract", kLevels, 0777); }, deep + "/x", "/", -1,
         // The line is cut within the path given: one line, whatever it names.
         {Cut(Refused(deep + "/x", "", ""))}, false,
         [](HostRoot &r) { RemoveDeepChain(r, "/srv/extract", kLevels); }},
        {"a path longer than PATH_MAX, missing below root's directory", nullptr, deep},
    });
}

TEST_F(ExtractionDirWalk, RelativePathsJudgeTheWorkingDirectoryToo)
{
    // For a relative path the working directory's own ancestors are judged: "." from /srv/open/x
    // is refused at /srv/open, and "../open/y" from /srv/extract is refused at /srv/open too.
    RunRows({
        {"from root's directory", nullptr, "sub", "/srv/extract"},
        {"up and over", nullptr, "../../srv/extract", "/srv/extract/sub"},
        {"the working directory itself", nullptr, ".", "/srv/extract/sub"},
        {"the working directory below one others can write",
         [](HostRoot &r) { r.MakeDir("/srv/open/x"); }, ".", "/srv/open/x", -1,
         {Refused(".", "/srv/open", "is writable by group or others and not sticky")}},
        {"a relative path into a directory others can write", nullptr, "../open/y", "/srv/extract", -1,
         {Refused("../open/y", "/srv/open", "is writable by group or others and not sticky")}},
    });
}

} // namespace
