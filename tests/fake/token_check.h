// Checks the "VRAuth" tokens that sign every request to the pass service, as
// the service does.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace fake {

// What a valid token must bind.
struct TokenExpectation {
  std::string_view apiKey;
  std::string_view apiSecret;
  std::string_view method;
  std::string_view url;   // the full request URL
  std::string_view body;  // the raw request body
  std::int64_t now = 0;   // seconds since the Unix epoch
  // The oldest a token may be, in seconds since it was signed (iat + 10 s),
  // as a service that refuses stale tokens counts; negative for no limit.
  std::int64_t maxAge = -1;
};

// Checks one Authorization value. Returns what is wrong with it, naming the
// first fault found, or nothing when it is valid.
std::optional<std::string> CheckAuthorization(std::string_view authorization,
                                              const TokenExpectation& expected);

// Lower-case hexadecimal SHA-256 of `bytes`.
std::string Sha256Hex(std::string_view bytes);

// The unpadded base64url text decoded, or nothing when it is not in that
// form (padding, foreign characters, or non-zero spare bits).
std::optional<std::string> DecodeBase64Url(std::string_view text);

}  // namespace fake
