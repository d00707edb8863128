// The launch sequence: everything main() does, callable from tests.
#pragma once

#include <initializer_list>

// Runs the whole launch and returns the exit status: 0 when the installer
// was extracted and run, 4 when it was not, 13 when the installation log
// cannot be opened. A status other than 0 is also said in one line on
// standard error, naming the log.
int BavuMain(int argc, char **argv);

// Hard-links the identity file into the product directory unless a regular
// file is already there. 0 when it is in place, -1 when the link failed.
int CopyOemTdxFile(const char *programPath);

// Shows a desktop notice through xmessage for seconds seconds and waits for
// it to close; the message, one argument, is the parts joined. Without a
// display (DISPLAY unset or empty) the message is one line on standard
// error instead, its line breaks made spaces, and nothing waits.
void ShowNotice(int seconds, std::initializer_list<const char *> parts);

constexpr int EXIT_INSTALLER_RUN = 0;
constexpr int EXIT_NO_INSTALLER = 4;
constexpr int EXIT_NO_PERMISSION = 13;
