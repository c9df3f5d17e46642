// The fake pass service: an HTTPS server on loopback with one thread per
// connection (HTTP/1.1 here, HTTP/2 in http2_connection.cpp), a record of
// every request, and the service's own behaviour as the default handler.
#include "fake/fake_service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <variant>

#include "base/text.h"
#include "fake/arrival.h"
#include "fake/http2_connection.h"
#include "fake/openssl_ptr.h"
#include "fake/tls_identity.h"
#include "fake/token_check.h"

namespace fake {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHeadBytes = std::size_t{64} << 10;
constexpr std::size_t kMaxBodyBytes = std::size_t{64} << 20;
// Size of one TLS read; ReadMore keeps a buffer of this size on its stack.
constexpr std::size_t kReadChunk = std::size_t{16} << 10;
constexpr std::size_t kCutBodyShortfall = 100;                   // bytes promised but never sent
constexpr std::size_t kEndlessBodyBytes = std::size_t{1} << 50;  // promised, never all sent
// ALPN protocol names as they appear on the wire; Serve compares the negotiated name against
// kAlpnHttp2 and records one of these two names per connection.
constexpr std::string_view kAlpnHttp11 = "http/1.1";
constexpr std::string_view kAlpnHttp2 = "h2";
constexpr std::string_view kJsonContentType = "application/json; charset=utf-8";
// Routes served by ServeLikeTheService, matched against the path after any query string is
// removed.
constexpr std::string_view kBatchPath = "/v3/passesBatch";
constexpr std::string_view kSinglePathPrefix = "/v3/passes/";

// Setup and I/O failures that leave the fake unusable end the whole test process here instead of
// throwing.
[[noreturn]] void Die(const std::string& message) {
  std::fprintf(stderr, "fake service: %s\n", message.c_str());
  std::abort();
}

// Strips only spaces and tabs at both ends; header values and the items of comma-separated lists
// are compared after this.
std::string_view Trimmed(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Whether a comma-separated header value lists `token` (ASCII case ignored).
bool ListsToken(std::string_view value, std::string_view token) {
  // Walks the list one item at a time. For "keep-alive, Close" the first item fails, then " Close"
  // trims to "Close" and matches "close". An item with no comma after it is the last one, so npos
  // ends the search.
  for (;;) {
    const std::size_t comma = value.find(',');
    if (base::EqualsIgnoringAsciiCase(Trimmed(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

// Error bodies as the service writes them: {"error":"<message>"}.
std::string ErrorBody(std::string_view message) {
  // The replace handler turns invalid UTF-8 in a message into replacement characters instead of
  // making dump throw.
  return Json{{"error", message}}.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every error reply is JSON, so it carries the JSON content type just as a success does.
Reply ErrorReply(int status, std::string reason, std::string_view message) {
  return Reply::Json(status, std::move(reason), ErrorBody(message));
}

// The request head parsed into `request`, or why it is malformed.
std::optional<std::string> ParseHead(std::string_view head, Request& request) {
  // `head` excludes the blank line, so the last header line has no CRLF after it. The request line
  // needs exactly two spaces: "GET /x HTTP/1.1" splits at 3 and 6 and gives target "/x". A single
  // space, a leading space or a space inside the target is refused.
  const std::size_t lineEnd = head.find("\r\n");
  const std::string_view line = head.substr(0, lineEnd);
  const std::size_t firstBlank = line.find(' ');
  const std::size_t lastBlank = line.rfind(' ');
  if (firstBlank == std::string_view::npos || firstBlank == lastBlank || firstBlank == 0 ||
      line.substr(firstBlank + 1, lastBlank - firstBlank - 1).find(' ') != std::string_view::npos) {
    return "malformed request line";
  }
  request.method = line.substr(0, firstBlank);
  request.target = line.substr(firstBlank + 1, lastBlank - firstBlank - 1);
  request.version = line.substr(lastBlank + 1);
  // Two spaces in a row leave the target empty, as in "GET  HTTP/1.1".
  if (request.target.empty()) return "malformed request line";

  std::string_view rest =
      lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
  while (!rest.empty()) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 2);
    const std::size_t colon = field.find(':');
    // A line with whitespace before the colon, or a line that starts with whitespace like a folded
    // continuation, fails the name check below.
    if (colon == 0 || colon == std::string_view::npos) return "malformed header line";
    const std::string_view name = field.substr(0, colon);
    if (name.find_first_of(" \t") != std::string_view::npos) return "malformed header name";
    // Repeated fields are all kept in arrival order; Header returns the first, and HeaderCount
    // counts them all.
    request.headers.emplace_back(name, Trimmed(field.substr(colon + 1)));
  }
  return std::nullopt;
}

// The request's body length, or why it cannot be told.
std::variant<std::size_t, std::string> BodyLength(const Request& request) {
  std::optional<std::size_t> length;
  for (const auto& [name, value] : request.headers) {
    if (!base::EqualsIgnoringAsciiCase(name, "Content-Length")) continue;
    // At most 18 decimal digits keeps the value below 10^18, so stoull can neither overflow nor
    // throw here; signs and inner blanks are refused.
    if (value.empty() || value.size() > 18 ||
        value.find_first_not_of("0123456789") != std::string::npos) {
      return "malformed Content-Length";
    }
    const auto parsed = static_cast<std::size_t>(std::stoull(value));
    // Several Content-Length fields are accepted when they agree, for example "5" twice; "5" and
    // "6" are refused.
    if (length && *length != parsed) return "conflicting Content-Length headers";
    length = parsed;
  }
  // No Content-Length means an empty body.
  return length.value_or(0);
}

// The decoded form of a percent-encoded path segment.
std::optional<std::string> PercentDecoded(std::string_view text) {
  const auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // A '%' needs two more characters after it. For "a%4" the index 1 plus 2 reaches the size 3,
    // so the text is refused.
    if (i + 2 >= text.size()) return std::nullopt;
    const int high = hexValue(text[i + 1]);
    const int low = hexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    // For example "%2F" gives 2*16+15 = 47.
    out += static_cast<char>(high * 16 + low);
    i += 2;
  }
  return out;
}

// The status line and header fields of a reply, up to the blank line.
std::string Head(const Reply& reply, std::size_t contentLength, bool closes) {
  // The length is passed apart from the body so that fault replies can announce more bytes than
  // they send.
  std::string head = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers)
    head.append(name).append(": ").append(value).append("\r\n");
  head += "Content-Length: " + std::to_string(contentLength) + "\r\n";
  // This only announces the close; the caller decides whether to stop reading.
  if (closes) head += "Connection: close\r\n";
  return head + "\r\n";
}

// Chooses h2 when it is on offer at both ends, else HTTP/1.1 when the client
// offers it; otherwise no protocol, which leaves the client on HTTP/1.1 too.
// `offerHttp2` points to a bool.
int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void* offerHttp2) {
  // The client's list is a series of length-prefixed names, and a prefix that runs past the end
  // stops the scan. A match points `out` into the client's own list.
  const auto find = [&](std::string_view wanted) {
    for (unsigned int i = 0; i < inLength;) {
      const unsigned int length = in[i];
      if (i + 1 + length > inLength) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), length) == wanted) {
        *out = in + i + 1;
        *outLength = static_cast<unsigned char>(length);
        return true;
      }
      i += 1 + length;
    }
    return false;
  };
  // h2 wins over http/1.1 whatever order the client listed them in.
  if (*static_cast<const bool*>(offerHttp2) && find(kAlpnHttp2)) return SSL_TLSEXT_ERR_OK;
  // NOACK lets the handshake go on with no protocol chosen, and Serve then reads the empty
  // selection as HTTP/1.1.
  return find(kAlpnHttp11) ? SSL_TLSEXT_ERR_OK : SSL_TLSEXT_ERR_NOACK;
}

