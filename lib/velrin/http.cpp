// The HTTP client: one libcurl multi handle driven by one I/O thread.
//
// A calling thread prepares its own easy handle and hands it to the I/O
// thread, which calls the transfer's callback when it is done; a caller that
// waits does so on a callback of its own. The I/O thread also runs the tasks
// and timers of io_thread.h between rounds of libcurl. The multi handle owns
// the connection cache, so connections are kept alive across calls and
// threads, HTTP/1.1 connections are capped at kMaxConnections, and HTTP/2
// transfers wait for (CURLOPT_PIPEWAIT) and share one multiplexed connection.
#include "velrin/http.h"

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "velrin/call_out.h"
#include "velrin/io_thread.h"
#include "velrin/service_endpoint.h"
#include "velrin/text.h"
#include "velrin/trust_store.h"
#include "velrin/waiter.h"

namespace velrin {
namespace {

using internal::CallOut;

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

// One request on its way through the I/O thread. Until it is handed over,
// the calling thread alone touches it; from then on, the I/O thread alone
// does (the libcurl callbacks run there), and destroys it when it is done.
struct Transfer {
  CURL* easy = nullptr;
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
  int socketError = 0;                  // errno of a socket that could not be opened
  const std::string* caFile = nullptr;  // the endpoint's bundle, "" for the system's
  bool trustFailed = false;             // the bundle could not be read
  bool probe = false;                   // sent while its server's protocol was unknown
  // For the limit on the TLS handshake: the handshake of the connection it
  // opened, if any, and whether its request has gone out on a connection
  // ready for it (no handshake left to wait for).
  std::shared_ptr<HandshakeStart> handshake;
  bool connectionReady = false;

