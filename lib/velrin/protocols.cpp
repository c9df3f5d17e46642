// The per-origin protocol memory of the client's I/O thread.
#include "velrin/protocols.h"

#include <new>

namespace velrin::internal {

void ProtocolMemory::Note(std::string_view origin, Protocol protocol) noexcept {
  try {
    const auto it = byOrigin_.find(origin);
    if (it == byOrigin_.end()) {
      byOrigin_.emplace(std::string(origin), protocol);
    } else if (it->second != protocol) {
      it->second = protocol;
    } else {
      return;
    }
    learned_ = true;
  } catch (const std::bad_alloc&) {
    // Not knowing only costs the first requests some parallelism.
  }
}

Protocol ProtocolMemory::Seen(std::string_view origin) const {
  const auto it = byOrigin_.find(origin);
  return it == byOrigin_.end() ? Protocol::kUnknown : it->second;
}

bool ProtocolMemory::TakeLearned() noexcept {
  const bool learned = learned_;
  learned_ = false;
  return learned;
}

}  // namespace velrin::internal
