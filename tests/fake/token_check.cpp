// Checks "VRAuth" tokens: HS256 JSON Web Tokens whose header and claims are
// written in one canonical compact form and whose claims bind the request.
#include "fake/token_check.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <vector>

namespace fake {
namespace {

using Json = nlohmann::json;

// Case-sensitive prefix of the Authorization value, trailing space included; the token is all that
// follows it.
constexpr std::string_view kScheme = "VRAuth ";
// The decoded header must equal these exact bytes, so reordered members, spaces or an extra member
// fail even when they mean the same.
constexpr std::string_view kHeaderJson = R"({"alg":"HS256","typ":"JWT"})";
constexpr std::size_t kMacBytes = 32;
constexpr std::int64_t kIssuedBeforeNow = 10;  // seconds
constexpr std::int64_t kIssuedSlack = 60;      // clock difference tolerated, seconds
// CheckClaims accepts this value or one more.
constexpr std::int32_t kLifetime = 3610;       // exp - iat when both came from one second
// In ascending order, as CheckClaims requires; a valid token has exactly these six members, each
// once.
const std::vector<std::string> kClaimNames = {"exp", "iat", "key", "method", "signature", "url"};

std::string Quoted(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  out.append(text);
  out.push_back('"');
  return out;
}

std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& name : names) {
    if (!out.empty()) out += ",";
    out += name;
  }
  return out;
}

// The low 32 bits of a seconds count, read as a signed number.
std::int32_t Low32(std::int64_t seconds) {
  // Casting through uint64 and then uint32 makes the truncation modular: 2^31 + 5 seconds becomes
  // -2^31 + 5.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(seconds)));
}

// b - a on a 32-bit clock that wraps.
std::int32_t WrappedDifference(std::int32_t b, std::int32_t a) {
  // Unsigned subtraction wraps modulo 2^32, so with b = INT32_MIN + 4 and a = INT32_MAX - 5 the
  // result is 10, not an overflow.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(b) - static_cast<std::uint32_t>(a));
}

