#include "log/result.h"

#include "bavuinstall/notice.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "common/cmdline.h"
#include "common/strbuf.h"
#include "log/log.h"

namespace {

// A notice that is still open this long after its own timeout (its
// program stuck on a display nobody answers) is killed, and the run goes on.
constexpr int kNoticeMargin = 3;

bool HasDisplay()
{
    const char *display = getenv("DISPLAY");
    return display && display[0] != '\0';
}

// Without a display (a server reached over ssh) xmessage could only fail,
// so the notice becomes one line on standard error; nobody is there to
// close a box, so nothing waits either.
void NoticeToTerminal(char *message)
{
    size_t n = strlen(message);
    while (n > 0 && message[n - 1] == '\n')
        message[--n] = '\0';
    for (char *p = message; *p; p++) {
        if (*p == '\n')
            *p = ' ';
    }
    (void)fflush(stdout);
    (void)fprintf(stderr, "%s\n", message);
}

} // namespace

void ShowNotice(int seconds, std::initializer_list<const char *> parts)
{
    char message[512];
    char timeout[16];
    CommandLine cmd;
    CmdStart(&cmd);
    CmdWord(&cmd, "xmessage");
    CmdWord(&cmd, "-timeout");
    snprintf(timeout, sizeof timeout, "%d", seconds);
    CmdWord(&cmd, timeout);
    CmdWord(&cmd, "-center");
    if (BoundedConcat(message, sizeof message, parts.begin(), parts.size()) != 0)
        cmd.tooLong = 1;
    else
        CmdValue(&cmd, message);
    if (cmd.tooLong) {
        // Said in the log only when it is open: the permissions notice comes
        // exactly when it cannot be, and must not try to open it again.
        if (fLog)
            LogFPrintf("err: notice too long, not shown\n");
        return;
    }
    // A notice can wait for a click for seconds; what the log says so far
    // is in the file by then, so a run stopped there loses none of it and
    // the log reads in the order the administrator saw things.
    if (fLog)
        (void)fflush(fLog);
    if (!HasDisplay()) {
        NoticeToTerminal(message);
        return;
    }
    bool killed = false;
    (void)CmdRunFor(&cmd, seconds + kNoticeMargin, &killed);
    if (killed && fLog)
        LogFPrintf("notice still open %d seconds after its timeout of %d; xmessage killed\n", kNoticeMargin, seconds);
}
