// bavupack: builds a launcher file from the launcher's image and the payload
// entries, lists and verifies such a file, and extracts an entry from it
// the way the launcher does.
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

#ifndef BAVUPACK_VERSION
#define BAVUPACK_VERSION "unknown"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: bavupack create -o OUT [--launcher FILE | --launcher-arch ARCH]\n"
    "                       [--libs5 FILE] [--libs6 FILE] [--exe5 FILE] [--exe6 FILE]\n"
    "                       [--entry TYPE=FILE[:NAME]]... [--no-digest]\n"
    "       bavupack list [--json] FILE\n"
    "       bavupack verify [--json] [--allow-missing KIND]... FILE\n"
    "       bavupack extract [--log FILE] LAUNCHER TYPE DIR\n"
    "       bavupack --help | --version\n"
    "\n"
    "create   writes OUT: the launcher image, then the entries in the order given.\n"
    "         Without --launcher the image is the one installed beside bavupack,\n"
    "         ../lib/bavupack/bavuinstall-ARCH from its own directory (in a build\n"
    "         tree, that tree's); ARCH is i386 (the default) or x86_64.\n"
    "         An entry's stored name is NAME or the file's last path component.\n"
    "         SOURCE_DATE_EPOCH, when set, gives the headers' time stamp. A library\n"
    "         archive with a member that is not a regular file with a plain name,\n"
    "         not owned by uid 0 and gid 0, or writable by group or others is\n"
    "         refused. Last comes the digest entry (kind digest, name SHA256SUMS):\n"
    "         one sha256sum-style line per entry, \"<sha256>  <type hex> <size>\n"
    "         <name>\", and one for the list itself; the launcher checks every\n"
    "         entry it takes out against it and refuses a damaged one.\n"
    "         --no-digest leaves it out (at most 16 entries fit it otherwise).\n"
    "           bavupack create -o product \\\n"
    "               --libs5 bavulibs.tar.gz --libs6 bavulibs6.tar.gz \\\n"
    "               --exe5 installapp --exe6 installapp6\n"
    "list     shows the header of every payload entry of FILE: kind, offset, size,\n"
    "         time stamp (UTC), name.\n"
    "           bavupack list product\n"
    "verify   checks that the launcher finds every entry, that the library\n"
    "         archives hold the libraries and only safe members, that the\n"
    "         installers are ELF executables, and that no kind is missing. A\n"
    "         missing installer is an error unless --allow-missing names its\n"
    "         kind; a missing library archive is a warning. It recomputes the\n"
    "         SHA-256 of every entry: a damaged digest entry, an entry that\n"
    "         differs from its line (\"digest mismatch\") or has none, and a line\n"
    "         that names no entry are errors; no digest entry is a warning.\n"
    "         Warnings do not fail.\n"
    "           bavupack verify --allow-missing exe5 --allow-missing libs5 product\n"
    "extract  takes the first entry of TYPE out of LAUNCHER into DIR as the\n"
    "         launcher does and prints the path written; --log FILE appends\n"
    "         the extraction's log lines to FILE.\n"
    "           bavupack extract --log extract.log product exe6 /tmp/check\n"
    "\n"
    "--json   list and verify print one JSON document instead: each entry's kind,\n"
    "         type, name, offset, size, time stamp and sha256 (its digest as the\n"
    "         digest entry lists it, or null); verify adds sha256_computed (of\n"
    "         its data as read), sha256_match (true, false, or null with nothing\n"
    "         to compare), what it found, its problems, the missing kinds and\n"
    "         the verdict (pass, warn or fail). list adds digest_error: why a\n"
    "         digest entry could not be read, or null.\n"
    "           bavupack verify --json product > verify.json\n"
    "\n"
    "KIND is libs5, libs6, exe5 or exe6; TYPE is a KIND, digest (extract only),\n"
    "or a 32-bit number such as 0x4C694235.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

int UsageError(const std::string &message)
{
    fprintf(stderr, "bavupack: %s\nTry 'bavupack --help' for more information.\n", message.c_str());
    return kExitUsage;
}

// One "bavupack: " line for each line of message.
int Fail(const std::string &message)
{
    for (size_t start = 0; start <= message.size();) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos)
            end = message.size();
        fprintf(stderr, "bavupack: %.*s\n", static_cast<int>(end - start), message.c_str() + start);
        start = end + 1;
    }
    return kExitFailure;
}

// create's check of the entries as written: the library archives' members.
void CheckWrittenEntry(int fd, uint32_t type, uint64_t dataOffset, uint64_t dataSize,
                       std::vector<std::string> *problems)
{
    if (type == TYPE_LIBS5 || type == TYPE_LIBS6)
        CheckArchiveSafety(fd, dataOffset, dataSize, problems);
}

