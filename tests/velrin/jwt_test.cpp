// Tests of the Authorization values: each token is taken apart and checked
// with a base64url decoder and an HMAC built here, not with the signer's own.
#include "velrin/jwt.h"
#include "velrin/jwt_forms.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velrin {
namespace {

using std::chrono::system_clock;

// CheckedClaims compares the header segment byte for byte with this and also decodes it to
// kHeaderJSON, so both the JSON and its exact base64url text are fixed.
constexpr std::string_view kHeaderSegment = "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9";
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";
// SignatureIsTheHashOfTheSentBody compares against this so that a signature over no bytes cannot
// pass there.
constexpr std::string_view kEmptySha256 =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The fraction lets cases place a reading inside a second, to check that tokens count whole
// seconds only.
system_clock::time_point At(std::int64_t seconds, std::chrono::milliseconds fraction = {}) {
  return system_clock::time_point(std::chrono::seconds(seconds)) + fraction;
}

// A clock that returns the given readings in turn and counts how often it
// was read; past the last reading it keeps returning that one.
struct ScriptedClock {
  std::vector<system_clock::time_point> readings;
  // The counter sits behind a shared pointer so that the lambda from AsClock, which copies the
  // struct's members, and the test reading *reads afterwards see one count.
  std::shared_ptr<int> reads = std::make_shared<int>(0);

  Clock AsClock() const {
    return [readings = readings, reads = reads] {
      // k is the count before this read. Once past the last reading the index stays on it, so
      // extra reads return that reading unchanged.
      const auto k = static_cast<std::size_t>((*reads)++);
      return readings[k < readings.size() ? k : readings.size() - 1];
    };
  }
};

// Unpadded base64url; nullopt for any other character, padding included.
std::optional<std::string> DecodeBase64Url(std::string_view text) {
  // Each character adds 6 bits, and a byte is emitted whenever 8 or more are pending, taken from
  // the top of the pending bits. For "QQ" the first character leaves 6 pending; the second makes
  // 12, emits the upper 8 and leaves 4, which are dropped.
  std::string out;
  std::uint32_t bits = 0;
  int pending = 0;
  for (const char c : text) {
    int v = 0;
    if (c >= 'A' && c <= 'Z') {
      v = c - 'A';
    } else if (c >= 'a' && c <= 'z') {
      v = c - 'a' + 26;
    } else if (c >= '0' && c <= '9') {
      v = c - '0' + 52;
    } else if (c == '-') {
      v = 62;
    } else if (c == '_') {
      v = 63;
    } else {
      return std::nullopt;
    }
    bits = bits << 6 | static_cast<std::uint32_t>(v);
    pending += 6;
    if (pending >= 8) {
      pending -= 8;
      out.push_back(static_cast<char>(bits >> pending & 0xFF));
    }
  }
  // A lone character in a final group holds only 6 bits, less than a byte, so 6 leftover bits mean
  // the length was 4n+1.
  if (pending >= 6) return std::nullopt;  // a length of 4n+1 is impossible
  return out;
}

// One-shot EVP digest; returns the raw 32 bytes, not hex.
std::string Sha256(std::string_view bytes) {
  std::array<unsigned char, 32> digest{};
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr);
  return std::string(digest.begin(), digest.end());
}

// Two lower-case hex digits per byte, high nibble first, which is the form the signature claim
// uses to carry a hash.
std::string Hex(std::string_view bytes) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// HMAC-SHA-256 put together from SHA-256 (RFC 2104).
std::string HmacSha256(std::string_view key, std::string_view message) {
  constexpr std::size_t kBlock = 64;
  // HMAC works on 64-byte blocks. A longer key is first replaced by its 32-byte SHA-256, and any
  // key is then padded with zero bytes to a full block, so an empty secret becomes 64 zero bytes.
  std::string k = key.size() > kBlock ? Sha256(key) : std::string(key);
  k.resize(kBlock, '\0');
  std::string inner = k;
  std::string outer = k;
  for (std::size_t i = 0; i < kBlock; ++i) {
    inner[i] = static_cast<char>(inner[i] ^ 0x36);
    outer[i] = static_cast<char>(outer[i] ^ 0x5c);
  }
  // The result is the outer hash of the outer-padded key, followed by the inner hash of the
  // inner-padded key and the message.
  return Sha256(outer + Sha256(inner + std::string(message)));
}

