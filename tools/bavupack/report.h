// What list and verify print: the plain table and text, and the JSON
// document a release pipeline reads instead. The JSON is built with
// nlohmann::ordered_json (keys in the order written), never by hand, so
// that every string is escaped.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "digests.h"
#include "readback.h"
#include "verify.h"

// A header's time stamp as ISO 8601 in UTC, "2023-11-14T22:13:20Z".
std::string IsoTime(uint32_t stamp);

// One aligned table with a header line: kind, offset, size, time stamp,
// name; numbers right-aligned, every column as wide as its widest cell.
void PrintListTable(const std::vector<PayloadEntry> &entries);

// The type as "0x" and eight lowercase hex digits, as --entry takes it.
std::string TypeHex(uint32_t type);

// kind, type, name, offset, size, time stamp (seconds and ISO 8601) of one
// entry: the fields list and verify share. With digests, also "sha256": the
// entry's digest as its line in the digest entry holds it, or null.
nlohmann::ordered_json EntryJson(const PayloadEntry &entry, const PayloadDigests *digests = nullptr);

// The document on standard output, indented, with a final newline. Bytes
// that are not UTF-8 (a path given on the command line may hold any) are
// replaced rather than refused.
void PrintJson(const nlohmann::ordered_json &document);

// "fail" with any error, else "warn" with any warning, else "pass".
const char *Verdict(const VerifyReport &report);

// The "image" object of list's and verify's documents.
nlohmann::ordered_json ImageJson(const ImageFinding &image);

// list's and verify's line about the image: "launcher image: SUMMARY,
// N bytes, sha256 HEX".
std::string ImageLine(const ImageFinding &image);

// verify's plain report: the image's line, a line per entry and per
// missing kind on standard output, every problem and warning on standard
// error, then the verdict line.
void PrintVerifyPlain(const char *path, const VerifyReport &report);

// verify's JSON document.
nlohmann::ordered_json VerifyReportJson(const char *path, const VerifyReport &report);

// What verify prints for a file it could not read at all: the reason on
// standard error, and a failing verdict or document.
void PrintUnreadable(const char *path, const std::string &why, bool json);
