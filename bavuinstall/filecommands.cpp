// --check, --list, --plan and --help: the launcher's own file read and
// reported, with nothing written anywhere but standard output and standard
// error. Nothing here logs: the log's writer would open, and create, the
// installation log (the library search's lines are silenced).
#include "log/result.h"

#include "bavuinstall/filecommands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/fdio.h"
#include "common/generations.h"
#include "trust/trust.h"
#include "common/uniquefd.h"
#include "libs/libs.h"
#include "log/log.h"
#include "log/retrydirpart.h"
#include "payload/digest.h"
#include "payload/payload.h"
#include "bavuinstall/launch.h"
#include "bavuinstall/safety.h"

namespace {

// More entries than any launcher holds; the chain is read no further.
constexpr int kMaxEntries = 64;
constexpr size_t kNameText = sizeof(_EXTENDED_FILE_HEADER_EX_::fileName) * 4 + 1;

struct FileEntry {
    uint64_t pos;
    _EXTENDED_FILE_HEADER_EX_ hdr;
    uint64_t dataHave; // of its dataSize bytes, those the file holds
};

// The file as the commands see it: its digest entry, and the chain of
// entry headers from the first one in its front, each dataSize bytes
// after the one before, to the end of the file.
struct FileView {
    uint64_t size;
    int digests; // DIGESTS_FOUND, DIGESTS_NONE or DIGESTS_DAMAGED
    DigestPlace place;
    char why[DIGEST_WHY_SIZE];
    DigestList list;
    uint64_t expected; // the size the headers (and a list at the front) give the file
    int count;
    FileEntry entries[kMaxEntries];
    bool broken;       // no header where the chain needs one
    uint64_t brokenAt;
    bool tooMany;
};

FileView view;
char hashBuffer[16384];

const char *KindOf(uint32_t type, char (&hex)[11])
{
    if (type == TYPE_DIGEST)
        return "digest";
    for (size_t i = 0; i < GENERATION_ENTRY_COUNT; i++) {
        if (GenerationEntryType(i) == type)
            return GenerationEntryKind(i);
    }
    (void)snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(type));
    return hex;
}

// A stored name as bavupack prints it: bytes outside printable ASCII, and
// the backslash, as \xNN, so that a name cannot drive the terminal.
void NameText(const char *bytes, size_t max, char (&out)[kNameText])
{
    size_t o = 0;
    for (size_t i = 0; i < max && bytes[i] != '\0'; i++) {
        const unsigned char c = static_cast<unsigned char>(bytes[i]);
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out[o++] = static_cast<char>(c);
        } else {
            (void)snprintf(out + o, sizeof out - o, "\\x%02x", c);
            o += 4;
        }
    }
    out[o] = '\0';
}

// The program file, read through /proc/self/exe where there is one, as
// the run reads it; only a regular file. The descriptor, or -1 with a
// line on standard error.
int OpenOwnFile(const char *programPath)
{
    const char *source = ProgramSource();
    const char *path = source ? source : programPath;
    int fd = OpenRetry(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        (void)fprintf(stderr, "bavuinstall: %s cannot be read, error %d\n", programPath, errno);
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        (void)fprintf(stderr, "bavuinstall: %s is not a regular file, not read\n", programPath);
        (void)close(fd);
        return -1;
    }
    return fd;
}