  HttpDone done;
};

constexpr long kMaxConnections = 10;  // one per batch in flight
constexpr long kConnectTimeoutMs = 30'000;
constexpr long kMaxRedirects = 10;
constexpr long kTransferBufferBytes = 16L * 1024;
// An answer of the service: a status line, a dozen headers, a body of a few
// hundred bytes (a batch's ids, a pass); a longer one grows the buffer as it comes.
constexpr std::size_t kReservedStatusBytes = 64;
constexpr std::size_t kReservedHeaders = 16;
constexpr std::size_t kReservedBodyBytes = 1024;
constexpr char kUserAgent[] = VELRIN_USER_AGENT;  // "tarnwell/<project version>", set by CMake

// Set on the I/O thread alone.
thread_local bool tOnIoThread = false;

// libcurl before 8.10 sends RST_STREAM for an answer whose END_STREAM comes
// in a frame after its last body byte (many origins and CDNs send it in an
// empty DATA frame of its own); servers that limit the rate of resets then
// close the connection, and the requests in flight on it fail. Such a libcurl
// keeps to HTTP/1.1, with one connection per request in flight.
constexpr unsigned kFirstSoundHttp2Version = 0x080a00;  // 8.10.0

bool Http2Sound() {
  static const bool sound = [] {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    return internal::Http2IsSound(curl->version_num, (curl->features & CURL_VERSION_HTTP2) != 0);
  }();
  return sound;
}

// The system's roots: the bundle and the hashed directory that SSL_CERT_FILE
// and SSL_CERT_DIR name, as OpenSSL's own default paths and the platform's
// other TLS clients take them (each setting in place of its own counterpart
// only: an operator may add a bundle with a proxy's CA and keep the system's
// directory); otherwise those this libcurl was built to find. Read once, as
// the roots themselves are.
struct SystemRoots {
  std::string file;
  std::string path;
};

const SystemRoots& DefaultRoots() {
  static const SystemRoots roots = [] {
    SystemRoots found;
    const char* const file = std::getenv("SSL_CERT_FILE");
    const char* const path = std::getenv("SSL_CERT_DIR");
    const bool fileSet = file != nullptr && *file != '\0';
    const bool pathSet = path != nullptr && *path != '\0';
    if (fileSet) found.file = file;
    if (pathSet) found.path = path;
    if (fileSet && pathSet) return found;
    if (CURL* easy = curl_easy_init()) {
      char* value = nullptr;
      if (!fileSet && curl_easy_getinfo(easy, CURLINFO_CAINFO, &value) == CURLE_OK &&
          value != nullptr) {
        found.file = value;
      }
      value = nullptr;
      if (!pathSet && curl_easy_getinfo(easy, CURLINFO_CAPATH, &value) == CURLE_OK &&
          value != nullptr) {
        found.path = value;
      }
      curl_easy_cleanup(easy);
    }
    return found;
  }();
  return roots;
}

// What a server was last seen to speak. A server that speaks HTTP/2 gets
// every request on one connection: new requests wait for the connection being
// opened (CURLOPT_PIPEWAIT) instead of opening their own. A server that speaks
// HTTP/1.1 gets one connection per request in flight, opened at once. To a
// server not yet known, one request goes first and the others wait until its
// TLS handshake (or answer) tells: libcurl would otherwise hold them back
// until that request is done, and then send them one after another.
enum class Protocol { kUnknown, kHttp1, kMultiplexed };

// Set on the I/O thread when a server's protocol became known or changed.
thread_local bool tProtocolLearned = false;

std::mutex gProtocolsMu;
std::map<std::string, Protocol, std::less<>>* gProtocols = nullptr;  // guarded by gProtocolsMu

void NoteProtocol(std::string_view origin, Protocol protocol) {
  std::lock_guard lock(gProtocolsMu);
  try {
    if (gProtocols == nullptr) gProtocols = new std::map<std::string, Protocol, std::less<>>();
    // Every answer tells; the map changes only when a server is new or changed.
    const auto it = gProtocols->find(origin);
    if (it == gProtocols->end()) {
      gProtocols->emplace(std::string(origin), protocol);
    } else if (it->second != protocol) {
      it->second = protocol;
    } else {
      return;
    }
    tProtocolLearned = true;
  } catch (const std::bad_alloc&) {
    // Not knowing only costs the first requests some parallelism.
  }
}

Protocol SeenProtocol(std::string_view origin) {
  std::lock_guard lock(gProtocolsMu);
  if (gProtocols == nullptr) return Protocol::kUnknown;
  const auto it = gProtocols->find(origin);
  return it == gProtocols->end() ? Protocol::kUnknown : it->second;
}

// "https://host:port/path" -> "https://host:port"
std::string_view OriginOf(std::string_view url) {
  const std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return url;
  return url.substr(0, url.find('/', scheme + 3));
}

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
  NoteProtocol(t->origin, proto == "HTTP/1.1" || proto == "HTTP/1.0" ? Protocol::kHttp1
                                                                     : Protocol::kMultiplexed);
  if (proto == "HTTP/2" || proto == "HTTP/3") {
    // These protocols carry no reason phrase: use the standard one.
    r.Status.append(std::to_string(code)).append(" ").append(StatusText(code));
  } else {
    r.Status.append(rest);
  }
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) noexcept try {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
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
    if (EqualsIgnoringAsciiCase(name, "location")) t->sawLocation = true;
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

// Opens the socket of a new connection, noting why it could not be opened,
// so that running out of descriptors is reported as such.
curl_socket_t OnOpenSocket(void* user, curlsocktype, curl_sockaddr* address) noexcept {
  auto* t = static_cast<Transfer*>(user);
  const curl_socket_t fd =
      ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  if (fd == CURL_SOCKET_BAD) t->socketError = errno;
  return fd;
}

// What the SSL_CTX of a connection (libcurl makes one for each) carries,
// freed with it: the connection's origin and when its handshake began.
struct TlsConnection {
  std::string origin;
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
  NoteProtocol(connection->origin, h2 ? Protocol::kMultiplexed : Protocol::kHttp1);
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
  if (!internal::ShareTrustStore(sslContext, *t->caFile, roots.file, roots.path)) {
    t->trustFailed = true;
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

// How many connections fit under the limit on open files: every connection
// takes a descriptor, and the run needs a few more of its own (the input,
// result.csv, libcurl's wake-up pair, a name lookup's).
long ConnectionsWithinFileLimit() {
  constexpr long kKeptForTheRun = 8;
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == RLIM_INFINITY) {
    return kMaxConnections;
  }
  const long limit = static_cast<long>(std::min<rlim_t>(files.rlim_cur, 1 << 20));
  return std::clamp(limit - kKeptForTheRun, 1L, kMaxConnections);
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

// "PUT" -> "Put": how a failed request names its method.
std::string TitleCase(std::string_view method) {
  std::string out(method);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = i == 0 ? AsciiUpper(out[i]) : AsciiLower(out[i]);
  return out;
}

// One pass over the bytes (a token runs to some 400): find_first_of would
// search the three for each.
bool HasLineBreakOrNul(std::string_view s) {
  return std::any_of(s.begin(), s.end(),
                     [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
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
bool SetSharedOptions(CURL* e) {
  Options set(e);
  set(CURLOPT_HEADERFUNCTION, OnHeader);
  set(CURLOPT_WRITEFUNCTION, OnBody);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_USERAGENT, kUserAgent);
  set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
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

// The options of one request, on a handle with the shared ones in place.
bool Prepare(Transfer* t, std::string_view method, const std::string& url) {
  Options set(t->easy);
  set(CURLOPT_URL, url.c_str());
  set(CURLOPT_CUSTOMREQUEST, std::string(method).c_str());
  // The body always goes out whole with its length, never chunked.
  set(CURLOPT_POSTFIELDS, t->requestBody.data());
  set(CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(t->requestBody.size()));
  set(CURLOPT_HTTPHEADER, t->requestHeaders.get());
  set(CURLOPT_HEADERDATA, t);
  set(CURLOPT_WRITEDATA, t);
  set(CURLOPT_ERRORBUFFER, t->errorBuffer);
  set(CURLOPT_OPENSOCKETDATA, t);
  set(CURLOPT_SSL_CTX_DATA, t);
  t->caFile = &internal::Endpoint().caFile;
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
    const std::string& bundle = t.caFile->empty() ? DefaultRoots().file : *t.caFile;
    cause = "error setting certificate file: " + bundle;
  }
  if (t.socketError == EMFILE || t.socketError == ENFILE) {
    cause += " (" + std::string(std::strerror(t.socketError)) +
             ": the limit on open files leaves no room for another connection)";
  }
  // A proxy that refused the tunnel gave no answer of the service; libcurl
  // names its status, and should it not, this does.
  long connectCode = 0;
  curl_easy_getinfo(t.easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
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
  return {std::nullopt,
          MakeError(TitleCase(t.method) + " " + std::string(t.url) + ": " + std::move(cause))};
}

// The process-wide client. It is never destroyed: threads that are not waited
// for at exit may still be using it.
class Client {
 public:
  // The client, started on first use; null, with *error set, when it could
  // not be started. Later calls give the same outcome.
  static Client* Get(std::string* error) {
    static std::string failure;
    static Client* const client = Start(&failure);
    if (client == nullptr) *error = failure;
    return client;
  }

  // An easy handle with the shared options set, for the caller to prepare.
  CURL* TakeEasy() {
    {
      std::lock_guard lock(mu_);
      if (!idleEasy_.empty()) {
        CURL* easy = idleEasy_.back();
        idleEasy_.pop_back();
        return easy;
      }
    }
    CURL* easy = curl_easy_init();  // null when memory is short
    // Kept for request after request, a handle must have every option.
    if (easy != nullptr && !SetSharedOptions(easy)) {
      curl_easy_cleanup(easy);
      return nullptr;
    }
    return easy;
  }

  // Hands a prepared transfer to the I/O thread, which owns it from now on.
  // On the I/O thread itself it is added at once. False, with the transfer
  // still the caller's, when memory is short.
  bool Send(Transfer* t) {
    if (tOnIoThread) {
      Add(t);
      return true;
    }
    return Post([this, t] { Add(t); });
  }

  // Queues a task for the I/O thread. From another thread, one wake-up
  // serves every task queued before the I/O thread takes the queue.
  bool Post(IoTask task) {
    try {
      if (tOnIoThread) {
        local_.push_back(std::move(task));
        return true;
      }
      bool wake;
      {
        std::lock_guard lock(mu_);
        wake = posted_.empty();
        posted_.push_back(std::move(task));
      }
      if (wake) curl_multi_wakeup(multi_);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  bool PostAfter(std::chrono::milliseconds delay, IoTask task) {
    const auto due = std::chrono::steady_clock::now() + delay;
    if (!tOnIoThread) {
      try {
        return Post(
            [this, due, task = std::move(task)]() mutable { AddTimer(due, std::move(task)); });
      } catch (const std::bad_alloc&) {
        return false;
      }
    }
    return AddTimer(due, std::move(task));
  }

 private:
  Client() = default;

  static Client* Start(std::string* error) {
    if (const CURLcode rc = curl_global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      *error = curl_easy_strerror(rc);
      return nullptr;
    }
    auto* client = new (std::nothrow) Client();
    CURLM* multi = client != nullptr ? curl_multi_init() : nullptr;
    if (multi == nullptr) {
      delete client;
      *error = "out of memory";
      return nullptr;
    }
    client->multi_ = multi;
    const long connections = ConnectionsWithinFileLimit();
    curl_multi_setopt(multi, CURLMOPT_MAX_HOST_CONNECTIONS, connections);
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, connections);
    curl_multi_setopt(multi, CURLMOPT_PIPELINING, long{CURLPIPE_MULTIPLEX});
    try {
      // Room for the usual load, so that a run short of memory still goes on.
      client->posted_.reserve(kMaxConnections);
      client->local_.reserve(kMaxConnections);
      client->timers_.reserve(kMaxConnections);
      client->running_.reserve(kMaxConnections);
      client->finished_.reserve(kMaxConnections);
      client->held_.reserve(kMaxConnections);
      client->releasing_.reserve(kMaxConnections);
      client->stalled_.reserve(kMaxConnections);
      std::thread([client] { client->Loop(); }).detach();
    } catch (const std::exception& e) {
      curl_multi_cleanup(multi);
      delete client;
      *error = std::string("could not start the I/O thread: ") + e.what();
      return nullptr;
    }
    return client;
  }

  // Keeps an easy handle, its shared options in place, for the next transfer.
  void ReturnEasy(CURL* easy) {
    Unhook(easy);
    std::lock_guard lock(mu_);
    try {
      idleEasy_.push_back(easy);
    } catch (const std::bad_alloc&) {
      curl_easy_cleanup(easy);
    }
  }

  void Loop() {
    tOnIoThread = true;
    std::vector<IoTask> tasks;
    Watchdog watchdog;
    bool active = false;  // the last poll saw a socket ready
    for (;;) {
      {
        std::lock_guard lock(mu_);
        tasks.swap(posted_);
      }
      for (IoTask& task : tasks) CallOut(task);
      tasks.clear();
      // Tasks queued by this thread itself, in the round before or just now.
      while (!local_.empty()) {
        tasks.swap(local_);
        for (IoTask& task : tasks) CallOut(task);
        tasks.clear();
      }
      auto now = std::chrono::steady_clock::now();
      RunDueTimers(now);

      int running = 0;
      added_ = false;
      if (const CURLMcode rc = curl_multi_perform(multi_, &running); rc != CURLM_OK) {
        // Out of memory, mostly: what was in flight cannot go on.
        FailAll(curl_multi_strerror(rc));
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        void* priv = nullptr;
        curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
        try {
          finished_.push_back({static_cast<Transfer*>(priv), msg->data.result});
        } catch (const std::bad_alloc&) {
          // Done without its answer rather than never done.
          Remove(static_cast<Transfer*>(priv));
          Finish(static_cast<Transfer*>(priv), CURLE_OUT_OF_MEMORY, nullptr);
        }
      }
      const bool finished = !finished_.empty();
      // Callbacks run once libcurl has said all it had to say this round;
      // what they start is added for the next.
      for (const auto& [t, result] : finished_) {
        Remove(t);
        Finish(t, result, nullptr);
      }
      finished_.clear();
      const bool learned = std::exchange(tProtocolLearned, false);
      if (std::exchange(probeEnded_, false) || learned) ReleaseHeld();
      EndStalledHandshakes(std::chrono::steady_clock::now());
      // New transfers and this thread's own tasks go ahead without waiting.
      if (added_ || !local_.empty()) continue;

      const auto before = std::chrono::steady_clock::now();
      int timeoutMs = PollTimeoutMs(before);
      if (handshakeDue_) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(*handshakeDue_ - before).count();
        timeoutMs = static_cast<int>(std::clamp<decltype(left)>(left, 0, timeoutMs));
      }
      // libcurl 8.14 can keep input it has read from a connection without
      // handling it or asking to be driven again, and no poll wakes for it:
      // while transfers are in flight, a round that read or ended something
      // is followed by another after a short wait at most.
      if (!running_.empty() && (finished || active)) timeoutMs = std::min(timeoutMs, kRecheckMs);
      int ready = 0;
      if (const CURLMcode rc = curl_multi_poll(multi_, nullptr, 0, timeoutMs, &ready);
          rc != CURLM_OK) {
        FailAll(curl_multi_strerror(rc));
        // Whatever failed, never spin: wait a little before the next round.
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      now = std::chrono::steady_clock::now();
      active = ready > 0;
      const bool waited = now - before > std::chrono::milliseconds(1);
      if (watchdog.Wedged(finished || waited || running_.empty(), now)) {
        // libcurl asks to be run again at once, round after round, and no
        // transfer moves: a state it cannot leave, such as an allocation
        // that keeps failing. Fail what is in flight rather than spin.
        FailAll("no progress (out of memory?)");
      }
    }
  }

  // Tells a loop that spins without progress from a busy one.
  class Watchdog {
   public:
    // Called once a round; true when rounds have gone on without waiting and
    // without any transfer finishing for a whole second, many to the second.
    bool Wedged(bool progressed, std::chrono::steady_clock::time_point now) {
      if (progressed || rounds_ == 0) {
        rounds_ = progressed ? 0 : 1;
        since_ = now;
        return false;
      }
      ++rounds_;
      if (now - since_ < std::chrono::seconds(1) || rounds_ < kRoundsPerSecond) return false;
      rounds_ = 0;
      return true;
    }

   private:
    static constexpr long kRoundsPerSecond = 20'000;
    long rounds_ = 0;
    std::chrono::steady_clock::time_point since_;
  };

  // A task that waits for its moment. Ordered as a min-heap on (due, seq).
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::uint64_t seq;
    IoTask task;
  };
  static bool Later(const Timer& a, const Timer& b) {
    return a.due != b.due ? a.due > b.due : a.seq > b.seq;
  }

  bool AddTimer(std::chrono::steady_clock::time_point due, IoTask task) {
    try {
      timers_.push_back({due, nextTimerSeq_++, std::move(task)});
    } catch (const std::bad_alloc&) {
      return false;
    }
    std::push_heap(timers_.begin(), timers_.end(), Later);
    return true;
  }

  void RunDueTimers(std::chrono::steady_clock::time_point now) {
    while (!timers_.empty() && timers_.front().due <= now) {
      std::pop_heap(timers_.begin(), timers_.end(), Later);
      IoTask task = std::move(timers_.back().task);
      timers_.pop_back();
      CallOut(task);
    }
  }

  static constexpr int kIdleMs = 1000;
  static constexpr int kRecheckMs = 4;

  // At most a second, and no later than the next timer, rounded up so that
  // a timer never fires early.
  int PollTimeoutMs(std::chrono::steady_clock::time_point now) const {
    if (timers_.empty()) return kIdleMs;
    const auto left = timers_.front().due - now;
    if (left <= std::chrono::steady_clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return static_cast<int>(std::min<decltype(ms)>(ms, kIdleMs));
  }

  void Add(Transfer* t) {
    if (Http2Sound()) {
      const Protocol seen = SeenProtocol(t->origin);
      if (seen == Protocol::kUnknown && ProbeRunning(t->origin)) {
        try {
          held_.push_back(t);
          return;
        } catch (const std::bad_alloc&) {
          // Sent at once instead, waiting for the connection being opened.
        }
      }
      t->probe = seen == Protocol::kUnknown;
      curl_easy_setopt(t->easy, CURLOPT_PIPEWAIT, seen == Protocol::kHttp1 ? 0L : 1L);
    }
    added_ = true;
    curl_easy_setopt(t->easy, CURLOPT_PRIVATE, t);
    if (const CURLMcode rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
      Finish(t, CURLE_FAILED_INIT, curl_multi_strerror(rc));
      return;
    }
    try {
      running_.push_back(t);
    } catch (const std::bad_alloc&) {
      curl_multi_remove_handle(multi_, t->easy);
      Finish(t, CURLE_OUT_OF_MEMORY, nullptr);
      return;
    }
    // The first request after a quiet spell leaves at once, while the ones
    // handed over with it are still being set up: the server starts on it
    // that much sooner. (Driving libcurl after every addition would cost a
    // pass over every transfer each time.)
    if (running_.size() == 1) {
      int running = 0;
      if (curl_multi_perform(multi_, &running) != CURLM_OK)
        return;  // the loop's next round says why
    }
  }

  // libcurl bounds connecting and the TLS handshake together (30 s); the
  // handshake has a bound of its own, counted from its start, as soon as the
  // TCP connection is made (libcurl reports no time for that before the
  // handshake is done): a peer that accepts the connection and never answers
  // the ClientHello must not hold a request for the whole 30 s.
  // Ends the transfers whose handshake has run past the limit, and notes
  // when the next one would (handshakeDue_), for the poll not to sleep past it.
  void EndStalledHandshakes(std::chrono::steady_clock::time_point now) {
    handshakeDue_.reset();
    stalled_.clear();
    const std::chrono::milliseconds limit = internal::TlsHandshakeLimit();
    for (Transfer* t : running_) {
      // Only the transfer that opens a connection waits for its handshake;
      // one that waits for a shared connection has none of its own.
      if (t->connectionReady || t->handshake == nullptr || !t->handshake->at) continue;
      curl_off_t sent = 0;
      curl_off_t handshaken = 0;
      curl_easy_getinfo(t->easy, CURLINFO_PRETRANSFER_TIME_T, &sent);
      curl_easy_getinfo(t->easy, CURLINFO_APPCONNECT_TIME_T, &handshaken);
      if (sent > 0 || handshaken > 0) {
        t->connectionReady = true;
        continue;
      }
      const auto due = *t->handshake->at + limit;
      if (due <= now) {
        try {
          stalled_.push_back(t);
        } catch (const std::bad_alloc&) {
          // Looked at again in the next round.
        }
      } else if (!handshakeDue_ || due < *handshakeDue_) {
        handshakeDue_ = due;
      }
    }
    for (Transfer* t : stalled_) {
      Remove(t);
      char message[CURL_ERROR_SIZE];
      snprintf(message, sizeof message, "TLS handshake timed out after %lld milliseconds",
               static_cast<long long>(limit.count()));
      Finish(t, CURLE_OPERATION_TIMEDOUT, message);
    }
    stalled_.clear();
  }

  void Remove(Transfer* t) {
    curl_multi_remove_handle(multi_, t->easy);
    running_.erase(std::find(running_.begin(), running_.end(), t));
  }

  bool ProbeRunning(std::string_view origin) const {
    return std::any_of(running_.begin(), running_.end(),
                       [origin](const Transfer* t) { return t->probe && t->origin == origin; });
  }

  // Sends what waited for a server's protocol, once it is known or the
  // request that was to tell it has ended.
  void ReleaseHeld() {
    if (held_.empty()) return;
    releasing_.swap(held_);
    for (Transfer* t : releasing_) Add(t);
    releasing_.clear();
  }

  void FailAll(const char* why) {
    for (Transfer* t : std::exchange(running_, {})) {
      curl_multi_remove_handle(multi_, t->easy);
      Finish(t, CURLE_OUT_OF_MEMORY, why);
    }
    running_.reserve(kMaxConnections);
  }

  // Ends a transfer that is no longer in the multi handle: its easy handle
  // goes back to the pool, the transfer is destroyed, and its callback gets
  // the outcome.
  void Finish(Transfer* t, CURLcode result, const char* message) {
    std::unique_ptr<Transfer> owned(t);
    if (t->probe) probeEnded_ = true;
    t->result = result;
    if (message != nullptr && t->errorBuffer[0] == '\0') {
      snprintf(t->errorBuffer, sizeof t->errorBuffer, "%s", message);
    }
    HttpResult outcome;
    try {
      outcome = Outcome(*t);
    } catch (const std::bad_alloc&) {
      outcome = {std::nullopt, MakeError("out of memory")};
    }
    ReturnEasy(t->easy);
    HttpDone done = std::move(t->done);
    owned.reset();
    CallOut(done, std::move(outcome));
  }

  CURLM* multi_ = nullptr;
  // The I/O thread's alone.
  std::vector<Transfer*> running_;  // added to multi_
  std::vector<std::pair<Transfer*, CURLcode>> finished_;
  std::vector<IoTask> local_;  // queued by the I/O thread for its next round
  std::vector<Timer> timers_;  // a heap, see Later
  std::uint64_t nextTimerSeq_ = 0;
  bool added_ = false;                // a transfer was added since the last curl_multi_perform
  std::vector<Transfer*> held_;       // waiting for their server's protocol to be known
  std::vector<Transfer*> releasing_;  // held_ as ReleaseHeld goes through it
  bool probeEnded_ = false;
  std::vector<Transfer*> stalled_;  // EndStalledHandshakes's, between its two passes
  std::optional<std::chrono::steady_clock::time_point> handshakeDue_;

  std::mutex mu_;
  std::vector<IoTask> posted_;   // guarded by mu_
  std::vector<CURL*> idleEasy_;  // guarded by mu_
};

}  // namespace

namespace internal {

bool Http2IsSound(unsigned libcurlVersion, bool hasHttp2) {
  return hasHttp2 && libcurlVersion >= kFirstSoundHttp2Version;
}

}  // namespace internal

MaybeError StartHttpClient() {
  std::string failure;
  if (Client::Get(&failure) == nullptr)
    return MakeError("could not start the HTTP client: " + failure);
  return std::nullopt;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? AsciiUpper(c) : AsciiLower(c);
    upper = c == '-';
  }
  return out;
}

HttpResult SendHttp(std::string_view method, const std::string& rawUrl, const Header& header,
                    const JSONPayload& data) {
  std::string body;
  if (MaybeError err = data.Encode(&body)) return {std::nullopt, std::move(err)};
  return sendHttpBytes(method, rawUrl, header, body);
}

void SendHttpBytesAsync(std::string_view method, const std::string& rawUrl, const Header& header,
                        std::string_view data, HttpDone done) {
  const auto fail = [&done](std::string message) {
    CallOut(done, HttpResult{std::nullopt, MakeError(std::move(message))});
  };
  try {
    // The URL must parse; the parsed form serves for this check only.
    {
      CURLU* parsed = curl_url();
      const CURLUcode rc = curl_url_set(parsed, CURLUPART_URL, rawUrl.c_str(), 0);
      curl_url_cleanup(parsed);
      if (rc != CURLUE_OK) return fail("parse " + rawUrl + ": " + curl_url_strerror(rc));
    }
    if (method.empty() || HasLineBreakOrNul(method) || method.find(' ') != std::string_view::npos) {
      return fail("net/http: invalid method \"" + std::string(method) + "\"");
    }

    std::string startFailure;
    Client* const client = Client::Get(&startFailure);
    if (client == nullptr) return fail(TitleCase(method) + " " + rawUrl + ": " + startFailure);
    auto t = std::make_unique<Transfer>();
    // Room for an answer of the usual size is made now, before the request
    // goes out: an answer must not be lost for want of memory to read it.
    t->response.Status.reserve(kReservedStatusBytes);
    t->response.Headers.reserve(kReservedHeaders);
    t->response.Body.reserve(kReservedBodyBytes);
    t->method = method;
    t->url = rawUrl;
    t->requestBody = data;
    // libcurl would add "Accept: */*", "Expect: 100-continue" and a form
    // Content-Type of its own; the request carries only the headers given.
    t->requestHeaders.Append("Accept:");
    t->requestHeaders.Append("Expect:");
    bool hasContentType = false;
    for (const auto& [name, value] : header) {
      if (name.empty() || HasLineBreakOrNul(name) || name.find(':') != std::string::npos ||
          HasLineBreakOrNul(value)) {
        return fail("net/http: invalid header field for \"" + std::string(name) + "\"");
      }
      std::string line = CanonicalHeaderKey(name);
      if (line == "Content-Type") hasContentType = true;
      // "Name;" is how libcurl sends a header with an empty value.
      if (value.empty()) {
        line += ';';
      } else {
        line += ": ";
        line += value;
      }
      t->requestHeaders.Append(line);
    }
    if (!hasContentType) t->requestHeaders.Append("Content-Type:");

    t->easy = client->TakeEasy();
    if (t->easy == nullptr) return fail("net/http: cannot create a request");
    t->origin = OriginOf(rawUrl);
    if (!Prepare(t.get(), method, rawUrl)) {
      // Not back to the pool: the handle may still hold an earlier request's URL.
      curl_easy_cleanup(t->easy);
      return fail("out of memory");
    }
    t->done = std::move(done);
    Transfer* const handed = t.release();  // the I/O thread's from now on
    if (!client->Send(handed)) {
      t.reset(handed);  // never reached the I/O thread
      done = std::move(t->done);
      curl_easy_cleanup(t->easy);
      return fail("out of memory");
    }
  } catch (const std::bad_alloc&) {
    fail("out of memory");
  }
}

HttpResult sendHttpBytes(std::string_view method, const std::string& rawUrl, const Header& header,
                         std::string_view data) {
  if (tOnIoThread) {
    return {std::nullopt, MakeError("net/http: a request on the I/O thread would wait for itself")};
  }
  internal::Waiter<HttpResult> waiter;
  SendHttpBytesAsync(method, rawUrl, header, data, waiter.Callback());
  return waiter.Wait();
}

bool RunOnIoThread(IoTask task, std::chrono::milliseconds delay) {
  std::string startFailure;
  Client* const client = Client::Get(&startFailure);
  if (client == nullptr) return false;
  return delay > std::chrono::milliseconds(0) ? client->PostAfter(delay, std::move(task))
                                              : client->Post(std::move(task));
}

bool OnIoThread() { return tOnIoThread; }

std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return "";
  }
}

}  // namespace velrin
