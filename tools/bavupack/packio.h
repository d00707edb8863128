// The writes and reads the packing is made of (packio.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sha2.h>

#include "common/uniquefd.h"

// The file being written, with what every write to it needs: its name for
// the messages, the copy buffer and where a failure is said.
struct PackWriter {
    int fd;
    const std::string &path;
    std::string *error;
    std::vector<char> buf = std::vector<char>(1 << 20);
};

std::string LastPart(const std::string &path);

std::string ErrnoText(int err);

// Opens path for reading and makes sure it is a regular file, whose size is
// then known before a byte of the output is written. 0, or -1 with *error.
int OpenRegular(const std::string &path, UniqueFd *fd, uint64_t *size, std::string *error);

// size bytes to the output. 0, or -1 with *w->error.
int WriteOut(PackWriter *w, const void *data, size_t size);

// Copies exactly count bytes from in to the output, hashed into sha as
// they are written when it is given. 0, or -1 with *w->error.
int CopyBytes(PackWriter *w, int in, const std::string &inPath, uint64_t count, SHA2_CTX *sha = nullptr);

// count zero bytes to the output, hashed into sha when given.
int WriteZeros(PackWriter *w, uint64_t count, SHA2_CTX *sha = nullptr);
