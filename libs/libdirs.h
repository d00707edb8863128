// The directories a library is installed into (libs/libdirs.cpp), reached
// through the library walk of the rule (trust/trust.h); MakePathAccessable
// is declared in libs/libs.h.
#pragma once

#include "libs/libs.h"
#include "trust/trust.h"

// Walks to the directory of dst (WALK_TO_PARENT with WALK_MAKE_DIRS and
// WALK_LIBRARY_DIRS): made where missing, each judged from the root down,
// closed or made anew where the rule says; then a name of another user's
// where ldconfig puts the soname link is removed (soname: the link
// ldconfig will make beside dst). 0 with w->cur the judged directory and
// w->lastName dst's name in it, or -1 with a log line.
int WalkToLibraryDir(const char *dst, const char *soname, TrustWalkState *w);

// Walks to the directory of path (absolute, or relative to the working
// directory, which is judged too) without making or changing anything:
// WALK_TRUSTED with w->cur and w->lastName, or the walk's refusal.
WalkOutcome WalkToParent(const char *path, TrustWalkState *w);

// Removes linkPath when it leads into a place the rule does not trust.
void RemoveUntrustedLinkPath(const char *linkPath);
