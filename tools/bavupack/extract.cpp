// bavupack extract: one entry taken out of a launcher file the way the
// launcher takes it, into a directory the command makes itself or to a
// file the user names. The stored name comes from a file that may be from
// anywhere: it never lands beside files that are already there (an entry
// named .bash_profile extracted into ~, ld.so.preload into /etc), and no
// file at a name the launcher chose is ever replaced.
#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "common/fdio.h"
#include "common/uniquefd.h"
#include "kinds.h"
#include "log/log.h"
#include "packlog.h"
#include "payload/extract.h"
#include "readback.h"

const char kExtractHelp[] =
    "Usage: bavupack extract [--log FILE] LAUNCHER TYPE DIR\n"
    "       bavupack extract [--replace] [--log FILE] -o FILE LAUNCHER TYPE\n"
    "extract  takes the first entry of TYPE out of LAUNCHER as the launcher\n"
    "         does. DIR must not exist: extract makes it (mode 0700), writes\n"
    "         the entry into it under its stored name and prints the path\n"
    "         written. -o FILE writes the entry to FILE instead, a new name\n"
    "         or with --replace a regular file; -o - writes it to standard\n"
    "         output. No name a launcher stores lands beside existing files.\n"
    "         --log FILE appends the extraction's log lines to FILE.\n"
    "           bavupack extract --log extract.log product exe6 /tmp/check\n";

namespace {

struct ExtractArgs {
    const char *log = nullptr;
    const char *output = nullptr; // -o FILE; "-" is standard output
    bool replace = false;
    const char *launcher = nullptr;
    const char *typeText = nullptr;
    const char *dir = nullptr;
    uint32_t type = 0;
};

std::string Shown(const char *text) { return PrintableText(text, strlen(text)); }

// The log's last line without its line end, with every byte a terminal
// would act on escaped: the reason a failed extraction gives itself.
std::string LastLine(const std::string &log)
{
    size_t end = log.size();
    while (end > 0 && (log[end - 1] == '\n' || log[end - 1] == ' '))
        end--;
    size_t start = log.rfind('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return PrintableText(log.data() + start, end - start);
}

// The launcher's log gives errno as a number ("open error 17"); the
// packer's message names it as well.
std::string WithErrnoText(const std::string &line)
{
    const size_t last = line.find_last_not_of("0123456789");
    if (last == std::string::npos || last + 1 == line.size() || line.size() - last > 5 || last < 5 ||
        line.compare(last - 5, 6, "error ") != 0)
        return line;
    return line + " (" + strerror(atoi(line.c_str() + last + 1)) + ")";
}

const option kExtractOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"replace", no_argument, nullptr, 'r'},
    {"log", required_argument, nullptr, 'l'},
    {nullptr, 0, nullptr, 0},
};

// One option getopt_long returned, at argv[at]. 0, or the usage error's
// exit status (kHelpShown for --help).
int TakeExtractOption(int c, const char *arg, ExtractArgs *a)
{
    switch (c) {
    case 'h':
        return kHelpShown;
    case 'r':
        a->replace = true;
        return 0;
    case 'l':
    case 'o':
        if (!optarg || optarg[0] == '\0')
            return UsageError(std::string("extract: option ") + (c == 'l' ? "--log" : "-o") + " needs a value");
        (c == 'l' ? a->log : a->output) = optarg;
        return 0;
    case ':':
        return UsageError(std::string("extract: option ") + (optopt == 'o' ? "-o" : "--log") + " needs a value");
    default:
        return UsageError("extract: unknown option " + std::string(arg));
    }
}

// extract's command line (argv[0] is "extract"): options, then the
// operands. 0, kHelpShown or the usage error's exit status.
int ParseExtractArgs(int argc, char **argv, ExtractArgs *a)
{
    optind = 1;
    opterr = 0;
    for (;;) {
        const int at = optind;
        const int c = getopt_long(argc, argv, "+:ho:", kExtractOptions, nullptr);
        if (c == -1)
            break;
        if (int rc = TakeExtractOption(c, argv[at < argc ? at : argc - 1], a); rc != 0)
            return rc;
    }
    const int operands = argc - optind;
    if (!a->output && operands != 3)
        return UsageError("extract needs LAUNCHER TYPE DIR");
    if (a->output && operands != 2)
        return UsageError("extract -o FILE needs LAUNCHER TYPE");
    if (a->replace && !a->output)
        return UsageError("extract: --replace goes with -o FILE; DIR is always made new");
    a->launcher = argv[optind];
    a->typeText = argv[optind + 1];
    a->dir = a->output ? nullptr : argv[optind + 2];
    if (ParseEntryType(a->typeText, &a->type) != 0)
        return UsageError(std::string("extract: unknown entry type '") + a->typeText + "'");
    return 0;
}

// The directory the entry is written into, made here and so empty: DIR
// itself, or a temporary one beside -o FILE (in $TMPDIR for standard
// output). 0, or kExitFailure after the message.
int MakeOwnDirectory(const ExtractArgs &a, std::string *dir)
{
    if (a.dir) {
        *dir = a.dir;
        if (mkdir(a.dir, 0700) == 0)
            return 0;
        if (errno == EEXIST)
            return Fail(Shown(a.dir) + " exists; extract writes into a directory it makes itself (or to -o FILE)");
        return Fail("cannot make the directory " + Shown(a.dir) + ": " + strerror(errno));
    }
    const char *tmp = getenv("TMPDIR");
    std::string pattern = strcmp(a.output, "-") != 0 ? std::string(a.output) + ".XXXXXX"
                                                     : std::string(tmp && tmp[0] ? tmp : "/tmp") + "/bavupack.XXXXXX";
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (!mkdtemp(name.data()))
        return Fail("cannot make a temporary directory " + Shown(pattern.c_str()) + ": " + strerror(errno));
    *dir = name.data();
    return 0;
}

