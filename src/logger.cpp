// Log lines to standard error, and the status line on a terminal.
#include "logger.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "base/mutex.h"
#include "file_io.h"
#include "velrin/http.h"
#include "work_done.h"

namespace tarnwell {
namespace {

using Clock = std::chrono::steady_clock;

// The ticker redraws this often, but End wakes it at once through wake_.
constexpr auto kRedrawEvery = std::chrono::milliseconds(250);
// After this many seconds without a byte of an answer, the status line says so.
constexpr double kSilentAfter = 10.0;
// The carriage return goes to column 0 and ESC [K clears to the end of the line, removing the
// status line before a log line takes its place.
constexpr char kEraseLine[] = "\r\x1b[K";

// localtime_r is the reentrant form, since log lines and timestamps may be formatted on several
// threads at once.
std::tm LocalTime(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

// "1,234,567"
std::string Grouped(std::uint64_t n) {
  // A comma goes before a digit whenever the digits from it to the end are a multiple of three:
  // for 1234567 that is before index 1 (six left) and index 4 (three left).
  std::string digits = std::to_string(n);
  std::string out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
    out.push_back(digits[i]);
  }
  return out;
}

// "1:05:09" or "5:09"
std::string Duration(double seconds) {
  // Rounded to the nearest second: 3909.4 becomes 3909, shown "1:05:09"; 309 shows "5:09", with
  // unpadded minutes.
  const long s = std::lround(seconds);
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", s / 3600, s / 60 % 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%ld:%02ld", s / 60, s % 60);
  }
  return text;
}

// Standard error, and on a terminal the status line kept below the log.
class Screen {
 public:
  static Screen& Get() {
    static Screen* const screen = new Screen();  // used until the process ends
    return *screen;
  }

  void WriteLine(std::string_view line) {
    base::MutexLock lock(&mu_);
    // Without a terminal there is no status line to keep clear of, so the line goes out as given.
    if (!terminal_) {
      WriteAll(STDERR_FILENO, line);
      return;
    }
    // The status line shown is erased, the log line (ending in a newline) written where it was,
    // and the status redrawn after it, so it stays at the bottom; all of it goes out in one write.
    std::string out;
    if (shown_) out = kEraseLine;
    out.append(line);
    if (running_) out.append(StatusLocked());
    shown_ = running_;
    WriteAll(STDERR_FILENO, out);
  }

  // Takes the status line off the screen for good, without waiting for the
  // ticker: the process is about to die.
  void Erase() {
    base::MutexLock lock(&mu_);
    // With running_ false, neither WriteLine nor the ticker draws the status again; the ticker
    // leaves its loop the next time it wakes.
    running_ = false;
    if (shown_) WriteAll(STDERR_FILENO, kEraseLine);
    shown_ = false;
  }

  void Begin() {
    base::MutexLock lock(&mu_);
    // Reset here so the elapsed time and rate count from the run's start, not from when the Screen
    // was made.
    start_ = Clock::now();
    if (!terminal_) return;
    running_ = true;
    try {
      ticker_ = std::thread([this] { Tick(); });
    } catch (const std::system_error&) {
      // With running_ left false, End returns before joining, since ticker_ holds no thread.
      running_ = false;  // the run goes on without a status line
    }
  }

  void End() {
    if (!terminal_) return;
    {
      base::MutexLock lock(&mu_);
      // Checked so that a second End (EndRun then Fatal) does not join the ticker twice.
      if (!running_) return;
      running_ = false;
      wake_.SignalAll();
    }
    // The lock is released before joining: Tick needs mu_ to wake from WaitFor and see running_
    // false.
    ticker_.join();
    base::MutexLock lock(&mu_);
    if (shown_) WriteAll(STDERR_FILENO, kEraseLine);
    shown_ = false;
  }

  // Reads the counts as they stand; called after EndRun, the status line is already gone.
  void Summary(const std::string& resultPath, const std::string& remainingPath) {
    if (!terminal_) return;
    base::MutexLock lock(&mu_);
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string out = "\n";
    out += "  passes sent:           " + Grouped(sent.load()) + "\n";
    out += "  rows written:          " + Grouped(succeeded.load()) + " \"Yes\" (invalidated), " +
           Grouped(failed.load()) + " \"No\" (failed)\n";
    if (noRow.load() > 0) {
      out += "  passes without a row:  " + Grouped(noRow.load()) +
             "  (their batch was refused as a whole; see the log)\n";
    }
    out += "  input rows skipped:    " + Grouped(skipped.load()) +
           (skipped.load() > 0 ? "  (first field not 14 bytes long; not sent)\n" : "\n");
    out += "  elapsed:               " + Duration(elapsed) + "\n";
    out += "  results:               " + resultPath + "\n";
    // Only progress::Remaining sets this, so when the list of what remains was never committed no
    // count is shown.
    if (remainingKnown.load()) {
      out += "  passes remaining:      " + Grouped(remaining.load());
      out += remaining.load() > 0
                 ? "  (listed in " + remainingPath + ": give it as the input to run them again)\n"
                 : "  (" + remainingPath + " lists none)\n";
    }
    WriteAll(STDERR_FILENO, out);
  }

