#include "packlog.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <string>

#include "log/log.h"

// The payload code never names the log file itself, but should anything
// redirect output to LogFileName, it goes nowhere.
char LogFileName[sizeof INSTALL_LOG_PATH] = "/dev/null";
FILE *fLog = nullptr;

namespace {

bool gKeep = false;
std::string gPath;
std::string gText;
FILE *gFile = nullptr;

// Each write goes to memory and to the --log file; a failed write there
// fails the stream, which CloseLogFile then reports.
ssize_t TeeWrite(void *, const char *buf, size_t size)
{
    gText.append(buf, size);
    if (gFile && fwrite(buf, 1, size, gFile) != size)
        return -1;
    return static_cast<ssize_t>(size);
}

int TeeClose(void *)
{
    int rc = 0;
    if (gFile)
        rc = fclose(gFile);
    gFile = nullptr;
    return rc;
}

} // namespace

void SetPackLogPath(const char *path)
{
    gKeep = true;
    gPath = path ? path : "";
}

std::string PackLogText() { return gText; }

// The path argument is ignored on purpose: whatever the caller names, only
// the file given with --log is ever opened. LogFPrintf and CloseLogFile are
// the log's own writer (log/logwrite.cpp).
int CreateOrOpenLogFile(const char *, int)
{
    if (fLog || !gKeep)
        return 0;
    if (!gPath.empty()) {
        gFile = fopen(gPath.c_str(), "ae");
        if (!gFile)
            return errno;
    }
    cookie_io_functions_t tee = {nullptr, TeeWrite, nullptr, TeeClose};
    fLog = fopencookie(nullptr, "w", tee);
    if (!fLog) {
        const int err = errno;
        (void)TeeClose(nullptr);
        return err;
    }
    return 0;
}
