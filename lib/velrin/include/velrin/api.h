// The one road to the pass service: signed requests with resends on 429/5xx.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velrin/error.h"
#include "velrin/http.h"
#include "velrin/json_writer.h"

namespace velrin {

// Pause between resends, and how many resends follow a 429 or 5xx answer.
inline constexpr std::chrono::milliseconds kResendPause{250};
inline constexpr int kMaxResends = 6;

// The base URL of the service's API, ending in "/", as the shared client
// reaches it (started now if it does not run).
std::string BaseURL();

// Either the complete body and the final answer (status below 300), or an
// error whose message begins with the status text of a final answer of 300 or
// above, or the client's own message when no answer came.
struct APIResult {
  std::optional<std::string> responseBytes;
  std::optional<Response> response;
  MaybeError err;
};

// A request as it goes on the wire but for its token. The body is encoded and
// hashed ahead; the token is made as the request starts, so that it is as
// young as the request, and the resends of that request carry the same one.
struct APIRequest {
  std::string method;
  std::string url;
  Header header;  // "Authorization" is added as the request starts
  std::string body;
  // What the token binds besides the method, the URL and the time of signing.
  std::string version;
  std::string key;
  std::string secret;
  std::string bodyHash;  // BodyHash(body); unused for version "v2"
  // A token made ahead, and the second of the clock it was made in (-1 for
  // none). It is used only when the request starts within that second: the
  // token made then would be the very same bytes.
  std::string tokenAhead;
  std::int64_t tokenAheadSecond = -1;
};

// Encodes the body once and hashes it (the token binds these very bytes).
// Fails when the body cannot be encoded or hashed.
MaybeError PrepareAPIRequest(std::string_view method, std::string_view endpoint,
                             std::string_view version, std::string_view key,
                             std::string_view secret, const JSONPayload& payload, APIRequest* out);

// Called once with the outcome of SendAPIRequestAsync; see HttpDone for the
// thread it runs on and what it must not do.
using APIDone = std::function<void(APIResult)>;

// Signs `request` now and sends it, without waiting; on a 429 or 5xx answer
// it is sent again, up to kMaxResends times: each resend is a timer of the
// I/O thread, kResendPause after the answer before.
void SendAPIRequestAsync(APIRequest request, APIDone done);

namespace internal {
class APICall;
}

// A request made ready ahead of sending: encoded, hashed and signed, but
// signed again as it starts unless the clock is still in the second it was
// signed in. Or the error that stops it, which starting it gives at once.
class PreparedAPIRequest {
 public:
  PreparedAPIRequest() = default;
  static PreparedAPIRequest Make(std::string_view method, std::string_view endpoint,
                                 std::string_view version, std::string_view key,
                                 std::string_view secret, const JSONPayload& payload);

  // Sends it as SendAPIRequestAsync does. Once: afterwards it is empty.
  void Start(APIDone done);

 private:
  std::shared_ptr<internal::APICall> call_;
  MaybeError error_;
};

}  // namespace velrin
