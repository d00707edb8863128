// The extraction directory's walk (CheckExtractionDir) over paths of any
// shape through a scratch tree that holds what the walk must judge:
// directories of root's, of another user's, that others can write with and
// without the sticky bit, links of both owners, links to themselves and to
// each other, chains longer than the kernel follows, absolute links, ..,
// files on the way and names that are missing.
//
// Each input is one path (up to its first NUL byte); one that starts with
// "/" is taken below the tree's own absolute path, so that the walk starts
// at "/" and comes down through the real directories above the tree. The
// walk's verdict is held to a plain reading of its rules, which resolves the
// same path by names (lstat and readlink on whole paths) where the walk
// uses descriptors: wherever that reading stays inside the tree or on the
// way to it, the two must agree. Every refusal is one log line naming the
// path given; an acceptance logs nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bavuinstall/safety.h"
#include "support/capture_log.h"

namespace {

constexpr uid_t kOther = 65534; // the owner of the other user's entries, as root
constexpr int kMaxLinks = 40;   // as the kernel's limit on the links one path passes through

std::string gTree;                   // the tree's absolute path
std::vector<std::string> gTreeParts; // its components from "/"

[[noreturn]] void Fail(const std::string &what)
{
    fprintf(stderr, "walk_fuzz: %s\n", what.c_str());
    abort();
}

void MakeDir(const std::string &path, mode_t mode)
{
    if (mkdir(path.c_str(), mode) != 0 || chmod(path.c_str(), mode) != 0)
        Fail("cannot make " + path);
}

void MakeLink(const std::string &target, const std::string &path)
{
    if (symlink(target.c_str(), path.c_str()) != 0)
        Fail("cannot make the link " + path);
}

void GiveAway(const std::string &path)
{
    if (geteuid() == 0 && lchown(path.c_str(), kOther, kOther) != 0)
        Fail("cannot give " + path + " away");
}

void LayTree()
{
    MakeDir("a", 0755);
    MakeDir("a/b", 0755);
    MakeDir("a/b/c", 0755);
    MakeDir("a/b/c/d", 0755);
    MakeDir("a/b/c/d/e", 0755);
    MakeDir("open", 0777);
    MakeDir("open/in", 0755);
    MakeDir("g", 0775);
    MakeDir("g/in", 0755);
    MakeDir("sticky", 01777);
    MakeDir("sticky/in", 0755);
    MakeLink("../a", "sticky/mine");
    MakeLink("../a", "sticky/theirs");
    GiveAway("sticky/theirs");
    MakeDir("foreign", 0755);
    MakeDir("foreign/in", 0755);
    GiveAway("foreign");
    MakeLink("../a", "foreign/link");
    int fd = open("file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("cannot make file");
    close(fd);
    fd = open("sticky/file", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        Fail("cannot make sticky/file");
    close(fd);
    MakeLink("loop", "loop");
    MakeLink("pong", "ping");
    MakeLink("ping", "pong");
    MakeLink("..", "up");
    MakeLink(".", "self");
    MakeLink("a/b/c/d/e", "deep");
    MakeLink("a/b/../../a", "back");
    MakeLink(gTree + "/a", "abs");
    MakeLink(gTree + "/open/in", "absopen");
    MakeLink("open/in", "toopen");
    MakeLink("sticky", "tosticky");
    MakeLink("nowhere", "dangling");
    MakeLink("file", "tofile");
    MakeLink(gTree + "/../" + gTree.substr(gTree.rfind('/') + 1) + "/a/b", "around");
    // l0 -> l1 -> ... -> l44 -> a: longer than the kernel follows from l0.
    for (int i = 0; i < 44; i++)
        MakeLink("l" + std::to_string(i + 1), "l" + std::to_string(i));
    MakeLink("a", "l44");
    // A target that fills most of what the walk holds.
    std::string dots;
    for (int i = 0; i < 1900; i++)
        dots += "./";
    MakeLink(dots + "a", "long");
}

std::vector<std::string> Split(const std::string &path)
{
    std::vector<std::string> parts;
    size_t at = 0;
    while (at < path.size()) {
        size_t end = path.find('/', at);
        if (end == std::string::npos)
            end = path.size();
        if (end > at)
            parts.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return parts;
}

std::string Join(const std::vector<std::string> &parts)
{
    std::string path;
    for (const std::string &p : parts)
        path += "/" + p;
    return path.empty() ? "/" : path;
}

// Inside the tree, or one of the directories on the way to it: the places
// whose entries stay as the tree was laid while the fuzzer runs.
bool Known(const std::vector<std::string> &parts)
{
    size_t n = std::min(parts.size(), gTreeParts.size());
    for (size_t i = 0; i < n; i++)
        if (parts[i] != gTreeParts[i])
            return false;
    return true;
}

bool OwnedByUs(const struct stat &st) { return st.st_uid == 0 || st.st_uid == geteuid(); }
bool OthersCanWrite(const struct stat &st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }
bool Trusted(const struct stat &st)
{
    return OwnedByUs(st) && (!OthersCanWrite(st) || (st.st_mode & S_ISVTX) != 0);
}

enum Verdict { kAccept = 0, kRefuse = -1, kUnknown = 1 };

// The rules read plainly: resolve the path name by name from "/" (or from
// the tree, for a relative path), a link's target put in front of the rest.
Verdict Reference(const std::string &given)
{
    if (given.size() >= 2 * PATH_MAX)
        return kRefuse;
    std::vector<std::string> at; // the directory reached, by its components
    struct stat cur;
    if (given[0] == '/') {
        if (lstat("/", &cur) != 0)
            return kUnknown;
        if (!Trusted(cur))
            return kRefuse;
    } else {
        // The working directory and each one above it.
        for (size_t n = gTreeParts.size() + 1; n-- > 0;) {
            std::vector<std::string> up(gTreeParts.begin(), gTreeParts.begin() + static_cast<long>(n));
            if (lstat(Join(up).c_str(), &cur) != 0)
                return kUnknown;
            if (!Trusted(cur))
                return kRefuse;
        }
        at = gTreeParts;
        if (lstat(gTree.c_str(), &cur) != 0)
            return kUnknown;
    }
    std::string rest = given;
    size_t pos = 0;
    int links = 0;
    for (;;) {
        while (pos < rest.size() && rest[pos] == '/')
            pos++;
        if (pos == rest.size())
            return kAccept;
        size_t len = rest.find('/', pos);
        len = (len == std::string::npos ? rest.size() : len) - pos;
        if (len > NAME_MAX)
            return kRefuse;
        const std::string name = rest.substr(pos, len);
        pos += len;
        if (name == ".")
            continue;
        std::vector<std::string> next = at;
        if (name == "..") {
            if (!next.empty())
                next.pop_back();
        } else {
            next.push_back(name);
        }
        if (!Known(next))
            return kUnknown;
        struct stat st;
        if (lstat(Join(next).c_str(), &st) != 0)
            return OthersCanWrite(cur) ? kRefuse : kAccept;
        if (S_ISLNK(st.st_mode)) {
            if (OthersCanWrite(cur) && !OwnedByUs(st))
                return kRefuse;
            if (++links > kMaxLinks)
                return kRefuse;
            char target[PATH_MAX];
            ssize_t n = readlink(Join(next).c_str(), target, sizeof target - 1);
            if (n <= 0)
                return kUnknown;
            std::string joined = std::string(target, static_cast<size_t>(n)) + "/" + rest.substr(pos);
            if (joined.size() >= 2 * PATH_MAX)
                return kRefuse;
            rest = joined;
            pos = 0;
            if (target[0] == '/') {
                at.clear();
                if (lstat("/", &cur) != 0)
                    return kUnknown;
                if (!Trusted(cur))
                    return kRefuse;
            }
            continue;
        }
        int fd = S_ISDIR(st.st_mode) ? open(Join(next).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC) : -1;
        if (fd < 0)
            return OthersCanWrite(cur) ? kRefuse : kAccept;
        close(fd);
        at = next;
        cur = st;
        if (!Trusted(cur))
            return kRefuse;
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    umask(022);
    char tmpl[] = "bavu-walk.XXXXXX";
    if (!mkdtemp(tmpl))
        Fail("cannot make the scratch tree");
    char *real = realpath(tmpl, nullptr);
    if (!real)
        Fail("no real path of the scratch tree");
    gTree = real;
    free(real);
    gTreeParts = Split(gTree);
    if (chmod(gTree.c_str(), 0755) != 0 || chdir(gTree.c_str()) != 0)
        Fail("cannot enter " + gTree);
    LayTree();
    // Where the machine's own directories above the tree are not trusted,
    // every path is refused before it reaches the tree: said once.
    ClearCapturedLog();
    if (CheckExtractionDir(gTree.c_str()) != 0)
        fprintf(stderr, "walk_fuzz: the directories above %s are not trusted; every path is refused\n",
                gTree.c_str());
    // The tree lives on the fuzz runner's tmpfs, which goes with its mount
    // namespace; elsewhere it stays in the runner's scratch directory.
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string given(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    if (!given.empty() && given[0] == '/')
        given = gTree + given;
    ClearCapturedLog();
    const int got = CheckExtractionDir(given.c_str());
    const std::vector<std::string> log = CapturedLog();

    if (got != 0 && got != -1)
        Fail("result " + std::to_string(got) + " for " + given);
    if (got == 0 && !log.empty())
        Fail("accepted with a log line: " + log[0]);
    if (got == -1) {
        if (log.size() != 1)
            Fail("refused with " + std::to_string(log.size()) + " log lines: " + given);
        const std::string head = std::string("err: extraction directory ") + given + " refused: ";
        const size_t n = std::min(head.size(), log[0].size());
        if (log[0].compare(0, n, head, 0, n) != 0)
            Fail("a refusal that does not name the path given: " + log[0]);
    }
    const Verdict want = Reference(given);
    if (want != kUnknown && want != got)
        Fail("walk says " + std::to_string(got) + ", the plain reading " + std::to_string(want) + ": " + given +
             (log.empty() ? "" : " (" + log[0] + ")"));
    return 0;
}
