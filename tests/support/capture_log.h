// A stand-in for the installation log that keeps every logged line in
// memory, for tests of code that only logs (no shell command appends to the
// file). Link it instead of bavu_log.
#pragma once

#include <string>
#include <vector>

// Every text LogFPrintf produced, one element per call, in order.
std::vector<std::string> &CapturedLog();
// Number of CloseLogFile calls seen.
int CapturedCloses();
void ClearCapturedLog();
