// Tests of the fake pass service, talking to it over TLS with a small client
// written here on plain OpenSSL.
#include "fake/fake_service.h"
#include "fake/token_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <nghttp2/nghttp2.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <array>
#include <barrier>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "fake/http2_test_client.h"

namespace fake {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

// Only there so that a broken fake fails a test instead of hanging it.
constexpr timeval kReadGiveUp{30, 0};
// Authorization base64url-encodes this exact text as the token's first segment. The cases "header
// members swapped" and "header with blanks" are refused, which shows the checker wants this
// spelling byte for byte: a JSON-equal header is not enough.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";

// Whom the client trusts and which name the server's certificate must carry.
struct Trust {
  // With no file, SSL_CTX_set_default_verify_paths loads only the system's roots. The fake's
  // freshly made CA is not among them, so the handshake fails, which is the "system's roots only"
  // case.
  std::string caFile;  // empty: the system's roots only
  // TlsClient checks this against the certificate as an IP address when inet_pton parses it as
  // IPv4, and as a DNS name otherwise.
  std::string host = "127.0.0.1";
};

// Returns a connected descriptor, or -1 when connect fails; the descriptor is closed in that case
// so nothing leaks.
int ConnectToLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  // The timeout is set before connecting, so every later SSL_read on this socket returns an error
  // after 30 s instead of blocking. ReadMore then reports the end, and a hanging fake gives a
  // failing comparison rather than a stuck test.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &kReadGiveUp, sizeof kReadGiveUp);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// One TLS client connection, which verifies the server as `trust` says.
class TlsClient {
 public:
  // Builds a context, sets up verification and the ALPN offer, connects, and does a blocking
  // handshake in the constructor. Failure of any step leaves handshaken() false instead of
  // throwing. The default offer is "http/1.1" alone, as HTTP/1.1 tests expect.
  TlsClient(int port, const Trust& trust, const std::vector<std::string>& alpn = {"http/1.1"})
      : ctx_(SSL_CTX_new(TLS_client_method())) {
    // SSL_VERIFY_PEER with no callback makes SSL_connect fail whenever the server's chain or name
    // does not verify. HandshakeVerifiesOnlyAgainstItsOwnCa depends on that to see a refusal as
    // handshaken() == false.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
    if (trust.caFile.empty()) {
      SSL_CTX_set_default_verify_paths(ctx_);
    } else {
      SSL_CTX_load_verify_locations(ctx_, trust.caFile.c_str(), nullptr);
    }
    // ALPN's wire format puts one length byte before each name: {"h2", "http/1.1"} becomes
    // "\x02h2\x08http/1.1", 12 bytes, and the order given is the client's order of preference.
    std::string offer;
    for (const std::string& protocol : alpn) {
      offer += static_cast<char>(protocol.size());
      offer += protocol;
    }
    // An empty list sets no ALPN at all, so the "nothing offered" case sends a handshake without
    // the extension.
    if (!offer.empty()) {
      SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(offer.data()),
                              static_cast<unsigned int>(offer.size()));
    }
    // fd_ may be -1 here. The handshake below is then skipped by the fd_ >= 0 test, so SSL_connect
    // never runs on a bad descriptor.
    fd_ = ConnectToLoopback(port);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    in_addr ip{};
    if (inet_pton(AF_INET, trust.host.c_str(), &ip) == 1) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), trust.host.c_str());
    } else {
      SSL_set1_host(ssl_, trust.host.c_str());
    }
    // SSL_connect returns 1 only for a completed handshake whose verification passed; any other
    // value, including a verification failure, counts as not handshaken.
    handshaken_ = fd_ >= 0 && SSL_connect(ssl_) == 1;
  }

  // SSL_set_fd does not make OpenSSL close the descriptor, so it is closed here, after the SSL
  // object that uses it is freed.
  ~TlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
  }

  TlsClient(const TlsClient&) = delete;
  TlsClient& operator=(const TlsClient&) = delete;

  bool handshaken() const { return handshaken_; }

  // Returns "" when no protocol was selected, since the pointer stays null and the length stays 0;
  // the ALPN test compares with "" for those cases.
  std::string alpn() const {
    const unsigned char* chosen = nullptr;
    unsigned int length = 0;
    SSL_get0_alpn_selected(ssl_, &chosen, &length);
    return std::string(reinterpret_cast<const char*>(chosen), length);
  }

  // Without partial-write mode, SSL_write_ex succeeds only when every byte was written. A false
  // return thus means the connection failed or was closed, not a short write.
  bool Send(std::string_view bytes) {
    std::size_t written = 0;
    return SSL_write_ex(ssl_, bytes.data(), bytes.size(), &written) == 1;
  }

  // Everything until the server closes the connection.
  std::string ReadToEnd() {
    // Reads until ReadMore fails, whether from a close, an error or the 30 s timeout. It then
    // hands over everything buffered and leaves the buffer empty.
    while (ReadMore()) {
    }
    return std::exchange(buffer_, {});
  }

  // The bytes up to and including `marker`, or all until the end.
  std::string ReadThrough(std::string_view marker) {
    // Bytes read past the marker stay in buffer_ for the next call. So two replies that arrive in
    // one TLS record, as in pipelined requests, are still split at the right place.
    std::size_t at = 0;
    while ((at = buffer_.find(marker)) == std::string::npos) {
      // When the connection ends before the marker, returns whatever was buffered (possibly
      // without the marker) rather than failing; callers compare the result with the expected
      // text.
      if (!ReadMore()) return std::exchange(buffer_, {});
    }
    std::string head = buffer_.substr(0, at + marker.size());
    buffer_.erase(0, at + marker.size());
    return head;
  }

  // One reply: its head and as many body bytes as its Content-Length says.
  std::string ReadReply() {
    // The field is found only in this exact spelling, which is how the fake writes it. The leading
    // "\r\n" keeps it from matching inside the status line. Without the field, the head alone is
    // the reply.
    std::string reply = ReadThrough("\r\n\r\n");
    const std::string field = "\r\nContent-Length: ";
    const std::size_t at = reply.find(field);
    if (at == std::string::npos) return reply;
    // std::stoul stops at the first non-digit: for "Content-Length: 5\r\n..." it reads 5, and the
    // loop below then waits until 5 body bytes are buffered.
    std::size_t length = std::stoul(reply.substr(at + field.size()));
    while (buffer_.size() < length && ReadMore()) {
    }
    // Clamps the length when the connection ended before the promised length. For example, if 105
    // bytes are promised but only 5 arrive, the reply holds the head and those 5 bytes.
    length = std::min(length, buffer_.size());
    reply += buffer_.substr(0, length);
    buffer_.erase(0, length);
    return reply;
  }

 private:
  // Appends at most one read's worth, up to 4096 bytes. Any failure of SSL_read_ex counts as the
  // end: a close, a reset or the socket's timeout.
  bool ReadMore() {
    char chunk[4096];
    std::size_t got = 0;
    if (SSL_read_ex(ssl_, chunk, sizeof chunk, &got) != 1) return false;
    buffer_.append(chunk, got);
    return true;
  }

  SSL_CTX* ctx_;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool handshaken_ = false;
  std::string buffer_;
};

std::string RawRequest(std::string_view method, std::string_view target, std::string_view body,
                       std::string_view extraHeaders = "") {
  return std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
         std::string(extraHeaders) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
         std::string(body);
}

// --- Tokens, built here independently of the fake's checker ---

std::string Base64Url(std::string_view bytes, bool padded) {
  // EVP_EncodeBlock writes 4 letters per started group of 3 bytes plus a NUL, so the buffer is 4 *
  // ceil(n / 3) + 1. For a 32-byte MAC that is 45; the call returns 44, which includes one '='.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                                     reinterpret_cast<const unsigned char*>(bytes.data()),
                                     static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(length));
  // Maps the standard alphabet to the URL-safe one ('+' to '-', '/' to '_'); the padding is
  // handled separately below.
  for (char& c : text) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  // Strips trailing '=': a 32-byte MAC goes from 44 characters to 43 letters. For empty input
  // find_last_not_of gives npos, and npos + 1 wraps to 0, so the text stays empty.
  if (!padded) text.erase(text.find_last_not_of('=') + 1);
  return text;
}

