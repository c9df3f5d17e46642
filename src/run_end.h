// How a run ended, each way with its own data, and the one function that
// turns it into the run's last lines and its exit status.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "velrin/error.h"

namespace tarnwell {

struct RunEnd {
  struct Finished {};     // every payload handled
  struct Interrupted {};  // a signal: the batches in flight finished
  struct Refused {        // the service refused the credentials
    velrin::Error refusal;
  };
  struct ProxyRefused {  // a proxy refused the tunnel: it wants credentials (407)
    velrin::Error refusal;
  };
  struct Unreachable {  // every batch of a payload gave up: the service cannot be reached
    velrin::Error failure;
  };
  struct NoPasses {};   // the input held no pass at all
  struct InputFailed {  // reading the input failed, or it changed while it was read
    std::string message;
  };
  struct OutOfMemory {};  // memory ran out here: reading the input stopped, or a batch failed
  struct WriteFailed {    // result.csv could not be written; its rows are on standard error
    std::string fatal;    // the line that ends the process
  };
  struct CannotStart {  // the run could not start; nothing was sent
    std::string fatal;
  };
  using Way = std::variant<Finished, Interrupted, Refused, ProxyRefused, Unreachable, NoPasses,
                           InputFailed, OutOfMemory, WriteFailed, CannotStart>;

  Way way;
  std::int64_t handled = 0;  // passes read up to the last payload handled

  template <typename T>
  bool is() const {
    return std::holds_alternative<T>(way);
  }
  template <typename T>
  const T* as() const {
    return std::get_if<T>(&way);
  }
};

// Says how `end` came about: the skipped input rows, the last line, the
// summary on a terminal. Returns the exit status of a run that finished, or
// ends the process: with status 1 and its fatal line, or by the signal that
// stopped the run, so that a shell knows.
int Conclude(const RunEnd& end);

}  // namespace tarnwell
