// A program run as a subprocess with its standard output and error caught,
// for tests of whole programs (the packer, the tools that check its
// package).
#pragma once

#include <string>
#include <vector>

namespace bavutest {

struct Result {
    int exitCode = -1; // -1 when it did not exit normally
    std::string out;
    std::string err;
};

// Runs argv in workDir with only env as its environment and /dev/null as
// standard input; no descriptor of the test leaks into it, so the ones it
// opens are numbered alike in every run. argv[0] is a path, or, with
// searchPath, a name looked up in env's PATH. The streams are caught in
// files under scratchDir, which are removed again.
Result RunCapturing(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                    const std::string &workDir, const std::string &scratchDir, bool searchPath = false);

} // namespace bavutest