  std::atomic<std::uint64_t> inputSize{0};
  std::atomic<std::uint64_t> bytesRead{0};
  std::atomic<std::int64_t> accepted{0};
  std::atomic<bool> readingDone{false};
  std::atomic<std::uint64_t> succeeded{0};
  std::atomic<std::uint64_t> failed{0};
  std::atomic<std::uint64_t> noRow{0};
  std::atomic<bool> stopping{false};
  std::atomic<std::uint64_t> skipped{0};
  std::atomic<bool> skippedAll{false};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> remaining{0};
  std::atomic<bool> remainingKnown{false};

 private:
  // Decided once: a standard error that is not a terminal never gets a status line.
  Screen() : terminal_(::isatty(STDERR_FILENO) == 1) {}

  // Passes sent whose rows are not all in yet.
  bool InFlight() const {
    return sent.load(std::memory_order_relaxed) > succeeded.load(std::memory_order_relaxed) +
                                                      failed.load(std::memory_order_relaxed) +
                                                      noRow.load(std::memory_order_relaxed);
  }

  std::uint64_t Accepted() const {
    // The count is signed; a negative value is shown as 0.
    return static_cast<std::uint64_t>(std::max<std::int64_t>(0, accepted.load()));
  }

  void Tick() EXCLUDES(mu_) {
    base::MutexLock lock(&mu_);
    // mu_ is held except inside WaitFor, so a redraw never interleaves with a log line from
    // WriteLine.
    while (running_) {
      WriteAll(STDERR_FILENO, std::string(shown_ ? kEraseLine : "") + StatusLocked());
      shown_ = true;
      wake_.WaitFor(&mu_, kRedrawEvery);
    }
  }

  // The status line, cut to the terminal's width so it never wraps.
  std::string StatusLocked() REQUIRES(mu_) {
    const double elapsed = std::chrono::duration<double>(Clock::now() - start_).count();
    const std::uint64_t ok = succeeded.load(std::memory_order_relaxed);
    const std::uint64_t bad = failed.load(std::memory_order_relaxed);
    WorkCounts counts;
    counts.readingDone = readingDone.load(std::memory_order_acquire);
    counts.inputBytes = inputSize.load(std::memory_order_relaxed);
    counts.bytesRead = bytesRead.load(std::memory_order_relaxed);
    counts.accepted = Accepted();
    counts.finished = ok + bad + noRow.load(std::memory_order_relaxed);
    // The percent last drawn is passed in as the previous value and the result kept for the next
    // draw.
    percent_ = WorkDonePercent(counts, percent_);
    // The time left comes from the unrounded share: the rounded one would
    // make it jump up and down by a percent's worth of the run.
    const double share = WorkDoneShare(counts);

    constexpr int kBarWidth = 20;
    // With percent_ at 45 this fills 9 of the 20 cells, then '>' and 10 spaces; at 100 all 20 are
    // '=' and neither '>' nor spaces follow, so the bar keeps its width.
    const int filled = percent_ * kBarWidth / 100;
    std::string line = "[";
    line.append(static_cast<std::size_t>(filled), '=');
    if (filled < kBarWidth) line.push_back('>');
    line.append(static_cast<std::size_t>(std::max(0, kBarWidth - filled - 1)), ' ');
    char percent[16];
    std::snprintf(percent, sizeof percent, "] %3d%%", percent_);
    line += percent;
    // First after the share, so a narrow terminal still shows it.
    const bool stop = stopping.load(std::memory_order_relaxed);
    if (stop) line += "  stopping";
    line += "  " + Grouped(Accepted()) + " accepted";
    line += "  " + Grouped(ok) + " ok / " + Grouped(bad) + " failed";
    // Waits half a second so that dividing by a tiny elapsed time does not show a huge rate.
    if (elapsed > 0.5) {
      line += "  " + Grouped(static_cast<std::uint64_t>(double(ok + bad) / elapsed)) + "/s";
    }
    // A service that keeps the run waiting is said, with for how long.
    const auto heard = std::max(start_, velrin::LastHeard());
    const double silent = std::chrono::duration<double>(Clock::now() - heard).count();
    if (silent > kSilentAfter && InFlight()) {
      line += "  no answer for " + Duration(silent);
    } else if (share > 0.0 && share < 1.0 && elapsed > 1.0 && !stop) {
      // Time left assumes the rest goes at the rate so far: 60 seconds elapsed at a share of 0.25
      // gives 60 × 0.75 / 0.25 = 180 seconds, shown "3:00".
      line += "  ETA " + Duration(elapsed * (1.0 - share) / share);
    }

    winsize size{};
    std::size_t width = 80;
    // 80 columns when the ioctl fails or reports zero.
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) width = size.ws_col;
    // One column short of the width: on 80 columns the line is cut to 79 characters, so the cursor
    // never reaches the last column.
    if (line.size() >= width) line.resize(width - 1);
    return line;
  }

  const bool terminal_;
  base::Mutex mu_;
  base::CondVar wake_;
  Clock::time_point start_ GUARDED_BY(mu_) = Clock::now();
  bool running_ GUARDED_BY(mu_) = false;  // the status line is kept up
  bool shown_ GUARDED_BY(mu_) = false;    // the status line is on the screen
  int percent_ GUARDED_BY(mu_) = 0;       // the work done as last drawn, never lower later
  std::thread ticker_;                    // started by Begin, joined by End
};

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  const std::tm tm = LocalTime(when);
  char prefix[64];
  // tm_year counts years since 1900 and tm_mon counts from 0, hence the additions.
  std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = prefix;
  line.append(message);
  line.push_back('\n');
  return line;
}

