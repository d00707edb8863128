// How a program ended (RunProgram, RunProgramFor): the call's answer and
// each field of the record, for a program that exits, one that never
// starts, a script without "#!" with and without the shell's fallback,
// and one past its deadline. The programs are busybox's inside a
// throwaway host root.
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/spawn.h"
#include "support/hostroot.h"

namespace {

using bavutest::HostRoot;

// The answer and the record as one line, read back from the child.
std::string EndLine(int rc, int err, const ProgramEnd &end)
{
    char line[128];
    (void)snprintf(line, sizeof line, "rc %d errno %d status %d startErr %d killed %d", rc, rc == 0 ? 0 : err,
                   end.status, end.startErr, end.killed ? 1 : 0);
    return line;
}

TEST(Spawn, TheRecordSaysHowTheProgramEnded)
{
    BAVU_REQUIRE_HOSTROOT();
    struct Row {
        const char *name;
        std::vector<const char *> argv; // argv[0] is the path run
        int how;
        int seconds;
        std::string expected;
    };
    const int exit3 = 3 << 8, exit5 = 5 << 8, exit127 = 127 << 8;
    const Row rows[] = {
        {"a program that exits 3", {"/bin/sh", "-c", "exit 3"}, 0, 0,
         "rc 0 errno 0 status " + std::to_string(exit3) + " startErr 0 killed 0"},
        // execve's errno comes back through the pipe; the child's status
        // says only 127, as system()'s does.
        {"no such program", {"/bin/none"}, 0, 0,
         "rc -1 errno " + std::to_string(ENOENT) + " status " + std::to_string(exit127) + " startErr " +
             std::to_string(ENOENT) + " killed 0"},
        {"a script without #! through the shell", {"/bin/script"}, SPAWN_SHELL_FALLBACK, 0,
         "rc 0 errno 0 status " + std::to_string(exit5) + " startErr 0 killed 0"},
        {"a script without #! and no fallback", {"/bin/script"}, 0, 0,
         "rc -1 errno " + std::to_string(ENOEXEC) + " status " + std::to_string(exit127) + " startErr " +
             std::to_string(ENOEXEC) + " killed 0"},
        // Killed with its process group: the shell's own child goes too.
        {"past its deadline", {"/bin/sh", "-c", "sleep 300; exit 0"}, 0, 1,
         "rc 0 errno 0 status " + std::to_string(SIGKILL) + " startErr 0 killed 1"},
    };
    for (const Row &row : rows) {
        SCOPED_TRACE(row.name);
        HostRoot root;
        root.InstallBusybox();
        root.WriteFile("/bin/script", "exit 5\n", 0755);
        auto r = root.RunInRoot([&] {
            std::vector<char *> argv;
            for (const char *a : row.argv)
                argv.push_back(const_cast<char *>(a));
            argv.push_back(nullptr);
            ProgramEnd end = {-2, -2, true}; // every field must be written
            errno = 0;
            const int rc = RunProgramFor(row.argv[0], argv.data(), row.how, row.seconds, &end);
            const int err = errno;
            (void)printf("%s\n", EndLine(rc, err, end).c_str());
            return 0;
        });
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(r.out, row.expected + "\n");
    }
}

} // namespace
