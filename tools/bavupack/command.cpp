/*
 * Shared output and error helpers for the packer. Every message goes through SayLine with the
 * "bavupack: " prefix on standard error, and Say splits multi-line text into such lines.
 * UsageError, Fail and Refuse turn a message into the exit status or -1 that their callers return,
 * and Flushed makes a write failure on standard output fail the run.
 */
#include "command.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

bool IsHelp(const std::string &arg) { return arg == "--help" || arg == "-h"; }

void SayLine(const std::string &line)
{
    fprintf(stderr, "bavupack: %s\n", line.c_str());
}

void Say(const std::string &message)
{
    // Each "\n" starts a new prefixed line; a trailing "\n" gives a last empty line, and an empty
    // message gives one empty line.
    for (size_t start = 0; start <= message.size();) {
        size_t end = message.find('\n', start);
        if (end == std::string::npos)
            end = message.size();
        SayLine(message.substr(start, end - start));
        start = end + 1;
    }
}

int UsageError(const std::string &message)
{
    SayLine(message);
    fputs("Try 'bavupack --help' for more information.\n", stderr);
    return kExitUsage;
}

int Fail(const std::string &message)
{
    Say(message);
    return kExitFailure;
}

int Refuse(std::string *error, const std::string &message)
{
    *error = message;
    return -1;
}

int Flushed(int rc)
{
    // kHelpShown becomes 0 before the flush, so help succeeds only when its text reached standard
    // output.
    if (rc == kHelpShown)
        rc = 0;
    if (fflush(stdout) != 0 || ferror(stdout))
        return Fail(std::string("cannot write the output: ") + strerror(errno));
    return rc;
}

std::string OptionText(const option *table, int val)
{
    // Searches up to the null-name terminator; a val with no long name is written as a short
    // option character.
    for (const option *o = table; o->name; o++)
        if (o->val == val)
            return std::string("--") + o->name;
    return std::string("-") + static_cast<char>(val);
}
