// What the search meets, judged by the rule of trust/trust.h: whether an
// entry may count as a library found, and whether a directory may be
// searched (libs/counting.cpp).
#pragma once

#include <sys/stat.h>

#include "libs/libs.h"

inline bool IsFound(const _LIB_FILES_INFO_ *record) { return (record->status & LIB_STATUS_FOUND) != 0; }

// Whether name is the last component of the record's link path.
bool NameMatches(const _LIB_FILES_INFO_ *record, const char *name);

// The directory being searched, judged once when it is opened.
struct SearchedDir {
    int fd;
    struct stat st;
    const char *path;
    bool closed; // others could write it until this run made it 0755
    const LibHooks *hooks;
};

// Whether the entry name of the searched directory may count as a library
// found, by the rule of trust/trust.h: the directory root's (or ours)
// and, when others could write it, made 0755 before the entry is judged;
// the entry and what a link there leads to root's (or ours). A name no
// requirement wants counts for nothing either way and is not judged, so
// a clean host's search reads as it always has.
bool MayCount(const _LIB_FILES_INFO_ *table, SearchedDir *dir, const char *name);

// The lines one search logs about what it meets are bounded: started
// again for each search, and whether one more line may be logged (once
// past the bound, a line says so).
void StartSearchLines();
bool SearchMayLog();

// Whether the search may go into the entry name of the searched directory.
bool MayEnter(const SearchedDir *dir, const char *name);