// What lies at -o FILE may be replaced: nothing, or with --replace a
// regular file. 0, or kExitFailure after the message.
int JudgeOutput(const char *out, bool replace)
{
    struct stat st;
    if (lstat(out, &st) != 0)
        return errno == ENOENT ? 0 : Fail("cannot examine " + Shown(out) + ": " + strerror(errno));
    if (!S_ISREG(st.st_mode))
        return Fail(Shown(out) + " is not a regular file; extract writes only a regular file");
    if (!replace)
        return Fail(Shown(out) + " exists; --replace replaces it");
    return 0;
}

// The extracted file at written moved to -o FILE, judged again right
// before (whatever took the name meanwhile); or copied to standard output
// and removed. 0, or kExitFailure after the message.
int Deliver(const ExtractArgs &a, const char *written)
{
    if (strcmp(a.output, "-") == 0) {
        UniqueFd in(OpenForReading(written));
        int rc = in.Get() < 0 ? -1 : 0;
        char buf[65536];
        for (ssize_t n; rc == 0 && (n = ReadFull(in.Get(), buf, sizeof buf)) != 0;)
            rc = n < 0 ? -1 : WriteAll(STDOUT_FILENO, buf, static_cast<size_t>(n));
        const int err = errno;
        (void)unlink(written);
        return rc == 0 ? 0 : Fail(std::string("cannot write the entry to standard output: ") + strerror(err));
    }
    if (JudgeOutput(a.output, a.replace) != 0) {
        (void)unlink(written);
        return kExitFailure;
    }
    int rc = a.replace ? rename(written, a.output) : renameat2(AT_FDCWD, written, AT_FDCWD, a.output, RENAME_NOREPLACE);
    if (rc != 0 && !a.replace && errno == EINVAL) {
        // A file system without the flag: a new link fails on any name.
        rc = link(written, a.output);
        if (rc == 0)
            (void)unlink(written);
    }
    if (rc == 0)
        return 0;
    const int err = errno;
    (void)unlink(written);
    return Fail(err == EEXIST ? Shown(a.output) + " exists; --replace replaces it"
                              : "cannot create " + Shown(a.output) + ": " + strerror(err));
}

// The extraction's failure in words: the log's last line, or plainly
// that the file has no entry of the type.
int ExtractFailed(const ExtractArgs &a, int failure, const std::string &said)
{
    const std::string seeLog = a.log ? std::string(" (see ") + a.log + ")" : std::string("");
    if (failure == EXTRACT_NOT_FOUND)
        return Fail(Shown(a.launcher) + " has no " + DescribeType(a.type) + " entry" + seeLog);
    const std::string where = a.dir ? " into " + Shown(a.dir) : " to " + Shown(a.output);
    return Fail("cannot extract the " + DescribeType(a.type) + " entry of " + Shown(a.launcher) + where + ": " +
                WithErrnoText(LastLine(said)) + seeLog);
}

// Takes the entry out into dir, as the launcher does: the digest entry
// read once, every entry held to it, and with a damaged one nothing taken
// out at all. 0 with the path written in *written, or kExitFailure.
int TakeOut(const ExtractArgs &a, const std::string &dir, std::string *written)
{
    // The extraction's log lines go to memory, so that a failure can give
    // its reason; --log FILE gets them all as well.
    SetPackLogPath(a.log);
    int err = CreateOrOpenLogFile(a.log, 0);
    if (err != 0)
        return Fail(std::string("cannot open the log ") + a.log + ": " + strerror(err));
    char result[PATH_MAX] = "";
    ExtractRun run;
    run.keepExisting = true; // the directory is new: nothing is there to keep
    const ExtractOutcome outcome =
        LoadRunDigests(a.launcher, &run) == DIGESTS_DAMAGED
            ? EXTRACT_DAMAGED
            : ExtractEntry(&run, a.launcher, dir.c_str(), result, sizeof result, a.type);
    const bool ok = outcome == EXTRACT_OK;
    err = CloseLogFile();
    if (err != 0) {
        if (ok)
            (void)unlink(result);
        return Fail(std::string("cannot write the log ") + a.log + ": " + strerror(err));
    }
    if (!ok)
        return ExtractFailed(a, outcome, PackLogText());
    *written = result;
    return 0;
}

} // namespace

int ExtractCommand(int argc, char **argv)
{
    ExtractArgs a;
    if (int rc = ParseExtractArgs(argc, argv, &a); rc != 0)
        return rc;
    if (a.output && strcmp(a.output, "-") != 0 && JudgeOutput(a.output, a.replace) != 0)
        return kExitFailure;
    std::string dir;
    if (MakeOwnDirectory(a, &dir) != 0)
        return kExitFailure;
    std::string written;
    int rc = TakeOut(a, dir, &written);
    if (rc == 0 && a.output)
        rc = Deliver(a, written.c_str());
    // Emptied on every way out but DIR's success: nothing of a failed or
    // delivered extraction stays behind.
    if (rc != 0 || a.output)
        (void)rmdir(dir.c_str());
    if (rc != 0)
        return rc;
    if (!a.output || strcmp(a.output, "-") != 0)
        printf("%s\n", Shown(a.output ? a.output : written.c_str()).c_str());
    return 0;
}
