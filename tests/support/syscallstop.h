// Stops chosen system calls of a program (or of one thread of the test)
// just before the kernel runs them, so that a test can change the world in
// the very moment between two calls: the window of a race, hit every time
// rather than by luck. A seccomp filter hands the calls to a supervisor,
// which calls the test's function and then lets the call run as asked.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bavutest {

struct StoppedCall {
    pid_t pid; // the caller, as the supervisor's process sees it
    int nr;    // the call's number on this machine
    uint64_t args[6];
};

// Whether calls can be stopped and let go on here: qemu-user, which runs
// the tests of the i386 build, refuses seccomp to the programs it runs,
// and kernels before 5.5 cannot let a stopped call go on.
bool SyscallStopAvailable();

// Installs on the calling thread (and what it starts from then on) a
// filter that stops the calls numbered nrs; the listener's descriptor, or
// -1 with errno set.
int StopCalls(const std::vector<int> &nrs);

// Serves listener until nothing is left under its filter: every stopped
// call goes to atCall and then runs on.
void ServeStoppedCalls(int listener, const std::function<void(const StoppedCall &)> &atCall);

// Stops the calls nrs of the calling process from now on (and of what it
// starts) and serves them from a child that is left outside the filter and
// ends with the last process under it: for a program about to be started.
// 0, or an errno.
int StopCallsServedByChild(const std::vector<int> &nrs, const std::function<void(const StoppedCall &)> &atCall);

// The NUL-terminated text at addr in pid's memory ("" when unreadable).
std::string CallerString(pid_t pid, uint64_t addr);

// Runs body on a thread of its own whose calls nrs stop at atCall, which
// this thread serves. false (body not run) when no filter can be installed.
bool RunWithStoppedCalls(const std::vector<int> &nrs, const std::function<void(const StoppedCall &)> &atCall,
                         const std::function<void()> &body);

} // namespace bavutest