// Returns the raw MAC bytes (32 for SHA-256) as a binary string; Authorization base64url-encodes
// them.
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length);
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// Lower-case hex, two digits per byte, 64 characters for SHA-256. The "body hash in capitals" case
// shows the checker refuses the upper-case spelling of the same digest.
std::string Sha256Hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  char pair[3];
  for (unsigned int i = 0; i < length; ++i) {
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    hex += pair;
  }
  return hex;
}

// What goes into one token; every part may be spoilt by a test case.
struct TokenParts {
  // The trailing blank belongs to the scheme, because Authorization joins the scheme and the first
  // segment with nothing between them.
  std::string scheme = "VRAuth ";
  std::string header = std::string(kHeaderJson);
  // Seconds since the epoch, as from std::time. SortedClaims writes them as plain integers.
  std::int64_t exp = 0;
  std::int64_t iat = 0;
  std::string key;     // JSON string literal, quotes included
  std::string method;  // JSON string literal
  // Hex digest of the body, held unquoted; SortedClaims quotes it, unlike key, method and url,
  // which are already JSON literals.
  std::string signature;
  std::string url;     // JSON string literal
  // When non-empty, the claims text replaces SortedClaims entirely, so a case can write any
  // spelling, ordering or extra member.
  std::string claims;  // when set, used instead of the members above
  std::string secret;
  // Applies to all three segments, so a padded token carries '=' wherever a segment's length is
  // not a multiple of 3.
  bool padded = false;
  // False leaves only the two segments and no trailing dot, which the checker refuses for its
  // count of segments.
  bool withMac = true;
  bool spareBitsSet = false;  // the MAC segment's last letter carries non-zero spare bits
};

// Adds quotes but escapes nothing. Callers pass only text that needs no escaping; for anything
// else they write the JSON literal themselves, like keyJson.
std::string Quoted(std::string_view text) { return "\"" + std::string(text) + "\""; }

// Members in ascending order of name (exp, iat, key, method, signature, url) with no blanks. This
// is the sorted compact form the checker wants, as the cases "claims in the wrong order" and
// "claims with blanks" show.
std::string SortedClaims(const TokenParts& p) {
  return "{\"exp\":" + std::to_string(p.exp) + ",\"iat\":" + std::to_string(p.iat) +
         ",\"key\":" + p.key + ",\"method\":" + p.method + ",\"signature\":" + Quoted(p.signature) +
         ",\"url\":" + p.url + "}";
}

// A valid token for `request` against a fake on `port` with these credentials.
TokenParts ValidParts(const Request& request, int port, std::string_view keyJson,
                      std::string_view secret) {
  // Starts from the claims a valid signer would send; each test case then spoils one part.
  TokenParts parts;
  const std::int64_t now = std::time(nullptr);
  // With iat 10 s back and exp 3600 s ahead, exp - iat is 3610, one of the two differences the
  // checker accepts.
  parts.iat = now - 10;
  parts.exp = now + 3600;
  parts.key = keyJson;
  parts.method = Quoted(request.method);
  parts.signature = Sha256Hex(request.body);
  // The URL is the loopback base with the fake's port and the target exactly as sent,
  // percent-encoding included. It matches only a fake without signedBaseUrl.
  parts.url = Quoted("https://127.0.0.1:" + std::to_string(port) + request.target);
  parts.secret = secret;
  return parts;
}

// The MAC is computed over the two encoded segments joined by '.', not over the raw JSON. Any
// change in padding or spelling of those segments therefore changes the MAC input too.
std::string Authorization(const TokenParts& p) {
  const std::string claims = p.claims.empty() ? SortedClaims(p) : p.claims;
  const std::string input = Base64Url(p.header, p.padded) + "." + Base64Url(claims, p.padded);
  std::string token = p.scheme + input;
  if (!p.withMac) return token;
  // For a 32-byte MAC this is 43 letters unpadded, or 44 with one '=', so index 42 below is the
  // last letter either way.
  std::string mac = Base64Url(HmacSha256(p.secret, input), p.padded);
  if (p.spareBitsSet) {
    // 32 bytes leave two spare bits in the 43rd letter; a lenient decoder
    // reads the same bytes from this second spelling.
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 32 bytes are 256 bits, and 43 letters carry 258, so the last letter's two low bits are spare
    // and zero in the canonical spelling. Setting bit 0 therefore always changes the letter, e.g.
    // 'A' (0) becomes 'B' (1), while a lenient decoder still yields the same 32 bytes.
    mac[42] = kAlphabet[kAlphabet.find(mac[42]) | 1];
  }
  return token + "." + mac;
}

// A request over HTTP/1.1 on the first connection, with no header.
Request Unsigned(std::string method, std::string target, std::string body) {
  // Connection 1 and "HTTP/1.1" match what the fake records for a request on its first HTTP/1.1
  // connection. Headers start empty, so it carries no Authorization.
  return {.method = std::move(method),
          .target = std::move(target),
          .version = "HTTP/1.1",
          .headers = {},
          .body = std::move(body),
          .connection = 1};
}

// A request signed for the default fake on `port`.
Request Signed(std::string method, std::string target, std::string body, int port) {
  // Signs with the credentials of default Options, read from a fresh Options, so these requests
  // keep passing with a default fake. "test-key" needs no escaping, so Quoted gives its JSON
  // literal.
  Request request = Unsigned(std::move(method), std::move(target), std::move(body));
  request.headers.emplace_back(
      "Authorization",
      Authorization(ValidParts(request, port, Quoted(FakeService::Options().apiKey),
                               FakeService::Options().apiSecret)));
  return request;
}

class FakeServiceTest : public ::testing::Test {
 protected:
  // Trusts the fixture's CA and checks the default host 127.0.0.1.
  Trust trust() const { return {.caFile = fake_.caFile()}; }

  // A fresh default fake for every test: HTTP/1.1 only, with tokens checked and requests recorded.
  FakeService fake_;
};

// Only the combination of the fake's CA and a name on its certificate is accepted; each case
// changes one of the two.
TEST_F(FakeServiceTest, HandshakeVerifiesOnlyAgainstItsOwnCa) {
  struct Case {
    const char* name;
    bool withCa;
    const char* host;
    bool accepted;
  };
  const Case cases[] = {
      {"the loopback address, trusting the CA", true, "127.0.0.1", true},
      {"localhost, trusting the CA", true, "localhost", true},
      {"a name the certificate does not carry", true, "example.com", false},
      {"the system's roots only", false, "127.0.0.1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case opens its own connection, which is closed when the client goes out of scope at the
    // end of the iteration.
    TlsClient client(fake_.port(), {.caFile = c.withCa ? fake_.caFile() : "", .host = c.host});
    EXPECT_EQ(client.handshaken(), c.accepted);
  }
}

TEST(FakeServiceAlpn, NegotiatesTheProtocolsItOffers) {
  struct Case {
    const char* name;
    std::vector<std::string> offer;
    const char* chosenHttp11Only;
    const char* chosenWithHttp2;
  };
  const Case cases[] = {
      {"h2 and http/1.1 offered", {"h2", "http/1.1"}, "http/1.1", "h2"},
      {"http/1.1 before h2", {"http/1.1", "h2"}, "http/1.1", "h2"},
      {"only h2 offered", {"h2"}, "", "h2"},
      {"only http/1.1 offered", {"http/1.1"}, "http/1.1", "http/1.1"},
      {"nothing offered", {}, "", ""},
  };
  // One fake per Protocols value, each fed all five offers; a case's expected choice depends on
  // what that fake offers.
  for (const Protocols protocols : {Protocols::kHttp11, Protocols::kHttp2AndHttp11}) {
    FakeService fake(FakeService::Options{.protocols = protocols});
    std::map<int, std::string> expected;
    // Connection numbers start at 1 for each new fake, and each case opens exactly one connection,
    // so ++number gives the fake's own numbering.
    int number = 0;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) +
                   (protocols == Protocols::kHttp11 ? ", http/1.1 only" : ", h2 offered"));
      TlsClient client(fake.port(), {.caFile = fake.caFile()}, c.offer);
      ASSERT_TRUE(client.handshaken());
      const std::string chosen =
          protocols == Protocols::kHttp11 ? c.chosenHttp11Only : c.chosenWithHttp2;
      EXPECT_EQ(client.alpn(), chosen);
      // Without a protocol chosen, the connection speaks HTTP/1.1.
      expected[++number] = chosen == "h2" ? "h2" : "http/1.1";
      // The reply's content is not checked. On a connection that chose h2, these HTTP/1.1 bytes
      // are no HTTP/2 preface, so the read ends at whatever arrives or at the close.
      ASSERT_TRUE(client.Send(RawRequest("GET", "/", "")));
      client.ReadThrough("\r\n");  // served, hence counted
    }
    EXPECT_EQ(fake.connectionProtocols(), expected);
    // The HTTP/2 count must equal the number of connections recorded as "h2".
    EXPECT_EQ(fake.counters().http2Connections,
              std::count_if(expected.begin(), expected.end(),
                            [](const auto& entry) { return entry.second == "h2"; }));
  }
}

