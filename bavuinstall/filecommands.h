// The launcher's commands that only read its own file: --check, --list and
// --help. They need no root, open no log, take no lock and create nothing,
// so that an administrator can look at a launcher before running it.
#pragma once

#include "bavuinstall/exitstatus.h"

// Whether word is one of the commands (or an option refused as none of
// them). When it is, the command has run on the program file programPath
// names and *status is its exit status: EXIT_INSTALLER_RUN when the file
// is whole (always for --help), EXIT_NO_INSTALLER when it is not. Any
// other word is not a command (it is the extraction directory): false.
bool RunFileCommand(const char *word, const char *programPath, ExitStatus *status);
