// The identity link of the product directory.
#pragma once

#include <sys/stat.h>

#include <cstddef>

// Hard-links the identity file into the product directory unless the file
// there is trusted and of one name, or the source's own second name. It
// links and never copies, whatever its name (the system's own) says: the
// identity file must stay one file. 0 when it is in place, -1 when the
// link failed.
int CopyOemTdxFile(const char *programPath);

// Whether the identity file at the product's name is, by the rule's walk
// as the run ends, a trusted file that is the source (the one this run
// judged, or one of a single name an earlier run linked): true linked,
// false absent.
bool IdentityLinkedAtEnd();

// How the source a run would link as the identity file is judged: none
// there to link, one the rule refuses, or one a run would link.
enum IdentitySourceVerdict {
    IDENTITY_SOURCE_NONE,
    IDENTITY_SOURCE_REFUSED,
    IDENTITY_SOURCE_ACCEPTED,
};

// The source judged exactly as CopyOemTdxFile judges it (beside the
// program, else in the working directory, through the directory's
// descriptor, the look bounded where others can write; target: the file
// at the product's name, or nullptr), with nothing logged or changed: for
// --plan. The source's name as the run's log would give it goes into shown,
// what was found at it into *st.
IdentitySourceVerdict JudgeIdentitySource(const char *programPath, const struct stat *target, char *shown,
                                          size_t size, struct stat *st);
