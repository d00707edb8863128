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
    ASSERT_EQ(mkdir(Path("d").c_str(), 0700), 0);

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
         "bavupack: cannot extract the exe6 entry of launcher into d: FindHeaderEx [launcher] open error! (see log)\n",
         "Error EXTENDED_FILE_HEADER_EX -> Not found !!\n"
         "FindHeaderEx [launcher] open error!\n",
         false},
        // The reason is the packer's own to give, log or not.
        {"not there, no log", {"extract", "launcher", "libs5", "d"}, 1, "",
         "bavupack: cannot extract the libs5 entry of launcher into d: FindHeaderEx [launcher] open error!\n", "",
         false},
        // The lines stay in the stream's buffer until it is closed: only the
        // flush at the close meets the full disk, and must not be lost.
        {"found, with a log that cannot be written", {"extract", "--log", "/dev/full", "launcher", "exe5", "d"}, 1, "",
         "bavupack: cannot write the log /dev/full: No space left on device\n", "", true},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        (void)unlink(Path("log").c_str());
        (void)unlink(Path("d/installapp").c_str());
        Result r = Run(row.args);
        EXPECT_EQ(r.exitCode, row.exitCode);
        EXPECT_EQ(r.out, row.out);
        EXPECT_EQ(r.err, row.err);
        EXPECT_EQ(Read("log"), row.log);
        EXPECT_EQ(Read("d/installapp"), row.extracted ? installer : "");
    }
    EXPECT_EQ(Names(), (std::vector<std::string>{"d", "image", "installapp", "launcher"}));
}

// extract runs in a directory of the user's choosing: a file there at the
// entry's name is never replaced (a launcher from elsewhere naming its
// entry .bashrc), unless --replace asks for it; and the stored name reaches
// the terminal with its control bytes escaped.
TEST_F(BavupackExtract, ExtractNeverReplacesAndEscapesNames)
{
    Write("image", Image(2000));
    Write("installapp", "#!/bin/true\n");
    const std::string name = "\x1b]2;owned\x07\x1b[2J";
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--entry", "exe5=installapp:.bashrc",
                   "--entry", "exe6=installapp:" + name})
                  .exitCode,
              0);
    ASSERT_EQ(mkdir(Path("home").c_str(), 0700), 0);
    Write("home/.bashrc", "the user's own\n");

    Result r = Run({"extract", "launcher", "exe5", "home"});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "bavupack: cannot extract the exe5 entry of launcher into home: File [home/.bashrc] open error 17 "
                     "(File exists)\n");
    EXPECT_EQ(Read("home/.bashrc"), "the user's own\n");

    r = Run({"extract", "--replace", "launcher", "exe5", "home"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "home/.bashrc\n");
    EXPECT_EQ(Read("home/.bashrc"), "#!/bin/true\n");

    // The name in every plain text the packer prints: extract, list, verify.
    r = Run({"extract", "launcher", "exe6", "home"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string escaped = "\\x1b]2;owned\\x07\\x1b[2J";
    EXPECT_EQ(r.out, "home/" + escaped + "\n");
    EXPECT_EQ(Read("home/" + name), "#!/bin/true\n");
    for (const char *command : {"list", "verify"}) {
        SCOPED_TRACE(command);
        r = Run({command, "launcher"});
        EXPECT_NE(r.out.find(escaped), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    }
}

} // namespace
