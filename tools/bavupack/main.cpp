// bavupack: builds a launcher file from the launcher's image and the payload
// entries, lists and verifies such a file, and extracts an entry from it
// the way the launcher does.
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/log.h"
#include "common/fdio.h"
#include "common/uniquefd.h"
#include "readback.h"
#include "pack.h"
#include "packlog.h"
#include "payload/extract.h"
#include "payload/payload.h"
#include "verify.h"
#include "archive.h"
#include "digests.h"
#include "launcherpath.h"
#include "report.h"
#include "libs/libs.h"
#include "inputs.h"
#include "output.h"
#include "command.h"

#ifndef BAVUPACK_VERSION
#define BAVUPACK_VERSION "unknown"
#endif


namespace {

// Each command's own help; --help shows them all, COMMAND --help its own.
const char kJsonHelp[] =
    "--json   list and verify print one JSON document instead (man bavupack\n"
    "         names every key): format_version, the image, each entry's kind,\n"
    "         type (hex text), name, offset, size, time stamp and sha256 (its\n"
    "         digest as the digest entry lists it, or null); verify adds\n"
    "         sha256_computed, sha256_match, what it found, its problems, the\n"
    "         missing kinds and the verdict (pass, warn or fail); list adds\n"
    "         digest_error.\n"
    "           bavupack verify --json product > verify.json\n"
    "\n";
const char kCommonHelp[] =
    "Options take their value as the next argument or after \"=\" (--exe6=FILE).\n"
    "KIND is libs5, libs6, exe5 or exe6; TYPE is a KIND, digest (extract only),\n"
    "or a 32-bit number such as 0x4C694235.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

const char kUsageLines[] =
    "Usage: bavupack create -o OUT [--replace] [--launcher FILE | --launcher-arch ARCH]\n"
    "                       [--libs5 FILE] [--libs6 FILE] [--exe5 FILE] [--exe6 FILE]\n"
    "                       [--entry TYPE=FILE[:NAME]]... [--no-digest]\n"
    "                       [--allow-missing KIND]...\n"
    "       bavupack list [--json] FILE\n"
    "       bavupack verify [--json] [--allow-missing KIND]... FILE\n"
    "       bavupack extract [--log FILE] LAUNCHER TYPE DIR\n"
    "       bavupack extract [--replace] [--log FILE] -o FILE LAUNCHER TYPE\n"
    "       bavupack help [COMMAND] | --help | --version | -V\n"
    "\n";

// Text without its first line(s): a command's section in the whole help.
const char *Section(const char *help)
{
    const char *at = strstr(help, "\n") + 1;
    while (strncmp(at, "    ", 4) == 0)
        at = strstr(at, "\n") + 1;
    return at;
}

} // namespace

// The images this packer ships (shipped_images.cpp, made by the build).
extern const ShippedImage kShippedImages[];

std::vector<ShippedImage> ShippedImages()
{
    std::vector<ShippedImage> images;
    for (const ShippedImage *s = kShippedImages; s->arch; s++)
        images.push_back(*s);
    return images;
}

namespace {

// The packer's commands: each one's name, its help (in its own file) and
// the function that runs it with argv[0] its name. The one place a
// command is named.
struct Command {
    const char *name;
    const char *help;
    int (*run)(int argc, char **argv);
};

const Command kCommands[] = {
    {"create", kCreateHelp, Create},
    {"list", kListHelp, ListCommand},
    {"verify", kVerifyHelp, VerifyCommand},
    {"extract", kExtractHelp, ExtractCommand},
};

const Command *FindCommand(const std::string &name)
{
    for (const Command &c : kCommands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// The whole help, or command's own.
void PrintHelp(const char *command)
{
    const auto &commands = kCommands;
    for (const auto &c : commands) {
        if (command && strcmp(command, c.name) == 0) {
            fputs(c.help, stdout);
            fputs("\n", stdout);
            // Only list and verify take --json.
            if (strcmp(command, "list") == 0 || strcmp(command, "verify") == 0)
                fputs(kJsonHelp, stdout);
            fputs(kCommonHelp, stdout);
            return;
        }
    }
    fputs(kUsageLines, stdout);
    for (const auto &c : commands)
        fputs(Section(c.help), stdout);
    fputs("\n", stdout);
    fputs(kJsonHelp, stdout);
    fputs(kCommonHelp, stdout);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return UsageError("no command given");
    const std::string command = argv[1];
    if (IsHelp(command) || command == "help") {
        if (command == "help" && argc > 3)
            return UsageError("help takes at most one COMMAND");
        if (command == "help" && argc == 3 && !FindCommand(argv[2]))
            return UsageError(std::string("help: unknown command '") + argv[2] + "'");
        PrintHelp(command == "help" && argc == 3 ? argv[2] : nullptr);
        return Flushed(kHelpShown);
    }
    if (command == "--version" || command == "-V") {
        printf("bavupack %s\n", BAVUPACK_VERSION);
        return Flushed(0);
    }
    const Command *c = FindCommand(command);
    if (!c)
        return UsageError("unknown command '" + command + "'");
    const int rc = c->run(argc - 1, argv + 1);
    if (rc == kHelpShown)
        PrintHelp(c->name);
    return Flushed(rc);
}
