// A fake of the Velrin pass service for tests and benchmarks: a real HTTPS
// server on loopback, with its own certificate authority made at start-up,
// speaking HTTP/1.1 and, when asked to offer it by ALPN, HTTP/2.
//
// By default it behaves as the service does (see ServeLikeTheService); a test can
// replace the behaviour with any handler, including faults no real service
// would produce on purpose: odd status lines, bodies cut short, dropped
// connections, delays.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake/tls_identity.h"

namespace fake {

// One request as the fake received it.
struct Request {
  std::string method;
  std::string target;   // path and query as sent, e.g. "/v3/passes/abc%2Fd" (HTTP/2: :path)
  std::string version;  // "HTTP/1.1" or "HTTP/2"
  // In arrival order, names as sent (over HTTP/2 lower-case, without the
  // pseudo-headers, whose :method and :path fill the members above).
  std::vector<std::pair<std::string, std::string>> headers;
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
    // Promise body.size() + 100 bytes and send `body`; then HTTP/1.1 closes
    // the connection, HTTP/2 ends the stream (END_STREAM on the last DATA).
    kCutBody,
    // Promise the whole body and send half of it; then HTTP/1.1 closes the
    // connection, HTTP/2 resets the stream (RST_STREAM INTERNAL_ERROR).
    kResetMidBody,
    kDropBeforeReply,  // close the connection (TCP) without answering
    // HTTP/1.1: send half the status line and headers; HTTP/2: half the
    // bytes of the HEADERS frame. Then close the connection.
    kDropMidHeaders,
    // Promise a body of a petabyte and send `body` (which must not be
    // empty) over and over, until the client goes away or the fake stops.
    kEndlessBody,
  };

  int status = 200;
  // The status line is "HTTP/1.1 <status> <reason>"; HTTP/2 sends no reason.
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers{};  // besides Content-Length
  std::string body{};
  Fault fault = Fault::kNone;
  // Wait this long before answering. Over HTTP/2 the other streams of the
  // connection go on meanwhile.
  std::chrono::milliseconds delay{0};
  // HTTP/1.1: send "Connection: close" and close. HTTP/2: send GOAWAY after
  // the answer and close once the streams in flight are done.
  bool closeAfter = false;

  static Reply Json(int status, std::string reason, std::string body);
};

using Handler = std::function<Reply(const Request&)>;

// The protocols the fake offers by ALPN.
enum class Protocols {
  kHttp11,          // "http/1.1" only; a client offering only "h2" gets no protocol
  kHttp2AndHttp11,  // "h2" when the client offers it, else "http/1.1"
};

// How an HTTP/2 answer ends its stream.
enum class StreamEnd {
  kWithLastData,        // END_STREAM on the last DATA frame (on HEADERS when there is no body)
  kTrailingEmptyFrame,  // an empty DATA frame with END_STREAM, a pause after the body
};

// A time during which no request was outstanding (see Counters::idleGaps).
struct IdleGap {
  std::int64_t us = 0;     // its length in microseconds
  int requestsBefore = 0;  // requests begun before it, since the start or the last ClearRecords()
};

// What the fake has seen, over both protocols.
struct Counters {
  int connections = 0;       // TLS connections accepted
  int http2Connections = 0;  // of which HTTP/2
  int requests = 0;          // requests received, recorded or not
  int resetsReceived = 0;    // RST_STREAM frames from clients
  int goawaysSent = 0;       // GOAWAY frames sent
  // The times during which no request was outstanding anywhere in the
  // server, in the order they ended: each from the moment the last
  // outstanding request was over to the moment the first bytes of the next
  // one were read.
  //
  // A request is outstanding from the arrival of its first bytes, by the
  // kernel's stamp on them (SO_TIMESTAMPNS: the fake's own wake-up is left
  // out; over HTTP/2, of the read holding the start of its HEADERS frame) until the start
  // of the write given the last bytes of its answer: over HTTP/1.1 the whole
  // answer, written at once after any delay; over HTTP/2 the frame with
  // END_STREAM (with StreamEnd::kTrailingEmptyFrame, the trailing frame) or a
  // RST_STREAM, though a partial write may leave that frame's end to the next
  // write. The start of the write rather than its return, as the client may
  // read the answer and send its next request before the writing thread runs
  // again. A request that gets no answer is over when its stream or
  // connection ends.
  //
  // A gap thus holds the client's time between reading an answer and sending
  // its next request, plus the write and the delivery on loopback. None
  // precedes the first request after the start or a ClearRecords(); with
  // several connections, none is recorded when the next request was read
  // before the last answer was counted out, and a request that arrived before
  // the fake got to count the one before out makes a gap of 0. Of a client that sends requests
  // in rounds of N and waits for every answer of a round before sending the
  // next, the gaps between rounds are those with a multiple of N requests
  // before them; it may leave the fake idle within a round too, when a
  // request is answered before the next one of the round arrives.
  std::vector<IdleGap> idleGaps{};
};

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
    // Whether ServeLikeTheService refuses (401) a request whose token is not
    // valid; a benchmark's reference client, which does not sign, turns it off.
    bool checkTokens = true;
    // The base URL that clients sign their requests for, ending in '/', when
    // they reach the fake under another name (one that a hosts file points
    // at 127.0.0.1); empty: https://127.0.0.1:PORT/.
    std::string signedBaseUrl{};
    // With checkTokens, refuses (401) tokens signed longer ago than this, as
    // a service strict about replays does. By whole seconds of the fake's
    // clock, so a token signed just now may count as 1 s old.
    std::optional<std::chrono::seconds> maxTokenAge{};
    Protocols protocols = Protocols::kHttp11;
    StreamEnd streamEnd = StreamEnd::kWithLastData;
    // With StreamEnd::kTrailingEmptyFrame, the pause between the last body
    // byte and the frame that ends the stream.
    std::chrono::microseconds trailingEndPause{std::chrono::milliseconds(2)};
    // The certificates to serve; a fresh identity when empty.
    std::optional<TlsIdentity> identity{};
  };

  // Makes a CA and a server certificate for 127.0.0.1 and localhost, listens
  // on 127.0.0.1 (an ephemeral port unless Options says otherwise) and starts
  // serving over TLS. Aborts with a message when it cannot.
  //
  // HTTP/2 connections are served by libnghttp2 with its limit on resets:
  // a client that sends RST_STREAM faster than a bucket of 1000 refilled at
  // 33 a second gets GOAWAY and the connection is closed.
  FakeService();
  explicit FakeService(Options options);
  ~FakeService();  // stops serving and closes every connection

  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Replaces the behaviour. The handler runs on the connection's thread,
  // possibly on several connections at once; over HTTP/2 it runs for each
  // stream once its request is complete.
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
  Counters counters() const;
  // The protocol of every connection accepted so far, by connection number:
  // "h2" or "http/1.1".
  std::map<int, std::string> connectionProtocols() const;
  // Also sets the counters to zero and forgets the idle gaps: the next gap
  // recorded is one that begins afterwards.
  void ClearRecords();

  // Checks a request's Authorization value as the service would: "VRAuth ",
  // an HS256 JWT with the canonical header, claims in sorted compact form,
  // a valid MAC under the secret, the key, the method, the full URL, the
  // SHA-256 of the body, exp - iat of 3610 or 3611 s, and an age within
  // Options::maxTokenAge. Returns why it fails, or nothing when it is valid.
  std::optional<std::string> CheckToken(const Request& request) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace fake
