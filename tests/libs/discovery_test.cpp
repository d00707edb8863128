// Discovery over scratch trees: the shipped tables are copied with every
// path moved under a per-test directory, so the quick check, the location
// search and the log lines are those of a host laid out like that tree.
#include <dirent.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/scratch.h"
#include "libs/libs.h"
#include "support/capture_log.h"

namespace {

constexpr int16_t F = LIB_STATUS_FOUND;
constexpr int16_t P = LIB_STATUS_FOUND | LIB_STATUS_PHYSICAL_FILE;

// Replaces every "@" with the scratch root.
std::string Rooted(const std::string &root, const std::string &text)
{
    std::string out;
    for (char c : text) {
        if (c == '@')
            out += root;
        else
            out += c;
    }
    return out;
}

// The directory reader put in for the search. It reads a directory whole
// at its first read and hands the entries back sorted by name, so that the
// order of matches, and of log lines, does not depend on the file system.
// With untyped set, every entry comes back as DT_UNKNOWN, as from a file
// system that reports no types. Reset before every discovery run: a search
// closes a directory early only when everything has been found, after
// which that run opens no other, so no stale state is met within a run.
struct SortedReader {
    struct Listing {
        std::vector<dirent> entries;
        size_t next = 0;
    };
    static inline std::map<DIR *, Listing> listings;
    static inline bool untyped = false;
    static inline int reads = 0;

    static void Reset(bool noTypes)
    {
        listings.clear();
        untyped = noTypes;
        reads = 0;
    }

    static dirent *Read(DIR *dir)
    {
        reads++;
        auto it = listings.find(dir);
        if (it == listings.end()) {
            Listing l;
            while (dirent *e = readdir(dir)) {
                dirent copy;
                memset(&copy, 0, sizeof copy);
                copy.d_ino = e->d_ino;
                copy.d_type = untyped ? static_cast<unsigned char>(DT_UNKNOWN) : e->d_type;
                memcpy(copy.d_name, e->d_name, std::min(strlen(e->d_name), sizeof copy.d_name - 1));
                l.entries.push_back(copy);
            }
            std::sort(l.entries.begin(), l.entries.end(),
                      [](const dirent &a, const dirent &b) { return strcmp(a.d_name, b.d_name) < 0; });
            it = listings.emplace(dir, std::move(l)).first;
        }
        Listing &l = it->second;
        if (l.next == l.entries.size()) {
            listings.erase(it);
            return nullptr;
        }
        return &l.entries[l.next++];
    }
};

class ScratchTree {
public:
    ScratchTree() : scratch_("bavu-libs"), root_(scratch_.Dir()) {}

    const std::string &Root() const { return root_; }
    std::string operator()(const std::string &text) const { return Rooted(root_, text); }

    // kind: 'f' file, 'd' directory, 'l' symbolic link to target, 'p' FIFO,
    // 'u' a directory (made, or there) given to another user (uid 1000).
    void Make(char kind, const std::string &rel, const std::string &target = "") const
    {
        std::filesystem::path p = root_ + rel;
        std::error_code ec;
        std::filesystem::create_directories(kind == 'd' || kind == 'u' ? p : p.parent_path(), ec);
        ASSERT_FALSE(ec) << p << ": " << ec.message();
        switch (kind) {
        case 'd':
            break;
        case 'u':
            ASSERT_EQ(lchown(p.c_str(), 1000, 1000), 0) << p << ": " << strerror(errno);
            break;
        case 'f':
            std::ofstream(p) << "not really a library\n";
            ASSERT_TRUE(std::filesystem::is_regular_file(p)) << p;
            break;
        case 'l':
            ASSERT_EQ(symlink(Rooted(root_, target).c_str(), p.c_str()), 0) << p << ": " << strerror(errno);
            break;
        case 'p':
            ASSERT_EQ(mkfifo(p.c_str(), 0644), 0) << p << ": " << strerror(errno);
            break;
        default:
            FAIL() << "unknown kind " << kind;
        }
    }

private:
    bavutest::ScratchDir scratch_;
    std::string root_;
};

// Copies of the shipped tables with every path under root. Found
// directories that discovery records belong to the tables and are freed
// with them.
class RootedTables {
public:
    explicit RootedTables(const std::string &root)
    {
        for (const _LIB_FILES_INFO_ *r = libinfo; r->linkName; r++)
            table_.push_back(Copy(*r, root));
        table_.push_back({});
        for (_LIB_FILES_INFO_ &r : table_) {
            for (_LIB_FILES_INFO_ **link = &r.alternate; *link; link = &(*link)->alternate) {
                alternates_.push_back(Copy(**link, root));
                *link = &alternates_.back();
            }
        }
        for (const _PREFEREDLIBPATH_ *p = PrefLibPaths; p->basePath; p++)
            paths_.push_back({p->recurse, Keep(root + p->basePath), p->subDir});
        paths_.push_back({0, nullptr, nullptr});
    }
    ~RootedTables()
    {
        for (_LIB_FILES_INFO_ &r : table_)
            free(r.foundDir);
        for (_LIB_FILES_INFO_ &r : alternates_)
            free(r.foundDir);
    }
    RootedTables(const RootedTables &) = delete;
    RootedTables &operator=(const RootedTables &) = delete;

