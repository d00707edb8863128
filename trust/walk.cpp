// The walk of the rule: a path resolved one component at a time through
// descriptors, each directory judged before the next name in it is looked
// at, and, for a library's place, the directories made and closed on the
// way (trust/trust.h).
#include "log/result.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "common/fdio.h"
#include "common/strbuf.h"
#include "log/log.h"
#include "trust/trust.h"

namespace {

// As the kernel's own limit on the links one path name may pass through.
constexpr int kMaxLinks = 40;
// "/" and the directory below it ("/usr") are the host's own: a library
// walk judges them, never changes them.
constexpr int kHostsOwnDepth = 2;

int Mode(int to) { return to & WALK_MODE_MASK; }

// The walk ends refused, why into w->end.text (w->end.where names the
// part at fault). The rule's judgements refuse the walk themselves,
// judging into w->end.
WalkOutcome WalkRefused(TrustWalkState *w, const char *why)
{
    (void)BoundedCopy(w->end.text, sizeof w->end.text, why);
    return WALK_REFUSED;
}

// Refused with the error number the text names (w->end.err is 0 from the
// walk's start on, and a walk is refused once).
WalkOutcome WalkRefusedErr(TrustWalkState *w, const char *why, int err)
{
    w->end.err = err;
    return WalkRefused(w, why);
}

// The name of the directory reached so far, for the log lines only: every
// decision is made on descriptors.
void EnterName(char *where, size_t size, const char *name)
{
    const char *parts[] = {where, strcmp(where, "/") == 0 ? "" : "/", name};
    if (BoundedConcat(where, size, parts, 3) != 0)
        (void)BoundedCopy(where, size, "(a long path)");
}

void LeaveName(char *where)
{
    char *slash = strrchr(where, '/');
    if (slash == where)
        where[1] = '\0';
    else if (slash)
        *slash = '\0';
}

// An absolute path, or a link's absolute target, starts the walk again at
// the root, which must be trusted like every directory below it.
WalkOutcome StartAtRoot(TrustWalkState *w)
{
    w->cur.Reset(OpenDirAt(AT_FDCWD, "/"));
    w->depth = 0;
    (void)BoundedCopy(w->end.where, sizeof w->end.where, "/");
    if (w->cur.Get() < 0 || fstat(w->cur.Get(), &w->curSt) != 0)
        return WalkRefused(w, "cannot be opened");
    if (DirDistrust(w->curSt, &w->end) != 0)
        return WALK_REFUSED;
    return WALK_GO_ON;
}

// Takes the next component of the rest into name: WALK_GO_ON, WALK_TRUSTED
// at the end, WALK_REFUSED when it is too long.
WalkOutcome NextComponent(TrustWalkState *w, char (&name)[NAME_MAX + 1])
{
    while (w->rest[w->at] == '/')
        w->at++;
    if (w->rest[w->at] == '\0')
        return WALK_TRUSTED;
    size_t len = strcspn(w->rest + w->at, "/");
    if (len > NAME_MAX)
        return WalkRefused(w, "holds a name that is too long");
    memcpy(name, w->rest + w->at, len);
    name[len] = '\0';
    w->at += len;
    return WALK_GO_ON;
}

bool AtLastComponent(const TrustWalkState *w)
{
    size_t i = w->at;
    while (w->rest[i] == '/')
        i++;
    return w->rest[i] == '\0';
}

// A missing or unopenable component below a directory that only trusted
// users can change: nobody else can create it meanwhile. Where others can
// write, they could.
WalkOutcome Missing(TrustWalkState *w, const char *what, int err)
{
    if (!OthersCanWrite(w->curSt))
        return WALK_MISSING;
    char why[64];
    snprintf(why, sizeof why, "%s (error %d) in a directory others can write", what, err);
    return WalkRefusedErr(w, why, err);
}

// The component name of the walk is the symbolic link st: its target goes
// in front of the rest.
WalkOutcome FollowLink(TrustWalkState *w, const char *name, const struct stat &st)
{
    Reason why;
    // Whoever made a link chose its target, maybe while the directory was
    // open to them and before it was closed: it is followed, wherever it
    // lies, only as the rule says.
    if (LinkDistrust(st, &why) != 0) {
        EnterName(w->end.where, sizeof w->end.where, name);
        char shown[96];
        snprintf(shown, sizeof shown, OthersCanWrite(w->curSt) ? "%s in a directory others can write" : "%s", why.text);
        return WalkRefused(w, shown);
    }
    if (++w->links > kMaxLinks)
        return WalkRefused(w, "passes through too many symbolic links");
    char target[PATH_MAX];
    ssize_t n = readlinkat(w->cur.Get(), name, target, sizeof target - 1);
    if (n < 0) {
        EnterName(w->end.where, sizeof w->end.where, name);
        return WalkRefused(w, "is a symbolic link that cannot be read");
    }
    target[n] = '\0';
    char joined[sizeof w->rest];
    const char *parts[] = {target, "/", w->rest + w->at};
    if (BoundedConcat(joined, sizeof joined, parts, 3) != 0) {
        (void)BoundedCopy(w->end.where, sizeof w->end.where, w->path);
        return WalkRefused(w, "is too long");
    }
    memcpy(w->rest, joined, strlen(joined) + 1);
    w->at = 0;
    if (target[0] == '/')
        return StartAtRoot(w);
    return WALK_GO_ON;
}

bool LibraryDirBelowHosts(const TrustWalkState *w, int to)
{
    return (to & WALK_LIBRARY_DIRS) != 0 && w->depth >= kHostsOwnDepth;
}

// Steps into the directory name, which must be trusted like every one
// above it; in a library walk one of root's below the host's own that
// others can write is closed instead.
WalkOutcome EnterDir(TrustWalkState *w, const char *name, int to)
{
    char why[64];
    int next = OpenDirAt(w->cur.Get(), name);
    int openErr = errno;
    const bool up = strcmp(name, "..") == 0;
    if (up)
        LeaveName(w->end.where);
    else
        EnterName(w->end.where, sizeof w->end.where, name);
    if (next < 0)
        return Missing(w, "cannot be opened", openErr);
    w->cur.Reset(next);
    w->depth = up ? (w->depth > 0 ? w->depth - 1 : 0) : w->depth + 1;
    if (fstat(w->cur.Get(), &w->curSt) != 0)
        return WalkRefused(w, "cannot be examined");
    if (Mode(to) == WALK_TO_SEARCH && AtLastComponent(w)) {
        // Judged by the caller name by name, and closed by it when others
        // can write it; another user's is theirs to change, and not entered.
        if (!OwnedByUs(w->curSt)) {
            snprintf(why, sizeof why, "belongs to uid %u", static_cast<unsigned>(w->curSt.st_uid));
            return WalkRefused(w, why);
        }
        return WALK_GO_ON;
    }
    if (LibraryDirBelowHosts(w, to) && OwnedByUs(w->curSt) && OthersCanWrite(w->curSt)) {
        const unsigned old = static_cast<unsigned>(w->curSt.st_mode & 07777);
        if (CloseDirAt(w->cur.Get(), w->curSt) != 0) {
            const int err = errno;
            snprintf(why, sizeof why, "is writable by others, error %d", err);
            return WalkRefusedErr(w, why, err);
        }
        LogFPrintf("library directory %s was writable by others (mode %04o); made 0755\n", w->end.where, old);
        return WALK_GO_ON;
    }
    if (DirDistrust(w->curSt, &w->end) != 0)
        return WALK_REFUSED;
    return WALK_GO_ON;
}

// A directory of the walk that is missing, made in the judged parent.
WalkOutcome MakeDir(TrustWalkState *w, const char *name, int to, int err)
{
    // The mode a directory always got here, under the run's umask (022
    // added to the caller's): nobody else can write it.
    if (err != ENOENT || MakeDirAt(w->cur.Get(), name, 07777) != 0) {
        w->madeErr = err != ENOENT ? err : errno;
        w->madeAt = w->at;
        EnterName(w->end.where, sizeof w->end.where, name);
        char why[64];
        snprintf(why, sizeof why, "cannot be made, error %d", w->madeErr);
        return WalkRefusedErr(w, why, w->madeErr);
    }
    return EnterDir(w, name, to);
}

// In a library directory of root's that is trusted now, whatever another
// user left at the next directory's name while it was open (their own
// directory with their own library, their link to /srv, a file) is moved
// aside and removed, and the directory made anew. WALK_GO_ON when the name is
// as the rule wants it or made anew; WALK_REFUSED with a log line.
WalkOutcome ReplaceForeign(TrustWalkState *w, const char *name, const struct stat &st)
{
    if ((S_ISDIR(st.st_mode) && OwnedByUs(st)) || (S_ISLNK(st.st_mode) && LinkDistrust(st, nullptr) == 0))
        return WALK_GO_ON; // ours: a directory is judged when entered, a link followed as the rule says
    // Another user's directory, a link of root's of more names than one,
    // or anything else at a directory's name.
    Reason why;
    const char *bad = "is not a directory";
    if ((S_ISDIR(st.st_mode) && DirDistrust(st, &why) != 0) ||
        (S_ISLNK(st.st_mode) && OwnedByUs(st) && LinkDistrust(st, &why) != 0))
        bad = why.text;
    char shown[PATH_MAX];
    (void)BoundedCopy(shown, sizeof shown, w->end.where);
    EnterName(shown, sizeof shown, name);
    char aside[NAME_MAX + 1];
    const AsideOutcome gone = MoveAsideAndRemove(w->cur.Get(), name, aside, sizeof aside);
    if (gone == ASIDE_FAILED) {
        LogFPrintf("err: library directory %s %s and cannot be moved aside\n", shown, bad);
        (void)BoundedCopy(w->end.where, sizeof w->end.where, shown);
        return WalkRefused(w, "cannot be moved aside");
    }
    if (MakeDirAt(w->cur.Get(), name, 0755) != 0) {
        LogFPrintf("err: library directory %s %s and cannot be made anew, error %d\n", shown, bad, errno);
        (void)BoundedCopy(w->end.where, sizeof w->end.where, shown);
        return WalkRefused(w, "cannot be made anew");
    }
    if (gone == ASIDE_GONE)
        LogFPrintf("library directory %s %s; removed and made anew\n", shown, bad);
    else
        LogFPrintf("library directory %s %s; moved aside as %s, which cannot be removed whole, and made anew\n",
                   shown, bad, aside);
    return WALK_GO_ON;
}

// One component of the walk: WALK_GO_ON, or the walk's result.
WalkOutcome WalkComponent(TrustWalkState *w, int to)
{
    char name[NAME_MAX + 1];
    const WalkOutcome r = NextComponent(w, name);
    if (r == WALK_TRUSTED && (Mode(to) == WALK_TO_FILE || Mode(to) == WALK_TO_PARENT)) {
        // The path ended on a directory.
        return WalkRefused(w, "is not a regular file");
    }
    if (r != WALK_GO_ON)
        return r;
    if (strcmp(name, ".") == 0)
        return WALK_GO_ON;
    const bool last = AtLastComponent(w);
    // A name followed by "/" is a directory's, even at the end.
    if (Mode(to) == WALK_TO_PARENT && w->rest[w->at] == '\0') {
        if (strcmp(name, "..") == 0)
            return WalkRefused(w, "is not a regular file");
        // The name is the caller's to act on, through w->cur.
        w->lastName = w->rest + w->at - strlen(name);
        return WALK_TRUSTED;
    }
    struct stat st;
    if (fstatat(w->cur.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        int err = errno;
        if ((to & WALK_MAKE_DIRS) != 0 && !(Mode(to) == WALK_TO_FILE && last) && !OthersCanWrite(w->curSt))
            return MakeDir(w, name, to, err);
        if (!OthersCanWrite(w->curSt))
            return WALK_MISSING;
        EnterName(w->end.where, sizeof w->end.where, name);
        return Missing(w, "cannot be examined", err);
    }
    const bool dirWanted = !(Mode(to) == WALK_TO_FILE && last);
    if (dirWanted && LibraryDirBelowHosts(w, to) && OwnedByUs(w->curSt) && strcmp(name, "..") != 0) {
        if (ReplaceForeign(w, name, st) != WALK_GO_ON)
            return WALK_REFUSED;
        if (fstatat(w->cur.Get(), name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return WalkRefused(w, "cannot be examined");
    }
    if (S_ISLNK(st.st_mode))
        return FollowLink(w, name, st);
    if (Mode(to) == WALK_TO_FILE && last && !S_ISDIR(st.st_mode)) {
        EnterName(w->end.where, sizeof w->end.where, name);
        if (FileDistrust(st, &w->end, OthersCanWrite(w->curSt) ? TRUST_DIR_OPEN : 0) != 0)
            return WALK_REFUSED;
        w->fileSt = st;
        return WALK_TRUSTED;
    }
    if ((to & WALK_MAKE_DIRS) != 0 && !S_ISDIR(st.st_mode))
        return MakeDir(w, name, to, EEXIST);
    return EnterDir(w, name, to);
}

} // namespace

WalkOutcome TrustWalk(TrustWalkState *w, const char *path, int to)
{
    w->path = path;
    w->at = 0;
    w->links = 0;
    w->madeErr = 0;
    w->madeAt = 0;
    w->lastName = nullptr;
    w->end.text[0] = '\0';
    w->end.err = 0;
    if (BoundedCopy(w->rest, sizeof w->rest, path) != 0) {
        (void)BoundedCopy(w->end.where, sizeof w->end.where, path);
        return WalkRefused(w, "is too long");
    }
    if (w->rest[0] == '/' && StartAtRoot(w) != WALK_GO_ON)
        return WALK_REFUSED;
    WalkOutcome r;
    while ((r = WalkComponent(w, to)) == WALK_GO_ON) {
    }
    return r;
}

bool TrustedFilePath(const char *path, TrustWalkState *why)
{
    TrustWalkState own;
    TrustWalkState *w = why ? why : &own;
    if (path[0] != '/') {
        (void)WalkRefused(w, "is not an absolute path");
        return false;
    }
    return TrustWalk(w, path, WALK_TO_FILE) == WALK_TRUSTED;
}

WalkOutcome TrustWorkingDir(TrustWalkState *w)
{
    w->end.err = 0;
    w->depth = 0;
    w->cur.Reset(OpenDirAt(AT_FDCWD, "."));
    if (w->cur.Get() < 0 || fstat(w->cur.Get(), &w->curSt) != 0) {
        (void)BoundedCopy(w->end.where, sizeof w->end.where, ".");
        return WalkRefused(w, "cannot be opened");
    }
    if (!getcwd(w->end.where, sizeof w->end.where))
        (void)BoundedCopy(w->end.where, sizeof w->end.where, ".");
    // The working directory and each directory above it, up to the root,
    // judged through ".." descriptors; the walk then starts from it.
    char name[PATH_MAX];
    (void)BoundedCopy(name, sizeof name, w->end.where);
    struct stat st = w->curSt;
    UniqueFd dir(DupCloseOnExec(w->cur.Get()));
    if (dir.Get() < 0)
        return WalkRefused(w, "cannot be examined");
    for (;;) {
        if (DirDistrust(st, &w->end) != 0) {
            (void)BoundedCopy(w->end.where, sizeof w->end.where, name);
            return WALK_REFUSED;
        }
        UniqueFd up(OpenDirAt(dir.Get(), ".."));
        struct stat upSt;
        if (up.Get() < 0 || fstat(up.Get(), &upSt) != 0) {
            LeaveName(name);
            (void)BoundedCopy(w->end.where, sizeof w->end.where, name);
            return WalkRefused(w, "cannot be opened");
        }
        dir = std::move(up);
        if (upSt.st_dev == st.st_dev && upSt.st_ino == st.st_ino)
            return WALK_TRUSTED; // ".." of the root is the root
        st = upSt;
        LeaveName(name);
    }
}
