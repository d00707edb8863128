// 64-bit division from 32-bit divides, for the i386 launcher: the
// compiler turns every 64-bit / and % on i386 into a call of a helper
// (__udivdi3 and its kin), and the launcher provides those helpers itself
// (common/div64abi.cpp) rather than taking them from the toolchain's
// library, which is built for a newer processor than the launcher's hosts.
#pragma once

#include <cstdint>

// n / d, and n % d into *rem when rem is not null. d must not be 0 (the
// divide instruction then faults, as the operator's helper does).
uint64_t DivModU64(uint64_t n, uint64_t d, uint64_t *rem);

// The same for signed values, as C rounds: the quotient toward zero, the
// remainder with the sign of n. INT64_MIN / -1 gives INT64_MIN.
int64_t DivModS64(int64_t n, int64_t d, int64_t *rem);