// The headers' time stamp: SOURCE_DATE_EPOCH when set, so that equal inputs
// give equal files, else now. -1 when the variable is no time stamp.
int TimeStamp(uint32_t *stamp, std::string *bad)
{
    const char *epoch = getenv("SOURCE_DATE_EPOCH");
    if (!epoch || epoch[0] == '\0') {
        *stamp = static_cast<uint32_t>(time(nullptr));
        return 0;
    }
    errno = 0;
    char *end = nullptr;
    unsigned long long v = strtoull(epoch, &end, 10);
    if (epoch[0] < '0' || epoch[0] > '9' || errno != 0 || *end != '\0' || v > UINT32_MAX) {
        *bad = epoch;
        return -1;
    }
    *stamp = static_cast<uint32_t>(v);
    return 0;
}

// create's command line as given.
struct CreateArgs {
    std::string out;
    std::string launcher;
    std::string arch;
    std::vector<PackEntry> entries;
    bool withDigest = true;
};

// --entry's TYPE=FILE[:NAME]: "" with *e filled, or what is wrong with it.
// A stored name never holds a "/", so the last ":" separates it.
std::string ParseEntrySpec(const std::string &value, PackEntry *e)
{
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq + 1 == value.size())
        return "create: --entry needs TYPE=FILE[:NAME], not '" + value + "'";
    if (ParseEntryType(value.substr(0, eq), &e->type) != 0)
        return "create: unknown entry type '" + value.substr(0, eq) + "'";
    std::string file = value.substr(eq + 1);
    size_t colon = file.rfind(':');
    if (colon != std::string::npos) {
        e->name = file.substr(colon + 1);
        file.resize(colon);
        if (e->name.empty())
            return "create: --entry '" + value + "' has an empty NAME";
    }
    if (file.empty())
        return "create: --entry needs TYPE=FILE[:NAME], not '" + value + "'";
    e->path = file;
    return "";
}

// One option of create with its value into *a: "" or the usage error.
std::string TakeCreateOption(const std::string &opt, const std::string &value, CreateArgs *a)
{
    const struct {
        const char *option;
        uint32_t type;
    } shortcuts[] = {
        {"--libs5", TYPE_LIBS5},
        {"--libs6", TYPE_LIBS6},
        {"--exe5", TYPE_EXE5},
        {"--exe6", TYPE_EXE6},
    };
    if (opt == "-o" || opt == "--launcher" || opt == "--launcher-arch") {
        std::string &slot = opt == "-o" ? a->out : opt == "--launcher" ? a->launcher : a->arch;
        if (!slot.empty())
            return "create: option " + opt + " given twice";
        if (value.empty())
            return "create: option " + opt + " needs a value";
        slot = value;
        return "";
    }
    for (const auto &s : shortcuts) {
        if (opt == s.option) {
            if (value.empty())
                return "create: option " + opt + " needs a value";
            a->entries.push_back({s.type, value, ""});
            return "";
        }
    }
    if (opt != "--entry")
        return "create: unknown option " + opt;
    PackEntry e;
    std::string why = ParseEntrySpec(value, &e);
    if (why.empty())
        a->entries.push_back(e);
    return why;
}

// create's options into *a, then what they must say together: "" or the
// usage error.
std::string ParseCreateArgs(int argc, char **argv, CreateArgs *a)
{
    for (int i = 0; i < argc; i++) {
        std::string opt = argv[i];
        if (opt.empty() || opt[0] != '-')
            return "create: unexpected argument '" + opt + "'";
        if (opt == "--no-digest") {
            a->withDigest = false;
            continue;
        }
        if (i + 1 >= argc)
            return "create: option " + opt + " needs a value";
        std::string why = TakeCreateOption(opt, argv[++i], a);
        if (!why.empty())
            return why;
    }
    if (a->out.empty())
        return "create: -o OUT is missing";
    if (!a->launcher.empty() && !a->arch.empty())
        return "create: --launcher and --launcher-arch exclude each other";
    if (!a->arch.empty() && !IsLauncherArch(a->arch))
        return "create: --launcher-arch takes i386 or x86_64, not '" + a->arch + "'";
    if (a->entries.empty())
        return "create: no entries given";
    return "";
}

int Create(int argc, char **argv)
{
    CreateArgs a;
    if (std::string why = ParseCreateArgs(argc, argv, &a); !why.empty())
        return UsageError(why);
    if (a.launcher.empty()) {
        std::string self;
        int selfError = OwnPath(&self) == 0 ? 0 : errno;
        std::string why;
        if (FindLauncherImage(self, selfError, a.arch.empty() ? kDefaultLauncherArch : a.arch, ThisBuildTree(),
                              &a.launcher, &why) != 0)
            return UsageError("create: " + why);
    }

    uint32_t stamp = 0;
    std::string bad;
    if (TimeStamp(&stamp, &bad) != 0)
        return UsageError("SOURCE_DATE_EPOCH is not a time stamp: '" + bad + "'");
    std::string error;
    if (PackLauncher(a.launcher, a.entries, stamp, a.out, &error, {CheckWrittenEntry, a.withDigest}) != 0)
        return Fail(error);
    return 0;
}