// Empty parts are kept: "a..b" gives "a", "", "b", and "" gives one empty part, so a missing or
// extra dot shows in the count.
std::vector<std::string> Split(std::string_view text, char separator) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = text.find(separator, start);
    parts.emplace_back(text.substr(start, end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// Whether the text has white space outside its strings.
bool IsCompact(std::string_view json) {
  // Tracks whether the scan is inside a string and whether the previous byte there was a
  // backslash, so an escaped quote does not end the string and spaces inside strings pass.
  bool inString = false;
  bool escaped = false;
  for (char c : json) {
    if (inString) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      return false;
    }
  }
  return true;
}

// A string as the client's JSON writer must write it: quotation mark and
// backslash escaped, \n \r \t short, other control bytes as \u00xx, the
// HTML-sensitive <, > and & as \u003c, \u003e, \u0026, U+2028 and U+2029
// escaped, everything else as it is. `text` is valid UTF-8.
std::string CanonicalString(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += text[i];
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    } else if (byte == 0xe2 && i + 2 < text.size() && text[i + 1] == '\x80' &&
               (text[i + 2] == '\xa8' || text[i + 2] == '\xa9')) {
      out += text[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out + "\"";
}

// Only integers in the int32 range pass. nlohmann keeps non-negative integers as unsigned, so both
// kinds are checked, while a float such as 1.0 or a string gives nothing. `at` relies on the
// member existing, which CheckClaims ensures by checking names first.
std::optional<std::int32_t> Int32Member(const Json& claims, const char* name) {
  const Json& value = claims.at(name);
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    if (number > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  if (value.is_number_integer()) {
    const auto number = value.get<std::int64_t>();
    if (number < INT32_MIN || number > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(number);
  }
  return std::nullopt;
}

// For SHA-256 the length comes back as 32, which is the size the caller compares.
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> mac{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac.data(), &length);
  return std::string(reinterpret_cast<const char*>(mac.data()), length);
}

// The claims of a token whose MAC verified, checked against the request.
std::optional<std::string> CheckClaims(std::string_view text, const TokenExpectation& expected) {
  // Any whitespace outside strings fails here, before the text is parsed.
  if (!IsCompact(text)) return "claims are not compact JSON: " + std::string(text);

  std::vector<std::string> names;  // top-level member names in order, repeats kept
  // The parser callback records every key at depth 1, so a repeated member, which the parsed
  // object keeps only once, still shows in `names`.
  const Json::parser_callback_t noteNames = [&names](int depth, Json::parse_event_t event,
                                                     Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1) names.push_back(parsed.get<std::string>());
    return true;
  };
  const Json claims = Json::parse(text, noteNames, /*allow_exceptions=*/false);
  if (claims.is_discarded() || !claims.is_object()) {
    return "claims are not a JSON object: " + std::string(text);
  }
  // Strict less-than: a repeat such as "exp","exp" fails here, as does any misordering.
  for (std::size_t i = 1; i < names.size(); ++i) {
    if (!(names[i - 1] < names[i])) {
      return "claims members are not in ascending order: " + Joined(names);
    }
  }
  // Once the names are strictly ascending, this comparison catches members that are missing or
  // extra.
  if (names != kClaimNames) {
    return "claims members are " + Joined(names) + ", want " + Joined(kClaimNames);
  }

  const std::optional<std::int32_t> exp = Int32Member(claims, "exp");
  const std::optional<std::int32_t> iat = Int32Member(claims, "iat");
  if (!exp) return "exp is not a 32-bit integer: " + claims.at("exp").dump();
  if (!iat) return "iat is not a 32-bit integer: " + claims.at("iat").dump();
  for (const char* name : {"key", "method", "signature", "url"}) {
    if (!claims.at(name).is_string()) return std::string(name) + " is not a string";
  }
  const auto& key = claims.at("key").get_ref<const std::string&>();
  const auto& method = claims.at("method").get_ref<const std::string&>();
  const auto& signature = claims.at("signature").get_ref<const std::string&>();
  const auto& url = claims.at("url").get_ref<const std::string&>();

  const std::string canonical =
      "{\"exp\":" + std::to_string(*exp) + ",\"iat\":" + std::to_string(*iat) +
      ",\"key\":" + CanonicalString(key) + ",\"method\":" + CanonicalString(method) +
      ",\"signature\":" + CanonicalString(signature) + ",\"url\":" + CanonicalString(url) + "}";
  if (text != canonical) {
    return "claims are not written canonically: got " + std::string(text) + ", want " + canonical;
  }

  // The claims must bind this exact request: API key, method, full URL, and, in the member named
  // signature, the lower-case hex SHA-256 of the raw body.
  if (key != expected.apiKey) return "key is " + Quoted(key) + ", want " + Quoted(expected.apiKey);
  if (method != expected.method) {
    return "method is " + Quoted(method) + ", want " + Quoted(expected.method);
  }
  if (url != expected.url) return "url is " + Quoted(url) + ", want " + Quoted(expected.url);
  if (const std::string bodyHash = Sha256Hex(expected.body); signature != bodyHash) {
    return "signature is " + Quoted(signature) + ", but the body's SHA-256 is " + Quoted(bodyHash);
  }
  // Measured on the wrapping clock, so exp may wrap past INT32_MAX while iat does not: iat =
  // INT32_MAX - 10 and exp = INT32_MIN + 3599 give 3610.
  if (const std::int32_t lifetime = WrappedDifference(*exp, *iat);
      lifetime != kLifetime && lifetime != kLifetime + 1) {
    return "exp - iat is " + std::to_string(lifetime) + " s, want 3610 or 3611";
  }
  // The expected iat is ten seconds before `now`, truncated like the claim; with now = 1000,
  // issued is 990 and any iat from 930 to 1050 passes.
  const std::int32_t issued = Low32(expected.now - kIssuedBeforeNow);
  if (const std::int32_t off = WrappedDifference(*iat, issued);
      off < -kIssuedSlack || off > kIssuedSlack) {
    return "iat is " + std::to_string(*iat) + ", more than a minute away from now - 10 s (" +
           std::to_string(issued) + ")";
  }
  // Age is counted from issued rather than now. With maxAge 30 and issued 990, an iat of 950 is 40
  // s old and fails, while an iat after issued gives a negative age and passes.
  if (const std::int32_t age = WrappedDifference(issued, *iat);
      expected.maxAge >= 0 && age > expected.maxAge) {
    return "token is " + std::to_string(age) + " s old, more than " +
           std::to_string(expected.maxAge) + " s";
  }
  return std::nullopt;
}

}  // namespace

// Hashes in one call and writes each digest byte as two lower-case hex digits, high nibble first,
// giving 64 characters.
std::string Sha256Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    hex += kHex[digest[i] >> 4];
    hex += kHex[digest[i] & 0xf];
  }
  return hex;
}

