// The one "go on" of the launcher's step loops: a step returns kGoOn to be
// followed by the next, or the loop's own result (0 done, -1 failed).
#pragma once

constexpr int kGoOn = 1;
