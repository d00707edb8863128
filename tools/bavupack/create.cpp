// bavupack create: the command line read, the launcher image found, the
// file packed and checked as it was written.
#include <algorithm>
#include <climits>
#include <csignal>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <getopt.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "command.h"
#include "inputs.h"
#include "launcherpath.h"
#include "libs/libs.h"
#include "pack.h"
#include "common/fdio.h"
#include "common/uniquefd.h"
#include "output.h"
#include "verify.h"
#include "common/generations.h"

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
namespace {

// create's checks of what it wrote: the image, and each entry against it
// (inputs.h), the same checks verify reports.
void CheckWrittenImage(int fd, uint64_t imageSize, std::vector<std::string> *problems)
{
    ImageFinding image;
    CheckImage(fd, imageSize, {}, &image);
    problems->insert(problems->end(), image.problems.begin(), image.problems.end());
}

void CheckWrittenEntry(const WrittenEntry &w, std::vector<std::string> *problems)
{
    ElfIdentity image;
    const bool elf = ReadElfIdentity(w.imageFd, 0, w.imageSize, &image) == 0 && image.elf;
    std::string summary;
    if (IsLibsType(w.type))
        CheckLibraryArchiveData(w.fd, w.dataOffset, w.dataSize, elf ? &image : nullptr, &summary, problems);
    else if (LibsTypeOf(w.type) != 0) // an installer: its type is a generation code
        CheckInstallerData(w.fd, w.dataOffset, w.dataSize, elf ? &image : nullptr, &summary, problems);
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
    std::vector<uint32_t> allowMissing; // kinds whose absence is not warned of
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

// create's long options; each val past the byte range stands for its
// long name alone, -o for itself.
enum CreateOption {
    kOptHelp = 'h',
    kOptOut = 'o',
    kOptLauncher = 256,
    kOptArch,
    kOptLibs5,
    kOptLibs6,
    kOptExe5,
    kOptExe6,
    kOptEntry,
    kOptNoDigest,
    kOptReplace,
    kOptAllowMissing,
};

const option kCreateOptions[] = {
    {"help", no_argument, nullptr, kOptHelp},
    {"launcher", required_argument, nullptr, kOptLauncher},
    {"launcher-arch", required_argument, nullptr, kOptArch},
    {"libs5", required_argument, nullptr, kOptLibs5},
    {"libs6", required_argument, nullptr, kOptLibs6},
    {"exe5", required_argument, nullptr, kOptExe5},
    {"exe6", required_argument, nullptr, kOptExe6},
    {"entry", required_argument, nullptr, kOptEntry},
    {"no-digest", no_argument, nullptr, kOptNoDigest},
    {"replace", no_argument, nullptr, kOptReplace},
    {"allow-missing", required_argument, nullptr, kOptAllowMissing},
    {nullptr, 0, nullptr, 0},
};

// One option of create with its value into *a: 0, or -1 with the usage
// error in *error.
int TakeCreateOption(int opt, const std::string &value, CreateArgs *a, std::string *error)
{
    const std::string name = OptionText(kCreateOptions, opt);
    if (opt == kOptNoDigest || opt == kOptReplace) {
        (opt == kOptReplace ? a->replace : a->withDigest) = opt == kOptReplace;
        return 0;
    }
    if (value.empty())
        return Refuse(error, "create: option " + name + " needs a value");
    if (opt == kOptOut || opt == kOptLauncher || opt == kOptArch) {
        std::string &slot = opt == kOptOut ? a->out : opt == kOptLauncher ? a->launcher : a->arch;
        if (!slot.empty())
            return Refuse(error, "create: option " + name + " given twice");
        slot = value;
        return 0;
    }
    if (opt == kOptAllowMissing) {
        uint32_t type = 0;
        if (ParseEntryType(value, &type) != 0 || !EntryKindName(type) || value != EntryKindName(type))
            return Refuse(error, "create: --allow-missing takes libs5, libs6, exe5 or exe6, not '" + value + "'");
        a->allowMissing.push_back(type);
        return 0;
    }
    const uint32_t shortcuts[] = {TYPE_LIBS5, TYPE_LIBS6, TYPE_EXE5, TYPE_EXE6};
    if (opt >= kOptLibs5 && opt <= kOptExe6) {
        a->entries.push_back({shortcuts[opt - kOptLibs5], value, ""});
        return 0;
    }
    PackEntry e;
    if (ParseEntrySpec(value, &e, error) != 0)
        return -1;
    a->entries.push_back(e);
    return 0;
}

// What getopt_long's answer c for the argument arg says is wrong: an
// unknown option, one without its value, or a value where none goes.
int RefuseCreateOption(int c, const char *arg, std::string *error)
{
    if (c == ':')
        return Refuse(error, "create: option " + OptionText(kCreateOptions, optopt) + " needs a value");
    if (optopt >= kOptLauncher && strchr(arg, '='))
        return Refuse(error, "create: option " + OptionText(kCreateOptions, optopt) + " takes no value");
    return Refuse(error, "create: unknown option " + std::string(arg, strcspn(arg, "=")));
}

// What create's options must say together: 0, or -1 with the usage error.
int CheckCreateArgs(const CreateArgs &a, std::string *error)
{
    if (a.out.empty())
        return Refuse(error, "create: -o OUT is missing");
    // A launcher is a file to run, never a stream: no file named "-".
    if (a.out == "-")
        return Refuse(error, "create: -o - (standard output) is not taken; create writes a file");
    if (!a.launcher.empty() && !a.arch.empty())
        return Refuse(error, "create: --launcher and --launcher-arch exclude each other");
    if (!a.arch.empty() && !IsLauncherArch(a.arch))
        return Refuse(error, "create: --launcher-arch takes i386 or x86_64, not '" + a.arch + "'");
    if (a.entries.empty())
        return Refuse(error, "create: no entries given");
    return 0;
}

// create's options into *a (argv[0] is "create"), then what they must say
// together: 0, or -1 with the usage error in *error. --help stops the
// reading: what else is there is not judged.
int ParseCreateArgs(int argc, char **argv, CreateArgs *a, std::string *error)
{
    optind = 1;
    opterr = 0;
    for (;;) {
        const int at = optind;
        const int c = getopt_long(argc, argv, "+:ho:", kCreateOptions, nullptr);
        if (c == -1)
            break;
        if (c == kOptHelp) {
            a->help = true;
            return 0;
        }
        if (c == '?' || c == ':')
            return RefuseCreateOption(c, argv[at < argc ? at : argc - 1], error);
        if (TakeCreateOption(c, optarg ? optarg : "", a, error) != 0)
            return -1;
    }
    if (optind < argc)
        return Refuse(error, "create: unexpected argument '" + std::string(argv[optind]) + "'");
    return CheckCreateArgs(*a, error);
}

// A generation without its installer: every host of it ends with exit 4,
// and verify fails the file. Said, not refused: a product may leave a
// generation out on purpose (verify --allow-missing).
void WarnOfMissingInstallers(const CreateArgs &a)
{
    for (const Generation *g = kGenerations; g->generation != 0; g++) {
        bool present = std::find(a.allowMissing.begin(), a.allowMissing.end(), g->generation) != a.allowMissing.end();
        for (const PackEntry &e : a.entries)
            present = present || e.type == g->generation;
        if (!present)
            SayLine("warning: no " + DescribeType(g->generation) + " entry: " + Consequence(g->generation) +
                    "; verify fails the file unless --allow-missing " + DescribeType(g->generation));
    }
}

// OUT judged before any input is read, against the inputs that can be
// opened (one that cannot is told of later): 0, or -1 after the message.
int JudgeOutputFirst(const CreateArgs &a)
{
    std::vector<UniqueFd> opened;
    std::vector<int> fds;
    std::vector<std::string> names;
    std::vector<std::string> paths;
    if (!a.launcher.empty())
        paths.push_back(a.launcher);
    for (const PackEntry &e : a.entries)
        paths.push_back(e.path);
    for (const std::string &p : paths) {
        UniqueFd fd(OpenForReading(p.c_str()));
        if (fd.Get() < 0)
            continue;
        fds.push_back(fd.Get());
        names.push_back(p);
        opened.push_back(std::move(fd));
    }
    mode_t mode = 0;
    std::string why;
    if (CheckOutputPath(a.out, a.replace, fds, names, &mode, &why) == 0)
        return 0;
    Say(why);
    return -1;
}

} // namespace

int Create(int argc, char **argv)
{
    CreateArgs a;
    if (std::string why; ParseCreateArgs(argc, argv, &a, &why) != 0)
        return UsageError(why);
    if (a.help)
        return kHelpShown;
    // What lies at OUT is judged before any input is opened or read: a
    // name that would be refused costs no packing work. Judged again,
    // against the inputs, before the file is written, and at the rename.
    if (JudgeOutputFirst(a) != 0)
        return kExitFailure;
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
    WarnOfMissingInstallers(a);
    return 0;
}