std::optional<std::string> DecodeBase64Url(std::string_view text) {
  // A length of 1 mod 4 leaves 6 bits, less than a byte, so it can never decode; lengths of 2 or 3
  // mod 4 are the unpadded tails. An '=' is refused below as a foreign character.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t pending = 0;  // bits not yet written out
  int pendingBits = 0;
  for (char c : text) {
    std::uint32_t value = 0;
    if (c >= 'A' && c <= 'Z') {
      value = static_cast<std::uint32_t>(c - 'A');
    } else if (c >= 'a' && c <= 'z') {
      value = static_cast<std::uint32_t>(c - 'a' + 26);
    } else if (c >= '0' && c <= '9') {
      value = static_cast<std::uint32_t>(c - '0' + 52);
    } else if (c == '-') {
      value = 62;
    } else if (c == '_') {
      value = 63;
    } else {
      return std::nullopt;
    }
    // Bits gather six at a time and a byte is written once eight are held; pendingBits stays below
    // 8, so pending never holds more than 13 bits.
    pending = (pending << 6) | value;
    pendingBits += 6;
    if (pendingBits >= 8) {
      pendingBits -= 8;
      out += static_cast<char>(static_cast<unsigned char>(pending >> pendingBits));
      pending &= (1u << pendingBits) - 1;
    }
  }
  // Two characters carry 12 bits, eight of which form a byte; the other four must be zero.
  if (pending != 0) return std::nullopt;  // a second spelling of the same bytes
  return out;
}

std::optional<std::string> CheckAuthorization(std::string_view authorization,
                                              const TokenExpectation& expected) {
  // The test is case-sensitive, so a lower-case scheme fails here.
  if (!authorization.starts_with(kScheme)) {
    return "Authorization does not start with \"VRAuth \": " + Quoted(authorization);
  }
  const std::vector<std::string> segments = Split(authorization.substr(kScheme.size()), '.');
  if (segments.size() != 3) {
    return "token has " + std::to_string(segments.size()) + " segments, want 3";
  }
  std::array<std::string, 3> decoded;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    std::optional<std::string> bytes = DecodeBase64Url(segments[i]);
    if (!bytes) {
      return "token segment " + std::to_string(i + 1) +
             " is not unpadded base64url: " + Quoted(segments[i]);
    }
    decoded[i] = *std::move(bytes);
  }
  // Compared after decoding; since DecodeBase64Url refuses alternative encodings, only one encoded
  // header is accepted.
  if (decoded[0] != kHeaderJson) {
    return "token header is " + decoded[0] + ", want " + std::string(kHeaderJson);
  }
  // Checked first so that CRYPTO_memcmp reads exactly 32 bytes from each string.
  if (decoded[2].size() != kMacBytes) {
    return "token MAC has " + std::to_string(decoded[2].size()) + " bytes, want 32";
  }
  // The MAC covers the header and claims segments as sent, still encoded and joined by a dot, not
  // the decoded JSON.
  const std::string mac = HmacSha256(expected.apiSecret, segments[0] + "." + segments[1]);
  if (CRYPTO_memcmp(mac.data(), decoded[2].data(), kMacBytes) != 0) {
    return "token MAC does not verify under the API secret";
  }
  // The claims are parsed only once the MAC has verified.
  return CheckClaims(decoded[1], expected);
}

}  // namespace fake
