// A fake of the Velrin pass service for tests and benchmarks: a real HTTPS
// server on loopback, with its own certificate authority made at start-up.
//
// By default it behaves as the service does (see ServeLikeTheService); a test can
// replace the behaviour with any handler, including faults no real service
// would produce on purpose: odd status lines, bodies cut short, dropped
// connections, delays.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fake {

// One request as the fake received it.
struct Request {
  std::string method;
  std::string target;   // path and query as sent, e.g. "/v3/passes/abc%2Fd"
  std::string version;  // "HTTP/1.1"
  std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
  std::string body;
  int connection = 0;  // 1 for the first connection accepted, and so on

  // The value of the first header of that name (ASCII case ignored).
  std::optional<std::string> Header(std::string_view name) const;
  // How many headers of that name arrived.
  int HeaderCount(std::string_view name) const;
};

// What the fake does with one request.
struct Reply {
  enum class Fault {
    kNone,
    kCutBody,          // promise body.size() + 100 bytes, send `body`, close
    kDropBeforeReply,  // close the connection without answering
    kDropMidHeaders,   // send half the status line and headers, close
  };

  int status = 200;
  std::string reason = "OK";  // the status line is "HTTP/1.1 <status> <reason>"
  std::vector<std::pair<std::string, std::string>> headers{};  // besides Content-Length
  std::string body{};
  Fault fault = Fault::kNone;
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool closeAfter = false;             // send "Connection: close" and close

  static Reply Json(int status, std::string reason, std::string body);
};

using Handler = std::function<Reply(const Request&)>;

class FakeService {
 public:
  struct Options {
    // Credentials that valid tokens are signed with.
    std::string apiKey = "test-key";
    std::string apiSecret = "test-secret";
    // Loopback port to listen on; 0 picks a free one.
    int port = 0;
    // Whether requests() keeps every request; a long benchmark run turns it
    // off and reads only the counts.
    bool recordRequests = true;
  };

  // Makes a CA and a server certificate for 127.0.0.1 and localhost, listens
  // on 127.0.0.1 (an ephemeral port unless Options says otherwise) and starts
  // serving HTTP/1.1 over TLS. Aborts with a message when it cannot.
  FakeService();
  explicit FakeService(Options options);
  ~FakeService();  // stops serving and closes every connection

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Replaces the behaviour. The handler runs on the connection's thread,
  // possibly on several connections at once.
  void SetHandler(Handler handler);

  // The behaviour of the pass service; the default handler.
  Reply ServeLikeTheService(const Request& request);

  // Ids for which ServeLikeTheService fails: a batch holding any of them
  // answers 500, and a single update of one answers `status` with an error
  // body carrying `message`.
  void FailPass(const std::string& id, int status, std::string reason, std::string message);

  int port() const;
  std::string baseUrl() const;  // "https://127.0.0.1:<port>/"
  std::string caFile() const;   // PEM file of the CA that signed the server's certificate

  // Records since the start or the last ClearRecords(). Connection numbers
  // in Request go on counting across ClearRecords(). Requests refused for
  // their framing (a chunked body, a malformed head) are answered 4xx and
  // not recorded.
  std::vector<Request> requests() const;  // every request so far, in arrival order
  int requestsReceived() const;           // also counted when not recorded
  int connectionsAccepted() const;
  void ClearRecords();

  // Checks a request's Authorization value as the service would: "VRAuth ",
  // an HS256 JWT with the canonical header, claims in sorted compact form,
  // a valid MAC under the secret, the key, the method, the full URL, the
  // SHA-256 of the body, and exp - iat of 3610 or 3611 s. Returns why it
  // fails, or nothing when it is valid.
  std::optional<std::string> CheckToken(const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake
