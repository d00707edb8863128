// bavupack create: the command line read, the launcher image found, the
// file packed and checked as it was written.
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>
#include <vector>

#include "command.h"
#include "inputs.h"
#include "launcherpath.h"
#include "libs/libs.h"
#include "pack.h"

namespace {

// create's checks of what it wrote: the image, and each entry against it
// (inputs.h), the same checks verify reports.
void CheckWrittenImage(int fd, uint64_t imageSize, std::vector<std::string> *problems)
{
    ImageFinding image;
    CheckImage(fd, imageSize, {}, &image);
    problems->insert(problems->end(), image.problems.begin(), image.problems.end());
}

void CheckWrittenEntry(int fd, int imageFd, uint64_t imageSize, uint32_t type, uint64_t dataOffset, uint64_t dataSize,
                       std::vector<std::string> *problems)
{
    ElfIdentity image;
    const bool elf = ReadElfIdentity(imageFd, 0, imageSize, &image) == 0 && image.elf;
    std::string summary;
    if (IsLibsType(type))
        CheckLibraryArchiveData(fd, dataOffset, dataSize, elf ? &image : nullptr, &summary, problems);
    else if (LibsTypeOf(type) != 0) // an installer: its type is a generation code
        CheckInstallerData(fd, dataOffset, dataSize, elf ? &image : nullptr, &summary, problems);
}

// The temporary file create writes, for the handler of the ending signals:
// set and cleared only while those signals are blocked.
char gPendingName[PATH_MAX];

void SetPendingName(const char *path)
{
    if (!path || strlen(path) >= sizeof gPendingName)
        gPendingName[0] = '\0';
    else
        memcpy(gPendingName, path, strlen(path) + 1);
}

// Removes the temporary file, then ends as the signal would have.
void EndBySignal(int sig)
{
    if (gPendingName[0] != '\0')
        (void)unlink(gPendingName);
    (void)signal(sig, SIG_DFL);
    (void)raise(sig);
}

void RemoveTempOnEndingSignals()
{
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = EndBySignal;
    sigfillset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction old;
        // A signal the caller ignores (nohup) stays ignored.
        if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN)
            continue;
        (void)sigaction(sig, &sa, nullptr);
    }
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
    bool replace = false;
    bool help = false;
};

// --entry's TYPE=FILE[:NAME]: 0 with *e filled, or -1 with what is wrong
// with it in *error.
// A stored name never holds a "/", so the last ":" separates it.
int ParseEntrySpec(const std::string &value, PackEntry *e, std::string *error)
{
    size_t eq = value.find('=');
    if (eq == std::string::npos || eq + 1 == value.size())
        return Refuse(error, "create: --entry needs TYPE=FILE[:NAME], not '" + value + "'");
    if (ParseEntryType(value.substr(0, eq), &e->type) != 0)
        return Refuse(error, "create: unknown entry type '" + value.substr(0, eq) + "'");
    std::string file = value.substr(eq + 1);
    size_t colon = file.rfind(':');
    if (colon != std::string::npos) {
        e->name = file.substr(colon + 1);
        file.resize(colon);
        if (e->name.empty())
            return Refuse(error, "create: --entry '" + value + "' has an empty NAME");
    }
    if (file.empty())
        return Refuse(error, "create: --entry needs TYPE=FILE[:NAME], not '" + value + "'");
    e->path = file;
    return 0;
}

// One option of create with its value into *a: 0, or -1 with the usage
// error in *error.
int TakeCreateOption(const std::string &opt, const std::string &value, CreateArgs *a, std::string *error)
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
            return Refuse(error, "create: option " + opt + " given twice");
        if (value.empty())
            return Refuse(error, "create: option " + opt + " needs a value");
        slot = value;
        return 0;
    }
    for (const auto &s : shortcuts) {
        if (opt == s.option) {
            if (value.empty())
                return Refuse(error, "create: option " + opt + " needs a value");
            a->entries.push_back({s.type, value, ""});
            return 0;
        }
    }
    if (opt != "--entry")
        return Refuse(error, "create: unknown option " + opt);
    PackEntry e;
    if (ParseEntrySpec(value, &e, error) != 0)
        return -1;
    a->entries.push_back(e);
    return 0;
}

// create's options into *a, then what they must say together: 0, or -1
// with the usage error in *error. --help stops the reading: what else is there is not judged.
int ParseCreateArgs(int argc, char **argv, CreateArgs *a, std::string *error)
{
    for (int i = 0; i < argc; i++) {
        std::string value;
        bool inlineValue = false;
        std::string opt = OptionName(argv[i], &value, &inlineValue);
        if (IsHelp(opt) && !inlineValue) {
            a->help = true;
            return 0;
        }
        if (opt.empty() || opt[0] != '-')
            return Refuse(error, "create: unexpected argument '" + opt + "'");
        if (opt == "--no-digest" || opt == "--replace") {
            if (inlineValue)
                return Refuse(error, "create: option " + opt + " takes no value");
            if (opt == "--replace")
                a->replace = true;
            else
                a->withDigest = false;
            continue;
        }
        if (!inlineValue) {
            if (i + 1 >= argc)
                return Refuse(error, "create: option " + opt + " needs a value");
            value = argv[++i];
        }
        if (TakeCreateOption(opt, value, a, error) != 0)
            return -1;
    }
    if (a->out.empty())
        return Refuse(error, "create: -o OUT is missing");
    if (!a->launcher.empty() && !a->arch.empty())
        return Refuse(error, "create: --launcher and --launcher-arch exclude each other");
    if (!a->arch.empty() && !IsLauncherArch(a->arch))
        return Refuse(error, "create: --launcher-arch takes i386 or x86_64, not '" + a->arch + "'");
    if (a->entries.empty())
        return Refuse(error, "create: no entries given");
    return 0;
}

} // namespace

int Create(int argc, char **argv)
{
    CreateArgs a;
    if (std::string why; ParseCreateArgs(argc, argv, &a, &why) != 0)
        return UsageError(why);
    if (a.help) {
        PrintHelp("create");
        return kHelpShown;
    }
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
    RemoveTempOnEndingSignals();
    PackOptions options;
    options.check = CheckWrittenEntry;
    options.imageCheck = CheckWrittenImage;
    options.withDigest = a.withDigest;
    options.replace = a.replace;
    options.pendingName = SetPendingName;
    std::string error;
    if (PackLauncher(a.launcher, a.entries, stamp, a.out, &error, options) != 0)
        return Fail(error);
    return 0;
}