    _LIB_FILES_INFO_ *Table() { return table_.data(); }
    const _PREFEREDLIBPATH_ *Paths() const { return paths_.data(); }
    // png, qt, libm, libc, libstdc++.so.6, then its alternate libstdc++.so.5.
    std::array<const _LIB_FILES_INFO_ *, 6> Records() const
    {
        return {&table_[0], &table_[1], &table_[2], &table_[3], &table_[4], table_[4].alternate};
    }

private:
    const char *Keep(const std::string &s)
    {
        text_.push_back(s);
        return text_.back().c_str();
    }
    _LIB_FILES_INFO_ Copy(const _LIB_FILES_INFO_ &r, const std::string &root)
    {
        return {r.kind,         Keep(root + r.linkName), Keep(root + r.realFileName), r.archiveMemberName, 0,
                r.generationCode, nullptr,               r.alternate};
    }

    std::deque<std::string> text_;
    std::vector<_LIB_FILES_INFO_> table_;
    std::deque<_LIB_FILES_INFO_> alternates_;
    std::vector<_PREFEREDLIBPATH_> paths_;
};

class DiscoveryTest : public ::testing::Test {
protected:
    int Discover(_LIB_FILES_INFO_ *table, const _PREFEREDLIBPATH_ *paths, bool untyped = false)
    {
        SortedReader::Reset(untyped);
        LibRun run;
        run.hooks.readDir = SortedReader::Read;
        ClearCapturedLog();
        return CheckLibDependsRun(&run, table, paths);
    }

    std::vector<std::string> Lines(const std::vector<std::string> &lines) const
    {
        std::vector<std::string> out;
        for (const std::string &l : lines)
            out.push_back(tree_(l));
        return out;
    }

