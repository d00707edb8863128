// The one "go on" of the launcher's step loops: a step returns kGoOn to be
// followed by the next, or the loop's own result (0 done, -1 failed).
#pragma once

// Not 1, which some step loops' results use for an answer of their own
// (the trust walk's "reached a file").
constexpr int kGoOn = 2;
