// The transport against a loopback fake: headers, resends, status texts,
// error messages, and connection reuse.
#include <openssl/evp.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "fake/connect_proxy.h"
#include "fake/gzip.h"
#include "fake_fixture.h"
#include "velrin/api.h"
#include "velrin/blocking.h"
#include "velrin/http.h"
#include "velrin/service_reach.h"

namespace velrin::testing {
namespace {

using fake::Reply;

// Hashes the bytes with OpenSSL's one-shot EVP_Digest and writes each digest byte as two lowercase
// hex digits, high nibble first, so a 32-byte SHA-256 digest becomes 64 characters. The tests look
// for this text inside a token's claims.
std::string Sha256Hex(std::string_view bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < size; ++i) {
    out.push_back(kHex[digest[i] >> 4]);
    out.push_back(kHex[digest[i] & 0xF]);
  }
  return out;
}

// The claims of a token, decoded from its middle segment.
std::string ClaimsOf(const std::string& authorization) {
  // The claims are the text between the first and second '.'. That segment is base64url, so it is
  // mapped to the standard alphabet ('-' to '+', '_' to '/') and padded to whole 4-character
  // groups, because EVP_DecodeBlock takes only complete groups.
  const std::size_t first = authorization.find('.');
  const std::size_t second = authorization.find('.', first + 1);
  std::string segment = authorization.substr(first + 1, second - first - 1);
  for (char& c : segment) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (segment.size() % 4 != 0) segment.push_back('=');
  // Decoding gives at most three bytes for every four characters, so a buffer as long as the
  // padded segment is always large enough.
  std::string out(segment.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(segment.data()),
                                static_cast<int>(segment.size()));
  // EVP_DecodeBlock counts 3 bytes per group, padding included. For example, 6 characters padded
  // to 8 decode to 6 bytes, of which only 4 are data; the zero bytes left over are trimmed below.
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '\0') out.pop_back();  // padding bytes
  return out;
}

// One update with a fixed id and IsInvalid set. SendsOnlyTheHeadersItShould pins its exact JSON
// serialization.
std::vector<PassUpdateInput> OneUpdate() {
  PassUpdateInput update;
  update.Id = "abcdefghijklmn";
  update.IsInvalid = true;
  return {update};
}

// Run once per protocol by INSTANTIATE_TEST_SUITE_P below. The fake_ service, served_,
// ReplyInTurn, reach(), kKey and kSecret come from FakeServiceTest.
class TransportTest : public FakeServiceTest {};

TEST_P(TransportTest, SendsOnlyTheHeadersItShould) {
  ReplyInTurn({Reply::Json(200, "OK", "[]")});
  const std::vector<PassUpdateInput> updates = OneUpdate();
  // The same PUT is sent twice: once with a body and once with an empty JSONPayload(). The two
  // recorded requests show how headers differ when no body is present.
  APIResult withBody = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, updates);
  ASSERT_FALSE(withBody.err) << withBody.err->message;
  APIResult without = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload());
  ASSERT_FALSE(without.err) << without.err->message;

  const std::vector<fake::Request> got = fake_.requests();
  ASSERT_EQ(got.size(), 2u);
  const fake::Request& put = got[0];
  EXPECT_EQ(put.method, "PUT");
  EXPECT_EQ(put.target, "/v3/passesBatch");
  EXPECT_EQ(put.body, R"([{"id":"abcdefghijklmn","dynamicImages":{},"isInvalid":true}])");
  EXPECT_EQ(put.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(put.Header("Content-Length"), std::to_string(put.body.size()));
  EXPECT_EQ(put.Header("Accept-Encoding"), "gzip");
  EXPECT_EQ(put.Header("User-Agent"), "tarnwell/" TARNWELL_VERSION);
  // Exactly one Authorization header: the token is added once, never duplicated.
  EXPECT_EQ(put.HeaderCount("Authorization"), 1);
  for (const char* absent : {"Accept", "Expect", "Transfer-Encoding", "Cookie"}) {
    EXPECT_EQ(put.HeaderCount(absent), 0) << absent;
  }

  const fake::Request& bare = got[1];
  EXPECT_EQ(bare.body, "");
  EXPECT_EQ(bare.Header("Content-Length"), "0");
  EXPECT_EQ(bare.HeaderCount("Content-Type"), 0);
  // The token of a bodiless request carries the SHA-256 of the empty string, so the token is bound
  // to the exact body that was sent.
  EXPECT_NE(ClaimsOf(*bare.Header("Authorization")).find(Sha256Hex("")), std::string::npos);
  ExpectEveryTokenValid();

  // Requests that follow one another on kept handles carry nothing of the
  // ones before: their own method, target, headers and body.
  fake_.ClearRecords();
  // SendHttp is the lower layer beneath sendAPIRequest. It adds no Authorization header of its
  // own, which the second request checks below.
  ASSERT_FALSE(
      SendHttp("PUT", fake_.baseUrl() + "first", {{"X-Only-First", "1"}}, JSONPayload(updates))
          .err);
  ASSERT_FALSE(SendHttp("GET", fake_.baseUrl() + "second", {}, JSONPayload()).err);
  const std::vector<fake::Request> pair = fake_.requests();
  ASSERT_EQ(pair.size(), 2u);
  EXPECT_EQ(pair[0].HeaderCount("X-Only-First"), 1);
  EXPECT_EQ(pair[1].method, "GET");
  EXPECT_EQ(pair[1].target, "/second");
  EXPECT_EQ(pair[1].HeaderCount("X-Only-First"), 0);
  EXPECT_EQ(pair[1].HeaderCount("Authorization"), 0);
  EXPECT_EQ(pair[1].body, "");
}

