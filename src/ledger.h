// The run's ledger: every pass the dispatcher took from the reading task, by
// what was sent, and what became of it. A pass gets a row of the service's
// answer, a "No" row when an answer for its whole batch left it out, or a
// place in remaining.csv; the rows for passes left out, the counts of the
// status line and the summary, and the list of what remains all come from here.
#pragma once

#include <cstddef>
#include <ctime>
#include <list>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "csv_writer.h"
#include "remaining.h"
#include "velrin/error.h"
#include "velrin/records.h"

namespace tarnwell {

// A pass as the dispatcher keeps it once its batch is handed to the client:
// its id as read, which remaining.csv lists so that a later run sends the
// same pass, and as the service receives it, by which answers name it.
struct SentPass {
  std::string read;
  std::string wire;
};

// The passes of a payload, batch by batch.
using PayloadIds = std::vector<std::vector<SentPass>>;

PayloadIds IdsOf(std::span<const velrin::BatchUpdatePayload> batches);

class Ledger {
 public:
  // The rows go to `writer`; what remains to `remaining`, which the reading
  // task may borrow at the end (list()).
  Ledger(CsvWriter& writer, std::unique_ptr<RemainingList> remaining);

  // A payload whose batches were started, until Close().
  struct Payload;
  // Should memory run out, it throws, and `ids` is as it was.
  Payload* Sent(PayloadIds&& ids);
  std::size_t Batches(const Payload& payload) const;

  // What one batch's result wrote.
  struct Written {
    std::size_t succeeded = 0;  // "Yes" rows
    std::size_t failed = 0;     // "No" rows, with those of passes the answer left out
  };
  // Writes the rows of batch `batch`'s result: "Yes" for each pass it lists
  // as done, "No" with the service's error for each it lists as failed, and,
  // when the service answered for every pass, "No" for each it named neither
  // way. A refused batch that lists nothing writes nothing. The passes
  // without "Yes" stay to be listed as remaining when the payload closes.
  Written Record(Payload& payload, std::size_t batch, const velrin::UpdateBatchResponse& result,
                 bool refused);
  // The batches of `payload` whose results have not come will not: their
  // passes remain, without rows. How many batches that is.
  std::size_t GiveUp(Payload& payload);
  // Every result of `payload` is taken (or given up): the passes without
  // "Yes" are listed as remaining, in batch order, and those without any row
  // counted.
  void Close(Payload* payload);

  // Passes taken from the reading task but never sent.
  void NotSent(std::span<const velrin::BatchUpdatePayload> batches);
  void NotSent(const PayloadIds& ids);

  // The list of what remains, for the reading task to add the rest of the
  // input to; null while it has it, or when it kept it.
  std::unique_ptr<RemainingList>& list() { return remaining_; }
  // Writes remaining.csv, if the list is here; counts its passes.
  velrin::MaybeError Commit();

 private:
  // The time of a success row: the clock is read for every row, but its
  // text only changes once a second.
  const std::string& Now();
  void WriteRows(const velrin::UpdateBatchResponse& result);

  CsvWriter& writer_;
  std::unique_ptr<RemainingList> remaining_;
  std::time_t clockSecond_ = -1;
  std::string clockText_;
  std::list<Payload> open_;  // at most two: the one in flight and the next
};

struct Ledger::Payload {
  PayloadIds ids;
  std::vector<bool> done;                      // each batch's result is in
  std::vector<std::vector<std::string>> left;  // each batch's passes without "Yes", as read
  std::size_t rows = 0;
};

}  // namespace tarnwell
