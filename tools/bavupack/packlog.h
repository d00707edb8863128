// The packer's own stand-in for the installation log. The payload code it
// links logs through LogFPrintf; the packer must never touch the product's
// log, so those lines go to memory, for the packer's own messages, and to
// the file named here; before SetPackLogPath, nowhere.
#pragma once

#include <string>

// path: the file to append the lines to as well; nullptr keeps them in
// memory only. Call before the first line is logged.
void SetPackLogPath(const char *path);

// Every line logged since SetPackLogPath.
std::string PackLogText();
