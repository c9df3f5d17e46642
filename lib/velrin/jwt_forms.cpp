// The token forms of tests, each by way of the client's own signer.
#include "velrin/jwt_forms.h"

#include <chrono>

namespace velrin {
namespace {

// A plain function that converts to Clock for the overloads taking no clock.
std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

}  // namespace

std::string GenerateJWT(std::string_view apiKey, std::string_view apiSecret,
                        std::string_view method, std::string_view url, const JSONPayload& data,
                        const Clock& clock) {
  std::string body;
  // On an encoding error the body is hashed as empty, the same bytes a request sent without a body
  // carries.
  if (data.Encode(&body)) body.clear();
  return GenerateJWTForBody(apiKey, apiSecret, method, url, body, clock);
}

std::string GenerateJWTForBody(std::string_view apiKey, std::string_view apiSecret,
                               std::string_view method, std::string_view url, std::string_view body,
                               const Clock& clock) {
  const std::string bodyHash = BodyHash(body);
  // BodyHash gives "" only when hashing fails; nothing is then signed, and "" is returned just as
  // the signers return it on failure.
  if (bodyHash.empty()) return "";
  return GenerateJWTForBodyHash(apiKey, apiSecret, method, url, bodyHash, clock);
}

std::string GenerateJWT(std::string_view apiKey, std::string_view apiSecret,
                        std::string_view method, std::string_view url, const JSONPayload& data) {
  // Each overload without a clock forwards to its clocked form with the system clock.
  return GenerateJWT(apiKey, apiSecret, method, url, data, SystemNow);
}

std::string GenerateJWTForBody(std::string_view apiKey, std::string_view apiSecret,
                               std::string_view method, std::string_view url,
                               std::string_view body) {
  return GenerateJWTForBody(apiKey, apiSecret, method, url, body, SystemNow);
}

std::string GenerateV2JWT(std::string_view key, std::string_view secret) {
  return GenerateV2JWT(key, secret, SystemNow);
}

}  // namespace velrin
