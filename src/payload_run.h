// The run past its start: payload after payload from the reading task, each
// made ready and started while the one before is in flight, a row for every
// pass its results report, and at the end the list of what remains.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "channel.h"
#include "reader_task.h"
#include "remaining.h"
#include "result_file.h"
#include "run_end.h"
#include "run_settings.h"
#include "service.h"
#include "velrin/error.h"

namespace tarnwell {

// What the dispatcher shares with the signal-watching thread.
struct StopState {
  std::atomic<bool> requested{false};    // set once the stopping line is out
  std::atomic<std::size_t> inFlight{0};  // batches started whose result is not yet taken
  std::atomic<bool> abandon{false};      // a second signal: wait for no batch in flight
  std::atomic<bool> listed{false};       // remaining.csv is written (or could not be)
};

// Runs payload after payload taken from `payloads` until the input's last
// one is handled, a signal stops the run (`stop`), the service refuses the
// credentials or result.csv fails; then syncs `result`, lists what remains in
// `remaining` (with the reading task's help through `rest` when the input is
// a regular file) and commits it. The batches are made ready and sent by
// `service`, signed with the credentials of `settings`, whose input the
// reading task reads. Payloads never overlap: the next
// one is started only once every result of the one before is written.
RunEnd RunPayloads(const RunSettings& settings, Service& service, Channel<ChannelPayload>& payloads,
                   StopState& stop, ResultFile& result, std::unique_ptr<RemainingList> remaining,
                   RestOfInput& rest);

}  // namespace tarnwell
