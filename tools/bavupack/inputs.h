// What a launcher's parts must be for it to work on a host: the launcher
// image, each library archive and each installer. One set of checks serves
// both commands: create refuses what they find, verify reports it. Each
// reads its part as a range of an open file, so that create can check the
// bytes it wrote and verify the file it was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The ELF identity of a part: what decides whether a host that runs the
// launcher image can run or load it.
struct ElfIdentity {
    bool elf = false;
    unsigned elfClass = 0; // ELFCLASS32 or ELFCLASS64, as the file says
    unsigned data = 0;     // ELFDATA2LSB or ELFDATA2MSB
    unsigned machine = 0;  // e_machine
    unsigned type = 0;     // e_type
};

// The machine's name ("i386", "x86-64", ...), or "machine N".
std::string MachineText(unsigned machine);

// The identity from an ELF file's first bytes: magic, class, byte order,
// type and machine (elfid.cpp).
ElfIdentity IdentityOf(const unsigned char *head, size_t size);

// "i386 (32-bit)", "x86-64 (64-bit)", "machine 183 (64-bit)".
std::string ElfIdentityText(const ElfIdentity &id);

// Whether a part can run or be loaded where the image runs.
bool SameMachine(const ElfIdentity &part, const ElfIdentity &image);

// What tells a host's kernel or loader that a part is not for it.
std::string MismatchText(const ElfIdentity &part, const ElfIdentity &image);

// A launcher image this packer ships, as its build recorded it.
struct ShippedImage {
    const char *arch;   // "i386" or "x86_64"
    const char *sha256; // 64 lowercase hex digits
};

// What the launcher image at the front of a launcher file is.
struct ImageFinding {
    uint64_t size = 0;   // the image's own bytes, padding left out
    std::string sha256;  // of those bytes; empty when unreadable
    ElfIdentity elf;
    bool launcher = false; // an ELF executable that carries the launcher's mark
    std::string shipped;   // the arch of the shipped image it is, or empty
    std::string summary;   // what it is, for the reports
    std::string origin;    // whether this packer ships it, for the reports
    std::vector<std::string> problems; // why it is no launcher image
    std::vector<std::string> warnings; // not one of the shipped images
};

// Checks the image in [0, end) of fd: end is where the payload starts. The
// image's own size is the end of its ELF file (section and program headers,
// the data they cover); only zero bytes may follow it up to end.
void CheckImage(int fd, uint64_t end, const std::vector<ShippedImage> &shipped, ImageFinding *image);

// The ELF identity at offset of fd, when count bytes from there hold an
// ELF header's identity bytes. 0, or -1 when the bytes cannot be read.
int ReadElfIdentity(int fd, uint64_t offset, uint64_t count, ElfIdentity *id);

// A library archive in [offset, offset + size) of fd: a gzip-compressed tar
// holding, as top-level regular files, the members the launcher installs,
// each safe for tar to restore as root and, where it is an ELF file, of the
// image's class and machine (image: nullptr or not an ELF image, unchecked).
// One problem per reason into *problems; *summary says what it is.
void CheckLibraryArchiveData(int fd, uint64_t offset, uint64_t size, const ElfIdentity *image,
                             std::string *summary, std::vector<std::string> *problems);

// An installer in [offset, offset + size) of fd: an ELF executable of the
// image's class and machine, or a script the kernel runs from its "#!/"
// line.
void CheckInstallerData(int fd, uint64_t offset, uint64_t size, const ElfIdentity *image, std::string *summary,
                        std::vector<std::string> *problems);
