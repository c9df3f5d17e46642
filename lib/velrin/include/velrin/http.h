// Sends HTTP requests to the pass service over one shared, kept-alive client.
//
// Every call may come from any thread. Requests of all threads are driven by
// one I/O thread, so a run opens at most one connection per request in flight
// over HTTP/1.1 and multiplexes them on a single connection over HTTP/2.
// A request is sent either waiting for its outcome or handing it to a
// callback that runs on that thread (see io_thread.h).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velrin/client_options.h"
#include "velrin/error.h"
#include "velrin/json_writer.h"

namespace velrin {

// Request headers: name to its one value.
using Header = std::map<std::string, std::string>;

// When any request last received a byte of an answer (the epoch of the
// steady clock before the first): whether requests in flight are moving.
std::chrono::steady_clock::time_point LastHeard();

// The most of a reply's body that is read, after decompression. The
// service's answers are a few hundred bytes (a batch's reply names 25 ids);
// a body far beyond that is no answer of its own, and reading it on would
// take the process's memory, whatever the server sends or a small gzip reply
// inflates to.
inline constexpr std::size_t kMaxReplyBodyBytes = std::size_t{16} << 20;  // 16 MiB

// An answer of the service. Its body has already been read: `BodyError` says
// whether reading it failed part-way, in which case `Body` holds what arrived,
// or nothing when it was cut off for passing kMaxReplyBodyBytes.
struct Response {
  int StatusCode = 0;
  std::string Status;  // "401 Unauthorized": the code, a blank, the reason phrase
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  MaybeError BodyError;
  bool BodyTooLarge = false;  // reading stopped as the body passed kMaxReplyBodyBytes
};

// Either an answer or the reason no answer came; never both.
struct HttpResult {
  std::optional<Response> res;
  MaybeError err;
};

// Encodes `data` as the JSON body (none when absent) and sends the request.
HttpResult SendHttp(std::string_view method, const std::string& rawUrl, const Header& header,
                    const JSONPayload& data);

// Sends `data` as the body, with its length as the content length, and waits
// for the outcome. Never call it on the I/O thread (from a callback).
HttpResult sendHttpBytes(std::string_view method, const std::string& rawUrl, const Header& header,
                         std::string_view data);

// Called once with the outcome of a request sent without waiting, on the I/O
// thread, or at once on the calling thread when the request could not even be
// handed over. It must not block: every request of the process waits while it
// runs.
using HttpDone = std::function<void(HttpResult)>;

// Sends like sendHttpBytes without waiting. `rawUrl` and `data` must stay
// alive and unchanged until `done` has been called.
void SendHttpBytesAsync(std::string_view method, const std::string& rawUrl, const Header& header,
                        std::string_view data, HttpDone done);

// Starts the shared client (its I/O thread) now rather than at the first
// request, so that a process short of threads or memory learns it before it
// has begun any work. The client keeps the options it started with: those of
// the first call, or the defaults when a request started it. Later calls, and
// requests, get the same outcome.
MaybeError StartHttpClient(const ClientOptions& options = {});

namespace internal {
// Whether requests may go over HTTP/2 with a libcurl of version
// `libcurlVersion` (0xXXYYZZ) built with or without HTTP/2: it must not reset
// streams whose answers arrived whole. Otherwise every request goes over
// HTTP/1.1.
bool Http2IsSound(unsigned libcurlVersion, bool hasHttp2);
}  // namespace internal

// "content-type" -> "Content-Type".
std::string CanonicalHeaderKey(std::string_view name);

// The standard reason phrase of a status code ("Not Found"), or "" if unknown.
std::string_view StatusText(int code);

}  // namespace velrin
