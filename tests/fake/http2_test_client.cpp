// The HTTP/2 test client: nghttp2's client session over a blocking TLS socket.
#include "fake/http2_test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <algorithm>
#include <cstring>

namespace fake {

namespace {

// Only there so that a broken fake fails a test instead of hanging it.
constexpr timeval kReadGiveUp{30, 0};

// The entry refers to the strings' own bytes instead of copying them, so both strings must outlive
// every use of the entry.
nghttp2_nv Field(const std::string& name, const std::string& value) {
  return nghttp2_nv{const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(name.data())),
                    const_cast<std::uint8_t*>(reinterpret_cast<const std::uint8_t*>(value.data())),
                    name.size(), value.size(), NGHTTP2_NV_FLAG_NONE};
}

}  // namespace

// Static nghttp2 callbacks that reach the client's frame log, per-stream responses and request
// bodies through `self`, the client given to nghttp2_session_client_new2.
struct Http2TestClientCallbacks {
  static Http2TestClient* Of(void* self) { return static_cast<Http2TestClient*>(self); }

  // Each incoming frame is logged from its header alone, before its payload, so a frame that never
  // fully arrives or that nghttp2 rejects stays logged with `complete` false.
  static int OnBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self) {
    Of(self)->frames_.push_back(Http2Frame{.type = hd->type,
                                           .flags = hd->flags,
                                           .stream = hd->stream_id,
                                           .length = hd->length,
                                           .errorCode = 0,
                                           .complete = false});
    return 0;
  }

  // Searching newest first, the most recent unfinished frame of the same stream is marked
  // complete; only RST_STREAM and GOAWAY carry an error code.
  static int OnFrameReceived(nghttp2_session*, const nghttp2_frame* frame, void* self) {
    std::vector<Http2Frame>& frames = Of(self)->frames_;
    // The last begun frame is this one, except for HEADERS followed by
    // CONTINUATION, which nghttp2 reports as one.
    for (auto it = frames.rbegin(); it != frames.rend(); ++it) {
      if (it->stream != frame->hd.stream_id || it->complete) continue;
      it->complete = true;
      if (frame->hd.type == NGHTTP2_RST_STREAM) it->errorCode = frame->rst_stream.error_code;
      if (frame->hd.type == NGHTTP2_GOAWAY) it->errorCode = frame->goaway.error_code;
      break;
    }
    return 0;
  }

  // The stream's response is created on its first field; every field other than :status is kept as
  // sent, in order, and a :status that is not a number makes std::stoi throw.
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t nameLength, const std::uint8_t* value, std::size_t valueLength,
                      std::uint8_t, void* self) {
    Http2Response& response = Of(self)->responses_[frame->hd.stream_id];
    const std::string key(reinterpret_cast<const char*>(name), nameLength);
    const std::string text(reinterpret_cast<const char*>(value), valueLength);
    if (key == ":status") {
      response.status = std::stoi(text);
    } else {
      response.headers.emplace_back(key, text);
    }
    return 0;
  }

  // Body chunks of each stream are appended as they arrive, so a body cut short by the server
  // shows up here as short.
  static int OnData(nghttp2_session*, std::uint8_t, std::int32_t stream, const std::uint8_t* data,
                    std::size_t length, void* self) {
    Of(self)->responses_[stream].body.append(reinterpret_cast<const char*>(data), length);
    return 0;
  }

  // `closeCode` is the error code nghttp2 reports for the stream's close, 0 when it ended
  // normally.
  static int OnStreamClosed(nghttp2_session*, std::int32_t stream, std::uint32_t code, void* self) {
    Http2Response& response = Of(self)->responses_[stream];
    response.closed = true;
    response.closeCode = code;
    return 0;
  }

  // Serves the request body stored for the stream, continuing from `sent`: a 40000-byte body read
  // with `length` 16384 goes out as 16384, 16384 and 7232 bytes, with EOF set on the third call.
  static ssize_t ReadBody(nghttp2_session*, std::int32_t stream, std::uint8_t* buffer,
                          std::size_t length, std::uint32_t* flags, nghttp2_data_source*,
                          void* self) {
    Http2TestClient* client = Of(self);
    const std::string& body = client->bodies_[stream];
    std::size_t& sent = client->bodySent_[stream];
    const std::size_t n = std::min(length, body.size() - sent);
    // Body bytes, not a C string: nothing to terminate.
    std::memcpy(buffer, body.data() + sent, n);  // NOLINT(bugprone-not-null-terminated-result)
    sent += n;
    if (sent == body.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
};

// Each early return leaves the later steps undone: no TLS object when connect fails, and no
// nghttp2 session when the handshake fails or a protocol other than h2 is chosen.
Http2TestClient::Http2TestClient(int port, const std::string& caFile,
                                 const std::vector<std::string>& offer)
    : ctx_(SSL_CTX_new(TLS_client_method())) {
  // A write to a connection the server closed fails instead of ending the test.
  signal(SIGPIPE, SIG_IGN);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
  // ALPN wire format: each protocol name preceded by one byte holding its length, so {"h2",
  // "http/1.1"} becomes a 2-byte prefix, "h2", an 8-byte prefix and "http/1.1".
  std::string wire;
  for (const std::string& protocol : offer) {
    wire += static_cast<char>(protocol.size());
    wire += protocol;
  }
  SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                          static_cast<unsigned int>(wire.size()));
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  // A blocking read that waits past this timeout fails, and ReadOnce then ends the connection.
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &kReadGiveUp, sizeof kReadGiveUp);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return;
  ssl_ = SSL_new(ctx_);
  SSL_set_fd(ssl_, fd_);
  // The peer is reached by loopback address, so its certificate is checked against that IP address
  // rather than a host name.
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), "127.0.0.1");
  handshaken_ = SSL_connect(ssl_) == 1;
  if (!handshaken_ || alpn() != "h2") return;

  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks,
                                                        Http2TestClientCallbacks::OnBeginFrame);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks,
                                                       Http2TestClientCallbacks::OnFrameReceived);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, Http2TestClientCallbacks::OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks,
                                                            Http2TestClientCallbacks::OnData);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks,
                                                         Http2TestClientCallbacks::OnStreamClosed);
  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  // With HTTP messaging checks off, answers that break HTTP rules, such as a body shorter than its
  // content-length, reach the callbacks instead of being rejected by nghttp2.
  nghttp2_option_set_no_http_messaging(option, 1);
  nghttp2_session_client_new2(&session_, callbacks, this, option);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);
  // Only queued here; the first Flush sends it along with the client preface.
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
}

