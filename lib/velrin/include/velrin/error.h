// Error values of the pass-service client: one human-readable message each.
//
// Callers that must tell the service's answers apart search the message text
// (for "401 Unauthorized", say). A failure of this program's own, for want of
// memory, is marked as such: it says nothing of the service or the network.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace velrin {

struct Error {
  std::string message;
  bool outOfMemory = false;  // memory ran out here, not at the service
};

// A failure, or none.
using MaybeError = std::optional<Error>;

inline Error MakeError(std::string message) { return Error{std::move(message)}; }

// A failure for want of memory; short messages need no memory of their own.
inline Error OutOfMemoryError(std::string message = "out of memory") {
  return Error{std::move(message), true};
}

}  // namespace velrin
