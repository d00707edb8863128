// The launcher's notices through the real xmessage on a real X server
// (Xvfb): a notice must be a window on the display for as long as its
// timeout and gone afterwards, its message must reach xmessage as one
// argument with its line breaks, and without a display the launch must not
// wait. A screenshot of each notice is kept under the build tree.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "bavuinstall/notice.h"
#include "support/capture_log.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string kArtifacts = BAVU_ARTIFACT_DIR;
constexpr int kScreenWidth = 640;
constexpr int kScreenHeight = 480;

double SecondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The executable that PATH names, or "" when there is none.
std::string FindProgram(const std::string &name)
{
    const char *path = getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos)
            colon = dirs.size();
        std::string candidate = dirs.substr(at, colon - at) + "/" + name;
        if (colon > at && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = colon + 1;
    }
    return "";
}

struct CommandResult {
    int exitCode = -1;
    std::string out;
};

// Runs program (an absolute path) with args; standard output is captured,
// standard error dropped. Safe to call from a second thread: the child does
// nothing but redirect and exec.
CommandResult RunCommand(const std::string &program, const std::vector<std::string> &args)
{
    CommandResult r;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return r;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return r;
    }
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR | O_CLOEXEC);
        if (null >= 0) {
            dup2(null, 0);
            dup2(null, 2);
        }
        dup2(fds[1], 1);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(fds[1]);
    char buf[4096];
    for (;;) {
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        r.out.append(buf, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return r;
}

// The environment variable DISPLAY, put back as it was on destruction.
class SavedDisplay {
public:
    SavedDisplay()
    {
        const char *d = getenv("DISPLAY");
        if (d)
            value_ = d;
    }
    ~SavedDisplay()
    {
        if (value_)
            setenv("DISPLAY", value_->c_str(), 1);
        else
            unsetenv("DISPLAY");
    }
    SavedDisplay(const SavedDisplay &) = delete;
    SavedDisplay &operator=(const SavedDisplay &) = delete;

private:
    std::optional<std::string> value_;
};

// An xmessage window as xwininfo reports it.
struct NoticeWindow {
    bool seen = false;
    bool viewable = false;
    std::string id;
    int width = 0, height = 0, x = 0, y = 0;
    std::string wmClass; // xprop's WM_CLASS line
};

// The first top-level window named "xmessage" in an `xwininfo -root -tree`
// listing, such as
//      0x200030 "xmessage": ("xmessage" "Xmessage")  340x80+149+199  +149+199
std::optional<NoticeWindow> FindNoticeWindow(const std::string &tree)
{
    static const std::regex line(
        R"((0x[0-9a-f]+) "xmessage": \("xmessage" "Xmessage"\)\s+([0-9]+)x([0-9]+)\+(-?[0-9]+)\+(-?[0-9]+))");
    std::smatch m;
    if (!std::regex_search(tree, m, line))
        return std::nullopt;
    NoticeWindow w;
    w.seen = true;
    w.id = m[1];
    w.width = std::stoi(m[2]);
    w.height = std::stoi(m[3]);
    w.x = std::stoi(m[4]);
    w.y = std::stoi(m[5]);
    return w;
}

// A real X server on a free display of its own choosing, for one test.
class XvfbNotice : public ::testing::Test {
protected:
    void SetUp() override
    {
        struct Needed {
            const char *name;
            std::string *path;
        };
        const Needed needed[] = {
            {"Xvfb", &xvfb_}, {"xmessage", &xmessage_}, {"xwininfo", &xwininfo_}, {"xprop", &xprop_}, {"xwd", &xwd_},
        };
        std::string missing;
        for (const Needed &n : needed) {
            *n.path = FindProgram(n.name);
            if (n.path->empty())
                missing += std::string(" ") + n.name;
        }
        // /usr/bin/convert, not whatever else PATH may call convert.
        if (access("/usr/bin/convert", X_OK) != 0)
            missing += " convert";
        if (!missing.empty())
            GTEST_SKIP() << "missing:" << missing << " (Debian packages xvfb, x11-utils, x11-apps, imagemagick)";
        if (geteuid() != 0 && access("/proc/self/uid_map", F_OK) != 0)
            GTEST_SKIP() << "no private /tmp for Xvfb: not root and no user namespaces";
        ASSERT_TRUE(mkdir(kArtifacts.c_str(), 0755) == 0 || errno == EEXIST) << kArtifacts;
        StartXvfb();
    }

    void TearDown() override { StopXvfb(); }

    // In the server's child, before the exec: a mount namespace of its own
    // with a tmpfs on /tmp. The server's socket directory /tmp/.X11-unix
    // and its lock file then live and die with it, whatever else on the
    // machine (another server, another run of this test) makes or removes
    // them in the real /tmp at the same time. The clients reach the server
    // through its abstract socket, which Xvfb opens beside the file one on
    // Linux and which also keeps two servers off one display number.
    // 0, or the errno of the step that failed.
    static int EnterPrivateTmp()
    {
        const uid_t uid = geteuid();
        const gid_t gid = getegid();
        if (uid != 0) {
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return errno;
            const std::pair<const char *, std::string> maps[] = {
                {"/proc/self/setgroups", "deny"},
                {"/proc/self/uid_map", "0 " + std::to_string(uid) + " 1\n"},
                {"/proc/self/gid_map", "0 " + std::to_string(gid) + " 1\n"},
            };
            for (const auto &[file, text] : maps) {
                int fd = open(file, O_WRONLY | O_CLOEXEC);
                if (fd < 0)
                    return errno;
                const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
                const int err = errno;
                close(fd);
                if (!written)
                    return err;
            }
        } else if (unshare(CLONE_NEWNS) != 0) {
            return errno;
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("bavuxvfb", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777,size=64m") != 0)
            return errno;
        return 0;
    }

    void StartXvfb()
    {
        int fds[2];
        ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0) << strerror(errno);
        std::string logPath = kArtifacts + "/xvfb.log";
        const std::string &program = xvfb_;
        std::string screen = std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24";
        std::vector<const char *> argv = {program.c_str(), "-displayfd", "3", "-screen", "0", screen.c_str(),
                                          "-nolisten", "tcp", nullptr};
        pid_t pid = fork();
        ASSERT_GE(pid, 0) << strerror(errno);
        if (pid == 0) {
            int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
            int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            if (null < 0 || log < 0)
                _exit(126);
            dup2(null, 0);
            dup2(log, 1);
            dup2(log, 2);
            dup2(fds[1], 3); // the display number is written here once the server is ready
            if (int err = EnterPrivateTmp(); err != 0) {
                dprintf(2, "xmessage_test: no private /tmp for Xvfb: %s\n", strerror(err));
                _exit(125);
            }
            execv(program.c_str(), const_cast<char *const *>(argv.data()));
            _exit(127);
        }
        server_ = pid;
        close(fds[1]);

        std::string number;
        Clock::time_point start = Clock::now();
        while (number.find('\n') == std::string::npos && SecondsSince(start) < 15) {
            struct pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 200) <= 0)
                continue;
            char buf[32];
            ssize_t n = read(fds[0], buf, sizeof buf);
            if (n <= 0)
                break;
            number.append(buf, static_cast<size_t>(n));
        }
        close(fds[0]);
        ASSERT_TRUE(std::regex_match(number, std::regex("[0-9]+\n"))) << "Xvfb gave no display number; see " << logPath;
        displayNumber_ = number.substr(0, number.size() - 1);
        saved_.emplace();
        ASSERT_EQ(setenv("DISPLAY", (":" + displayNumber_).c_str(), 1), 0);
    }

    void StopXvfb()
    {
        saved_.reset();
        if (server_ <= 0)
            return;
        ASSERT_EQ(kill(server_, SIGTERM), 0) << strerror(errno);
        int status = 0;
        while (waitpid(server_, &status, 0) < 0 && errno == EINTR) {
        }
        server_ = -1;
        EXPECT_TRUE(WIFEXITED(status) || WIFSIGNALED(status));
        // Its socket directory and lock file went with its private /tmp.
    }

    std::optional<NoticeWindow> CurrentNoticeWindow() const
    {
        return FindNoticeWindow(RunCommand(xwininfo_, {"-root", "-tree"}).out);
    }

    // From a second thread while the notice is up: waits for the window,
    // then for it to be viewable, and takes a screenshot into xwdPath.
    NoticeWindow WatchForNotice(const std::atomic<bool> &done, const std::string &xwdPath) const
    {
        NoticeWindow w;
        Clock::time_point start = Clock::now();
        while (!done && SecondsSince(start) < 15) {
            std::optional<NoticeWindow> found = CurrentNoticeWindow();
            if (!found) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                continue;
            }
            w = *found;
            while (!done && SecondsSince(start) < 15) {
                CommandResult info = RunCommand(xwininfo_, {"-id", w.id});
                if (info.out.find("Map State: IsViewable") != std::string::npos) {
                    w.viewable = true;
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
            }
            w.wmClass = RunCommand(xprop_, {"-id", w.id, "WM_CLASS"}).out;
            // Time for the widgets to draw their text after the map.
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            // xmessage may create the window before -center places it: the
            // geometry that counts is the one once it is shown.
            if (std::optional<NoticeWindow> shown = CurrentNoticeWindow(); shown && shown->id == w.id) {
                w.width = shown->width;
                w.height = shown->height;
                w.x = shown->x;
                w.y = shown->y;
            }
            (void)RunCommand(xwd_, {"-root", "-silent", "-out", xwdPath});
            break;
        }
        return w;
    }

    std::string displayNumber_;

private:
    std::string xvfb_, xmessage_, xwininfo_, xprop_, xwd_;
    pid_t server_ = -1;
    std::optional<SavedDisplay> saved_;
};