// The arguments of list and verify: options, then or among them one FILE.
// 0, or the usage error's exit status.
int ReportArguments(const char *command, int argc, char **argv, VerifyOptions *options, const char **path)
{
    const bool verify = strcmp(command, "verify") == 0;
    *path = nullptr;
    for (int i = 0; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--json") {
            options->json = true;
        } else if (verify && arg == "--allow-missing") {
            if (i + 1 >= argc || argv[i + 1][0] == '\0')
                return UsageError("verify: option --allow-missing needs a KIND");
            uint32_t type = 0;
            std::string kind = argv[++i];
            if (ParseEntryType(kind, &type) != 0 || !EntryKindName(type) || kind != EntryKindName(type))
                return UsageError("verify: --allow-missing takes libs5, libs6, exe5 or exe6, not '" + kind + "'");
            options->allowMissing.push_back(type);
        } else if (arg.size() > 1 && arg[0] == '-') {
            return UsageError(std::string(command) + ": unknown option " + arg);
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

int List(int argc, char **argv)
{
    VerifyOptions options;
    const char *path = nullptr;
    if (int rc = ReportArguments("list", argc, argv, &options, &path); rc != 0)
        return rc;

    // A pipeline that asked for JSON gets a document even when there is
    // nothing to list.
    auto unreadable = [&](const std::string &why) {
        if (options.json)
            PrintJson({{"file", path}, {"error", why}, {"entries", nlohmann::ordered_json::array()}});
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
        const std::string cut = CutReport(fd.Get());
        return unreadable(cut.empty() ? "no payload found" : cut);
    }

    if (!options.json) {
        PrintListTable(entries);
        return 0;
    }
    PayloadDigests digests;
    ReadPayloadDigests(fd.Get(), entries, &digests);
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const PayloadEntry &e : entries)
        list.push_back(EntryJson(e, &digests));
    // Why every sha256 is null although there is a digest entry.
    const nlohmann::ordered_json digestError =
        digests.state == DIGESTS_DAMAGED ? nlohmann::ordered_json(digests.why) : nlohmann::ordered_json(nullptr);
    PrintJson({{"file", path}, {"entries", list}, {"digest_error", digestError}});
    return 0;
}

int Extract(int argc, char **argv)
{
    const char *log = nullptr;
    int i = 0;
    if (i < argc && strcmp(argv[i], "--log") == 0) {
        if (i + 1 >= argc || argv[i + 1][0] == '\0')
            return UsageError("extract: option --log needs a value");
        log = argv[i + 1];
        i += 2;
    }
    if (argc - i != 3)
        return UsageError("extract needs LAUNCHER TYPE DIR");
    const char *launcher = argv[i];
    const char *typeText = argv[i + 1];
    const char *dir = argv[i + 2];
    uint32_t type = 0;
    if (ParseEntryType(typeText, &type) != 0)
        return UsageError(std::string("extract: unknown entry type '") + typeText + "'");

    SetPackLogPath(log);
    int err = CreateOrOpenLogFile(log, 0);
    if (err != 0)
        return Fail(std::string("cannot open the log ") + log + ": " + strerror(err));
    char result[256] = "";
    // As the launcher does: the digest entry read once, every entry held
    // to it, and with a damaged one nothing taken out at all.
    _EXTRACT_RUN_ run;
    int ok = LoadEntryDigests(launcher, &run) != DIGESTS_DAMAGED &&
             ExtractEntry(&run, launcher, dir, result, sizeof result, type);
    err = CloseLogFile();
    if (err != 0)
        return Fail(std::string("cannot write the log ") + log + ": " + strerror(err));
    if (!ok)
        return Fail("cannot extract the " + DescribeType(type) + " entry of " + launcher + " into " + dir +
                    (log ? std::string(" (see ") + log + ")" : std::string(" (--log FILE tells why)")));
    printf("%s\n", result);
    return 0;
}

int Verify(int argc, char **argv)
{
    VerifyOptions options;
    const char *path = nullptr;
    if (int rc = ReportArguments("verify", argc, argv, &options, &path); rc != 0)
        return rc;
    return VerifyLauncher(path, options);
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2)
        return UsageError("no command given");
    std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        fputs(kUsage, stdout);
        return 0;
    }
    if (command == "--version") {
        printf("bavupack %s\n", BAVUPACK_VERSION);
        return 0;
    }
    int rc;
    if (command == "create")
        rc = Create(argc - 2, argv + 2);
    else if (command == "list")
        rc = List(argc - 2, argv + 2);
    else if (command == "verify")
        rc = Verify(argc - 2, argv + 2);
    else if (command == "extract")
        rc = Extract(argc - 2, argv + 2);
    else
        return UsageError("unknown command '" + command + "'");
    if (fflush(stdout) != 0)
        return Fail(std::string("cannot write the output: ") + strerror(errno));
    return rc;
}
