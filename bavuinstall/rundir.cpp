#include "log/result.h"

#include "bavuinstall/rundir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "common/fdio.h"
#include "log/retrydirpart.h"
#include "common/strbuf.h"
#include "common/uniquefd.h"
#include "trust/names.h"
#include "trust/trust.h"
#include "log/log.h"

namespace {

// The directory dir (absolute, or relative to the working directory) by
// the rule's walk: WALK_TRUSTED with w->cur, else the walk's answer.
int WalkToDir(const char *dir, TrustWalkState *w)
{
    if (dir[0] != '/' && TrustWorkingDir(w) != WALK_TRUSTED)
        return WALK_REFUSED;
    return TrustWalk(w, dir, WALK_TO_DIR);
}

} // namespace

int MakeRunDir(const char *dir, char *runDir, size_t size)
{
    const char *parts[] = {dir[0] == '/' ? "" : "./", dir, "/", RUN_DIR_NAME};
    if (BoundedConcat(runDir, size, parts, 4) != 0) {
        LogFPrintf("err: the run's directory cannot be made in %s: path too long\n", dir);
        return -1;
    }
    // Made in the extraction directory the walk judged, through its
    // descriptor, as mkdtemp makes it.
    TrustWalkState w;
    char name[sizeof RUN_DIR_NAME];
    memcpy(name, RUN_DIR_NAME, sizeof name);
    int err = ENOENT;
    if (WalkToDir(dir, &w) == WALK_TRUSTED && MakeTempDirAt(w.cur.Get(), name) == 0) {
        memcpy(runDir + strlen(runDir) - strlen(name), name, strlen(name));
        // mkdir asks for 0700, which a caller's umask could cut further.
        UniqueFd made(OpenAtJudged(w.cur.Get(), name, O_RDONLY | O_DIRECTORY));
        if (made.Get() >= 0)
            (void)fchmod(made.Get(), 0700);
        return 0;
    }
    err = errno;
    LogFPrintf("err: the run's directory cannot be made in %s, error %d\n", dir, err);
    runDir[0] = '\0';
    return -1;
}

void RemoveRunDir(const char *runDir)
{
    if (!runDir || runDir[0] == '\0')
        return;
    char dir[PATH_MAX];
    if (DirectoryPart(runDir, dir, sizeof dir) != 0)
        return;
    TrustWalkState w;
    if (WalkToDir(dir[0] ? dir : "/", &w) != WALK_TRUSTED)
        return;
    // tar writes only the members it is asked for: nothing deep.
    (void)RemoveTreeAt(w.cur.Get(), LastComponent(runDir));
}
