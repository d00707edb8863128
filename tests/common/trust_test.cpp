// The rule of trust's own functions (trust/trust.h): the walk every
// trusted path takes, the file rule, and the rename aside that no tree can
// refuse. Whole runs that rest on them are in launcher_trust_test.cpp.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "trust/trust.h"
#include "common/uniquefd.h"
#include "support/scratch.h"

namespace {

// The refusal texts below spell this uid out as 65534, so changing it means changing those strings
// too. Giving a file to it takes root, which is why the rows that use it are marked needsRoot.
constexpr uid_t kOther = 65534;

// open's mode is cut by the umask, so 0666 could come out as 0644; the chmod afterwards sets the
// exact bits each row relies on.
void Write(const std::string &path, mode_t mode)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
    close(fd);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// mkdir's mode is cut by the umask too, so the exact bits, the sticky bit of 01777 included, are
// set by chmod.
void Dir(const std::string &path, mode_t mode)
{
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0) << path << ": " << strerror(errno);
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

// The scratch directory must itself be a trusted path, as a run's would.
bool ScratchTrusted(const bavutest::ScratchDir &s)
{
    TrustWalkState w;
    // A scratch directory that is not trusted makes the tests skip rather than fail, since every
    // expected refusal assumes that only what the row makes under d can be judged.
    return TrustWalk(&w, s.Dir().c_str(), WALK_TO_DIR) == WALK_TRUSTED;
}

// Each row empties d, remakes it 0755, builds d/x, and walks to it as a file. TrustedFilePath must
// agree with the walk, true exactly when the walk trusts.
TEST(TrustWalk, PathsToAFile)
{
    bavutest::ScratchDir s;
    if (!ScratchTrusted(s))
        GTEST_SKIP() << s.Dir() << " is not a trusted path itself";
    const std::string d = s.Dir();
    struct Row {
        const char *name;
        // A failing ASSERT inside make returns only from the lambda, so the walk still runs on
        // whatever was made.
        std::function<void()> make; // makes d/x, the path walked
        WalkOutcome result;
        // where may be a link's target or a directory on the way, not d/x itself.
        std::string where, why; // for a refusal
        bool needsRoot;
    };
    const Row rows[] = {
        {"a file of ours, 0644", [&] { Write(d + "/x", 0644); }, WALK_TRUSTED, "", "", false},
        {"a file others can write", [&] { Write(d + "/x", 0666); }, WALK_REFUSED, d + "/x",
         "is writable by group or others", false},
        // Nobody else can have put the name in a directory only we can
        // write: more names elsewhere change nothing.
        {"a file of two names in a directory only we can write",
         [&] {
             Write(d + "/other", 0644);
             // x and other now name one inode with two links, inside d, which only we can write.
             ASSERT_EQ(link((d + "/other").c_str(), (d + "/x").c_str()), 0);
         },
         WALK_TRUSTED, "", "", false},
        {"a file of two names in a sticky directory others can write",
         [&] {
             Dir(d + "/sticky", 01777);
             Write(d + "/other", 0644);
             ASSERT_EQ(link((d + "/other").c_str(), (d + "/sticky/f").c_str()), 0);
             // x leads through a relative link to sticky/f, and the refusal names sticky/f, the
             // name that sits where others could write.
             ASSERT_EQ(symlink("sticky/f", (d + "/x").c_str()), 0);
         },
         WALK_REFUSED, d + "/sticky/f", "has more than one link", false},
        // Its owner chose the target, maybe while the directory was open.
        {"another user's link in a directory only we can write",
         [&] {
             Write(d + "/lib.1", 0755);
             ASSERT_EQ(symlink((d + "/lib.1").c_str(), (d + "/x").c_str()), 0);
             // lchown gives the link itself to kOther and leaves lib.1 ours.
             ASSERT_EQ(lchown((d + "/x").c_str(), kOther, kOther), 0);
         },
         WALK_REFUSED, d + "/x", "is a symbolic link of uid 65534", true},
        {"a link of ours, relative, to a file of ours",
         [&] {
             Write(d + "/lib.1", 0755);
             ASSERT_EQ(symlink("lib.1", (d + "/x").c_str()), 0);
         },
         WALK_TRUSTED, "", "", false},
        {"a link to a file in a directory others can write (a swapped library directory)",
         [&] {
             Dir(d + "/open", 0777);
             Write(d + "/open/lib.1", 0755);
             // The walk follows the absolute target and refuses at d/open before it judges lib.1.
             ASSERT_EQ(symlink((d + "/open/lib.1").c_str(), (d + "/x").c_str()), 0);
         },
         WALK_REFUSED, d + "/open", "is writable by group or others and not sticky", false},
        {"a link to a file in another user's directory",
         [&] {
             Dir(d + "/theirs", 0755);
             Write(d + "/theirs/lib.1", 0755);
             ASSERT_EQ(lchown((d + "/theirs").c_str(), kOther, kOther), 0);
             // The relative target is read from d, so the walk passes through theirs, which is
             // refused for its owner.
             ASSERT_EQ(symlink("theirs/lib.1", (d + "/x").c_str()), 0);
         },
         WALK_REFUSED, d + "/theirs", "belongs to uid 65534", true},
        {"another user's link in a sticky directory",
         [&] {
             Dir(d + "/sticky", 01777);
             Write(d + "/lib.1", 0755);
             ASSERT_EQ(symlink((d + "/lib.1").c_str(), (d + "/sticky/l").c_str()), 0);
             ASSERT_EQ(lchown((d + "/sticky/l").c_str(), kOther, kOther), 0);
             // Two hops: x leads to sticky/l, which leads to d/lib.1, and the refusal is at the
             // second link.
             ASSERT_EQ(symlink("sticky/l", (d + "/x").c_str()), 0);
         },
         WALK_REFUSED, d + "/sticky/l", "is a symbolic link of uid 65534 in a directory others can write", true},
        {"a directory", [&] { Dir(d + "/x", 0755); }, WALK_REFUSED, d + "/x", "is not a regular file", false},
        {"a FIFO", [&] { ASSERT_EQ(mkfifo((d + "/x").c_str(), 0644), 0); }, WALK_REFUSED, d + "/x",
         "is not a regular file", false},
        {"nothing, in a directory only we can write", [] {}, WALK_MISSING, "", "", false},
    };
    // Names of the rows passed over without root, joined by "; ".
    std::string needRoot;
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needsRoot && geteuid() != 0) {
            needRoot += std::string(needRoot.empty() ? "" : "; ") + row.name;
            continue; // said below, once every other row has run
        }
        bavutest::RemoveTree(d);
        // d is remade for each row, so no row sees what an earlier one made.
        ASSERT_EQ(mkdir(d.c_str(), 0755), 0);
        row.make();
        TrustWalkState w;
        const WalkOutcome got = TrustWalk(&w, (d + "/x").c_str(), WALK_TO_FILE);
        EXPECT_EQ(got, row.result);
        EXPECT_EQ(TrustedFilePath((d + "/x").c_str()), row.result == WALK_TRUSTED);
        // where and text are compared only on a refusal.
        if (row.result == WALK_REFUSED) {
            EXPECT_EQ(std::string(w.end.where), row.where);
            EXPECT_EQ(std::string(w.end.text), row.why);
        }
    }
    // Skipping only after the loop lets a non-root run check every other row and still report
    // which ones it did not run.
    if (!needRoot.empty())
        GTEST_SKIP() << "only root can give a file to uid 65534; not run: " << needRoot;
}

