#include "pack.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "common/fdio.h"
#include "common/pendingfile.h"
#include "common/uniquefd.h"
#include "payload/digest.h"
#include "payload/payload.h"
#include "payload/search.h"
#include "output.h"
#include "packio.h"

namespace {

constexpr char kDigestEntryName[] = "SHA256SUMS";

constexpr uint64_t kHeader = EXT_HEADER_SIZE;


// A packing's inputs as opened: the entries with their names filled in
// (the digest entry first, when there is one), the image and each entry's
// data with its size, known before a byte of the output is written.
struct PackInputs {
    std::vector<PackEntry> entries;
    bool withDigest = false;
    // The list begins with the program's line: the image reads it.
    bool coverProgram = false;
    uint64_t programSize = 0; // the bytes in front of the first header
    UniqueFd imageFd;
    uint64_t imageSize = 0;
    std::vector<UniqueFd> dataFds;
    std::vector<uint64_t> dataSizes;
};

int CheckEntries(std::vector<PackEntry> *entriesIo, bool withDigest, std::string *error)
{
    std::vector<PackEntry> &entries = *entriesIo;
    if (withDigest && entries.size() > static_cast<size_t>(DIGEST_MAX_ENTRIES)) {
        *error = Format("%zu entries; a digest entry names at most %d (--no-digest leaves it out)", entries.size(),
                        DIGEST_MAX_ENTRIES);
        return -1;
    }
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].name.empty())
            entries[i].name = LastPart(entries[i].path);
        std::string why;
        if (CheckStoredName(entries[i].name, &why) != 0) {
            *error = InputLabel(entries, i) + ": " + why;
            return -1;
        }
        // Launchers that know the digest type take the last entry of it for
        // the list of digests; one made of another file would refuse them all.
        if (entries[i].type == TYPE_DIGEST || entries[i].type == TYPE_PROGRAM) {
            *error = InputLabel(entries, i) + (entries[i].type == TYPE_DIGEST
                                                   ? ": the digest entry's type, which create writes itself"
                                                   : ": the type of the program's line in the digest entry");
            return -1;
        }
        if (withDigest && entries[i].name.find('\n') != std::string::npos) {
            *error = InputLabel(entries, i) + ": a line feed in the entry name, which a line of the digest entry cannot hold";
            return -1;
        }
        // The search takes the first header of a type; a second one would
        // be carried along but never reached.
        for (size_t j = 0; j < i; j++) {
            if (entries[j].type == entries[i].type) {
                *error = InputLabel(entries, i) + ": the same type as " + InputLabel(entries, j) +
                         "; the launcher finds only the first entry of a type";
                return -1;
            }
        }
    }
    return 0;
}

int OpenInputs(const std::string &image, PackInputs *in, std::string *error)
{
    if (OpenRegular(image, &in->imageFd, &in->imageSize, error) != 0)
        return -1;
    in->dataFds.resize(in->entries.size());
    in->dataSizes.resize(in->entries.size());
    for (size_t i = 0; i < in->entries.size(); i++)
        if (OpenRegular(in->entries[i].path, &in->dataFds[i], &in->dataSizes[i], error) != 0)
            return -1;
    return 0;
}

// The list's text size: every line has a fixed form once the sizes are
// known, the program's (programSize bytes) included when it covers it.
// 0, or -1 with *error.
int DigestTextSize(const PackInputs &in, uint64_t programSize, uint64_t *textSize, std::string *error)
{
    const std::vector<PackEntry> &entries = in.entries;
    char line[DIGEST_LINE_MAX + 1];
    const unsigned char none[DIGEST_SIZE] = {};
    *textSize = in.coverProgram ? static_cast<uint64_t>(FormatDigestLine(line, sizeof line, none, TYPE_PROGRAM,
                                                                          static_cast<uint32_t>(programSize),
                                                                          DIGEST_PROGRAM_NAME))
                                : 0;
    for (size_t i = 0; i <= entries.size(); i++) {
        const bool own = i == entries.size();
        uint32_t size = own ? static_cast<uint32_t>(*textSize) : static_cast<uint32_t>(in.dataSizes[i]);
        int n = FormatDigestLine(line, sizeof line, none, own ? TYPE_DIGEST : entries[i].type, size,
                                 own ? kDigestEntryName : entries[i].name.c_str());
        if (n < 0) {
            *error = own ? std::string("the digest entry's own line cannot be formed")
                         : InputLabel(entries, i) + ": its name cannot stand in a line of the digest entry";
            return -1;
        }
        *textSize += static_cast<uint64_t>(n);
    }
    return 0;
}

// The digest entry comes first, right after the image: its list names
// every entry's size, so a launcher that finds it at the front knows how
// long the whole payload is, and a file cut anywhere after the image is
// known to be cut. Launchers that do not know its type skip it: they
// search for the first header of the type they want.
int AddDigestEntry(PackInputs *in, std::string *error)
{
    uint64_t textSize = 0;
    if (DigestTextSize(*in, in->imageSize, &textSize, error) != 0)
        return -1;
    in->entries.insert(in->entries.begin(), {TYPE_DIGEST, "", kDigestEntryName});
    in->dataSizes.insert(in->dataSizes.begin(), textSize);
    in->dataFds.insert(in->dataFds.begin(), UniqueFd());
    return 0;
}

