// --plan: what a run would do on this host, judged the way the run
// judges, with nothing made or changed and nothing logged.
#include "log/result.h"

#include "bavuinstall/plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/generations.h"
#include "common/strbuf.h"
#include "common/uniquefd.h"
#include "libs/libs.h"
#include "log/log.h"
#include "log/logline.h"
#include "log/retrydirpart.h"
#include "trust/names.h"
#include "trust/trust.h"
#include "bavuinstall/fileview.h"
#include "bavuinstall/oemtdx.h"
#include "bavuinstall/safety.h"

namespace {

constexpr char kPlan[] = "bavuinstall: plan: ";

void SayPlan(const char *what, const char *name = nullptr)
{
    if (!name) {
        (void)printf("%s%s\n", kPlan, what);
        return;
    }
    char shown[4 * PATH_MAX + 1];
    (void)EscapeControlBytes(name, shown, sizeof shown);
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

// The source's name from "/", as the run's end report names files: its
// directory (the program's, or the working directory) resolved.
void NameFromRoot(char *shown, size_t size)
{
    if (shown[0] == '/')
        return;
    char dir[PATH_MAX];
    char resolved[PATH_MAX];
    if (DirectoryPart(shown, dir, sizeof dir) != 0)
        (void)BoundedCopy(dir, sizeof dir, ".");
    if (realpath(dir, resolved))
        (void)snprintf(shown, size, "%s%s%s", resolved, strcmp(resolved, "/") == 0 ? "" : "/", IDENTITY_NAME);
}

// The identity file a run would leave, judged as the run judges it: the
// one in place kept when it is trusted and of one name, or the source's
// own; else the source beside the program (or in the working directory)
// linked when the rule accepts it, which a hard link can reach only on
// the file system of /usr/bin. With no source to link, a trusted file in
// place stays.
void PlanIdentity(const char *programPath, bool changes)
{
    TrustWalkState w;
    const bool trusted = TrustedFilePath(IDENTITY_FILE, &w);
    if (trusted && (w.fileSt.st_nlink == 1 || !changes)) {
        SayPlan("identity kept", IDENTITY_FILE);
        return;
    }
    if (!changes) {
        SayPlan("identity absent");
        return;
    }
    char shown[PATH_MAX + sizeof IDENTITY_NAME];
    struct stat src;
    const IdentitySourceVerdict verdict =
        JudgeIdentitySource(programPath, trusted ? &w.fileSt : nullptr, shown, sizeof shown, &src);
    const bool same = verdict == IDENTITY_SOURCE_ACCEPTED && trusted && w.fileSt.st_dev == src.st_dev &&
                      w.fileSt.st_ino == src.st_ino;
    if (same || (trusted && verdict != IDENTITY_SOURCE_ACCEPTED)) {
        SayPlan("identity kept", IDENTITY_FILE);
        return;
    }
    NameFromRoot(shown, sizeof shown);
    struct stat usrBin;
    if (verdict == IDENTITY_SOURCE_NONE)
        SayPlan("identity absent");
    else if (stat("/usr/bin", &usrBin) == 0 && usrBin.st_dev != src.st_dev)
        SayPlan("identity not linked (another file system than /usr/bin)", shown);
    else if (verdict == IDENTITY_SOURCE_REFUSED)
        SayPlan("identity not linked (not a trusted file)", shown);
    else
        SayPlan("identity link", shown);
}

// What the plan learns of the host and of the file: the run's library
// search and its generation, and the entries the run would take out.
struct PlanFacts {
    UniqueFd fd;
    int missing;
    uint32_t generation;
    const FileEntry *libs;      // the generation's library archive, if the file holds one
    const FileEntry *installer; // the generation's installer, if the file holds one
    bool damaged;               // the file is, or an entry the run needs is, damaged
};

// The host as the run's library search sees it (its log lines silenced),
// and the file read. 0, or -1 with a line on standard error.
int LookAtHostAndFile(const char *programPath, PlanFacts *p)
{
    LogSilence quiet;
    if (CheckBareNameStart(programPath) != 0) {
        (void)fprintf(stderr, "bavuinstall: %s: start it by its path\n", programPath);
        return -1;
    }
    p->fd.Reset(OpenOwnFile(programPath));
    if (p->fd.Get() < 0)
        return -1;
    ReadView(p->fd.Get(), &ownFileView);
    p->missing = CheckLibDepends(libinfo, PrefLibPaths);
    p->generation = static_cast<uint32_t>(GetStdLibcppVersion(libinfo));
    return 0;
}

// The entries the run takes out; with a digest list each is checked
// before anything is installed, and one that fails ends the run there.
void FindPlanEntries(PlanFacts *p)
{
    const uint32_t libsType = LibsTypeOf(p->generation);
    p->libs = nullptr;
    p->installer = nullptr;
    for (int i = 0; i < ownFileView.count; i++) {
        if (libsType != 0 && ownFileView.entries[i].hdr.entryType == libsType && !p->libs)
            p->libs = &ownFileView.entries[i];
        if (p->generation != 0 && ownFileView.entries[i].hdr.entryType == p->generation && !p->installer)
            p->installer = &ownFileView.entries[i];
    }
    Reason verdict;
    p->damaged = ownFileView.digests == DIGESTS_DAMAGED;
    if (ownFileView.digests == DIGESTS_FOUND) {
        const FileEntry *needed[] = {p->missing != 0 ? p->libs : nullptr, p->installer};
        for (const FileEntry *e : needed)
            p->damaged = p->damaged || (e && HoldEntryToLine(p->fd.Get(), ownFileView, *e, &verdict) != 0);
    }
}

void SayPlanGeneration(uint32_t generation)
{
    char runtime[64];
    const Generation *g = GenerationOf(generation);
    if (g)
        (void)snprintf(runtime, sizeof runtime, "generation %s %s", g->exeKind, g->runtime);
    else
        (void)snprintf(runtime, sizeof runtime, "generation %s", generation != 0 ? "" : "none");
    SayPlan(runtime);
}

// Each installable library: present where the search found it, installed
// from a whole archive, or missing and why.
void SayPlanLibraries(const PlanFacts &p)
{
    const bool libsWhole = p.libs && p.libs->dataHave == p.libs->hdr.dataSize;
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
        } else if (!p.damaged && libsWhole) {
            (void)snprintf(line, sizeof line, "library %s install", soname);
            SayPlan(line, r->realFileName);
        } else {
            (void)snprintf(line, sizeof line, "library %s missing (%s)", soname,
                           p.damaged ? "the file is damaged" : "no library archive for this host");
            SayPlan(line);
        }
    }
}

