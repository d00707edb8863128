#include "verify.h"

#include <elf.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/strbuf.h"
#include "common/fdio.h"
#include "common/uniquefd.h"
#include "readback.h"
#include "libs/libs.h"
#include "pack.h"
#include "payload/payload.h"
#include "archive.h"
#include "digests.h"
#include "inputs.h"

namespace {

constexpr uint64_t kHeader = EXT_HEADER_SIZE;

// The link names of the installable libraries, for the warning about a
// generation without a library archive.
std::string InstallableLinkNames()
{
    std::string text;
    for (const _LIB_FILES_INFO_ *r = libinfo; r->linkName; r++) {
        if (r->kind & LIB_KIND_NOT_INSTALLABLE)
            continue;
        const char *name = LastComponent(r->linkName);
        text += (text.empty() ? "" : " or ") + std::string(name ? name : r->linkName);
    }
    return text;
}

// An entry's data as the checks of inputs.h read it: its range of the file.
void CheckLibraryArchive(int fd, const PayloadEntry &e, const ElfIdentity *image, EntryFinding *f)
{
    CheckLibraryArchiveData(fd, e.offset + kHeader, e.header.dataSize, image, &f->summary, &f->problems);
}

void CheckInstaller(int fd, const PayloadEntry &e, const ElfIdentity *image, EntryFinding *f)
{
    CheckInstallerData(fd, e.offset + kHeader, e.header.dataSize, image, &f->summary, &f->problems);
}

// Whether the launcher's search, run as the launcher runs it, lands on this
// entry's header.
void CheckSearch(int fd, const std::vector<PayloadEntry> &entries, size_t k, EntryFinding *f)
{
    uint64_t found = 0;
    if (lseek(fd, 0, SEEK_SET) != 0 || SearchLanding(fd, entries[k].header.entryType, &found) != 0) {
        f->problems.push_back("the launcher's search does not find it");
        return;
    }
    if (found == entries[k].offset)
        return;
    std::string where;
    if (found < entries.front().offset) {
        where = ", in the image";
    } else {
        for (const PayloadEntry &other : entries) {
            if (found == other.offset)
                where = ", an earlier entry of the same type";
            else if (found > other.offset && found < other.offset + kHeader + other.header.dataSize)
                where = ", inside the entry at offset " + std::to_string(other.offset);
        }
    }
    f->problems.push_back("the launcher's search finds a header of its type at offset " + std::to_string(found) +
                          " first" + where);
}

// The launcher refuses an entry whose header or data differs from its line
// in the digest entry as it refuses a truncated one: its library archive is
// left out, its installer never runs.
void CheckEntryDigest(int fd, const PayloadDigests &digests, const PayloadEntry &e, EntryFinding *f)
{
    unsigned char computed[DIGEST_SIZE];
    std::string error;
    if (EntrySha256(fd, e, computed, &error) == 0)
        f->sha256Computed = DigestHexString(computed);
    else
        f->problems.push_back("its data cannot be read for its digest: " + error);
    if (digests.state != DIGESTS_FOUND || e.header.entryType == TYPE_DIGEST)
        return;

    const EntryDigest *line = ListedDigest(digests, e);
    if (!line) {
        f->problems.push_back("digest mismatch: the digest entry has no line for its type");
        return;
    }
    f->sha256 = DigestHexString(line->sha256);
    if (!f->sha256Computed.empty())
        f->sha256Match = f->sha256 == f->sha256Computed;
    const std::string lineName = PrintableText(line->fileName, strlen(line->fileName));
    if (line->dataSize != e.header.dataSize || lineName != StoredName(e.header)) {
        f->problems.push_back("digest mismatch: its header differs from its line in the digest entry, which says " +
                              std::to_string(line->dataSize) + " bytes, \"" + lineName + "\"");
        return;
    }
    if (f->sha256Match == false)
        f->problems.push_back("digest mismatch: the SHA-256 of its data is " + f->sha256Computed +
                              ", its line in the digest entry says " + f->sha256);
}

// The digest entry itself: whether the launcher can read it, and whether
// each of its lines names an entry of the file.
void CheckDigestEntry(const std::vector<PayloadEntry> &entries, size_t k, const PayloadDigests &digests,
                      EntryFinding *f)
{
    if (k != digests.entry) {
        // The launcher takes the first header at the file's front, else the
        // last one in the file's last bytes.
        f->summary = "a digest entry";
        f->problems.push_back("the launcher never reads this digest entry: it takes the one at the file's front, or "
                              "the last one in the file's last " +
                              std::to_string(DIGEST_TAIL_SIZE / 1024) + " KiB");
        return;
    }
    if (digests.state == DIGESTS_DAMAGED) {
        f->summary = "a digest entry the launcher cannot read";
        f->problems.push_back(digests.cut ? "the file is " + digests.why + "; the launcher extracts no entry of this file"
                                          : "digest entry is damaged: " + digests.why +
                                                "; the launcher extracts no entry of this file");
        return;
    }
    const DigestList &list = digests.list;
    f->summary = "SHA-256 list of " + std::to_string(list.count) + (list.count == 1 ? " entry" : " entries");
    for (int i = 0; i < list.count; i++) {
        const EntryDigest &line = list.entries[i];
        if (std::any_of(entries.begin(), entries.end(),
                        [&](const PayloadEntry &e) { return e.header.entryType == line.entryType; }))
            continue;
        f->problems.push_back("its line for " + DescribeType(line.entryType) + " \"" +
                              PrintableText(line.fileName, strlen(line.fileName)) + "\" (" +
                              std::to_string(line.dataSize) + " bytes) names no entry of the file");
    }
}

// The program (the bytes in front of the list at the front) held to the
// list's line for it. A list without one behind an image that reads it
// was written by an earlier packer: its program is not covered.
void CheckProgramLine(int fd, const std::vector<PayloadEntry> &entries, const PayloadDigests &digests,
                      VerifyReport *report)
{
    if (digests.state != DIGESTS_FOUND || digests.entry != 0 || entries.empty())
        return;
    const uint64_t size = entries.front().offset;
    if (!digests.list.hasProgram) {
        if (ReadsProgramLine(fd, size)) {
            report->image.warnings.push_back("the digest entry has no line for the launcher image (packed by an "
                                             "earlier bavupack): its program is not covered");
            report->warnings++;
        }
        return;
    }
    unsigned char got[DIGEST_SIZE];
    const char *problem = nullptr;
    if (digests.list.program.dataSize != size)
        problem = "its size differs from the program's line in the digest entry";
    else if (ProgramSha256(fd, size, got) != 0)
        problem = "it cannot be read";
    else if (memcmp(got, digests.list.program.sha256, sizeof got) != 0)
        problem = "its bytes differ from the program's line in the digest entry (digest mismatch)";
    if (problem) {
        report->image.problems.push_back(problem);
        report->errors++;
    }
}

} // namespace

