// The launch sequence: everything main() does, callable from tests.
#pragma once

#include "bavuinstall/exitstatus.h"

// Runs the whole launch and returns the exit status: 0 when the installer
// was extracted and run, 4 when it was not, 13 when the installation log
// cannot be opened. A status other than 0 is also said in one line on
// standard error, naming the log.
int BavuMain(int argc, char **argv);
