// Pass update operations: one pass, or a batch with a per-pass fallback.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velrin/api.h"
#include "velrin/error.h"
#include "velrin/records.h"

namespace velrin {

struct UpdatePassResult {
  std::optional<PassResponse> pass;  // present exactly when err is none
  MaybeError err;
  int status = 0;  // reply status on success, 500 for an undecodable reply, else 0
};

// Called once with the outcome of an update started without waiting; see
// HttpDone for the thread it runs on and what it must not do.
using UpdatePassDone = std::function<void(UpdatePassResult)>;
// For batches started together: which of them it is (its index in the
// vector given), and its outcome.
using BatchDone = std::function<void(std::size_t batch, UpdateBatchResponse)>;

// PUT passes/{passid}: one update, without waiting.
void UpdatePassAsync(std::string_view passid, const PassUpdateInput& payload, std::string_view key,
                     std::string_view secret, UpdatePassDone done);

// A batch update made ready to start: its request encoded, hashed and signed,
// signed again as it starts if the clock has passed a second since (or the
// error that stops it, after which the batch goes per pass).
struct PreparedBatch {
  BatchUpdatePayload payload;
  std::string key;
  std::string secret;
  PreparedAPIRequest request;
  // The usual answer, made with the request while its ids are at hand: every
  // id in batch order, as a compact encoder writes them, and those ids. Empty
  // when some id is missing or would need escaping; the answer then always
  // goes to the decoder.
  std::string usualAnswer;
  std::vector<std::string> usualIds;
};

PreparedBatch PrepareBatchUpdate(BatchUpdatePayload payload, std::string_view key,
                                 std::string_view secret);

// Starts the batches one after another. Each is a PUT passesBatch with the
// whole batch; when that fails for any reason but refused credentials or a
// proxy's 407, one update per pass, one request at a time, in batch order.
// When two requests in a row fail before any answer (the batch request and
// the first pass alone, or two passes), or a proxy answers 407, the batch
// gives up: its Error is that failure (of kind kNoAnswer or kProxyRefused),
// and the passes not tried are in neither list. A batch's
// request is filled in on the calling thread and handed to the I/O thread as
// soon as it is ready, so that the first is sent while the next is filled in.
// `done` is called once per batch as each ends, so in the order they end, with
// the batch's index in `batches`. A batch that cannot go on for want of memory
// ends with "No" for each pass it has not settled: "batch update failed: out
// of memory".
void StartBatchUpdates(std::vector<PreparedBatch> batches, BatchDone done);

// "passes/" followed by `passid` as one percent-encoded path segment.
std::string PassEndpoint(std::string_view passid);

}  // namespace velrin
