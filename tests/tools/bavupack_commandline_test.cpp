// The packer as a program, the command line: usage errors, a full standard output.
#include <gtest/gtest.h>

#include "bavupackfixture.h"

namespace {

using namespace bavupacktest;

class BavupackCommandLine : public BavupackTest {};

// Each row must fail as a usage error: exit 2, nothing on standard output, and on standard error
// the row's message followed by kTry. The help and version forms then exit 0 with their text on
// standard output.
TEST_F(BavupackCommandLine, UsageErrors)
{
    // Both files exist, so that a row naming image or a can fail only on its command line, never
    // on a missing input.
    Write("image", "image");
    Write("a", "A");
    // Rows cover each command: a missing or repeated option, a value given where none is taken or
    // missing where one is, unknown options, commands and entry types, and wrong argument counts.
    const struct {
        std::vector<std::string> args;
        std::string err;
    } rows[] = {
        {{}, "bavupack: no command given\n"},
        {{"pack"}, "bavupack: unknown command 'pack'\n"},
        {{"create", "--launcher", "image", "--libs5", "a"}, "bavupack: create: -o OUT is missing\n"},
        {{"create", "-o", "out", "--launcher", "image"}, "bavupack: create: no entries given\n"},
        {{"create", "-o", "out", "--launcher", "image", "--libs5"}, "bavupack: create: option --libs5 needs a value\n"},
        {{"create", "-o", "out", "-o", "out2", "--launcher", "image", "--libs5", "a"},
         "bavupack: create: option -o given twice\n"},
        {{"create", "-o", "out", "--launcher", "image", "--libs7", "a"}, "bavupack: create: unknown option --libs7\n"},
        {{"create", "-o", "out", "--launcher", "image", "a"}, "bavupack: create: unexpected argument 'a'\n"},
        {{"create", "-o", "out", "--launcher", "image", "--entry", "libs7=a"},
         "bavupack: create: unknown entry type 'libs7'\n"},
        {{"create", "-o", "out", "--launcher", "image", "--entry", "a"},
         "bavupack: create: --entry needs TYPE=FILE[:NAME], not 'a'\n"},
        {{"create", "-o", "out", "--launcher", "image", "--entry", "libs5=a:"},
         "bavupack: create: --entry 'libs5=a:' has an empty NAME\n"},
        {{"list"}, "bavupack: list needs exactly one FILE\n"},
        {{"list", "--json"}, "bavupack: list needs exactly one FILE\n"},
        {{"list", "a", "b"}, "bavupack: list needs exactly one FILE\n"},
        {{"list", "--jsn", "a"}, "bavupack: list: unknown option --jsn\n"},
        {{"list", "--allow-missing", "exe5", "a"}, "bavupack: list: unknown option --allow-missing\n"},
        {{"verify", "a", "b"}, "bavupack: verify needs exactly one FILE\n"},
        {{"verify", "--json", "--allow-missing", "exe5"}, "bavupack: verify needs exactly one FILE\n"},
        {{"verify", "a", "--allow-missing"}, "bavupack: verify: option --allow-missing needs a KIND\n"},
        {{"verify", "--allow-missing", "", "a"}, "bavupack: verify: option --allow-missing needs a KIND\n"},
        {{"verify", "--allow-missing", "exe7", "a"},
         "bavupack: verify: --allow-missing takes libs5, libs6, exe5 or exe6, not 'exe7'\n"},
        {{"verify", "--allow-missing", "0x45784535", "a"},
         "bavupack: verify: --allow-missing takes libs5, libs6, exe5 or exe6, not '0x45784535'\n"},
        {{"verify", "-x", "a"}, "bavupack: verify: unknown option -x\n"},
        {{"extract", "image", "libs5"}, "bavupack: extract needs LAUNCHER TYPE DIR\n"},
        {{"extract", "image", "0x100000000", "."}, "bavupack: extract: unknown entry type '0x100000000'\n"},
        {{"extract", "--log"}, "bavupack: extract: option --log needs a value\n"},
        {{"extract", "--log=", "image", "libs5", "."}, "bavupack: extract: option --log needs a value\n"},
        {{"extract", "--replace=yes", "image", "libs5", "."}, "bavupack: extract: unknown option --replace=yes\n"},
        {{"extract", "-o", "x", "image"}, "bavupack: extract -o FILE needs LAUNCHER TYPE\n"},
        {{"extract", "-o", "x", "image", "exe5", "d"}, "bavupack: extract -o FILE needs LAUNCHER TYPE\n"},
        {{"extract", "-o"}, "bavupack: extract: option -o needs a value\n"},
        {{"extract", "-o", "", "image", "exe5"}, "bavupack: extract: option -o needs a value\n"},
        {{"extract", "--replace", "image", "exe5", "d"},
         "bavupack: extract: --replace goes with -o FILE; DIR is always made new\n"},
        {{"extract", "--rplace", "image", "exe5", "d"}, "bavupack: extract: unknown option --rplace\n"},
        {{"create", "-o", "out", "--launcher", "image", "--exe5="}, "bavupack: create: option --exe5 needs a value\n"},
        {{"create", "-o", "out", "--replace=no", "--launcher", "image", "--exe5", "a"},
         "bavupack: create: option --replace takes no value\n"},
        {{"verify", "--allow-missing=exe7", "a"},
         "bavupack: verify: --allow-missing takes libs5, libs6, exe5 or exe6, not 'exe7'\n"},
        {{"list", "--json=yes", "a"}, "bavupack: list: unknown option --json=yes\n"},
        {{"help", "create", "list"}, "bavupack: help takes at most one COMMAND\n"},
        {{"help", "pack"}, "bavupack: help: unknown command 'pack'\n"},
        // A typo of an option that takes no value is unknown, never one that
        // wants the next argument as its value.
        {{"create", "-o", "out", "--rplace", "--launcher", "image", "--exe5", "a"},
         "bavupack: create: unknown option --rplace\n"},
        {{"create", "-o", "out", "--launcher", "image", "--exe5", "a", "--rplace"},
         "bavupack: create: unknown option --rplace\n"},
        {{"create", "-o", "out", "--launcher", "image", "--exe5", "a", "--rplace=x"},
         "bavupack: create: unknown option --rplace\n"},
        {{"create", "-o", "out", "--launcher", "image", "--no-digest=1", "--exe5", "a"},
         "bavupack: create: option --no-digest takes no value\n"},
        // Standard output is no place for a launcher, and "-" no file name.
        {{"create", "-o", "-", "--launcher", "image", "--exe5", "a"},
         "bavupack: create: -o - (standard output) is not taken; create writes a file\n"},
    };
    // The arguments joined with spaces name the failing row in the report.
    for (const auto &row : rows) {
        std::string trace;
        for (const std::string &a : row.args)
            trace += a + " ";
        SCOPED_TRACE(trace);
        Result r = Run(row.args);
        // 2 is the usage-error status that the help text names.
        EXPECT_EQ(r.exitCode, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, row.err + kTry);
    }
    // Names() still lists only the two inputs: no failed row, the create ones included, left an
    // output file behind.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "image"}));

    // Both spellings print the name and BAVUPACK_VERSION on one line.
    for (const char *version : {"--version", "-V"}) {
        Result r = Run({version});
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out, std::string("bavupack ") + BAVUPACK_VERSION + "\n");
    }
    Result r = Run({"--help"});
    EXPECT_EQ(r.exitCode, 0);
    // rfind with position 0 gives 0 only when the text starts with that usage line.
    EXPECT_EQ(r.out.rfind("Usage: bavupack create -o OUT [--replace] [--launcher FILE | --launcher-arch ARCH]\n", 0),
              0u)
        << r.out;
    // help and -h must print exactly the --help text.
    EXPECT_EQ(Run({"help"}).out, r.out);
    EXPECT_EQ(Run({"-h"}).out, r.out);
    // The digest entry comes first, right after the image, as create
    // writes it.
    EXPECT_NE(r.out.find("First, right after the image, comes the digest entry"), std::string::npos);
    EXPECT_EQ(r.out.find("Last comes"), std::string::npos);
    // The option that leaves the digest entry out, and the JSON fields of
    // the digests, are told of.
    for (const char *word : {"[--no-digest]", "sha256_computed", "sha256_match", "digest_error"}) {
        EXPECT_NE(r.out.find(word), std::string::npos) << word;
    }
    EXPECT_EQ(r.err, "");
    // Each subcommand comes with an example line of its own.
    for (const char *example : {"\n           bavupack create -o product \\\n",
                                "\n           bavupack list product\n",
                                "\n           bavupack verify --allow-missing exe5 --allow-missing libs5 product\n",
                                "\n           bavupack verify --json product > verify.json\n",
                                "\n           bavupack extract --log extract.log product exe6 /tmp/check\n"}) {
        // Each example starts a line indented by eleven spaces; the create one goes on after a
        // backslash.
        EXPECT_NE(r.out.find(example), std::string::npos) << example;
    }

