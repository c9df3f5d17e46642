// Log lines to standard error.
#include "logger.h"

#include "file_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace tarnwell {
namespace {

std::mutex& LogMutex() {
  static std::mutex mu;
  return mu;
}

std::tm LocalTime(std::time_t when) {
  std::tm tm{};
  localtime_r(&when, &tm);
  return tm;
}

}  // namespace

std::string FormatLogLine(std::time_t when, std::string_view message) {
  const std::tm tm = LocalTime(when);
  char prefix[64];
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
  const std::string line = FormatLogLine(std::time(nullptr), message);
  std::lock_guard lock(LogMutex());
  WriteAll(STDERR_FILENO, line);
}

void Fatal(std::string_view message) {
  Log(message);
  std::_Exit(1);
}

}  // namespace tarnwell
