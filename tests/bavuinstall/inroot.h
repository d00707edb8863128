// A call of the launcher's own code inside a throwaway host root, for the
// parts of it that work on fixed host paths or judge "/" and what lies
// below it: the call's result and every line it logged come back out.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "support/hostroot.h"

namespace bavutest {

struct InRootCall {
    int result = -99;             // what the call returned
    std::vector<std::string> log; // what it logged (the capture log), one element per line
    std::string err;              // standard error of the child that made the call
};

// Runs call in a child that has entered root (with opts) and returns what
// it returned and logged; a child that cannot report is a test failure.
InRootCall CallInRoot(const HostRoot &root, const std::function<int()> &call, const RunOptions &opts = {});

} // namespace bavutest