std::string Consequence(uint32_t type)
{
    for (const Generation *g = kGenerations; g->generation != 0; g++) {
        if (type == g->generation)
            return std::string("every host with ") + g->runtime + " ends with exit 4 and runs no installer";
        if (type == g->libsType)
            return std::string("hosts with ") + g->runtime + " that lack " + InstallableLinkNames() +
                   " get neither installed, and the installer runs without them";
    }
    return "";
}

// Every host of a generation asks for that generation's entries; one
// that is not there fails on each such host, long after release.
void ReportMissingKinds(const std::vector<PayloadEntry> &entries, const std::vector<uint32_t> &allowMissing,
                        VerifyReport *report)
{
    for (size_t i = 0; i < GENERATION_ENTRY_COUNT; i++) {
        const uint32_t type = GenerationEntryType(i);
        bool present = std::any_of(entries.begin(), entries.end(),
                                   [&](const PayloadEntry &e) { return e.header.entryType == type; });
        if (present)
            continue;
        MissingKind m{type, MISSING_ERROR, Consequence(type)};
        if (std::find(allowMissing.begin(), allowMissing.end(), type) != allowMissing.end())
            m.severity = MISSING_ALLOWED;
        else if (IsLibsType(type))
            m.severity = MISSING_WARNING;
        if (m.severity == MISSING_ERROR)
            report->errors++;
        else if (m.severity == MISSING_WARNING)
            report->warnings++;
        report->missing.push_back(m);
    }
}

void VerifyPayload(int fd, const std::vector<PayloadEntry> &entries, const std::vector<uint32_t> &allowMissing,
                   VerifyReport *report, const std::vector<ShippedImage> &shipped)
{
    CheckImage(fd, entries.empty() ? 0 : entries.front().offset, shipped, &report->image);
    report->errors += static_cast<int>(report->image.problems.size());
    report->warnings += static_cast<int>(report->image.warnings.size());
    // The parts are held to the image's machine even when it is no
    // launcher: a part that fits no image it was packed with fails twice.
    const ElfIdentity *image = report->image.elf.elf ? &report->image.elf : nullptr;
    PayloadDigests digests;
    ReadBackDigests(fd, entries, &digests);
    CheckProgramLine(fd, entries, digests, report);
    for (size_t k = 0; k < entries.size(); k++) {
        const uint32_t type = entries[k].header.entryType;
        EntryFinding f;
        f.entry = entries[k];
        // The launcher looks for the digest entry too.
        f.checked = PayloadKindName(type) != nullptr;
        if (f.checked)
            CheckSearch(fd, entries, k, &f);
        if (IsLibsType(type))
            CheckLibraryArchive(fd, entries[k], image, &f);
        else if (LibsTypeOf(type) != 0) // an installer: its type is a generation code
            CheckInstaller(fd, entries[k], image, &f);
        else if (type == TYPE_DIGEST)
            CheckDigestEntry(entries, k, digests, &f);
        else
            f.summary = "unknown type, not checked";
        CheckEntryDigest(fd, digests, entries[k], &f);
        report->errors += static_cast<int>(f.problems.size());
        report->entries.push_back(f);
    }

    // A list the launcher finds where no entry of the chain starts: it
    // lies in the last entry's data.
    if (digests.state == DIGESTS_DAMAGED && digests.entry == entries.size() && !report->entries.empty()) {
        report->entries.back().problems.push_back("digest entry is damaged: " + digests.why +
                                                  "; the launcher extracts no entry of this file");
        report->errors++;
    }

    ReportMissingKinds(entries, allowMissing, report);
    // Older packers and other tools write none; the launcher then runs
    // whatever bytes the entries hold.
    if (digests.state == DIGESTS_NONE) {
        report->missing.push_back({TYPE_DIGEST, MISSING_WARNING, "the launcher cannot verify the entries"});
        report->warnings++;
    }
}

