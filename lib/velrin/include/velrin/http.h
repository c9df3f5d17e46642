// Sends HTTP requests to the pass service over one shared, kept-alive client.
//
// Every call may come from any thread. Requests of all threads are driven by
// one I/O thread, so a run opens at most one connection per request in flight
// over HTTP/1.1 and multiplexes them on a single connection over HTTP/2.
// A request is sent either waiting for its outcome or handing it to a
// callback that runs on that thread (see io_thread.h).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "velrin/client_options.h"
#include "velrin/error.h"
#include "velrin/json_writer.h"
#include "velrin/response.h"

namespace velrin {

// When any request last received a byte of an answer (the epoch of the
// steady clock before the first): whether requests in flight are moving.
std::chrono::steady_clock::time_point LastHeard();

// Sends `data` as the body, with its length as the content length, without
// waiting: `done` gets the outcome. `rawUrl` and `data` must stay alive and
// unchanged until `done` has been called.
void SendHttpBytesAsync(std::string_view method, const std::string& rawUrl, const Header& header,
                        std::string_view data, HttpDone done);

// Starts the shared client (its I/O thread) now rather than at the first
// request, so that a process short of threads or memory learns it before it
// has begun any work. The client keeps the options it started with: those of
// the first call, or the defaults when a request started it, until it stops.
MaybeError StartHttpClient(const ClientOptions& options = {});

// Stops the shared client, if it runs, and joins its I/O thread: every
// request still in flight ends at once, its callback told "the client
// stopped". Call it once no thread sends any more; a later request, or
// StartHttpClient, starts the client again.
void StopHttpClient();

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

}  // namespace velrin
