// The reading task: turns the operator's CSV file into payloads of batches.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "channel.h"
#include "csv_reader.h"
#include "remaining.h"
#include "velrin/error.h"
#include "velrin/records.h"

namespace tarnwell {

inline constexpr std::size_t kPassIdBytes = 14;  // length of an accepted first field
inline constexpr std::size_t kBatchSize = 25;
inline constexpr std::size_t kBatchesPerPayload = 10;

// One message from the reading task to the dispatcher.
struct ChannelPayload {
  std::vector<velrin::BatchUpdatePayload> Batches;  // at most kBatchesPerPayload, in file order
  std::int64_t TotalPassRecordsRead = 0;            // accepted rows up to this payload, cumulative
  velrin::MaybeError Error;                         // reading the input failed
  bool DoneReading = false;                         // the last payload of the file
  bool OutOfMemory = false;  // with Error: reading stopped for want of memory, not for the input
};

// After the run stops, the reading task adds the accepted passes it has not
// sent (the payload it holds and the rest of the input, read to its end but
// not made into batches) to the list of what remains, which the dispatcher
// lends it for that through one call.
class RestOfInput {
 public:
  // By the dispatcher: lends `list` to the reading task and has it back once
  // the task has added what it has not sent. When the task will not take it
  // (reading failed, or the task has ended), `list` is as it was.
  void AddTo(std::unique_ptr<RemainingList>& list);
  // By the dispatcher, instead, when it will not lend the list.
  void Decline() { toReader_.Close(); }

  // By the reading task: the list, once lent; none when it was declined.
  std::optional<std::unique_ptr<RemainingList>> Borrow() { return toReader_.Receive(); }
  void GiveBack(std::unique_ptr<RemainingList> list) { back_.Send(std::move(list)); }
  // By the reading task, when it will not take the list.
  void WillNotTake() { back_.Close(); }

 private:
  Channel<std::unique_ptr<RemainingList>> toReader_{1};
  Channel<std::unique_ptr<RemainingList>> back_{1};
};

// A row after the header is a pass when its first field is a pass id's length.
bool IsPassRow(const CsvRow& row);

// How the input is read: only the first field matters, and only whether it is
// 14 bytes long, so no more than that is kept of a row.
CsvReader::Options InputReaderOptions();

// Reads the rest of the input from `reader`, past its header, by the run's
// rules: each pass's id goes to `pass`, and the rows that are not passes are
// counted in *skipped. The reading failure, or nothing at the input's end.
std::optional<std::string> ForEachPass(CsvReader& reader, std::uint64_t* skipped,
                                       const std::function<void(const std::string&)>& pass);

// Adds the passes of `batches` to `remaining`, batch by batch, in order.
void AddPasses(RemainingList& remaining, std::span<const velrin::BatchUpdatePayload> batches);

// Reads `filename` and sends full payloads of 10 batches of 25 updates, then
// one last payload marked DoneReading with what is left (possibly nothing).
// The first non-empty row is a header; a later row becomes an update when its
// first field is exactly 14 bytes long. When the file cannot be opened or
// read, one payload carrying the error, and the batches read but not sent,
// is sent and the channel is closed. A regular file that changes while it is
// read (its size, its time of change, or the file its name leads to) is a
// failure to read it: what was read is no longer what the name holds.
//
// `started`, when given, is called once before anything is sent: with true
// once the file is open and its first read has succeeded (or found it
// empty), with false when it could not be opened or read.
//
// When `channel` is closed before the last payload is sent, the reading task
// stops making payloads; with `rest` given, it then lists what it has not sent.
// Once `abandoned`, when given, is true, the input is not read again, and an
// open or a read that a signal interrupts fails instead of waiting on.
void readFromCsv(const std::string& filename, Channel<ChannelPayload>& channel,
                 const std::function<void(bool)>& started = nullptr, RestOfInput* rest = nullptr,
                 const std::atomic<bool>* abandoned = nullptr);

}  // namespace tarnwell
