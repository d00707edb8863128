// The entry kinds as the packer's options and reports name them, the
// entries it is given, and the words its messages name them by.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The entry kinds the launcher asks for: "libs5", "libs6", "exe5", "exe6";
// nullptr for any other type (the digest entry's included).
const char *EntryKindName(uint32_t type);
// EntryKindName's kind, or "digest" for the digest entry: the kinds list
// and verify show. nullptr for any other type.
const char *PayloadKindName(uint32_t type);
// PayloadKindName's kind, or 0x and eight hex digits for a type of no
// known kind.
std::string DescribeType(uint32_t type);
// A kind name, "digest", or a number (decimal, or hex with 0x) that fits 32 bits:
// 0, or -1 when text is neither.
int ParseEntryType(const std::string &text, uint32_t *type);

// Whether name can be stored as an entry's fileName and extracted as one
// file inside the extraction directory: 0, or -1 with the reason in *error.
int CheckStoredName(const std::string &name, std::string *error);

struct PackEntry {
    uint32_t type = 0;
    std::string path; // the file whose bytes become the entry's data
    std::string name; // stored fileName; empty: the last component of path
};

// The digest entry, made of no file, goes by its stored name; the others
// are numbered as they were given, the digest entry in front of them not
// counted.
std::string InputLabel(const std::vector<PackEntry> &entries, size_t i);

// printf into a string of at most 511 bytes: the packer's messages.
std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));