// Checks everything but the claims and returns the claims' JSON text.
std::string CheckedClaims(const std::string& value, std::string_view secret) {
  // The value must be the scheme, then three base64url segments joined by exactly two dots. The
  // header must be the fixed one, and the last segment must be the HMAC, under secret, of the
  // first two segments with the dot between them.
  constexpr std::string_view kScheme = "VRAuth ";
  EXPECT_TRUE(value.starts_with(kScheme)) << value;
  const std::string token = value.substr(kScheme.size());
  const std::size_t dot1 = token.find('.');
  // With no dot at all, dot1 is npos and dot1 + 1 wraps to 0, so this search also finds nothing
  // and the check below returns.
  const std::size_t dot2 = token.find('.', dot1 + 1);
  EXPECT_NE(dot2, std::string::npos) << token;
  EXPECT_EQ(token.find('.', dot2 + 1), std::string::npos) << token;
  // Returning early keeps the substr calls below from running without a second dot; the caller's
  // comparison with "" then fails.
  if (dot2 == std::string::npos) return "";

  const std::string_view header = std::string_view(token).substr(0, dot1);
  const std::string_view claims = std::string_view(token).substr(dot1 + 1, dot2 - dot1 - 1);
  const std::string_view mac = std::string_view(token).substr(dot2 + 1);
  EXPECT_EQ(header, kHeaderSegment);
  EXPECT_EQ(DecodeBase64Url(header), std::string(kHeaderJSON));
  // A 32-byte HMAC takes 43 unpadded base64url characters, since 256 bits fill 42 characters and
  // part of one more.
  EXPECT_EQ(mac.size(), 43u);
  // The MAC covers the token text up to the second dot, that is the header and claims segments as
  // sent.
  EXPECT_EQ(DecodeBase64Url(mac), HmacSha256(secret, token.substr(0, dot2)));
  // A claims segment that does not decode returns a marker that no expected JSON matches.
  return DecodeBase64Url(claims).value_or("<not base64url>");
}

PassUpdateInput Invalidation(std::string id) {
  PassUpdateInput update;
  update.Id = std::move(id);
  update.IsInvalid = true;
  return update;
}

// Known-answer values, computed apart from this code base.
TEST(JWTTest, KnownAnswers) {
  const PassUpdateInput update = Invalidation("ABCDEFGHIJKLMN");
  // A fixed clock makes both tokens fully determined, so they are compared as whole strings.
  const Clock clock = [] { return At(1700000000); };
  EXPECT_EQ(GenerateJWT("key-1", "secret", "PUT", "https://api.velrin.com/v3/passes/ABCDEFGHIJKLMN",
                        update, clock),
            "VRAuth "
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9."
            "eyJleHAiOjE3MDAwMDM2MDAsImlhdCI6MTY5OTk5OTk5MCwia2V5Ijoia2V5LTEiLCJtZXRob2QiOiJQVVQiL"
            "CJzaWduYXR1cmUiOiI5NjM5ZTRkZWYyOTJiYzNiZGQ4ODVjZDFmN2Y0NTlhZmRhNjNmY2E5MzRhOTk2OWQzMW"
            "E1NGQwZjBkOTBmZWMwIiwidXJsIjoiaHR0cHM6Ly9hcGkudmVscmluLmNvbS92My9wYXNzZXMvQUJDREVGR0h"
            "JSktMTU4ifQ.gcwtpwDMnvpfqaKqsKcj8CNUbGYeVv4UjWdWyF1auhw");
  // This token carries only exp and key: no issue time, method, URL or body hash.
  EXPECT_EQ(GenerateV2JWT("key-1", "secret", clock),
            "VRAuth "
            "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJleHAiOjE3MDAwMDM2MDAsImtleSI6ImtleS0xIn0."
            "rpLn3GXtSSfk2aa_mDmPzDKvUDPBQQLLB_v4li4-erI");
}

