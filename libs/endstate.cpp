// The end of a run's provisioning, judged: what the host holds for each
// installable library when the run ends, by the rule's own walk, not by
// what the steps before logged.
#include "log/result.h"

#include <cstring>

#include "common/strbuf.h"
#include "trust/trust.h"
#include "libs/counting.h"
#include "libs.h"

LibEnd JudgeLibraryEnd(const _LIB_FILES_INFO_ *record, LibEndState *out)
{
    out->soname = LastComponent(record->linkName);
    if (!out->soname)
        out->soname = record->linkName;
    out->realPath[0] = '\0';
    // A library the search found elsewhere is judged where it was found;
    // any other by its link path, as the loader reaches it.
    char found[LIB_PATH_SIZE];
    const char *path = record->linkName;
    if (IsFound(record) && record->foundDir && BoundedJoin(found, sizeof found, record->foundDir, out->soname) == 0)
        path = found;
    TrustWalkState w;
    if (!TrustedFilePath(path, &w)) {
        out->state = LIB_END_NOT_INSTALLED;
        return out->state;
    }
    (void)BoundedCopy(out->realPath, sizeof out->realPath, w.end.where);
    out->state = (record->status & LIB_STATUS_INSTALLED) != 0 ? LIB_END_INSTALLED : LIB_END_PRESENT;
    return out->state;
}

int CountNotInstalled(const _LIB_FILES_INFO_ *table)
{
    int n = 0;
    for (const _LIB_FILES_INFO_ *r = table; r->kind != 0 && r->linkName; r++) {
        LibEndState end;
        if ((r->kind & LIB_KIND_NOT_INSTALLABLE) == 0 && JudgeLibraryEnd(r, &end) == LIB_END_NOT_INSTALLED)
            n++;
    }
    return n;
}
