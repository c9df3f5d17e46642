// The run's ledger: rows, passes left out, and what remains.
#include "ledger.h"

#include <ctime>
#include <new>
#include <set>
#include <string_view>
#include <utility>

#include "logger.h"
#include "reader_task.h"
#include "velrin/passes.h"

namespace tarnwell {
namespace {

constexpr char kNotListed[] = "the service's answer did not list this pass";

// The usual answer: every pass sent, in batch order, as the service received it.
bool ListsEveryPassInOrder(const std::vector<SentPass>& sent, const std::vector<std::string>& ids) {
  if (ids.size() != sent.size()) return false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] != sent[i].wire) return false;
  }
  return true;
}

// The passes of a batch that the service did not acknowledge, as read, in
// batch order. A pass is acknowledged when an answer lists it in the form the
// service received it, nothing looser: the rows follow the answers, but an id
// the answer spells otherwise does not settle the pass sent. When the service
// answered for every pass (a 200 to the batch, or a fallback whose single
// updates were all answered) and named neither the pass nor a failure of it,
// the pass gets a "No" row: the run cannot know what became of it. A batch
// that failed as a whole, or for want of memory here, leaves such passes
// without a row.
std::vector<std::string> Unsettled(const std::vector<SentPass>& sent,
                                   const velrin::UpdateBatchResponse& result, CsvWriter& writer,
                                   std::size_t* notListedRows) {
  std::vector<std::string> left;
  if (ListsEveryPassInOrder(sent, result.SuccessPids)) return left;
  const std::set<std::string_view> listed(result.SuccessPids.begin(), result.SuccessPids.end());
  std::set<std::string_view> failed;
  for (const velrin::FailedPass& pass : result.FailedPids) failed.insert(pass.Id);
  const bool answered = result.EveryPassAnswered;
  for (const SentPass& pass : sent) {
    if (listed.count(pass.wire) != 0) continue;
    left.push_back(pass.read);
    if (answered && failed.count(pass.read) == 0) {
      writer.WriteRow({pass.read, "No", "", kNotListed});
      ++*notListedRows;
    }
  }
  return left;
}

std::size_t PassCount(const PayloadIds& ids) {
  std::size_t passes = 0;
  for (const std::vector<SentPass>& batch : ids) passes += batch.size();
  return passes;
}

}  // namespace

PayloadIds IdsOf(std::span<const velrin::BatchUpdatePayload> batches) {
  PayloadIds ids(batches.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    ids[i].reserve(batches[i].Passes.size());
    for (const velrin::PassUpdateInput& pass : batches[i].Passes) {
      if (pass.Id) ids[i].push_back({*pass.Id, velrin::WireForm(*pass.Id)});
    }
  }
  return ids;
}

Ledger::Ledger(CsvWriter& writer, std::unique_ptr<RemainingList> remaining)
    : writer_(writer), remaining_(std::move(remaining)) {}

Ledger::Payload* Ledger::Sent(PayloadIds&& ids) {
  const std::size_t batches = ids.size();
  Payload& payload = open_.emplace_back();
  try {
    payload.done.assign(batches, false);
    payload.left.resize(batches);
  } catch (const std::bad_alloc&) {
    open_.pop_back();
    throw;
  }
  payload.ids = std::move(ids);
  progress::Sent(PassCount(payload.ids));
  return &payload;
}

const std::string& Ledger::Now() {
  const std::time_t now = std::time(nullptr);
  if (now != clockSecond_) {
    clockSecond_ = now;
    clockText_ = FormatRFC3339(now);
  }
  return clockText_;
}

void Ledger::WriteRows(const velrin::UpdateBatchResponse& result) {
  for (const std::string& id : result.SuccessPids) {
    writer_.WriteRow({id, "Yes", Now(), ""});
  }
  for (const velrin::FailedPass& failed : result.FailedPids) {
    writer_.WriteRow({failed.Id, "No", "", failed.Error.message});
  }
}

std::size_t Ledger::Batches(const Payload& payload) const { return payload.ids.size(); }

Ledger::Written Ledger::Record(Payload& payload, std::size_t batch,
                               const velrin::UpdateBatchResponse& result, bool refused) {
  Written written{result.SuccessPids.size(), result.FailedPids.size()};
  // A refused batch has no rows (nothing was sent); should it list passes
  // all the same, they get their rows.
  if (!refused || written.succeeded + written.failed > 0) WriteRows(result);
  std::size_t notListed = 0;
  payload.left[batch] = Unsettled(payload.ids[batch], result, writer_, &notListed);
  written.failed += notListed;
  payload.done[batch] = true;
  payload.rows += written.succeeded + written.failed;
  return written;
}

std::size_t Ledger::GiveUp(Payload& payload) {
  std::size_t given = 0;
  for (std::size_t b = 0; b < payload.ids.size(); ++b) {
    if (payload.done[b]) continue;
    ++given;
    payload.left[b].clear();
    for (const SentPass& pass : payload.ids[b]) payload.left[b].push_back(pass.read);
  }
  return given;
}

void Ledger::Close(Payload* payload) {
  const std::size_t passes = PassCount(payload->ids);
  if (passes > payload->rows) progress::WithoutRow(passes - payload->rows);
  for (const std::vector<std::string>& batchLeft : payload->left) {
    for (const std::string& id : batchLeft) remaining_->Add(id);
  }
  open_.remove_if([payload](const Payload& p) { return &p == payload; });
}

void Ledger::NotSent(std::span<const velrin::BatchUpdatePayload> batches) {
  AddPasses(*remaining_, batches);
}

void Ledger::NotSent(const PayloadIds& ids) {
  for (const std::vector<SentPass>& batch : ids) {
    for (const SentPass& pass : batch) remaining_->Add(pass.read);
  }
}

velrin::MaybeError Ledger::Commit() {
  if (remaining_ == nullptr) return std::nullopt;
  progress::Remaining(remaining_->count());
  return remaining_->Commit();
}

}  // namespace tarnwell
