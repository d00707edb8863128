// What the packer's commands share: their exit statuses, how an error is
// said, and how an option is named.
//
// The packer's error convention: a check that can fail returns an int, 0
// or -1, with the message in a std::string *error (Refuse); a command
// returns its exit status (0, kExitFailure after Fail, kExitUsage after
// UsageError, the only places that write "bavupack: ") or kHelpShown,
// which is neither; a predicate returns bool. Options are read with
// getopt_long (opterr 0: the messages are the packer's own).
#pragma once

#include <getopt.h>

#include <string>
#include <vector>

#include "inputs.h"

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// What a command returns when its help was asked for: main prints it, and
// the exit status is 0 once it reached its reader. No exit status and no
// failure (-1) has this value.
constexpr int kHelpShown = 256;

// "bavupack: ", line and a line feed on standard error: the one place the
// prefix is written.
void SayLine(const std::string &line);

// One SayLine for each line of message.
void Say(const std::string &message);

// SayLine(message), the pointer to --help, and kExitUsage.
int UsageError(const std::string &message);

// *error = message; -1: how a check of the packer refuses.
int Refuse(std::string *error, const std::string &message);

// Says message and returns kExitFailure.
int Fail(const std::string &message);

bool IsHelp(const std::string &arg);

// How the option val of a getopt_long table is written: "--name", or
// "-c" for a short one.
std::string OptionText(const struct option *table, int val);

// The images this packer ships, as its build recorded them.
std::vector<ShippedImage> ShippedImages();

// rc, once standard output reached its reader (kHelpShown: 0); else the
// run fails: a report or a help text cut off by a full disk must not look
// like a whole one.
int Flushed(int rc);

// The commands, each with argv[0] its name, and their help texts, each in
// the command's own file: 0 or an exit status, kHelpShown when the help
// was asked for (main.cpp prints it, from its table of commands).
int Create(int argc, char **argv);         // create.cpp
int ListCommand(int argc, char **argv);    // listverify.cpp
int VerifyCommand(int argc, char **argv);  // listverify.cpp
int ExtractCommand(int argc, char **argv); // extract.cpp
extern const char kCreateHelp[];
extern const char kListHelp[];
extern const char kVerifyHelp[];
extern const char kExtractHelp[];
