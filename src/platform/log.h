// Process log: plain lines on standard error, each prefixed with the local
// date and time as "2006/01/02 15:04:05 ". Debug lines are written only while
// debug logging is on (the app.debug setting).
#pragma once

#include <string>
#include <string_view>

namespace quendal::log {

// Writes one line (a trailing newline is added when missing).
void Info(std::string_view line);
// Writes one line only when debug logging is on.
void Debug(std::string_view line);

void SetDebug(bool on);
bool DebugEnabled();

// The prefix for the given Unix time in the local zone, e.g. "2026/12/21 18:09:24 ".
std::string FormatPrefix(long long unix_seconds);

}  // namespace quendal::log
