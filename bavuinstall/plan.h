// --plan, one of the commands that only read the launcher's own file.
#pragma once

// What a run would do here, judged the way the run judges (the same library
// search, its log lines silenced) and in the order of the run's end report:
// the generation, each installable library, the identity file, the
// installer. Nothing is made or changed, so it needs no root. 0 when a run
// would run the installer, -1 when not.
int PlanCommand(const char *programPath);