// Only the exact, case-sensitive version "v2" gives a token without a "url" claim. "V2", "v22" and
// the empty version all get the other token. Every token names the key.
TEST_P(TransportTest, VersionChoosesTheToken) {
  ReplyInTurn({Reply::Json(200, "OK", "[]")});
  struct Case {
    const char* version;
    bool v2Token;
  };
  for (const Case& c : {Case{"v2", true}, Case{"v3", false}, Case{"V2", false}, Case{"v22", false},
                        Case{"", false}}) {
    SCOPED_TRACE(std::string("version '") + c.version + "'");
    fake_.ClearRecords();
    ASSERT_FALSE(sendAPIRequest("PUT", "x", c.version, kKey, kSecret, JSONPayload()).err);
    const std::string claims = ClaimsOf(*fake_.requests().at(0).Header("Authorization"));
    // A "url" claim is absent exactly when the case expects the v2 token.
    EXPECT_EQ(claims.find("\"url\"") == std::string::npos, c.v2Token) << claims;
    EXPECT_NE(claims.find("\"key\":\"test-key\""), std::string::npos) << claims;
  }
}

TEST_P(TransportTest, ResendPolicy) {
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    std::size_t sends;
    bool ok;
    std::string bodyOrMessage;
  };
  // Each case fixes how many sends the fake must see and the outcome. A failure's message is
  // "<status> <reason>: " followed by the body's "error" member, or else the raw body. For
  // example, 503 with {"error":"busy"} gives "503 Service Unavailable: busy", while 599 with an
  // empty reason gives "599 : ". Seven sends is the most any case sees.
  const std::vector<Case> cases = {
      {"429 then 200",
       {Reply::Json(429, "Too Many Requests", ""), Reply::Json(200, "OK", "[\"a\"]")},
       2,
       true,
       "[\"a\"]"},
      {"503 every time",
       {Reply::Json(503, "Service Unavailable", "{\"error\":\"busy\"}")},
       7,
       false,
       "503 Service Unavailable: busy"},
      {"500 then 201 every time",
       {Reply::Json(500, "Internal Server Error", ""), Reply::Json(201, "Created", "[\"b\"]")},
       7,
       true,
       "[\"b\"]"},
      {"502 then 404 then 200",
       {Reply::Json(502, "Bad Gateway", ""), Reply::Json(404, "Not Found", ""),
        Reply::Json(200, "OK", "[]")},
       3,
       true,
       "[]"},
      {"599 with an empty reason", {Reply::Json(599, "", "")}, 7, false, "599 : "},
      {"404 is final",
       {Reply::Json(404, "Not Found", "{\"error\":\"Record is not found\"}")},
       1,
       false,
       "404 Not Found: Record is not found"},
      {"400 is final", {Reply::Json(400, "Bad Request", "{}")}, 1, false, "400 Bad Request: "},
      {"401 is final", {Reply::Json(401, "Unauthorized", "")}, 1, false, "401 Unauthorized: "},
      {"409 is final",
       {Reply::Json(409, "Conflict", "not json")},
       1,
       false,
       "409 Conflict: not json"},
      {"200", {Reply::Json(200, "OK", "[]")}, 1, true, "[]"},
      {"201", {Reply::Json(201, "Created", "{}")}, 1, true, "{}"},
      {"204 has no body", {Reply::Json(204, "No Content", "")}, 1, true, ""},
      {"304 is a failure", {Reply::Json(304, "Not Modified", "")}, 1, false, "304 Not Modified: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRecords();
    // Resetting served_ starts this case's reply list from its first entry again. Without it, the
    // previous case's position would carry over.
    served_ = 0;
    ReplyInTurn(c.replies);
    const std::vector<PassUpdateInput> updates = OneUpdate();
    APIResult result = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, updates);
    const std::vector<fake::Request> got = fake_.requests();
    EXPECT_EQ(got.size(), c.sends);
    if (c.ok) {
      // On success both the raw bytes and the parsed response are set. On failure neither is set,
      // only err.
      ASSERT_FALSE(result.err) << result.err->message;
      EXPECT_EQ(*result.responseBytes, c.bodyOrMessage);
      EXPECT_TRUE(result.response.has_value());
    } else {
      ASSERT_TRUE(result.err);
      EXPECT_EQ(result.err->message, c.bodyOrMessage);
      EXPECT_FALSE(result.responseBytes);
      EXPECT_FALSE(result.response);
    }
    // Every resend is the same request, token included.
    for (const fake::Request& r : got) {
      EXPECT_EQ(r.body, got[0].body);
      EXPECT_EQ(r.Header("Authorization"), got[0].Header("Authorization"));
    }
  }
  ExpectEveryTokenValid();
}

