// A directory stream handle that closes itself, and with it the descriptor
// the stream owns, so that no early return leaks one. Moves as UniqueFd
// does.
#pragma once

#include <dirent.h>

class UniqueDir {
public:
    UniqueDir() = default;
    explicit UniqueDir(DIR *dir) : dir_(dir) {}
    ~UniqueDir() { Reset(); }
    UniqueDir(UniqueDir &&other) noexcept : dir_(other.Release()) {}
    UniqueDir &operator=(UniqueDir &&other) noexcept
    {
        Reset(other.Release());
        return *this;
    }
    UniqueDir(const UniqueDir &) = delete;
    UniqueDir &operator=(const UniqueDir &) = delete;

    DIR *Get() const { return dir_; }
    DIR *Release()
    {
        DIR *dir = dir_;
        dir_ = nullptr;
        return dir;
    }
    void Reset(DIR *dir = nullptr)
    {
        if (dir_)
            (void)::closedir(dir_);
        dir_ = dir;
    }

private:
    DIR *dir_ = nullptr;
};