BioPtr ReadOnlyBio(const std::string& pem) {
  // The BIO reads `pem` in place, so the string must outlive it; both BIOs are dropped before
  // MakeServerContext returns.
  return BioPtr(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// A server context: TLS 1.2 or later, the protocol by ALPN, the identity's
// certificate and key.
SslCtxPtr MakeServerContext(const TlsIdentity& identity, const bool* offerHttp2) {
  // The certificate and key wrappers free their copies on return; after the use calls the context
  // holds its own references.
  SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) Die("cannot make a TLS context");
  auto certBio = ReadOnlyBio(identity.serverCertificate);
  auto keyBio = ReadOnlyBio(identity.serverKey);
  X509Ptr cert(PEM_read_bio_X509(certBio.get(), nullptr, nullptr, nullptr));
  PkeyPtr key(PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, nullptr));
  if (!cert || !key || SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_use_certificate(ctx.get(), cert.get()) != 1 ||
      SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
      SSL_CTX_check_private_key(ctx.get()) != 1) {
    Die("cannot set up the TLS context");
  }
  // The callback reads the bool at each handshake, not now, so `offerHttp2` must stay valid as
  // long as the context; the constructor passes a field of its heap-held Impl.
  SSL_CTX_set_alpn_select_cb(ctx.get(), SelectAlpn, const_cast<bool*>(offerHttp2));
  return ctx;
}

