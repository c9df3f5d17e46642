// The program's log: each line to standard error, whole, behind the local
// date and time ("2026/12/15 09:30:00 ").
//
// When standard error is a terminal, the logger also keeps a live status line
// at the bottom of it during a run (share of the work done, passes accepted,
// rows written, rate, time left) and writes every log line above it. When it
// is not a terminal, standard error carries the log lines and nothing else.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace tarnwell {

void Log(std::string_view message);

// Writes `text` to standard error as it is, without the date and time: rows
// of the result file that could not go into it.
void LogVerbatim(std::string_view text);

// Logs the line and ends the process at once with status 1, without any
// clean-up: files are neither flushed nor closed.
[[noreturn]] void Fatal(std::string_view message);

// "YYYY/MM/DD HH:MM:SS message\n" in local time.
std::string FormatLogLine(std::time_t when, std::string_view message);

// The local time in RFC 3339 form with whole seconds: "2026-12-15T09:30:00+01:00",
// or with "Z" when the local offset is zero.
std::string FormatRFC3339(std::time_t when);

// Counts of a run, reported by the tasks that know them. Cheap enough to be
// called for every row.
namespace progress {

// The run starts: the status line appears (on a terminal) and the clock starts.
void BeginRun();
// The input holds `bytes` bytes in all (0 when unknown).
void SetInputSize(std::uint64_t bytes);
// The reading task accepted `passes` rows in the first `bytes` bytes of the input.
void Read(std::uint64_t bytes, std::int64_t passes);
// The reading task has read the whole input, `bytes` bytes, and accepted `passes` rows.
void ReadAll(std::uint64_t bytes, std::int64_t passes);
// The dispatcher wrote these rows for one batch result.
void Written(std::size_t succeeded, std::size_t failed);
// Passes of a handled payload that got no row (their batch was refused whole).
void WithoutRow(std::size_t passes);
// The reading task skipped `rows` rows whose first field is not a pass id.
void Skipped(std::uint64_t rows);
// The reading task has seen the end of the input: the rows skipped are all counted.
void SkippedAllCounted();
struct SkippedRows {
  std::uint64_t rows = 0;
  bool whole = false;  // counted over the whole input
};
SkippedRows Skipped();
// The dispatcher started batches holding `passes` passes.
void Sent(std::size_t passes);
// `passes` accepted passes remain to be done, listed in remaining.csv.
void Remaining(std::uint64_t passes);
// The run is stopping on a signal: the status line says so instead of a time left.
void Stopping();
// The status line is erased; the counts stay for the summary.
void EndRun();
// On a terminal only: a few lines on what the run did, naming `resultPath`
// and `remainingPath`.
void PrintSummary(const std::string& resultPath, const std::string& remainingPath);
// Takes the status line off the screen at once; for a process about to die.
void EraseNow();

}  // namespace progress

}  // namespace tarnwell
