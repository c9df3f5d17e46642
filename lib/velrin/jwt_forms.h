// The token forms tests sign with (the velrin_testing target): from an
// encoded body or a payload, and with the system clock. The client itself
// signs a body's hash (jwt.h).
#pragma once

#include <string>
#include <string_view>

#include "velrin/json_writer.h"
#include "velrin/jwt.h"

namespace velrin {

// The per-request token of a payload, encoded as the transport sends it (a
// payload that does not encode is sent, and hashed, as no body).
std::string GenerateJWT(std::string_view apiKey, std::string_view apiSecret,
                        std::string_view method, std::string_view url, const JSONPayload& data);
std::string GenerateJWT(std::string_view apiKey, std::string_view apiSecret,
                        std::string_view method, std::string_view url, const JSONPayload& data,
                        const Clock& clock);

// The per-request token for a body already encoded: `body` must be the exact
// bytes the request sends (empty when it has none).
std::string GenerateJWTForBody(std::string_view apiKey, std::string_view apiSecret,
                               std::string_view method, std::string_view url,
                               std::string_view body);
std::string GenerateJWTForBody(std::string_view apiKey, std::string_view apiSecret,
                               std::string_view method, std::string_view url, std::string_view body,
                               const Clock& clock);

// The token of API version "v2", signed at the system clock's time.
std::string GenerateV2JWT(std::string_view key, std::string_view secret);

}  // namespace velrin
