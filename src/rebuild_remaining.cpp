// Rebuilding remaining.csv from the input and the records.
#include "rebuild_remaining.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "backups.h"
#include "csv_reader.h"
#include "file_io.h"
#include "reader_task.h"
#include "remaining.h"
#include "result_file.h"
#include "shared_dir.h"
#include "velrin/json_writer.h"

namespace tarnwell {
namespace {

// Why it could not be done; the line said before exiting 1.
struct Failure {
  std::string why;
};

// result.csv and its backups in the working directory, oldest backup first.
std::vector<std::string> Records() {
  const std::vector<unsigned long> numbers = BackupNumbers(kResultFile);
  std::vector<std::string> names;
  names.reserve(numbers.size() + 1);
  for (const unsigned long n : numbers) names.push_back(BackupName(kResultFile, n));
  names.emplace_back(kResultFile);
  return names;
}

// Adds the ids of the "Yes" rows of the record `name` to *done; false when
// there is no such file. A pipe or a device is not read: it keeps nothing.
// In a directory other users can write to, a link or another user's file is
// refused, as a run refuses them.
bool ReadDone(const std::string& name, std::unordered_set<std::string>* done) {
  // A record planted by another user would take passes off the list.
  if (std::optional<std::string> why = RefusedInSharedDirectory(name)) {
    throw Failure{"could not read " + name + ": " + *why};
  }
  struct stat st = {};
  if (::stat(name.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    throw Failure{"could not read " + name + ": " + DescribeError(errno)};
  }
  if (!S_ISREG(st.st_mode)) return false;
  const int fd = OpenFile(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"could not read " + name + ": " + DescribeError(errno)};
  ScopedFd closer(fd);
  CsvReader reader(fd, name, {.maxFields = 2});
  CsvRow row;
  bool header = true;
  for (;;) {
    const CsvReader::Status status = reader.Next(&row);
    if (status == CsvReader::Status::kEnd) return true;
    if (status == CsvReader::Status::kReadError) throw Failure{"could not " + reader.error()};
    if (std::exchange(header, false)) continue;
    if (row.fields.size() == 2 && row.fields[1] == "Yes") done->insert(std::move(row.fields[0]));
  }
}

// Holds the directory's lock, as a run does, so that no run writes its
// records while they are read and no two lists are written at once.
std::unique_ptr<ScopedFd> LockDirectory() {
  struct stat st = {};
  if (::stat(kResultFile, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const int fd = OpenFile(kResultFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  auto lock = std::make_unique<ScopedFd>(fd);
  if (!TakeDirectoryLock(fd)) {
    throw Failure{"another run is using " + CurrentDirectory() + "/" + kResultFile +
                  "; wait for it to end"};
  }
  return lock;
}

struct Counts {
  std::uint64_t passes = 0;
  std::uint64_t remaining = 0;
  std::uint64_t skipped = 0;
  std::size_t records = 0;
};

Counts Rebuild(const std::string& input) {
  for (const char* name : {kResultFile, kRemainingFile}) {
    if (std::optional<std::string> why = RefusedInSharedDirectory(name)) {
      throw Failure{"could not create remaining.csv: " + *why};
    }
  }
  const std::unique_ptr<ScopedFd> lock = LockDirectory();
  Counts counts;
  std::unordered_set<std::string> done;
  for (const std::string& name : Records()) {
    if (ReadDone(name, &done)) ++counts.records;
  }

  const int fd = OpenFile(input, O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw Failure{"could not read " + input + ": " + DescribeError(errno)};
  ScopedFd closer(fd);
  std::string why;
  std::unique_ptr<RemainingList> list = RemainingList::Create(&why);
  if (list == nullptr) throw Failure{"could not create remaining.csv: " + why};
  CsvReader reader(fd, input, InputReaderOptions());
  CsvRow header;
  std::optional<std::string> failed;
  if (reader.Next(&header) == CsvReader::Status::kReadError) {
    failed = reader.error();
  } else {
    failed = ForEachPass(reader, &counts.skipped, [&](const std::string& id) {
      ++counts.passes;
      if (done.count(velrin::WireForm(id)) == 0) list->Add(id);
    });
  }
  if (failed) throw Failure{"could not " + *failed};
  counts.remaining = list->count();
  if (std::optional<std::string> taken = list->TakeOverDirectory()) throw Failure{*taken};
  if (velrin::MaybeError err = list->Commit()) {
    throw Failure{"could not write remaining.csv: " + err->message};
  }
  return counts;
}

}  // namespace

int RebuildRemaining(const std::string& input, int out, int err) {
  try {
    const Counts counts = Rebuild(input);
    WriteAll(out, "remaining.csv lists " + std::to_string(counts.remaining) + " of the " +
                      std::to_string(counts.passes) + " passes in " + input +
                      ": those without a \"Yes\" row in result.csv or its backups (" +
                      std::to_string(counts.records) + (counts.records == 1 ? " file" : " files") +
                      " read); " + std::to_string(counts.skipped) +
                      (counts.skipped == 1 ? " input row" : " input rows") +
                      " skipped, their first field not 14 bytes long\n");
    return 0;
  } catch (const Failure& failure) {
    WriteAll(err, "tarnwell: " + failure.why + "\n");
  } catch (const std::exception&) {
    WriteAll(err, "tarnwell: could not rebuild remaining.csv: out of memory\n");
  }
  return 1;
}

}  // namespace tarnwell