std::string FormatRFC3339(std::time_t when) {
  const std::tm tm = LocalTime(when);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = text;
  // tm_gmtoff is seconds east of UTC: -19800 gives 330 minutes, printed "-05:30".
  const long offset = tm.tm_gmtoff;
  if (offset == 0) {
    out.push_back('Z');
  } else {
    const long minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%c%02ld:%02ld", offset < 0 ? '-' : '+', minutes / 60,
                  minutes % 60);
    out.append(text);
  }
  return out;
}

void Log(std::string_view message) {
  Screen::Get().WriteLine(FormatLogLine(std::time(nullptr), message));
}

void LogVerbatim(std::string_view text) {
  // An empty text would still erase and redraw the status line for nothing, so it is dropped.
  if (!text.empty()) Screen::Get().WriteLine(text);
}

void Fatal(std::string_view message) {
  Screen& screen = Screen::Get();
  // The status line goes and is not drawn again: this is the last line.
  screen.End();
  screen.WriteLine(FormatLogLine(std::time(nullptr), message));
  // _Exit runs no destructors and no atexit handlers and flushes no stdio buffers; the log line is
  // already written directly to the descriptor.
  std::_Exit(1);
}

namespace progress {

void BeginRun() { Screen::Get().Begin(); }

void SetInputSize(std::uint64_t bytes) {
  Screen::Get().inputSize.store(bytes, std::memory_order_relaxed);
}

void Read(std::uint64_t bytes, std::int64_t passes) {
  Screen& screen = Screen::Get();
  screen.bytesRead.store(bytes, std::memory_order_relaxed);
  screen.accepted.store(passes, std::memory_order_relaxed);
}

void ReadAll(std::uint64_t bytes, std::int64_t passes) {
  Read(bytes, passes);
  // The release store pairs with the acquire load in StatusLocked: a draw that sees readingDone
  // true also sees the final bytes and passes stored by Read just before.
  Screen::Get().readingDone.store(true, std::memory_order_release);
}

void Written(std::size_t succeeded, std::size_t failed) {
  Screen& screen = Screen::Get();
  // Relaxed additions: the counts are only drawn, so a draw may see one updated before the other
  // for a moment.
  screen.succeeded.fetch_add(succeeded, std::memory_order_relaxed);
  screen.failed.fetch_add(failed, std::memory_order_relaxed);
}

void WithoutRow(std::size_t passes) {
  Screen::Get().noRow.fetch_add(passes, std::memory_order_relaxed);
}

void Stopping() { Screen::Get().stopping.store(true, std::memory_order_relaxed); }

void EndRun() { Screen::Get().End(); }

void PrintSummary(const std::string& resultPath, const std::string& remainingPath) {
  Screen::Get().Summary(resultPath, remainingPath);
}

void Skipped(std::uint64_t rows) {
  Screen::Get().skipped.fetch_add(rows, std::memory_order_relaxed);
}

void SkippedAllCounted() { Screen::Get().skippedAll.store(true); }

// Two separate loads, so the count and the flag are not read as one snapshot.
SkippedRows Skipped() { return {Screen::Get().skipped.load(), Screen::Get().skippedAll.load()}; }

void Sent(std::size_t passes) { Screen::Get().sent.fetch_add(passes, std::memory_order_relaxed); }

void Remaining(std::uint64_t passes) {
  // The count is stored before remainingKnown, so a Summary that sees the flag set also sees the
  // count.
  Screen::Get().remaining.store(passes);
  Screen::Get().remainingKnown.store(true);
}

void EraseNow() { Screen::Get().Erase(); }

}  // namespace progress

}  // namespace tarnwell
