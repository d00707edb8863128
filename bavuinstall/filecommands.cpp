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

#include "common/uniquefd.h"
#include "log/logline.h"
#include "payload/digest.h"
#include "payload/payload.h"
#include "bavuinstall/exitstatus.h"
#include "bavuinstall/fileview.h"
#include "bavuinstall/plan.h"
#include "bavuinstall/safety.h"

namespace {

// What is wrong with the file as a whole, a line each: cut short, a chain
// that breaks, a list that cannot be read. true when nothing is.
bool SayWhole(const FileView &v)
{
    bool whole = true;
    if (v.digests == DIGESTS_DAMAGED) {
        (void)printf("digest entry damaged: %s\n", v.why.text);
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

// The entries, a line each, then what is wrong with the file. 0 when it is
// whole, -1 when it is not.
int ListCommand(int fd)
{
    ReadView(fd, &ownFileView);
    const FileView &v = ownFileView;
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
    return SayWhole(v) ? 0 : -1;
}

// How the program, the bytes in front of the list at the front, holds to
// the list's line for it.
enum ProgramVerdict {
    PROGRAM_MATCHES,
    PROGRAM_NOT_COVERED, // a list of an earlier packer has no line for it
    PROGRAM_DAMAGED,     // the verdict's words in verdict->text
};

ProgramVerdict HoldProgramToLine(int fd, const FileView &v, Reason *verdict)
{
    // Kept in the image: the packer writes the program's line only behind
    // an image that carries this.
    __asm__ volatile("" : : "r"(DIGEST_PROGRAM_MARK));
    if (!v.list.hasProgram)
        return PROGRAM_NOT_COVERED;
    const char *damage = nullptr;
    unsigned char got[DIGEST_SIZE];
    FileEntry program = {};
    program.pos = 0;
    program.hdr.dataSize = v.list.program.dataSize;
    if (!v.place.atFront || v.list.program.dataSize != v.place.headerPos)
        damage = "damaged: its size differs from its line in the digest entry";
    else if (HashData(fd, program, got, 0) != 0)
        damage = "damaged: it cannot be read";
    else if (memcmp(got, v.list.program.sha256, sizeof got) != 0)
        damage = "damaged: the SHA-256 of its bytes differs from its line in the digest entry";
    if (!damage)
        return PROGRAM_MATCHES;
    (void)Fail(verdict, "", damage);
    return PROGRAM_DAMAGED;
}

// The program's line of --check. false when it is damaged; a program the
// list does not cover (an earlier packer's) leaves the file whole.
bool SayProgram(int fd, const FileView &v)
{
    Reason verdict;
    switch (HoldProgramToLine(fd, v, &verdict)) {
    case PROGRAM_MATCHES:
        (void)printf("program: whole, its SHA-256 matches\n");
        return true;
    case PROGRAM_NOT_COVERED:
        (void)printf("program: not covered: the digest entry has no line for it (packed by an earlier bavupack)\n");
        return true;
    case PROGRAM_DAMAGED:
        break;
    }
    (void)printf("program: %s\n", verdict.text);
    return false;
}

// A line for each entry of the file held to its line. true when every one
// is whole and matches.
bool SayEntries(int fd, const FileView &v)
{
    bool whole = true;
    for (int i = 0; i < v.count; i++) {
        const FileEntry &e = v.entries[i];
        char hex[11];
        char name[kNameText];
        Reason verdict;
        NameText(e.hdr.fileName, sizeof e.hdr.fileName, name);
        if (HoldEntryToLine(fd, v, e, &verdict) != 0) {
            (void)printf("%s %s: %s\n", KindOf(e.hdr.entryType, hex), name, verdict.text);
            whole = false;
        } else if (e.hdr.entryType == TYPE_DIGEST) {
            (void)printf("%s %s: whole, a list of %d entries\n", KindOf(e.hdr.entryType, hex), name, v.list.count);
        } else {
            (void)printf("%s %s: whole, its SHA-256 matches\n", KindOf(e.hdr.entryType, hex), name);
        }
    }
    return whole;
}

// A line whose entry is not in the file: lost with the file's end, or
// behind a damaged header. true when there is none.
bool SayMissingEntries(const FileView &v)
{
    bool whole = true;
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
    return whole;
}

// Every entry held to its line in the digest entry, a line each, then the
// verdict. 0 when the file is whole, -1 when it is not or cannot be told.
int CheckCommand(int fd)
{
    ReadView(fd, &ownFileView);
    const FileView &v = ownFileView;
    bool whole = v.digests != DIGESTS_FOUND || SayProgram(fd, v);
    whole = SayEntries(fd, v) && whole;
    whole = SayMissingEntries(v) && whole;
    whole = SayWhole(v) && whole;
    if (v.digests == DIGESTS_NONE) {
        (void)printf("not checked: no digest entry (packed with --no-digest or by another tool)\n");
        return -1;
    }
    if (!whole) {
        (void)printf("not whole: the file is damaged or cut short; download it again\n");
        return -1;
    }
    (void)printf("whole: every entry matches the digest entry\n");
    return 0;
}

void HelpCommand(const char *programPath)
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
    (void)EscapeControlBytes(word, shown, sizeof shown);
    (void)fprintf(stderr, "bavuinstall: unknown option %s; nothing was done (exit %d); see %s --help\n", shown,
                  EXIT_NO_INSTALLER, programPath);
    return true;
}

// Without /proc a bare name is looked up in the working directory, where
// anyone who can write it could have put a launcher of their own, whose
// report would be read instead: refused, as a run refuses it, with a line
// on standard error.
bool RefuseBareNameWithoutProc(const char *programPath)
{
    if (ProgramSource() || strchr(programPath, '/'))
        return false;
    (void)fprintf(stderr, "bavuinstall: %s was started by a bare name and /proc is missing; start it by its path\n",
                  programPath);
    return true;
}

// --check or --list on the program's own file: 0 when it is whole, -1 when
// it is not or cannot be read.
int ReadOwnFileCommand(bool check, const char *programPath)
{
    UniqueFd fd(OpenOwnFile(programPath));
    if (fd.Get() < 0)
        return -1;
    return check ? CheckCommand(fd.Get()) : ListCommand(fd.Get());
}

} // namespace

bool RunFileCommand(const char *word, const char *programPath, ExitStatus *status)
{
    const bool check = strcmp(word, "--check") == 0;
    const bool list = strcmp(word, "--list") == 0;
    const bool plan = strcmp(word, "--plan") == 0;
    int done = 0;
    if (strcmp(word, "--help") == 0)
        HelpCommand(programPath);
    else if ((check || list || plan) && RefuseBareNameWithoutProc(programPath))
        done = -1;
    else if (plan)
        done = PlanCommand(programPath);
    else if (check || list)
        done = ReadOwnFileCommand(check, programPath);
    else if (RefuseUnknownOption(word, programPath))
        done = -1;
    else
        return false;
    (void)fflush(stdout);
    *status = done == 0 ? EXIT_INSTALLER_RUN : EXIT_NO_INSTALLER;
    return true;
}