// The walk to a file's directory, making what is missing in the judged
// parent: the name is left to the caller, a directory is made only where
// only we can write, and what cannot be made says where and why.
TEST(TrustWalk, ToTheParentMakesWhatIsMissingInTheJudgedParent)
{
    bavutest::ScratchDir s;
    if (!ScratchTrusted(s))
        GTEST_SKIP() << s.Dir() << " is not a trusted path itself";
    const std::string d = s.Dir();
    // These fixtures are shared: the rows are not reset between them, so what one row makes stays
    // for the rows after it.
    Write(d + "/f", 0644);
    Dir(d + "/open", 0777);
    struct Row {
        const char *name;
        std::string path;
        int flags;
        WalkOutcome result;
        std::string made;     // a directory the walk must have made, or ""
        std::string lastName; // with WALK_TRUSTED
        int madeErr;
        int endErr; // the error number a refusal names
    } rows[] = {
        {"two missing directories, made", d + "/a/b/lib.so", WALK_MAKE_DIRS, WALK_TRUSTED, d + "/a/b", "lib.so", 0, 0},
        {"without the make mode, missing", d + "/c/lib.so", 0, WALK_MISSING, "", "", 0, 0},
        {"a file where a directory goes", d + "/f/x/lib.so", WALK_MAKE_DIRS, WALK_REFUSED, "", "", EEXIST, EEXIST},
        {"a directory others can write is never made in", d + "/open/x/lib.so", WALK_MAKE_DIRS, WALK_REFUSED, "", "",
         0, 0},
        {"a name ending in a slash is a directory's", d + "/e/", WALK_MAKE_DIRS, WALK_REFUSED, d + "/e", "", 0, 0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        TrustWalkState w;
        // WALK_TO_PARENT is combined with each row's own flags, and on failure the stream shows
        // where and why.
        EXPECT_EQ(TrustWalk(&w, row.path.c_str(), WALK_TO_PARENT | row.flags), row.result)
            << w.end.where << " " << w.end.text;
        EXPECT_EQ(w.madeErr, row.madeErr);
        // Both error numbers are compared in every row, so a zero is expected wherever nothing
        // failed.
        EXPECT_EQ(w.end.err, row.endErr);
        if (row.result == WALK_TRUSTED) {
            ASSERT_NE(w.lastName, nullptr);
            EXPECT_STREQ(w.lastName, row.lastName.c_str());
            struct stat st;
            // w.cur is the open parent the walk stopped in: a directory that neither group nor
            // others can write (mode & 022 is 0), and lastName is left as the name still to be
            // opened in it.
            ASSERT_EQ(fstat(w.cur.Get(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
            EXPECT_EQ(st.st_mode & 022, 0u);
        }
        if (!row.made.empty()) {
            struct stat st;
            // lstat does not follow links, so only a real directory at that name passes.
            EXPECT_EQ(lstat(row.made.c_str(), &st), 0);
            EXPECT_TRUE(S_ISDIR(st.st_mode));
        }
    }
    struct stat st;
    // Without WALK_MAKE_DIRS nothing is made at c, and nothing is ever made inside the
    // world-writable open.
    EXPECT_NE(lstat((d + "/c").c_str(), &st), 0);
    EXPECT_NE(lstat((d + "/open/x").c_str(), &st), 0);
}

// Each judgement of the rule, on a record made by hand: the answer, the
// text a log line shows (the longest uid in it whole), no error number,
// the caller's name for what it judged kept, and errno as it was, since
// no system call is made.
TEST(FileDistrust, EveryJudgementSaysWhyInItsReasonAndLeavesErrnoAlone)
{
    // Which of the three judges a row calls.
    enum Judge { DIR, FILE, LINK };
    struct Row {
        const char *name;
        Judge judge;
        mode_t mode;
        uid_t uid;
        nlink_t links;
        unsigned flags;
        const char *why; // nullptr: trusted
    };
    const Row rows[] = {
        {"root's directory", DIR, S_IFDIR | 0755, 0, 2, 0, nullptr},
        {"another user's directory", DIR, S_IFDIR | 0755, kOther, 2, 0, "belongs to uid 65534"},
        {"the longest uid", DIR, S_IFDIR | 0755, 4294967294u, 2, 0, "belongs to uid 4294967294"},
        {"a directory others can write", DIR, S_IFDIR | 0777, 0, 2, 0, "is writable by group or others and not sticky"},
        {"a sticky directory others can write", DIR, S_IFDIR | 01777, 0, 2, 0, nullptr},
        {"root's file", FILE, S_IFREG | 0644, 0, 1, TRUST_DIR_OPEN, nullptr},
        {"a link judged as a file", FILE, S_IFLNK | 0777, 0, 1, TRUST_DIR_OPEN, "is a symbolic link"},
        {"a FIFO", FILE, S_IFIFO | 0644, 0, 1, TRUST_DIR_OPEN, "is not a regular file"},
        {"another user's file", FILE, S_IFREG | 0644, kOther, 1, TRUST_DIR_OPEN, "belongs to uid 65534"},
        {"a second name where others could write", FILE, S_IFREG | 0644, 0, 2, TRUST_DIR_OPEN, "has more than one link"},
        {"a second name that is the run's own", FILE, S_IFREG | 0644, 0, 2, TRUST_DIR_OPEN | TRUST_OWN_SECOND_NAME,
         nullptr},
        {"root's link", LINK, S_IFLNK | 0777, 0, 1, 0, nullptr},
        {"another user's link, the longest uid", LINK, S_IFLNK | 0777, 4294967294u, 1, 0,
         "is a symbolic link of uid 4294967294"},
        {"a link of two names", LINK, S_IFLNK | 0777, 0, 2, 0, "is a symbolic link of more than one name"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        // Only mode, uid and link count are set; every other field stays zero.
        struct stat st = {};
        st.st_mode = row.mode;
        st.st_uid = row.uid;
        st.st_nlink = row.links;
        // FileDistrust takes flags, and every FILE row passes TRUST_DIR_OPEN; the other two judges
        // take none.
        const auto judge = [&](Reason *why) {
            return row.judge == DIR    ? DirDistrust(st, why)
                   : row.judge == FILE ? FileDistrust(st, why, row.flags)
                                       : LinkDistrust(st, why);
        };
        Reason why;
        // The record starts full of 'x' so that a refusal that leaves text or err unwritten fails
        // below, while where holds a known name that must come back unchanged.
        memset(&why, 'x', sizeof why);
        (void)snprintf(why.where, sizeof why.where, "%s", "/the/name/judged");
        // EBADMSG is only a marker: any judge that touched errno would change it.
        errno = EBADMSG;
        const int got = judge(&why);
        EXPECT_EQ(errno, EBADMSG);
        EXPECT_STREQ(why.where, "/the/name/judged");
        // A null Reason must give the same answer; the reason is optional.
        EXPECT_EQ(judge(nullptr), got);
        if (!row.why) {
            EXPECT_EQ(got, 0);
            continue;
        }
        EXPECT_EQ(got, -1);
        EXPECT_STREQ(why.text, row.why);
        EXPECT_EQ(why.err, 0);
    }
}

// 0644 passes without TRUST_PRIVATE and is refused with it as readable; 0600 passes, and 0620 is
// refused even with no flags, as group-writable.
TEST(FileDistrust, TheLockMayNotBeReadByOthers)
{
    struct stat st = {};
    st.st_mode = S_IFREG | 0644;
    st.st_nlink = 1;
    st.st_uid = 0;
    Reason why;
    EXPECT_EQ(FileDistrust(st, &why), 0);
    EXPECT_EQ(FileDistrust(st, &why, TRUST_PRIVATE | TRUST_DIR_OPEN), -1);
    EXPECT_STREQ(why.text, "is readable by group or others");
    st.st_mode = S_IFREG | 0600;
    EXPECT_EQ(FileDistrust(st, &why, TRUST_PRIVATE | TRUST_DIR_OPEN), 0);
    st.st_mode = S_IFREG | 0620;
    EXPECT_EQ(FileDistrust(st, &why), -1);
    EXPECT_STREQ(why.text, "is writable by group or others");
}

// Names in dir that begin with prefix.
std::vector<std::string> Starting(const std::string &dir, const std::string &prefix)
{
    std::vector<std::string> names;
    DIR *d = opendir(dir.c_str());
    if (!d)
        return names;
    // "." and ".." never match a prefix that begins with ".qrvlog.", so they are not collected.
    while (struct dirent *e = readdir(d))
        if (std::string(e->d_name).compare(0, prefix.size(), prefix) == 0)
            names.push_back(e->d_name);
    closedir(d);
    return names;
}

// Whatever is at the name, however deep, the name is freed: a tree deeper
// than the removal goes stays under a fresh hidden name beside it.
TEST(MoveAsideAndRemove, FreesTheNameWhateverIsThere)
{
    bavutest::ScratchDir s;
    const std::string d = s.Dir();
    struct Row {
        const char *name;
        int depth; // 0: a file
        AsideOutcome result;
    };
    const Row rows[] = {{"a file", 0, ASIDE_GONE},
                        {"a directory three deep", 3, ASIDE_GONE},
                        {"a directory twelve deep", 12, ASIDE_STAYS}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        std::string p = d + "/qrvlog";
        if (row.depth == 0)
            Write(p, 0644);
        // Each pass makes p and then appends "/d", so a depth of 3 makes qrvlog, qrvlog/d and
        // qrvlog/d/d.
        for (int i = 0; i < row.depth; i++, p += "/d")
            Dir(p, 0755);
        UniqueFd dir(open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_GE(dir.Get(), 0);
        char aside[NAME_MAX + 1];
        // aside receives the hidden name whenever the tree stays behind.
        EXPECT_EQ(MoveAsideAndRemove(dir.Get(), "qrvlog", aside, sizeof aside), row.result);
        struct stat st;
        // Whatever the outcome, the original name must be free afterwards.
        EXPECT_NE(lstat((d + "/qrvlog").c_str(), &st), 0);
        const std::vector<std::string> left = Starting(d, ".qrvlog.");
        if (row.result == ASIDE_GONE) {
            EXPECT_EQ(left, std::vector<std::string>{});
        } else {
            ASSERT_EQ(left.size(), 1u);
            EXPECT_EQ(left[0], aside);
            // The hidden name is ".qrvlog." followed by six characters, the same length as the
            // template.
            EXPECT_EQ(left[0].size(), strlen(".qrvlog.XXXXXX"));
            // The tree that stayed is removed, so that the next row's scan does not find it.
            bavutest::RemoveTree(d + "/" + left[0]);
        }
    }
}

} // namespace
