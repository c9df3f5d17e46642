// result.csv, the operator's record of the run: opened and locked for this
// run alone, its earlier content kept as a numbered backup before it is
// emptied, written row by row, and finished (flushed, synced, closed) at any
// end of the run. Rows that cannot go into it go to standard error instead.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "csv_writer.h"
#include "file_io.h"

namespace tarnwell {

inline constexpr char kResultFile[] = "result.csv";

// Takes the directory's lock, held on result.csv's descriptor `fd` for as
// long as it is open. False when another run holds it; a file system without
// locks lets every run take it.
bool TakeDirectoryLock(int fd);

// Opens result.csv for this run: refuses a link or another user's file in a
// shared directory, opens a pipe or a device write-only without waiting, takes
// the lock, keeps a non-empty file as result.csv.~N~ and empties it. When any
// of that fails, returns -1 with the line to end the run with in *fatal.
int OpenResultFile(std::string* fatal);

// The result file and what becomes of rows that cannot go into it. Once a
// write fails, or the file's name is removed under the run (as when its
// directory is deleted), `stopTakingPayloads` is called once, and every row
// that is not in a file anyone can read goes to standard error in its CSV
// form, so none is lost.
class ResultFile {
 public:
  ResultFile(int fd, std::function<void()> stopTakingPayloads)
      : closer_(fd), writer_(fd), stop_(std::move(stopTakingPayloads)) {}

  CsvWriter& writer() { return writer_; }
  bool failed() const { return writer_.error() != 0; }

  // After the rows of one result.
  void Flush();

  // At any end of the run: the rows flushed, synced and the file closed. When
  // any of that fails, the rows not in the file are on standard error, and
  // the fatal line to end the run with is returned. A run that ends before
  // its first result leaves the file empty, without even the header row.
  std::optional<std::string> Finish();

 private:
  void Report(int error);
  void HandOnUnwritten();
  // Whether the file still has a name; once it has none, its rows are lost.
  void CheckStillNamed();

  ScopedFd closer_;
  CsvWriter writer_;
  std::function<void()> stop_;
  bool flushed_ = false;
  bool reported_ = false;
  bool lost_ = false;  // the file's name was removed
};

}  // namespace tarnwell
