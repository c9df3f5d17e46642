// The client's I/O thread: where requests sent without waiting finish, and
// where the work that follows an answer (a resend after a pause, the next
// request of a batch) runs, so that no other thread stands between an answer
// and what it sets off.
#pragma once

#include <chrono>
#include <functional>

namespace velrin {

// Work for the I/O thread. It must not block, and it catches its own
// exceptions: one that escapes is dropped there.
using IoTask = std::function<void()>;

// Runs `task` once on the I/O thread, `delay` from now at the earliest; tasks
// with the same moment run in the order they were given. False, with the task
// dropped, when the client cannot be started or memory is short.
bool RunOnIoThread(IoTask task, std::chrono::milliseconds delay = std::chrono::milliseconds(0));

// Whether the calling thread is the I/O thread.
bool OnIoThread();

}  // namespace velrin
