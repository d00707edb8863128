// What the packer's list and verify read of a launcher file it did not
// make: the payload's chain of headers, every entry's checks (library
// archives through libarchive, installers as ELF files) and the JSON
// reports. Beyond the sanitizers' findings, the chain must be what the
// reader promises: headers in file order, back to back, the last entry
// ending at the end of the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/bavupack/readback.h"
#include "tools/bavupack/report.h"
#include "tools/bavupack/verify.h"

namespace {

std::string gFile;

void RemoveScratch() { (void)unlink(gFile.c_str()); }

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    char tmpl[] = "bavu-packer-fuzz.XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0)
        abort();
    close(fd);
    gFile = tmpl;
    atexit(RemoveScratch);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    int fd = open(gFile.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
    if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size))
        abort();

    std::vector<PayloadEntry> entries;
    std::string error;
    if (ReadPayload(fd, &entries, &error) == 1) {
        uint64_t next = entries.empty() ? 0 : entries[0].offset;
        for (const PayloadEntry &e : entries) {
            if (e.offset != next || e.header.headerSize != EXT_HEADER_SIZE)
                abort();
            next = e.offset + EXT_HEADER_SIZE + e.header.dataSize;
        }
        if (next != size)
            abort();

        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const PayloadEntry &e : entries) {
            list.push_back(EntryJson(e));
            (void)StoredName(e.header);
        }
        (void)list.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);

        for (const std::vector<uint32_t> &allowed : {std::vector<uint32_t>{}, std::vector<uint32_t>{TYPE_EXE5}}) {
            VerifyReport report;
            VerifyPayload(fd, entries, allowed, &report);
            if (report.entries.size() != entries.size())
                abort();
            int problems = 0;
            for (const EntryFinding &f : report.entries)
                problems += static_cast<int>(f.problems.size());
            const std::string verdict = Verdict(report);
            if ((verdict == "pass") != (report.errors == 0 && report.warnings == 0) || problems > report.errors)
                abort();
        }
    }
    close(fd);
    return 0;
}
