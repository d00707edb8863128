// The launcher's commands that only read its own file: --check, --list and
// --help. They need no root, open no log, take no lock and create nothing,
// so that an administrator can look at a launcher before running it.
#pragma once

// When word is exactly one of the commands, runs it on the program file
// programPath names and returns 1 with *status the exit status: 0 when the
// file is whole (always for --help), 4 when it is not. Any other word is
// not a command (it is the extraction directory): 0.
int RunFileCommand(const char *word, const char *programPath, int *status);
