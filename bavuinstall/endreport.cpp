#include "log/result.h"

#include "bavuinstall/endreport.h"

#include <sys/wait.h>

#include <climits>
#include <cstdio>

#include "log/log.h"
#include "log/logline.h"
#include "libs/libs.h"
#include "bavuinstall/oemtdx.h"
#include "trust/names.h"

InstallerEnd installerEnd = {false, false, 0};

namespace {

// How many needed libraries the end's judgement found not installed; said
// on standard error at the end (-1: the run did not get as far as the
// library check).
int librariesLeftOut = -1;

struct RunEnd {
    RunCause cause;
    const char *detail; // the directory or the runtime the line names
};

RunEnd runEnd = {CAUSE_NONE, nullptr};

// The closing line of each cause: its text, with the detail for %s.
struct CauseText {
    RunCause cause;
    const char *text;
};

constexpr CauseText kCauseTexts[] = {
    {CAUSE_DAMAGED, "the installer file is damaged or cut short; download it again"},
    {CAUSE_NO_LIBSTDCXX, "no libstdc++ was found on this host (neither libstdc++.so.5 nor libstdc++.so.6)"},
    {CAUSE_NO_RUN_DIR, "the run's directory could not be made in %s"},
    {CAUSE_NO_INSTALLER, "the installer file holds no installer for hosts with %s (packed without it, or cut short)"},
    {CAUSE_RUN_IN_PROGRESS, "another run is in progress"},
};

// The end report's installer line, in the words every reader of the report
// matches: "installer exit N", "installer signal N" or "installer not run".
void SayInstallerEnd()
{
    const InstallerEnd &e = installerEnd;
    if (!e.reported)
        return;
    if (!e.ran)
        (void)fprintf(stderr, "bavuinstall: end: installer not run\n");
    else if (e.status != -1 && WIFSIGNALED(e.status))
        (void)fprintf(stderr, "bavuinstall: end: installer signal %d\n", WTERMSIG(e.status));
    else
        (void)fprintf(stderr, "bavuinstall: end: installer exit %d\n", e.status == -1 ? -1 : WEXITSTATUS(e.status));
}

// The run's exit status stays 0 once the installer ran, whatever it
// returned (callers of many years rely on that), so its own end is said in
// the closing line: an installer that gave up must not look like success.
void SayInstallerFailure()
{
    const InstallerEnd &e = installerEnd;
    if (!e.ran || e.status == 0)
        return;
    if (e.status == -1)
        (void)fprintf(stderr, "bavuinstall: how the installer ended could not be learned; see %s\n", LogFileName);
    else if (WIFSIGNALED(e.status))
        (void)fprintf(stderr, "bavuinstall: the installer was ended by signal %d; see %s\n", WTERMSIG(e.status),
                      LogFileName);
    else
        (void)fprintf(stderr, "bavuinstall: the installer ended with exit status %d; see %s\n",
                      WEXITSTATUS(e.status), LogFileName);
}

// What an exit status other than 0 means, said last on standard error so
// that an administrator at a terminal knows what happened and where to look:
// the run's cause when one was recorded.
void SayHowItEnded(ExitStatus status)
{
    for (const CauseText &c : kCauseTexts) {
        if (c.cause != runEnd.cause)
            continue;
        char text[512];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        (void)snprintf(text, sizeof text, c.text, runEnd.detail);
#pragma GCC diagnostic pop
        (void)fprintf(stderr, "bavuinstall: %s; the installer was not run (exit %d); see %s\n", text, status,
                      LogFileName);
        return;
    }
    if (status == EXIT_NO_INSTALLER)
        (void)fprintf(stderr, "bavuinstall: the installer was not run (exit %d); see %s\n", status, LogFileName);
    else if (status == EXIT_NO_PERMISSION)
        (void)fprintf(stderr, "bavuinstall: the installation log %s could not be opened (exit %d)\n", LogFileName,
                      status);
    else if (status != EXIT_INSTALLER_RUN)
        (void)fprintf(stderr, "bavuinstall: ended with exit %d; see %s\n", status, LogFileName);
}

// A name of the host in a line of standard error, its control bytes and
// backslash as \xNN, as the log writes them.
const char *Shown(const char *name, char (&out)[4 * PATH_MAX + 1])
{
    (void)EscapeControlBytes(name, out, sizeof out);
    return out;
}

// What the host holds as the run leaves it, judged by the rule's walk
// (libs/libs.h, bavuinstall/oemtdx.h): a line per installable library in
// table order, then the identity file's.
void SayEndState()
{
    char shown[4 * PATH_MAX + 1];
    for (const _LIB_FILES_INFO_ *r = libinfo; r->kind != 0 && r->linkName; r++) {
        if ((r->kind & LIB_KIND_NOT_INSTALLABLE) != 0)
            continue;
        LibEndState end;
        switch (JudgeLibraryEnd(r, &end)) {
        case LIB_END_PRESENT:
            (void)fprintf(stderr, "bavuinstall: end: library %s present %s\n", end.soname, Shown(end.realPath, shown));
            break;
        case LIB_END_INSTALLED:
            (void)fprintf(stderr, "bavuinstall: end: library %s installed %s\n", end.soname, Shown(end.realPath, shown));
            break;
        default:
            (void)fprintf(stderr, "bavuinstall: end: library %s not installed\n", end.soname);
            // The log says it too where its lines before said otherwise
            // (counted as found, or put in place and linked); one it logged
            // as not found and did not install reads as it is.
            if ((r->status & (LIB_STATUS_FOUND | LIB_STATUS_INSTALLED)) != 0)
                LogFPrintf("end: library %s not installed\n", end.soname);
            break;
        }
    }
    (void)CloseLogFile();
    if (IdentityLinkedAtEnd())
        (void)fprintf(stderr, "bavuinstall: end: identity linked %s\n", IDENTITY_FILE);
    else
        (void)fprintf(stderr, "bavuinstall: end: identity absent\n");
}

// Beside the log's lines: the administrator at the terminal learns that
// the installer ran without libraries it may need (a /tmp someone filled).
void SayLibrariesLeftOut()
{
    if (librariesLeftOut == 1)
        (void)fprintf(stderr, "bavuinstall: 1 missing library was not installed; see %s\n", LogFileName);
    else if (librariesLeftOut > 1)
        (void)fprintf(stderr, "bavuinstall: %d missing libraries were not installed; see %s\n", librariesLeftOut,
                      LogFileName);
}

} // namespace

void RecordCause(RunCause cause, const char *detail)
{
    if (runEnd.cause == CAUSE_NONE)
        runEnd = {cause, detail ? detail : ""};
}

void SayRunEnd(ExitStatus status)
{
    if (installerEnd.reported) {
        SayEndState();
        librariesLeftOut = CountNotInstalled(libinfo);
        SayInstallerEnd();
    }
    if (status == EXIT_INSTALLER_RUN) {
        SayLibrariesLeftOut();
        SayInstallerFailure();
    }
    SayHowItEnded(status);
}
