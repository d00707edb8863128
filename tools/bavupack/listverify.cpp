// bavupack list and verify: a launcher file read back and reported, in
// plain text or as one JSON document.
#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "command.h"
#include "common/fdio.h"
#include "common/uniquefd.h"
#include "digests.h"
#include "kinds.h"
#include "readback.h"
#include "report.h"
#include "verify.h"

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
namespace {

const option kReportOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"json", no_argument, nullptr, 'j'},
    {"allow-missing", required_argument, nullptr, 'a'},
    {nullptr, 0, nullptr, 0},
};

// verify's --allow-missing KIND into *options. 0, or the usage error's
// exit status.
int TakeAllowMissing(const char *value, VerifyOptions *options)
{
    const std::string kind = value ? value : "";
    if (kind.empty())
        return UsageError("verify: option --allow-missing needs a KIND");
    uint32_t type = 0;
    if (ParseEntryType(kind, &type) != 0 || !EntryKindName(type) || kind != EntryKindName(type))
        return UsageError("verify: --allow-missing takes libs5, libs6, exe5 or exe6, not '" + kind + "'");
    options->allowMissing.push_back(type);
    return 0;
}

// The arguments of list and verify (argv[0] is the command): options, and
// among them one FILE. 0, kHelpShown, or the usage error's exit status.
int ReportArguments(int argc, char **argv, VerifyOptions *options, const char **path)
{
    const std::string command = argv[0];
    const bool verify = command == "verify";
    optind = 1;
    opterr = 0;
    for (;;) {
        const int at = optind;
        const int c = getopt_long(argc, argv, ":h", kReportOptions, nullptr);
        if (c == -1)
            break;
        if (c == 'h')
            return kHelpShown;
        if (c == 'j') {
            options->json = true;
        } else if (verify && (c == 'a' || (c == ':' && optopt == 'a'))) {
            if (int rc = TakeAllowMissing(c == 'a' ? optarg : nullptr, options); rc != 0)
                return rc;
        } else {
            // An unknown option, list's --allow-missing, or a value given
            // to one that takes none: named as written.
            const char *arg = argv[at < argc ? at : argc - 1];
            return UsageError(command + ": unknown option " + (c == ':' ? std::string("--allow-missing") : arg));
        }
    }
    if (argc - optind != 1)
        return UsageError(command + " needs exactly one FILE");
    *path = argv[optind];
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

// verify's report of the file at path. Plain: the image's line, one line
// per sound entry and per allowed missing kind, and the verdict line last
// on standard output; one line per problem, warning and missing kind on
// standard error. JSON: one document on standard output. 0 when there is
// no error, else 1; warnings do not fail.
int VerifyFile(const char *path, const VerifyOptions &options)
{
    UniqueFd fd(OpenForReading(path));
    if (fd.Get() < 0) {
        PrintUnreadable(path, strerror(errno), options.json);
        return 1;
    }
    std::vector<PayloadEntry> entries;
    std::string error;
    int r = ReadPayload(fd.Get(), &entries, &error);
    if (r == 0) {
        std::string cut;
        if (CutReport(fd.Get(), &cut))
            error = cut;
    }
    if (r <= 0) {
        PrintUnreadable(path, r < 0 || !error.empty() ? error : "no payload found", options.json);
        return 1;
    }

    VerifyReport report;
    VerifyPayload(fd.Get(), entries, options.allowMissing, &report, options.shipped);
    if (options.json)
        PrintJson(VerifyReportJson(path, report));
    else
        PrintVerifyPlain(path, report);
    return report.errors == 0 ? 0 : 1;
}

} // namespace

int ListCommand(int argc, char **argv)
{
    VerifyOptions options;
    const char *path = nullptr;
    if (int rc = ReportArguments(argc, argv, &options, &path); rc != 0)
        return rc;
    return List(path, options);
}

int VerifyCommand(int argc, char **argv)
{
    VerifyOptions options;
    const char *path = nullptr;
    if (int rc = ReportArguments(argc, argv, &options, &path); rc != 0)
        return rc;
    options.shipped = ShippedImages();
    return VerifyFile(path, options);
}
