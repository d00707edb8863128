/*
 * Checks the parts a launcher file is built from (the launcher image at its start, the library
 * archive and the installer), turning each into a short summary plus problem strings, and warnings
 * for the image. Every read goes through Range, a window on fd bounded by its size, so a header
 * that points past its part fails to read instead of reading the bytes next to it. CheckImage
 * trims create's zero padding off a little-endian ELF image, hashes what is left, looks for the
 * launcher mark and compares the hash with the shipped images. The image's ElfIdentity is then
 * passed to the archive and installer checks, which flag ELF members or installers built for
 * another machine.
 */
#include "inputs.h"

#include <elf.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "archive.h"
#include "digests.h"
#include "common/fdio.h"
#include "common/strbuf.h"
#include "libs/libs.h"
#include "payload/payload.h"
#include "readback.h"

#include "payload/digest.h"

namespace {

// A part of a launcher file: [offset, offset + size) of fd.
struct Range {
    // Only positional reads are made on fd; offset is where the part starts in the file and size
    // bounds every ReadAt on it.
    int fd;
    uint64_t offset;
    uint64_t size;
};

// Reads count bytes at off of the range; false when they are not all there.
bool ReadAt(const Range &r, uint64_t off, uint64_t count, void *buf)
{
    // Written as count > size - off so that off + count cannot overflow: with size 100, off 96 and
    // count 8, 8 > 4 fails. off == size with count 0 passes.
    if (off > r.size || count > r.size - off)
        return false;
    // A short count, as when the file ends before the range says it does, is failure as well.
    ssize_t n = ReadFullAt(r.fd, buf, static_cast<size_t>(count), r.offset + off);
    return n >= 0 && static_cast<uint64_t>(n) == count;
}

// The members library provisioning takes out of the archive by name: the
// last components of the installable libraries' real file names.
std::vector<std::string> RequiredMembers()
{
    std::vector<std::string> names;
    // The table ends at the first entry with no linkName.
    for (const _LIB_FILES_INFO_ *r = libinfo; r->linkName; r++) {
        if (r->kind & LIB_KIND_NOT_INSTALLABLE)
            continue;
        // When LastComponent gives nullptr, the whole real file name is used.
        const char *name = LastComponent(r->realFileName);
        names.emplace_back(name ? name : r->realFileName);
    }
    return names;
}

// What the data is when it is no gzip stream, told by its first bytes:
// what a release engineer may have given in its place. nullptr for gzip.
const char *NotGzip(const Range &r)
{
    // 512 bytes reach the tar header's "ustar" magic at offset 257; the zero fill is never
    // compared, since each test first checks n.
    unsigned char head[512] = {};
    const uint64_t n = std::min<uint64_t>(r.size, sizeof head);
    if (!ReadAt(r, 0, n, head))
        return "cannot be read";
    // The gzip magic bytes; only these make the data count as gzip.
    if (n >= 2 && head[0] == 0x1f && head[1] == 0x8b)
        return nullptr;
    if (n >= 6 && memcmp(head, "\xfd" "7zXZ\0", 6) == 0)
        return "is xz-compressed, not a gzip-compressed tar archive";
    if (n >= 3 && memcmp(head, "BZh", 3) == 0)
        return "is bzip2-compressed, not a gzip-compressed tar archive";
    if (n >= 4 && memcmp(head, "\x28\xb5\x2f\xfd", 4) == 0)
        return "is zstd-compressed, not a gzip-compressed tar archive";
    // A POSIX tar header carries "ustar" at offset 257, so an uncompressed tar needs at least 262
    // bytes here.
    if (n >= 262 && memcmp(head + 257, "ustar", 5) == 0)
        return "is a tar archive, but not gzip-compressed";
    if (n >= 4 && memcmp(head, ELFMAG, SELFMAG) == 0)
        return "is an ELF file, not a gzip-compressed tar archive";
    // Tested after the others because an empty range fails every length test above it.
    if (n == 0)
        return "is empty, not a gzip-compressed tar archive";
    return "is not a gzip-compressed tar archive (it starts with no gzip header)";
}

// A position-independent executable is an ET_DYN file like a shared object;
// it tells itself apart by a program interpreter or, linked statically, by
// DF_1_PIE.
template <class Ehdr, class Phdr, class Dyn>
int IsPie(const Range &r, const Ehdr &eh, bool *pie)
{
    *pie = false;
    // Entries of another size cannot be read as Phdr; -1 makes the caller report a truncated file.
    // With no program headers the size is not checked.
    if (eh.e_phnum > 0 && eh.e_phentsize != sizeof(Phdr))
        return -1;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Phdr ph;
        // e_phoff counts from the range's start; a table running past it fails the read.
        if (!ReadAt(r, uint64_t{eh.e_phoff} + uint64_t{i} * sizeof ph, sizeof ph, &ph))
            return -1;
        // A PT_INTERP header decides at once, whatever headers come before or after it.
        if (ph.p_type == PT_INTERP) {
            *pie = true;
            return 0;
        }
        if (ph.p_type != PT_DYNAMIC)
            continue;
        // Walks whole Dyn entries inside p_filesz; DT_NULL ends the table early.
        for (uint64_t at = 0; at + sizeof(Dyn) <= ph.p_filesz; at += sizeof(Dyn)) {
            Dyn dyn;
            if (!ReadAt(r, uint64_t{ph.p_offset} + at, sizeof dyn, &dyn))
                return -1;
            if (dyn.d_tag == DT_NULL)
                break;
            if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_PIE)) {
                *pie = true;
                return 0;
            }
        }
    }
    // Neither marker found: *pie stays false and the caller treats the file as a shared object.
    return 0;
}