// The program's line names the bytes in front of the list's header, which
// the padding the layout chooses makes longer: planned again until the
// size's digits, and so the line's length, agree with the plan. 0, or -1.
int PlanWithProgramLine(PackInputs *in, PackLayout *layout, std::string *error)
{
    for (int pass = 0;; pass++) {
        int bad = -1;
        std::string why;
        if (PlanLayout(in->imageSize, in->dataSizes, layout, &why, &bad) != 0) {
            *error = bad >= 0 ? InputLabel(in->entries, static_cast<size_t>(bad)) + ": " + why : why;
            return -1;
        }
        if (!in->coverProgram)
            return 0;
        const uint64_t programSize = layout->headerPos.front();
        if (std::to_string(programSize).size() == std::to_string(in->programSize).size()) {
            in->programSize = programSize;
            return 0;
        }
        // Other digits, another text size: the entries without the list.
        std::vector<PackEntry> entries(in->entries.begin() + 1, in->entries.end());
        PackInputs probe;
        probe.entries = entries;
        probe.coverProgram = true;
        probe.dataSizes.assign(in->dataSizes.begin() + 1, in->dataSizes.end());
        if (pass == 3 || DigestTextSize(probe, programSize, &in->dataSizes[0], error) != 0)
            return -1;
        in->programSize = programSize;
    }
}

int WriteHeader(PackWriter *w, const PackEntry &e, uint64_t dataSize, uint32_t timeStamp)
{
    _EXTENDED_FILE_HEADER_EX_ hdr;
    memset(&hdr, 0, sizeof hdr);
    hdr.signature = EXT_HEADER_SIGNATURE;
    hdr.headerSize = EXT_HEADER_SIZE;
    hdr.entryType = e.type;
    hdr.dataSize = static_cast<uint32_t>(dataSize);
    hdr.dataOffset = 0;
    hdr.timeStamp = timeStamp;
    memcpy(hdr.fileName, e.name.data(), e.name.size());
    return WriteOut(w, &hdr, sizeof hdr);
}

// The list's text gains its own line, which covers the lines in front of
// it, and is written as the digest entry's data at dataOffset, where room
// for it was left.
int WriteDigestText(PackWriter *w, std::string *digestText, uint64_t plannedSize, uint64_t dataOffset)
{
    unsigned char own[DIGEST_SIZE];
    Sha256Of(digestText->data(), digestText->size(), own);
    char line[DIGEST_LINE_MAX + 1];
    int n = FormatDigestLine(line, sizeof line, own, TYPE_DIGEST, static_cast<uint32_t>(digestText->size()),
                             kDigestEntryName);
    digestText->append(line, n > 0 ? static_cast<size_t>(n) : 0);
    if (n < 0 || digestText->size() != plannedSize) {
        *w->error = "the digest entry came out " + std::to_string(digestText->size()) + " bytes long, not " +
                 std::to_string(plannedSize);
        return -1;
    }
    ssize_t written = pwrite(w->fd, digestText->data(), digestText->size(), static_cast<off_t>(dataOffset));
    if (written < 0 || static_cast<size_t>(written) != digestText->size()) {
        *w->error = "cannot write " + w->path + ": " + ErrnoText(written < 0 ? errno : EIO);
        return -1;
    }
    return 0;
}

// Image, padding, then each entry's header and data; each entry's digest
// is taken from the bytes as they are written. The digest entry, first,
// gets zero bytes of its size, and its text once every entry is written.
int WritePayload(PackWriter *w, PackInputs *in, const std::string &image, const PackLayout &layout,
                 uint32_t timeStamp)
{
    SHA2_CTX program;
    SHA256Init(&program);
    SHA2_CTX *programSha = in->coverProgram ? &program : nullptr;
    if (CopyBytes(w, in->imageFd.Get(), image, in->imageSize, programSha) != 0 ||
        WriteZeros(w, layout.padding, programSha) != 0)
        return -1;
    const std::vector<PackEntry> &entries = in->entries;
    std::string digestText;
    if (in->coverProgram) {
        unsigned char digest[DIGEST_SIZE];
        SHA256Final(digest, &program);
        char line[DIGEST_LINE_MAX + 1];
        int n = FormatDigestLine(line, sizeof line, digest, TYPE_PROGRAM, static_cast<uint32_t>(in->programSize),
                                 DIGEST_PROGRAM_NAME);
        if (n > 0)
            digestText.append(line, static_cast<size_t>(n));
    }
    for (size_t i = 0; i < entries.size(); i++) {
        if (WriteHeader(w, entries[i], in->dataSizes[i], timeStamp) != 0)
            return -1;
        if (in->withDigest && i == 0) {
            if (WriteZeros(w, in->dataSizes[0]) != 0)
                return -1;
            continue;
        }
        SHA2_CTX sha;
        SHA256Init(&sha);
        if (CopyBytes(w, in->dataFds[i].Get(), entries[i].path, in->dataSizes[i], in->withDigest ? &sha : nullptr) != 0)
            return -1;
        if (in->withDigest) {
            unsigned char digest[DIGEST_SIZE];
            SHA256Final(digest, &sha);
            char line[DIGEST_LINE_MAX + 1];
            int n = FormatDigestLine(line, sizeof line, digest, entries[i].type,
                                     static_cast<uint32_t>(in->dataSizes[i]), entries[i].name.c_str());
            if (n > 0)
                digestText.append(line, static_cast<size_t>(n));
        }
    }
    if (in->withDigest)
        return WriteDigestText(w, &digestText, in->dataSizes[0], layout.headerPos[0] + kHeader);
    return 0;
}

