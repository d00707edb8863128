// The identity link of the product directory.
#pragma once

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
