// The reading task's thread, owned by the run: started with it and joined
// when it ends, woken first from a read or an open that waits on a pipe or a
// terminal.
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "channel.h"
#include "reader_task.h"

namespace tarnwell {

// The signal that wakes the reading thread: blocked in every other thread
// (the process blocks it before it starts any), and caught by a handler that
// does nothing, so that a read or an open that waits ends with EINTR.
inline constexpr int kWakeReaderSignal = SIGURG;

class ReadingThread {
 public:
  ReadingThread() = default;
  ReadingThread(const ReadingThread&) = delete;
  ReadingThread& operator=(const ReadingThread&) = delete;

  // Runs readFromCsv(csvPath, channel, started, rest) on a thread of its
  // own. The reason, when no thread could be made.
  std::optional<std::string> Start(std::string csvPath, Channel<ChannelPayload>& channel,
                                   std::function<void(bool)> started, RestOfInput& rest);

  // Stops the reading task, if it still reads: its queue and the list's
  // hand-over are closed, and a wait in a read or an open is cut short. Then
  // its thread is joined.
  ~ReadingThread();

 private:
  Channel<ChannelPayload>* channel_ = nullptr;
  RestOfInput* rest_ = nullptr;
  std::atomic<bool> abandoned_{false};
  std::atomic<bool> finished_{false};
  std::thread thread_;
};

}  // namespace tarnwell