// Each case installs a handler that returns a fixed Reply and compares the raw bytes on the wire.
// The expected strings show the order: own headers, then Content-Length, then "Connection: close".
TEST_F(FakeServiceTest, WritesRepliesByteForByte) {
  struct Case {
    const char* name;
    Reply reply;
    std::string expected;
    bool closes;      // the connection ends after the reply
    bool prefixOnly;  // a proper, non-empty prefix of `expected` arrives
  };
  const Case cases[] = {
      {"an odd reason phrase and own headers",
       Reply{.status = 418,
             .reason = "Teapot, Honestly",
             .headers = {{"X-Trace", "a b"}},
             .body = "hello"},
       "HTTP/1.1 418 Teapot, Honestly\r\nX-Trace: a b\r\nContent-Length: 5\r\n\r\nhello", false,
       false},
      {"an empty reason phrase keeps its blank", Reply{.status = 599, .reason = ""},
       "HTTP/1.1 599 \r\nContent-Length: 0\r\n\r\n", false, false},
      {"a JSON reply", Reply::Json(201, "Created", "{}"),
       "HTTP/1.1 201 Created\r\nContent-Type: application/json; charset=utf-8\r\n"
       "Content-Length: 2\r\n\r\n{}",
       false, false},
      {"close after the reply", Reply{.body = "bye", .closeAfter = true},
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nConnection: close\r\n\r\nbye", true, false},
      {"body cut short", Reply{.body = "hello", .fault = Reply::Fault::kCutBody},
       "HTTP/1.1 200 OK\r\nContent-Length: 105\r\n\r\nhello", true, false},
      {"dropped before the reply", Reply{.fault = Reply::Fault::kDropBeforeReply}, "", true, false},
      {"dropped in the middle of the head",
       Reply{.body = "hello", .fault = Reply::Fault::kDropMidHeaders},
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The reply is captured by value, so the handler does not refer to the table after this
    // iteration.
    fake_.SetHandler([reply = c.reply](const Request&) { return reply; });
    TlsClient client(fake_.port(), trust());
    ASSERT_TRUE(client.handshaken());
    ASSERT_TRUE(client.Send(RawRequest("GET", "/", "")));
    // Cases that close are read to the end, because ReadReply would stop at Content-Length. For
    // kCutBody, 105 bytes are promised and 5 sent, so the whole output is the head plus "hello".
    const std::string got = c.closes ? client.ReadToEnd() : client.ReadReply();
    // kDropMidHeaders sends part of the head and closes. Only a non-empty proper prefix of the
    // full reply is required, not a particular split.
    if (c.prefixOnly) {
      EXPECT_FALSE(got.empty());
      EXPECT_LT(got.size(), c.expected.size());
      EXPECT_TRUE(c.expected.starts_with(got)) << got;
    } else {
      EXPECT_EQ(got, c.expected);
    }
  }
}

TEST_F(FakeServiceTest, KeepsConnectionsAliveAndRecordsEveryRequest) {
  fake_.SetHandler([](const Request&) { return Reply{.body = "ok"}; });
  // An explicit length of 11 keeps the embedded NUL and the 0xff byte: 7 JSON bytes, CR, LF, NUL
  // and 0xff. The CRLF inside the body checks that the fake reads the body by Content-Length, not
  // by lines.
  const std::string rawBody("{\"a\":1}\r\n\0\xff", 11);
  TlsClient first(fake_.port(), trust());
  ASSERT_TRUE(first.handshaken());
  // A GET without Content-Length is taken as an empty body. The second X-Dup differs in case and
  // has blanks around its value, which the record trims to "2".
  ASSERT_TRUE(first.Send("GET /first?x=1 HTTP/1.1\r\nHost: h\r\nX-Dup: 1\r\nx-dup:  2 \r\n\r\n"));
  EXPECT_EQ(first.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  ASSERT_TRUE(first.Send(RawRequest("PUT", "/v3/passes/a%2Fb", rawBody)));
  EXPECT_EQ(first.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(fake_.connectionsAccepted(), 1);

  // Two requests in one write, answered in order on the second connection.
  TlsClient second(fake_.port(), trust());
  // Both requests in one write: the fake must parse the second from the bytes left after the first
  // body of 1 byte.
  ASSERT_TRUE(second.Send(RawRequest("PUT", "/a", "1") + RawRequest("PUT", "/b", "22")));
  EXPECT_EQ(second.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(second.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_EQ(fake_.connectionsAccepted(), 2);

  const std::vector<Request> requests = fake_.requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(fake_.requestsReceived(), 4);
  const Request& get = requests[0];
  EXPECT_EQ(get.method, "GET");
  EXPECT_EQ(get.target, "/first?x=1");
  EXPECT_EQ(get.version, "HTTP/1.1");
  EXPECT_EQ(get.headers, (std::vector<std::pair<std::string, std::string>>{
                             {"Host", "h"}, {"X-Dup", "1"}, {"x-dup", "2"}}));
  // The lookup ignores ASCII case and returns the first match, "1", not "2".
  EXPECT_EQ(get.Header("x-DUP"), "1");
  EXPECT_EQ(get.HeaderCount("X-Dup"), 2);
  EXPECT_EQ(get.Header("Absent"), std::nullopt);
  EXPECT_EQ(get.body, "");
  EXPECT_EQ(requests[1].target, "/v3/passes/a%2Fb");
  EXPECT_EQ(requests[1].body, rawBody);
  // Content-Length is recorded among the headers like any other, as the client sent it.
  EXPECT_EQ(requests[1].Header("Content-Length"), "11");
  EXPECT_EQ(requests[2].body, "1");
  EXPECT_EQ(requests[3].body, "22");
  std::vector<int> connections;
  connections.reserve(requests.size());
  for (const Request& request : requests) connections.push_back(request.connection);
  EXPECT_EQ(connections, (std::vector<int>{1, 1, 2, 2}));

  // ClearRecords empties the records and zeroes the connection count, but numbering goes on: a
  // request on the old connection still reports connection 1, and no new connection is counted.
  fake_.ClearRecords();
  EXPECT_TRUE(fake_.requests().empty());
  EXPECT_EQ(fake_.connectionsAccepted(), 0);
  ASSERT_TRUE(first.Send(RawRequest("GET", "/again", "")));
  first.ReadReply();
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].connection, 1);
  EXPECT_EQ(fake_.connectionsAccepted(), 0);
}

// Every case ends with the fake closing the connection and saying so in "Connection: close". Only
// requests that reached the handler are recorded; framing refusals are not.
TEST_F(FakeServiceTest, ClosesOrRefusesAsTheRequestDemands) {
  struct Case {
    const char* name;
    std::string request;
    std::string statusLine;
    bool recorded;
  };
  const Case cases[] = {
      {"the client asks to close", RawRequest("GET", "/", "", "Connection: keep-alive, close\r\n"),
       "HTTP/1.1 200 OK\r\n", true},
      {"an HTTP/1.0 request", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK\r\n", true},
      {"a chunked body", "PUT / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 411 Length Required\r\n", false},
      {"a malformed Content-Length", "PUT / HTTP/1.1\r\nContent-Length: 2x\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request\r\n", false},
      {"conflicting Content-Lengths",
       "PUT / HTTP/1.1\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request\r\n", false},
      {"a malformed request line", "GARBAGE\r\n\r\n", "HTTP/1.1 400 Bad Request\r\n", false},
      {"a header without a colon", "GET / HTTP/1.1\r\nNoColon\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\n", false},
  };
  fake_.SetHandler([](const Request&) { return Reply{}; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared for each case, so requests() counts only this case's request.
    fake_.ClearRecords();
    TlsClient client(fake_.port(), trust());
    ASSERT_TRUE(client.Send(c.request));
    const std::string reply = client.ReadToEnd();  // ends: the fake closed the connection
    EXPECT_TRUE(reply.starts_with(c.statusLine)) << reply;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos) << reply;
    EXPECT_EQ(fake_.requests().size(), c.recorded ? 1u : 0u);
  }
}

// The fake sends the interim "100 Continue" before the body arrives, and the client waits for it
// before sending the 4 body bytes. The echo handler shows the body was still read by
// Content-Length.
TEST_F(FakeServiceTest, InvitesTheBodyWhenTheClientExpectsContinue) {
  fake_.SetHandler([](const Request& request) { return Reply{.body = request.body}; });
  TlsClient client(fake_.port(), trust());
  ASSERT_TRUE(client.Send("PUT / HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\n"));
  EXPECT_EQ(client.ReadThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("body"));
  EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nbody");
}

// Destroying the fake must end three kinds of connection: one idle after a reply, one whose
// handler is inside an hour-long delay, and one that never began TLS.
TEST(FakeServiceShutdown, StopsWithIdleSilentAndWaitingConnections) {
  auto fake = std::make_unique<FakeService>();
  fake->SetHandler([](const Request& request) {
    return request.target == "/slow" ? Reply{.delay = 1h} : Reply{};
  });
  const Trust trust{.caFile = fake->caFile()};
  TlsClient idle(fake->port(), trust);
  ASSERT_TRUE(idle.Send(RawRequest("GET", "/", "")));
  idle.ReadReply();
  TlsClient waiting(fake->port(), trust);
  ASSERT_TRUE(waiting.Send(RawRequest("GET", "/slow", "")));
  const int silent = ConnectToLoopback(fake->port());  // never starts TLS
  // Polls until both requests are in and all three connections accepted, so destruction meets
  // every kind of connection while it is live.
  while (fake->requestsReceived() < 2 || fake->connectionsAccepted() < 3) {
    std::this_thread::sleep_for(1ms);
  }
  // Copied before the fake is destroyed, to check afterwards that the file is gone.
  const std::string caFile = fake->caFile();

  fake.reset();
  // Both reads end with nothing: the idle connection's reply was already consumed, and the waiting
  // one is closed without its delayed answer.
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_EQ(waiting.ReadToEnd(), "");
  EXPECT_FALSE(std::filesystem::exists(caFile));
  close(silent);
}

// A token made outside this code (with the openssl command: base64url of the
// header and the claims, HMAC-SHA-256 of both with the secret) pins the
// checker and the token builder of these tests alike, so that a fault the two
// share cannot pass for a valid token.
TEST(FakeServiceToken, KnownAnswers) {
  constexpr std::string_view kBody = R"({"isInvalid":true})";
  constexpr std::string_view kUrl = "https://127.0.0.1:8443/v3/passes/ab";
  const std::string token =
      "VRAuth eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
      "eyJleHAiOjE3MDAwMDM2MTAsImlhdCI6MTcwMDAwMDAwMCwia2V5IjoidGVzdC1rZXkiLCJtZXRob2QiOiJQVVQiLCJz"
      "aWduYXR1cmUiOiIzYTY5ZmU1ZTIzODgxNGM4ZTNlMjNiZTBjZjAxM2Y2Yjg4OWIwYTk4ZmE0YjMxYTg3NjQ3MjBmYWM0"
      "ODQ2ZGEyIiwidXJsIjoiaHR0cHM6Ly8xMjcuMC4wLjE6ODQ0My92My9wYXNzZXMvYWIifQ."
      "WceaRnA9wYwev8aMCh0HKR4RoRdAjCBSQvzsBWJ6efs";
  // now is 10 s after the token's iat, within the token's lifetime.
  const TokenExpectation expected{.apiKey = "test-key",
                                  .apiSecret = "test-secret",
                                  .method = "PUT",
                                  .url = kUrl,
                                  .body = kBody,
                                  .now = 1700000010};
  EXPECT_EQ(CheckAuthorization(token, expected), std::nullopt);
  // Pins this file's hashing against a digest computed outside it.
  EXPECT_EQ(Sha256Hex(kBody), "3a69fe5e238814c8e3e23be0cf013f6b889b0a98fa4b31a8764720fac4846da2");

  // Rebuilds the same token with this file's builder. Equality pins Base64Url, HmacSha256 and
  // SortedClaims together with the checker, and exp - iat is 3610 here.
  TokenParts parts;
  parts.iat = 1700000000;
  parts.exp = 1700003610;
  parts.key = Quoted("test-key");
  parts.method = Quoted("PUT");
  parts.signature = Sha256Hex(kBody);
  parts.url = Quoted(kUrl);
  parts.secret = "test-secret";
  EXPECT_EQ(Authorization(parts), token);

  struct Case {
    const char* name;
    std::string token;
    TokenExpectation expected;
    const char* complaint;
  };
  std::string otherMac = token;
  // A letter away from the end carries only data bits, so the token decodes to different MAC
  // bytes. The complaint is then about the MAC, not the base64url spelling.
  otherMac[otherMac.size() - 5] = 'K';  // the MAC ends "J6efs", now "K6efs"
  TokenExpectation otherSecret = expected;
  // The secret differs only in the case of its last letter.
  otherSecret.apiSecret = "test-secreT";
  TokenExpectation otherBody = expected;
  otherBody.body = R"({"isInvalid":false})";
  const std::vector<Case> cases = {
      {"a letter of the MAC changed", otherMac, expected, "MAC"},
      {"checked with another secret", token, otherSecret, "MAC"},
      {"for another body", token, otherBody, "signature"},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> complaint = CheckAuthorization(c.token, c.expected);
    ASSERT_TRUE(complaint) << c.name;
    EXPECT_NE(complaint->find(c.complaint), std::string::npos) << c.name << ": " << *complaint;
  }
}

TEST(FakeServiceToken, AcceptsOnlyTokensThatBindTheRequest) {
  // Credentials with characters that the token must write escaped.
  FakeService fake(FakeService::Options{.apiKey = "k&<>/\xc3\xa9", .apiSecret = "s3cret"});
  const std::string keyJson = R"("k\u0026\u003c\u003e/)"
                              "\xc3\xa9\"";
  const Request request =
      Unsigned("PUT", "/v3/passes/ab%2F", R"({"id":"ab/","dynamicImages":{},"isInvalid":true})");
  struct Case {
    const char* name;
    std::function<void(TokenParts&)> spoil;
    const char* complaint;  // words the reason must hold; empty when the token is valid
  };
  const Case cases[] = {
      {"valid", [](TokenParts&) {}, ""},
      {"valid, the clock passed a second between iat and exp", [](TokenParts& p) { ++p.exp; }, ""},
      {"signed with another secret", [](TokenParts& p) { p.secret = "other"; }, "MAC"},
      {"another scheme", [](TokenParts& p) { p.scheme = "Bearer "; }, "VRAuth"},
      {"no MAC segment", [](TokenParts& p) { p.withMac = false; }, "segments"},
      {"padded base64", [](TokenParts& p) { p.padded = true; }, "base64url"},
      {"base64 with spare bits set", [](TokenParts& p) { p.spareBitsSet = true; }, "base64url"},
      {"header members swapped", [](TokenParts& p) { p.header = R"({"typ":"JWT","alg":"HS256"})"; },
       "header"},
      {"header with blanks", [](TokenParts& p) { p.header = R"({"alg": "HS256", "typ": "JWT"})"; },
       "header"},
      {"claims in the wrong order",
       [](TokenParts& p) {
         // iat before exp: the same members, no longer in ascending order of name.
         p.claims = "{\"iat\":" + std::to_string(p.iat) + ",\"exp\":" + std::to_string(p.exp) +
                    ",\"key\":" + p.key + ",\"method\":" + p.method +
                    ",\"signature\":" + Quoted(p.signature) + ",\"url\":" + p.url + "}";
       },
       "ascending"},
      {"claims with blanks",
       [](TokenParts& p) {
         p.claims = SortedClaims(p);
         // Only the first comma gets a blank, which is enough to break the compact form.
         p.claims.replace(p.claims.find(','), 1, ", ");
       },
       "compact"},
      {"an extra claim",
       [](TokenParts& p) { p.claims = SortedClaims(p).insert(1, "\"aud\":\"x\","); }, "members"},
      {"the key with a raw &",
       [](TokenParts& p) {
         // Only the & is raw; the rest is as in keyJson, so this one spelling is what the checker
         // refuses.
         p.key =
             "\"k&\\u003c\\u003e/"
             "\xc3\xa9\"";
       },
       "canonically"},
      {"the slash escaped", [](TokenParts& p) { p.url.replace(p.url.find('/'), 1, "\\/"); },
       "canonically"},
      {"another key", [](TokenParts& p) { p.key = "\"test-key\""; }, "key"},
      {"another method", [](TokenParts& p) { p.method = "\"POST\""; }, "method"},
      {"another port", [](TokenParts& p) { p.url = Quoted("https://127.0.0.1:1/v3/passes/ab%2F"); },
       "url"},
      {"the URL without its path", [&fake](TokenParts& p) { p.url = Quoted(fake.baseUrl()); },
       "url"},
      {"the hash of another body", [](TokenParts& p) { p.signature = Sha256Hex("{}"); },
       "signature"},
      {"the body hash in capitals",
       [](TokenParts& p) {
         for (char& c : p.signature) c = static_cast<char>(std::toupper(c));
       },
       "signature"},
      {"valid for an hour from iat", [](TokenParts& p) { p.exp = p.iat + 3600; }, "exp - iat"},
      {"issued two hours ago",
       [](TokenParts& p) {
         // Both are moved back, so exp - iat stays 3610 and only the token's age is wrong.
         p.iat -= 7200;
         p.exp -= 7200;
       },
       "iat"},
      {"a fractional exp",
       [](TokenParts& p) {
         p.claims = SortedClaims(p);
         // Inserts ".0" before the first comma, turning exp into a number that is equal in value
         // but not an integer.
         p.claims.insert(p.claims.find(','), ".0");
       },
       "exp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh valid token, so exactly one spoilt part differs.
    TokenParts parts = ValidParts(request, fake.port(), keyJson, "s3cret");
    c.spoil(parts);
    Request signedRequest = request;
    signedRequest.headers = {{"Authorization", Authorization(parts)}};
    const std::optional<std::string> complaint = fake.CheckToken(signedRequest);
    // An empty complaint in the table marks a token that must be accepted.
    if (*c.complaint == '\0') {
      EXPECT_EQ(complaint, std::nullopt);
    } else {
      ASSERT_TRUE(complaint.has_value());
      EXPECT_NE(complaint->find(c.complaint), std::string::npos) << *complaint;
    }
  }

  Request twice = request;
  const std::string authorization =
      Authorization(ValidParts(request, fake.port(), keyJson, "s3cret"));
  // Both headers carry the same valid token under names differing only in case; the checker still
  // refuses the request.
  twice.headers = {{"Authorization", authorization}, {"authorization", authorization}};
  EXPECT_NE(fake.CheckToken(twice), std::nullopt);
  EXPECT_NE(fake.CheckToken(request), std::nullopt);  // no Authorization at all
}

TEST(FakeServiceToken, ChecksTheUrlAgainstTheNameTheClientSignsFor) {
  const Request request = Unsigned("PUT", "/v3/passesBatch", "[]");
  struct Case {
    const char* name;
    std::string signedBaseUrl;  // the fake's option
    std::string signedFor;      // the base URL in the token; the fake's loopback URL when empty
    bool valid;
  };
  const Case cases[] = {
      {"loopback, signed for loopback", "", "", true},
      {"loopback, signed for the service's name", "", "https://api.velrin.com/", false},
      {"service's name, signed for it", "https://api.velrin.com/", "https://api.velrin.com/", true},
      {"service's name, signed for loopback", "https://api.velrin.com/", "", false},
      {"service's name, signed for another", "https://api.velrin.com/", "https://velrin.com/",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake per case, with its own port and this case's signedBaseUrl.
    FakeService fake(FakeService::Options{.signedBaseUrl = c.signedBaseUrl});
    TokenParts parts = ValidParts(request, fake.port(), "\"test-key\"", "test-secret");
    // substr(1) drops the target's leading '/', since each base URL here ends in '/': base +
    // "v3/passesBatch".
    if (!c.signedFor.empty()) parts.url = Quoted(c.signedFor + request.target.substr(1));
    Request signedRequest = request;
    signedRequest.headers = {{"Authorization", Authorization(parts)}};
    const std::optional<std::string> complaint = fake.CheckToken(signedRequest);
    if (c.valid) {
      EXPECT_EQ(complaint, std::nullopt);
    } else {
      ASSERT_TRUE(complaint.has_value());
      EXPECT_NE(complaint->find("url"), std::string::npos) << *complaint;
    }
  }
}

TEST(FakeServiceToken, RefusesTokensOlderThanAsked) {
  // A 5 s limit; the key "key" must match the key literal signed below.
  FakeService fake(FakeService::Options{.apiKey = "key", .maxTokenAge = std::chrono::seconds(5)});
  const Request request = Unsigned("PUT", "/v3/passesBatch", "[]");
  struct Case {
    const char* name;
    int age;  // seconds before now at which the token claims to be signed
    bool valid;
  };
  // Ages well away from the limit: the fake's clock may pass a second.
  const Case cases[] = {
      {"signed now", 0, true},
      {"signed 3 s ago", 3, true},
      {"signed 10 s ago", 10, false},
      {"signed 40 s ago", 40, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenParts parts = ValidParts(request, fake.port(), "\"key\"", "test-secret");
    // Both are moved back by the same amount, so exp - iat stays 3610 and only the age changes.
    parts.iat -= c.age;
    parts.exp -= c.age;
    Request signedRequest = request;
    signedRequest.headers = {{"Authorization", Authorization(parts)}};
    const std::optional<std::string> complaint = fake.CheckToken(signedRequest);
    if (c.valid) {
      EXPECT_EQ(complaint, std::nullopt);
    } else {
      ASSERT_TRUE(complaint.has_value());
      EXPECT_NE(complaint->find("s old"), std::string::npos) << *complaint;
    }
  }
}

TEST_F(FakeServiceTest, ServesUpdatesLikeTheService) {
  // A failing id answers its own status and message in a single update, and 500 in any batch
  // holding it.
  fake_.FailPass("gone", 404, "Not Found", "Record is not found");
  // The message has quotes, a backslash, angle brackets and a newline, so the reply shows that the
  // error body is escaped as JSON.
  fake_.FailPass("odd", 409, "Conflict", "say \"no\" \\ <now>\n");
  const int port = fake_.port();
  // Builds the compact JSON of one update with the id, an empty dynamicImages object and isInvalid
  // true.
  const auto single = [](std::string_view id) {
    return Json{{"id", id}, {"dynamicImages", Json::object()}, {"isInvalid", true}}.dump();
  };
  struct Case {
    const char* name;
    Request request;
    int status;
    const char* reason;
    Json body;
  };
  // Built as a signed request and then stripped of its headers, so only the token is missing.
  Request unsigned_ = Signed("PUT", "/v3/passesBatch", "[]", port);
  unsigned_.headers.clear();
  // Signed for /v3/passes/abc but sent to /v3/passes/abd, so the token's url claim no longer
  // matches and the request is refused with 401.
  Request otherTarget = Signed("PUT", "/v3/passes/abc", single("abc"), port);
  otherTarget.target = "/v3/passes/abd";
  const Case cases[] = {
      {"a batch answers its ids in order",
       Signed("PUT", "/v3/passesBatch", "[" + single("b") + "," + single("a") + "]", port), 200,
       "OK", Json{"b", "a"}},
      {"an empty batch", Signed("PUT", "/v3/passesBatch", "[]", port), 200, "OK", Json::array()},
      {"a batch holding a failing id",
       Signed("PUT", "/v3/passesBatch", "[" + single("a") + "," + single("gone") + "]", port), 500,
       "Internal Server Error", Json{{"error", "batch failed"}}},
      {"a batch that is not an array", Signed("PUT", "/v3/passesBatch", single("a"), port), 400,
       "Bad Request", nullptr},
      {"a single update", Signed("PUT", "/v3/passes/abc", single("abc"), port), 200, "OK",
       Json{{"id", "abc"}}},
      {"a single update of a percent-encoded id",
       Signed("PUT", "/v3/passes/a%2Fb%3Fc%23d%25e", single("a/b?c#d%e"), port), 200, "OK",
       Json{{"id", "a/b?c#d%e"}}},
      {"a single update of a failing id", Signed("PUT", "/v3/passes/gone", single("gone"), port),
       404, "Not Found", Json{{"error", "Record is not found"}}},
      {"a failure message that needs escaping",
       Signed("PUT", "/v3/passes/odd", single("odd"), port), 409, "Conflict",
       Json{{"error", "say \"no\" \\ <now>\n"}}},
      {"a single update that does not invalidate",
       Signed("PUT", "/v3/passes/abc", R"({"id":"abc","isInvalid":false})", port), 400,
       "Bad Request", nullptr},
      {"a single update naming another id", Signed("PUT", "/v3/passes/abc", single("abd"), port),
       400, "Bad Request", nullptr},
      {"an unsigned request", unsigned_, 401, "Unauthorized",
       Json{{"error", "no Authorization header"}}},
      {"a token signed for another URL", otherTarget, 401, "Unauthorized", nullptr},
      {"an unknown endpoint", Signed("PUT", "/v3/passes", "{}", port), 404, "Not Found",
       Json{{"error", "Not found"}}},
      {"an id of two segments", Signed("PUT", "/v3/passes/a/b", single("a/b"), port), 404,
       "Not Found", Json{{"error", "Not found"}}},
      {"another method", Signed("POST", "/v3/passesBatch", "[]", port), 404, "Not Found",
       Json{{"error", "Not found"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Calls the service behaviour directly, with no network, so token checks use the fixture
    // fake's port, the one the requests were signed for.
    const Reply reply = fake_.ServeLikeTheService(c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.reason, c.reason);
    // Every reply, errors included, carries the one JSON Content-Type header and no other.
    EXPECT_EQ(reply.headers, (std::vector<std::pair<std::string, std::string>>{
                                 {"Content-Type", "application/json; charset=utf-8"}}));
    // Parsing without exceptions yields a discarded value for invalid JSON. That value is neither
    // an object nor equal to any expected body, so the test fails and prints the raw body.
    const Json body = Json::parse(reply.body, nullptr, false);
    // A null body in the table accepts any object with an "error" member.
    if (c.body.is_null()) {
      ASSERT_TRUE(body.is_object()) << reply.body;
      EXPECT_TRUE(body.contains("error")) << reply.body;
    } else {
      EXPECT_EQ(body, c.body) << reply.body;
    }
  }
}

TEST_F(FakeServiceTest, ServesLikeTheServiceUnlessToldOtherwise) {
  const Request batch =
      Signed("PUT", "/v3/passesBatch", R"([{"id":"p1","isInvalid":true}])", fake_.port());
  TlsClient client(fake_.port(), trust());
  // The Authorization header is passed with its trailing "\r\n", as RawRequest's extra headers
  // must end.
  ASSERT_TRUE(client.Send(RawRequest("PUT", batch.target, batch.body,
                                     "Authorization: " + *batch.Header("Authorization") + "\r\n")));
  // The body ["p1"] is 6 bytes, so Content-Length is 6.
  EXPECT_EQ(client.ReadReply(),
            "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
            "Content-Length: 6\r\n\r\n[\"p1\"]");
}

TEST(FakeServiceTokens, UncheckedWhenTurnedOff) {
  FakeService fake(FakeService::Options{.checkTokens = false});
  // Built as signed and then stripped, so the request is the same one a client without a token
  // would send.
  Request unsigned_ = Signed("PUT", "/v3/passesBatch", R"([{"id":"p1"}])", fake.port());
  unsigned_.headers.clear();
  const Reply reply = fake.ServeLikeTheService(unsigned_);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"(["p1"])");
  // CheckToken gives its reason even when the handler does not act on it.
  EXPECT_EQ(fake.CheckToken(unsigned_), "no Authorization header");  // still tells why
}

// --- HTTP/2 ---

FakeService::Options Http2Options(StreamEnd end = StreamEnd::kWithLastData) {
  // The offer includes "h2", and Http2TestClient's connections negotiate it, as the HTTP/2 tests
  // check with alpn().
  return FakeService::Options{.protocols = Protocols::kHttp2AndHttp11, .streamEnd = end};
}

// The frames of one stream in a line: "HEADERS DATA:5+END", "RST:2", with
// "(cut)" after a frame of which only a part arrived.
std::string Summary(const std::vector<Http2Frame>& frames) {
  // Joins one stream's frames with blanks, e.g. a HEADERS frame and a 5-byte DATA frame with
  // END_STREAM give "HEADERS DATA:5+END".
  std::string out;
  for (const Http2Frame& frame : frames) {
    if (!out.empty()) out += ' ';
    switch (frame.type) {
      case NGHTTP2_HEADERS:
        out += "HEADERS";
        break;
      case NGHTTP2_DATA:
        out += "DATA:" + std::to_string(frame.length);
        break;
      case NGHTTP2_RST_STREAM:
        out += "RST:" + std::to_string(frame.errorCode);
        break;
      case NGHTTP2_GOAWAY:
        out += "GOAWAY:" + std::to_string(frame.errorCode);
        break;
      default:
        // Other frame types appear by their number, so an unexpected frame still shows in a failed
        // comparison.
        out += "type" + std::to_string(frame.type);
    }
    // "+END" only on HEADERS and DATA, because the same flag bit means ACK on SETTINGS and PING.
    if ((frame.type == NGHTTP2_HEADERS || frame.type == NGHTTP2_DATA) &&
        (frame.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      out += "+END";
    }
    if (!frame.complete) out += "(cut)";
  }
  return out;
}

// Exact, case-sensitive match returning the first value; HTTP/2 header names arrive in lower case.
std::optional<std::string> HeaderOf(const Http2Response& response, std::string_view name) {
  for (const auto& [key, value] : response.headers) {
    if (key == name) return value;
  }
  return std::nullopt;
}

TEST(FakeServiceHttp2, RecordsRequestsAndServesThemLikeHttp11Ones) {
  FakeService fake(Http2Options());
  const Request batch =
      Signed("PUT", "/v3/passesBatch?x=1", R"([{"id":"p1","isInvalid":true}])", fake.port());
  Http2TestClient client(fake.port(), fake.caFile());
  ASSERT_TRUE(client.handshaken());
  ASSERT_EQ(client.alpn(), "h2");
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"content-type", "application/json"},
      {"x-dup", "1"},
      {"x-dup", "2"},
      {"authorization", *batch.Header("Authorization")}};
  // Both streams go out before anything is read, so the fake serves them on one connection at
  // once.
  const std::int32_t put = client.Request("PUT", batch.target, fields, batch.body);
  const std::int32_t get = client.Request("GET", "/nowhere", {}, "");
  ASSERT_TRUE(
      client.RunUntil([&] { return client.response(put).closed && client.response(get).closed; }));

  const Http2Response& answer = client.response(put);
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, R"(["p1"])");
  // The fake's own headers come first, then content-length, all lower-case over HTTP/2.
  EXPECT_EQ(answer.headers,
            (std::vector<std::pair<std::string, std::string>>{
                {"content-type", "application/json; charset=utf-8"}, {"content-length", "6"}}));
  // The GET has no token and is refused with 401 even though /nowhere is no endpoint.
  EXPECT_EQ(client.response(get).status, 401);  // no token

  std::vector<Request> requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The two streams complete on their own, so the fake may record them in either order; this puts
  // the PUT first.
  if (requests[0].method != "PUT") std::swap(requests[0], requests[1]);
  const Request& got = requests[0];
  EXPECT_EQ(got.method, "PUT");
  EXPECT_EQ(got.target, "/v3/passesBatch?x=1");
  EXPECT_EQ(got.version, "HTTP/2");
  // The recorded headers equal the ones sent, in order, with both x-dup values and no
  // pseudo-headers.
  EXPECT_EQ(got.headers, fields);
  EXPECT_EQ(got.body, batch.body);
  EXPECT_EQ(got.connection, 1);
  // The token signed for the loopback URL is valid over HTTP/2 too, where the target comes from
  // :path.
  EXPECT_EQ(fake.CheckToken(got), std::nullopt);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].body, "");

  const Counters counters = fake.counters();
  EXPECT_EQ(counters.connections, 1);
  EXPECT_EQ(counters.http2Connections, 1);
  EXPECT_EQ(counters.requests, 2);
  EXPECT_EQ(counters.resetsReceived, 0);
  EXPECT_EQ(counters.goawaysSent, 0);
}

TEST(FakeServiceHttp2, EndsStreamsInTheChosenStyle) {
  struct Case {
    const char* name;
    StreamEnd end;
    std::string body;
    std::string frames;
  };
  // 40,000 bytes fill two DATA frames of 16,384, HTTP/2's default largest frame, and a third of
  // 7,232: 16384 + 16384 + 7232 = 40000.
  const std::string large(40'000, 'x');
  const Case cases[] = {
      {"on the last DATA frame", StreamEnd::kWithLastData, "hello", "HEADERS DATA:5+END"},
      {"on HEADERS without a body", StreamEnd::kWithLastData, "", "HEADERS+END"},
      {"on the last of several DATA frames", StreamEnd::kWithLastData, large,
       "HEADERS DATA:16384 DATA:16384 DATA:7232+END"},
      {"in a trailing empty frame", StreamEnd::kTrailingEmptyFrame, "hello",
       "HEADERS DATA:5 DATA:0+END"},
      {"in a trailing empty frame without a body", StreamEnd::kTrailingEmptyFrame, "",
       "HEADERS DATA:0+END"},
      {"in a trailing empty frame after several", StreamEnd::kTrailingEmptyFrame, large,
       "HEADERS DATA:16384 DATA:16384 DATA:7232 DATA:0+END"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(Http2Options(c.end));
    // The table outlives every fake, so the handler may hold a reference to its case.
    fake.SetHandler([&c](const Request&) { return Reply{.status = 202, .body = c.body}; });
    Http2TestClient client(fake.port(), fake.caFile());
    const std::int32_t stream = client.Request("GET", "/", {}, "");
    ASSERT_TRUE(client.RunUntil([&] { return client.response(stream).closed; }));
    EXPECT_EQ(Summary(client.framesOf(stream)), c.frames);
    EXPECT_EQ(client.response(stream).status, 202);
    EXPECT_EQ(client.response(stream).body, c.body);
    // content-length is sent in every case, "0" for an empty body.
    EXPECT_EQ(HeaderOf(client.response(stream), "content-length"), std::to_string(c.body.size()));
  }
}

TEST(FakeServiceHttp2, Faults) {
  struct Case {
    const char* name;
    Reply reply;
    std::string frames;         // of the faulty stream
    std::string contentLength;  // promised; "" when no head arrives whole
    bool connectionEnds;
    bool goaway;  // a GOAWAY (NO_ERROR) comes before the end
  };
  // Status 200 and an empty header list come from Reply's defaults; only the fault and body differ
  // between cases.
  const Case cases[] = {
      {"body cut short: END_STREAM before the promised length",
       Reply{.body = "hello", .fault = Reply::Fault::kCutBody}, "HEADERS DATA:5+END", "105", false,
       false},
      {"reset mid-body: RST_STREAM INTERNAL_ERROR after half the body",
       Reply{.body = "hello!", .fault = Reply::Fault::kResetMidBody}, "HEADERS DATA:3 RST:2", "6",
       false, false},
      {"dropped before the reply", Reply{.body = "hello", .fault = Reply::Fault::kDropBeforeReply},
       "", "", true, false},
      {"dropped in the middle of the head",
       Reply{.headers = {{"X-Trace", "a b"}},
             .body = "hello",
             .fault = Reply::Fault::kDropMidHeaders},
       "HEADERS(cut)", "", true, false},
      {"GOAWAY after the answer", Reply{.body = "bye", .closeAfter = true}, "HEADERS DATA:3+END",
       "3", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fake(Http2Options());
    // Only /fault gets the faulty reply, so a later stream on the same connection shows whether
    // the connection survived.
    fake.SetHandler([&c](const Request& request) {
      return request.target == "/fault" ? c.reply : Reply{.body = "fine"};
    });
    Http2TestClient client(fake.port(), fake.caFile());
    const std::int32_t stream = client.Request("GET", "/fault", {}, "");
    client.RunUntil([&] { return client.response(stream).closed; });
    // Runs until the close, so frames that come with it, such as the GOAWAY, are collected before
    // the checks.
    if (c.connectionEnds) client.RunToEnd();
    EXPECT_EQ(Summary(client.framesOf(stream)), c.frames);
    const Http2Response& response = client.response(stream);
    EXPECT_EQ(HeaderOf(response, "content-length").value_or(""), c.contentLength);
    EXPECT_EQ(client.connectionEnded(), c.connectionEnds);
    // Stream 0 holds the connection's own frames; "GOAWAY:0" is GOAWAY with NO_ERROR.
    EXPECT_EQ(Summary(client.framesOf(0)).find("GOAWAY:0") != std::string::npos, c.goaway)
        << Summary(client.framesOf(0));
    EXPECT_EQ(fake.counters().goawaysSent, c.goaway ? 1 : 0);
    if (!c.connectionEnds) {
      // The other streams of the connection go on.
      const std::int32_t next = client.Request("GET", "/next", {}, "");
      ASSERT_TRUE(client.RunUntil([&] { return client.response(next).closed; }));
      EXPECT_EQ(client.response(next).body, "fine");
    }
  }
}

TEST(FakeServiceHttp2, DelaysHoldUpOnlyTheirOwnStream) {
  // Held by pointer so the test can destroy the fake while the client still runs.
  auto fake = std::make_unique<FakeService>(Http2Options(StreamEnd::kTrailingEmptyFrame));
  fake->SetHandler([](const Request& request) {
    if (request.target == "/hour") return Reply{.body = "late", .delay = 1h};
    if (request.target == "/soon") return Reply{.body = "soon", .delay = 20ms};
    return Reply{.body = "now"};
  });
  Http2TestClient client(fake->port(), fake->caFile());
  const std::int32_t hour = client.Request("GET", "/hour", {}, "");
  const std::int32_t soon = client.Request("GET", "/soon", {}, "");
  const std::int32_t now = client.Request("GET", "/now", {}, "");
  ASSERT_TRUE(
      client.RunUntil([&] { return client.response(soon).closed && client.response(now).closed; }));
  EXPECT_EQ(client.response(soon).body, "soon");
  EXPECT_EQ(client.response(now).body, "now");
  // The hour-long stream has received no frame at all, not even HEADERS.
  EXPECT_FALSE(client.response(hour).closed);
  EXPECT_TRUE(client.framesOf(hour).empty());
  // The destructor must not wait out the delay; the client then sees the connection end.
  fake.reset();  // stops with the hour-long answer still waiting
  client.RunToEnd();
  EXPECT_TRUE(client.connectionEnded());
}

TEST(FakeServiceHttp2, CountsResetsAndGoesAwayWhenTheyComeTooFast) {
  FakeService fake(Http2Options());
  Http2TestClient client(fake.port(), fake.caFile());
  // Opens a stream without END_STREAM, so its request stays incomplete, then resets it. A false
  // return means a write failed, which is how the client notices the closed connection.
  const auto openAndReset = [&client] {
    const std::int32_t stream = client.Request("PUT", "/", {}, "", /*endStream=*/false);
    if (!client.Flush()) return false;
    client.Reset(stream);
    return client.Flush();
  };
  // A few resets are counted and nothing more.
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(openAndReset());
  const std::int32_t answered = client.Request("GET", "/", {}, "");
  ASSERT_TRUE(client.RunUntil([&] { return client.response(answered).closed; }));
  // Unsigned, so the default handler answers 401; what matters is that the connection still
  // serves.
  EXPECT_EQ(client.response(answered).status, 401);
  EXPECT_EQ(fake.counters().resetsReceived, 10);
  EXPECT_EQ(fake.counters().goawaysSent, 0);

  // A burst beyond 1000 (refilled at 33 a second) ends the connection. The
  // bound is only there so that a fake without the limit fails the test.
  constexpr int kGiveUp = 100'000;
  int sent = 10;
  while (sent < kGiveUp && openAndReset()) ++sent;
  client.RunToEnd();
  EXPECT_TRUE(client.connectionEnded());
  const Counters counters = fake.counters();
  // The bucket allows 1000 and refills during the burst, so more than 1000 are counted before the
  // GOAWAY, and never more than were sent.
  EXPECT_GT(counters.resetsReceived, 1000);
  EXPECT_LE(counters.resetsReceived, sent);
  EXPECT_EQ(counters.goawaysSent, 1);
  // The reset streams never completed a request, so only the GET counts as a request.
  EXPECT_EQ(counters.requests, 1);
}

// --- Idle gaps ---

// What the client waits between rounds; every gap lasts at least that long,
// as the fake counts the round's last answer out before the client can read
// it and reads the next request only after the client sent it.
constexpr std::chrono::milliseconds kPauseBetweenRounds{30};

// Expects one gap before each of these request counts, each of at least the
// pause.
void ExpectIdleGaps(const Counters& counters, const std::vector<int>& requestsBefore) {
  // Collects each gap's request count in order and checks that it lasted at least the pause, e.g.
  // 30 ms is 30,000 us.
  std::vector<int> before;
  for (const IdleGap& gap : counters.idleGaps) {
    before.push_back(gap.requestsBefore);
    EXPECT_GE(gap.us, std::chrono::microseconds(kPauseBetweenRounds).count());
  }
  EXPECT_EQ(before, requestsBefore);
}

TEST(FakeServiceIdleGaps, MeasuresTheTimeBetweenRoundsOverSeveralConnections) {
  // Two parties: each connection's handler waits for the other's request, so both answers of a
  // round go out together.
  std::barrier roundArrived(2);
  FakeService fake;
  fake.SetHandler([&roundArrived](const Request&) {
    // Neither answer of a round goes out before both of its requests began,
    // so the fake is never idle within a round.
    roundArrived.arrive_and_wait();
    return Reply{.body = "ok"};
  });
  const Trust trust{.caFile = fake.caFile()};
  TlsClient first(fake.port(), trust);
  TlsClient second(fake.port(), trust);
  ASSERT_TRUE(first.handshaken());
  ASSERT_TRUE(second.handshaken());
  // A request on each connection, then both answers.
  const auto round = [&] {
    // The pause comes before every round, the first included, but the first request after the
    // start begins no gap.
    std::this_thread::sleep_for(kPauseBetweenRounds);
    ASSERT_TRUE(first.Send(RawRequest("PUT", "/first", "1")));
    ASSERT_TRUE(second.Send(RawRequest("PUT", "/second", "2")));
    EXPECT_EQ(first.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(second.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  };

  // The first round follows no idle time: three rounds, two gaps.
  for (int i = 0; i < 3; ++i) round();
  EXPECT_EQ(fake.counters().requests, 6);
  // Two requests per round, so the gaps before rounds two and three follow 2 and 4 requests.
  ExpectIdleGaps(fake.counters(), {2, 4});

  // Idle time that began before ClearRecords() is no gap.
  fake.ClearRecords();
  round();
  // The idle time before this round began before ClearRecords, so no gap is recorded.
  ExpectIdleGaps(fake.counters(), {});
  round();
  // The request count started again at ClearRecords, so the gap before this round follows 2
  // requests.
  ExpectIdleGaps(fake.counters(), {2});
}

TEST(FakeServiceIdleGaps, CountsRequestsThatArriveTogetherOnOneConnection) {
  FakeService fake;
  fake.SetHandler([](const Request&) { return Reply{.body = "ok"}; });
  TlsClient client(fake.port(), {.caFile = fake.caFile()});
  ASSERT_TRUE(client.handshaken());
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(kPauseBetweenRounds);
    // In one write: the second request is read before the first is answered.
    ASSERT_TRUE(client.Send(RawRequest("PUT", "/a", "1") + RawRequest("PUT", "/b", "2")));
    EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    EXPECT_EQ(client.ReadReply(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  }
  EXPECT_EQ(fake.counters().requests, 6);
  // As over two connections, two requests per round give gaps after 2 and 4.
  ExpectIdleGaps(fake.counters(), {2, 4});
}

TEST(FakeServiceIdleGaps, MeasuresTheTimeBetweenRoundsOverHttp2) {
  for (const StreamEnd end : {StreamEnd::kWithLastData, StreamEnd::kTrailingEmptyFrame}) {
    SCOPED_TRACE(end == StreamEnd::kWithLastData ? "END_STREAM on the last DATA frame"
                                                 : "END_STREAM in a trailing frame");
    FakeService fake(Http2Options(end));
    fake.SetHandler([](const Request&) { return Reply{.body = "ok"}; });
    Http2TestClient client(fake.port(), fake.caFile());
    ASSERT_EQ(client.alpn(), "h2");
    for (int i = 0; i < 3; ++i) {
      std::this_thread::sleep_for(kPauseBetweenRounds);
      const std::int32_t stream = client.Request("PUT", "/", {}, "1");
      ASSERT_TRUE(client.RunUntil([&] { return client.response(stream).closed; }));
      EXPECT_EQ(client.response(stream).body, "ok");
    }
    EXPECT_EQ(fake.counters().requests, 3);
    // One request per round, so the gaps before rounds two and three follow 1 and 2 requests.
    ExpectIdleGaps(fake.counters(), {1, 2});
  }
}

TEST(FakeServiceIdleGaps, ARequestResetBeforeItsAnswerIsOverWithItsStream) {
  FakeService fake(Http2Options());
  fake.SetHandler([](const Request&) { return Reply{.body = "ok"}; });
  Http2TestClient client(fake.port(), fake.caFile());
  ASSERT_EQ(client.alpn(), "h2");
  // Without END_STREAM, the stream's HEADERS begin a request that never completes, so the fake has
  // a request outstanding.
  const std::int32_t unfinished = client.Request("PUT", "/", {}, "", /*endStream=*/false);
  ASSERT_TRUE(client.Flush());
  client.Reset(unfinished);
  ASSERT_TRUE(client.Flush());
  // The fake idles from the reset to the next request, which makes a gap.
  const std::int32_t stream = client.Request("PUT", "/", {}, "1");
  ASSERT_TRUE(client.RunUntil([&] { return client.response(stream).closed; }));
  EXPECT_EQ(client.response(stream).body, "ok");
  ASSERT_EQ(fake.counters().idleGaps.size(), 1u);
  // The reset request counts among those before the gap, so the only gap follows 1 request.
  EXPECT_EQ(fake.counters().idleGaps[0].requestsBefore, 1);
}

}  // namespace
}  // namespace fake
