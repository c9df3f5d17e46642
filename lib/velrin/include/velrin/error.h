// Error values of the pass-service client: one human-readable message each,
// and what the failure was, for callers that must tell failures apart: an
// answer of the service with its status (the credentials refused, a record
// not found, any other), no answer at all, a proxy that wants credentials,
// or memory that ran out here. The message is for people; callers decide on
// the kind and the status, never on the text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace velrin {

struct Error {
  enum class Kind : std::uint8_t {
    kOther,              // a failure here that is none of those below: a reply that does
                         // not decode, a body that could not be read, a batch with failures
    kAnswered,           // the service answered with a failing status
    kRefusedCredential,  // the service answered 401: the key or the token was refused
    kRecordNotFound,     // the service answered 404: no such record
    kNoAnswer,      // failed before any answer: no connection, a reset, a time-out, TLS refused
    kProxyRefused,  // a proxy answered CONNECT with 407: it wants credentials
    kOutOfMemory,   // memory ran out here, not at the service
  };
  std::string message;
  Kind kind = Kind::kOther;
  int status = 0;  // the HTTP status of the service's answer; 0 when there was none

  bool outOfMemory() const { return kind == Kind::kOutOfMemory; }
  bool refusedCredential() const { return kind == Kind::kRefusedCredential; }
};

// A failure, or none.
using MaybeError = std::optional<Error>;

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

// The service's answer with a failing `status`, described by `message`.
// `refused`: the answer is the service's refusal of the credentials.
inline Error AnswerError(int status, bool refused, std::string message) {
  const Error::Kind kind = refused         ? Error::Kind::kRefusedCredential
                           : status == 404 ? Error::Kind::kRecordNotFound
                                           : Error::Kind::kAnswered;
  return Error{std::move(message), kind, status};
}

// A failure for want of memory; short messages need no memory of their own.
inline Error OutOfMemoryError(std::string message = "out of memory") {
  return Error{std::move(message), Error::Kind::kOutOfMemory};
}

}  // namespace velrin
