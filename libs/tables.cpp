// The fixed data of provisioning: what the installer needs and where it is
// looked for. The records are writable because discovery marks them; the
// strings they point to are constants.
#include "log/result.h"

#include "libs.h"

// The older libstdc++ generation, reached only as the alternate of the newer
// one: it is never counted, logged as missing or installed on its own.
_LIB_FILES_INFO_ libInfoC5[] = {
    {LIB_KIND_STDCPP | LIB_KIND_NOT_INSTALLABLE | LIB_KIND_USR_LIB, "/usr/lib/libstdc++.so.5",
     "/usr/lib/libstdc++.so.5.0.7", "./libstdc++.so.5.0.7", 0, GENERATION_STDCPP5, nullptr, nullptr},
    {0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

_LIB_FILES_INFO_ libinfo[] = {
    {LIB_KIND_USR_LIB, "/usr/lib/libpng.so.3", "/usr/lib/libpng.so.3.1.2.8", "./libpng.so.3.1.2.8", 0, 0,
     nullptr, nullptr},
    {LIB_KIND_USR_LIB, "/usr/lib/libqt-mt.so.3", "/usr/lib/qt3/lib/libqt-mt.so.3.3.4", "./libqt-mt.so.3.3.4", 0,
     0, nullptr, nullptr},
    {LIB_KIND_NOT_INSTALLABLE | LIB_KIND_LIB, "/lib/libm.so.6", "/lib/libm-2.3.5.so", "./libm-2.3.5.so", 0, 0,
     nullptr, nullptr},
    {LIB_KIND_NOT_INSTALLABLE | LIB_KIND_LIB, "/lib/libc.so.6", "/lib/libc-2.3.5.so", "./libc-2.3.5.so", 0, 0,
     nullptr, nullptr},
    {LIB_KIND_STDCPP | LIB_KIND_NOT_INSTALLABLE | LIB_KIND_USR_LIB, "/usr/lib/libstdc++.so.6",
     "/usr/lib/libstdc++.so.6.0.7", "./libstdc++.so.6.0.7", 0, GENERATION_STDCPP6, nullptr, &libInfoC5[0]},
    {0, nullptr, nullptr, nullptr, 0, 0, nullptr, nullptr},
};

// /lib and /usr/lib are large and flat: only their own entries are read.
// The trees under them that hold libraries in subdirectories are searched
// to any depth.
_PREFEREDLIBPATH_ PrefLibPaths[] = {
    {0, "", "lib"},
    {1, "/lib", "tls"},
    {0, "/usr", "lib"},
    {1, "/usr/lib", "qt3"},
    {1, "/usr/lib", "qt-3.3"},
    {0, nullptr, nullptr},
};
