// The reading task.
#include "reader_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include "csv_reader.h"
#include "file_io.h"
#include "logger.h"

namespace tarnwell {
namespace {

// The accepted passes not sent because the run stopped: those of the payload
// and the batch in hand, then those of the rest of the input, added to the
// list the dispatcher hands over, in input order.
void ListTheRest(CsvReader& reader, const ChannelPayload& payload,
                 const velrin::BatchUpdatePayload& batch, RestOfInput& rest) {
  std::optional<std::unique_ptr<RemainingList>> list = rest.Borrow();
  if (!list) return;  // the dispatcher lists what it can itself
  RemainingList& remaining = **list;
  try {
    AddPasses(remaining, payload.Batches);
    AddPasses(remaining, {&batch, 1});
    std::uint64_t skipped = 0;
    const std::optional<std::string> failed =
        ForEachPass(reader, &skipped, [&remaining](const std::string& id) { remaining.Add(id); });
    if (failed) {
      Log("remaining.csv lacks the passes after the last one read: " + *failed);
    } else {
      progress::SkippedAllCounted();
    }
    progress::Skipped(skipped);
  } catch (const std::bad_alloc&) {
    Log("remaining.csv lacks some passes: out of memory");
  }
  rest.GiveBack(std::move(*list));
}

// The input as it was when reading began, to tell whether it changed.
class InputIdentity {
 public:
  InputIdentity(int fd, const std::string& filename) : fd_(fd), filename_(filename) {
    regular_ = ::fstat(fd, &start_) == 0 && S_ISREG(start_.st_mode);
  }

  // The size of a regular file, or 0.
  std::uint64_t size() const { return regular_ ? static_cast<std::uint64_t>(start_.st_size) : 0; }

  // Why the input is no longer what reading began with, or nothing. At its
  // end, `bytesRead` must also be all of it.
  std::optional<std::string> Changed(std::uint64_t bytesRead, bool atEnd) const {
    if (!regular_) return std::nullopt;
    const std::string was = "the input changed while it was read: ";
    struct stat now = {};
    if (::fstat(fd_, &now) == 0 &&
        (now.st_size != start_.st_size || now.st_mtime != start_.st_mtime)) {
      return was + "it held " + std::to_string(start_.st_size) + " bytes when reading began and " +
             std::to_string(now.st_size) + " bytes, changed since, now";
    }
    if (atEnd && bytesRead != size()) {
      return was + "it ended after " + std::to_string(bytesRead) + " of its " +
             std::to_string(start_.st_size) + " bytes";
    }
    struct stat named = {};
    if (::stat(filename_.c_str(), &named) == 0 &&
        (named.st_dev != start_.st_dev || named.st_ino != start_.st_ino)) {
      return was + filename_ + " names another file now";
    }
    return std::nullopt;
  }

