// The move of an installed library into place (libs/copyacross.cpp).
#pragma once

#include "libs/libs.h"

// Removes what a run stopped during a copy across file systems left
// beside dst: our own regular files named ".NAME.XXXXXX".
void RemoveLeftoverCopies(const char *dst);

// rename(src, dst), or across file systems a copy beside dst renamed over
// it (its write through hooks->copyWrite), src then removed. 0, or -1.
int MoveFile(const char *src, const char *dst, const LibHooks *hooks);
