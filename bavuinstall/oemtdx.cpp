#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>

#include "bavuinstall/launch.h"
#include "log/log.h"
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
    // Room for any program path the system can start plus the name, so
    // that no program path needs a limit of its own here.
    const char *source = kTdxName;
    char beside[PATH_MAX + sizeof kTdxName];
    const char *slash = programPath ? strrchr(programPath, '/') : nullptr;
    if (slash) {
        size_t dirLen = static_cast<size_t>(slash - programPath) + 1;
        if (dirLen < PATH_MAX) {
            memcpy(beside, programPath, dirLen);
            memcpy(beside + dirLen, kTdxName, sizeof kTdxName);
            if (stat(beside, &st) == 0)
                source = beside;
        }
    }

    // unlink never removes a directory; a stale link or file makes way.
    (void)unlink(kTdxTarget);
    // A hard link, never a copy: the identity file must stay one file.
    return link(source, kTdxTarget);
}
