// One request on its way through the client's I/O thread: its easy handle,
// set up with the options every request shares and then its own, the
// callbacks that read the answer, and what its caller is given at the end.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "velrin/error.h"
#include "velrin/protocols.h"
#include "velrin/response.h"
#include "velrin/service_reach.h"

namespace velrin::internal {

struct EasyCleanup {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
// An easy handle, cleaned up with its owner.
using EasyHandle = std::unique_ptr<CURL, EasyCleanup>;

// A new easy handle with the options every request shares; null when memory
// is short. Kept for request after request, a handle has them all.
EasyHandle NewEasy(std::chrono::milliseconds connectTimeout);

// Owns a curl_slist.
class HeaderList {
 public:
  HeaderList() = default;
  HeaderList(const HeaderList&) = delete;
  HeaderList& operator=(const HeaderList&) = delete;
  ~HeaderList() { curl_slist_free_all(list_); }

  void Append(const std::string& line) {
    curl_slist* next = curl_slist_append(list_, line.c_str());
    if (next != nullptr) list_ = next;
  }
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// When a connection's TLS handshake began, as OpenSSL's info callback saw it
// (on the I/O thread). Shared by the connection's SSL_CTX and the transfer
// that opened the connection, whose handshake is limited from then on.
struct HandshakeStart {
  std::optional<std::chrono::steady_clock::time_point> at;
};

// Until it is handed over, the calling thread alone touches a transfer, which
// has no easy handle yet; from then on, the I/O thread alone does: it sets it
// up on a handle, and the libcurl callbacks run there.
struct Transfer {
  std::string method;       // as given: "PUT"
  std::string_view url;     // the caller's, alive until `done` is called
  std::string_view origin;  // "https://host:port" in `url`
  HeaderList requestHeaders;
  std::string_view requestBody;  // the caller's, alive until `done` is called
  char errorBuffer[CURL_ERROR_SIZE] = {};

  // The answer as the callbacks saw it.
  Response response;
  bool headComplete = false;  // the blank line after a final (non-1xx) head arrived
  bool sawLocation = false;
  bool bodyTooLarge = false;  // the body passed kMaxReplyBodyBytes

  CURLcode result = CURLE_OK;
  long connectCode = 0;          // a proxy's answer to CONNECT, when another transfer got it
  int socketError = 0;           // errno of a socket that could not be opened
  const Reach* reach = nullptr;  // the client's: the bundle to trust, the limits
  bool trustFailed = false;      // the bundle could not be read
  bool probe = false;            // sent while its server's protocol was unknown
  // Where the answer and the handshake note the server's protocol: the I/O
  // thread's, set as the transfer is added there.
  ProtocolMemory* protocols = nullptr;
  // For the limit on the TLS handshake: the handshake of the connection it
  // opened, if any, and whether its request has gone out on a connection
  // ready for it (no handshake left to wait for).
  std::shared_ptr<HandshakeStart> handshake;
  bool connectionReady = false;
  // When the transfer went into the multi handle, or last received a byte of
  // its answer: a transfer silent for longer than the reach's silence limit ends.
  std::chrono::steady_clock::time_point lastHeard{};

  HttpDone done;

  // Last, so that it goes first: the handle points into the members above.
  EasyHandle easy;
};

// The options of `t`'s request (its method, URL, headers and body), on
// `t->easy` with the shared ones in place, reaching the service by `reach`,
// which outlives the transfer. False when one could not be set (memory is
// short).
bool Prepare(Transfer* t, const Reach& reach);

// Unhooks a handle from the request that used it, which is about to go; the
// shared options stay.
void Unhook(CURL* e);

// What a finished transfer gives its caller.
HttpResult Outcome(Transfer& t);

// Whether requests may go over HTTP/2 with a libcurl of version
// `libcurlVersion` (0xXXYYZZ) built with or without HTTP/2: it must not reset
// streams whose answers arrived whole. Otherwise every request goes over
// HTTP/1.1.
bool Http2IsSound(unsigned libcurlVersion, bool hasHttp2);

// Whether requests may go over HTTP/2 with the libcurl this process runs
// with (see Http2IsSound).
bool Http2Sound();

// "https://host:port/path" -> "https://host:port"
std::string_view OriginOf(std::string_view url);

// "PUT" -> "Put": how a failed request names its method.
std::string TitleCase(std::string_view method);

}  // namespace velrin::internal
