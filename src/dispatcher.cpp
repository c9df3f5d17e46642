// The dispatcher and the result file.
#include "dispatcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "batch_workers.h"
#include "channel.h"
#include "csv_writer.h"
#include "file_io.h"
#include "interrupt.h"
#include "logger.h"
#include "reader_task.h"
#include "settings.h"
#include "velrin/passes.h"

namespace tarnwell {
namespace {

constexpr char kResultFile[] = "result.csv";
constexpr char kReadFailurePrefix[] = "Error occured while reading from CSV: ";

std::string CurrentDirectory() {
  char buffer[PATH_MAX];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? std::string(buffer) : std::string(".");
}

// The input may well be an earlier result.csv, which creating this run's
// result file would empty before it is read. Refuse to run then.
void RefuseToOverwriteInput() {
  struct stat input {};
  struct stat result {};
  if (::stat(csvPath.c_str(), &input) != 0 || ::stat(kResultFile, &result) != 0) return;
  if (input.st_dev != result.st_dev || input.st_ino != result.st_ino) return;
  Fatal(std::string(kReadFailurePrefix) + "the input " + csvPath + " is the same file as " +
        CurrentDirectory() + "/" + kResultFile +
        ", which this run would overwrite; copy the input elsewhere and give that path");
}

// The time of a success row: the clock is read for every row, but its text
// only changes once a second.
class RowClock {
 public:
  const std::string& Now() {
    const std::time_t now = std::time(nullptr);
    if (now != last_) {
      last_ = now;
      text_ = FormatRFC3339(now);
    }
    return text_;
  }

 private:
  std::time_t last_ = -1;
  std::string text_;
};

void WriteRows(CsvWriter& writer, RowClock& clock, const velrin::UpdateBatchResponse& result) {
  for (const std::string& id : result.SuccessPids) {
    writer.WriteRow({id, "Yes", clock.Now(), ""});
  }
  for (const velrin::FailedPass& failed : result.FailedPids) {
    writer.WriteRow({failed.Id, "No", "", failed.Error.message});
  }
}

}  // namespace

std::string ResultFilePath() { return CurrentDirectory() + "/" + kResultFile; }

velrin::MaybeError processCsv() {
  auto passRequests = std::make_shared<Channel<ChannelPayload>>(1);
  // An interrupt stops the reading and wakes the dispatcher if it waits.
  interrupt::OnFirstSignal([passRequests] { passRequests->Close(); });
  std::thread([passRequests] { readFromCsv(csvPath, *passRequests); }).detach();

  RefuseToOverwriteInput();
  const int fd = OpenFile(kResultFile, O_RDWR | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) Fatal("could not create results.csv for writing results");
  // Closed on every return; closing does not flush the writer.
  ScopedFd closer(fd);
  CsvWriter writer(fd);
  // Reaches the file with the first flush, after the first batch result.
  writer.WriteRow({"Pass ID", "Successful Invalidate", "Invalidate Date", "Error"});
  progress::BeginRun();

  BatchWorkers workers(kBatchesPerPayload);
  RowClock clock;
  bool sawBatches = false;
  std::int64_t handled = 0;  // passes read up to the last payload handled
  for (;;) {
    std::optional<ChannelPayload> payload;
    if (!interrupt::Received()) payload = passRequests->Receive();
    if (interrupt::Received()) {
      Log("Interrupted: stopped after the batches in flight. Total records processed: " +
          std::to_string(handled) + ".");
      return std::nullopt;
    }
    if (!payload) Fatal(std::string(kReadFailurePrefix) + "reading stopped unexpectedly");
    if (payload->Error) Fatal(kReadFailurePrefix + payload->Error->message);
    if (payload->Batches.empty()) {
      // A file whose passes filled the earlier payloads exactly ends with an
      // empty last payload: that run is finished, not failed.
      if (payload->DoneReading && sawBatches) {
        Log("Invalidating finished. Total records processed: " +
            std::to_string(payload->TotalPassRecordsRead) + ".");
        return std::nullopt;
      }
      return velrin::MakeError("Batch size is 0");
    }
    sawBatches = true;

    const std::size_t batches = payload->Batches.size();
    std::size_t passes = 0;
    Log("Item received. batch length: " + std::to_string(batches));
    auto passChannel = std::make_shared<Channel<velrin::UpdateBatchResponse>>(batches);
    for (velrin::BatchUpdatePayload& batch : payload->Batches) {
      passes += batch.Passes.size();
      workers.Run([passChannel, batch = std::move(batch)] {
        passChannel->Send(velrin::UpdatePassesBatch(batch, apiKey, apiSecret));
      });
    }
    std::size_t rows = 0;
    for (std::size_t taken = 0; taken < batches; ++taken) {
      const velrin::UpdateBatchResponse result = *passChannel->Receive();
      if (result.Error) {
        if (result.Error->message.find("401") != std::string::npos) {
          // Batches still in flight are not waited for.
          workers.Abandon();
          return result.Error;
        }
        Log(result.Error->message + ". Check log for details");
      }
      WriteRows(writer, clock, result);
      Log("Current batch records succeeded: " + std::to_string(result.SuccessPids.size()) +
          ". Current batch records failed: " + std::to_string(result.FailedPids.size()) + ".");
      writer.Flush();
      progress::Written(result.SuccessPids.size(), result.FailedPids.size());
      rows += result.SuccessPids.size() + result.FailedPids.size();
    }
    if (passes > rows) progress::WithoutRow(passes - rows);
    handled = payload->TotalPassRecordsRead;
    if (payload->DoneReading) {
      Log("Invalidating finished. Total records processed: " + std::to_string(handled) + ".");
      return std::nullopt;
    }
    Log("Total records processed: " + std::to_string(handled) + ".");
  }
}

}  // namespace tarnwell
