// A request's easy handle: the options every request shares and its own, the
// callbacks that read the answer as it comes, the hook-up of every new TLS
// connection to the shared trusted roots, and the outcome its caller is given.
#include "velrin/transfer.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include "base/os.h"
#include "base/text.h"
#include "velrin/service_reach.h"
#include "velrin/trust_store.h"

namespace velrin::internal {
namespace {

constexpr long kMaxRedirects = 10;
constexpr long kTransferBufferBytes = 16L * 1024;
constexpr char kUserAgent[] = VELRIN_USER_AGENT;  // "tarnwell/<project version>", set by CMake

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

// A status line: "HTTP/1.1 404 Not Found" or, over HTTP/2, "HTTP/2 404".
void StartResponse(Transfer* t, std::string_view line) {
  // Cleared, not replaced: the room made before the request was sent stays.
  Response& r = t->response;
  r.StatusCode = 0;
  r.Status.clear();
  r.Headers.clear();
  r.Body.clear();
  r.BodyError.reset();
  r.BodyTooLarge = false;
  t->headComplete = false;
  t->sawLocation = false;
  const std::size_t blank = line.find(' ');
  std::string_view rest = blank == std::string_view::npos ? "" : line.substr(blank + 1);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  int code = 0;
  for (std::size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
    code = code * 10 + (rest[i] - '0');
  }
  r.StatusCode = code;
  const std::string_view proto = line.substr(0, blank);
  t->protocols->Note(t->origin, proto == "HTTP/1.1" || proto == "HTTP/1.0"
                                    ? Protocol::kHttp1
                                    : Protocol::kMultiplexed);
  if (proto == "HTTP/2" || proto == "HTTP/3") {
    // These protocols carry no reason phrase: use the standard one.
    r.Status.append(std::to_string(code)).append(" ").append(StatusText(code));
  } else {
    r.Status.append(rest);
  }
}

// When any transfer last heard from its server, for LastHeard().
std::atomic<std::chrono::steady_clock::rep> gLastHeard{0};

void Heard(Transfer* t) {
  t->lastHeard = std::chrono::steady_clock::now();
  gLastHeard.store(t->lastHeard.time_since_epoch().count(), std::memory_order_relaxed);
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept try {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  Heard(t);
  const std::string_view line = TrimLineEnd({data, n});
  if (line.starts_with("HTTP/")) {
    StartResponse(t, line);
  } else if (line.empty()) {
    // End of a head. Heads of 1xx answers are followed by the real one.
    if (t->response.StatusCode >= 200) t->headComplete = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) {
      value.remove_prefix(1);
    }
    const std::string_view name = line.substr(0, colon);
    if (base::EqualsIgnoringAsciiCase(name, "location")) t->sawLocation = true;
    try {
      t->response.Headers.emplace_back(std::string(name), std::string(value));
    } catch (const std::bad_alloc&) {
      // A header the outcome does not depend on; the answer itself must not
      // be lost for want of room to keep it.
    }
  }
  return n;
} catch (const std::bad_alloc&) {
  return 0;  // libcurl ends the transfer with a write error
}

// Keeps the body as it comes, up to kMaxReplyBodyBytes: beyond that the
// transfer ends at once (a write error) and what was read is let go.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) noexcept try {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  Heard(t);
  std::string& body = t->response.Body;
  if (n > kMaxReplyBodyBytes - body.size()) {
    t->bodyTooLarge = true;
    std::string().swap(body);
    return 0;
  }
  if (body.size() + n > body.capacity()) {
    // Grown by doubling as usual, but never past the bound: a string asked
    // for less than twice its room would take twice all the same.
    const std::size_t room =
        std::min(kMaxReplyBodyBytes, std::max(body.size() + n, 2 * body.capacity()));
    std::string bigger;
    bigger.reserve(room);
    bigger.append(body);
    body.swap(bigger);
  }
  body.append(data, n);
  return n;
} catch (const std::bad_alloc&) {
  return 0;
}

// A connection that dies without a word is found within about a minute (see
// DeadConnectionLimits): keepalive probes while it waits for an answer, and
// a limit on how long sent bytes may go unacknowledged, which keepalive does
// not cover. Set here rather than through libcurl's keepalive options, which
// libcurl 7.88 lacks in part (the count of probes).
void WatchForDeath(curl_socket_t fd, const DeadConnectionLimits& limits) {
  base::os::WatchForDeadPath(fd,
                             {limits.idle, limits.interval, limits.probes, limits.unacknowledged});
}

// Opens the socket of a new connection, noting why it could not be opened,
// so that running out of descriptors is reported as such.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd =
      base::os::OpenSocket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) {
    t->socketError = errno;
  } else if (address->socktype == SOCK_STREAM &&
             (address->family == AF_INET || address->family == AF_INET6)) {
    WatchForDeath(fd, t->reach->deadConnection);
  }
  return fd;
}