void ReadView(int fd, FileView *v)
{
    memset(v, 0, sizeof *v);
    struct stat st;
    if (fstat(fd, &st) == 0)
        v->size = static_cast<uint64_t>(st.st_size);
    v->digests = LocateDigestEntry(fd, &v->place, v->why, sizeof v->why);
    if (v->digests == DIGESTS_FOUND) {
        v->digests = ReadDigestList(fd, &v->place.hdr, v->place.headerPos + EXT_HEADER_SIZE, &v->list, v->why,
                                     sizeof v->why);
        if (v->digests == DIGESTS_FOUND && v->place.atFront)
            v->expected = ListedFileSize(&v->list, v->place.headerPos, v->place.hdr.dataSize);
    }
    if (!v->place.hasFirst)
        return;
    for (uint64_t pos = v->place.firstHeader; pos < v->size;) {
        if (v->count == kMaxEntries) {
            v->tooMany = true;
            return;
        }
        FileEntry &e = v->entries[v->count];
        memset(&e, 0, sizeof e);
        ssize_t n = ReadFullAt(fd, &e.hdr, sizeof e.hdr, pos);
        if (n < 8 || e.hdr.signature != EXT_HEADER_SIGNATURE || e.hdr.headerSize != EXT_HEADER_SIZE) {
            v->broken = true;
            v->brokenAt = pos;
            return;
        }
        const uint64_t end = pos + EXT_HEADER_SIZE + (static_cast<size_t>(n) >= 16 ? e.hdr.dataSize : 0);
        if (end > v->expected)
            v->expected = end;
        if (static_cast<size_t>(n) < sizeof e.hdr)
            return; // cut short in this header: expected says how far it ought to reach
        e.pos = pos;
        e.dataHave = v->size - pos - EXT_HEADER_SIZE < e.hdr.dataSize ? v->size - pos - EXT_HEADER_SIZE
                                                                      : e.hdr.dataSize;
        v->count++;
        pos = end;
    }
}

// What is wrong with the file as a whole, a line each: cut short, a chain
// that breaks, a list that cannot be read. true when nothing is.
bool SayWhole(const FileView &v)
{
    bool whole = true;
    if (v.digests == DIGESTS_DAMAGED) {
        (void)printf("digest entry damaged: %s\n", v.why);
        whole = false;
    }
    if (v.size < v.expected) {
        (void)printf("cut short: %llu of %llu bytes\n", static_cast<unsigned long long>(v.size),
                     static_cast<unsigned long long>(v.expected));
        whole = false;
    }
    if (v.broken) {
        (void)printf("no entry header at offset %llu\n", static_cast<unsigned long long>(v.brokenAt));
        whole = false;
    }
    if (v.tooMany) {
        (void)printf("more than %d entries, not read further\n", kMaxEntries);
        whole = false;
    }
    return whole;
}

int ListCommand(int fd)
{
    ReadView(fd, &view);
    const FileView &v = view;
    char offsets[kMaxEntries][24], sizes[kMaxEntries][24];
    int kindWidth = 4, offsetWidth = 6, sizeWidth = 4;
    for (int i = 0; i < v.count; i++) {
        char hex[11];
        const int k = static_cast<int>(strlen(KindOf(v.entries[i].hdr.entryType, hex)));
        const int o = snprintf(offsets[i], sizeof offsets[i], "%llu", static_cast<unsigned long long>(v.entries[i].pos));
        const int s = snprintf(sizes[i], sizeof sizes[i], "%u", static_cast<unsigned>(v.entries[i].hdr.dataSize));
        kindWidth = k > kindWidth ? k : kindWidth;
        offsetWidth = o > offsetWidth ? o : offsetWidth;
        sizeWidth = s > sizeWidth ? s : sizeWidth;
    }
    (void)printf("%-*s  %*s  %*s  %s\n", kindWidth, "kind", offsetWidth, "offset", sizeWidth, "size", "name");
    for (int i = 0; i < v.count; i++) {
        char hex[11];
        char name[kNameText];
        NameText(v.entries[i].hdr.fileName, sizeof v.entries[i].hdr.fileName, name);
        (void)printf("%-*s  %*s  %*s  %s\n", kindWidth, KindOf(v.entries[i].hdr.entryType, hex), offsetWidth,
                     offsets[i], sizeWidth, sizes[i], name);
    }
    return SayWhole(v) ? EXIT_INSTALLER_RUN : EXIT_NO_INSTALLER;
}

// The SHA-256 of an entry's data as the file holds it (skip: the bytes of
// its header). 0, or -1.
int HashData(int fd, const FileEntry &e, unsigned char out[DIGEST_SIZE], uint64_t skip = EXT_HEADER_SIZE)
{
    SHA2_CTX sha;
    SHA256Init(&sha);
    uint64_t pos = e.pos + skip;
    for (uint64_t left = e.hdr.dataSize; left > 0;) {
        const size_t want = left < sizeof hashBuffer ? static_cast<size_t>(left) : sizeof hashBuffer;
        ssize_t n = ReadFullAt(fd, hashBuffer, want, pos);
        if (n < 0 || static_cast<size_t>(n) != want)
            return -1;
        Sha256Update(&sha, hashBuffer, want);
        pos += want;
        left -= want;
    }
    SHA256Final(out, &sha);
    return 0;
}

