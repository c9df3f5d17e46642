// Pass updates, one at a time or by batch: the changes this program makes to passes.
#include "velrin/passes.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <memory>
#include <new>
#include <string_view>
#include <utility>
#include <vector>

#include "velrin/api.h"
#include "velrin/call_out.h"
#include "velrin/json_reader.h"
#include "velrin/json_writer.h"

namespace velrin {

using internal::CallOut;

namespace {

constexpr std::string_view kVersion = "v3";
constexpr std::string_view kBatchEndpoint = "passesBatch";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PassEndpoint(std::string_view passid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "passes/";
  for (const char ch : passid) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

namespace {

constexpr char kBatchOutOfMemory[] = "batch update failed: out of memory";

// The outcome of a single update from the answer to its request.
UpdatePassResult FromSingleAnswer(APIResult& sent) noexcept try {
  if (sent.err) {
    // A failed request never comes with an answer, so there is no status.
    return {std::nullopt, std::move(sent.err), 0};
  }
  PassResponse pass;
  if (MaybeError err = DecodePassResponse(*sent.responseBytes, &pass)) {
    return {std::nullopt, MakeError("500: " + err->message), 500};
  }
  return {std::move(pass), std::nullopt, sent.response->StatusCode};
} catch (const std::exception&) {
  return {std::nullopt, OutOfMemoryError(), 0};
}

// Makes `batch`'s usual answer: the JSON array of every id of its passes, in
// batch order, as a compact encoder writes it, with those ids. Only ids of
// printable ASCII that need no escape are taken; with any other id, or a
// pass without one, both stay empty. Should memory run out, both stay empty
// too: the answer then goes to the decoder, which gives the same ids.
void MakeUsualAnswer(PreparedBatch* batch) noexcept {
  auto plain = [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; };
  const std::vector<PassUpdateInput>& passes = batch->payload.Passes;
  try {
    std::string answer = "[";
    std::vector<std::string> ids;
    ids.reserve(passes.size());
    for (const PassUpdateInput& pass : passes) {
      if (!pass.Id || !std::all_of(pass.Id->begin(), pass.Id->end(), plain)) return;
      if (!ids.empty()) answer.push_back(',');
      answer.append("\"").append(*pass.Id).append("\"");
      ids.push_back(*pass.Id);
    }
    answer.push_back(']');
    batch->usualAnswer = std::move(answer);
    batch->usualIds = std::move(ids);
  } catch (const std::bad_alloc&) {
    batch->usualAnswer.clear();
    batch->usualIds.clear();
  }
}

// True when `body` is `usual`, white space after it allowed: it then decodes
// to exactly the ids `usual` was made of, so the usual answer to a batch
// needs no parse, and the ids need not be read from its passes again.
bool IsUsualAnswer(std::string_view body, std::string_view usual) {
  if (usual.empty() || !body.starts_with(usual)) return false;
  return std::all_of(body.begin() + static_cast<std::ptrdiff_t>(usual.size()), body.end(),
                     IsJsonWhitespace);
}

// Gives every pass of `passes` from `from` on a "No" row for want of memory,
// as far as memory allows.
void FailForWantOfMemory(const std::vector<PassUpdateInput>& passes, std::size_t from,
                         UpdateBatchResponse* out) noexcept {
  try {
    out->EveryPassAnswered = false;
    out->Error = OutOfMemoryError(kBatchOutOfMemory);
    for (std::size_t i = from; i < passes.size(); ++i) {
      out->FailedPids.push_back(FailedPass{passes[i].Id.value_or(""), *out->Error});
    }
  } catch (const std::exception&) {
    out->FailedPids.clear();  // the counts line shows the passes without a row
  }
}

// One batch on the I/O thread: its batch request, then, when that fails, one
// request per pass in batch order. It lives as long as a request of its own
// holds it, and is touched by one thread at a time: the one that makes it,
// then the I/O thread.
class BatchRun : public std::enable_shared_from_this<BatchRun> {
 public:
  BatchRun(std::shared_ptr<const BatchDone> done, std::size_t index)
      : done_(std::move(done)), index_(index) {}

  // Takes the batch; moves only, so it cannot fail.
  void Take(PreparedBatch&& batch) noexcept { batch_ = std::move(batch); }

  void Start() noexcept {
    try {
      APIDone next = [self = shared_from_this()](APIResult sent) { self->OnBatchAnswer(sent); };
      batch_.request.Start(std::move(next));
    } catch (const std::bad_alloc&) {
      FailUnsettled();
    }
  }

 private:
  // Ends the batch for want of memory: each pass not yet settled gets "No".
  void FailUnsettled() noexcept {
    FailForWantOfMemory(batch_.payload.Passes, next_, &out_);
    Finish();
  }

  void OnBatchAnswer(APIResult& sent) noexcept {
    try {
      if (!sent.err) {
        if (IsUsualAnswer(*sent.responseBytes, batch_.usualAnswer)) {
          out_.SuccessPids = std::move(batch_.usualIds);
        } else if (MaybeError err = DecodeIdList(*sent.responseBytes, &out_.SuccessPids)) {
          out_.SuccessPids.clear();
          out_.Error = MakeError("500: " + err->message);
          return Finish();
        }
        out_.EveryPassAnswered = true;
        return Finish();
      }
      // Refused credentials stop the batch from falling back to single
      // updates: every one would be refused too. A proxy that wants
      // credentials refuses every request alike, and each refusal is a
      // failed login that may lock the account. A batch refused because one
      // of its passes does not exist (404, "Record is not found") does fall
      // back: the other passes are done one by one, and the missing one gets
      // a failure of its own.
      if (sent.err->refusedCredential() || sent.err->kind == Error::Kind::kProxyRefused) {
        out_.Error = std::move(sent.err);
        return Finish();
      }
      lastUnanswered_ = sent.err->kind == Error::Kind::kNoAnswer;
      // Fall back to one request per pass, in batch order.
      SendNextSingle();
    } catch (const std::bad_alloc&) {
      FailUnsettled();
    }
  }

  void SendNextSingle() {
    const std::vector<PassUpdateInput>& passes = batch_.payload.Passes;
    while (next_ < passes.size() && !passes[next_].Id) ++next_;
    if (next_ == passes.size()) {
      if (!out_.FailedPids.empty()) {
        out_.Error = MakeError("batch update failed " + std::to_string(out_.FailedPids.size()) +
                               " out of " + std::to_string(passes.size()) + " passes");
      }
      out_.EveryPassAnswered = true;
      return Finish();
    }
    const PassUpdateInput& update = passes[next_];
    // The path names the pass as the body does: an id that is not well-formed
    // UTF-8 goes in its wire form in both.
    UpdatePassAsync(
        WireForm(*update.Id), update, batch_.key, batch_.secret,
        [self = shared_from_this()](UpdatePassResult single) { self->OnSingle(single); });
  }

  void OnSingle(UpdatePassResult& single) noexcept {
    try {
      const std::string& id = *batch_.payload.Passes[next_].Id;
      const bool unanswered = single.err && single.err->kind == Error::Kind::kNoAnswer;
      const bool twice = std::exchange(lastUnanswered_, unanswered) && unanswered;
      if (single.err) {
        // The service cannot be reached: two requests in a row got no
        // answer (the batch request and its first pass, or two passes), or
        // a proxy wants credentials. The other passes are not tried one by
        // one (each would wait as long); the batch gives up and says why.
        if (twice || single.err->kind == Error::Kind::kProxyRefused) {
          out_.Error = *single.err;
          out_.FailedPids.push_back({id, std::move(*single.err)});
          return Finish();
        }
        out_.FailedPids.push_back({id, std::move(*single.err)});
      } else {
        out_.SuccessPids.push_back(std::move(single.pass->Id));
      }
      ++next_;
      SendNextSingle();
    } catch (const std::bad_alloc&) {
      FailUnsettled();
    }
  }

  void Finish() noexcept {
    if (std::exchange(finished_, true)) return;
    CallOut(*done_, index_, std::move(out_));
  }

  std::shared_ptr<const BatchDone> done_;
  std::size_t index_;  // in the batches started together
  PreparedBatch batch_;
  UpdateBatchResponse out_;
  // The first pass not yet settled by the fallback.
  std::size_t next_ = 0;
  // The last request, the batch's or a single one, failed before any answer.
  bool lastUnanswered_ = false;
  bool finished_ = false;
};

}  // namespace

void UpdatePassAsync(std::string_view passid, const PassUpdateInput& payload, std::string_view key,
                     std::string_view secret, UpdatePassDone done) {
  std::shared_ptr<const UpdatePassDone> shared;
  try {
    shared = std::make_shared<const UpdatePassDone>(std::move(done));
    APIRequest request;
    if (MaybeError err = PrepareAPIRequest("PUT", PassEndpoint(passid), kVersion, key, secret,
                                           payload, &request)) {
      APIResult unsent{std::nullopt, std::nullopt, std::move(err)};
      return CallOut(*shared, FromSingleAnswer(unsent));
    }
    APIDone next = [shared](APIResult sent) { CallOut(*shared, FromSingleAnswer(sent)); };
    SendAPIRequestAsync(std::move(request), std::move(next));
  } catch (const std::bad_alloc&) {
    CallOut(shared != nullptr ? *shared : done,
            UpdatePassResult{std::nullopt, OutOfMemoryError(), 0});
  }
}

PreparedBatch PrepareBatchUpdate(BatchUpdatePayload payload, std::string_view key,
                                 std::string_view secret) {
  PreparedBatch out;
  out.payload = std::move(payload);
  try {
    out.key = key;
    out.secret = secret;
  } catch (const std::bad_alloc&) {
    // The batch request below fails for want of memory too; its passes then
    // go one by one, most likely failing alike.
  }
  out.request =
      PreparedAPIRequest::Make("PUT", kBatchEndpoint, kVersion, key, secret, out.payload.Passes);
  MakeUsualAnswer(&out);
  return out;
}

void StartBatchUpdates(std::vector<PreparedBatch> batches, BatchDone done) {
  std::shared_ptr<const BatchDone> shared;
  std::vector<std::shared_ptr<BatchRun>> runs;
  try {
    shared = std::make_shared<const BatchDone>(std::move(done));
    runs.reserve(batches.size());
    for (std::size_t i = 0; i < batches.size(); ++i) {
      runs.push_back(std::make_shared<BatchRun>(shared, i));
    }
    // Every allocation is made: from here on nothing fails part-way.
    for (std::size_t i = 0; i < batches.size(); ++i) runs[i]->Take(std::move(batches[i]));
  } catch (const std::bad_alloc&) {
    // No batch was taken, so none was sent.
    const BatchDone& tell = shared != nullptr ? *shared : done;
    for (std::size_t i = 0; i < batches.size(); ++i) {
      UpdateBatchResponse failed;
      FailForWantOfMemory(batches[i].payload.Passes, 0, &failed);
      CallOut(tell, i, std::move(failed));
    }
    return;
  }
  // Each batch's request is filled in here (signed again if the clock has
  // passed a second) and handed over as soon as it is ready: the I/O thread
  // sends the first while this thread fills in the next.
  for (const std::shared_ptr<BatchRun>& run : runs) run->Start();
}

}  // namespace velrin
