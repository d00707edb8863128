#include "log/result.h"

#include "bavuinstall/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "log/log.h"
#include "log/logline.h"
#include "common/cmdline.h"
#include "common/spawn.h"
#include "common/strbuf.h"
#include "trust/trust.h"
#include "libs/libs.h"
#include "payload/extract.h"
#include "payload/payload.h"
#include "bavuinstall/endreport.h"
#include "bavuinstall/filecommands.h"
#include "bavuinstall/notice.h"
#include "bavuinstall/oemtdx.h"
#include "bavuinstall/rundir.h"
#include "bavuinstall/safety.h"
#include "trust/names.h"

namespace {

constexpr size_t kPathMax = 255; // the path buffers hold 255 characters and a NUL
constexpr const char *kProductDir = PRODUCT_DIR; // where the log and the identity file lie

constexpr char kPermissionText[] = "\nNot enough permissions!!!\nPlease login as administartor and try again.\n";

void RunQuiet(const CommandLine *cmd)
{
    // Every command's exit status is ignored: the launch goes on regardless.
    (void)CmdRun(cmd);
}

ExitStatus Launch(int argc, char **argv);

// The notice of a run whose installer is not there to take out or cannot
// start where it lies.
void InstallerNotice(const char *programPath)
{
    ShowNotice(10, {programPath, " err: ", programPath, " TYPE_EXE"});
}

} // namespace

int BavuMain(int argc, char **argv)
{
    // The commands that only read the file: no log, no lock, nothing made.
    if (argc > 1 && argv[0] && argv[1]) {
        ExitStatus status = EXIT_INSTALLER_RUN;
        if (RunFileCommand(argv[1], argv[0], &status))
            return status;
    }
    ExitStatus status = Launch(argc, argv);
    SayRunEnd(status);
    return status;
}

