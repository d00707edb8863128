// A library archive's members as the packer sees them, read with libarchive
// from a range of a file, and what makes a member unsafe to install.
//
// The launcher has tar, run as root, extract members by name into /tmp and
// moves them into the system's library directories. tar as root restores
// each member's owner and mode, so a member owned by another account, or
// writable by group or others, becomes a system library that account can
// rewrite; a member that is a link or a device, or whose name leads out of
// the directory, puts something other than the library there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct ArchiveMember {
    std::string name;     // as stored, raw bytes
    unsigned fileType;    // AE_IFREG, AE_IFDIR, ... (the S_IFMT bits)
    std::string linkTo;   // hard link or symbolic link target, raw bytes
    bool hardLink;
    int64_t uid;
    int64_t gid;
    unsigned perm;        // the permission bits, 07777
    std::string head;     // a regular member's first bytes (up to 64): its ELF identity
};

// Reads the members of the archive whose bytes are [offset, offset + size)
// of fd, as tar with gzip would: a gzip-compressed or a plain tar archive.
// *members gets every member read, also when the archive breaks off later.
// 0, or -1 with *error when the archive cannot be read to its end; *gzip
// tells whether it was gzip-compressed.
int ReadArchiveMembers(int fd, uint64_t offset, uint64_t size, std::vector<ArchiveMember> *members, bool *gzip,
                       std::string *error);

// Appends to *problems one line for each reason the member is unsafe: not a
// regular file, not a plain name (empty, absolute, "." or "..", or holding a
// "/"), not owned by uid 0 and gid 0, writable by group or others. Each line
// names the member.
void MemberProblems(const ArchiveMember &member, std::vector<std::string> *problems);

// The packer's create-time check of a library archive entry as written:
// every unsafe member, one line each in *problems. An archive that cannot
// be read is left to verify, which reports it; what could be read of it is
// checked.
void CheckArchiveSafety(int fd, uint64_t offset, uint64_t size, std::vector<std::string> *problems);
