#include "report.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <ctime>

#include "pack.h"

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
    std::vector<Row> rows = {{"kind", "offset", "size", "time stamp", "name"}};
    for (const PayloadEntry &e : entries)
        rows.push_back({DescribeType(e.header.entryType), std::to_string(e.offset), std::to_string(e.header.dataSize),
                        IsoTime(e.header.timeStamp), StoredName(e.header)});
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
    char text[16];
    (void)snprintf(text, sizeof text, "0x%08" PRIx32, type);
    return text;
}

nlohmann::ordered_json EntryJson(const PayloadEntry &e, const PayloadDigests *digests)
{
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
        json["sha256"] = listed ? nlohmann::ordered_json(DigestHexString(listed->sha256)) : nlohmann::ordered_json(nullptr);
    }
    return json;
}

void PrintJson(const nlohmann::ordered_json &document)
{
    std::string text = document.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text += '\n';
    (void)fwrite(text.data(), 1, text.size(), stdout);
}
