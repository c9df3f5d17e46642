// A thread per connection; every blocking wait also watches one pipe whose
// write end closes when the proxy stops, so that all of them wake at once.
#include "fake/connect_proxy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "base/os.h"

namespace fake {
namespace {

[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "fake proxy: %s\n", message.c_str());
  std::abort();
}

// Marks a descriptor close-on-exec, as each of the proxy's is.
int CloseOnExec(int fd) {
  if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

// Where a send to a peer that left would raise SIGPIPE, the flag that keeps it
// from doing so (macOS has the socket option SO_NOSIGPIPE instead).
#if defined(MSG_NOSIGNAL)
constexpr int kNoSigPipe = MSG_NOSIGNAL;
#else
constexpr int kNoSigPipe = 0;
#endif

// A TCP socket, close-on-exec, that never raises SIGPIPE.
int TcpSocket() {
  const int fd = base::os::OpenSocket(AF_INET, SOCK_STREAM, 0);
#if defined(SO_NOSIGPIPE)
  const int on = 1;
  if (fd >= 0) setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
  return fd;
}

// A socket listening on 127.0.0.1 at an ephemeral port.
int ListenOnLoopback(int* port) {
  const int fd = TcpSocket();
  if (fd < 0) Die(std::string("cannot make a socket: ") + std::strerror(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(fd, SOMAXCONN) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    Die(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
  }
  *port = ntohs(address.sin_port);
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd, bytes.data(), bytes.size(), kNoSigPipe);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

struct ConnectProxy::Impl {
  Options options;
  int listenFd = -1;
  int port = 0;
  int stopRead = -1;  // readable (end of file) once stopWrite is closed
  int stopWrite = -1;
  std::thread acceptor;

  mutable std::mutex mutex;
  std::vector<std::string> targets;  // guarded by mutex
  std::vector<std::thread> threads;  // guarded by mutex

  // Waits until `fd` is readable; false when the proxy stops first.
  bool WaitReadable(int fd) const {
    for (;;) {
      pollfd watched[2] = {{fd, POLLIN, 0}, {stopRead, POLLIN, 0}};
      if (poll(watched, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return false;
      }
      if (watched[1].revents != 0) return false;
      return true;
    }
  }

  void AcceptLoop() {
    while (WaitReadable(listenFd)) {
      const int fd = CloseOnExec(accept(listenFd, nullptr, nullptr));
      if (fd < 0) continue;
      std::lock_guard lock(mutex);
      threads.emplace_back(&Impl::Serve, this, fd);
    }
  }

  void Serve(int client) {
    // The CONNECT request's head, up to its blank line.
    std::string head;
    char chunk[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (!WaitReadable(client)) return Close(client);
      const ssize_t n = recv(client, chunk, sizeof chunk, 0);
      if (n <= 0) return Close(client);
      head.append(chunk, static_cast<std::size_t>(n));
    }
    if (!head.starts_with("CONNECT ")) {
      SendAll(client, "HTTP/1.1 405 Method Not Allowed\r\nContent-Length: 0\r\n\r\n");
      return Close(client);
    }
    const std::size_t end = head.find(' ', 8);
    const std::string target = head.substr(8, end - 8);
    {
      std::lock_guard lock(mutex);
      targets.push_back(target);
    }
    switch (options.mode) {
      case Mode::kRefuse:
        SendAll(client, "HTTP/1.1 " + std::to_string(options.status) + " " + options.reason +
                            "\r\nContent-Length: " + std::to_string(options.body.size()) +
                            "\r\n\r\n" + options.body);
        return Close(client);
      case Mode::kCloseTunnel:
        SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n");
        return Close(client);
      case Mode::kTunnel:
        break;
    }
    // Only loopback targets: the proxy is for tests and must not reach out.
    const std::size_t colon = target.rfind(':');
    const int targetPort = colon == std::string::npos ? 0 : std::atoi(target.c_str() + colon + 1);
    const std::string host = colon == std::string::npos ? target : target.substr(0, colon);
    const int server = TcpSocket();
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(targetPort));
    if ((host != "127.0.0.1" && host != "localhost") || server < 0 ||
        connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
      SendAll(client, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      if (server >= 0) close(server);
      return Close(client);
    }
    // Bytes that came after the head belong to the tunnel.
    const std::string early = head.substr(head.find("\r\n\r\n") + 4);
    if (!SendAll(client, "HTTP/1.1 200 Connection established\r\n\r\n") ||
        !SendAll(server, early)) {
      close(server);
      return Close(client);
    }
    Relay(client, server);
    close(server);
    Close(client);
  }

  // Copies bytes both ways until either side closes or the proxy stops.
  void Relay(int a, int b) const {
    char chunk[16384];
    for (;;) {
      pollfd watched[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {stopRead, POLLIN, 0}};
      if (poll(watched, 3, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (watched[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (watched[i].revents == 0) continue;
        const ssize_t n = recv(watched[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0 ||
            !SendAll(watched[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) {
          return;
        }
      }
    }
  }

  static void Close(int fd) {
    shutdown(fd, SHUT_RDWR);
    close(fd);
  }
};

ConnectProxy::ConnectProxy(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  impl_->listenFd = ListenOnLoopback(&impl_->port);
  int ends[2];
  if (pipe(ends) != 0) Die(std::string("cannot make a pipe: ") + std::strerror(errno));
  CloseOnExec(ends[0]);
  CloseOnExec(ends[1]);
  impl_->stopRead = ends[0];
  impl_->stopWrite = ends[1];
  impl_->acceptor = std::thread(&Impl::AcceptLoop, impl_.get());
}

ConnectProxy::~ConnectProxy() {
  close(impl_->stopWrite);  // wakes every wait at once
  impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mutex);
    threads.swap(impl_->threads);
  }
  for (std::thread& thread : threads) thread.join();
  close(impl_->stopRead);
  close(impl_->listenFd);
}

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<std::string> ConnectProxy::connects() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->targets;
}

SilentPeer::SilentPeer() { fd_ = ListenOnLoopback(&port_); }

SilentPeer::~SilentPeer() { close(fd_); }

std::string SilentPeer::baseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_) + "/";
}

}  // namespace fake