// A reply of 503 every time uses all seven sends, which puts six kResendPause waits between them.
TEST_P(TransportTest, ResendsArePausedAQuarterSecond) {
  ReplyInTurn({Reply::Json(503, "Service Unavailable", "")});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload()).err);
  // Six pauses at least; no upper bound, which would only measure the machine.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 6 * kResendPause);
}

// A failed answer's message, and what it is to those who act on it: the
// status and the kind come from the answer, never from the message.
TEST_P(TransportTest, ErrorDescriptions) {
  using Kind = Error::Kind;
  // kind defaults to kAnswered, the kind for any status the client gives no meaning of its own.
  // Only 401 and 404 map to other kinds here.
  struct Case {
    const char* name;
    Reply reply;
    std::string message;
    Kind kind = Kind::kAnswered;
  };
  const std::string html = "<html><body><h1>Bad, \"gateway\"</h1>\n</body></html>";
  const std::vector<Case> cases = {
      {"refused credentials", Reply::Json(401, "Unauthorized", "{\"error\":\"bad token\"}"),
       "401 Unauthorized: bad token", Kind::kRefusedCredential},
      // HTTP/2 carries no reason phrase: the client uses the standard one.
      {"odd reason phrase", Reply::Json(401, "Go Away", "{\"error\":\"no\"}"),
       overHttp2() ? "401 Unauthorized: no" : "401 Go Away: no",
       overHttp2() ? Kind::kRefusedCredential : Kind::kAnswered},
      {"error member", Reply::Json(404, "Not Found", "{\"error\":\"Record is not found\"}"),
       "404 Not Found: Record is not found", Kind::kRecordNotFound},
      {"error member in other case", Reply::Json(403, "Forbidden", "{\"ERROR\":\"nope\"}"),
       "403 Forbidden: nope"},
      {"a body that names another status",
       Reply::Json(403, "Forbidden", "{\"error\":\"401 Unauthorized\"}"),
       "403 Forbidden: 401 Unauthorized"},
      {"html page carried whole", Reply::Json(418, "I'm a teapot", html),
       "418 I'm a teapot: " + html},
      {"empty object", Reply::Json(400, "Bad Request", "{}"), "400 Bad Request: "},
      {"object without error", Reply::Json(400, "Bad Request", "{\"code\":7}"),
       "400 Bad Request: "},
      {"empty body", Reply::Json(400, "Bad Request", ""), "400 Bad Request: "},
      {"json string body", Reply::Json(400, "Bad Request", "\"x\""), "400 Bad Request: \"x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReplyInTurn({c.reply});
    APIResult result = sendAPIRequest("PUT", "passes/x", "v3", kKey, kSecret, JSONPayload());
    ASSERT_TRUE(result.err);
    EXPECT_EQ(result.err->message, c.message);
    EXPECT_EQ(result.err->kind, c.kind);
    // The status always comes from the reply, even when the message or body names another status.
    EXPECT_EQ(result.err->status, c.reply.status);
  }
}

// A body that ends before its Content-Length (HTTP/1.1: the connection
// closes; HTTP/2: END_STREAM early, or RST_STREAM mid-body) is a failure with
// the transport's messages.
TEST_P(TransportTest, BodiesCutShort) {
  // Each fault is tried on a 200, a 404 and a 503, in turn.
  for (const Reply::Fault fault : {Reply::Fault::kCutBody, Reply::Fault::kResetMidBody}) {
    SCOPED_TRACE(fault == Reply::Fault::kCutBody ? "cut body" : "reset mid-body");
    // Builds a JSON reply that the fake damages with this loop's fault.
    const auto faulty = [fault](int status, std::string reason, std::string body) {
      Reply reply = Reply::Json(status, std::move(reason), std::move(body));
      reply.fault = fault;
      return reply;
    };
    served_ = 0;
    ReplyInTurn({faulty(200, "OK", "[\"abcdef\"]")});
    APIResult result = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload());
    ASSERT_TRUE(result.err);
    // A 200 whose body cannot be read is reported with status 500 and a fixed text, not as the 200
    // that arrived.
    EXPECT_EQ(result.err->message, "500 Server Error: Could not read response body");

    // On an error answer the part that arrived is the description.
    served_ = 0;
    ReplyInTurn({faulty(404, "Not Found", "partial!")});
    result = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload());
    ASSERT_TRUE(result.err);
    // When the stream is reset mid-body, only "part" arrives. When the body is cut, all of
    // "partial!" arrives and the connection closes before the declared length is reached.
    EXPECT_EQ(result.err->message,
              fault == Reply::Fault::kCutBody ? "404 Not Found: partial!" : "404 Not Found: part");

    // A 503 cut short is still an answer: the resends go on.
    fake_.ClearRecords();
    served_ = 0;
    // The 503 is followed by a 200. The cut-short 503 is still resent, so exactly two sends
    // arrive.
    ReplyInTurn({faulty(503, "Service Unavailable", "xx"), Reply::Json(200, "OK", "[]")});
    result = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload());
    ASSERT_FALSE(result.err) << result.err->message;
    EXPECT_EQ(fake_.requests().size(), 2u);
  }
}

