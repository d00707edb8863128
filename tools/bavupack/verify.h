// The verify command: whether a launcher file's payload will work, entry by
// entry, and which kinds a generation's hosts will miss. Reads the library
// archives with libarchive.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "inputs.h"
#include "readback.h"

// What one entry turned out to be, or what is wrong with it.
struct EntryFinding {
    PayloadEntry entry;
    bool checked = false;  // of a kind the launcher asks for
    std::string summary;   // what the entry is, as far as it was read
    std::vector<std::string> problems;
    std::string sha256;         // its line's digest in the digest entry; empty: no line read
    std::string sha256Computed; // of its data as the file holds it; empty: unreadable
    std::optional<bool> sha256Match; // the two compared; none when there was no line to compare
};

enum MissingSeverity {
    MISSING_ERROR,   // an installer no --allow-missing names
    MISSING_WARNING, // a library archive no --allow-missing names, or the digest entry
    MISSING_ALLOWED, // named by --allow-missing
};

// A kind of which the payload holds no entry.
struct MissingKind {
    uint32_t type;
    MissingSeverity severity;
    std::string consequence; // what the hosts of that generation then get
};

struct VerifyReport {
    ImageFinding image; // the launcher image in front of the payload
    std::vector<EntryFinding> entries;
    std::vector<MissingKind> missing;
    int errors = 0;   // the image's and the entries' problems and the missing installers
    int warnings = 0; // an image the packer does not ship, the missing library archives and digest entry
};

// Checks the launcher image in front of the payload (against the images
// in shipped), every entry of fd's payload, each against the image's
// machine and the digest entry too, and looks for the missing kinds;
// allowMissing holds the types named by --allow-missing.
void VerifyPayload(int fd, const std::vector<PayloadEntry> &entries, const std::vector<uint32_t> &allowMissing,
                   VerifyReport *report, const std::vector<ShippedImage> &shipped = {});

struct VerifyOptions {
    bool json = false;
    std::vector<uint32_t> allowMissing;
    std::vector<ShippedImage> shipped; // the images this packer ships
};

// The version of the JSON documents' layout: it grows when a key changes
// meaning or goes away, not when one is added.
constexpr int kJsonFormatVersion = 1;

// What a missing entry of type costs the hosts of its generation: each
// runs that generation's installer, and installs missing libraries from
// its archive. "" for a type of no generation.
std::string Consequence(uint32_t type);
