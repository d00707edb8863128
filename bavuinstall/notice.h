// The desktop notices of a run.
#pragma once

#include <initializer_list>

// Shows a desktop notice through xmessage for seconds seconds and waits for
// it to close; the message, one argument, is the parts joined. Without a
// display (DISPLAY unset or empty) the message is one line on standard
// error instead, its line breaks made spaces, and nothing waits.
void ShowNotice(int seconds, std::initializer_list<const char *> parts);
