// The public functions of the HTTP client: the checks a request must pass
// before it is handed to the client's I/O thread (client.h), the transfer
// that carries it (transfer.h), and the blocking calls that wait for it.
#include "velrin/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "base/text.h"
#include "velrin/call_out.h"
#include "velrin/client.h"
#include "velrin/io_thread.h"
#include "velrin/transfer.h"

namespace velrin {
namespace {

using internal::CallOut;
using internal::Client;

// An answer of the service: a status line, a dozen headers, a body of a few
// hundred bytes (a batch's ids, a pass); a longer one grows the buffer as it comes.
constexpr std::size_t kReservedStatusBytes = 64;
constexpr std::size_t kReservedHeaders = 16;
constexpr std::size_t kReservedBodyBytes = 1024;

// One pass over the bytes (a token runs to some 400): find_first_of would
// search the three for each.
bool HasLineBreakOrNul(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

}  // namespace

MaybeError StartHttpClient(const ClientOptions& options) {
  std::string failure;
  if (Client::Get(&failure, options) == nullptr)
    return MakeError("could not start the HTTP client: " + failure);
  return std::nullopt;
}

void StopHttpClient() { Client::Stop(); }

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? base::AsciiUpper(c) : base::AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

void SendHttpBytesAsync(std::string_view method, const std::string& rawUrl, const Header& header,
                        std::string_view data, HttpDone done) {
  const auto fail = [&done](std::string message) {
    CallOut(done, HttpResult{std::nullopt, MakeError(std::move(message))});
  };
  try {
    // The URL must parse; the parsed form serves for this check only.
    {
      CURLU* parsed = curl_url();
      const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, rawUrl.c_str(), 0);
      curl_url_cleanup(parsed);
      if (rc != CURLUE_OK) return fail("parse " + rawUrl + ": " + curl_url_strerror(rc));
    }
    if (method.empty() || HasLineBreakOrNul(method) || method.find(' ') != std::string_view::npos) {
      return fail("invalid method \"" + std::string(method) + "\"");
    }

    std::string startFailure;
    Client* const client = Client::Get(&startFailure);
    if (client == nullptr)
      return fail(internal::TitleCase(method) + " " + rawUrl + ": " + startFailure);
    auto t = std::make_unique<internal::Transfer>();
    // Room for an answer of the usual size is made now, before the request
    // goes out: an answer must not be lost for want of memory to read it.
    t->response.Status.reserve(kReservedStatusBytes);
    t->response.Headers.reserve(kReservedHeaders);
    t->response.Body.reserve(kReservedBodyBytes);
    t->method = method;
    t->url = rawUrl;
    t->requestBody = data;
    // libcurl would add "Accept: */*", "Expect: 100-continue" and a form
    // Content-Type of its own; the request carries only the headers given.
    t->requestHeaders.Append("Accept:");
    t->requestHeaders.Append("Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : header) {
      if (name.empty() || HasLineBreakOrNul(name) || name.find(':') != std::string::npos ||
          HasLineBreakOrNul(value)) {
        return fail("invalid header field for \"" + std::string(name) + "\"");
      }
      std::string line = CanonicalHeaderKey(name);
      if (line == "Content-Type") hasContentType = true;
      // "Name;" is how libcurl sends a header with an empty value.
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      t->requestHeaders.Append(line);
    }
    if (!hasContentType) t->requestHeaders.Append("Content-Type:");

    t->origin = internal::OriginOf(t->url);
    t->done = std::move(done);
    // The I/O thread's from now on, which puts it on an easy handle, unless
    // it comes back: it never reached it.
    if (t = client->Send(std::move(t)); t != nullptr) {
      done = std::move(t->done);
      t.reset();
      return fail("out of memory");
    }
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }
}

bool RunOnIoThread(IoTask task, std::chrono::milliseconds delay) {
  std::string startFailure;
  Client* const client = Client::Get(&startFailure);
  if (client == nullptr) return false;
  return delay > std::chrono::milliseconds(0) ? client->PostAfter(delay, std::move(task))
                                              : client->Post(std::move(task));
}

bool OnIoThread() { return Client::OnIoThread(); }

}  // namespace velrin