// What the SSL_CTX of a connection (libcurl makes one for each) carries,
// freed with it: the connection's origin, where its protocol is noted (the
// client's memory, which outlives every connection) and when its handshake
// began.
struct TlsConnection {
  std::string origin;
  ProtocolMemory* protocols = nullptr;
  std::shared_ptr<HandshakeStart> start;
};

void FreeTlsConnection(void*, void* connection, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<TlsConnection*>(connection);
}

int TlsConnectionIndex() {
  static const int index =
      SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeTlsConnection);
  return index;
}

// Notes when a handshake begins (the ClientHello goes out as soon as the
// TCP connection is made), and the protocol the server chose (ALPN) as soon
// as it is done.
void OnTlsInfo(const SSL* ssl, int where, int) {
  auto* connection =
      static_cast<TlsConnection*>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), TlsConnectionIndex()));
  if (connection == nullptr) return;
  // Only the first: TLS 1.3 reports messages after the handshake alike.
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !connection->start->at) {
    connection->start->at = std::chrono::steady_clock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) == 0) return;
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  const bool h2 = length == 2 && chosen[0] == 'h' && chosen[1] == '2';
  connection->protocols->Note(connection->origin, h2 ? Protocol::kMultiplexed : Protocol::kHttp1);
}

// The verify callback libcurl gave the context, if any: called first.
std::atomic<SSL_verify_cb> gLibcurlVerify{nullptr};

// Host names are matched against a certificate's subjectAltName alone, as
// current TLS clients do. libcurl compares the name with the subject's CN
// when the certificate has no DNS or IP entry in subjectAltName; such a
// server certificate is refused here, in the handshake, before libcurl
// looks (its check of the name against the entries follows as always).
int RequireSubjectAltName(int preverified, X509_STORE_CTX* store) {
  if (const SSL_verify_cb theirs = gLibcurlVerify.load(std::memory_order_relaxed)) {
    preverified = theirs(preverified, store);
  }
  if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0) return preverified;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
      X509_STORE_CTX_get_current_cert(store), NID_subject_alt_name, nullptr, nullptr));
  bool named = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const int type = sk_GENERAL_NAME_value(names, i)->type;
    named = named || type == GEN_DNS || type == GEN_IPADD;
  }
  GENERAL_NAMES_free(names);
  if (named) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  return 0;
}

// A new TLS connection gets the process's one store of trusted roots instead
// of parsing the bundle again, tells when its handshake begins, and tells its
// protocol once it is open.
CURLcode OnSslContext(CURL*, void* sslContext, void* user) noexcept try {
  auto* t = static_cast<Transfer*>(user);
  const SystemRoots& roots = DefaultRoots();
  errno = 0;
  if (!ShareTrustStore(sslContext, t->reach->caFile, roots.file, roots.path)) {
    t->trustFailed = true;
    // The bundle could not even be opened for want of descriptors: say so.
    if (errno == EMFILE || errno == ENFILE) t->socketError = errno;
    return CURLE_SSL_CACERT_BADFILE;
  }
  auto* ctx = static_cast<SSL_CTX*>(sslContext);
  if (const SSL_verify_cb theirs = SSL_CTX_get_verify_callback(ctx);
      theirs != nullptr && theirs != RequireSubjectAltName) {
    gLibcurlVerify.store(theirs, std::memory_order_relaxed);
  }
  SSL_CTX_set_verify(ctx, SSL_CTX_get_verify_mode(ctx), RequireSubjectAltName);
  // Without it the first answer tells the protocol, a little later, and only
  // libcurl's limit on connecting (30 s) bounds the handshake.
  std::unique_ptr<TlsConnection> connection;
  try {
    connection = std::make_unique<TlsConnection>();
    connection->origin = t->origin;
    connection->protocols = t->protocols;
    connection->start = std::make_shared<HandshakeStart>();
  } catch (const std::bad_alloc&) {
    connection.reset();
  }
  if (connection != nullptr && TlsConnectionIndex() >= 0 &&
      SSL_CTX_set_ex_data(ctx, TlsConnectionIndex(), connection.get())) {
    // Through an HTTPS proxy, the proxy's handshake comes first.
    if (t->handshake == nullptr) t->handshake = connection->start;
    TlsConnection* const owned = connection.release();  // the context's now
    static_cast<void>(owned);
    SSL_CTX_set_info_callback(ctx, OnTlsInfo);
  }
  return CURLE_OK;
} catch (const std::bad_alloc&) {
  return CURLE_OUT_OF_MEMORY;  // the connection is not made
}

