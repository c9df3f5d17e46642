// The blocking calls: each asynchronous call with a Waiter for its outcome.
#include "velrin/blocking.h"

#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "velrin/io_thread.h"
#include "velrin/waiter.h"

namespace velrin {

HttpResult SendHttp(std::string_view method, const std::string& rawUrl, const Header& header,
                    const JSONPayload& data) {
  std::string body;
  // A payload that cannot be encoded comes back as the error, and nothing is sent.
  if (MaybeError err = data.Encode(&body)) return {std::nullopt, std::move(err)};
  return sendHttpBytes(method, rawUrl, header, body);
}

HttpResult sendHttpBytes(std::string_view method, const std::string& rawUrl, const Header& header,
                         std::string_view data) {
  // Wait would block the very thread that runs the transfer and calls its callback, so on the I/O
  // thread an error is returned at once.
  if (OnIoThread()) {
    return {std::nullopt, MakeError("a request on the I/O thread would wait for itself")};
  }
  internal::Waiter<HttpResult> waiter;
  SendHttpBytesAsync(method, rawUrl, header, data, waiter.Callback());
  return waiter.Wait();
}

APIResult sendAPIRequest(std::string_view method, std::string_view endpoint,
                         std::string_view version, std::string_view key, std::string_view secret,
                         const JSONPayload& payload) {
  APIRequest request;
  // Preparation (URL, body, body hash) runs on the calling thread. Its error returns with no
  // request made. Otherwise the call signs as it starts, and the wait covers every resend.
  if (MaybeError err =
          PrepareAPIRequest(method, endpoint, version, key, secret, payload, &request)) {
    return {std::nullopt, std::nullopt, std::move(err)};
  }
  internal::Waiter<APIResult> waiter;
  SendAPIRequestAsync(std::move(request), waiter.Callback());
  return waiter.Wait();
}

UpdatePassResult UpdatePass(std::string_view passid, const PassUpdateInput& payload,
                            std::string_view key, std::string_view secret) {
  // The outcome is whatever the asynchronous call hands its callback.
  internal::Waiter<UpdatePassResult> waiter;
  UpdatePassAsync(passid, payload, key, secret, waiter.Callback());
  return waiter.Wait();
}

UpdateBatchResponse UpdatePassesBatch(const BatchUpdatePayload& payload, std::string_view key,
                                      std::string_view secret) {
  internal::Waiter<UpdateBatchResponse> waiter;
  std::vector<PreparedBatch> one;
  // This is a batch of one. StartBatchUpdates reports each prepared batch together with its index,
  // and with a single batch the index is dropped; the lambda is mutable so that the moved-in
  // callback can be called.
  one.push_back(PrepareBatchUpdate(payload, key, secret));
  StartBatchUpdates(std::move(one),
                    [done = waiter.Callback()](std::size_t, UpdateBatchResponse r) mutable {
                      done(std::move(r));
                    });
  return waiter.Wait();
}

}  // namespace velrin
