/*
 * Builds a shell command line in a CommandLine's fixed buffer and runs it through /bin/sh -c.
 * CmdStart must come first; every word then goes through Append, which on overflow sets tooLong
 * and appends nothing more, so CmdRunFor refuses the line rather than run a cut one.
 */
#include "log/result.h"

#include "cmdline.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/spawn.h"
#include "log/log.h"

namespace {

void Append(CommandLine *cmd, const char *s, size_t n)
{
    if (cmd->tooLong)
        return;
    // Room must be left for the terminating NUL: with 511 of 512 bytes used, even n of 1 fails.
    if (n >= sizeof cmd->text - cmd->length) {
        cmd->tooLong = true;
        return;
    }
    memcpy(cmd->text + cmd->length, s, n);
    cmd->length += n;
    cmd->text[cmd->length] = '\0';
}

void Separate(CommandLine *cmd)
{
    // No space before the first word.
    if (cmd->length > 0)
        Append(cmd, " ", 1);
}

} // namespace

void CmdStart(CommandLine *cmd)
{
    cmd->text[0] = '\0';
    cmd->length = 0;
    cmd->tooLong = false;
}

void CmdWord(CommandLine *cmd, const char *word)
{
    Separate(cmd);
    Append(cmd, word, strlen(word));
}

void CmdValue(CommandLine *cmd, const char *value)
{
    // Inside single quotes the shell takes every byte literally; a quote
    // itself is written as '\'' (close, escaped quote, reopen).
    Separate(cmd);
    Append(cmd, "'", 1);
    // The value it's becomes 'it'\''s': each quote costs four bytes.
    for (const char *p = value; *p; p++) {
        if (*p == '\'')
            Append(cmd, "'\\''", 4);
        else
            Append(cmd, p, 1);
    }
    Append(cmd, "'", 1);
}

void CmdAppendOutputTo(CommandLine *cmd, const char *file)
{
    CmdWord(cmd, ">>");
    CmdValue(cmd, file);
}

int CmdRun(const CommandLine *cmd) { return CmdRunFor(cmd, 0, nullptr); }

int CmdRunFor(const CommandLine *cmd, int seconds, bool *killed)
{
    if (killed)
        *killed = false;
    if (cmd->tooLong) {
        LogFPrintf("command line over %d characters, not run\n", static_cast<int>(sizeof cmd->text - 1));
        return -1;
    }
    // What we printed so far comes before anything the command prints.
    (void)fflush(stdout);
    // The whole text is one argument, so only the shell's parsing of it splits words.
    char *const argv[] = {const_cast<char *>("sh"), const_cast<char *>("-c"), const_cast<char *>(cmd->text), nullptr};
    ProgramEnd end;
    (void)RunProgramFor("/bin/sh", argv, SPAWN_COMMAND_ENVIRONMENT, seconds, &end);
    if (killed)
        *killed = end.killed;
    return end.status;
}
