/* The demo installer: what the launcher extracts and runs once the host is
 * prepared. It installs nothing; it reports what a real installer would
 * depend on: that the two libraries load from their link paths and work,
 * and the working directory and arguments it was started with.
 * One source, compiled once per libstdc++ generation (BAVU_DEMO_GENERATION
 * is 5 or 6), so that the report shows which of the two the launcher chose. */
#include <dlfcn.h>
#include <stdio.h>
#include <unistd.h>

#ifndef BAVU_DEMO_GENERATION
#error "BAVU_DEMO_GENERATION must be 5 or 6"
#endif

#define BAVU_STR2(x) #x
#define BAVU_STR(x) BAVU_STR2(x)

#if BAVU_DEMO_GENERATION == 5
static const char kName[] = "installapp";
#elif BAVU_DEMO_GENERATION == 6
static const char kName[] = "installapp6";
#else
#error "BAVU_DEMO_GENERATION must be 5 or 6"
#endif

struct demo_lib {
    const char *linkPath;
    const char *symbol;
};

static const struct demo_lib kLibs[] = {
    {"/usr/lib/libpng.so.3", "bavu_demo_png_version"},
    {"/usr/lib/libqt-mt.so.3", "bavu_demo_qt_version"},
    {NULL, NULL},
};

/* 1 when the library loaded and its function answered. */
static int report_lib(const struct demo_lib *lib)
{
    void *handle = dlopen(lib->linkPath, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        printf("  %s: NOT LOADED (%s)\n", lib->linkPath, dlerror());
        return 0;
    }
    const char *(*version)(void) = (const char *(*)(void))dlsym(handle, lib->symbol);
    if (!version) {
        printf("  %s: loaded, but %s is missing\n", lib->linkPath, lib->symbol);
        (void)dlclose(handle);
        return 0;
    }
    printf("  %s: loaded, %s() = \"%s\"\n", lib->linkPath, lib->symbol, version());
    (void)dlclose(handle);
    return 1;
}

int main(int argc, char **argv)
{
    printf("%s: the installer for libstdc++.so.%s hosts\n", kName, BAVU_STR(BAVU_DEMO_GENERATION));

    int loaded = 0;
    int wanted = 0;
    for (const struct demo_lib *lib = kLibs; lib->linkPath; lib++) {
        wanted++;
        loaded += report_lib(lib);
    }
    printf("  libraries: %d of %d loaded\n", loaded, wanted);

    char cwd[4096];
    printf("  working directory: %s\n", getcwd(cwd, sizeof cwd) ? cwd : "(unknown)");
    printf("  program: %s\n", argc > 0 && argv[0] ? argv[0] : "(none)");
    printf("  arguments (%d):", argc > 1 ? argc - 1 : 0);
    for (int i = 1; i < argc; i++)
        printf(" [%s]", argv[i]);
    printf("\n");
    /* The launcher does not look at the status; a real installer's status
     * would say whether it installed. */
    return 0;
}
