// The program's log: each line to standard error, whole, behind the local
// date and time ("2026/12/15 09:30:00 ").
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace tarnwell {

void Log(std::string_view message);

// Logs the line and ends the process at once with status 1, without any
// clean-up: files are neither flushed nor closed.
[[noreturn]] void Fatal(std::string_view message);

// "YYYY/MM/DD HH:MM:SS message\n" in local time.
std::string FormatLogLine(std::time_t when, std::string_view message);

// The local time in RFC 3339 form with whole seconds: "2026-12-15T09:30:00+01:00",
// or with "Z" when the local offset is zero.
std::string FormatRFC3339(std::time_t when);

}  // namespace tarnwell