// Writes `pem` to a new file in the temporary directory; returns its path.
std::string WriteTemporaryPem(const std::string& pem) {
  const char* dir = std::getenv("TMPDIR");
  std::string path =
      std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/velrin-fake-ca-XXXXXX.pem";
  // mkstemps keeps the last 4 characters, ".pem", and replaces the six X before them.
  const int fd = mkstemps(path.data(), 4);
  if (fd < 0) Die("cannot create a CA file in the temporary directory: " + path);
  std::size_t written = 0;
  while (written < pem.size()) {
    const ssize_t n = write(fd, pem.data() + written, pem.size() - written);
    // Interrupted writes are retried, a short write continues where it stopped, and a write of
    // zero bytes counts as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) Die("cannot write " + path);
    written += static_cast<std::size_t>(n);
  }
  close(fd);
  return path;
}

// Writes to a peer that went away fail with EPIPE rather than killing the
// process; each connection thread blocks the signal for itself.
void BlockBrokenPipeSignal() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  // pthread_sigmask affects only the calling thread.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Blocking reads and writes of whole buffers over one TLS connection.
class TlsStream {
 public:
  explicit TlsStream(SSL* ssl) : ssl_(ssl) {}

  // Appends what arrives next; false once the peer closed or failed.
  bool ReadMore(std::string& buffer) {
    char chunk[kReadChunk];
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) return false;
    buffer.append(chunk, got);
    return true;
  }

  // When the bytes the next ReadMore takes arrived, waiting for them.
  Clock::time_point NextArrival() {
    // Bytes already decrypted inside OpenSSL take the current time as their arrival instead of a
    // kernel stamp.
    if (SSL_pending(ssl_) > 0) return Clock::now();
    return ArrivalOfUnread(SSL_get_fd(ssl_), /*wait=*/true);
  }

  bool WriteAll(std::string_view bytes) {
    // Zero-length writes are skipped and count as success; the drop-before-reply fault sends
    // nothing this way.
    if (bytes.empty()) return true;
    std::size_t written = 0;
    // Without partial-write mode, SSL_write_ex succeeds only once every byte is written, so
    // `written` is not checked.
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
  }

 private:
  SSL* ssl_;
};

}  // namespace

// Names match ignoring ASCII case, and the first field with the name wins.
std::optional<std::string> Request::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualsIgnoringAsciiCase(key, name)) return value;
  }
  return std::nullopt;
}

int Request::HeaderCount(std::string_view name) const {
  return static_cast<int>(std::count_if(headers.begin(), headers.end(), [&](const auto& header) {
    return base::EqualsIgnoringAsciiCase(header.first, name);
  }));
}

// Content-Length is not set here; Head adds it from the body when the reply is sent.
Reply Reply::Json(int status, std::string reason, std::string body) {
  Reply reply;
  reply.status = status;
  reply.reason = std::move(reason);
  reply.headers.emplace_back("Content-Type", kJsonContentType);
  reply.body = std::move(body);
  return reply;
}

// The acceptor thread and every connection thread share this state, and the fields from `mutex` on
// are read or written only under that lock.
struct FakeService::Impl {
  // What FailPass stored for one pass id. A single-pass update answers with it, and a batch that
  // names the id answers 500.
  struct Failure {
    int status;
    std::string reason;
    std::string message;
  };
  struct Connection {
    int fd;  // -1 once the connection's thread closed it
    std::thread thread;
    bool done = false;  // the thread touches nothing of ours any more
  };

  Options options;
  // Set once in the constructor before the context exists, and not written again.
  bool offerHttp2 = false;  // read by the ALPN callback
  std::string caFile;
  SslCtxPtr context;
  int listenFd = -1;
  int wakeRead = -1;  // the acceptor wakes when wakeWrite is written or closed
  int wakeWrite = -1;
  int port = 0;
  std::thread acceptor;

  mutable std::mutex mutex;  // guards everything below
  std::condition_variable stopped;
  bool stopping = false;
  Handler handler;
  std::map<std::string, Failure> failures;
  std::vector<Request> records;
  Counters counts;
  int outstanding = 0;  // requests begun and not yet over, on every connection
  int begun = 0;        // requests begun since the start or the last ClearRecords()
  // When `outstanding` last fell to 0, unless a request has begun since.
  std::optional<Clock::time_point> idleSince;
  // When ClearRecords() last ran: idle time that began earlier is no gap,
  // even when the answer that began it is counted out after the clearing.
  Clock::time_point clearedAt;
  // Entries stay after their connection ends, and ClearRecords leaves them too.
  std::map<int, std::string> protocols;  // by connection number
  int connectionSerial = 0;
  // An entry exists from before its thread starts until JoinFinishedConnections or Stop takes the
  // thread out to join it.
  std::map<int, Connection> connections;  // by connection number

