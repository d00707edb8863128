// The directories a library is installed into (libs/libdirs.cpp);
// MakePathAccessable is declared in libs/libs.h.
#pragma once

#include "libs/libs.h"

// The directories of dst, each judged by the rule of common/trust.h from
// the root down through descriptors; a library directory of root's that
// others can write is made 0755, another user's name in the way removed
// (soname: the link ldconfig will make beside dst). 0, or -1 with a log
// line.
int TrustLibraryDirs(const char *dst, const char *soname);

// Removes linkPath when it leads into a place the rule does not trust.
void RemoveUntrustedLinkPath(const char *linkPath);
