// The rule of trust for every name a run as root looks at, opens, links,
// appends to or runs (the README's table under "Running safely as root"
// lists them all).
//
// A trusted directory: root or the running user owns it, and neither its
// group nor others can write it, unless it is sticky (as /tmp is): then
// only the entries root or the running user own are trusted in it, since
// nobody else can rename or remove those.
// A trusted file: in a trusted directory, owned by root or the running
// user, a regular file, with one link (kernels before 3.6 let anyone
// hard-link any file, so a second name may be another user's choice).
// Each is judged through a descriptor or on the entry itself (fstat, or
// fstatat without following a link), the directory before any name in it.
#pragma once

#include <sys/stat.h>

#include <cstddef>

bool OwnedByUs(const struct stat &st);
bool OthersCanWrite(const struct stat &st);

// Why a directory cannot be trusted (into why, size bytes), or nullptr.
const char *DirDistrust(const struct stat &dir, char *why, size_t size);

// Why an entry, judged as st (not following a link), is not a trusted
// file (into why), or nullptr. The directory is judged on its own.
const char *FileDistrust(const struct stat &st, char *why, size_t size);

// Opens the directory at path (O_DIRECTORY, O_NOFOLLOW on its last
// component, close-on-exec) and judges it into *st: the descriptor, or -1
// with errno set.
int OpenDirJudged(int at, const char *path, struct stat *st);
