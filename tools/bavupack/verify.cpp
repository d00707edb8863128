#include "verify.h"

#include <archive.h>
#include <archive_entry.h>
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
#include "uniquefd.h"
#include "readback.h"
#include "libs/libs.h"
#include "pack.h"
#include "payload/payload.h"

namespace {

constexpr uint64_t kHeader = EXT_HEADER_SIZE;

// What one entry turned out to be, or what is wrong with it.
struct Finding {
    std::string summary;
    std::vector<std::string> problems;
};

// The members library provisioning takes out of the archive by name: the
// last components of the installable libraries' real file names.
std::vector<std::string> RequiredMembers()
{
    std::vector<std::string> names;
    for (const _LIB_FILES_INFO_ *r = libinfo; r->linkName; r++) {
        if (r->kind & LIB_KIND_NOT_INSTALLABLE)
            continue;
        const char *name = LastComponent(r->realFileName);
        names.emplace_back(name ? name : r->realFileName);
    }
    return names;
}

// libarchive reads an entry's data, and nothing beyond it, through this.
struct RangeSource {
    int fd;
    uint64_t pos;
    uint64_t end;
    std::vector<char> buf;
};

la_ssize_t ReadRange(struct archive *a, void *client, const void **block)
{
    RangeSource *src = static_cast<RangeSource *>(client);
    uint64_t left = src->end - src->pos;
    size_t want = left < src->buf.size() ? static_cast<size_t>(left) : src->buf.size();
    ssize_t n = ReadFullAt(src->fd, src->buf.data(), want, src->pos);
    if (n < 0) {
        archive_set_error(a, errno, "%s", strerror(errno));
        return ARCHIVE_FATAL;
    }
    src->pos += static_cast<uint64_t>(n);
    *block = src->buf.data();
    return n;
}

struct Member {
    std::string name;
    bool regular;
};

void CheckLibraryArchive(int fd, const PayloadEntry &e, Finding *f)
{
    RangeSource src{fd, e.offset + kHeader, e.offset + kHeader + e.header.dataSize, std::vector<char>(1 << 16)};
    std::vector<Member> members;
    struct archive *a = archive_read_new();
    if (!a) {
        f->problems.push_back("library archive: out of memory");
        return;
    }
    (void)archive_read_support_filter_gzip(a);
    (void)archive_read_support_format_tar(a);
    int r = archive_read_open(a, &src, nullptr, ReadRange, nullptr);
    while (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
        struct archive_entry *entry = nullptr;
        r = archive_read_next_header(a, &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            break;
        const char *name = archive_entry_pathname(entry);
        members.push_back({name ? name : "", archive_entry_filetype(entry) == AE_IFREG});
        r = archive_read_data_skip(a);
    }
    bool gzip = archive_filter_count(a) > 0 && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
    if (r != ARCHIVE_EOF) {
        const char *why = archive_error_string(a);
        f->problems.push_back(std::string("library archive cannot be read as a gzip-compressed tar archive: ") +
                              (why ? why : "unknown error"));
        (void)archive_read_free(a);
        return;
    }
    (void)archive_read_free(a);

    if (!gzip)
        f->problems.push_back("library archive is a tar archive, but not gzip-compressed");
    f->summary = "gzip tar archive holding";
    for (const std::string &want : RequiredMembers()) {
        auto bare = std::find_if(members.begin(), members.end(), [&](const Member &m) { return m.name == want; });
        if (bare != members.end()) {
            if (!bare->regular)
                f->problems.push_back("library archive member " + want + " is not a regular file");
            f->summary += " " + want;
            continue;
        }
        // tar is asked for the bare name; "./name" or "dir/name" is not it.
        auto other = std::find_if(members.begin(), members.end(), [&](const Member &m) {
            return m.name.size() > want.size() && m.name.compare(m.name.size() - want.size(), want.size(), want) == 0 &&
                   m.name[m.name.size() - want.size() - 1] == '/';
        });
        if (other != members.end())
            f->problems.push_back("library archive holds " + other->name + ", not the top-level member " + want);
        else
            f->problems.push_back("library archive lacks member " + want);
    }
}

const char *MachineName(unsigned machine)
{
    switch (machine) {
    case EM_386: return "i386";
    case EM_X86_64: return "x86-64";
    case EM_ARM: return "arm";
    case EM_AARCH64: return "aarch64";
    case EM_PPC: return "powerpc";
    case EM_PPC64: return "powerpc64";
    case EM_MIPS: return "mips";
    case EM_RISCV: return "riscv";
    case EM_S390: return "s390";
    default: return nullptr;
    }
}

std::string MachineText(unsigned machine)
{
    const char *name = MachineName(machine);
    return name ? std::string(name) : "machine " + std::to_string(machine);
}

// Reads count bytes at offset off of the entry's data; false when they are
// not all there.
bool ReadData(int fd, const PayloadEntry &e, uint64_t off, uint64_t count, void *buf)
{
    if (off > e.header.dataSize || count > e.header.dataSize - off)
        return false;
    ssize_t n = ReadFullAt(fd, buf, static_cast<size_t>(count), e.offset + kHeader + off);
    return n >= 0 && static_cast<uint64_t>(n) == count;
}

// A position-independent executable is an ET_DYN file like a shared object;
// it tells itself apart by a program interpreter or, linked statically, by
// DF_1_PIE.
template <class Ehdr, class Phdr, class Dyn>
int IsPie(int fd, const PayloadEntry &e, const Ehdr &eh, bool *pie)
{
    *pie = false;
    if (eh.e_phnum > 0 && eh.e_phentsize != sizeof(Phdr))
        return -1;
    for (unsigned i = 0; i < eh.e_phnum; i++) {
        Phdr ph;
        if (!ReadData(fd, e, uint64_t{eh.e_phoff} + uint64_t{i} * sizeof ph, sizeof ph, &ph))
            return -1;
        if (ph.p_type == PT_INTERP) {
            *pie = true;
            return 0;
        }
        if (ph.p_type != PT_DYNAMIC)
            continue;
        for (uint64_t at = 0; at + sizeof(Dyn) <= ph.p_filesz; at += sizeof(Dyn)) {
            Dyn dyn;
            if (!ReadData(fd, e, uint64_t{ph.p_offset} + at, sizeof dyn, &dyn))
                return -1;
            if (dyn.d_tag == DT_NULL)
                break;
            if (dyn.d_tag == DT_FLAGS_1 && (dyn.d_un.d_val & DF_1_PIE)) {
                *pie = true;
                return 0;
            }
        }
    }
    return 0;
}

template <class Ehdr, class Phdr, class Dyn>
void CheckElf(int fd, const PayloadEntry &e, Finding *f)
{
    Ehdr eh;
    if (!ReadData(fd, e, 0, sizeof eh, &eh)) {
        f->problems.push_back("installer is a truncated ELF file");
        return;
    }
    std::string machine = MachineText(eh.e_machine);
    switch (eh.e_type) {
    case ET_EXEC:
        f->summary = "ELF executable for " + machine;
        return;
    case ET_DYN: {
        bool pie = false;
        if (IsPie<Ehdr, Phdr, Dyn>(fd, e, eh, &pie) != 0)
            f->problems.push_back("installer is a truncated ELF file");
        else if (pie)
            f->summary = "ELF executable (position-independent) for " + machine;
        else
            f->problems.push_back("installer is an ELF shared object for " + machine + ", not an executable");
        return;
    }
    case ET_REL:
        f->problems.push_back("installer is an ELF relocatable file for " + machine + ", not an executable");
        return;
    case ET_CORE:
        f->problems.push_back("installer is an ELF core file, not an executable");
        return;
    default:
        f->problems.push_back("installer is an ELF file of type " + std::to_string(eh.e_type) +
                              ", not an executable");
        return;
    }
}

void CheckInstaller(int fd, const PayloadEntry &e, Finding *f)
{
    unsigned char ident[EI_NIDENT];
    if (!ReadData(fd, e, 0, sizeof ident, ident) || memcmp(ident, ELFMAG, SELFMAG) != 0) {
        f->problems.push_back("installer is not an ELF file");
        return;
    }
    if (ident[EI_DATA] != ELFDATA2LSB) {
        f->problems.push_back("installer is a big-endian ELF file");
        return;
    }
    if (ident[EI_CLASS] == ELFCLASS32)
        CheckElf<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(fd, e, f);
    else if (ident[EI_CLASS] == ELFCLASS64)
        CheckElf<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(fd, e, f);
    else
        f->problems.push_back("installer is an ELF file of unknown class");
}

// Whether the launcher's search, run as the launcher runs it, lands on this
// entry's header.
void CheckSearch(int fd, const std::vector<PayloadEntry> &entries, size_t k, Finding *f)
{
    _EXTENDED_FILE_HEADER_EX_ hdr;
    memset(&hdr, 0, sizeof hdr);
    if (lseek(fd, 0, SEEK_SET) != 0 || FindHeaderEx(fd, &hdr, entries[k].header.entryType) != 0) {
        f->problems.push_back("the launcher's search does not find it");
        return;
    }
    uint64_t found = uint64_t{hdr.dataOffset} - kHeader;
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

} // namespace

int VerifyLauncher(const char *path)
{
    UniqueFd fd(OpenForReading(path));
    if (fd.Get() < 0) {
        fprintf(stderr, "bavupack: %s: %s\n", path, strerror(errno));
        return 1;
    }
    std::vector<PayloadEntry> entries;
    std::string error;
    int r = ReadPayload(fd.Get(), &entries, &error);
    if (r < 0) {
        fprintf(stderr, "bavupack: %s: %s\n", path, error.c_str());
        return 1;
    }
    if (r == 0) {
        fprintf(stderr, "bavupack: %s: no payload found\n", path);
        return 1;
    }

    int problems = 0;
    for (size_t k = 0; k < entries.size(); k++) {
        const PayloadEntry &e = entries[k];
        const uint32_t type = e.header.entryType;
        Finding f;
        if (EntryKindName(type))
            CheckSearch(fd.Get(), entries, k, &f);
        if (type == TYPE_LIBS5 || type == TYPE_LIBS6)
            CheckLibraryArchive(fd.Get(), e, &f);
        else if (type == TYPE_EXE5 || type == TYPE_EXE6)
            CheckInstaller(fd.Get(), e, &f);
        else
            f.summary = "unknown type, not checked";

        std::string label = "entry at offset " + std::to_string(e.offset) + " (" + DescribeType(type) + " \"" +
                            StoredName(e.header) + "\")";
        if (f.problems.empty())
            printf("%s: %s\n", label.c_str(), f.summary.c_str());
        for (const std::string &p : f.problems)
            fprintf(stderr, "bavupack: %s: %s: %s\n", path, label.c_str(), p.c_str());
        problems += static_cast<int>(f.problems.size());
    }
    return problems == 0 ? 0 : 1;
}
