/*
 * Lists the members of a tar archive, gzip-compressed or plain, that lies in a byte range of an
 * open file, and judges each member for what makes it unsafe to install. ReadArchiveMembers drives
 * libarchive through ReadRange, which hands over only the range's bytes from one shared buffer. It
 * records each member's name, type, link target, owner, permission bits and, for regular files, up
 * to 64 leading bytes. MemberProblems turns one member into problem lines with TypeText, Printable
 * and NameProblem. CheckArchiveSafety runs both in turn and judges whatever was read, even when
 * reading failed.
 */
#include "archive.h"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fdio.h"
#include "payload/payload.h"
#include "readback.h"

namespace {

// libarchive reads the entry's bytes, and nothing beyond them, through this.
struct RangeSource {
    // pos moves by the count each read returns while end stays offset + size, so end - pos is
    // always what remains of the range.
    int fd;
    uint64_t pos;
    uint64_t end;
    // buf is both the read target and the block handed to libarchive, so each call overwrites the
    // block the previous call returned; its size caps each block.
    std::vector<char> buf;
};

la_ssize_t ReadRange(struct archive *a, void *client, const void **block)
{
    RangeSource *src = static_cast<RangeSource *>(client);
    uint64_t left = src->end - src->pos;
    // want is the smaller of what is left and the buffer: with 100000 bytes left the first call
    // asks 65536, the next 34464, and at pos == end it asks 0.
    size_t want = left < src->buf.size() ? static_cast<size_t>(left) : src->buf.size();
    ssize_t n = ReadFullAt(src->fd, src->buf.data(), want, src->pos);
    if (n < 0) {
        // A failed read becomes a fatal libarchive error carrying errno's text, which
        // ReadArchiveMembers later reports through archive_error_string.
        archive_set_error(a, errno, "%s", strerror(errno));
        return ARCHIVE_FATAL;
    }
    src->pos += static_cast<uint64_t>(n);
    *block = src->buf.data();
    // A short count, including 0 at the range's end, is returned as it is; libarchive takes 0 as
    // the end of the data.
    return n;
}

const char *TypeText(unsigned fileType)
{
    switch (fileType) {
    case AE_IFDIR: return "a directory";
    case AE_IFLNK: return "a symbolic link";
    case AE_IFCHR: return "a character device";
    case AE_IFBLK: return "a block device";
    case AE_IFIFO: return "a FIFO";
    case AE_IFSOCK: return "a socket";
    default: return "of an unknown file type";
    }
}

std::string Printable(const std::string &raw) { return PrintableText(raw.data(), raw.size()); }

// Why name is not one plain file name (the launcher's rule, payload.h), or
// nullptr when it is. The member is named with the part that breaks it.
const char *NameProblem(const std::string &name)
{
    // The checks below only choose the wording, and they run only once IsPlainFileName has refused
    // the name.
    if (IsPlainFileName(name.c_str()))
        return nullptr;
    if (name.empty())
        return "has an empty name";
    if (name[0] == '/')
        return "has an absolute name";
    // Walks every "/"-separated component, including the empty one after a trailing "/": "a/../b"
    // gives "a", "..", "b", and the second matches.
    for (size_t start = 0; start <= name.size();) {
        size_t end = name.find('/', start);
        if (end == std::string::npos)
            end = name.size();
        if (name.compare(start, end - start, "..") == 0)
            return "has a \"..\" component";
        start = end + 1;
    }
    // Reached only when no component is "..", so a relative name such as "a/b" is reported for its
    // "/".
    if (name.find('/') != std::string::npos)
        return "has a \"/\" in its name";
    if (name == ".")
        return "is named \".\"";
    return nullptr;
}

} // namespace