bool IsFollowedRedirect(const Response& r, bool sawLocation) {
  switch (r.StatusCode) {
    case 301:
    case 302:
    case 303:
    case 307:
    case 308:
      return sawLocation;
    default:
      return false;
  }
}

// Sets options of an easy handle one after another and remembers whether
// any failed: a string option is copied, which can fail for want of memory.
class Options {
 public:
  explicit Options(CURL* easy) : easy_(easy) {}
  template <typename Value>
  void operator()(CURLoption option, Value value) {
    if (curl_easy_setopt(easy_, option, value) != CURLE_OK) ok_ = false;
  }
  bool ok() const { return ok_; }

 private:
  CURL* easy_;
  bool ok_ = true;
};

// The options every request shares, set once on a new easy handle: handles
// are kept for the next request with them in place.
bool SetSharedOptions(CURL* e, std::chrono::milliseconds connectTimeout) {
  Options set(e);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connectTimeout.count()));
  // Keepalive is set on each socket as it opens (WatchForDeath).
  // Each new connection looks the name up again: a service that moved is
  // found at its new address, and an address that failed is not tried again
  // from a cache. Connections are kept and reused, so look-ups stay few.
  set(CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  // Bodies and answers are a few kilobytes: the smallest buffers serve them.
  set(CURLOPT_UPLOAD_BUFFERSIZE, kTransferBufferBytes);
  set(CURLOPT_BUFFERSIZE, kTransferBufferBytes);
  // A proxy's answer to CONNECT is the proxy's, not the service's: it never
  // reaches the status and header handling. A refused or failed tunnel is a
  // failure before any answer (see Outcome).
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_FOLLOWLOCATION, 1L);
  set(CURLOPT_MAXREDIRS, kMaxRedirects);
  // The token must never travel in the clear, not even after a redirect.
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_SSLVERSION, long{CURL_SSLVERSION_TLSv1_2});
  if (Http2Sound()) {
    // CURLOPT_PIPEWAIT is set as the transfer is added (Client::Add).
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_2TLS});
  } else {
    set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
  }
  set(CURLOPT_OPENSOCKETFUNCTION, OnOpenSocket);
  // libcurl loads no roots of its own: OnSslContext gives every connection
  // the shared store. Peer and host name are verified as always.
  set(CURLOPT_CAINFO, nullptr);
  set(CURLOPT_CAPATH, nullptr);
  set(CURLOPT_SSL_CTX_FUNCTION, OnSslContext);
  // libcurl from 7.87 can keep a CA store across connections; 7.88 (Debian
  // 12's) puts the store it kept in place of the one OnSslContext gives, so
  // that a connection to a server of another trust bundle fails to verify.
  // Without that cache every connection uses the store it is given. Older
  // libcurl has no such option, hence no check.
  curl_easy_setopt(e, CURLOPT_CA_CACHE_TIMEOUT, 0L);
  return set.ok();
}

}  // namespace

// libcurl before 8.10 sends RST_STREAM for an answer whose END_STREAM comes
// in a frame after its last body byte (many origins and CDNs send it in an
// empty DATA frame of its own); servers that limit the rate of resets then
// close the connection, and the requests in flight on it fail. Such a libcurl
// keeps to HTTP/1.1, with one connection per request in flight.
constexpr unsigned kFirstSoundHttp2Version = 0x080a00;  // 8.10.0

bool Http2IsSound(unsigned libcurlVersion, bool hasHttp2) {
  return hasHttp2 && libcurlVersion >= kFirstSoundHttp2Version;
}

bool Http2Sound() {
  static const bool sound = [] {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    return Http2IsSound(curl->version_num, (curl->features & CURL_VERSION_HTTP2) != 0);
  }();
  return sound;
}

