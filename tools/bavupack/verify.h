// The verify command: whether a launcher file's payload will work, entry by
// entry. Reads the library archives with libarchive.
#pragma once

// Prints one line per sound entry on standard output and one line per
// problem on standard error. 0 when there is no problem, else 1.
int VerifyLauncher(const char *path);
