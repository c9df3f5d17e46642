// The reading task's thread, and how it is woken and joined.
#include "reading_thread.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <mutex>
#include <utility>

namespace tarnwell {
namespace {

extern "C" void Wakened(int) {}

void CatchWakeSignal() {
  static std::once_flag once;
  std::call_once(once, [] {
    struct sigaction action = {};
    action.sa_handler = Wakened;
    action.sa_flags = 0;  // no SA_RESTART: the wait ends
    sigemptyset(&action.sa_mask);
    sigaction(kWakeReaderSignal, &action, nullptr);
  });
}

}  // namespace

std::optional<std::string> ReadingThread::Start(std::string csvPath,
                                                Channel<ChannelPayload>& channel,
                                                std::function<void(bool)> started,
                                                RestOfInput& rest) {
  CatchWakeSignal();
  channel_ = &channel;
  rest_ = &rest;
  try {
    thread_ = std::thread([this, csvPath = std::move(csvPath), started = std::move(started)] {
      sigset_t wake;
      sigemptyset(&wake);
      sigaddset(&wake, kWakeReaderSignal);
      pthread_sigmask(SIG_UNBLOCK, &wake, nullptr);
      readFromCsv(csvPath, *channel_, started, rest_, &abandoned_);
      finished_.store(true);
    });
  } catch (const std::exception& e) {
    return e.what();
  }
  return std::nullopt;
}

ReadingThread::~ReadingThread() {
  if (!thread_.joinable()) return;
  abandoned_.store(true);
  channel_->Close();
  rest_->Decline();
  // The signal may come just before the thread enters its wait, and be
  // spent on nothing: it is sent again until the thread is out.
  while (!finished_.load()) {
    pthread_kill(thread_.native_handle(), kWakeReaderSignal);
    for (int i = 0; i < 10 && !finished_.load(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  thread_.join();
}

}  // namespace tarnwell
