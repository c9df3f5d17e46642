// A small HTTP/2 client on libnghttp2 and blocking OpenSSL for the fake's own
// tests: it sends what a test asks for, frame by frame, and keeps every frame
// that arrives.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

struct nghttp2_session;

namespace fake {

// One frame from the server, as far as it arrived.
struct Http2Frame {
  std::uint8_t type = 0;  // NGHTTP2_DATA, NGHTTP2_HEADERS, ...
  std::uint8_t flags = 0;
  std::int32_t stream = 0;
  std::size_t length = 0;       // payload bytes
  std::uint32_t errorCode = 0;  // RST_STREAM and GOAWAY
  bool complete = false;        // false: only the frame's header arrived
};

struct Http2Response {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // without :status
  std::string body;
  bool closed = false;
  std::uint32_t closeCode = 0;  // the stream's error code when it closed
};

class Http2TestClient {
 public:
  // Connects to 127.0.0.1:`port` offering `alpn` (protocol names), trusting
  // `caFile`, and starts an HTTP/2 session when the server chose "h2". The
  // client does not check the server's HTTP semantics (Content-Length and
  // the like), so that faults reach the test as sent.
  Http2TestClient(int port, const std::string& caFile,
                  const std::vector<std::string>& alpn = {"h2", "http/1.1"});
  ~Http2TestClient();
  Http2TestClient(const Http2TestClient&) = delete;
  Http2TestClient& operator=(const Http2TestClient&) = delete;

  bool handshaken() const { return ssl_ != nullptr && handshaken_; }
  std::string alpn() const;

  // Queues a request; with `endStream` false its stream stays open for
  // Reset(). Returns the stream id.
  std::int32_t Request(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers,
                       const std::string& body, bool endStream = true);
  void Reset(std::int32_t stream);  // queues RST_STREAM (CANCEL)

  // Sends what is queued; false once the connection failed.
  bool Flush();
  // Sends what is queued and reads until `done` holds; false when the
  // connection ended (or a read gave up) before.
  bool RunUntil(const std::function<bool()>& done);
  // Reads until the server closes the connection.
  void RunToEnd();

  bool connectionEnded() const { return ended_; }
  const std::vector<Http2Frame>& frames() const { return frames_; }
  std::vector<Http2Frame> framesOf(std::int32_t stream) const;
  const Http2Response& response(std::int32_t stream) { return responses_[stream]; }

 private:
  bool ReadOnce();

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
  bool ended_ = false;
  nghttp2_session* session_ = nullptr;
  std::vector<Http2Frame> frames_;
  std::map<std::int32_t, Http2Response> responses_;
  std::map<std::int32_t, std::string> bodies_;  // request bodies being sent
  std::map<std::int32_t, std::size_t> bodySent_;

  friend struct Http2TestClientCallbacks;
};

}  // namespace fake
