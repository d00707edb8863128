// The compiler's 64-bit division helpers on i386, linked into the i386
// launcher in place of the toolchain's own (cmake/musl.cmake links no
// libgcc there): Debian's are built for the i686 with endbr32 at every
// entry, and an i586 faults on both. musl calls them (the time
// conversions, printf's 64-bit numbers); the launcher's code needs them
// wherever it divides 64-bit values.
#include "common/div64.h"

extern "C" {

uint64_t __udivdi3(uint64_t n, uint64_t d);
uint64_t __umoddi3(uint64_t n, uint64_t d);
uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t *rem);
int64_t __divdi3(int64_t n, int64_t d);
int64_t __moddi3(int64_t n, int64_t d);
int64_t __divmoddi4(int64_t n, int64_t d, int64_t *rem);

uint64_t __udivdi3(uint64_t n, uint64_t d) { return DivModU64(n, d, nullptr); }

uint64_t __umoddi3(uint64_t n, uint64_t d)
{
    uint64_t r;
    (void)DivModU64(n, d, &r);
    return r;
}

uint64_t __udivmoddi4(uint64_t n, uint64_t d, uint64_t *rem) { return DivModU64(n, d, rem); }

int64_t __divdi3(int64_t n, int64_t d) { return DivModS64(n, d, nullptr); }

int64_t __moddi3(int64_t n, int64_t d)
{
    int64_t r;
    (void)DivModS64(n, d, &r);
    return r;
}

int64_t __divmoddi4(int64_t n, int64_t d, int64_t *rem) { return DivModS64(n, d, rem); }

} // extern "C"