// Sets the installer's summary and adds a problem unless it is an executable: ET_EXEC, or ET_DYN
// that IsPie finds position-independent.
template <class Ehdr, class Phdr, class Dyn>
void CheckElf(const Range &r, std::string *summary, std::vector<std::string> *problems)
{
    // A file shorter than the whole header is reported as truncated.
    Ehdr eh;
    if (!ReadAt(r, 0, sizeof eh, &eh)) {
        *summary = "a truncated ELF file";
        problems->push_back("installer is a truncated ELF file");
        return;
    }
    std::string machine = MachineText(eh.e_machine);
    switch (eh.e_type) {
    case ET_EXEC:
        *summary = "ELF executable for " + machine;
        return;
    case ET_DYN: {
        bool pie = false;
        // A program header table that cannot be read is reported as truncation too, not as a
        // shared object.
        if (IsPie<Ehdr, Phdr, Dyn>(r, eh, &pie) != 0) {
            *summary = "a truncated ELF file";
            problems->push_back("installer is a truncated ELF file");
        } else if (pie) {
            *summary = "ELF executable (position-independent) for " + machine;
        } else {
            *summary = "ELF shared object for " + machine;
            problems->push_back("installer is an ELF shared object for " + machine + ", not an executable");
        }
        return;
    }
    case ET_REL:
        *summary = "ELF relocatable file for " + machine;
        problems->push_back("installer is an ELF relocatable file for " + machine + ", not an executable");
        return;
    case ET_CORE:
        *summary = "ELF core file";
        problems->push_back("installer is an ELF core file, not an executable");
        return;
    default:
        *summary = "ELF file of type " + std::to_string(eh.e_type);
        problems->push_back("installer is an ELF file of type " + std::to_string(eh.e_type) + ", not an executable");
        return;
    }
}

// The end of an ELF file from its headers: the furthest of its program
// headers' data, its section headers and their sections' data. 0 when the
// headers cannot be read.
// Extends *end over a table of num entries of Hdr at off and over what
// each entry covers (entryEnd). false when the table cannot be read or its
// entries are not Hdr's size.
template <class Hdr, class EntryEnd>
bool CoverTable(const Range &r, uint64_t off, unsigned num, unsigned entSize, const EntryEnd &entryEnd, uint64_t *end)
{
    // An empty table neither fails nor moves *end, whatever its offset or entry size say.
    if (num == 0)
        return true;
    // A mismatched entry size makes ElfEnd give 0, so the image is then hashed untrimmed.
    if (entSize != sizeof(Hdr))
        return false;
    *end = std::max<uint64_t>(*end, off + uint64_t{num} * sizeof(Hdr));
    for (unsigned i = 0; i < num; i++) {
        Hdr h;
        // Each entry is read separately; one that lies past the range fails the whole table.
        if (!ReadAt(r, off + uint64_t{i} * sizeof h, sizeof h, &h))
            return false;
        *end = std::max<uint64_t>(*end, entryEnd(h));
    }
    return true;
}