  void Listen();
  void AcceptLoop();
  void JoinFinishedConnections();
  void Serve(int serial, int fd, SSL_CTX* ctx);
  void ServeRequests(int serial, TlsStream& stream);
  void ReadAndAnswer(int serial, TlsStream& stream, int& open);
  void RequestBegan(Clock::time_point at);
  void RequestOver(Clock::time_point at);
  Reply Take(const Request& request);
  bool Answer(TlsStream& stream, const Request& request, bool clientCloses);
  void Stop();
};

void FakeService::Impl::Listen() {
  // With options.port 0 the kernel picks a free port, which getsockname then reports.
  listenFd = socket(AF_INET, SOCK_STREAM, 0);
  if (listenFd < 0) Die(std::string("cannot make a socket: ") + std::strerror(errno));
  fcntl(listenFd, F_SETFD, FD_CLOEXEC);
  const int on = 1;
  setsockopt(listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(options.port));
  if (bind(listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      listen(listenFd, SOMAXCONN) != 0) {
    Die("cannot listen on 127.0.0.1:" + std::to_string(options.port) + ": " + std::strerror(errno));
  }
  socklen_t length = sizeof address;
  getsockname(listenFd, reinterpret_cast<sockaddr*>(&address), &length);
  port = ntohs(address.sin_port);
  // Non-blocking, so an accept after poll returns at once if the client has already gone instead
  // of hanging the acceptor.
  fcntl(listenFd, F_SETFL, fcntl(listenFd, F_GETFL) | O_NONBLOCK);

  // The pipe only wakes the acceptor: closing its write end makes the read end report end of file
  // or hangup.
  int pipeEnds[2];
  if (pipe(pipeEnds) != 0) Die(std::string("cannot make a pipe: ") + std::strerror(errno));
  fcntl(pipeEnds[0], F_SETFD, FD_CLOEXEC);
  fcntl(pipeEnds[1], F_SETFD, FD_CLOEXEC);
  wakeRead = pipeEnds[0];
  wakeWrite = pipeEnds[1];
}

void FakeService::Impl::AcceptLoop() {
  for (;;) {
    pollfd watched[2] = {{listenFd, POLLIN, 0}, {wakeRead, POLLIN, 0}};
    if (poll(watched, 2, -1) < 0) {
      if (errno == EINTR) continue;
      Die(std::string("poll failed: ") + std::strerror(errno));
    }
    // A wake ends the loop even when connections are still waiting to be accepted.
    if (watched[1].revents != 0) return;
    const int fd = accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;  // the client gave up already, or a passing shortage
    fcntl(fd, F_SETFD, FD_CLOEXEC);
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);  // BSDs inherit it from listenFd
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    StampArrivals(fd);
#ifdef SO_NOSIGPIPE
    setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
    // Runs before the lock is taken because it takes the same non-recursive mutex itself.
    JoinFinishedConnections();
    std::lock_guard lock(mutex);
    // Stop sets `stopping` before it closes the pipe, so a connection accepted in between is
    // closed here instead of starting a thread that Stop would not see.
    if (stopping) {
      close(fd);
      return;
    }
    ++counts.connections;
    // Serials start at 1 and are not reused within one fake, so the protocol entries of old
    // connections are never overwritten.
    const int serial = ++connectionSerial;
    Connection& connection = connections[serial];
    connection.fd = fd;
    // The entry is filled in before the thread starts, and the thread's first lock waits until
    // this one is released, so connections.at in Serve always finds it.
    connection.thread = std::thread(&Impl::Serve, this, serial, fd, context.get());
  }
}

