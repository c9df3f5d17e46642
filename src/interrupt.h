// Ctrl-C, SIGTERM and SIGHUP during a run: the first stops the run from taking
// new work and lets what is in flight finish and be recorded; a second Ctrl-C
// or SIGTERM ends the process at once, once the list of what remains is
// written (a second or two at most). A hang-up is never taken as a second
// signal: a closed terminal sends SIGHUP more than once (from the shell that
// passes it on, then from the kernel when that shell exits).
#pragma once

#include <chrono>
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

// Sets what to do on a second Ctrl-C or SIGTERM, before the process ends by
// it: tell the run to wait for nothing more and give it up to `patience` to
// write the list of what remains. Runs on the watching thread.
void OnSecondSignal(std::function<void(std::chrono::milliseconds patience)> lastWords);

// The first signal received, or 0.
int Received();

// Ends the process by `sig`, as if it had never been caught, so that a shell
// sees a process that died of it (and stops a loop on Ctrl-C).
[[noreturn]] void DieOf(int sig);

}  // namespace tarnwell::interrupt
