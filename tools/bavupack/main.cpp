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
const char kCreateHelp[] =
    "Usage: bavupack create -o OUT [--replace] [--launcher FILE | --launcher-arch ARCH]\n"
    "                       [--libs5 FILE] [--libs6 FILE] [--exe5 FILE] [--exe6 FILE]\n"
    "                       [--entry TYPE=FILE[:NAME]]... [--no-digest]\n"
    "                       [--allow-missing KIND]...\n"
    "create   writes OUT: the launcher image, then the entries in the order given.\n"
    "         Without --launcher the image is the one installed beside bavupack,\n"
    "         ../lib/bavupack/bavuinstall-ARCH from its own directory (in a build\n"
    "         tree, that tree's); ARCH is i386 (the default) or x86_64.\n"
    "         An entry's stored name is NAME or the file's last path component.\n"
    "         SOURCE_DATE_EPOCH, when set, gives the headers' time stamp.\n"
    "         It refuses, and leaves nothing, what would fail on a host: an image\n"
    "         that is no bavuinstall launcher image; a library archive that is no\n"
    "         gzip-compressed tar, lacks a library the launcher installs, or has a\n"
    "         member that is not a regular file with a plain name, owned by uid 0\n"
    "         and gid 0 and not writable by group or others; an installer that is\n"
    "         neither an ELF executable nor a script starting with #!/; an\n"
    "         installer or library of another ELF class or machine than the image.\n"
    "         OUT must be a new name, or with --replace a regular file (its mode\n"
    "         is kept); never a device, FIFO or directory, nor one of the inputs.\n"
    "         First, right after the image, comes the digest entry (kind\n"
    "         digest, name SHA256SUMS): one sha256sum-style line per entry,\n"
    "         \"<sha256>  <type hex> <size> <name>\", and one for the list\n"
    "         itself; the launcher checks every entry it takes out against it\n"
    "         and refuses a damaged one.\n"
    "         --no-digest leaves it out (at most 16 entries fit it otherwise).\n"
    "         A generation without its installer (exe5 or exe6) is warned of,\n"
    "         as verify fails such a file, unless --allow-missing names it.\n"
    "           bavupack create -o product \\\n"
    "               --libs5 bavulibs.tar.gz --libs6 bavulibs6.tar.gz \\\n"
    "               --exe5 installapp --exe6 installapp6\n";
const char kListHelp[] =
    "Usage: bavupack list [--json] FILE\n"
    "list     shows the launcher image (machine, size, SHA-256, whether this\n"
    "         packer ships it), then the header of every payload entry of FILE:\n"
    "         kind, offset, size, time stamp (UTC), name.\n"
    "           bavupack list product\n";
const char kVerifyHelp[] =
    "Usage: bavupack verify [--json] [--allow-missing KIND]... FILE\n"
    "verify   checks that the image is a launcher image (one this packer does\n"
    "         not ship is a warning), that the launcher finds every entry, that\n"
    "         the library archives hold the libraries and only safe members,\n"
    "         that the installers are ELF executables or #!/ scripts, that\n"
    "         installers and libraries are of the image's class and machine,\n"
    "         and that no kind is missing. A missing installer is an error\n"
    "         unless --allow-missing names its kind; a missing library archive\n"
    "         is a warning. It recomputes the SHA-256 of every entry: a damaged\n"
    "         digest entry, an entry that differs from its line (\"digest\n"
    "         mismatch\") or has none, and a line that names no entry are\n"
    "         errors; no digest entry is a warning. Warnings do not fail. The\n"
    "         last line is the verdict.\n"
    "           bavupack verify --allow-missing exe5 --allow-missing libs5 product\n";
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