void FakeService::Impl::JoinFinishedConnections() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(mutex);
    for (auto it = connections.begin(); it != connections.end();) {
      if (it->second.done) {
        finished.push_back(std::move(it->second.thread));
        it = connections.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (std::thread& thread : finished) thread.join();
}

void FakeService::Impl::Serve(int serial, int fd, SSL_CTX* ctx) {
  // Blocked before any TLS write can reach a closed peer.
  BlockBrokenPipeSignal();
  SslPtr ssl(SSL_new(ctx));
  // A failed handshake skips straight to cleanup: no protocol is recorded and no request is
  // counted.
  if (ssl && SSL_set_fd(ssl.get(), fd) == 1 && SSL_accept(ssl.get()) == 1) {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl.get(), &chosen, &length);
    const bool http2 =
        std::string_view(reinterpret_cast<const char*>(chosen), length) == kAlpnHttp2;
    {
      std::lock_guard lock(mutex);
      protocols[serial] = http2 ? kAlpnHttp2 : kAlpnHttp11;
      if (http2) ++counts.http2Connections;
    }
    if (http2) {
      const Http2Hooks hooks{
          .answer = [this](const Request& request) { return Take(request); },
          .requestBegan = [this](Clock::time_point at) { RequestBegan(at); },
          .requestOver = [this](Clock::time_point at) { RequestOver(at); },
          .resetReceived =
              [this] {
                std::lock_guard lock(mutex);
                ++counts.resetsReceived;
              },
          .goawaySent =
              [this] {
                std::lock_guard lock(mutex);
                ++counts.goawaysSent;
              },
      };
      // Both protocols reach the same Take, so recording, counting and the handler are shared; the
      // HTTP/2 side calls the began and over hooks to keep `outstanding` balanced.
      ServeHttp2(ssl.get(), fd, serial,
                 {.streamEnd = options.streamEnd, .trailingEndPause = options.trailingEndPause},
                 hooks);
    } else {
      TlsStream stream(ssl.get());
      ServeRequests(serial, stream);
    }
    SSL_shutdown(ssl.get());  // close_notify; the peer's is not waited for
  }
  // The SSL object is freed before its fd is closed.
  ssl.reset();
  {
    std::lock_guard lock(mutex);
    Connection& connection = connections.at(serial);
    // `fd` is cleared under the lock before the close below, so Stop never calls shutdown on a
    // closed descriptor number that the kernel may have given to another socket.
    connection.fd = -1;
    connection.done = true;
  }
  // Once `done` is set only this close remains, and it uses nothing of Impl.
  close(fd);
}

void FakeService::Impl::ServeRequests(int serial, TlsStream& stream) {
  int open = 0;
  ReadAndAnswer(serial, stream, open);
  // The requests still open end with the connection, unanswered.
  for (; open > 0; --open) RequestOver(Clock::now());
}

// Serves the connection's requests in turn. `open` counts those of them
// that have begun and are not over: the one being served, and the next one
// too once bytes of it have arrived.
void FakeService::Impl::ReadAndAnswer(int serial, TlsStream& stream, int& open) {
  // Every refusal ends the connection. The request is counted over before the error goes out with
  // Connection: close, and the caller returns right after.
  const auto refuse = [&](int status, std::string reason, std::string_view why) {
    const Reply reply = ErrorReply(status, std::move(reason), why);
    RequestOver(Clock::now());
    --open;
    stream.WriteAll(Head(reply, reply.body.size(), /*closes=*/true) + reply.body);
  };
  std::string buffer;
  // Reads more; the first bytes read after an answer begin the next request.
  const auto readMore = [&] {
    // The arrival stamp is taken before the read, because NextArrival waits for the bytes that the
    // read will take; a read that continues an open request has no use for it.
    const Clock::time_point arrival = open == 0 ? stream.NextArrival() : Clock::time_point();
    if (!stream.ReadMore(buffer)) return false;
    if (open == 0) {
      RequestBegan(arrival);
      open = 1;
    }
    return true;
  };

  for (;;) {
    std::size_t headEnd = 0;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
      // Refused only while no blank line has been found, so by then the buffer may hold up to one
      // read more than the limit.
      if (buffer.size() > kMaxHeadBytes) {
        return refuse(431, "Request Header Fields Too Large", "request head too large");
      }
      if (!readMore()) return;
    }
    Request request;
    if (std::optional<std::string> why =
            ParseHead(std::string_view(buffer).substr(0, headEnd), request)) {
      return refuse(400, "Bad Request", *why);
    }
    // The buffer now starts at the body, with any pipelined bytes after it.
    buffer.erase(0, headEnd + 4);
    // Any "HTTP/1." version is served, but anything other than exactly HTTP/1.1 closes after the
    // answer; see clientCloses.
    if (!request.version.starts_with("HTTP/1.")) {
      return refuse(505, "HTTP Version Not Supported", "only HTTP/1.1 is served");
    }
    // Any Transfer-Encoding, chunked or not, is refused, since only bodies sized by Content-Length
    // are read.
    if (request.Header("Transfer-Encoding")) {
      return refuse(411, "Length Required", "bodies must come with a Content-Length");
    }
    const std::variant<std::size_t, std::string> length = BodyLength(request);
    if (const auto* why = std::get_if<std::string>(&length)) {
      return refuse(400, "Bad Request", *why);
    }
    const std::size_t bodyLength = std::get<std::size_t>(length);
    if (bodyLength > kMaxBodyBytes) return refuse(413, "Content Too Large", "body too large");

    const std::optional<std::string> expect = request.Header("Expect");
    // 100 Continue goes out only while the body is not yet fully buffered, and a failed write ends
    // the connection without an answer.
    if (expect && base::EqualsIgnoringAsciiCase(*expect, "100-continue") &&
        buffer.size() < bodyLength && !stream.WriteAll("HTTP/1.1 100 Continue\r\n\r\n")) {
      return;
    }
    while (buffer.size() < bodyLength) {
      if (!readMore()) return;
    }
    request.body = buffer.substr(0, bodyLength);
    buffer.erase(0, bodyLength);
    request.connection = serial;
    // Suppose a client pipelines two requests in one write. After the first body is taken, `open`
    // rises to 2 and falls back to 1 after the answer, so the next readMore does not begin the
    // second request again.
    if (!buffer.empty()) {
      // The next request's first bytes came with this one's, before this
      // answer: it is outstanding from now on.
      RequestBegan(Clock::now());
      ++open;
    }

    const std::optional<std::string> connectionHeader = request.Header("Connection");
    // HTTP/1.0 closes whatever its headers say; HTTP/1.1 closes when Connection lists close in any
    // letter case.
    const bool clientCloses = request.version != "HTTP/1.1" ||
                              (connectionHeader && ListsToken(*connectionHeader, "close"));
    const bool goesOn = Answer(stream, request, clientCloses);  // counts the request out
    --open;
    if (!goesOn) return;
  }
}