// Claims come in the order exp, iat, key, method, signature, url. iat is ten seconds before the
// first clock reading and exp an hour after the second, both floored to whole seconds and kept in
// 32 bits.
TEST(JWTTest, PerRequestToken) {
  const PassUpdateInput one = Invalidation("ABCDEFGHIJKLMN");
  const std::vector<PassUpdateInput> batch = {Invalidation("A"), Invalidation("B")};
  PassUpdateInput unencodable = Invalidation("X");
  // NaN makes the payload fail to encode, and the token then hashes no bytes.
  unencodable.DynamicData = std::map<std::string, JsonValue>{{"n", std::nan("")}};

  // 100 bytes exceed the 64-byte block, so this secret goes through the key-hashing step.
  const std::string long_secret(100, 's');
  struct Case {
    const char* name;
    std::string key;
    std::string secret;
    std::string url;
    JSONPayload payload;
    std::vector<system_clock::time_point> clock;
    std::string body;  // the bytes whose hash the token carries
    std::int64_t exp;
    std::int64_t iat;
    std::string key_json;  // key and url as they appear in the claims
    std::string url_json;
  };
  // At 2147480048 the expiry is 2147483648, one above the 32-bit maximum, and it reads back as
  // -2147483648. At 2147483658 the issue time 2147483648 becomes -2147483648, and the expiry
  // 2147487258 becomes 2147487258 - 4294967296 = -2147480038.
  const Case cases[] = {
      {"one update",
       "key",
       "secret",
       "https://api.velrin.com/v3/passes/ABCDEFGHIJKLMN",
       JSONPayload(one),
       {At(1700000000)},
       R"({"id":"ABCDEFGHIJKLMN","dynamicImages":{},"isInvalid":true})",
       1700003600,
       1699999990,
       R"("key")",
       R"("https://api.velrin.com/v3/passes/ABCDEFGHIJKLMN")"},
      {"a batch",
       "key",
       "secret",
       "https://api.velrin.com/v3/passesBatch",
       JSONPayload(batch),
       {At(1700000000)},
       R"([{"id":"A","dynamicImages":{},"isInvalid":true},)"
       R"({"id":"B","dynamicImages":{},"isInvalid":true}])",
       1700003600,
       1699999990,
       R"("key")",
       R"("https://api.velrin.com/v3/passesBatch")"},
      {"no payload hashes no bytes",
       "key",
       "secret",
       "https://x/v3/e",
       JSONPayload(),
       {At(1700000000)},
       "",
       1700003600,
       1699999990,
       R"("key")",
       R"("https://x/v3/e")"},
      {"a payload that does not encode hashes no bytes",
       "key",
       "secret",
       "https://x/v3/e",
       JSONPayload(unencodable),
       {At(1700000000)},
       "",
       1700003600,
       1699999990,
       R"("key")",
       R"("https://x/v3/e")"},
      {"fraction of a second dropped",
       "key",
       "secret",
       "https://x/v3/e",
       JSONPayload(),
       {At(1700000000, std::chrono::milliseconds(999))},
       "",
       1700003600,
       1699999990,
       R"("key")",
       R"("https://x/v3/e")"},
      {"clock passes a second between the readings",
       "key",
       "secret",
       "https://x/v3/e",
       JSONPayload(),
       {At(1700000000, std::chrono::milliseconds(999)), At(1700000001)},
       "",
       1700003601,
       1699999990,
       R"("key")",
       R"("https://x/v3/e")"},
      {"HTML characters escaped, slashes not",
       "k&e<y>",
       "secret",
       "https://x.test/v3/passes/a<b>&c",
       JSONPayload(),
       {At(1700000000)},
       "",
       1700003600,
       1699999990,
       R"("k\u0026e\u003cy\u003e")",
       R"("https://x.test/v3/passes/a\u003cb\u003e\u0026c")"},
      {"quotes and control bytes in the key",
       "a\"b\\c\n",
       "secret",
       "https://x/v3/e",
       JSONPayload(),
       {At(1700000000)},
       "",
       1700003600,
       1699999990,
       R"("a\"b\\c\n")",
       R"("https://x/v3/e")"},
      {"secret longer than a block",
       "key",
       long_secret,
       "https://x/v3/e",
       JSONPayload(),
       {At(1700000000)},
       "",
       1700003600,
       1699999990,
       R"("key")",
       R"("https://x/v3/e")"},
      {"empty secret",
       "key",
       "",
       "https://x/v3/e",
       JSONPayload(),
       {At(1700000000)},
       "",
       1700003600,
       1699999990,
       R"("key")",
       R"("https://x/v3/e")"},
      {"just before 2038-01-19T03:14:08Z",
       "key",
       "secret",
       "https://x/v3/e",
       JSONPayload(),
       {At(2147480047)},
       "",
       2147483647,
       2147480037,
       R"("key")",
       R"("https://x/v3/e")"},
      {"expiry past 2038-01-19T03:14:08Z wraps",
       "key",
       "secret",
       "https://x/v3/e",
       JSONPayload(),
       {At(2147480048)},
       "",
       -2147483648,
       2147480038,
       R"("key")",
       R"("https://x/v3/e")"},
      {"both times past 2038-01-19T03:14:08Z wrap",
       "key",
       "secret",
       "https://x/v3/e",
       JSONPayload(),
       {At(2147483658)},
       "",
       -2147480038,
       -2147483648,
       R"("key")",
       R"("https://x/v3/e")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedClock clock{c.clock};
    const std::string value =
        GenerateJWT(c.key, c.secret, "PUT", c.url, c.payload, clock.AsClock());
    // Each per-request token reads the clock exactly twice. In the case with readings at 999 ms
    // and at 1700000001, iat 1699999990 comes from the first reading and exp 1700003601 from the
    // second.
    EXPECT_EQ(*clock.reads, 2);
    // The expected claims are written out in full, so any extra claim, other order or spacing
    // fails; the signature claim is the hex SHA-256 of the case's body.
    EXPECT_EQ(CheckedClaims(value, c.secret),
              "{\"exp\":" + std::to_string(c.exp) + ",\"iat\":" + std::to_string(c.iat) +
                  ",\"key\":" + c.key_json + ",\"method\":\"PUT\",\"signature\":\"" +
                  Hex(Sha256(c.body)) + "\",\"url\":" + c.url_json + "}");
  }
}

// The body is encoded here on its own, so the signature must match the exact bytes Encode gives
// for a batch whose ids need escaping.
TEST(JWTTest, SignatureIsTheHashOfTheSentBody) {
  const std::vector<PassUpdateInput> batch = {Invalidation("A<1"), Invalidation("B&2")};
  const JSONPayload payload(batch);
  std::string body;
  ASSERT_FALSE(payload.Encode(&body));
  const Clock clock = [] { return At(1700000000); };
  const std::string claims = CheckedClaims(GenerateJWT("k", "s", "PUT", "u", payload, clock), "s");
  EXPECT_NE(claims.find("\"signature\":\"" + Hex(Sha256(body)) + "\""), std::string::npos)
      << claims;
  EXPECT_NE(Hex(Sha256(body)), kEmptySha256);
}

// BodyHash gives the same hex SHA-256 as Hex(Sha256). A token built from that hash equals one
// built from the bytes, for a real body and for no bytes. Both calls use one fixed clock, so their
// times agree.
TEST(JWTTest, BodyHashedAheadSignsTheSame) {
  const std::vector<PassUpdateInput> batch = {Invalidation("A<1"), Invalidation("B&2")};
  std::string body;
  ASSERT_FALSE(JSONPayload(batch).Encode(&body));
  const Clock clock = [] { return At(1700000000); };
  for (const std::string& bytes : {body, std::string()}) {
    SCOPED_TRACE(bytes);
    const std::string hash = BodyHash(bytes);
    EXPECT_EQ(hash, Hex(Sha256(bytes)));
    EXPECT_EQ(GenerateJWTForBodyHash("k", "s", "PUT", "u", hash, clock),
              GenerateJWTForBody("k", "s", "PUT", "u", bytes, clock));
  }
}

// The version-2 expiry is an hour after the single clock reading, counted in 64 bits: 2147483658 +
// 3600 = 2147487258 stays positive, unlike the per-request times.
TEST(JWTTest, V2Token) {
  struct Case {
    const char* name;
    std::string key;
    std::string secret;
    system_clock::time_point now;
    std::string want_claims;
  };
  const Case cases[] = {
      {"plain", "key", "secret", At(1700000000, std::chrono::milliseconds(500)),
       R"({"exp":1700003600,"key":"key"})"},
      {"past 2038-01-19T03:14:08Z keeps counting", "key", "secret", At(2147483658),
       R"({"exp":2147487258,"key":"key"})"},
      {"far future", "key", "secret", At(4102444800), R"({"exp":4102448400,"key":"key"})"},
      {"HTML characters escaped", "a<b>&c", "secret", At(1700000000),
       R"({"exp":1700003600,"key":"a\u003cb\u003e\u0026c"})"},
      {"secret longer than a block", "key", std::string(65, 'x'), At(1700000000),
       R"({"exp":1700003600,"key":"key"})"},
      {"empty secret", "key", "", At(1700000000), R"({"exp":1700003600,"key":"key"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ScriptedClock clock{{c.now}};
    EXPECT_EQ(CheckedClaims(GenerateV2JWT(c.key, c.secret, clock.AsClock()), c.secret),
              c.want_claims);
    EXPECT_EQ(*clock.reads, 1);
  }
}

// Readings 1 ms and 998 ms into one second give identical tokens, since nothing below a second and
// nothing random enters them.
TEST(JWTTest, SameSecondGivesTheSameToken) {
  const PassUpdateInput update = Invalidation("ABCDEFGHIJKLMN");
  const Clock early = [] { return At(1700000000, std::chrono::milliseconds(1)); };
  const Clock late = [] { return At(1700000000, std::chrono::milliseconds(998)); };
  EXPECT_EQ(GenerateJWT("k", "s", "PUT", "https://x/v3/e", update, early),
            GenerateJWT("k", "s", "PUT", "https://x/v3/e", update, late));
  EXPECT_EQ(GenerateV2JWT("k", "s", early), GenerateV2JWT("k", "s", late));
}

// The overloads without a clock read the system clock.
TEST(JWTTest, SystemClock) {
  const auto seconds = [](system_clock::time_point t) {
    // Floors to whole seconds, as the tokens do, so before and after bracket the token times.
    return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  };
  const std::int64_t before = seconds(system_clock::now());
  const std::string per_request =
      CheckedClaims(GenerateJWT("k", "s", "PUT", "https://x/v3/e", JSONPayload()), "s");
  const std::string v2 = CheckedClaims(GenerateV2JWT("k", "s"), "s");
  const std::int64_t after = seconds(system_clock::now());

  // Reads the integer after name; stoll stops at the following comma or brace, and a missing name
  // gives 0, which fails the range checks.
  const auto number_after = [](const std::string& text, std::string_view name) -> std::int64_t {
    const std::size_t at = text.find(name);
    if (at == std::string::npos) return 0;
    return std::stoll(text.substr(at + name.size()));
  };
  // The per-request times are the low 32 bits of the count.
  const auto low32 = [](std::int64_t s) {
    // For example, 2147483658 keeps its low 32 bits, 0x8000000A, which read as -2147483638 as a
    // signed 32-bit value.
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(s));
  };
  const std::int64_t iat = number_after(per_request, "\"iat\":");
  const std::int64_t exp = number_after(per_request, "\"exp\":");
  EXPECT_GE(iat, low32(before - 10));
  EXPECT_LE(iat, low32(after - 10));
  // The two readings usually fall in one second, giving 3600 + 10 = 3610; a second boundary
  // between them gives 3611.
  EXPECT_GE(exp - iat, 3610);
  EXPECT_LE(exp - iat, 3611);
  const std::int64_t v2_exp = number_after(v2, "\"exp\":");
  // The version-2 expiry is not cut to 32 bits, so it compares directly with the full counts.
  EXPECT_GE(v2_exp, before + 3600);
  EXPECT_LE(v2_exp, after + 3600);
}

}  // namespace
}  // namespace velrin
