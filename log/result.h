// How a function of the launcher's rooms (log/, common/, trust/, payload/,
// libs/, bavuinstall/) says how it went. Every file of those rooms
// includes this header first, so that a reader meets the three forms
// before any code:
//
// 1. A predicate answers with bool: OwnedByUs, ReplaceableAt, IsNoexecDir.
//    It has no failure; where it cannot tell, its comment says which way
//    it answers.
//
// 2. Anything that can fail returns int: 0 done, -1 failed, with errno
//    set. Where the caller needs more than errno to say what went wrong
//    (a log line naming the part at fault, a refusal's reason), the
//    function takes one Reason record, below, and fills it on -1 (and
//    only then). A function that writes its own log line or message on
//    failure says so in its comment; it still returns 0 or -1. The
//    descriptor calls keep the form of the system calls they wrap: a
//    descriptor or a count, or -1 with errno. A call that makes no system
//    call and can fail only one way leaves errno as it was: the rule's
//    judgements (DirDistrust & co, which fill the Reason's text alone) and
//    the bounded string builders (BoundedConcat: it does not fit).
//
// 3. An outcome with more than two ends is one enum of its own, named for
//    its ends (ExtractOutcome: Ok, NotFound, Damaged, Failed; WalkOutcome:
//    Trusted, Missing, Refused); a step loop's "go on" is one of the
//    enum's own values, never a number chosen to stay clear of another
//    result.
//
// The system's own calls keep the results their callers elsewhere rely
// on, whatever the forms above say: CreateOrOpenLogFile and CloseLogFile
// (0 or an errno value, and FlushAndClose, which closes every log sink's
// stream for them), extract_mw (1 or 0), FindHeaderEx (0 or -1),
// CheckLibDepends (a count), GetStdLibcppVersion (a generation code),
// UpdateLibFiles (the status of its last command, as system() returns
// it), CheckLibsInStandardLocations, LookInSubPaths, AreAllLibsFound,
// CheckAltLibsChain, IsItLinkFileName (1 or 0), MakePathAccessable and
// CopyOemTdxFile (0 or -1), and main (the exit status). The raw wait
// status of a command is a value the log reports, not a result form.
#pragma once

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <cstring>

// Why something failed, for the caller's line: the name at fault (a path,
// a component of one, an entry's name; "" when none), the reason in words,
// and the errno value that went with it (0 when none did). Every text is
// cut to its buffer, never overrun.
struct Reason {
    char where[PATH_MAX];
    char text[128];
    int err;
};

// Fills reason (which may be nullptr: the caller wants errno only) and
// returns -1 with errno as it was on entry, so that a failing function can
// end in `return Fail(reason, where, text);`.
inline int Fail(Reason *reason, const char *where, const char *text)
{
    const int err = errno;
    if (reason) {
        snprintf(reason->where, sizeof reason->where, "%s", where ? where : "");
        snprintf(reason->text, sizeof reason->text, "%s", text ? text : "");
        reason->err = err;
    }
    errno = err;
    return -1;
}

// Fail with the reason formatted as printf does.
inline int FailF(Reason *reason, const char *where, const char *format, ...) __attribute__((format(printf, 3, 4)));
inline int FailF(Reason *reason, const char *where, const char *format, ...)
{
    const int err = errno;
    if (reason) {
        snprintf(reason->where, sizeof reason->where, "%s", where ? where : "");
        va_list ap;
        va_start(ap, format);
        vsnprintf(reason->text, sizeof reason->text, format, ap);
        va_end(ap);
        reason->err = err;
    }
    errno = err;
    return -1;
}
