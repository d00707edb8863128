// Library provisioning: the libraries the installer needs, where they are
// looked for, which libstdc++ generation the host has, and installing the
// missing ones from a library archive.
#pragma once

#include <dirent.h>
#include <limits.h>

#include <cstddef>
#include <cstdint>

#include "common/generations.h"

constexpr int16_t LIB_KIND_USR_LIB = 0x0002;
constexpr int16_t LIB_KIND_LIB = 0x0008;
constexpr int16_t LIB_KIND_NOT_INSTALLABLE = 0x0400;
constexpr int16_t LIB_KIND_STDCPP = 0x0800;

constexpr int16_t LIB_STATUS_FOUND = 0x0100;
constexpr int16_t LIB_STATUS_PHYSICAL_FILE = 0x0200;
// This run put the library in place and made its link path.
constexpr int16_t LIB_STATUS_INSTALLED = 0x0400;

// A generation code is its installer's entry type (common/generations.h).
constexpr int GENERATION_STDCPP5 = static_cast<int>(TYPE_EXE5);
constexpr int GENERATION_STDCPP6 = static_cast<int>(TYPE_EXE6);

// Paths that provisioning builds or copies hold at most this many characters.
constexpr int LIB_PATH_MAX = 254;
// A buffer for one such path with its NUL.
constexpr size_t LIB_PATH_SIZE = LIB_PATH_MAX + 1;
// A member name of the library archive, and the path given to the link test.
constexpr int LIB_NAME_MAX = 255;

// One library the installer needs. The record's name is the system's own,
// spelling and underscores included, and stays as it is.
struct _LIB_FILES_INFO_ {
    int16_t kind;
    const char *linkName;
    const char *realFileName;
    const char *archiveMemberName;
    int16_t status;
    int32_t generationCode;
    char *foundDir;
    _LIB_FILES_INFO_ *alternate;
};

// One directory libraries are looked for in. The name is the system's own,
// its spelling included, and stays as it is.
struct _PREFEREDLIBPATH_ {
    uint32_t recurse;
    const char *basePath;
    const char *subDir;
};

extern _LIB_FILES_INFO_ libinfo[];
extern _LIB_FILES_INFO_ libInfoC5[];
extern _PREFEREDLIBPATH_ PrefLibPaths[];

int CheckLibDepends(_LIB_FILES_INFO_ *table, const _PREFEREDLIBPATH_ *paths);
int GetStdLibcppVersion(const _LIB_FILES_INFO_ *table);
int UpdateLibFiles(const char *archivePath, _LIB_FILES_INFO_ *table);
// UpdateLibFiles with the members taken out into workDir (an absolute path,
// or one that begins with "./") in place of /tmp: the launcher's run
// directory, which no other user can reach.
int UpdateLibFilesIn(const char *archivePath, _LIB_FILES_INFO_ *table, const char *workDir);

// What the host holds for one installable library, judged by the rule's
// walk (trust/trust.h) when the run ends, whatever its steps logged: its
// path (the link path, or where the search found it) resolves through
// trusted directories and links to a trusted file, or not. A link that
// leads nowhere is no library.
enum LibEnd {
    LIB_END_PRESENT,       // found before this run, and it still resolves
    LIB_END_INSTALLED,     // this run put it in place, and it resolves
    LIB_END_NOT_INSTALLED, // needed, and it resolves to no trusted file
};
struct LibEndState {
    LibEnd state;
    const char *soname;         // the link name's last component (libpng.so.3)
    char realPath[PATH_MAX];    // the real file it resolves to ("" when it does not)
};
// The judgement of record (an installable one: kind without
// LIB_KIND_NOT_INSTALLABLE) into *out; out->state.
LibEnd JudgeLibraryEnd(const _LIB_FILES_INFO_ *record, LibEndState *out);

// How many installable libraries the end's judgement finds not installed.
int CountNotInstalled(const _LIB_FILES_INFO_ *table);

int CheckLibsInStandardLocations(_LIB_FILES_INFO_ *table);
int LookInSubPaths(_LIB_FILES_INFO_ *table, const char *basePath, const char *subDir, uint32_t recurse);
int AreAllLibsFound(const _LIB_FILES_INFO_ *table);
int CheckAltLibsChain(_LIB_FILES_INFO_ *record, const char *name, const char *dirPath, int fileType);
void UpdateLibPath(_LIB_FILES_INFO_ *record, const char *dirPath);
int IsItLinkFileName(const char *dirPath, const char *name);
int MakePathAccessable(const char *path);

// The calls a test puts in place of the real ones, apart from what a run
// is given: nullptr is the real call.
struct LibHooks {
    // The search's directory reader, readdir when nullptr. Tests put in one
    // that hands back entries without a file type, as some file systems do.
    struct dirent *(*readDir)(DIR *) = nullptr;
    // The write that the copy across file systems goes through, WriteAll
    // when nullptr. Tests put in one that stops the copy part-way, as a kill
    // or a power cut would.
    int (*copyWrite)(int fd, const void *buf, size_t count) = nullptr;
};

// What provisioning takes beyond its tables. A default record is what
// CheckLibDepends and UpdateLibFiles use: the members taken out into /tmp,
// and the real calls.
struct LibRun {
    // Where the members are taken out: an absolute path, or one that
    // begins with "./".
    const char *workDir = "/tmp";
    LibHooks hooks;
};

// CheckLibDepends and UpdateLibFilesIn with the run's record.
int CheckLibDependsRun(const LibRun *run, _LIB_FILES_INFO_ *table, const _PREFEREDLIBPATH_ *paths);
int UpdateLibFilesRun(const LibRun *run, const char *archivePath, _LIB_FILES_INFO_ *table);