Http2TestClient::~Http2TestClient() {
  if (session_ != nullptr) nghttp2_session_del(session_);
  if (ssl_ != nullptr) SSL_free(ssl_);
  SSL_CTX_free(ctx_);
  if (fd_ >= 0) close(fd_);
}

std::string Http2TestClient::alpn() const {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl_, &chosen, &length);
  return std::string(reinterpret_cast<const char*>(chosen), length);
}

// Returns the stream id nghttp2 assigns, negative on failure; with `endStream` false only HEADERS
// goes out, the stream stays open and `body` is ignored.
std::int32_t Http2TestClient::Request(
    const std::string& method, const std::string& path,
    const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
    bool endStream) {
  // The field entries point into these strings and into `headers`, which stay alive until the
  // submit call returns.
  const std::string pseudo[][2] = {
      {":method", method}, {":scheme", "https"}, {":authority", "127.0.0.1"}, {":path", path}};
  std::vector<nghttp2_nv> nva;
  for (const auto& field : pseudo) nva.push_back(Field(field[0], field[1]));
  for (const auto& [name, value] : headers) nva.push_back(Field(name, value));
  if (!endStream) {
    return nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, -1, nullptr, nva.data(), nva.size(),
                                  nullptr);
  }
  if (body.empty()) {
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, nullptr);
  }
  nghttp2_data_provider provider{};
  provider.read_callback = Http2TestClientCallbacks::ReadBody;
  const std::int32_t stream =
      nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &provider, nullptr);
  // Storing the body after submitting is enough, since ReadBody is only called from
  // nghttp2_session_mem_send in a later Flush.
  bodies_[stream] = body;
  return stream;
}

// Queues the RST_STREAM with CANCEL; it goes out at the next Flush.
void Http2TestClient::Reset(std::int32_t stream) {
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, stream, NGHTTP2_CANCEL);
}

// Writes every frame nghttp2 has ready; once a write fails, `ended_` makes this and ReadOnce stop
// at once.
bool Http2TestClient::Flush() {
  if (session_ == nullptr || ended_) return false;
  for (;;) {
    const std::uint8_t* data = nullptr;
    const ssize_t n = nghttp2_session_mem_send(session_, &data);
    if (n < 0) return false;
    if (n == 0) return true;
    std::size_t written = 0;
    if (SSL_write_ex(ssl_, data, static_cast<std::size_t>(n), &written) != 1) {
      ended_ = true;
      return false;
    }
  }
}

// One blocking read of up to 16 KiB handed to nghttp2; closing, an error, the read timeout or
// bytes nghttp2 rejects all end the connection.
bool Http2TestClient::ReadOnce() {
  unsigned char chunk[16 * 1024];
  std::size_t got = 0;
  if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) {
    ended_ = true;
    return false;
  }
  if (nghttp2_session_mem_recv(session_, chunk, got) < 0) {
    ended_ = true;
    return false;
  }
  return true;
}

// Alternates a flush and a single read until `done` holds; if the connection ends first, it still
// reports whether the last bytes read satisfied `done`.
bool Http2TestClient::RunUntil(const std::function<bool()>& done) {
  while (!done()) {
    if (!Flush() || !ReadOnce()) return done();
  }
  return true;
}

// The predicate is never true, so this returns only once the connection has ended.
void Http2TestClient::RunToEnd() {
  RunUntil([] { return false; });
}

// This stream's frames in arrival order; stream 0 gives the connection's own frames, such as
// SETTINGS and GOAWAY.
std::vector<Http2Frame> Http2TestClient::framesOf(std::int32_t stream) const {
  std::vector<Http2Frame> out;
  std::copy_if(frames_.begin(), frames_.end(), std::back_inserter(out),
               [stream](const Http2Frame& frame) { return frame.stream == stream; });
  return out;
}

}  // namespace fake
