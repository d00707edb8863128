/*
 * Forks a child that takes /dev/null and two files under scratchDir as its standard streams and
 * then execs argv; the parent waits, reads both files into the Result and unlinks them.
 */
#include "support/runcapture.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <gtest/gtest.h>

#include "support/scratch.h"

extern char **environ;

namespace bavutest {

Result RunCapturing(const std::vector<std::string> &argvText, const std::vector<std::string> &env,
                    const std::string &workDir, const std::string &scratchDir, bool searchPath)
{
    // The pointer arrays borrow the strings' buffers and end with the null that exec needs.
    std::vector<char *> argv;
    for (const std::string &a : argvText)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char *> envp;
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    const std::string outPath = scratchDir + "/.stdout";
    const std::string errPath = scratchDir + "/.stderr";

    Result r;
    pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "fork: " << strerror(errno);
        return r;
    }
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A failed setup exits 126 and a failed exec 127, both reaching exitCode as a normal exit.
        if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0 ||
            chdir(workDir.c_str()) != 0)
            _exit(126);
        close_range(3, ~0U, 0);
        // Set so that execvp's PATH lookup reads env, not the test's own environment.
        environ = envp.data();
        if (searchPath)
            execvp(argv[0], argv.data());
        else
            execve(argv[0], argv.data(), envp.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal gives -1.
    r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadWholeFile(outPath);
    r.err = ReadWholeFile(errPath);
    (void)unlink(outPath.c_str());
    (void)unlink(errPath.c_str());
    return r;
}

} // namespace bavutest
