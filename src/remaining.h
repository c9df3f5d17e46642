// remaining.csv: every accepted pass of the input that this run did not
// invalidate, in input order, as the input of the next run. Written to a
// temporary file beside it and renamed at the end, so it is whole or absent.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velrin/error.h"

namespace tarnwell {

inline constexpr char kRemainingFile[] = "remaining.csv";

class RemainingList {
 public:
  // Creates the temporary file in the working directory, its header row
  // buffered. Null, with *error set, when it cannot be created.
  static std::unique_ptr<RemainingList> Create(std::string* error);
  ~RemainingList();  // removes the temporary file unless committed
  RemainingList(const RemainingList&) = delete;
  RemainingList& operator=(const RemainingList&) = delete;

  // One pass id, as the reader gave it; written as a CSV field that reads
  // back as the same bytes.
  void Add(std::string_view id);
  std::size_t count() const { return count_; }

  // Writes out what is buffered, syncs, renames the file to remaining.csv and
  // syncs the directory. The first failure of any write, as an error.
  velrin::MaybeError Commit();

  // Once the directory's lock is held: an earlier remaining.csv that lists
  // passes is kept as remaining.csv.~N~, one that lists none is removed, so
  // that the remaining.csv found after this run is this run's or none; and
  // the temporary lists of runs that ended without their list are removed.
  // The line to end the run with when the earlier list cannot be moved aside.
  std::optional<std::string> TakeOverDirectory() const;

 private:
  RemainingList(int fd, std::string tempPath);
  void WriteOut();

  int fd_;
  std::string tempPath_;
  std::string buffer_;
  std::size_t count_ = 0;
  int error_ = 0;
  bool committed_ = false;
};

}  // namespace tarnwell
