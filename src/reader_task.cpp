// The reading task.
#include "reader_task.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "csv_reader.h"
#include "file_io.h"
#include "logger.h"

namespace tarnwell {
namespace {

void SendFailure(Channel<ChannelPayload>& channel, std::string message,
                 const std::function<void(bool)>& started, bool startedAlready) {
  if (started && !startedAlready) started(false);
  ChannelPayload failure;
  failure.Error = velrin::MakeError(std::move(message));
  channel.Send(std::move(failure));
  channel.Close();
}

}  // namespace

void readFromCsv(const std::string& filename, Channel<ChannelPayload>& channel,
                 const std::function<void(bool)>& started) {
  const int fd = OpenFile(filename, O_RDONLY);
  if (fd < 0) {
    SendFailure(channel, "open " + filename + ": " + DescribeError(errno), started, false);
    return;
  }
  ScopedFd closer(fd);
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    progress::SetInputSize(static_cast<std::uint64_t>(st.st_size));
  }

  // Only the first field matters, and only whether it is 14 bytes long: keep
  // no more than that, so a huge row or an unclosed quote costs no memory.
  CsvReader reader(fd, filename, {.maxFields = 1, .maxFieldBytes = kPassIdBytes});
  CsvRow row;
  // The header row is dropped, whatever it holds.
  if (reader.Next(&row) == CsvReader::Status::kReadError) {
    SendFailure(channel, reader.error(), started, false);
    return;
  }
  if (started) started(true);

  std::int64_t passRowsRead = 0;
  std::uint64_t buffered = 0;  // bytes taken from the input before the current row
  // Batches and payloads are made at their full size at once: a run keeps
  // three payloads alive (being filled, queued, in flight), so slack counts.
  velrin::BatchUpdatePayload batch;
  batch.Passes.reserve(kBatchSize);
  ChannelPayload payload;
  payload.Batches.reserve(kBatchesPerPayload);
  for (;;) {
    const CsvReader::Status status = reader.Next(&row);
    if (status == CsvReader::Status::kEnd) break;
    if (status == CsvReader::Status::kReadError) {
      SendFailure(channel, reader.error(), started, true);
      return;
    }
    // Progress is reported once per buffer of input, not per row. The rows
    // counted so far all end within the bytes taken before this row began.
    if (reader.bytesRead() != buffered) {
      progress::Read(buffered, passRowsRead);
      buffered = reader.bytesRead();
    }
    if (row.sizes.empty() || row.sizes[0] != kPassIdBytes) continue;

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
      payload.TotalPassRecordsRead = passRowsRead;
      channel.Send(std::exchange(payload, {}));
      payload.Batches.reserve(kBatchesPerPayload);
    }
  }
  progress::ReadAll(reader.bytesRead(), passRowsRead);
  if (!batch.Passes.empty()) payload.Batches.push_back(std::move(batch));
  payload.TotalPassRecordsRead = passRowsRead;
  payload.DoneReading = true;
  channel.Send(std::move(payload));
}

}  // namespace tarnwell