// One entry held to its line: the verdict's words, or nullptr when it is
// whole and matches.
const char *EntryProblem(int fd, const FileView &v, const FileEntry &e, char (&text)[96])
{
    if (v.digests != DIGESTS_FOUND)
        return "not checked";
    if (e.hdr.entryType == TYPE_DIGEST)
        return e.pos == v.place.headerPos ? nullptr : "damaged: a second digest entry, which the launcher never reads";
    const EntryDigest *line = FindEntryDigest(&v.list, e.hdr.entryType);
    if (!line)
        return "damaged: the digest entry has no line for its type";
    if (line->dataSize != e.hdr.dataSize || strncmp(line->fileName, e.hdr.fileName, sizeof e.hdr.fileName) != 0 ||
        strnlen(e.hdr.fileName, sizeof e.hdr.fileName) != strlen(line->fileName))
        return "damaged: its header differs from its line in the digest entry";
    if (e.dataHave < e.hdr.dataSize) {
        (void)snprintf(text, sizeof text, "cut short: %llu of %u bytes of its data",
                       static_cast<unsigned long long>(e.dataHave), static_cast<unsigned>(e.hdr.dataSize));
        return text;
    }
    unsigned char got[DIGEST_SIZE];
    if (HashData(fd, e, got) != 0)
        return "damaged: its data cannot be read";
    if (memcmp(got, line->sha256, sizeof got) != 0)
        return "damaged: the SHA-256 of its data differs from its line in the digest entry";
    return nullptr;
}

// The program, the bytes in front of the list at the front, held to the
// list's line for it; a list of an earlier packer has none. The verdict's
// words, or nullptr when it matches.
const char *ProgramProblem(int fd, const FileView &v)
{
    // Kept in the image: the packer writes the program's line only behind
    // an image that carries this.
    __asm__ volatile("" : : "r"(DIGEST_PROGRAM_MARK));
    if (!v.list.hasProgram)
        return "not covered: the digest entry has no line for it (packed by an earlier bavupack)";
    if (!v.place.atFront || v.list.program.dataSize != v.place.headerPos)
        return "damaged: its size differs from its line in the digest entry";
    FileEntry program = {};
    program.pos = 0;
    program.hdr.dataSize = v.list.program.dataSize;
    unsigned char got[DIGEST_SIZE];
    if (HashData(fd, program, got, 0) != 0)
        return "damaged: it cannot be read";
    if (memcmp(got, v.list.program.sha256, sizeof got) != 0)
        return "damaged: the SHA-256 of its bytes differs from its line in the digest entry";
    return nullptr;
}

int CheckCommand(int fd)
{
    ReadView(fd, &view);
    const FileView &v = view;
    bool whole = true;
    if (v.digests == DIGESTS_FOUND) {
        const char *problem = ProgramProblem(fd, v);
        (void)printf("program: %s\n", problem ? problem : "whole, its SHA-256 matches");
        whole = !problem || strncmp(problem, "not covered", 11) == 0;
    }
    for (int i = 0; i < v.count; i++) {
        const FileEntry &e = v.entries[i];
        char hex[11];
        char name[kNameText];
        char text[96];
        NameText(e.hdr.fileName, sizeof e.hdr.fileName, name);
        const char *problem = EntryProblem(fd, v, e, text);
        if (problem) {
            (void)printf("%s %s: %s\n", KindOf(e.hdr.entryType, hex), name, problem);
            whole = false;
        } else if (e.hdr.entryType == TYPE_DIGEST) {
            (void)printf("%s %s: whole, a list of %d entries\n", KindOf(e.hdr.entryType, hex), name, v.list.count);
        } else {
            (void)printf("%s %s: whole, its SHA-256 matches\n", KindOf(e.hdr.entryType, hex), name);
        }
    }
    // A line whose entry is not in the file: lost with the file's end, or
    // behind a damaged header.
    for (int i = 0; v.digests == DIGESTS_FOUND && i < v.list.count; i++) {
        const EntryDigest &line = v.list.entries[i];
        bool present = false;
        for (int j = 0; j < v.count && !present; j++)
            present = v.entries[j].hdr.entryType == line.entryType;
        if (present)
            continue;
        char hex[11];
        char name[kNameText];
        NameText(line.fileName, sizeof line.fileName, name);
        (void)printf("%s %s: missing: listed with %u bytes, not in the file\n", KindOf(line.entryType, hex), name,
                     static_cast<unsigned>(line.dataSize));
        whole = false;
    }
    whole = SayWhole(v) && whole;
    if (v.digests == DIGESTS_NONE) {
        (void)printf("not checked: no digest entry (packed with --no-digest or by another tool)\n");
        return EXIT_NO_INSTALLER;
    }
    if (!whole) {
        (void)printf("not whole: the file is damaged or cut short; download it again\n");
        return EXIT_NO_INSTALLER;
    }
    (void)printf("whole: every entry matches the digest entry\n");
    return EXIT_INSTALLER_RUN;
}