struct NoticeCase {
    const char *name;    // also the screenshot's name
    const char *program; // the program path every notice begins with
    const char *text;
    int lines; // text lines xmessage shows
};

// Two of the launcher's notices: one line, and three lines that must reach
// xmessage as line breaks inside its one message argument.
const NoticeCase kNotices[] = {
    {"patience", "/opt/product/bavuinstall", " - Please be patient.\n", 1},
    {"permissions", "/opt/product/bavuinstall", "\nNot enough permissions!!!\nPlease login as administartor and try again.\n",
     3},
};

TEST_F(XvfbNotice, IsAWindowForItsTimeoutAndThenGone)
{
    // Long enough for the watcher, a handful of X clients started one after
    // another, to see the box mapped and take its picture on a loaded
    // machine: with two seconds it once saw the box go first.
    constexpr int kNoticeSeconds = 5;
    NoticeWindow windows[std::size(kNotices)];
    for (size_t i = 0; i < std::size(kNotices); i++) {
        const NoticeCase &row = kNotices[i];
        SCOPED_TRACE(row.name);
        ASSERT_FALSE(CurrentNoticeWindow()) << "a notice window is up before the notice";
        ClearCapturedLog();

        // Two runs of this test at once (two checkouts' builds, a preset
        // run twice) each write files of their own and rename the picture
        // into place whole.
        const std::string own = kArtifacts + "/notice-" + row.name + "." + std::to_string(getpid());
        std::string xwd = own + ".xwd";
        std::string ownPng = own + ".png";
        std::string png = kArtifacts + "/notice-" + row.name + ".png";
        std::atomic<bool> done{false};
        NoticeWindow seen;
        std::thread watcher([&]() { seen = WatchForNotice(done, xwd); });
        Clock::time_point start = Clock::now();
        ShowNotice(kNoticeSeconds, {row.program, row.text});
        double shown = SecondsSince(start);
        done = true;
        watcher.join();

        EXPECT_TRUE(seen.seen) << "no xmessage window appeared";
        EXPECT_TRUE(seen.viewable) << "the window was never mapped";
        EXPECT_NE(seen.wmClass.find("\"xmessage\", \"Xmessage\""), std::string::npos) << seen.wmClass;
        // -center: the box sits in the middle of the screen.
        EXPECT_NEAR(seen.x + seen.width / 2, kScreenWidth / 2, 4);
        EXPECT_NEAR(seen.y + seen.height / 2, kScreenHeight / 2, 4);
        // -timeout: the launch is held for the notice's seconds. The upper
        // bound only tells a box that closed by its timeout from one that
        // never would; it is wide, so a loaded machine passes.
        EXPECT_GE(shown, kNoticeSeconds - 0.5);
        EXPECT_LT(shown, 60.0);
        EXPECT_FALSE(CurrentNoticeWindow()) << "the window outlived ShowNotice";
        EXPECT_EQ(CapturedLog(), std::vector<std::string>{});

        // The screenshot stays with the build as the picture of the notice.
        CommandResult conv = RunCommand("/usr/bin/convert", {"xwd:" + xwd, "png:" + ownPng});
        EXPECT_EQ(conv.exitCode, 0);
        (void)unlink(xwd.c_str());
        struct stat st;
        EXPECT_TRUE(stat(ownPng.c_str(), &st) == 0 && st.st_size > 0) << ownPng;
        EXPECT_EQ(rename(ownPng.c_str(), png.c_str()), 0) << png << ": " << strerror(errno);
        windows[i] = seen;
    }
    // Line breaks shown as line breaks make the three-line box taller by two
    // lines of text (13 pixels each in the fixed font); the same text on one
    // line is only a scroll bar (14 pixels) taller.
    const int kMinLinePixels = 12;
    EXPECT_GE(windows[1].height - windows[0].height, (kNotices[1].lines - kNotices[0].lines) * kMinLinePixels)
        << "heights " << windows[0].height << " and " << windows[1].height;
}

