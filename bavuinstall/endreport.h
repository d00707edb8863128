// The end of a run, said on standard error once everything else is done:
// what the host holds (the end report, in the words a fleet's playbook
// matches), how the installer ended, and the closing line of a run that
// did not run it, with its cause.
#pragma once

#include "bavuinstall/exitstatus.h"

// Why the run ended as it did, recorded where it is known (the first
// cause recorded stands) and said once, last, on standard error.
enum RunCause {
    CAUSE_NONE,
    CAUSE_DAMAGED,         // the launcher file is damaged or cut short
    CAUSE_NO_LIBSTDCXX,    // neither libstdc++ generation on the host
    CAUSE_NO_RUN_DIR,      // the run's directory could not be made in detail
    CAUSE_NO_INSTALLER,    // the payload holds no installer of the host's generation (detail)
    CAUSE_RUN_IN_PROGRESS, // another run holds the run lock
};

// Records why the run ends without its installer; the first cause
// recorded stands. detail is the directory or the runtime its line names.
void RecordCause(RunCause cause, const char *detail = nullptr);

// How the installer ended, for the end report and the closing line. A run
// that got as far as the library check says how its installer ended even
// when it never ran, so that whoever reads standard error (a fleet's
// playbook) never has to guess from the log.
struct InstallerEnd {
    bool reported; // the run got as far as the library check
    bool ran;
    int status;    // the raw wait status, as the log has it
};

// Filled by the run as it goes: reported once it gets as far as the
// library check, ran and status once the installer ran.
extern InstallerEnd installerEnd;

// Everything the run says last, for a run that ended with status: the
// end report (once the run got as far as the library check), the
// libraries left out and the installer's own end (when it ran), then the
// closing line of the status.
void SayRunEnd(ExitStatus status);