// A name from the host as the log writes it: control bytes and the
// backslash as \xNN, so that a name cannot forge a line of the plan. Cut
// at size, which is never reached for a path.
void HostText(const char *name, char *out, size_t size)
{
    size_t o = 0;
    for (size_t i = 0; name[i] != '\0' && o + 5 <= size; i++) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        if (c >= 0x20 && c != 0x7f && c != '\\') {
            out[o++] = static_cast<char>(c);
        } else {
            (void)snprintf(out + o, size - o, "\\x%02x", c);
            o += 4;
        }
    }
    out[o < size ? o : size - 1] = '\0';
}

constexpr char kPlan[] = "bavuinstall: plan: ";
constexpr char kIdentityTarget[] = "/usr/bin/quarvelion/zvoemtid.tdx";
constexpr char kIdentityName[] = "zvoemtid.tdx";

void SayPlan(const char *what, const char *name = nullptr)
{
    if (!name) {
        (void)printf("%s%s\n", kPlan, what);
        return;
    }
    char shown[4 * PATH_MAX + 1];
    HostText(name, shown, sizeof shown);
    (void)printf("%s%s %s\n", kPlan, what, shown);
}

// The file a library's record was found as, followed to the real file:
// the path the run's end report names for a library present.
void FoundFile(const _LIB_FILES_INFO_ &r, char (&real)[PATH_MAX])
{
    char found[PATH_MAX];
    const char *base = strrchr(r.linkName, '/');
    if (r.foundDir && base)
        (void)snprintf(found, sizeof found, "%s%s", r.foundDir, base);
    else
        (void)snprintf(found, sizeof found, "%s", r.linkName);
    if (!realpath(found, real))
        (void)snprintf(real, sizeof real, "%s", found);
}

// The identity file a run would leave: the one in place kept when it is
// trusted, else the file beside the program (or in the working directory)
// linked, which a hard link can reach only on the file system of /usr/bin.
void PlanIdentity(const char *programPath, bool changes)
{
    struct stat st;
    const bool present = lstat(kIdentityTarget, &st) == 0;
    if (present && FileDistrust(st, nullptr, 0) == 0) {
        SayPlan("identity kept", kIdentityTarget);
        return;
    }
    if (!changes) {
        SayPlan(present ? "identity kept" : "identity absent", present ? kIdentityTarget : nullptr);
        return;
    }
    char source[PATH_MAX + sizeof kIdentityName];
    char dir[PATH_MAX];
    struct stat src;
    bool found = false;
    char cwd[PATH_MAX];
    if (DirectoryPart(programPath, dir, sizeof dir) == 0) {
        (void)snprintf(source, sizeof source, "%s%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/", kIdentityName);
        found = stat(source, &src) == 0;
        // Named from "/", as the run's end report names it.
        if (found && dir[0] != '/' && realpath(dir, cwd))
            (void)snprintf(source, sizeof source, "%s%s%s", cwd, strcmp(cwd, "/") == 0 ? "" : "/", kIdentityName);
    }
    if (!found && getcwd(dir, sizeof dir)) {
        (void)snprintf(source, sizeof source, "%s%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/", kIdentityName);
        found = lstat(source, &src) == 0;
    }
    struct stat usrBin;
    if (!found) {
        SayPlan("identity absent");
    } else if (stat("/usr/bin", &usrBin) == 0 && usrBin.st_dev != src.st_dev) {
        SayPlan("identity not linked (another file system than /usr/bin)", source);
    } else if (FileDistrust(src, nullptr, 0) != 0) {
        SayPlan("identity not linked (not a trusted file)", source);
    } else {
        SayPlan("identity link", source);
    }
}

