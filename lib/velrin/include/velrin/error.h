// Error values of the pass-service client: one human-readable message each.
//
// Callers that must tell the service's answers apart search the message text
// (for "401 Unauthorized", say). Failures that are no answer of the service
// say so in their kind: the service was not reached, a proxy refused the
// tunnel for want of credentials, or memory ran out here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velrin {

struct Error {
  enum class Kind : std::uint8_t {
    kOther,         // an answer of the service, or a failure not below
    kNoAnswer,      // failed before any answer: no connection, a reset, a time-out, TLS refused
    kProxyRefused,  // a proxy answered CONNECT with 407: it wants credentials
    kOutOfMemory,   // memory ran out here, not at the service
  };
  std::string message;
  Kind kind = Kind::kOther;

  bool outOfMemory() const { return kind == Kind::kOutOfMemory; }
};

// A failure, or none.
using MaybeError = std::optional<Error>;

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

// A failure for want of memory; short messages need no memory of their own.
inline Error OutOfMemoryError(std::string message = "out of memory") {
  return Error{std::move(message), Error::Kind::kOutOfMemory};
}

}  // namespace velrin
