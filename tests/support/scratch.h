// A fresh temporary directory for one test (under $TMPDIR, else /tmp),
// removed with everything in it when the object goes. When none can be
// made the test program stops at once: a test must never go on to build
// its tree at the real host's paths.
#pragma once

#include <string>
#include <vector>

namespace bavutest {

class ScratchDir {
public:
    explicit ScratchDir(const std::string &prefix = "bavutest");
    ~ScratchDir();
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;

    const std::string &Dir() const { return dir_; }
    std::string Path(const std::string &name) const { return dir_ + "/" + name; }

private:
    std::string dir_;
};

// Removes a tree without following links or crossing into mounts below it,
// making unreadable directories readable first.
void RemoveTree(const std::string &dir);

// The whole content of a file, or ifMissing when it cannot be opened.
std::string ReadWholeFile(const std::string &path, const std::string &ifMissing = "");

// The text cut after each line break, the breaks kept; a last line without
// one is kept too.
std::vector<std::string> SplitLines(const std::string &text);

// size bytes of a fixed pattern that changes every byte and drifts every
// 512, so that a copy shifted or cut anywhere differs; seed varies it.
std::string PatternData(size_t size, unsigned seed);

} // namespace bavutest
