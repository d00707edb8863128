// Reading a launcher file's payload back without an index: where it starts
// and the headers of its entries, in file order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "payload/payload.h"

struct PayloadEntry {
    uint64_t offset; // file position of the header
    _EXTENDED_FILE_HEADER_EX_ header;
};

// The payload is taken to start at the earliest header-like run (signature,
// then headerSize 152) from which the chain of headers, each dataSize bytes
// after the one before, ends exactly at the end of the file. The image may
// well hold signature bytes or even a stray header record; such a run does
// not start a chain that lands on the end of the file.
// 1 with *entries filled, 0 when no payload is found, -1 with *error when the
// file cannot be read.
int ReadPayload(int fd, std::vector<PayloadEntry> *entries, std::string *error);

// Bytes outside printable ASCII, and the backslash, as \xNN: names read
// from a file may hold anything, and the text goes to terminals and JSON.
std::string PrintableText(const char *bytes, size_t size);

// fileName as printable text, read no further than the field.
std::string StoredName(const _EXTENDED_FILE_HEADER_EX_ &header);