int ReadArchiveMembers(int fd, uint64_t offset, uint64_t size, std::vector<ArchiveMember> *members, bool *gzip,
                       std::string *error)
{
    *gzip = false;
    RangeSource src{fd, offset, offset + size, std::vector<char>(1 << 16)};
    struct archive *a = archive_read_new();
    if (!a) {
        *error = "out of memory";
        return -1;
    }
    (void)archive_read_support_filter_gzip(a);
    (void)archive_read_support_format_tar(a);
    // r carries each step's status, and the loop runs only on OK or WARN, so a failed open goes
    // straight to the error report.
    int r = archive_read_open(a, &src, nullptr, ReadRange, nullptr);
    while (r == ARCHIVE_OK || r == ARCHIVE_WARN) {
        struct archive_entry *entry = nullptr;
        // Only ARCHIVE_EOF here ends the reading cleanly; result stays 0 only when r is EOF.
        r = archive_read_next_header(a, &entry);
        if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
            break;
        ArchiveMember m;
        const char *name = archive_entry_pathname(entry);
        const char *hard = archive_entry_hardlink(entry);
        const char *sym = archive_entry_symlink(entry);
        // A missing name becomes empty, which NameProblem then reports as an empty name.
        m.name = name ? name : "";
        m.fileType = archive_entry_filetype(entry);
        m.hardLink = hard != nullptr;
        // A hard link's target takes precedence over a symbolic one; linkTo is empty when neither
        // is set.
        m.linkTo = hard ? hard : sym ? sym : "";
        m.uid = archive_entry_uid(entry);
        m.gid = archive_entry_gid(entry);
        // Only the twelve permission, set-id and sticky bits are kept; the type bits are in
        // fileType.
        m.perm = archive_entry_perm(entry) & 07777;
        if (m.fileType == AE_IFREG && !m.hardLink) {
            // A read may stop at a block's end; the header is read whole.
            char head[64];
            size_t got = 0;
            // n starts at 1 so the loop can be entered; it stops at 64 bytes, at the member's end
            // (0), or on an error (negative).
            la_ssize_t n = 1;
            while (got < sizeof head && (n = archive_read_data(a, head + got, sizeof head - got)) > 0)
                got += static_cast<size_t>(n);
            m.head.assign(head, got);
            // On a read error the partly read member is still kept, and its negative status ends
            // the outer loop with an error.
            if (n < 0) {
                members->push_back(m);
                r = static_cast<int>(n);
                break;
            }
        }
        members->push_back(m);
        // Skipping the rest of the data moves libarchive to the next header; its status decides
        // whether the loop goes on.
        r = archive_read_data_skip(a);
    }
    *gzip = archive_filter_count(a) > 0 && archive_filter_code(a, 0) == ARCHIVE_FILTER_GZIP;
    int result = 0;
    if (r != ARCHIVE_EOF) {
        // archive_error_string can return null when no message was set, hence the fallback text.
        const char *why = archive_error_string(a);
        *error = why ? why : "unknown error";
        result = -1;
    }
    (void)archive_read_free(a);
    return result;
}

void MemberProblems(const ArchiveMember &m, std::vector<std::string> *problems)
{
    // An empty name is shown as "" so the label still names something.
    const std::string label = "library archive member " + (m.name.empty() ? std::string("\"\"") : Printable(m.name));
    // At most one type problem per member: a hard link is reported as a hard link, whatever its
    // file type.
    if (m.hardLink)
        problems->push_back(label + " is a hard link to " + Printable(m.linkTo) + ", not a regular file");
    else if (m.fileType == AE_IFLNK)
        problems->push_back(label + " is a symbolic link to " + Printable(m.linkTo) + ", not a regular file");
    else if (m.fileType != AE_IFREG)
        problems->push_back(label + " is " + TypeText(m.fileType) + ", not a regular file");
    // tar writes a directory's name with a "/" at its end; the directory is
    // refused as such, and its name judged without that "/".
    std::string name = m.name;
    // size() > 1 keeps a lone "/" whole, so it is still called absolute; a directory "lib/" is
    // judged as "lib".
    if (m.fileType == AE_IFDIR && name.size() > 1 && name.back() == '/')
        name.pop_back();
    if (const char *why = NameProblem(name))
        problems->push_back(label + " " + why + ", not a plain file name");
    if (m.uid != 0 || m.gid != 0)
        problems->push_back(label + " is owned by uid " + std::to_string(m.uid) + " and gid " + std::to_string(m.gid) +
                            ", not by uid 0 and gid 0");
    // Linux ignores a symbolic link's own mode; its target is reported above.
    if ((m.perm & 022) && m.fileType != AE_IFLNK) {
        char mode[16];
        (void)snprintf(mode, sizeof mode, "%04o", m.perm);
        // who comes from the write bits 020 and 002: mode 0666 names group and others, 0664 group,
        // 0646 others.
        const char *who = (m.perm & 022) == 022 ? "group and others" : (m.perm & 020) ? "group" : "others";
        problems->push_back(label + " is writable by " + who + " (mode " + mode + ")");
    }
}

void CheckArchiveSafety(int fd, uint64_t offset, uint64_t size, std::vector<std::string> *problems)
{
    std::vector<ArchiveMember> members;
    bool gzip = false;
    std::string error;
    (void)ReadArchiveMembers(fd, offset, size, &members, &gzip, &error);
    for (const ArchiveMember &m : members)
        MemberProblems(m, problems);
}