// The installer the run would run, or why it would not. 0 when it would,
// -1 when not.
int SayPlanInstaller(const PlanFacts &p)
{
    if (p.damaged) {
        SayPlan("installer not run (the file is damaged or cut short; download it again)");
        return -1;
    }
    if (p.generation == 0) {
        SayPlan("installer not run (no libstdc++ on this host)");
        return -1;
    }
    if (!p.installer || p.installer->dataHave != p.installer->hdr.dataSize) {
        SayPlan(p.installer ? "installer not run (the file is cut short; download it again)"
                            : "installer not run (the file holds no installer for this host)");
        return -1;
    }
    char name[kNameText];
    NameText(p.installer->hdr.fileName, sizeof p.installer->hdr.fileName, name);
    (void)printf("%sinstaller run %s\n", kPlan, name);
    return 0;
}

} // namespace

// What a run would do here, judged the way the run judges (the same library
// search, its log lines silenced) and in the order of the run's end report:
// the generation, each installable library, the identity file, the
// installer. Nothing is made or changed, so it needs no root. 0 when a run
// would run the installer, -1 when not.
int PlanCommand(const char *programPath)
{
    // As root the search would close a library directory others can write
    // and remove a second name it finds there: a plan only looks.
    SetLookOnly(true);
    PlanFacts p = {};
    if (LookAtHostAndFile(programPath, &p) != 0)
        return -1;
    FindPlanEntries(&p);
    SayPlanGeneration(p.generation);
    SayPlanLibraries(p);
    PlanIdentity(programPath, !p.damaged);
    return SayPlanInstaller(p);
}
