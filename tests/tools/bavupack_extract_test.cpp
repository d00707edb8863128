// The packer as a program, extract: where it logs, names it never replaces or lets escape.
#include <gtest/gtest.h>

#include "bavupackfixture.h"

namespace {

using namespace bavupacktest;

class BavupackExtract : public BavupackTest {};

TEST_F(BavupackExtract, ExtractLogsOnlyWhereAsked)
{
    Write("image", Image(2000));
    const std::string installer = "#!/bin/true\n";
    Write("installapp", installer);
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--exe5", "installapp"}).exitCode, 0);

    const struct {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
        std::string log;
        bool extracted; // the installer is in d afterwards
    } rows[] = {
        {"found, with a log", {"extract", "--log", "log", "launcher", "exe5", "d"}, 0, "d/installapp\n", "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "to extract d/installapp \n"
         "d/installapp open 5\n"
         "d/installapp size is 12\n"
         "Success reading d/installapp\n",
         true},
        {"found, --log=FILE", {"extract", "--log=log", "launcher", "exe5", "d"}, 0, "d/installapp\n", "",
         "EXTENDED_FILE_HEADER_EX - success!!!\n"
         "Extract to installapp \n"
         "Header 45784535 found\n"
         "to extract d/installapp \n"
         "d/installapp open 5\n"
         "d/installapp size is 12\n"
         "Success reading d/installapp\n",
         true},
        {"not there, with a log", {"extract", "--log", "log", "launcher", "0x45784536", "d"}, 1, "",
         "bavupack: launcher has no exe6 entry (see log)\n",
         "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n"
         "FindHeaderEx [launcher] open error!\n",
         false},
        // The reason is the packer's own to give, log or not.
        {"not there, no log", {"extract", "launcher", "libs5", "d"}, 1, "", "bavupack: launcher has no libs5 entry\n",
         "", false},
        // The lines stay in the stream's buffer until it is closed: only the
        // flush at the close meets the full disk, and must not be lost.
        {"found, with a log that cannot be written", {"extract", "--log", "/dev/full", "launcher", "exe5", "d"}, 1, "",
         "bavupack: cannot write the log /dev/full: No space left on device\n", "", false},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(Path("log").c_str());
        std::filesystem::remove_all(Path("d"));
        Result r = Run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(Read("log"), row.log);
        EXPECT_EQ(Read("d/installapp"), row.extracted ? installer : "");
    }
    // A failed extraction leaves nothing, not the directory it made.
    EXPECT_EQ(Names(), (std::vector<std::string>{"image", "installapp", "launcher"}));
}

// A launcher from elsewhere names its entries: extract never writes such
// a name beside files that are already there (.bashrc in ~, ld.so.preload
// in /etc). It writes into a directory it makes itself, refused when the
// name exists, or to the one file the user names; --replace replaces only
// that file. The stored name reaches the terminal with its control bytes
// escaped.
TEST_F(BavupackExtract, ExtractWritesOnlyIntoItsOwnDirectoryOrTheNamedFile)
{
    Write("image", Image(2000));
    Write("installapp", "#!/bin/true\n");
    const std::string name = "\x1b]2;owned\x07\x1b[2J";
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--entry", "exe5=installapp:.bashrc",
                   "--entry", "exe6=installapp:" + name, "--entry", "0x12345678=installapp:ld.so.preload"})
                  .exitCode,
              0);
    ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(Path("etc").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    const std::string own = "the user's own\n";
    const std::string entry = "#!/bin/true\n";
    const struct {
        const char *name;
        std::vector<std::string> args;
        int exitCode;
        std::string out;
        std::string err;
        const char *written; // the file that holds the entry afterwards, or nullptr
    } rows[] = {
        {"into an existing directory", {"extract", "launcher", "exe5", "home"}, 1, "",
         "bavupack: home exists; extract writes into a directory it makes itself (or to -o FILE)\n", nullptr},
        {"into /etc", {"extract", "launcher", "0x12345678", "etc"}, 1, "",
         "bavupack: etc exists; extract writes into a directory it makes itself (or to -o FILE)\n", nullptr},
        {"--replace into a directory", {"extract", "--replace", "launcher", "exe5", "home"}, 2, "",
         "bavupack: extract: --replace goes with -o FILE; DIR is always made new\n" + kTry, nullptr},
        {"the stored name as -o", {"extract", "-o", "home/.bashrc", "launcher", "exe5"}, 1, "",
         "bavupack: home/.bashrc exists; --replace replaces it\n", nullptr},
        {"a FIFO at -o", {"extract", "--replace", "-o", "fifo", "launcher", "exe5"}, 1, "",
         "bavupack: fifo is not a regular file; extract writes only a regular file\n", nullptr},
        {"a new directory", {"extract", "launcher", "exe5", "new"}, 0, "new/.bashrc\n", "", "new/.bashrc"},
        {"the user's own file, replaced", {"extract", "--replace", "-o", "home/mine", "launcher", "exe5"}, 0,
         "home/mine\n", "", "home/mine"},
        {"a new file", {"extract", "-o", "home/fresh", "launcher", "exe5"}, 0, "home/fresh\n", "", "home/fresh"},
        {"standard output", {"extract", "-o", "-", "launcher", "exe5"}, 0, entry, "", nullptr},
        {"not there, a plain reason", {"extract", "-o", "-", "launcher", "libs6"}, 1, "",
         "bavupack: launcher has no libs6 entry\n", nullptr},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        Write("home/.bashrc", own);
        Write("home/mine", own);
        Result r = Run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        if (row.written) {
            EXPECT_EQ(Read(row.written), entry);
        }
        EXPECT_EQ(Read("home/.bashrc"), own);
        EXPECT_EQ(Read("etc/ld.so.preload"), "");
        for (const char *other : {"home/mine", "home/fresh"}) {
            if (!row.written || strcmp(row.written, other) != 0) {
                EXPECT_NE(Read(other), entry) << other;
            }
        }
        // Nothing beside what the row wrote: no temporary name, no "-".
        EXPECT_EQ(Names("home"), row.written && strcmp(row.written, "home/fresh") == 0
                                     ? (std::vector<std::string>{".bashrc", "fresh", "mine"})
                                     : (std::vector<std::string>{".bashrc", "mine"}));
        (void)unlink(Path("home/fresh").c_str());
        std::filesystem::remove_all(Path("new"));
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"etc", "fifo", "home", "image", "installapp", "launcher"}));
    EXPECT_EQ(Names("etc"), std::vector<std::string>{});
    struct stat st;
    ASSERT_EQ(Run({"extract", "launcher", "exe5", "new"}).exitCode, 0);
    ASSERT_EQ(stat(Path("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    // The name in every plain text the packer prints: extract, list, verify.
    Result r = Run({"extract", "launcher", "exe6", "x"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string escaped = "\\x1b]2;owned\\x07\\x1b[2J";
    EXPECT_EQ(r.out, "x/" + escaped + "\n");
    EXPECT_EQ(Read("x/" + name), entry);
    for (const char *command : {"list", "verify"}) {
        SCOPED_TRACE(command);
        r = Run({command, "launcher"});
        EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
}

} // namespace