    // Each command's own help, however it is asked for, also among other
    // options: its usage line first, exit 0, nothing made.
    const struct {
        std::vector<std::string> args;
        const char *first;
    } helps[] = {
        {{"create", "--help"}, "Usage: bavupack create -o OUT [--replace]"},
        {{"create", "-o", "out", "-h"}, "Usage: bavupack create -o OUT [--replace]"},
        {{"help", "create"}, "Usage: bavupack create -o OUT [--replace]"},
        {{"list", "--help"}, "Usage: bavupack list [--json] FILE\n"},
        {{"list", "-h", "a"}, "Usage: bavupack list [--json] FILE\n"},
        {{"verify", "-h"}, "Usage: bavupack verify [--json] [--allow-missing KIND]... FILE\n"},
        {{"help", "verify"}, "Usage: bavupack verify [--json] [--allow-missing KIND]... FILE\n"},
        {{"extract", "--help"}, "Usage: bavupack extract [--log FILE] LAUNCHER TYPE DIR\n"},
    };
    // Each row checks the text's start, the --json line, the exit status line and an empty
    // standard error.
    for (const auto &h : helps) {
        // Named by the command and its first option or argument.
        SCOPED_TRACE(h.args[0] + " " + h.args[1]);
        r = Run(h.args);
        EXPECT_EQ(r.exitCode, 0);
        EXPECT_EQ(r.out.rfind(h.first, 0), 0u) << r.out;
        // --json is told of where it is taken, and only there.
        const bool json = h.args[0] == "list" || h.args[0] == "verify" || h.args[1] == "list" || h.args[1] == "verify";
        // The --json help line appears exactly when json is true.
        EXPECT_EQ(r.out.find("--json   list and verify") != std::string::npos, json) << r.out;
        EXPECT_NE(r.out.find("Exit status: 0 success, 1 failure, 2 usage error.\n"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    // Help stops a command before it acts: create -o out -h leaves no out.
    EXPECT_EQ(Names(), (std::vector<std::string>{"a", "image"}));
}

// Whatever a command prints, standard output full is a failure: a report or
// a help text cut off must not pass for a whole one.
TEST_F(BavupackCommandLine, FullStandardOutputFails)
{
    Write("image", Image(2000));
    Write("installapp", "#!/bin/true\n");
    // A launcher is built first so that list, verify and extract have a package to read; ASSERT
    // stops the test if it cannot be made.
    ASSERT_EQ(Run({"create", "-o", "launcher", "--launcher", "image", "--exe5", "installapp"}).exitCode, 0);
    // Every command that prints on success, help and version forms included, is run once with a
    // full standard output.
    const std::vector<std::vector<std::string>> commands = {
        {"--help"}, {"-h"}, {"help"}, {"help", "list"}, {"create", "--help"}, {"verify", "-h"}, {"--version"},
        {"-V"}, {"list", "launcher"}, {"list", "--json", "launcher"}, {"verify", "launcher"},
        {"verify", "--json", "launcher"}, {"extract", "launcher", "exe5", "d"},
    };
    for (const auto &args : commands) {
        // Run through the shell, which can redirect to /dev/full: cd into the work directory, then
        // exec the packer, each argument in single quotes.
        std::string line = std::string("cd '") + work_ + "' && exec '" BAVUPACK_PATH "'";
        for (const std::string &a : args)
            line += " '" + a + "'";
        SCOPED_TRACE(line);
        const std::string err = base_ + "/full.err";
        // Every write to /dev/full fails with ENOSPC, so the packer's output never gets through.
        const int status = std::system((line + " > /dev/full 2> '" + err + "'").c_str());
        // A packer ended by a signal would make the status checks below meaningless, so the row
        // stops here.
        ASSERT_TRUE(WIFEXITED(status));
        // 1, the failure status, not 0 as if the text had gone out nor 2 for usage.
        EXPECT_EQ(WEXITSTATUS(status), 1);
        // After what verify has to say on standard error.
        const std::string said = bavutest::ReadWholeFile(err);
        const std::string last = "bavupack: cannot write the output: No space left on device\n";
        // Only the tail is compared: the write error must be the last line on standard error.
        EXPECT_TRUE(said.size() >= last.size() && said.compare(said.size() - last.size(), last.size(), last) == 0)
            << said;
        // d, made by the extract row, is removed so that no later run finds it there.
        std::filesystem::remove_all(Path("d"));
    }
}

} // namespace
