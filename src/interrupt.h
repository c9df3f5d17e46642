// Ctrl-C, SIGTERM and SIGHUP during a run: the first stops the run from taking
// new work and lets what is in flight finish and be recorded; a second Ctrl-C
// or SIGTERM ends the process at once. A hang-up is never taken as a second
// signal: a closed terminal sends SIGHUP more than once (from the shell that
// passes it on, then from the kernel when that shell exits).
#pragma once

#include <functional>

namespace tarnwell::interrupt {

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread, and so in every
// thread it starts afterwards, and starts a thread that waits for them. A
// signal that was ignored when the program started (nohup, `cmd &` in a
// script) stays ignored. Call it once, before the run starts its tasks.
// False, with nothing blocked, when the thread cannot be started.
bool Watch();

// Sets what to do once, on the first signal: say that the run is stopping and
// wake up whoever waits for work that will not come now. Runs on the
// watching thread, with the signal's number.
void OnFirstSignal(std::function<void(int sig)> stop);

// The first signal received, or 0.
int Received();

// Ends the process by `sig`, as if it had never been caught, so that a shell
// sees a process that died of it (and stops a loop on Ctrl-C).
[[noreturn]] void DieOf(int sig);

}  // namespace tarnwell::interrupt