// Reply bodies are capped at kMaxReplyBodyBytes, counted after gzip inflation, so a small
// compressed body cannot expand without limit. A body of exactly the cap is read whole; one byte
// more fails.
TEST_P(TransportTest, BodiesPastTheBoundAreNotRead) {
  // The fake keeps streaming after this opening and never ends the body.
  const auto endless = [](int status, std::string reason) {
    Reply reply = Reply::Json(status, std::move(reason), "[\"endless\",");
    reply.fault = Reply::Fault::kEndlessBody;
    return reply;
  };
  const auto gzipped = [](std::size_t inflated) {
    // GzippedZeros gives a gzip stream that inflates to the given number of zero bytes. The
    // Content-Encoding header makes the client inflate it.
    Reply reply = Reply::Json(200, "OK", fake::GzippedZeros(inflated));
    reply.headers.emplace_back("Content-Encoding", "gzip");
    return reply;
  };
  struct Case {
    const char* name;
    Reply reply;
    bool ok;  // else the body could not be read
  };
  const std::vector<Case> cases = {
      {"an endless 200", endless(200, "OK"), false},
      {"an endless 404", endless(404, "Not Found"), false},
      // Not resent: it would only come again.
      {"an endless 503", endless(503, "Service Unavailable"), false},
      {"gzip inflating to one byte past the bound", gzipped(kMaxReplyBodyBytes + 1), false},
      {"gzip inflating to 256 MiB", gzipped(std::size_t{256} << 20), false},
      {"gzip inflating to the bound exactly", gzipped(kMaxReplyBodyBytes), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRecords();
    served_ = 0;
    ReplyInTurn({c.reply});
    APIResult result = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload());
    // Even a 503 is sent once only when its body runs past the cap.
    EXPECT_EQ(fake_.requests().size(), 1u);
    if (c.ok) {
      ASSERT_FALSE(result.err) << result.err->message;
      // The body that inflates to exactly the cap arrives in full, as zero bytes.
      EXPECT_EQ(*result.responseBytes, std::string(kMaxReplyBodyBytes, '\0'));
    } else {
      ASSERT_TRUE(result.err);
      EXPECT_EQ(result.err->message, "500 Server Error: Could not read response body");
    }
  }
}