// The launcher takes its list from the file's front, or else from its
// last bytes: the front must hold this file's own, and without one
// neither may hold anything it would read as a list (an installer that is
// itself a packed launcher ends in its own list).
int CheckDigestPlace(int fd, const PackInputs &in, const PackLayout &layout, std::string *error)
{
    if (in.entries.empty())
        return 0;
    DigestPlace place;
    Reason why = {};
    const int state = LocateDigestEntry(fd, &place, &why);
    if (in.withDigest) {
        if (state != DIGESTS_FOUND || !place.atFront || place.headerPos != layout.headerPos.front()) {
            *error = InputLabel(in.entries, 0) + ": the launcher would not take it for the list";
            return -1;
        }
        return 0;
    }
    const std::string last = InputLabel(in.entries, in.entries.size() - 1);
    if (state != DIGESTS_NONE) {
        *error = (state == DIGESTS_FOUND && !place.atFront
                      ? last + Format(": its data ends in a digest entry header (offset %" PRIu64 ")", place.headerPos)
                      : state == DIGESTS_FOUND ? InputLabel(in.entries, 0) + ": a digest entry header lies in front of it"
                                               : last + ": its data ends in what reads as a damaged digest entry") +
                 ", which the launcher would take for this file's list; pack with the digest entry";
        return -1;
    }
    return 0;
}

// Checked on the bytes written rather than on the input files, which could
// change between a check and the copy.
int CheckWritten(int fd, const PackInputs &in, const PackLayout &layout, const PackOptions &options,
                 const std::string &image, std::string *error)
{
    if (CheckFindable(fd, in.entries, layout, error) != 0 || CheckDigestPlace(fd, in, layout, error) != 0)
        return -1;
    std::string refused;
    if (options.imageCheck) {
        std::vector<std::string> problems;
        options.imageCheck(fd, in.imageSize, &problems);
        for (const std::string &p : problems)
            refused += (refused.empty() ? "" : "\n") + std::string("launcher image ") + image + ": " + p;
    }
    for (size_t i = 0; options.check && i < in.entries.size(); i++) {
        std::vector<std::string> problems;
        options.check({fd, fd, in.imageSize, in.entries[i].type, layout.headerPos[i] + kHeader, in.dataSizes[i]},
                      &problems);
        for (const std::string &p : problems)
            refused += (refused.empty() ? "" : "\n") + InputLabel(in.entries, i) + ": " + p;
    }
    if (!refused.empty()) {
        *error = refused;
        return -1;
    }
    return 0;
}

} // namespace

int PackLauncher(const std::string &image, const std::vector<PackEntry> &entries, uint32_t timeStamp,
                 const std::string &out, std::string *error, const PackOptions &options)
{
    const bool withDigest = options.withDigest;
    PackInputs in;
    in.entries = entries;
    in.withDigest = withDigest;
    if (CheckEntries(&in.entries, withDigest, error) != 0 || OpenInputs(image, &in, error) != 0)
        return -1;
    in.coverProgram = withDigest && ReadsProgramLine(in.imageFd.Get(), in.imageSize);
    in.programSize = in.imageSize;
    PackLayout layout;
    if ((withDigest && AddDigestEntry(&in, error) != 0) || PlanWithProgramLine(&in, &layout, error) != 0)
        return -1;

    // Judged before a byte is written, against the inputs as opened.
    std::vector<int> inputFds = {in.imageFd.Get()};
    std::vector<std::string> inputNames = {image};
    for (size_t i = 0; i < in.dataFds.size(); i++) {
        inputFds.push_back(in.dataFds[i].Get());
        inputNames.push_back(in.entries[i].path);
    }
    mode_t mode = 0755;
    if (CheckOutputPath(out, options.replace, inputFds, inputNames, &mode, error) != 0)
        return -1;

    // Beside the output, so that the final rename stays on one file system
    // and the output appears whole or not at all.
    PendingFile tmp;
    if (CreateTempBeside(out, options.pendingName, &tmp, error) != 0)
        return -1;
    PackWriter w = {tmp.Fd(), out, error};
    if (WritePayload(&w, &in, image, layout, timeStamp) != 0 ||
        CheckWritten(tmp.Fd(), in, layout, options, image, error) != 0) {
        tmp.Discard();
        if (options.pendingName)
            options.pendingName(nullptr);
        return -1;
    }
    return CommitOutput(&tmp, out, options.replace, mode, options.pendingName, error);
}