// Without a display the notice is a line on standard error (DISPLAY unset;
// whole runs check that line) or xmessage fails at once (no server on the
// display); either way the launch goes on.
TEST(NoticeWithoutDisplay, ReturnsAtOnce)
{
    if (FindProgram("xmessage").empty())
        GTEST_SKIP() << "xmessage missing (Debian package x11-utils)";
    struct Row {
        const char *name;
        const char *display; // nullptr: DISPLAY unset
    };
    // A display number that no server here uses.
    const Row rows[] = {{"DISPLAY unset", nullptr}, {"no server on the display", ":4711"}};
    ASSERT_NE(access("/tmp/.X11-unix/X4711", F_OK), 0) << "display :4711 is in use here";
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        SavedDisplay saved;
        if (row.display)
            ASSERT_EQ(setenv("DISPLAY", row.display, 1), 0);
        else
            ASSERT_EQ(unsetenv("DISPLAY"), 0);
        ClearCapturedLog();
        Clock::time_point start = Clock::now();
        ShowNotice(10, {"/opt/product/bavuinstall", " - Please be patient.\n"});
        // Well short of the notice's ten seconds, even on a loaded machine.
        EXPECT_LT(SecondsSince(start), 5.0);
        EXPECT_EQ(CapturedLog(), std::vector<std::string>{});
    }
}

} // namespace