// A transport failure with no reply takes its message from the client, not from a status. The
// message is "Put <url>: " with the method in title case, followed by the cause.
TEST_P(TransportTest, NoAnswerGivesTheClientsMessage) {
  // The first answer asks for a resend; the resend gets no answer at all.
  Reply drop;
  // The fake closes the connection before writing any reply.
  drop.fault = Reply::Fault::kDropBeforeReply;
  ReplyInTurn({Reply::Json(503, "Service Unavailable", ""), drop});
  APIResult result = sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload());
  ASSERT_TRUE(result.err);
  const std::string prefix = "Put " + fake_.baseUrl() + "v3/passesBatch: ";
  EXPECT_EQ(result.err->message.substr(0, prefix.size()), prefix) << result.err->message;
  // Something must follow the prefix: the cause is never empty.
  EXPECT_GT(result.err->message.size(), prefix.size());
  // No further resend after the failure (libcurl may retry a dropped request
  // once on a fresh connection by itself).
  EXPECT_LE(fake_.requests().size(), 3u);
}

// Once the FakeService in the inner block is destroyed, nothing listens at its address, so the
// connection is refused. rfind(..., 0) == 0 tests for a prefix.
TEST_P(TransportTest, RefusedConnection) {
  std::string url;
  {
    fake::FakeService gone;
    url = gone.baseUrl() + "v3/passesBatch";
  }
  HttpResult result = SendHttp("PUT", url, {}, JSONPayload());
  ASSERT_TRUE(result.err);
  // On a transport failure there is no response at all, only err.
  EXPECT_FALSE(result.res);
  EXPECT_EQ(result.err->message.rfind("Put " + url + ": ", 0), 0u) << result.err->message;
}

// The TLS handshake fails before any request is written, so the stranger records none.
TEST_P(TransportTest, UntrustedCertificateIsRefused) {
  fake::FakeService stranger;  // its own CA, which this client does not trust
  HttpResult result = SendHttp("PUT", stranger.baseUrl() + "v3/passesBatch", {}, JSONPayload());
  ASSERT_TRUE(result.err);
  EXPECT_EQ(result.err->message.rfind("Put " + stranger.baseUrl(), 0), 0u) << result.err->message;
  EXPECT_TRUE(stranger.requests().empty());
}

// Names a proxy for the requests made while it lives, as an operator's
// HTTPS_PROXY does (libcurl reads the setting for each new connection).
class ProxySetting {
 public:
  // The third argument 1 overwrites any https_proxy already set in the environment.
  explicit ProxySetting(const std::string& url) { ::setenv("https_proxy", url.c_str(), 1); }
  // Unsetting on destruction scopes the proxy to one block. Copying is deleted, so the variable is
  // unset only once.
  ~ProxySetting() { ::unsetenv("https_proxy"); }
  ProxySetting(const ProxySetting&) = delete;
  ProxySetting& operator=(const ProxySetting&) = delete;
};