    ScratchTree tree_;
};

struct Item {
    char kind;
    const char *path;
    const char *target = "";
};

struct Rec {
    int16_t status;
    const char *foundDir; // under the root; nullptr: none recorded
};

constexpr Rec N{0, nullptr};
constexpr Rec Q{F, nullptr}; // found by the quick check

enum class Reader { Typed, Untyped, Both };

struct DiscoveryCase {
    const char *name;
    Reader reader;
    std::vector<Item> items;
    std::vector<std::string> log;
    int count;
    int generation;
    bool searched; // whether any directory was read
    Rec records[6]; // png, qt, libm, libc, libstdc++.so.6, libstdc++.so.5
};

std::vector<Item> With(std::vector<Item> items, const std::vector<Item> &more)
{
    items.insert(items.end(), more.begin(), more.end());
    return items;
}

const std::vector<Item> kM = {{'f', "/lib/libm.so.6"}};
const std::vector<Item> kMC = With(kM, {{'f', "/lib/libc.so.6"}});
const std::vector<Item> kBase = With(kMC, {{'f', "/usr/lib/libpng.so.3"}, {'f', "/usr/lib/libqt-mt.so.3"}});
const std::vector<Item> kAllButPng = With(kMC, {{'f', "/usr/lib/libqt-mt.so.3"}, {'f', "/usr/lib/libstdc++.so.6"}});
const std::vector<Item> kAllButQt = With(kMC, {{'f', "/usr/lib/libpng.so.3"}, {'f', "/usr/lib/libstdc++.so.6"}});

// The qt3 tree of the Qt cases: the library only as a link one level down,
// and behind it, in name order, a libstdc++.so.5 that a search that went on
// would take. The next location holds one as well.
const std::vector<Item> kQtTree = With(kAllButQt, {
                                                      {'l', "/usr/lib/qt3/lib/libqt-mt.so.3", "libqt-mt.so.3.3.4"},
                                                      {'f', "/usr/lib/qt3/lib/libqt-mt.so.3.3.4"},
                                                      {'f', "/usr/lib/qt3/zz/libstdc++.so.5"},
                                                      {'f', "/usr/lib/qt-3.3/libstdc++.so.5"},
                                                  });

const DiscoveryCase kCases[] = {
    {"libstdc++.so.5 only, everything at its link path: no search",
     Reader::Both,
     With(kBase, {{'f', "/usr/lib/libstdc++.so.5"},
                  // What a search would take, were there one.
                  {'f', "/lib/tls/libstdc++.so.6"},
                  {'f', "/usr/lib/qt3/libstdc++.so.6"}}),
     {"Not found ->> @/usr/lib/libstdc++.so.6\n"},
     0,
     GENERATION_STDCPP5,
     false,
     {Q, Q, Q, Q, N, Q}},
    {"both runtimes at their link paths",
     Reader::Both,
     With(kBase, {{'f', "/usr/lib/libstdc++.so.6"}, {'f', "/usr/lib/libstdc++.so.5"}}),
     {},
     0,
     GENERATION_STDCPP6,
     false,
     {Q, Q, Q, Q, Q, Q}},
    {"a directory at a link path is no library: not a trusted file",
     Reader::Both,
     With(kAllButPng, {{'d', "/usr/lib/libpng.so.3"}}),
     {"Not found ->> @/usr/lib/libpng.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {N, Q, Q, Q, Q, N}},
    {"neither runtime anywhere: logged, not counted",
     Reader::Both,
     With(kBase, {{'f', "/usr/lib/libstdc++.so.4"}, {'f', "/usr/lib/qt3/libstdc++.so.6.0.7"}}),
     {"Not found ->> @/usr/lib/libstdc++.so.6\n"},
     0,
     0,
     true,
     {Q, Q, Q, Q, N, N}},
    {"a link one level down in a recursing location; the search stops there at every level",
     Reader::Typed,
     kQtTree,
     {"@/usr/lib/libqt-mt.so.3 in @/usr/lib/qt3/lib  -> LinkFile\n"},
     0,
     GENERATION_STDCPP6,
     true,
     {Q, {F, "/usr/lib/qt3/lib"}, Q, Q, Q, N}},
    {"an untyped link: found without a directory, and the search goes on",
     Reader::Untyped,
     kQtTree,
     {"@/usr/lib/libqt-mt.so.3 in  @/usr/lib/qt3/lib \n",
      "@/usr/lib/libstdc++.so.5 in @/usr/lib/qt3/zz  -> Physical File\n"},
     0,
     GENERATION_STDCPP6,
     true,
     {Q, {F, nullptr}, Q, Q, Q, {P, "/usr/lib/qt3/zz"}}},
    {"an alternate matched in a searched directory",
     Reader::Both,
     With(kBase, {{'f', "/lib/tls/libstdc++.so.5"}}),
     {"@/usr/lib/libstdc++.so.5 in @/lib/tls  -> Physical File\n", "Not found ->> @/usr/lib/libstdc++.so.6\n"},
     0,
     GENERATION_STDCPP5,
     true,
     {Q, Q, Q, Q, N, {P, "/lib/tls"}}},
    {"an alternate is tried while its own record is found; the newer runtime wins",
     Reader::Typed,
     With(kAllButPng, {{'l', "/lib/tls/libstdc++.so.5", "libstdc++.so.5.0.7"}, {'f', "/lib/tls/libstdc++.so.5.0.7"}}),
     {"@/usr/lib/libstdc++.so.5 in @/lib/tls  -> LinkFile\n", "Not found ->> @/usr/lib/libpng.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {N, Q, Q, Q, Q, {F, "/lib/tls"}}},
    {"an untyped link taken as an alternate counts as a physical file",
     Reader::Untyped,
     With(kAllButPng, {{'l', "/lib/tls/libstdc++.so.5", "libstdc++.so.5.0.7"}, {'f', "/lib/tls/libstdc++.so.5.0.7"}}),
     {"@/usr/lib/libstdc++.so.5 in @/lib/tls  -> Physical File\n", "Not found ->> @/usr/lib/libpng.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {N, Q, Q, Q, Q, {P, "/lib/tls"}}},
    // A link that leads nowhere is no library, typed or not: a later run
    // must not count a library that was removed (or never put in place).
    {"a dangling link named like a requirement, typed",
     Reader::Typed,
     With(kAllButQt, {{'l', "/usr/lib/libqt-mt.so.3", "@/gone"}}),
     {"@/usr/lib/libqt-mt.so.3 leads to no file, not counted\n", "Not found ->> @/usr/lib/libqt-mt.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {Q, N, Q, Q, Q, N}},
    {"a dangling link named like a requirement, untyped: stat fails",
     Reader::Untyped,
     With(kAllButQt, {{'l', "/usr/lib/libqt-mt.so.3", "@/gone"}}),
     {"Not found ->> @/usr/lib/libqt-mt.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {Q, N, Q, Q, Q, N}},
    {"a directory or a pipe named like a requirement is never taken",
     Reader::Both,
     With(kAllButPng,
          {{'d', "/lib/libpng.so.3"}, {'d', "/usr/lib/qt3/libpng.so.3"}, {'p', "/usr/lib/qt-3.3/libpng.so.3"}}),
     {"Not found ->> @/usr/lib/libpng.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {N, Q, Q, Q, Q, N}},
    {"subdirectories only under recursing locations, hidden ones never",
     Reader::Both,
     With(kAllButPng, {{'f', "/lib/sub/libpng.so.3"},
                       {'f', "/lib/tls/.hidden/libpng.so.3"},
                       {'f', "/usr/lib/qt3/.cache/libpng.so.3"},
                       {'f', "/usr/lib/qt3/deep/er/libpng.so.3"}}),
     {"@/usr/lib/libpng.so.3 in @/usr/lib/qt3/deep/er  -> Physical File\n"},
     0,
     GENERATION_STDCPP6,
     true,
     {{P, "/usr/lib/qt3/deep/er"}, Q, Q, Q, Q, N}},
    // Judged on its entry before the search opens it, whether the reader
    // gives types or not (stat decides then): what is in it is theirs.
    {"a subdirectory of another user's in a recursing location is not searched",
     Reader::Both,
     With(kAllButPng, {{'f', "/usr/lib/qt3/theirs/libpng.so.3"}, {'u', "/usr/lib/qt3/theirs"}}),
     {"@/usr/lib/qt3/theirs belongs to uid 1000, not searched\n", "Not found ->> @/usr/lib/libpng.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {N, Q, Q, Q, Q, N}},
    {"a link to a directory is not descended",
     Reader::Both,
     With(kAllButPng, {{'f', "/opt/real/libpng.so.3"}, {'l', "/usr/lib/qt3/real", "@/opt/real"}}),
     {"Not found ->> @/usr/lib/libpng.so.3\n"},
     1,
     GENERATION_STDCPP6,
     true,
     {N, Q, Q, Q, Q, N}},
};

TEST_F(DiscoveryTest, Cases)
{
    std::string needRoot;
    for (const DiscoveryCase &c : kCases) {
        const bool othersOwn =
            std::any_of(c.items.begin(), c.items.end(), [](const Item &item) { return item.kind == 'u'; });
        if (othersOwn && geteuid() != 0) {
            needRoot += std::string(needRoot.empty() ? "" : "; ") + c.name;
            continue; // said below, once every other case has run
        }
        for (bool untyped : {false, true}) {
            if ((c.reader == Reader::Typed && untyped) || (c.reader == Reader::Untyped && !untyped))
                continue;
            SCOPED_TRACE(std::string(c.name) + (untyped ? " [untyped entries]" : " [typed entries]"));
            ScratchTree tree;
            for (const Item &item : c.items)
                tree.Make(item.kind, item.path, item.target);
            RootedTables tables(tree.Root());

            EXPECT_EQ(Discover(tables.Table(), tables.Paths(), untyped), c.count);
            std::vector<std::string> want;
            for (const std::string &l : c.log)
                want.push_back(tree(l));
            EXPECT_EQ(CapturedLog(), want);
            EXPECT_EQ(SortedReader::reads > 0, c.searched);
            EXPECT_EQ(GetStdLibcppVersion(tables.Table()), c.generation);
            auto records = tables.Records();
            for (size_t i = 0; i < std::size(records); i++) {
                SCOPED_TRACE(records[i]->linkName);
                EXPECT_EQ(records[i]->status, c.records[i].status);
                if (c.records[i].foundDir)
                    EXPECT_STREQ(records[i]->foundDir, (tree.Root() + c.records[i].foundDir).c_str());
                else
                    EXPECT_EQ(records[i]->foundDir, nullptr);
            }
        }
    }
    if (!needRoot.empty())
        GTEST_SKIP() << "only root can give a directory to uid 1000; not run: " << needRoot;
}

// The same search with the file system's own readdir, for a tree where
// the order of entries cannot matter.
// The real readdir returns entries in whatever order the file system
// keeps (tmpfs: newest first), so this tree gives one result in any order:
// the Qt tree without the sibling that a search that went on would take.
TEST_F(DiscoveryTest, PlainReaddir)
{
    for (const Item &item : kQtTree)
        if (std::string_view(item.path) != "/usr/lib/qt3/zz/libstdc++.so.5")
            tree_.Make(item.kind, item.path, item.target);
    RootedTables tables(tree_.Root());
    ClearCapturedLog();
    EXPECT_EQ(CheckLibDepends(tables.Table(), tables.Paths()), 0);
    EXPECT_EQ(CapturedLog(), Lines({"@/usr/lib/libqt-mt.so.3 in @/usr/lib/qt3/lib  -> LinkFile\n"}));
}

// A FIFO at a link path is no trusted file and does not count, and the
// quick check must never wait for a writer. The check runs in a child that
// an alarm ends, so a probe that blocks fails the test instead of holding it.
TEST_F(DiscoveryTest, FifoAtALinkPathDoesNotHoldTheQuickCheck)
{
    for (const Item &item : With(kAllButPng, {{'p', "/usr/lib/libpng.so.3"}}))
        tree_.Make(item.kind, item.path, item.target);
    RootedTables tables(tree_.Root());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        alarm(20);
        (void)CheckLibsInStandardLocations(tables.Table());
        _exit(tables.Records()[0]->status == 0 && tables.Records()[1]->status == LIB_STATUS_FOUND ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "the quick check was still waiting after 20 s";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the FIFO was taken as present";
}

TEST_F(DiscoveryTest, EmptyTableOpensSearchesAndLogsNothing)
{
    // A tree in which a search would find everything, were there anything
    // to look for.
    for (const Item &item : With(kBase, {{'f', "/usr/lib/libstdc++.so.6"}}))
        tree_.Make(item.kind, item.path, item.target);
    RootedTables tables(tree_.Root());
    _LIB_FILES_INFO_ empty[] = {{}};

    EXPECT_EQ(Discover(empty, tables.Paths()), 0);
    EXPECT_EQ(SortedReader::reads, 0);
    EXPECT_EQ(CapturedLog(), std::vector<std::string>{});
    EXPECT_EQ(CheckLibsInStandardLocations(empty), 1);
    EXPECT_EQ(GetStdLibcppVersion(empty), 0);
    ClearCapturedLog();
    EXPECT_EQ(UpdateLibFiles("/nonexistent/libs.tgz", empty), 0);
    // Every command is preceded by closing the log: none was run.
    EXPECT_EQ(CapturedCloses(), 0);
    EXPECT_EQ(CapturedLog(), std::vector<std::string>{});
}

TEST_F(DiscoveryTest, AbsentTables)
{
    EXPECT_EQ(AreAllLibsFound(nullptr), 1);
    EXPECT_EQ(GetStdLibcppVersion(nullptr), 0);
}

// One entry satisfies only the first record in table order that takes it.
TEST_F(DiscoveryTest, RecordsSharingALastComponent)
{
    tree_.Make('f', "/s1/libdup.so.1");
    tree_.Make('f', "/s2/libdup.so.1");
    const std::string a = tree_("@/a/libdup.so.1"), b = tree_("@/b/libdup.so.1");
    const std::string root = tree_.Root();
    struct Row {
        const char *name;
        std::vector<const char *> subDirs;
        std::vector<std::string> log;
        int count;
    } rows[] = {
        {"one entry", {"s1"}, {"@/a/libdup.so.1 in @/s1  -> Physical File\n", "Not found ->> @/b/libdup.so.1\n"}, 1},
        {"an entry in each of two directories",
         {"s1", "s2"},
         {"@/a/libdup.so.1 in @/s1  -> Physical File\n", "@/b/libdup.so.1 in @/s2  -> Physical File\n"},
         0},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        _LIB_FILES_INFO_ table[] = {
            {0x0002, a.c_str(), "/x/liba.so.1.0", "./liba.so.1.0", 0, 0, nullptr, nullptr},
            {0x0002, b.c_str(), "/x/libb.so.1.0", "./libb.so.1.0", 0, 0, nullptr, nullptr},
            {},
        };
        std::vector<_PREFEREDLIBPATH_> paths;
        for (const char *d : row.subDirs)
            paths.push_back({0, root.c_str(), d});
        paths.push_back({0, nullptr, nullptr});

        EXPECT_EQ(Discover(table, paths.data()), row.count);
        EXPECT_EQ(CapturedLog(), Lines(row.log));
        for (_LIB_FILES_INFO_ &r : table)
            free(r.foundDir);
    }
}

TEST_F(DiscoveryTest, SecondRunKeepsWhatTheFirstFound)
{
    for (const Item &item : kQtTree)
        tree_.Make(item.kind, item.path, item.target);
    std::filesystem::remove(tree_("@/usr/lib/libpng.so.3"));
    RootedTables tables(tree_.Root());
    auto qt = tables.Records()[1];

    ASSERT_EQ(Discover(tables.Table(), tables.Paths()), 1);
    EXPECT_EQ(CapturedLog(), Lines({"@/usr/lib/libqt-mt.so.3 in @/usr/lib/qt3/lib  -> LinkFile\n",
                                    "@/usr/lib/libstdc++.so.5 in @/usr/lib/qt3/zz  -> Physical File\n",
                                    "Not found ->> @/usr/lib/libpng.so.3\n"}));
    const char *firstDir = qt->foundDir;
    ASSERT_NE(firstDir, nullptr);

    // What was found is gone, and something else appeared: the second run
    // keeps the first find, and its directory, and adds the new one.
    std::filesystem::remove(tree_("@/usr/lib/qt3/lib/libqt-mt.so.3"));
    tree_.Make('f', "/usr/lib/qt-3.3/libqt-mt.so.3");
    tree_.Make('f', "/lib/tls/libpng.so.3");
    EXPECT_EQ(Discover(tables.Table(), tables.Paths()), 0);
    EXPECT_EQ(CapturedLog(), Lines({"@/usr/lib/libpng.so.3 in @/lib/tls  -> Physical File\n"}));
    EXPECT_EQ(qt->status, F);
    EXPECT_EQ(qt->foundDir, firstDir);
    EXPECT_STREQ(qt->foundDir, tree_("@/usr/lib/qt3/lib").c_str());
}

TEST_F(DiscoveryTest, FoundDirectoryIsAnOwnCopyAndTheFirstStays)
{
    _LIB_FILES_INFO_ r{0x0002, "/usr/lib/libx.so.1", "/usr/lib/libx.so.1.0", "./libx.so.1.0", 0, 0, nullptr, nullptr};
    char dir[] = "/first/dir";
    UpdateLibPath(&r, dir);
    ASSERT_NE(r.foundDir, nullptr);
    EXPECT_NE(r.foundDir, dir);
    dir[1] = 'X';
    EXPECT_STREQ(r.foundDir, "/first/dir");
    UpdateLibPath(&r, "/second/dir");
    EXPECT_STREQ(r.foundDir, "/first/dir");
    UpdateLibPath(nullptr, "/third");
    UpdateLibPath(&r, nullptr);
    EXPECT_STREQ(r.foundDir, "/first/dir");
    free(r.foundDir);
}

TEST_F(DiscoveryTest, LinkTest)
{
    tree_.Make('f', "/d/file");
    tree_.Make('l', "/d/link", "file");
    tree_.Make('l', "/d/dangling", "@/gone");
    tree_.Make('d', "/d/sub");
    const std::string dir = tree_("@/d");
    // dir "/" name at the limit of 255 characters, and one over it.
    const std::string atLimit(LIB_NAME_MAX - dir.size() - 1, 'n');
    const std::string overLimit = atLimit + "n";
    tree_.Make('l', "/d/" + atLimit, "file");
    tree_.Make('l', "/d/" + overLimit, "file");
    struct Row {
        std::string name;
        int want;
    } rows[] = {{"file", 0},    {"link", 1},   {"dangling", 1}, {"sub", 0},
                {"missing", 0}, {atLimit, 1}, {overLimit, 0}};
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(IsItLinkFileName(dir.c_str(), row.name.c_str()), row.want);
    }
}

// Paths over 254 characters are neither built nor searched; the entry or
// directory is skipped with a line that names it.
TEST_F(DiscoveryTest, PathsOverTheLimitAreSkipped)
{
    for (const Item &item : kAllButPng)
        tree_.Make(item.kind, item.path, item.target);
    // A directory whose path has exactly 254 characters.
    const size_t want = LIB_PATH_MAX - tree_.Root().size();
    std::string deep = "/usr/lib/qt3";
    while (want - deep.size() > 50)
        deep += "/" + std::string(40, 'd');
    deep += "/" + std::string(want - deep.size() - 1, 'e');
    tree_.Make('f', deep + "/libpng.so.3");
    tree_.Make('f', deep + "/sub/libpng.so.3");
    RootedTables tables(tree_.Root());
    const std::string dir = tree_.Root() + deep;
    ASSERT_EQ(dir.size(), static_cast<size_t>(LIB_PATH_MAX));

    // Typed entries need no path of their own: the name is enough.
    EXPECT_EQ(Discover(tables.Table(), tables.Paths()), 0);
    EXPECT_EQ(CapturedLog(), std::vector<std::string>{tables.Records()[0]->linkName + std::string(" in ") + dir +
                                                      "  -> Physical File\n"});

    // Untyped ones must be stat'ed by a path that does not fit.
    RootedTables again(tree_.Root());
    EXPECT_EQ(Discover(again.Table(), again.Paths(), true), 1);
    EXPECT_EQ(CapturedLog(), (std::vector<std::string>{"Path too long, skipped: " + dir + "/libpng.so.3\n",
                                                       "Path too long, skipped: " + dir + "/sub\n",
                                                       "Not found ->> " + tree_("@/usr/lib/libpng.so.3\n")}));

    // A directory path that does not fit is not opened.
    ClearCapturedLog();
    EXPECT_EQ(LookInSubPaths(again.Table(), dir.c_str(), "sub", 1), 0);
    EXPECT_EQ(CapturedLog(), std::vector<std::string>{"Path too long, skipped: " + dir + "/sub\n"});
}

} // namespace
