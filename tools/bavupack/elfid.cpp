// An ELF file's identity from its first bytes, and its words for it.
#include "inputs.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace {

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

} // namespace

std::string MachineText(unsigned machine)
{
    const char *name = MachineName(machine);
    return name ? std::string(name) : "machine " + std::to_string(machine);
}

// The identity from an ELF file's first bytes: magic, class, byte order,
// type and machine (the last two at the same place in both classes).
ElfIdentity IdentityOf(const unsigned char *head, size_t size)
{
    ElfIdentity id;
    if (size < 20 || memcmp(head, ELFMAG, SELFMAG) != 0)
        return id;
    id.elf = true;
    id.elfClass = head[EI_CLASS];
    id.data = head[EI_DATA];
    if (id.data == ELFDATA2LSB) {
        id.type = head[16] | static_cast<unsigned>(head[17]) << 8;
        id.machine = head[18] | static_cast<unsigned>(head[19]) << 8;
    } else {
        id.type = head[17] | static_cast<unsigned>(head[16]) << 8;
        id.machine = head[19] | static_cast<unsigned>(head[18]) << 8;
    }
    return id;
}

std::string ElfIdentityText(const ElfIdentity &id)
{
    const char *bits = id.elfClass == ELFCLASS32 ? "32-bit" : id.elfClass == ELFCLASS64 ? "64-bit" : "unknown class";
    return MachineText(id.machine) + " (" + bits + (id.data == ELFDATA2MSB ? ", big-endian" : "") + ")";
}

bool SameMachine(const ElfIdentity &part, const ElfIdentity &image)
{
    return part.elfClass == image.elfClass && part.data == image.data && part.machine == image.machine;
}

std::string MismatchText(const ElfIdentity &part, const ElfIdentity &image)
{
    return "is an ELF file for " + ElfIdentityText(part) + "; the launcher image is for " + ElfIdentityText(image);
}