template <class Ehdr, class Phdr, class Shdr>
uint64_t ElfEnd(const Range &r)
{
    Ehdr eh;
    if (!ReadAt(r, 0, sizeof eh, &eh))
        return 0;
    // Starts at the ELF header's own size, so a file with no tables still spans its header.
    uint64_t end = eh.e_ehsize;
    const auto segmentEnd = [](const Phdr &ph) { return uint64_t{ph.p_offset} + ph.p_filesz; };
    const auto sectionEnd = [](const Shdr &sh) {
        // SHT_NOBITS sections such as .bss have a size but no bytes in the file, so they add
        // nothing.
        return sh.sh_type != SHT_NOBITS ? uint64_t{sh.sh_offset} + sh.sh_size : uint64_t{0};
    };
    // Example: section headers at 8000, 30 entries of 64 bytes, end at 9920; when no segment or
    // section data lies further, ElfEnd is 9920.
    if (!CoverTable<Phdr>(r, eh.e_phoff, eh.e_phnum, eh.e_phentsize, segmentEnd, &end) ||
        !CoverTable<Shdr>(r, eh.e_shoff, eh.e_shnum, eh.e_shentsize, sectionEnd, &end))
        return 0;
    return end;
}

// The end of the ELF file at the start of r, when only the zero bytes of
// create's padding follow it up to r's end; else r's whole size.
uint64_t ImageSizeWithoutPadding(const Range &whole, const ElfIdentity &id)
{
    const uint64_t end = whole.size;
    // An unknown class gives 0, and then the whole range is kept.
    uint64_t elfEnd = id.elfClass == ELFCLASS32   ? ElfEnd<Elf32_Ehdr, Elf32_Phdr, Elf32_Shdr>(whole)
                      : id.elfClass == ELFCLASS64 ? ElfEnd<Elf64_Ehdr, Elf64_Phdr, Elf64_Shdr>(whole)
                                                  : 0;
    // Past the end only the padding create writes: zero bytes.
    if (elfEnd == 0 || elfEnd > end)
        return end;
    char buf[4096];
    // Every byte from elfEnd up to end must be zero. With end 12288 and elfEnd 9920, one read of
    // 2368 bytes is checked; any nonzero byte or failed read keeps the full size.
    for (uint64_t at = elfEnd; at < end;) {
        const uint64_t n = std::min<uint64_t>(end - at, sizeof buf);
        if (!ReadAt(whole, at, n, buf) || !std::all_of(buf, buf + n, [](char c) { return c == 0; }))
            return end;
        at += n;
    }
    return elfEnd;
}

// The SHA-256 of the image's bytes, and whether they hold the mark.
int HashAndFindMark(const Range &r, std::string *sha256, bool *marked)
{
    // buf holds one 64 KiB block plus room for the bytes kept from the block before.
    SHA2_CTX sha;
    SHA256Init(&sha);
    const size_t mark = sizeof LAUNCHER_IMAGE_MARK - 1;
    std::vector<char> buf((1 << 16) + mark);
    size_t kept = 0; // the last bytes of the block before, for a mark across two
    *marked = false;
    for (uint64_t at = 0; at < r.size;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(r.size - at, 1 << 16));
        ssize_t n = ReadFullAt(r.fd, buf.data() + kept, want, r.offset + at);
        // A read of 0 means the file ends before the range does; that is failure, not an early
        // end.
        if (n <= 0)
            return -1;
        // Only the new bytes are hashed; the kept bytes at the front were hashed with the block
        // before.
        Sha256Update(&sha, buf.data() + kept, static_cast<size_t>(n));
        const size_t have = kept + static_cast<size_t>(n);
        if (!*marked && memmem(buf.data(), have, LAUNCHER_IMAGE_MARK, mark) != nullptr)
            *marked = true;
        // A mark split across two blocks has at most its length minus one bytes in the earlier
        // block, so that many are kept and moved to the front for the next search.
        kept = std::min(have, mark - 1);
        memmove(buf.data(), buf.data() + have - kept, kept);
        at += static_cast<uint64_t>(n);
    }
    // 32 bytes, the size of a SHA-256 digest.
    unsigned char digest[32];
    SHA256Final(digest, &sha);
    *sha256 = DigestHexString(digest);
    return 0;
}

} // namespace

