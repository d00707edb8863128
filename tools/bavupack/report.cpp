/*
 * Turns payload entries and a VerifyReport into what list and verify print: an aligned table,
 * verify's plain lines, or nlohmann::ordered_json documents that PrintJson writes out. EntryJson
 * supplies the per-entry keys that list and verify share; VerifyReportJson adds verify's digest
 * and verdict keys on top of them. Plain results go to standard output with printf, while problems
 * and warnings go through SayLine. Verdict is shared by the plain, JSON and entry-level outcomes,
 * so all of them agree on fail, warn and pass.
 */
#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "pack.h"
#include "verify.h"
#include "command.h"

// The unsigned stamp widens to time_t, so it is never negative; stamp 0 gives
// "1970-01-01T00:00:00Z". If gmtime_r fails or strftime does not fit the 32-byte buffer, the
// result is "?".
std::string IsoTime(uint32_t stamp)
{
    time_t when = static_cast<time_t>(stamp);
    struct tm tm;
    char text[32];
    if (!gmtime_r(&when, &tm) || strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return "?";
    return text;
}

void PrintListTable(const std::vector<PayloadEntry> &entries)
{
    struct Row {
        std::string kind, offset, size, stamp, name;
    };
    // The header labels are row 0, so a label wider than every value sets its column's width.
    std::vector<Row> rows = {{"kind", "offset", "size", "time stamp", "name"}};
    for (const PayloadEntry &e : entries)
        rows.push_back({DescribeType(e.header.entryType), std::to_string(e.offset), std::to_string(e.header.dataSize),
                        IsoTime(e.header.timeStamp), StoredName(e.header)});
    // The name column is last and printed unpadded, so no width is tracked for it. Example:
    // offsets up to "1048576" (7 characters) widen the offset column past its 6-character label.
    size_t kind = 0, offset = 0, size = 0, stamp = 0;
    for (const Row &r : rows) {
        kind = std::max(kind, r.kind.size());
        offset = std::max(offset, r.offset.size());
        size = std::max(size, r.size.size());
        stamp = std::max(stamp, r.stamp.size());
    }
    // The header line's labels are aligned as their columns are.
    for (const Row &r : rows)
        printf("%-*s  %*s  %*s  %-*s  %s\n", static_cast<int>(kind), r.kind.c_str(), static_cast<int>(offset),
               r.offset.c_str(), static_cast<int>(size), r.size.c_str(), static_cast<int>(stamp), r.stamp.c_str(),
               r.name.c_str());
}

std::string TypeHex(uint32_t type)
{
    // "0x" plus eight digits plus the terminator needs 11 bytes, which fits in 16.
    char text[16];
    (void)snprintf(text, sizeof text, "0x%08" PRIx32, type);
    return text;
}

nlohmann::ordered_json EntryJson(const PayloadEntry &e, const PayloadDigests *digests)
{
    // PayloadKindName returns null for a type it does not know; the JSON then says "unknown"
    // instead of failing.
    const char *kind = PayloadKindName(e.header.entryType);
    nlohmann::ordered_json json = {
        {"kind", kind ? kind : "unknown"},
        // As the text and --entry give it; the number beside it.
        {"type", TypeHex(e.header.entryType)},
        {"type_number", e.header.entryType},
        {"name", StoredName(e.header)},
        {"offset", e.offset},
        {"size", e.header.dataSize},
        {"time_stamp", e.header.timeStamp},
        {"time_stamp_utc", IsoTime(e.header.timeStamp)},
    };
    if (digests) {
        const EntryDigest *listed = ListedDigest(*digests, e);
        // The "sha256" key exists only when digests are passed, and it is null when the digest
        // entry has no line for this entry.
        json["sha256"] = listed ? nlohmann::ordered_json(DigestHexString(listed->sha256)) : nlohmann::ordered_json(nullptr);
    }
    return json;
}

void PrintJson(const nlohmann::ordered_json &document)
{
    // Indent 2 with ensure_ascii off keeps valid UTF-8 as it is, and the replace handler swaps
    // invalid bytes instead of letting dump throw.
    std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    (void)fwrite(text.data(), 1, text.size(), stdout);
}

namespace {

std::string FoundEntryLabel(const PayloadEntry &e)
{
    return "entry at offset " + std::to_string(e.offset) + " (" + DescribeType(e.header.entryType) + " \"" +
           StoredName(e.header) + "\")";
}

const char *SeverityName(MissingSeverity s)
{
    switch (s) {
    case MISSING_ERROR: return "error";
    case MISSING_WARNING: return "warning";
    case MISSING_ALLOWED: return "allowed";
    }
    // Reached only for a value outside the enum; it counts as an error.
    return "error";
}

std::string Count(int n, const char *what)
{
    // Count(1, "error") gives "1 error"; Count(0, "warning") gives "0 warnings".
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

} // namespace

void PrintVerifyPlain(const char *path, const VerifyReport &report)
{
    printf("%s\n", ImageLine(report.image).c_str());
    for (const std::string &p : report.image.problems)
        SayLine(std::string(path) + ": launcher image: " + p);
    for (const std::string &w : report.image.warnings)
        SayLine(std::string(path) + ": warning: " + w);
    for (const EntryFinding &f : report.entries) {
        std::string label = FoundEntryLabel(f.entry);
        // An entry with problems prints no summary line on standard output, only its problems
        // through SayLine.
        if (f.problems.empty())
            printf("%s: %s\n", label.c_str(), f.summary.c_str());
        for (const std::string &p : f.problems)
            SayLine(std::string(path) + ": " + label + ": " + p);
    }
    for (const MissingKind &m : report.missing) {
        const std::string kind = DescribeType(m.type);
        switch (m.severity) {
        case MISSING_ALLOWED:
            printf("no %s entry, allowed: %s\n", kind.c_str(), m.consequence.c_str());
            break;
        case MISSING_WARNING:
            SayLine(std::string(path) + ": warning: no " + kind + " entry: " + m.consequence);
            break;
        case MISSING_ERROR:
            // Only an error-level miss suggests --allow-missing, because allowed and warning
            // misses do not fail the verdict.
            SayLine(std::string(path) + ": no " + kind + " entry: " + m.consequence + " (--allow-missing " + kind +
                    " accepts that)");
            break;
        }
    }
    // One line a person or a script reads last: the whole report's outcome.
    printf("verdict: %s (%s, %s)\n", Verdict(report), Count(report.errors, "error").c_str(),
           Count(report.warnings, "warning").c_str());
}

nlohmann::ordered_json VerifyReportJson(const char *path, const VerifyReport &report)
{
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const EntryFinding &f : report.entries) {
        using Json = nlohmann::ordered_json;
        // Called without digests, so EntryJson adds no sha256 key; the three keys below come from
        // the finding itself.
        Json e = EntryJson(f.entry);
        e["sha256"] = f.sha256.empty() ? Json(nullptr) : Json(f.sha256);
        e["sha256_computed"] = f.sha256Computed.empty() ? Json(nullptr) : Json(f.sha256Computed);
        e["sha256_match"] = f.sha256Match ? Json(*f.sha256Match) : Json(nullptr);
        // Problems outweigh checked: an entry of an unknown kind with a digest problem is "fail",
        // not "unchecked".
        e["verdict"] = !f.problems.empty() ? "fail" : f.checked ? "pass" : "unchecked";
        // Every check says what it saw; an entry none could read says so.
        e["found"] = f.summary.empty() ? "nothing readable" : f.summary;
        e["problems"] = f.problems;
        entries.push_back(e);
    }
    nlohmann::ordered_json missing = nlohmann::ordered_json::array();
    for (const MissingKind &m : report.missing)
        missing.push_back({{"kind", DescribeType(m.type)},
                           {"severity", SeverityName(m.severity)},
                           {"consequence", m.consequence}});
    // errors and warnings are taken from the report's counters, which VerifyPayload accumulates;
    // they are not recounted from the arrays here.
    return {
        {"format_version", kJsonFormatVersion},
        {"file", path},
        {"image", ImageJson(report.image)},
        {"entries", entries},
        {"missing", missing},
        {"errors", report.errors},
        {"warnings", report.warnings},
        {"verdict", Verdict(report)},
    };
}

// The JSON carries the same keys as VerifyReportJson plus "error", with a null image and empty
// arrays, so a reader handles both shapes alike.
void PrintUnreadable(const char *path, const std::string &why, bool json)
{
    SayLine(std::string(path) + ": " + why);
    if (!json)
        printf("verdict: fail (1 error, 0 warnings)\n");
    else
        PrintJson({{"format_version", kJsonFormatVersion},
                   {"file", path},
                   {"error", why},
                   {"image", nullptr},
                   {"entries", nlohmann::ordered_json::array()},
                   {"missing", nlohmann::ordered_json::array()},
                   {"errors", 1},
                   {"warnings", 0},
                   {"verdict", "fail"}});
}

std::string ImageLine(const ImageFinding &image)
{
    // The origin is appended only when it is known; a missing digest reads as "unknown" instead of
    // an empty field.
    return "launcher image: " + image.summary + ", " + std::to_string(image.size) + " bytes, sha256 " +
           (image.sha256.empty() ? std::string("unknown") : image.sha256) +
           (image.origin.empty() ? std::string() : ", " + image.origin);
}

nlohmann::ordered_json ImageJson(const ImageFinding &image)
{
    using Json = nlohmann::ordered_json;
    const ElfIdentity &id = image.elf;
    return {
        {"size", image.size},
        {"sha256", image.sha256.empty() ? Json(nullptr) : Json(image.sha256)},
        {"elf_class", !id.elf ? Json(nullptr) : id.elfClass == 1 ? Json(32) : id.elfClass == 2 ? Json(64) : Json(nullptr)},
        {"machine", id.elf ? Json(ElfIdentityText(id)) : Json(nullptr)},
        {"launcher", image.launcher},
        {"shipped", image.shipped.empty() ? Json(nullptr) : Json(image.shipped)},
        {"found", image.summary},
        {"origin", image.origin.empty() ? Json(nullptr) : Json(image.origin)},
        {"problems", image.problems},
        {"warnings", image.warnings},
    };
}

const char *Verdict(const VerifyReport &report)
{
    // With 1 error and 3 warnings the result is "fail"; warnings decide only when there are no
    // errors.
    return report.errors > 0 ? "fail" : report.warnings > 0 ? "warn" : "pass";
}
