// The run's own directory (MakeRunDir, RemoveRunDir), through its
// interface: the path it gives, the directory it makes, its log lines, and
// what is left after its removal, over scratch trees of the test's own.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bavuinstall/rundir.h"
#include "support/capture_log.h"
#include "support/scratch.h"

namespace {

using bavutest::ReadWholeFile;
using bavutest::ScratchDir;

bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void Write(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    (void)close(fd);
}

// The working directory for one test, and back again.
class InDir {
public:
    explicit InDir(const std::string &dir)
    {
        if (getcwd(old_, sizeof old_) == nullptr || chdir(dir.c_str()) != 0)
            ADD_FAILURE() << "cannot enter " << dir;
    }
    ~InDir() { (void)!chdir(old_); }

private:
    char old_[PATH_MAX] = "/";
};

class RunDir : public ::testing::Test {
protected:
    void SetUp() override { ClearCapturedLog(); }
    ScratchDir scratch_{"bavurundir"};
};

// Where it is made and how it is named: inside the directory given, with
// "./" in front of a relative one (no command line takes it for an option
// or for tar's host:file), mode 0700 whatever the umask.
TEST_F(RunDir, MadeInsideTheGivenDirectoryForThisRunAlone)
{
    const struct {
        const char *name;
        std::string dir;  // given, relative to the scratch directory when not absolute
        std::string want; // the path's form, XXXXXX standing for the six characters mkdtemp picks
        mode_t umask;
    } rows[] = {
        {"absolute", scratch_.Dir(), scratch_.Dir() + "/bavuinstall.XXXXXX", 022},
        {"relative", "x", "./x/bavuinstall.XXXXXX", 022},
        {"relative, named like an option", "-rf", "./-rf/bavuinstall.XXXXXX", 022},
        {"relative, named like tar's host:file", "host:x", "./host:x/bavuinstall.XXXXXX", 022},
        {"a umask that takes everything", "x", "./x/bavuinstall.XXXXXX", 0777},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ClearCapturedLog();
        for (const char *d : {"x", "-rf", "host:x"})
            (void)mkdir(scratch_.Path(d).c_str(), 0755);
        InDir in(scratch_.Dir());
        const mode_t old = umask(row.umask);
        char runDir[PATH_MAX];
        const int r = MakeRunDir(row.dir.c_str(), runDir, sizeof runDir);
        (void)umask(old);
        ASSERT_EQ(r, 0);
        const std::string got = runDir;
        ASSERT_EQ(got.size(), row.want.size()) << got;
        EXPECT_EQ(got.substr(0, got.size() - 6) + "XXXXXX", row.want);
        struct stat st;
        ASSERT_EQ(lstat(runDir, &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(CapturedLog(), std::vector<std::string>{});
        // A second run beside it gets a directory of its own.
        char second[PATH_MAX];
        ASSERT_EQ(MakeRunDir(row.dir.c_str(), second, sizeof second), 0);
        EXPECT_STRNE(second, runDir);
        RemoveRunDir(second);
        RemoveRunDir(runDir);
        EXPECT_FALSE(Exists(runDir));
        EXPECT_FALSE(Exists(second));
    }
}

TEST_F(RunDir, RefusalsSayWhyAndLeaveNothing)
{
    const std::string missing = scratch_.Path("none");
    const std::string file = scratch_.Path("file");
    Write(file, "x");
    const struct {
        const char *name;
        std::string dir;
        size_t size;
        std::string log;
    } rows[] = {
        {"a directory that does not exist", missing, PATH_MAX,
         "err: the run's directory cannot be made in " + missing + ", error 2\n"},
        {"a file, not a directory", file, PATH_MAX,
         "err: the run's directory cannot be made in " + file + ", error 20\n"},
        {"a path that does not fit", scratch_.Dir(), scratch_.Dir().size() + 10,
         "err: the run's directory cannot be made in " + scratch_.Dir() + ": path too long\n"},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        ClearCapturedLog();
        std::vector<char> runDir(row.size, 'z');
        EXPECT_EQ(MakeRunDir(row.dir.c_str(), runDir.data(), runDir.size()), -1);
        EXPECT_EQ(CapturedLog(), std::vector<std::string>{row.log});
        EXPECT_LT(strnlen(runDir.data(), runDir.size()), runDir.size()); // a string, within the buffer
    }
    EXPECT_FALSE(Exists(missing));
    EXPECT_EQ(ReadWholeFile(file), "x");
}

// Everything the run left is removed with the directory; nothing a link in
// it names is followed, and a run directory swapped for a link is not
// emptied through it.
TEST_F(RunDir, RemovalTakesWhatIsInsideAndFollowsNoLink)
{
    const std::string outside = scratch_.Path("outside");
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    Write(outside + "/keep", "kept");

    char runDir[PATH_MAX];
    ASSERT_EQ(MakeRunDir(scratch_.Dir().c_str(), runDir, sizeof runDir), 0);
    const std::string run = runDir;
    Write(run + "/installapp6", "exe");
    Write(run + "/bavulibs6.tar.gz", "tgz");
    ASSERT_EQ(mkdir((run + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((run + "/sub/deeper").c_str(), 0755), 0);
    Write(run + "/sub/member", "m");
    ASSERT_EQ(symlink(outside.c_str(), (run + "/to-outside").c_str()), 0);
    ASSERT_EQ(symlink((outside + "/keep").c_str(), (run + "/sub/to-keep").c_str()), 0);
    RemoveRunDir(run.c_str());
    EXPECT_FALSE(Exists(run));
    EXPECT_EQ(ReadWholeFile(outside + "/keep"), "kept");

    // The run directory's name now a link to another directory.
    const std::string swapped = scratch_.Path("bavuinstall.swapped");
    ASSERT_EQ(symlink(outside.c_str(), swapped.c_str()), 0);
    RemoveRunDir(swapped.c_str());
    EXPECT_EQ(ReadWholeFile(outside + "/keep"), "kept");
    EXPECT_EQ(CapturedLog(), std::vector<std::string>{});

    // Nothing to remove: no run directory was made.
    RemoveRunDir("");
    RemoveRunDir(nullptr);
    EXPECT_TRUE(Exists(outside + "/keep"));
}

} // namespace