void PrintHelp(const char *command)
{
    const struct {
        const char *name;
        const char *help;
    } commands[] = {{"create", kCreateHelp}, {"list", kListHelp}, {"verify", kVerifyHelp}, {"extract", kExtractHelp}};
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

namespace {

bool IsCommand(const std::string &arg)
{
    return arg == "create" || arg == "list" || arg == "verify" || arg == "extract";
}

// The arguments of list and verify: options, then or among them one FILE.
// 0, kHelpShown, or the usage error's exit status.
int ReportArguments(const char *command, int argc, char **argv, VerifyOptions *options, const char **path)
{
    const bool verify = strcmp(command, "verify") == 0;
    *path = nullptr;
    for (int i = 0; i < argc; i++) {
        std::string value;
        bool inlineValue = false;
        const std::string arg = OptionName(argv[i], &value, &inlineValue);
        if (IsHelp(arg) && !inlineValue) {
            PrintHelp(command);
            return kHelpShown;
        }
        if (arg == "--json" && !inlineValue) {
            options->json = true;
        } else if (verify && arg == "--allow-missing") {
            if (OptionValue(argc, argv, &i, inlineValue, &value) != 0)
                return UsageError("verify: option --allow-missing needs a KIND");
            uint32_t type = 0;
            if (ParseEntryType(value, &type) != 0 || !EntryKindName(type) || value != EntryKindName(type))
                return UsageError("verify: --allow-missing takes libs5, libs6, exe5 or exe6, not '" + value + "'");
            options->allowMissing.push_back(type);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError(std::string(command) + ": unknown option " + argv[i]);
        } else if (*path) {
            return UsageError(std::string(command) + " needs exactly one FILE");
        } else {
            *path = argv[i];
        }
    }
    if (!*path)
        return UsageError(std::string(command) + " needs exactly one FILE");
    return 0;
}

int List(const char *path, const VerifyOptions &options)
{

    // A pipeline that asked for JSON gets a document even when there is
    // nothing to list.
    auto unreadable = [&](const std::string &why) {
        if (options.json)
            PrintJson({{"format_version", kJsonFormatVersion},
                       {"file", path},
                       {"error", why},
                       {"image", nullptr},
                       {"entries", nlohmann::ordered_json::array()}});
        return Fail(std::string(path) + ": " + why);
    };
    UniqueFd fd(OpenForReading(path));
    if (fd.Get() < 0)
        return unreadable(strerror(errno));
    std::vector<PayloadEntry> entries;
    std::string error;
    int r = ReadPayload(fd.Get(), &entries, &error);
    if (r < 0)
        return unreadable(error);
    if (r == 0) {
        // A digest entry at the front says how long the file should be.
        std::string cut;
        return unreadable(CutReport(fd.Get(), &cut) ? cut : "no payload found");
    }

    ImageFinding image;
    CheckImage(fd.Get(), entries.front().offset, ShippedImages(), &image);
    if (!options.json) {
        printf("%s\n", ImageLine(image).c_str());
        PrintListTable(entries);
        return 0;
    }
    PayloadDigests digests;
    ReadBackDigests(fd.Get(), entries, &digests);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const PayloadEntry &e : entries)
        list.push_back(EntryJson(e, &digests));
    // Why every sha256 is null although there is a digest entry.
    const nlohmann::ordered_json digestError =
        digests.state == DIGESTS_DAMAGED ? nlohmann::ordered_json(digests.why) : nlohmann::ordered_json(nullptr);
    PrintJson({{"format_version", kJsonFormatVersion},
               {"file", path},
               {"image", ImageJson(image)},
               {"entries", list},
               {"digest_error", digestError}});
    return 0;
}

// list or verify, which read their arguments alike.
int Report(const char *command, int argc, char **argv)
{
    VerifyOptions options;
    const char *path = nullptr;
    if (int rc = ReportArguments(command, argc, argv, &options, &path); rc != 0)
        return rc;
    if (strcmp(command, "list") == 0)
        return List(path, options);
    options.shipped = ShippedImages();
    return VerifyLauncher(path, options);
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
        if (command == "help" && argc == 3 && !IsCommand(argv[2]))
            return UsageError(std::string("help: unknown command '") + argv[2] + "'");
        PrintHelp(command == "help" && argc == 3 ? argv[2] : nullptr);
        return Flushed(kHelpShown);
    }
    if (command == "--version" || command == "-V") {
        printf("bavupack %s\n", BAVUPACK_VERSION);
        return Flushed(0);
    }
    int rc;
    if (command == "create")
        rc = Create(argc - 1, argv + 1);
    else if (command == "list" || command == "verify")
        rc = Report(command.c_str(), argc - 2, argv + 2);
    else if (command == "extract")
        rc = ExtractCommand(argc - 1, argv + 1);
    else
        return UsageError("unknown command '" + command + "'");
    return Flushed(rc);
}