// Reads at most 20 bytes, fewer when count is smaller, and IdentityOf reports no ELF for under 20.
// -1 only when the read fails; a file that is not ELF gives 0 with id->elf false.
int ReadElfIdentity(int fd, uint64_t offset, uint64_t count, ElfIdentity *id)
{
    unsigned char head[20] = {};
    const uint64_t n = std::min<uint64_t>(count, sizeof head);
    if (!ReadAt({fd, offset, count}, 0, n, head))
        return -1;
    *id = IdentityOf(head, static_cast<size_t>(n));
    return 0;
}

void CheckImage(int fd, uint64_t end, const std::vector<ShippedImage> &shipped, ImageFinding *image)
{
    Range whole{fd, 0, end};
    image->size = end;
    // end is where the image's range ends in the file; reading starts at offset 0.
    if (ReadElfIdentity(fd, 0, end, &image->elf) != 0) {
        image->summary = "unreadable";
        image->problems.push_back("the launcher image cannot be read");
        return;
    }
    const ElfIdentity &id = image->elf;
    // Only a little-endian ELF image is trimmed; any other is hashed with all end bytes.
    if (id.elf && id.data == ELFDATA2LSB)
        image->size = ImageSizeWithoutPadding(whole, id);
    bool marked = false;
    // The hash covers the trimmed size, so an image that create padded still matches a shipped
    // image's digest.
    if (HashAndFindMark({fd, 0, image->size}, &image->sha256, &marked) != 0) {
        image->summary = "unreadable";
        image->problems.push_back("the launcher image cannot be read");
        return;
    }
    if (!id.elf) {
        image->summary = "not an ELF file";
        image->problems.push_back("not a bavuinstall launcher image: not an ELF file");
        return;
    }
    image->summary = "ELF " + std::string(id.type == ET_EXEC ? "executable" : "file") + " for " + ElfIdentityText(id);
    // Either a type other than ET_EXEC or a missing mark is a problem; launcher is then false.
    if (id.type != ET_EXEC)
        image->problems.push_back("not a bavuinstall launcher image: an ELF file for " + ElfIdentityText(id) +
                                  " that is no static executable");
    else if (!marked)
        image->problems.push_back("not a bavuinstall launcher image: an ELF executable for " + ElfIdentityText(id) +
                                  " without the launcher's mark");
    image->launcher = image->problems.empty();
    // When several shipped images match, the last one's arch is kept.
    for (const ShippedImage &s : shipped)
        if (image->sha256 == s.sha256)
            image->shipped = s.arch;
    if (!image->launcher)
        return;
    if (!image->shipped.empty()) {
        image->origin = "the " + image->shipped + " image this packer ships";
        return;
    }
    // The shipped architectures, comma-separated, for the warning; "(it ships none)" when the list
    // is empty.
    std::string names;
    for (const ShippedImage &s : shipped)
        names += (names.empty() ? "" : ", ") + std::string(s.arch);
    image->origin = "not one of the images this packer ships";
    image->warnings.push_back("the launcher image is not one of the images this packer ships" +
                              (names.empty() ? std::string(" (it ships none)") : " (" + names + ")"));
}