namespace {

// The run's private directory, removed with what is left in it on every
// way out of the run.
class RunDirGuard {
public:
    RunDirGuard() = default;
    ~RunDirGuard() { RemoveRunDir(path); }
    RunDirGuard(const RunDirGuard &) = delete;
    RunDirGuard &operator=(const RunDirGuard &) = delete;
    char path[PATH_MAX] = "";
};

// What a run works with once the log is open.
struct LaunchContext {
    const char *programPath;
    const char *extractDir;
    const char *createdDir;
    ExtractRun run;
    RunDirGuard runDir; // where everything is extracted
};

// Ends the run without its installer: the log is closed for good.
ExitStatus EndWithoutInstaller()
{
    (void)CloseLogFile();
    return EXIT_NO_INSTALLER;
}

// The created directory, made only where the rule's walk trusts the
// directory it goes into, through that directory's descriptor.
void MakeCreatedDir(const char *dir)
{
    TrustWalkState w;
    if (dir[0] != '/' && TrustWorkingDir(&w) != WALK_TRUSTED)
        return;
    if (TrustWalk(&w, dir, WALK_TO_PARENT) == WALK_TRUSTED)
        (void)MakeDirAt(w.cur.Get(), w.lastName, 07777);
}

// The signal dispositions a run depends on, whatever its caller left: a
// SIGCHLD ignored makes every wait for a command fail (its children are
// reaped by the kernel), SIGALRM ignored would keep the notice's deadline
// from ending the wait; and neither may stay blocked.
void SetRunSignals()
{
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    (void)sigaction(SIGCHLD, &dfl, nullptr);
    (void)sigaction(SIGALRM, &dfl, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGCHLD);
    sigaddset(&set, SIGALRM);
    (void)sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

// Everything that must hold before a byte is taken out of the payload:
// the run's lock, paths that fit, an extraction directory nobody else can
// change, a digest entry that is not damaged. 0, or -1 when the run ends
// without its installer (the log is still open for the end's lines).
int PrepareRun(LaunchContext *l)
{
    const char *programPath = l->programPath;
    // Without a program path there is no file to take the payload from; a
    // path that does not fit the path buffers could not be used either.
    if (programPath[0] == '\0') {
        LogFPrintf("err: no program path\n");
        return -1;
    }
    // Without /proc the payload is read through the program path; a bare
    // name is looked up in the working directory, where anyone who can
    // write it could have put a launcher of their own.
    if (!l->run.sourcePath && !strchr(programPath, '/')) {
        LogFPrintf("err: %s was started by a bare name and /proc is missing; start it by its path\n", programPath);
        ShowNotice(10, {programPath, " - err: /proc is missing; start it by its path\n"});
        return -1;
    }
    if (CheckBareNameStart(programPath) != 0) {
        ShowNotice(10, {programPath, " - err: start it by its path\n"});
        return -1;
    }
    if (strlen(programPath) > kPathMax || strlen(l->extractDir) > kPathMax) {
        LogFPrintf("err: %s: path over %d characters\n", strlen(programPath) > kPathMax ? "program path" : "directory",
                   static_cast<int>(kPathMax));
        return -1;
    }

    MakeCreatedDir(l->createdDir);

    // Everything is extracted into this directory by name and then run as
    // root, so nobody else may be able to change what those names find.
    if (CheckExtractionDir(l->extractDir) != 0) {
        ShowNotice(10, {programPath, " - err: unsafe extraction directory ", l->extractDir, "\n"});
        return -1;
    }
    if (MakeRunDir(l->extractDir, l->runDir.path, sizeof l->runDir.path) != 0) {
        RecordCause(CAUSE_NO_RUN_DIR, l->extractDir);
        InstallerNotice(programPath);
        return -1;
    }
    // The digest entry is read once, before anything is taken out: with a
    // damaged one no entry can be trusted, so nothing is installed or run.
    if (LoadRunDigests(programPath, &l->run) == DIGESTS_DAMAGED) {
        RecordCause(CAUSE_DAMAGED);
        ShowNotice(10, {programPath, " - err: the installer file is damaged; download it again\n"});
        return -1;
    }
    return 0;
}

// With a digest list, every entry this run will use is found, whole and
// matching its line before anything is installed, linked or run: the
// generation's library archive when libraries are missing, and its
// installer. Each is hashed here once; its extraction later only checks
// that the copy is whole. 0, or -1 when one is damaged.
int CheckNeededEntries(LaunchContext *l, int missing, uint32_t generation)
{
    if (l->run.digests.state != DIGESTS_FOUND)
        return 0;
    const uint32_t libsType = LibsTypeOf(generation);
    const uint32_t needed[] = {missing != 0 ? libsType : 0, generation};
    for (uint32_t type : needed) {
        if (type != 0 && VerifyEntry(&l->run, l->programPath, l->runDir.path, type) == VERIFY_DAMAGED) {
            RecordCause(CAUSE_DAMAGED);
            ShowNotice(10, {l->programPath, " - err: the installer file is damaged; download it again\n"});
            return -1;
        }
    }
    return 0;
}

// Installs the missing libraries from the generation's archive, when it
// has one; whatever fails, the run goes on to the installer.
void InstallMissingLibraries(LaunchContext *l, uint32_t generation)
{
    ShowNotice(2, {l->programPath, " - Please be patient.\n"});
    uint32_t libsType = LibsTypeOf(generation);
    if (libsType == 0)
        return;
    char archivePath[256] = "";
    if (ExtractEntry(&l->run, l->programPath, l->runDir.path, archivePath, sizeof archivePath, libsType) !=
        EXTRACT_OK) {
        LogFPrintf("err: %s TYPE_LIBS\n", l->programPath);
        return;
    }
    LogFPrintf("-> %s extracted success!!!\n", archivePath);
    int ret = UpdateLibFilesIn(archivePath, libinfo, l->runDir.path);
    LogFPrintf("UpdateLibFiles ret %d\n", ret);
    (void)unlink(archivePath);
}

// Makes the extracted installer executable and runs it, unless it could
// not start where it lies: 0 when it ran, whatever it returned (its own
// status does not change the run's), -1 when it could not be run.
int RunInstaller(const LaunchContext *l, const char *installerPath)
{
    const char *programPath = l->programPath;
    // On a noexec mount the installer cannot start, and a run that ended
    // with 0 would report that failure as success.
    if (IsNoexecDir(l->runDir.path)) {
        LogFPrintf("err: %s is on a file system mounted noexec; pass an executable directory as the first argument\n",
                   l->extractDir);
        ShowNotice(10, {programPath, " - err: ", l->extractDir,
                        " is mounted noexec; pass an executable directory as the first argument\n"});
        (void)unlink(installerPath);
        return -1;
    }

    CommandLine makeExecutable;
    CmdStart(&makeExecutable);
    CmdWord(&makeExecutable, "chmod");
    CmdWord(&makeExecutable, "+x");
    CmdWord(&makeExecutable, "--"); // an installer path that starts with "-" stays a path
    CmdValue(&makeExecutable, installerPath);
    if (makeExecutable.tooLong) {
        // Quoting can make a path of many quotes too long for a command
        // line; such an installer cannot be run, so the run must not end
        // as if it had been.
        LogFPrintf("err: %s: installer path too long for a command line\n", installerPath);
        (void)unlink(installerPath);
        return -1;
    }
    (void)CloseLogFile();
    RunQuiet(&makeExecutable);
    // The installer inherits our streams, environment and working
    // directory, and is started without a shell: whether it started at all
    // (a missing ELF interpreter, a noexec mount on a kernel that does not
    // report mount flags) comes back from execve itself.
    char *const argv[] = {const_cast<char *>(installerPath), nullptr};
    ProgramEnd end;
    if (RunProgram(installerPath, argv, SPAWN_SHELL_FALLBACK, &end) != 0) {
        LogFPrintf("err: %s cannot be started, error %d\n", installerPath, end.startErr);
        InstallerNotice(programPath);
        (void)unlink(installerPath);
        return -1;
    }
    // The raw wait status, for whoever reads the log: the run's own exit
    // status stays 0 whatever the installer did.
    LogFPrintf("installer returned %d\n", end.status);
    (void)CloseLogFile();
    installerEnd.ran = true;
    installerEnd.status = end.status;

    (void)unlink(installerPath);
    return 0;
}

// The run lock, then the run's banner: the log's section that starts with
// a banner is one run's alone. The log is open by now (it made the product
// directory, where the lock lies) and nothing is written to it yet. A run
// that finds another in progress writes nothing there (its line would land
// in the middle of the other run's section) and says so on standard error.
// 0, or -1 when the run ends here.
int OpenLogSection(const char *programPath)
{
    RunLock lock = Silently([] { return TakeRunLock(); });
    if (lock == RUN_LOCK_BUSY) {
        (void)CloseLogFile();
        RecordCause(CAUSE_RUN_IN_PROGRESS);
        ShowNotice(10, {programPath, " - err: another run is in progress\n"});
        return -1;
    }
    // Reopened to write the banner, which the log writes only on an open.
    (void)CloseLogFile();
    (void)CreateOrOpenLogFile(LogFileName, 1);
    // Taken again where it failed, now that its log line has a banner above it.
    if (lock != RUN_LOCK_HELD && TakeRunLock() != RUN_LOCK_HELD) {
        (void)CloseLogFile();
        return -1;
    }
    return 0;
}

// As package managers do: whatever the caller's umask, nothing this run
// creates as root (the product directory, the log, the extracted files,
// library directories) is writable by others. A stricter one stays.
void SetRunMask()
{
    mode_t callerMask = umask(022);
    (void)umask(callerMask | 022);
}

// The run's paths from its command line.
void TakeRunPaths(LaunchContext *l, int argc, char **argv)
{
    l->programPath = argc > 0 && argv[0] ? argv[0] : "";
    l->extractDir = argc > 1 ? argv[1] : "/tmp";
    l->createdDir = argc > 2 ? argv[2] : "/tmp";
}

// The product directory judged, then the log opened in it. 0, or -1 once
// the administrator was told that the run needs root.
int OpenRunLog(const char *programPath, ProductDirCheck *productDir)
{
    if (CheckProductDir(kProductDir, productDir) == 0 && CreateOrOpenLogFile(LogFileName, 0) == 0)
        return 0;
    ShowNotice(10, {programPath, kPermissionText});
    printf("\nNot enough permissions!!!\nPlease login as administartor and try again %s.\n", programPath);
    (void)fflush(stdout);
    return -1;
}

// The run's steps, each 0 or -1 (or its own outcome); the exit status is
// chosen here alone.
ExitStatus Launch(int argc, char **argv)
{
    SetRunMask();
    SetRunSignals();

    LaunchContext l;
    TakeRunPaths(&l, argc, argv);
    // The payload is read only from our own file: a program path that names
    // another one (a bare-name start from a directory where someone planted
    // a file of that name) is treated as one that cannot be read.
    l.run.sourcePath = ProgramSource();
    l.run.sourceFlags = O_NONBLOCK | O_NOCTTY;
    l.run.sourceCheck = CheckProgramFile;

    ProductDirCheck productDir;
    if (OpenRunLog(l.programPath, &productDir) != 0)
        return EXIT_NO_PERMISSION;
    if (OpenLogSection(l.programPath) != 0)
        return EXIT_NO_INSTALLER;
    LogProductDirCheck(kProductDir, productDir);
    if (PrepareRun(&l) != 0)
        return EndWithoutInstaller();

    int missing = CheckLibDepends(libinfo, PrefLibPaths);
    installerEnd.reported = true;
    LogFPrintf("NoRefLibCnt from CheckLibDepends is %d\n", missing);
    uint32_t generation = static_cast<uint32_t>(GetStdLibcppVersion(libinfo));
    if (CheckNeededEntries(&l, missing, generation) != 0)
        return EndWithoutInstaller();
    if (missing != 0)
        InstallMissingLibraries(&l, generation);

    if (CopyOemTdxFile(l.programPath) != 0) {
        ShowNotice(10, {l.programPath, " - ERROR! - tdx file not found\n"});
        LogFPrintf("ERROR! - tdx file not found\n");
    }

    char installerPath[256] = "";
    const ExtractOutcome extracted =
        ExtractEntry(&l.run, l.programPath, l.runDir.path, installerPath, sizeof installerPath, generation);
    if (extracted != EXTRACT_OK) {
        if (generation == 0)
            RecordCause(CAUSE_NO_LIBSTDCXX);
        else if (extracted == EXTRACT_DAMAGED)
            RecordCause(CAUSE_DAMAGED);
        else if (extracted == EXTRACT_NOT_FOUND)
            RecordCause(CAUSE_NO_INSTALLER, GenerationOf(generation) ? GenerationOf(generation)->runtime : "");
        InstallerNotice(l.programPath);
        LogFPrintf("err: %s TYPE_EXE\n", l.programPath);
        return EndWithoutInstaller();
    }
    LogFPrintf("-> %s extracted success!!!\n", installerPath);
    return RunInstaller(&l, installerPath) == 0 ? EXIT_INSTALLER_RUN : EndWithoutInstaller();
}

} // namespace