// "https://host:port/path" -> "https://host:port"
std::string_view OriginOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

// "PUT" -> "Put": how a failed request names its method.
std::string TitleCase(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = i == 0 ? base::AsciiUpper(out[i]) : base::AsciiLower(out[i]);
  return out;
}

EasyHandle NewEasy(std::chrono::milliseconds connectTimeout) {
  EasyHandle easy(curl_easy_init());  // null when memory is short
  if (easy != nullptr && !SetSharedOptions(easy.get(), connectTimeout)) easy.reset();
  return easy;
}

// The options of one request, on a handle with the shared ones in place.
bool Prepare(Transfer* t, const Reach& reach) {
  Options set(t->easy.get());
  set(CURLOPT_URL, std::string(t->url).c_str());
  set(CURLOPT_CUSTOMREQUEST, t->method.c_str());
  // The body always goes out whole with its length, never chunked.
  set(CURLOPT_POSTFIELDS, t->requestBody.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->requestBody.size()));
  set(CURLOPT_HTTPHEADER, t->requestHeaders.get());
  set(CURLOPT_HEADERDATA, t);
  set(CURLOPT_WRITEDATA, t);
  set(CURLOPT_ERRORBUFFER, t->errorBuffer);
  set(CURLOPT_OPENSOCKETDATA, t);
  set(CURLOPT_SSL_CTX_DATA, t);
  t->reach = &reach;
  return set.ok();
}

// Unhooks a handle from the request that used it, which is about to go; the
// shared options stay.
void Unhook(CURL* e) {
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, nullptr);
  curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, nullptr);
  curl_easy_setopt(e, CURLOPT_PRIVATE, nullptr);
}

// What a finished transfer gives its caller.
HttpResult Outcome(Transfer& t) {
  if (t.result == CURLE_OK) return {std::move(t.response), std::nullopt};
  if (t.bodyTooLarge) {
    t.response.BodyTooLarge = true;
    t.response.BodyError =
        MakeError("reply body larger than " + std::to_string(kMaxReplyBodyBytes >> 20) + " MiB");
    return {std::move(t.response), std::nullopt};
  }
  std::string cause = t.errorBuffer[0] != '\0' ? std::string(t.errorBuffer)
                                               : std::string(curl_easy_strerror(t.result));
  if (t.trustFailed) {
    const std::string& bundle = t.reach->caFile.empty() ? DefaultRoots().file : t.reach->caFile;
    cause = "error setting certificate file: " + bundle;
  }
  if (t.socketError == EMFILE || t.socketError == ENFILE) {
    cause += " (" + std::string(std::strerror(t.socketError)) +
             ": the limit on open files leaves no room for another connection)";
  }
  // A proxy that refused the tunnel gave no answer of the service; libcurl
  // names its status, and should it not, this does.
  long connectCode = t.connectCode;
  if (connectCode == 0) curl_easy_getinfo(t.easy.get(), CURLINFO_HTTP_CONNECTCODE, &connectCode);
  const bool tunnelRefused = connectCode != 0 && (connectCode < 200 || connectCode >= 300);
  if (tunnelRefused && cause.find(std::to_string(connectCode)) == std::string::npos) {
    cause += " (the proxy answered CONNECT with " + std::to_string(connectCode) + ")";
  }
  // A failure after a whole head arrived happened while the body was read:
  // that is an answer whose body is cut short, unless the head was a
  // redirect that was being followed.
  if (t.headComplete && !tunnelRefused && !IsFollowedRedirect(t.response, t.sawLocation)) {
    t.response.BodyError = MakeError(cause);
    return {std::move(t.response), std::nullopt};
  }
  Error error = MakeError(TitleCase(t.method) + " " + std::string(t.url) + ": " + std::move(cause));
  if (t.result == CURLE_OUT_OF_MEMORY) {
    error.kind = Error::Kind::kOutOfMemory;
  } else if (connectCode == 407) {
    error.kind = Error::Kind::kProxyRefused;
  } else {
    error.kind = Error::Kind::kNoAnswer;
  }
  return {std::nullopt, std::move(error)};
}

// The process-wide client. It is never destroyed: threads that are not waited
// for at exit may still be using it.
}  // namespace velrin::internal

namespace velrin {

std::chrono::steady_clock::time_point LastHeard() {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(internal::gLastHeard.load(std::memory_order_relaxed)));
}

}  // namespace velrin
