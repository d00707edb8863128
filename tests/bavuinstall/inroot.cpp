/*
 * Runs a call in a child inside a host root and brings back through a pipe what it returned and
 * each line it logged. The child writes its result and a newline, then each captured line after
 * its byte count and a newline, and the parent reads to end of file and takes the report apart
 * again.
 */
#include "inroot.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "support/capture_log.h"

namespace bavutest {

namespace {

// Loops over short writes; any error, EINTR among them, or a write of nothing returns false.
bool WriteAll(int fd, const std::string &bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

InRootCall CallInRoot(const HostRoot &root, const std::function<int()> &call, const RunOptions &opts)
{
    InRootCall got;
    // The report travels through a pipe: the child may run as another user
    // and may not write anywhere in the root. Its result, then each logged
    // line with its length in front.
    int fds[2];
    if (pipe(fds) != 0) {
        ADD_FAILURE() << "pipe failed";
        return got;
    }
    RunResult r = root.RunInRoot(
        [&] {
            (void)close(fds[0]);
            // Cleared first so that only this call's lines are reported: a result of -1 with one
            // 60-byte line travels as "-1\n60\n" and then the line.
            ClearCapturedLog();
            std::string report = std::to_string(call()) + "\n";
            for (const std::string &line : CapturedLog())
                report += std::to_string(line.size()) + "\n" + line;
            return WriteAll(fds[1], report) ? 0 : 120;
        },
        opts);
    (void)close(fds[1]);
    std::string report;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
        report.append(buf, static_cast<size_t>(n));
    (void)close(fds[0]);
    got.err = r.err;
    EXPECT_EQ(r.exitCode, 0) << "the call in the root did not report: " << r.err;
    size_t at = report.find('\n');
    // No newline means nothing was reported, and result keeps -99.
    if (at == std::string::npos)
        return got;
    got.result = std::atoi(report.substr(0, at).c_str());
    for (at++; at < report.size();) {
        size_t nl = report.find('\n', at);
        if (nl == std::string::npos)
            break;
        size_t len = std::strtoul(report.substr(at, nl - at).c_str(), nullptr, 10);
        got.log.push_back(report.substr(nl + 1, len));
        at = nl + 1 + len;
    }
    return got;
}

} // namespace bavutest
