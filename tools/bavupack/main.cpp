// bavupack: builds a launcher file from the launcher's image and the payload
// entries, lists and verifies such a file, and extracts an entry from it
// the way the launcher does.
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/log.h"
#include "common/fdio.h"
#include "uniquefd.h"
#include "readback.h"
#include "pack.h"
#include "packlog.h"
#include "payload/payload.h"
#include "verify.h"

#ifndef BAVUPACK_VERSION
#define BAVUPACK_VERSION "unknown"
#endif

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: bavupack create -o OUT --launcher FILE [--libs5 FILE] [--libs6 FILE]\n"
    "                       [--exe5 FILE] [--exe6 FILE] [--entry TYPE=FILE[:NAME]]...\n"
    "       bavupack list FILE\n"
    "       bavupack verify FILE\n"
    "       bavupack extract [--log FILE] LAUNCHER TYPE DIR\n"
    "       bavupack --help | --version\n"
    "\n"
    "create   writes OUT: the launcher image, then the entries in the order given.\n"
    "         An entry's stored name is NAME or the file's last path component.\n"
    "         SOURCE_DATE_EPOCH, when set, gives the headers' time stamp.\n"
    "list     shows the header of every payload entry of FILE.\n"
    "verify   checks that the launcher finds every entry, that the library\n"
    "         archives hold the libraries and that the installers are ELF\n"
    "         executables.\n"
    "extract  takes the first entry of TYPE out of LAUNCHER into DIR as the\n"
    "         launcher does and prints the path written; --log FILE appends\n"
    "         the extraction's log lines to FILE.\n"
    "\n"
    "TYPE is libs5, libs6, exe5, exe6 or a 32-bit number such as 0x4C694235.\n"
    "Exit status: 0 success, 1 failure, 2 usage error.\n";

int UsageError(const std::string &message)
{
    fprintf(stderr, "bavupack: %s\nTry 'bavupack --help' for more information.\n", message.c_str());
    return kExitUsage;
}

int Fail(const std::string &message)
{
    fprintf(stderr, "bavupack: %s\n", message.c_str());
    return kExitFailure;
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

int Create(int argc, char **argv)
{
    std::string out;
    std::string launcher;
    std::vector<PackEntry> entries;
    const struct {
        const char *option;
        uint32_t type;
    } shortcuts[] = {
        {"--libs5", TYPE_LIBS5},
        {"--libs6", TYPE_LIBS6},
        {"--exe5", TYPE_EXE5},
        {"--exe6", TYPE_EXE6},
    };

    for (int i = 0; i < argc; i++) {
        std::string opt = argv[i];
        if (opt.empty() || opt[0] != '-')
            return UsageError("create: unexpected argument '" + opt + "'");
        if (i + 1 >= argc)
            return UsageError("create: option " + opt + " needs a value");
        std::string value = argv[++i];

        if (opt == "-o" || opt == "--launcher") {
            std::string &slot = opt == "-o" ? out : launcher;
            if (!slot.empty())
                return UsageError("create: option " + opt + " given twice");
            if (value.empty())
                return UsageError("create: option " + opt + " needs a value");
            slot = value;
            continue;
        }
        bool shortcut = false;
        for (const auto &s : shortcuts) {
            if (opt == s.option) {
                if (value.empty())
                    return UsageError("create: option " + opt + " needs a value");
                entries.push_back({s.type, value, ""});
                shortcut = true;
            }
        }
        if (shortcut)
            continue;
        if (opt != "--entry")
            return UsageError("create: unknown option " + opt);

        // TYPE=FILE[:NAME]; a stored name never holds a "/", so the last
        // ":" separates it.
        size_t eq = value.find('=');
        if (eq == std::string::npos || eq + 1 == value.size())
            return UsageError("create: --entry needs TYPE=FILE[:NAME], not '" + value + "'");
        PackEntry e;
        if (ParseEntryType(value.substr(0, eq), &e.type) != 0)
            return UsageError("create: unknown entry type '" + value.substr(0, eq) + "'");
        std::string file = value.substr(eq + 1);
        size_t colon = file.rfind(':');
        if (colon != std::string::npos) {
            e.name = file.substr(colon + 1);
            file.resize(colon);
            if (e.name.empty())
                return UsageError("create: --entry '" + value + "' has an empty NAME");
        }
        if (file.empty())
            return UsageError("create: --entry needs TYPE=FILE[:NAME], not '" + value + "'");
        e.path = file;
        entries.push_back(e);
    }
    if (out.empty())
        return UsageError("create: -o OUT is missing");
    if (launcher.empty())
        return UsageError("create: --launcher FILE is missing");
    if (entries.empty())
        return UsageError("create: no entries given");

    uint32_t stamp = 0;
    std::string bad;
    if (TimeStamp(&stamp, &bad) != 0)
        return UsageError("SOURCE_DATE_EPOCH is not a time stamp: '" + bad + "'");
    std::string error;
    if (PackLauncher(launcher, entries, stamp, out, &error) != 0)
        return Fail(error);
    return 0;
}

int List(int argc, char **argv)
{
    if (argc != 1)
        return UsageError("list needs exactly one FILE");
    const char *path = argv[0];
    UniqueFd fd(OpenForReading(path));
    if (fd.Get() < 0)
        return Fail(std::string(path) + ": " + strerror(errno));
    std::vector<PayloadEntry> entries;
    std::string error;
    int r = ReadPayload(fd.Get(), &entries, &error);
    if (r < 0)
        return Fail(std::string(path) + ": " + error);
    if (r == 0)
        return Fail(std::string(path) + ": no payload found");

    printf("%12s  %-10s  %-7s  %10s  %-20s  %s\n", "offset", "type", "kind", "size", "time stamp", "name");
    for (const PayloadEntry &e : entries) {
        const char *kind = EntryKindName(e.header.entryType);
        time_t when = static_cast<time_t>(e.header.timeStamp);
        struct tm tm;
        char stamp[32] = "?";
        if (gmtime_r(&when, &tm))
            (void)strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
        printf("%12" PRIu64 "  0x%08" PRIx32 "  %-7s  %10" PRIu32 "  %-20s  %s\n", e.offset, e.header.entryType,
               kind ? kind : "unknown", e.header.dataSize, stamp, StoredName(e.header).c_str());
    }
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
    int ok = extract_mw(launcher, dir, result, sizeof result, type);
    err = CloseLogFile();
    if (err != 0)
        return Fail(std::string("cannot write the log ") + log + ": " + strerror(err));
    if (!ok)
        return Fail("cannot extract the " + DescribeType(type) + " entry of " + launcher + " into " + dir +
                    (log ? std::string(" (see ") + log + ")" : std::string(" (--log FILE tells why)")));
    printf("%s\n", result);
    return 0;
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
        rc = argc == 3 ? VerifyLauncher(argv[2]) : UsageError("verify needs exactly one FILE");
    else if (command == "extract")
        rc = Extract(argc - 2, argv + 2);
    else
        return UsageError("unknown command '" + command + "'");
    if (fflush(stdout) != 0)
        return Fail(std::string("cannot write the output: ") + strerror(errno));
    return rc;
}
