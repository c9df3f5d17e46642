// Signs requests to the pass service with short-lived HS256 tokens.
//
// Both forms return the whole Authorization value: "VRAuth " and the token,
// or "" in the rare case that OpenSSL cannot compute it (out of memory).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "velrin/json_writer.h"

namespace velrin {

// Reads the time; the token generators read it through this so tests can
// fix the moment of signing.
using Clock = std::function<std::chrono::system_clock::time_point()>;

// The lower-case hexadecimal SHA-256 of a request body, as the per-request
// token's "signature" claim holds it; "" when OpenSSL cannot compute it (out
// of memory). Hashing does not depend on the clock, so a body may be hashed
// well before its request is signed.
std::string BodyHash(std::string_view body);

// The per-request token for a body whose BodyHash is `bodyHash`: binds the
// key to the method, the full URL and the SHA-256 of the body; valid from
// 10 s before the clock's time until an hour after. (velrin/jwt_forms.h, for
// tests, has the forms that take the body or the payload.)
std::string GenerateJWTForBodyHash(std::string_view apiKey, std::string_view apiSecret,
                                   std::string_view method, std::string_view url,
                                   std::string_view bodyHash, const Clock& clock);

// The token of API version "v2": the key and an expiry an hour ahead.
std::string GenerateV2JWT(std::string_view key, std::string_view secret, const Clock& clock);

}  // namespace velrin
