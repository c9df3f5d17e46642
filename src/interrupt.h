// Ctrl-C, SIGTERM and SIGHUP during a run: the first stops the run from taking new
// work and lets what is in flight finish; the second ends the process at once.
#pragma once

#include <functional>

namespace tarnwell::interrupt {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, and starts a thread that waits for them. Call
// it once, before the run starts its tasks. False, with nothing blocked, when
// the thread cannot be started.
bool Watch();

// The first signal received, or 0.
int Received();

// Sets what to do once, on the first signal (wake up whoever waits for work
// that will not come now). Runs on the watching thread.
void OnFirstSignal(std::function<void()> wake);

}  // namespace tarnwell::interrupt
