// The one road to the pass service: signed requests with resends on 429/5xx.
#pragma once

#include <chrono>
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

// The base URL of the service's API, ending in "/".
const std::string& BaseURL();

// Either the complete body and the final answer (status below 300), or an
// error whose message begins with the status text of a final answer of 300 or
// above, or the client's own message when no answer came.
struct APIResult {
  std::optional<std::string> responseBytes;
  std::optional<Response> response;
  MaybeError err;
};

APIResult sendAPIRequest(std::string_view method, std::string_view endpoint,
                         std::string_view version, std::string_view key, std::string_view secret,
                         const JSONPayload& payload);

}  // namespace velrin
