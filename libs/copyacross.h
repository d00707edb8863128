// The move of an installed library into place (libs/copyacross.cpp),
// through the descriptors of directories the rule's walk judged.
#pragma once

#include "libs/libs.h"

// Removes what a run stopped during a copy across file systems left
// beside name in the judged directory dirFd (shown as dir in the log):
// our own regular files named ".NAME.XXXXXX".
void RemoveLeftoverCopies(int dirFd, const char *dir, const char *name);

// renameat(srcDir, src, dstDir, dst), or across file systems a copy beside
// dst renamed over it (its write through hooks->copyWrite), src then
// removed. 0, or -1.
int MoveFile(int srcDir, const char *src, int dstDir, const char *dst, const LibHooks *hooks);