// Whatever a proxy answers to CONNECT must surface as a transport failure, never as the service's
// own status. The service must see no request whenever the tunnel or TLS fails.
TEST_P(TransportTest, ProxyAnswersAreNeverTheServices) {
  using Proxy = fake::ConnectProxy;
  fake::FakeService stranger;  // its own CA, which this client does not trust
  struct Case {
    const char* name;
    Proxy::Options proxy;
    const fake::FakeService* service;
    bool ok;
    const char* cause;  // words of the client's message after "Put <url>: ", if any
  };
  // Builds proxy options that refuse the CONNECT with the given status, reason and body.
  const auto refusing = [](int status, const char* reason, const char* body) {
    return Proxy::Options{
        .mode = Proxy::Mode::kRefuse, .status = status, .reason = reason, .body = body};
  };
  const std::vector<Case> cases = {
      {"an honest tunnel", {}, &fake_, true, ""},
      {"CONNECT refused with 401", refusing(401, "Unauthorized", R"({"error":"who?"})"), &fake_,
       false, "401"},
      {"CONNECT refused with 407", refusing(407, "Proxy Authentication Required", ""), &fake_,
       false, "407"},
      {"CONNECT refused with 502", refusing(502, "Bad Gateway", "upstream down"), &fake_, false,
       "502"},
      // How the client words it depends on when it learns: "", any message.
      {"a tunnel closed at once", {.mode = Proxy::Mode::kCloseTunnel}, &fake_, false, ""},
      {"an untrusted certificate through an honest tunnel",
       {},
       &stranger,
       false,
       "SSL certificate problem"},
  };
  // Every case that reaches fake_ is answered with 200 "[]".
  ReplyInTurn({Reply::Json(200, "OK", "[]")});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh proxy for each case, so connects() holds only this case's CONNECTs.
    Proxy proxy(c.proxy);
    fake_.ClearRecords();
    const std::string url = c.service->baseUrl() + "v3/passesBatch";
    HttpResult sent;
    {
      // The proxy setting lives only for this send, so later sends in the suite connect directly.
      ProxySetting setting(proxy.url());
      sent = SendHttp("PUT", url, {}, JSONPayload());
    }
    EXPECT_EQ(proxy.connects(), std::vector<std::string>{url.substr(8, url.find('/', 8) - 8)});
    if (c.ok) {
      ASSERT_FALSE(sent.err) << sent.err->message;
      EXPECT_EQ(sent.res->Status, "200 OK");
      EXPECT_EQ(fake_.requests().size(), 1u);
      continue;
    }
    ASSERT_TRUE(sent.err);
    EXPECT_FALSE(sent.res);
    const std::string& message = sent.err->message;
    EXPECT_EQ(message.rfind("Put " + url + ": ", 0), 0u) << message;
    // 6 is the length of "Put " plus ": ". The message must go on past that prefix, and the case's
    // cause must appear after it. An empty cause always matches.
    EXPECT_GT(message.size(), 6 + url.size()) << message;
    EXPECT_NE(message.find(c.cause, 6 + url.size()), std::string::npos) << message;
    EXPECT_TRUE(fake_.requests().empty());
    EXPECT_TRUE(stranger.requests().empty());
  }
}

// Built with a default ServiceReach, the handshake limit is ten seconds.
TEST(HandshakeLimitTest, TenSecondsAsBuilt) {
  EXPECT_EQ(internal::ReachOf(ServiceReach()).tlsHandshakeLimit, std::chrono::seconds(10));
}

