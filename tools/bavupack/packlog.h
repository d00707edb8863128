// The packer's own stand-in for the installation log. The payload code it
// links logs through LogFPrintf; the packer must never touch the product's
// log, so those lines go to the file named here, or nowhere.
#pragma once

// path: the file to append the lines to; nullptr discards them. Call before
// the first line is logged.
void SetPackLogPath(const char *path);
