// Error values of the pass-service client: one human-readable message each.
//
// There are no error codes or types. Callers that must tell failures apart
// search the message text (for "401 Unauthorized", say).
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velrin {

struct Error {
  std::string message;
};

// A failure, or none.
using MaybeError = std::optional<Error>;

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

}  // namespace velrin