void FakeService::Impl::RequestBegan(Clock::time_point at) {
  std::lock_guard lock(mutex);
  // Only the step from 0 to 1 outstanding can end an idle spell and record a gap.
  if (outstanding++ == 0 && idleSince) {
    // Arrival times are the kernel's stamps, while a request is counted out
    // as the fake gets to it: a request that arrived before the one before
    // was counted out found the fake busy, a gap of nothing.
    if (*idleSince >= clearedAt) {
      // For example, idle since 10 ms and the next arrival stamped at 13 ms give a gap of 3000 us,
      // with requestsBefore set to the number of requests begun so far.
      const Clock::duration gap = std::max(at - *idleSince, Clock::duration::zero());
      counts.idleGaps.push_back(
          {.us = std::chrono::duration_cast<std::chrono::microseconds>(gap).count(),
           .requestsBefore = begun});
    }
    // Reset even when no gap is recorded because the idle spell began before the clearing.
    idleSince.reset();
  }
  ++begun;
}

void FakeService::Impl::RequestOver(Clock::time_point at) {
  std::lock_guard lock(mutex);
  // Every RequestBegan must be matched by exactly one call here, or idle spells are missed or
  // start too early.
  if (--outstanding == 0) idleSince = at;
}

// Records the request and runs the handler.
Reply FakeService::Impl::Take(const Request& request) {
  // The handler is copied under the lock and run outside it. A handler can then call SetHandler or
  // FailPass without deadlock, and a slow handler does not hold up other connections.
  Handler current;
  {
    std::lock_guard lock(mutex);
    ++counts.requests;
    if (options.recordRequests) records.push_back(request);
    current = handler;
  }
  try {
    return current(request);
  } catch (const std::exception& e) {
    return ErrorReply(500, "Internal Server Error", std::string("handler threw: ") + e.what());
  }
}

// Records the request, runs the handler and sends its reply in one write,
// counting the request out as that write starts. Returns whether the
// connection stays open for the next request.
bool FakeService::Impl::Answer(TlsStream& stream, const Request& request, bool clientCloses) {
  const Reply reply = Take(request);

  // The wait ends early once Stop sets `stopping`; the request is then counted over and the
  // connection dropped without an answer.
  if (reply.delay.count() > 0) {
    std::unique_lock lock(mutex);
    if (stopped.wait_for(lock, reply.delay, [this] { return stopping; })) {
      lock.unlock();
      RequestOver(Clock::now());
      return false;
    }
  }

  const bool cut = reply.fault == Reply::Fault::kCutBody;
  const bool closes = reply.closeAfter || clientCloses;
  const bool endless = reply.fault == Reply::Fault::kEndlessBody;
  // For a 20-byte body the head announces 20 with no fault, 120 for kCutBody and 2^50 for
  // kEndlessBody.
  const std::string head =
      Head(reply, endless ? kEndlessBodyBytes : reply.body.size() + (cut ? kCutBodyShortfall : 0),
           closes);
  std::string bytes;
  bool goesOn = false;
  switch (reply.fault) {
    // Nothing is written, and goesOn stays false, so the connection closes with the request
    // unanswered.
    case Reply::Fault::kDropBeforeReply:
      break;
    case Reply::Fault::kDropMidHeaders:
      bytes = head.substr(0, head.size() / 2);
      break;
    case Reply::Fault::kResetMidBody:
      bytes = head + reply.body.substr(0, reply.body.size() / 2);
      break;
    case Reply::Fault::kNone:
    case Reply::Fault::kCutBody:
      bytes = head + reply.body;
      // A cut body leaves the client waiting for bytes that never come, so the connection is not
      // reused.
      goesOn = !cut && !closes;
      break;
    case Reply::Fault::kEndlessBody: {
      // Counted over before the first write, since the writes below end only on failure.
      RequestOver(Clock::now());
      // A write fails once the client has gone or Stop() shut the socket.
      std::string block;
      while (block.size() < std::size_t{64} * 1024) block += reply.body;
      if (!stream.WriteAll(head)) return false;
      while (stream.WriteAll(block)) {
      }
      return false;
    }
  }
  RequestOver(Clock::now());
  // A failed write returns false even for an answer that would otherwise keep the connection open.
  return stream.WriteAll(bytes) && goesOn;
}

