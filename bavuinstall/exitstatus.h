// The launcher's exit statuses, which administrators and fleet playbooks
// have matched for years: the run's and those of the commands that only
// read the launcher's file.
#pragma once

enum ExitStatus : int {
    EXIT_INSTALLER_RUN = 0, // the installer was extracted and run (--check: the file is whole)
    EXIT_NO_INSTALLER = 4,  // it was not (--check: the file is not whole)
    EXIT_NO_PERMISSION = 13, // the installation log cannot be opened
};
