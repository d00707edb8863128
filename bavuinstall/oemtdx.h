// The identity link of the product directory.
#pragma once

// Hard-links the identity file into the product directory unless a regular
// file is already there. 0 when it is in place, -1 when the link failed.
int CopyOemTdxFile(const char *programPath);
