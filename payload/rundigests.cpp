#include "log/result.h"

#include "payload/extractparts.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

#include "log/log.h"
#include "payload/digest.h"

// Finds and reads the digest entry of the file open on fd (its position is
// left alone) into d. A list ahead of every other entry says how long the
// payload is: a shorter file was cut short, and none of its entries is
// taken, whichever part is gone.
void ReadDigestsFromFd(int fd, RunDigests *d)
{
    d->ownName[0] = '\0';
    d->why = {};
    d->cut = false;
    memset(d->verifiedAt, 0, sizeof d->verifiedAt);
    DigestPlace place;
    d->state = LocateDigestEntry(fd, &place, &d->why);
    d->cut = place.cut;
    if (d->state != DIGESTS_FOUND)
        return;
    const _EXTENDED_FILE_HEADER_EX_ &hdr = place.hdr;
    (void)snprintf(d->ownName, sizeof d->ownName, "%.*s", static_cast<int>(sizeof hdr.fileName), hdr.fileName);
    if (ReadDigestList(fd, &hdr, place.headerPos + EXT_HEADER_SIZE, &d->list, &d->why) != 0)
        d->state = DIGESTS_DAMAGED;
    if (d->state != DIGESTS_FOUND || !place.atFront)
        return;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        (void)FailF(&d->why, nullptr, "fstat error %d", errno);
        d->state = DIGESTS_DAMAGED;
        return;
    }
    const uint64_t want = ListedFileSize(&d->list, place.headerPos, hdr.dataSize);
    const uint64_t have = static_cast<uint64_t>(st.st_size);
    if (have < want) {
        (void)FailF(&d->why, nullptr, "cut short: %llu of %llu bytes", static_cast<unsigned long long>(have),
                    static_cast<unsigned long long>(want));
        d->cut = true;
        d->state = DIGESTS_DAMAGED;
    }
}

void LogDamagedDigests(const char *path, const RunDigests &d)
{
    if (d.cut)
        LogFPrintf("err: %s is %s%s\n", path, strncmp(d.why.text, "cut short", 9) == 0 ? "" : "cut short: ",
                   d.why.text);
    else if (d.ownName[0] == '\0')
        LogFPrintf("err: the digest entry of %s cannot be read: %s\n", path, d.why.text);
    else
        LogFPrintf("err: digest entry [%s] of %s is damaged: %s\n", d.ownName, path, d.why.text);
}