void FakeService::Impl::Stop() {
  {
    std::lock_guard lock(mutex);
    // Set first, so that a delayed answer or an acceptor in the middle of an accept sees it once
    // woken.
    stopping = true;
  }
  stopped.notify_all();
  close(wakeWrite);  // wakes the acceptor
  // Joining the acceptor first means no connection can be added while the threads are collected
  // below.
  acceptor.join();

  // Wake every connection thread out of its reads and writes.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex);
    for (auto& [serial, connection] : connections) {
      // shutdown makes the thread's pending reads and writes return with end of file or an error;
      // an fd of -1 means the thread already closed it.
      if (connection.fd >= 0) shutdown(connection.fd, SHUT_RDWR);
      threads.push_back(std::move(connection.thread));
    }
  }
  // Joined outside the lock, since each thread takes the lock at its end.
  for (std::thread& thread : threads) thread.join();
  connections.clear();
  close(wakeRead);
  close(listenFd);
  // Removes the CA file that the constructor wrote.
  std::remove(caFile.c_str());
}

FakeService::FakeService() : FakeService(Options()) {}

FakeService::FakeService(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // The ALPN callback reads this through a pointer, so it is set before the context is made.
  impl_->offerHttp2 = impl_->options.protocols == Protocols::kHttp2AndHttp11;
  std::variant<TlsIdentity, std::string> identity = TlsIdentity();
  if (impl_->options.identity) {
    identity = *impl_->options.identity;
  } else {
    identity = MakeTlsIdentity();
  }
  // Any failure to get an identity, reported as a string, ends the process.
  if (const auto* why = std::get_if<std::string>(&identity)) Die(*why);
  impl_->context = MakeServerContext(std::get<TlsIdentity>(identity), &impl_->offerHttp2);
  impl_->caFile = WriteTemporaryPem(std::get<TlsIdentity>(identity).caCertificate);
  // The default handler captures this FakeService; the destructor stops every thread before any
  // member goes away.
  impl_->handler = [this](const Request& request) { return ServeLikeTheService(request); };
  // Listening starts before the acceptor, so port() and baseUrl() are valid once the constructor
  // returns.
  impl_->Listen();
  impl_->acceptor = std::thread(&Impl::AcceptLoop, impl_.get());
}

// Stop joins every thread, so none outlives impl_.
FakeService::~FakeService() { impl_->Stop(); }

void FakeService::SetHandler(Handler handler) {
  std::lock_guard lock(impl_->mutex);
  impl_->handler = std::move(handler);
}

// A later call for the same id replaces the earlier failure.
void FakeService::FailPass(const std::string& id, int status, std::string reason,
                           std::string message) {
  std::lock_guard lock(impl_->mutex);
  impl_->failures[id] = Impl::Failure{status, std::move(reason), std::move(message)};
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::baseUrl() const {
  // Ends with '/', the path that request targets are joined to.
  return "https://127.0.0.1:" + std::to_string(impl_->port) + "/";
}

std::string FakeService::caFile() const { return impl_->caFile; }

std::vector<Request> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->records;
}

int FakeService::requestsReceived() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts.requests;
}

int FakeService::connectionsAccepted() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts.connections;
}

Counters FakeService::counters() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->counts;
}

std::map<int, std::string> FakeService::connectionProtocols() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->protocols;
}

