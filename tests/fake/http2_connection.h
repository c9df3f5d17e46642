// One HTTP/2 connection of the fake service, served with libnghttp2 on the
// connection's own thread by an event loop of socket readiness and timers.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <functional>

#include "fake/fake_service.h"

namespace fake {

// What the connection asks of the service it belongs to.
struct Http2Hooks {
  // Records a complete request and returns the handler's reply.
  std::function<Reply(const Request&)> answer;
  // A request began at `at`: the read that brought the start of its HEADERS.
  std::function<void(std::chrono::steady_clock::time_point at)> requestBegan;
  // A request is over at `at`: the write given its answer's last frame
  // (END_STREAM or RST_STREAM) starts, or its stream or the connection
  // ended without one.
  std::function<void(std::chrono::steady_clock::time_point at)> requestOver;
  std::function<void()> resetReceived;  // a RST_STREAM frame arrived
  std::function<void()> goawaySent;     // a GOAWAY frame went out
};

struct Http2Settings {
  StreamEnd streamEnd = StreamEnd::kWithLastData;
  std::chrono::microseconds trailingEndPause{0};
};

// Serves requests on `ssl`, whose handshake chose "h2", until the client
// closes, the socket fails (as after shutdown(fd)), a fault drops the
// connection or a GOAWAY has been sent and the streams in flight are done.
// `connection` is the number requests carry. Leaves `fd` non-blocking.
void ServeHttp2(SSL* ssl, int fd, int connection, const Http2Settings& settings,
                const Http2Hooks& hooks);

}  // namespace fake