void CheckLibraryArchiveData(int fd, uint64_t offset, uint64_t size, const ElfIdentity *image,
                             std::string *summary, std::vector<std::string> *problems)
{
    const Range r{fd, offset, size};
    // Any other non-gzip finding stops here; a plain tar goes on to have its members read.
    if (const char *what = NotGzip(r)) {
        // A plain tar is still read: its members may have more to tell.
        if (strcmp(what, "is a tar archive, but not gzip-compressed") != 0) {
            *summary = std::string(what).substr(3);
            problems->push_back(std::string("library archive ") + what);
            return;
        }
    }
    std::vector<ArchiveMember> members;
    bool gzip = false;
    std::string error;
    // gzip tells whether the stream was compressed, which decides the summary's wording and one
    // problem.
    if (ReadArchiveMembers(fd, offset, size, &members, &gzip, &error) != 0) {
        *summary = "unreadable archive";
        problems->push_back("library archive cannot be read as a gzip-compressed tar archive: " + error);
        return;
    }
    if (!gzip)
        problems->push_back("library archive is a tar archive, but not gzip-compressed");
    // image may be nullptr or not an ELF file; then no machine is compared.
    const bool checkMachine = image && image->elf;
    for (const ArchiveMember &m : members) {
        MemberProblems(m, problems);
        // m.head is the member's first bytes; a member that is not ELF is not compared.
        const ElfIdentity id = IdentityOf(reinterpret_cast<const unsigned char *>(m.head.data()), m.head.size());
        if (checkMachine && id.elf && !SameMachine(id, *image))
            problems->push_back("library archive member " + PrintableText(m.name.data(), m.name.size()) + " " +
                                MismatchText(id, *image));
    }

    *summary = gzip ? "gzip tar archive holding" : "tar archive holding";
    // Each required member found under its exact name joins the summary; otherwise the problem
    // says whether it is present only under a path or absent.
    for (const std::string &want : RequiredMembers()) {
        auto bare = std::find_if(members.begin(), members.end(),
                                 [&](const ArchiveMember &m) { return m.name == want; });
        if (bare != members.end()) {
            *summary += " " + want;
            continue;
        }
        // tar is asked for the bare name; "./name" or "dir/name" is not it.
        auto other = std::find_if(members.begin(), members.end(), [&](const ArchiveMember &m) {
            // A '/' must come right before the suffix, so "xlibfoo.so" does not stand for
            // "libfoo.so" but "dir/libfoo.so" does.
            return m.name.size() > want.size() && m.name.compare(m.name.size() - want.size(), want.size(), want) == 0 &&
                   m.name[m.name.size() - want.size() - 1] == '/';
        });
        if (other != members.end())
            problems->push_back("library archive holds " + PrintableText(other->name.data(), other->name.size()) +
                                ", not the top-level member " + want);
        else
            problems->push_back("library archive lacks member " + want);
    }
}

void CheckInstallerData(int fd, uint64_t offset, uint64_t size, const ElfIdentity *image, std::string *summary,
                        std::vector<std::string> *problems)
{
    const Range r{fd, offset, size};
    unsigned char ident[EI_NIDENT] = {};
    // Whether all EI_NIDENT bytes exist; ident is read again for the #! test below and is only
    // trusted as ELF when this is true.
    const bool whole = ReadAt(r, 0, sizeof ident, ident);
    // The kernel runs a script from its "#!" line; the launcher's shell
    // fallback would run any other file that is no ELF through /bin/sh,
    // and nothing tells a shell script from other bytes there.
    if (size >= 3 && ReadAt(r, 0, 2, ident) && ident[0] == '#' && ident[1] == '!') {
        // At most 127 bytes of the first line are read, so a longer #! line is cut there.
        char line[128] = {};
        const uint64_t n = std::min<uint64_t>(size, sizeof line - 1);
        (void)ReadAt(r, 0, n, line);
        // Example: "#! /bin/sh -e" gives "/bin/sh -e" once the leading blanks are dropped, which
        // passes the absolute-path test.
        std::string interp(line + 2, strcspn(line + 2, "\n"));
        interp.erase(0, interp.find_first_not_of(" \t"));
        if (interp.empty() || interp[0] != '/') {
            *summary = "a script without an interpreter path";
            problems->push_back("installer is a script whose #! line names no absolute path: " +
                                PrintableText(interp.data(), interp.size()));
            return;
        }
        *summary = "script for " + PrintableText(interp.data(), interp.size());
        return;
    }
    // Covers a file shorter than EI_NIDENT and any without the ELF magic.
    if (!whole || memcmp(ident, ELFMAG, SELFMAG) != 0) {
        *summary = "not an ELF file";
        problems->push_back("installer is not an ELF file, nor a script that starts with #!/");
        return;
    }
    // Byte order is rejected before class, so a big-endian file's class is never looked at.
    if (ident[EI_DATA] != ELFDATA2LSB) {
        *summary = "a big-endian ELF file";
        problems->push_back("installer is a big-endian ELF file");
        return;
    }
    if (ident[EI_CLASS] == ELFCLASS32) {
        CheckElf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(r, summary, problems);
    } else if (ident[EI_CLASS] == ELFCLASS64) {
        CheckElf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(r, summary, problems);
    } else {
        *summary = "an ELF file of unknown class";
        problems->push_back("installer is an ELF file of unknown class");
        return;
    }
    ElfIdentity id;
    // Compared only after CheckElf, and only when the image is ELF; a failed identity read adds no
    // problem.
    if (image && image->elf && ReadElfIdentity(fd, offset, size, &id) == 0 && id.elf && !SameMachine(id, *image))
        problems->push_back("installer " + MismatchText(id, *image));
}
