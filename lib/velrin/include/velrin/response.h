// What a request and its answer are made of: headers, the answer with its
// status and body, and the outcome of a request. Shared by the transport,
// which fills them in, and the calls above it, which read them.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "velrin/error.h"

namespace velrin {

// Request headers: name to its one value.
using Header = std::map<std::string, std::string>;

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

// The standard reason phrase of a status code ("Not Found"), or "" if unknown.
std::string_view StatusText(int code);

// Called once with the outcome of a request sent without waiting, on the I/O
// thread, or at once on the calling thread when the request could not even be
// handed over. It must not block: every request of the process waits while it
// runs.
using HttpDone = std::function<void(HttpResult)>;

}  // namespace velrin