// What a run would do here, judged the way the run judges (the same library
// search, its log lines silenced) and in the order of the run's end report:
// the generation, each installable library, the identity file, the
// installer. Nothing is made or changed, so it needs no root.
int PlanCommand(const char *programPath)
{
    // As root the search would close a library directory others can write
    // and remove a second name it finds there: a plan only looks.
    SetLookOnly(true);
    UniqueFd fd;
    int missing = 0;
    uint32_t generation = 0;
    {
        LogSilence quiet;
        if (CheckBareNameStart(programPath) != 0) {
            (void)fprintf(stderr, "bavuinstall: %s: start it by its path\n", programPath);
            return EXIT_NO_INSTALLER;
        }
        fd.Reset(OpenOwnFile(programPath));
        if (fd.Get() < 0)
            return EXIT_NO_INSTALLER;
        ReadView(fd.Get(), &view);
        missing = CheckLibDepends(libinfo, PrefLibPaths);
        generation = static_cast<uint32_t>(GetStdLibcppVersion(libinfo));
    }

    // The entries the run takes out; with a digest list each is checked
    // before anything is installed, and one that fails ends the run there.
    const uint32_t libsType = LibsTypeOf(generation);
    const FileEntry *libs = nullptr, *installer = nullptr;
    for (int i = 0; i < view.count; i++) {
        if (libsType != 0 && view.entries[i].hdr.entryType == libsType && !libs)
            libs = &view.entries[i];
        if (generation != 0 && view.entries[i].hdr.entryType == generation && !installer)
            installer = &view.entries[i];
    }
    char text[96];
    bool damaged = view.digests == DIGESTS_DAMAGED;
    if (view.digests == DIGESTS_FOUND) {
        const FileEntry *needed[] = {missing != 0 ? libs : nullptr, installer};
        for (const FileEntry *e : needed)
            damaged = damaged || (e && EntryProblem(fd.Get(), view, *e, text));
    }
    const bool installerWhole = installer && installer->dataHave == installer->hdr.dataSize;
    const bool libsWhole = libs && libs->dataHave == libs->hdr.dataSize;

    char runtime[64];
    (void)snprintf(runtime, sizeof runtime, "generation %s", generation != 0 ? "" : "none");
    for (const Generation *g = kGenerations; g->generation != 0; g++) {
        if (g->generation == generation)
            (void)snprintf(runtime, sizeof runtime, "generation %s %s", g->exeKind, g->runtime);
    }
    SayPlan(runtime);
    for (const _LIB_FILES_INFO_ *r = libinfo; r->linkName; r++) {
        if ((r->kind & LIB_KIND_NOT_INSTALLABLE) != 0)
            continue;
        const char *soname = strrchr(r->linkName, '/') ? strrchr(r->linkName, '/') + 1 : r->linkName;
        char line[PATH_MAX + 64];
        if (r->status & LIB_STATUS_FOUND) {
            char real[PATH_MAX];
            FoundFile(*r, real);
            (void)snprintf(line, sizeof line, "library %s present", soname);
            SayPlan(line, real);
        } else if (!damaged && libsWhole) {
            (void)snprintf(line, sizeof line, "library %s install", soname);
            SayPlan(line, r->realFileName);
        } else {
            (void)snprintf(line, sizeof line, "library %s missing (%s)", soname,
                           damaged ? "the file is damaged" : "no library archive for this host");
            SayPlan(line);
        }
    }
    PlanIdentity(programPath, !damaged);
    if (damaged) {
        SayPlan("installer not run (the file is damaged or cut short; download it again)");
        return EXIT_NO_INSTALLER;
    }
    if (generation == 0) {
        SayPlan("installer not run (no libstdc++ on this host)");
        return EXIT_NO_INSTALLER;
    }
    if (!installerWhole) {
        SayPlan(installer ? "installer not run (the file is cut short; download it again)"
                          : "installer not run (the file holds no installer for this host)");
        return EXIT_NO_INSTALLER;
    }
    char name[kNameText];
    NameText(installer->hdr.fileName, sizeof installer->hdr.fileName, name);
    (void)printf("%sinstaller run %s\n", kPlan, name);
    return EXIT_INSTALLER_RUN;
}

