// Helpers on loopback that stand between the client and the fake: an HTTP
// proxy that takes CONNECT requests (as HTTPS_PROXY names one) and either
// opens the tunnel, refuses it, or accepts and drops it; and a peer that
// takes TCP connections and never says a word, so that a TLS handshake with
// it never ends.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace fake {

class ConnectProxy {
 public:
  enum class Mode {
    kTunnel,       // "200 Connection established", then bytes relayed both ways
    kRefuse,       // answers CONNECT with `status` and closes
    kCloseTunnel,  // "200 Connection established", then closes at once
  };
  struct Options {
    Mode mode = Mode::kTunnel;
    int status = 403;  // with kRefuse
    std::string reason = "Forbidden";
    std::string body = "";  // sent with the refusal, with its Content-Length
  };

  // Listens on 127.0.0.1, an ephemeral port. Aborts with a message when it cannot.
  explicit ConnectProxy(Options options);
  ~ConnectProxy();  // closes every connection and tunnel

  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  std::string url() const;  // "http://127.0.0.1:<port>"
  // The targets of the CONNECT requests so far ("127.0.0.1:443"), in arrival order.
  std::vector<std::string> connects() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Accepts TCP connections on 127.0.0.1 (the kernel completes them; nobody
// accepts them) and never reads or writes a byte.
class SilentPeer {
 public:
  SilentPeer();  // aborts with a message when it cannot listen
  ~SilentPeer();

  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;

  std::string baseUrl() const;  // "https://127.0.0.1:<port>/"

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace fake