TEST_P(TransportTest, HandshakeLimit) {
  constexpr std::chrono::milliseconds kLimit{300};
  TestReach shorter = reach();
  shorter.tlsHandshakeLimit = kLimit;
  // Restarts the client with a 300 ms handshake limit. A false result means the restart succeeded.
  // The later messages derive their "300 milliseconds" from kLimit.
  ASSERT_FALSE(RestartClientForTesting(shorter));
  fake::SilentPeer silent;  // takes the TCP connection, never answers the ClientHello
  struct Case {
    const char* name;
    std::string baseUrl;
    std::chrono::milliseconds answerDelay;
    bool ok;
  };
  // The silent peer trips the limit. The fake's 900 ms delay (3 × 300 ms) comes after the
  // handshake and must still succeed.
  const std::vector<Case> cases = {
      {"a peer that never answers the ClientHello", silent.baseUrl(), {}, false},
      // The limit is on the handshake only, not on waiting for the answer.
      {"an answer slower than the limit", fake_.baseUrl(), 3 * kLimit, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both cases use this reply: only its delay differs.
    served_ = 0;
    Reply slow = Reply::Json(200, "OK", "[]");
    slow.delay = c.answerDelay;
    ReplyInTurn({slow});
    const std::string url = c.baseUrl + "v3/passesBatch";
    const HttpResult result = SendHttp("PUT", url, {}, JSONPayload());
    if (c.ok) {
      ASSERT_FALSE(result.err) << result.err->message;
      EXPECT_EQ(result.res->StatusCode, 200);
    } else {
      ASSERT_TRUE(result.err);
      EXPECT_EQ(result.err->message,
                "Put " + url + ": TLS handshake timed out after 300 milliseconds");
    }
  }
}

TEST_P(TransportTest, FollowsAtMostTenRedirects) {
  // Each target ends in a hop number. Hops below 3 redirect with 307 to the next hop, and hop 3
  // answers 200, so hop/0 reaches the body after three redirects.
  fake_.SetHandler([this](const fake::Request& request) {
    const int hop = std::stoi(request.target.substr(request.target.rfind('/') + 1));
    if (hop == 3) return Reply::Json(200, "OK", "[\"done\"]");
    Reply redirect = Reply::Json(307, "Temporary Redirect", "");
    redirect.headers.emplace_back("Location", fake_.baseUrl() + "hop/" + std::to_string(hop + 1));
    return redirect;
  });
  HttpResult followed = SendHttp("PUT", fake_.baseUrl() + "hop/0", {}, JSONPayload());
  ASSERT_FALSE(followed.err) << followed.err->message;
  EXPECT_EQ(followed.res->Body, "[\"done\"]");

  // Every request is now redirected back to "again", forming an endless loop.
  fake_.SetHandler([this](const fake::Request&) {
    Reply redirect = Reply::Json(308, "Permanent Redirect", "");
    redirect.headers.emplace_back("Location", fake_.baseUrl() + "again");
    return redirect;
  });
  fake_.ClearRecords();
  HttpResult loop = SendHttp("PUT", fake_.baseUrl() + "again", {}, JSONPayload());
  ASSERT_TRUE(loop.err);
  EXPECT_EQ(loop.err->message.rfind("Put " + fake_.baseUrl() + "again: ", 0), 0u);
  // The fake sees 11 requests, the first plus ten redirects followed, before the client gives up
  // with its own error.
  EXPECT_EQ(fake_.requests().size(), 11u);
}

// CanonicalHeaderKey capitalizes the first letter of each hyphen-separated word and lower-cases
// the rest. For example, "x-custom-NAME" becomes "X-Custom-Name".
TEST_P(TransportTest, HeaderNamesAreCanonical) {
  ReplyInTurn({Reply::Json(200, "OK", "")});
  ASSERT_FALSE(SendHttp("PUT", fake_.baseUrl() + "x", {{"x-custom-NAME", "1"}}, JSONPayload()).err);
  const fake::Request got = fake_.requests().at(0);
  bool found = false;
  // HTTP/2 sends every field name in lower case.
  const std::string sent = overHttp2() ? "x-custom-name" : "X-Custom-Name";
  // The loop checks every recorded field for the sent name with the value "1".
  for (const auto& [name, value] : got.headers) found |= name == sent && value == "1";
  EXPECT_TRUE(found);
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("AUTHORIZATION"), "Authorization");

  // A value that would smuggle in a header of its own is refused unsent.
  fake_.ClearRecords();
  // A CR LF inside a value fails the send before anything goes out, so the fake records no
  // request.
  EXPECT_TRUE(SendHttp("PUT", fake_.baseUrl() + "x", {{"X-A", "1\r\nX-B: 2"}}, JSONPayload()).err);
  EXPECT_TRUE(fake_.requests().empty());
}

TEST_P(TransportTest, ConnectionsAreKeptAliveAndShared) {
  ReplyInTurn({Reply::Json(200, "OK", "[]")});
  // Fifty sequential sends all travel over the one connection the fake accepts.
  for (int i = 0; i < 50; ++i) {
    ASSERT_FALSE(sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload()).err);
  }
  EXPECT_EQ(fake_.connectionsAccepted(), 1);

  constexpr int kThreads = 10;
  constexpr int kEach = 30;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Ten threads send 30 requests each at the same time, 300 in all. Together with the first 50,
    // the fake must record 350.
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        if (sendAPIRequest("PUT", "passesBatch", "v3", kKey, kSecret, JSONPayload()).err) {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(fake_.requests().size(), 50u + kThreads * kEach);
  // HTTP/1.1: a connection per request in flight at most; HTTP/2: one for all.
  if (overHttp2()) {
    EXPECT_EQ(fake_.connectionsAccepted(), 1);
  } else {
    // connectionsAccepted counts from the start of the test, so it includes the connection of the
    // first 50 sends.
    EXPECT_LE(fake_.connectionsAccepted(), kThreads);
  }
  const fake::Counters counters = fake_.counters();
  // Over HTTP/1.1 no connection may be HTTP/2. Over HTTP/2 every connection must be, with no
  // stream resets and no GOAWAY frames.
  EXPECT_EQ(counters.http2Connections, overHttp2() ? counters.connections : 0);
  EXPECT_EQ(counters.resetsReceived, 0);
  EXPECT_EQ(counters.goawaysSent, 0);
}

// Runs every TEST_P in the suite once per protocol in kBothProtocols, naming each run with
// ProtocolName. overHttp2() tells the tests which protocol is in use.
INSTANTIATE_TEST_SUITE_P(Protocols, TransportTest, kBothProtocols, ProtocolName);

}  // namespace
}  // namespace velrin::testing