int HelpCommand(const char *programPath)
{
    (void)printf(
        "Usage: %s [DIR [CREATED]]\n"
        "       %s --check | --list | --plan | --help\n"
        "\n"
        "Run as root, it prepares this host for the product's installer and runs it:\n"
        "it opens the log /usr/bin/quarvelion/qrvlog, checks the shared libraries the\n"
        "installer needs, checks every entry it will use against the file's digest\n"
        "entry, installs libpng and libqt-mt from its payload where they are missing,\n"
        "links zvoemtid.tdx into /usr/bin/quarvelion and runs the installer for this\n"
        "host's libstdc++. A damaged or cut file changes nothing on the host.\n"
        "\n"
        "  DIR      where the run's own directory bavuinstall.XXXXXX is made and the\n"
        "           entries are extracted (default /tmp)\n"
        "  CREATED  a directory made before the run (default /tmp)\n"
        "  --check  check every entry against the digest entry, and that the file is\n"
        "           not cut short: a line per entry and a verdict\n"
        "  --list   the entries: kind, offset, size, name\n"
        "  --plan   what a run would do on this host, a line each, changing nothing:\n"
        "           the generation, each library present or where it would go, the\n"
        "           identity file it would link, the installer it would run\n"
        "  --help   this text\n"
        "\n"
        "--check, --list, --plan and --help need no root, open no log and create\n"
        "nothing; they end with 0 when the file is whole (--plan: when a run would\n"
        "run the installer), 4 when it is not (--help: 0). Any other first argument\n"
        "that starts with \"-\" is refused (exit 4) unless it names a directory; any\n"
        "other is DIR. --check finds damage (a bad download, a bad disk, a cut\n"
        "file), not a forger, who rewrites the list too: check the file's detached\n"
        "signature for that.\n"
        "\n"
        "Exit status of a run: 0 the installer was run; 4 it was not; 13 the log\n"
        "could not be opened (not root).\n",
        programPath, programPath);
    return EXIT_INSTALLER_RUN;
}

// A word that looks like an option and is none of ours: a typo of one
// (-h, --version, --chekc) must not start a run as root that makes the
// product directory, its log and lock, and then fails in a directory of
// that name. A directory of that name is still the extraction directory.
// true when refused, with a line on standard error; nothing is opened.
bool RefuseUnknownOption(const char *word, const char *programPath)
{
    if (word[0] != '-' || strcmp(word, "--check") == 0 || strcmp(word, "--list") == 0)
        return false;
    struct stat st;
    if (stat(word, &st) == 0 && S_ISDIR(st.st_mode))
        return false;
    char shown[4 * PATH_MAX + 1];
    HostText(word, shown, sizeof shown);
    (void)fprintf(stderr, "bavuinstall: unknown option %s; nothing was done (exit %d); see %s --help\n", shown,
                  EXIT_NO_INSTALLER, programPath);
    return true;
}

} // namespace

int RunFileCommand(const char *word, const char *programPath, int *status)
{
    const bool check = strcmp(word, "--check") == 0;
    const bool list = strcmp(word, "--list") == 0;
    const bool plan = strcmp(word, "--plan") == 0;
    if (strcmp(word, "--help") == 0) {
        *status = HelpCommand(programPath);
    } else if ((check || list || plan) && !ProgramSource() && !strchr(programPath, '/')) {
        // As a run refuses it: without /proc a bare name is looked up in
        // the working directory, where anyone who can write it could have
        // put a launcher of their own, whose report would be read instead.
        (void)fprintf(stderr, "bavuinstall: %s was started by a bare name and /proc is missing; start it by its path\n",
                      programPath);
        *status = EXIT_NO_INSTALLER;
    } else if (plan) {
        *status = PlanCommand(programPath);
    } else if (check || list) {
        UniqueFd fd(OpenOwnFile(programPath));
        if (fd.Get() < 0)
            *status = EXIT_NO_INSTALLER;
        else
            *status = check ? CheckCommand(fd.Get()) : ListCommand(fd.Get());
    } else if (RefuseUnknownOption(word, programPath)) {
        *status = EXIT_NO_INSTALLER;
    } else {
        return 0;
    }
    (void)fflush(stdout);
    return 1;
}