 private:
  int fd_;
  const std::string& filename_;
  struct stat start_ = {};
  bool regular_ = false;
};

// Reads the file and sends its payloads; the failure to report when reading
// fails, with the passes read but not sent in *unsent. *opened is set once
// the input is open and has given its first read.
std::optional<std::string> SendPayloads(const std::string& filename,
                                        Channel<ChannelPayload>& channel,
                                        const std::function<void(bool)>& started, bool* opened,
                                        RestOfInput* rest, ChannelPayload* unsent,
                                        const std::atomic<bool>* abandoned) {
  // An open that waits (a named pipe with no writer yet) is given up when
  // the run is.
  int fd;
  do {
    fd = ::open(filename.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && (abandoned == nullptr || !abandoned->load()));
  if (fd < 0) return "open " + filename + ": " + DescribeError(errno);
  ScopedFd closer(fd);
  const InputIdentity input(fd, filename);
  if (input.size() > 0) progress::SetInputSize(input.size());

  // A huge row or an unclosed quote costs no memory.
  CsvReader::Options options = InputReaderOptions();
  options.abandoned = abandoned;
  CsvReader reader(fd, filename, options);
  CsvRow row;
  // The header row is dropped, whatever it holds.
  if (reader.Next(&row) == CsvReader::Status::kReadError) return reader.error();
  *opened = true;
  if (started) started(true);

  std::int64_t passRowsRead = 0;
  std::uint64_t skipped = 0;   // rows after the header whose first field is not a pass id
  std::uint64_t buffered = 0;  // bytes taken from the input before the current row
  // Batches and payloads are made at their full size at once: a run keeps
  // three payloads alive (being filled, queued, in flight), so slack counts.
  velrin::BatchUpdatePayload batch;
  batch.Passes.reserve(kBatchSize);
  ChannelPayload payload;
  payload.Batches.reserve(kBatchesPerPayload);
  // Reading stops: what is in hand goes with the failure, to be listed.
  const auto fail = [&](std::string why) {
    if (!batch.Passes.empty()) payload.Batches.push_back(std::move(batch));
    payload.TotalPassRecordsRead = passRowsRead;
    *unsent = std::move(payload);
    progress::Skipped(skipped);
    return why;
  };
  for (;;) {
    const CsvReader::Status status = reader.Next(&row);
    if (status == CsvReader::Status::kEnd) break;
    if (status == CsvReader::Status::kReadError) return fail(reader.error());
    // Progress is reported once per buffer of input, not per row. The rows
    // counted so far all end within the bytes taken before this row began.
    if (reader.bytesRead() != buffered) {
      progress::Read(buffered, passRowsRead);
      buffered = reader.bytesRead();
    }
    if (!IsPassRow(row)) {
      ++skipped;
      continue;
    }

    ++passRowsRead;
    velrin::PassUpdateInput update;
    update.Id = std::move(row.fields[0]);
    update.IsInvalid = true;
    batch.Passes.push_back(std::move(update));
    if (batch.Passes.size() == kBatchSize) {
      payload.Batches.push_back(std::exchange(batch, {}));
      batch.Passes.reserve(kBatchSize);
    }
    if (payload.Batches.size() == kBatchesPerPayload) {
      if (std::optional<std::string> changed = input.Changed(reader.bytesRead(), false)) {
        return fail(std::move(*changed));
      }
      payload.TotalPassRecordsRead = passRowsRead;
      // A closed queue: the run has stopped, and takes no more payloads.
      if (!channel.SendOrKeep(payload)) {
        progress::Skipped(skipped);
        if (rest != nullptr) ListTheRest(reader, payload, batch, *rest);
        return std::nullopt;
      }
      payload = {};
      payload.Batches.reserve(kBatchesPerPayload);
    }
  }
  if (std::optional<std::string> changed = input.Changed(reader.bytesRead(), true)) {
    return fail(std::move(*changed));
  }
  progress::ReadAll(reader.bytesRead(), passRowsRead);
  progress::Skipped(skipped);
  progress::SkippedAllCounted();
  if (!batch.Passes.empty()) payload.Batches.push_back(std::move(batch));
  payload.TotalPassRecordsRead = passRowsRead;
  payload.DoneReading = true;
  if (!channel.SendOrKeep(payload) && rest != nullptr) {
    ListTheRest(reader, payload, {}, *rest);
  }
  return std::nullopt;
}

}  // namespace

void RestOfInput::AddTo(std::unique_ptr<RemainingList>& list) {
  toReader_.Send(std::move(list));
  std::optional<std::unique_ptr<RemainingList>> back = back_.Receive();
  // A reading task that failed does not take the list: it is still here.
  if (!back) back = toReader_.TryReceive();
  if (back) list = std::move(*back);
}

bool IsPassRow(const CsvRow& row) { return !row.sizes.empty() && row.sizes[0] == kPassIdBytes; }

CsvReader::Options InputReaderOptions() { return {.maxFields = 1, .maxFieldBytes = kPassIdBytes}; }

std::optional<std::string> ForEachPass(CsvReader& reader, std::uint64_t* skipped,
                                       const std::function<void(const std::string&)>& pass) {
  CsvRow row;
  for (;;) {
    const CsvReader::Status status = reader.Next(&row);
    if (status == CsvReader::Status::kEnd) return std::nullopt;
    if (status == CsvReader::Status::kReadError) return reader.error();
    if (IsPassRow(row)) {
      pass(row.fields[0]);
    } else {
      ++*skipped;
    }
  }
}

void AddPasses(RemainingList& remaining, std::span<const velrin::BatchUpdatePayload> batches) {
  for (const velrin::BatchUpdatePayload& batch : batches) {
    for (const velrin::PassUpdateInput& pass : batch.Passes) {
      if (pass.Id) remaining.Add(*pass.Id);
    }
  }
}

void readFromCsv(const std::string& filename, Channel<ChannelPayload>& channel,
                 const std::function<void(bool)>& started, RestOfInput* rest,
                 const std::atomic<bool>* abandoned) {
  bool opened = false;
  ChannelPayload payload;  // the failure, with the passes read but not sent
  try {
    std::optional<std::string> failed =
        SendPayloads(filename, channel, started, &opened, rest, &payload, abandoned);
    if (!failed) return;
    payload.Error = velrin::MakeError(std::move(*failed));
  } catch (const std::exception&) {
    payload.OutOfMemory = true;
  }
  if (started && !opened) started(false);
  // Nothing more will be listed for what remains.
  if (rest != nullptr) rest->WillNotTake();
  try {
    if (payload.OutOfMemory) payload.Error = velrin::MakeError("out of memory");
    channel.Send(std::move(payload));
  } catch (const std::exception&) {
    // The closed queue alone tells the dispatcher that reading stopped.
  }
  channel.Close();
}

}  // namespace tarnwell
