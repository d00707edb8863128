#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "bavuinstall/launch.h"
#include "bavuinstall/log.h"
#include "common/strbuf.h"

namespace {
constexpr char kTdxTarget[] = "/usr/bin/quarvelion/zvoemtid.tdx";
constexpr char kTdxName[] = "zvoemtid.tdx";
} // namespace

int CopyOemTdxFile(const char *programPath)
{
    struct stat st;
    if (stat(kTdxTarget, &st) == 0 && S_ISREG(st.st_mode))
        return 0;

    // The file travels next to the launcher; when it is not there the
    // administrator may have put it in the working directory instead.
    const char *source = kTdxName;
    char beside[256];
    const char *slash = programPath ? strrchr(programPath, '/') : nullptr;
    if (slash) {
        size_t dirLen = static_cast<size_t>(slash - programPath) + 1;
        if (dirLen + sizeof kTdxName > sizeof beside) {
            LogFPrintf("err: identity file path beside %s is too long\n", programPath);
            return -1;
        }
        memcpy(beside, programPath, dirLen);
        memcpy(beside + dirLen, kTdxName, sizeof kTdxName);
        if (stat(beside, &st) == 0)
            source = beside;
    }

    // unlink never removes a directory; a stale link or file makes way.
    (void)unlink(kTdxTarget);
    // A hard link, never a copy: the identity file must stay one file.
    return link(source, kTdxTarget);
}
