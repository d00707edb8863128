// A stand-in for a launcher image in the packer's tests: an ELF executable
// header of the given class and machine, one program header that covers the
// whole file, the launcher's mark, then filler, size bytes in all. The
// packer takes it for a launcher image (not one it ships); the real images
// are too large for tests that work out every offset by hand.
#pragma once

#include <elf.h>

#include <cstring>
#include <string>

#include "payload/payload.h"

// The ELF header and the one program header of either class.
template <typename Ehdr, typename Phdr>
std::string FakeElfHead(size_t size, unsigned elfClass, unsigned machine)
{
    Ehdr h;
    Phdr ph;
    memset(&h, 0, sizeof h);
    memset(&ph, 0, sizeof ph);
    memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = static_cast<unsigned char>(elfClass);
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_EXEC;
    h.e_machine = static_cast<decltype(h.e_machine)>(machine);
    h.e_version = EV_CURRENT;
    h.e_ehsize = sizeof h;
    h.e_phoff = sizeof h;
    h.e_phentsize = sizeof ph;
    h.e_phnum = 1;
    ph.p_type = PT_LOAD;
    ph.p_filesz = static_cast<decltype(ph.p_filesz)>(size);
    return std::string(reinterpret_cast<const char *>(&h), sizeof h) +
           std::string(reinterpret_cast<const char *>(&ph), sizeof ph);
}

inline std::string FakeLauncherImage(size_t size, const std::string &filler = "", unsigned elfClass = ELFCLASS32,
                                     unsigned machine = EM_386)
{
    const std::string head = elfClass == ELFCLASS32 ? FakeElfHead<Elf32_Ehdr, Elf32_Phdr>(size, elfClass, machine)
                                                    : FakeElfHead<Elf64_Ehdr, Elf64_Phdr>(size, elfClass, machine);
    std::string image = head + LAUNCHER_IMAGE_MARK + filler;
    while (image.size() < size)
        image += static_cast<char>('a' + image.size() % 26);
    image.resize(size);
    return image;
}