// The per-connection protocols and the connection serials are not reset, and idle spells that
// began before now no longer yield gaps.
void FakeService::ClearRecords() {
  std::lock_guard lock(impl_->mutex);
  impl_->records.clear();
  impl_->counts = Counters();
  impl_->clearedAt = Clock::now();
  impl_->begun = 0;
}

std::optional<std::string> FakeService::CheckToken(const Request& request) const {
  // Exactly one Authorization header is required.
  const int count = request.HeaderCount("Authorization");
  if (count == 0) return "no Authorization header";
  if (count > 1) return "more than one Authorization header";
  const std::string& base = impl_->options.signedBaseUrl;
  const std::string url = base.empty()
                              ? "https://127.0.0.1:" + std::to_string(impl_->port) + request.target
                              : base + request.target.substr(1);
  const TokenExpectation expected{
      .apiKey = impl_->options.apiKey,
      .apiSecret = impl_->options.apiSecret,
      .method = request.method,
      .url = url,
      .body = request.body,
      .now = static_cast<std::int64_t>(std::time(nullptr)),
      .maxAge = impl_->options.maxTokenAge ? impl_->options.maxTokenAge->count() : -1,
  };
  // The header is known to be present, since the count is one.
  return CheckAuthorization(*request.Header("Authorization"), expected);
}

Reply FakeService::ServeLikeTheService(const Request& request) {
  if (std::optional<std::string> why =
          impl_->options.checkTokens ? CheckToken(request) : std::nullopt) {
    return ErrorReply(401, "Unauthorized", *why);
  }
  const std::string_view target = request.target;
  // Routing ignores the query string, while CheckToken uses the full target.
  const std::string_view path = target.substr(0, target.find('?'));

  if (request.method == "PUT" && path == kBatchPath) {
    const Json updates = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (updates.is_discarded() || !updates.is_array()) {
      return ErrorReply(400, "Bad Request", "body is not a JSON array of updates");
    }
    Json ids = Json::array();
    // Every element must be an object; one without "id" is skipped and left out of the reply.
    for (const Json& update : updates) {
      if (!update.is_object()) return ErrorReply(400, "Bad Request", "an update is not an object");
      const auto id = update.find("id");
      if (id == update.end()) continue;
      if (!id->is_string()) return ErrorReply(400, "Bad Request", "an update's id is not a string");
      ids.push_back(*id);
    }
    {
      std::lock_guard lock(impl_->mutex);
      for (const Json& id : ids) {
        // Any id with a stored failure fails the whole batch with 500; the status stored by
        // FailPass is not used here.
        if (impl_->failures.contains(id.get<std::string>())) {
          return ErrorReply(500, "Internal Server Error", "batch failed");
        }
      }
    }
    // Success echoes the ids in request order, so [{"id":"a"},{}] is answered with ["a"].
    return Reply::Json(200, "OK", ids.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // The path needs exactly one non-empty segment after the prefix. The slash check runs on the
  // encoded path, so "/v3/passes/a%2Fb" passes and names the id "a/b".
  if (request.method == "PUT" && path.starts_with(kSinglePathPrefix) &&
      path.size() > kSinglePathPrefix.size() &&
      path.find('/', kSinglePathPrefix.size()) == std::string_view::npos) {
    const std::optional<std::string> id = PercentDecoded(path.substr(kSinglePathPrefix.size()));
    if (!id) return ErrorReply(400, "Bad Request", "malformed percent-encoding in the pass id");
    const Json update = Json::parse(request.body, nullptr, /*allow_exceptions=*/false);
    if (update.is_discarded() || !update.is_object()) {
      return ErrorReply(400, "Bad Request", "body is not a JSON object");
    }
    // The field must be present and equal to JSON true.
    if (const auto flag = update.find("isInvalid"); flag == update.end() || *flag != true) {
      return ErrorReply(400, "Bad Request", "isInvalid is not true");
    }
    // Compared with the decoded id from the path, so the body must carry "a/b" for
    // "/v3/passes/a%2Fb".
    if (const auto bodyId = update.find("id"); bodyId == update.end() || *bodyId != *id) {
      return ErrorReply(400, "Bad Request", "the body's id is not the id in the path");
    }
    {
      std::lock_guard lock(impl_->mutex);
      // A stored failure answers with the exact status, reason and message given to FailPass.
      if (const auto failure = impl_->failures.find(*id); failure != impl_->failures.end()) {
        return ErrorReply(failure->second.status, failure->second.reason, failure->second.message);
      }
    }
    return Reply::Json(200, "OK",
                       Json{{"id", *id}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  }

  // Any other method or path ends here, including a GET on a known path.
  return ErrorReply(404, "Not Found", "Not found");
}

}  // namespace fake
