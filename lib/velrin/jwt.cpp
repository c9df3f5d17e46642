// Builds the Authorization values of requests to the pass service: HS256 JSON
// Web Tokens whose header and claims texts are written byte for byte here.
#include "velrin/jwt.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <string>

namespace velrin {
namespace {

constexpr std::string_view kScheme = "VRAuth ";

// The header of every token; members in byte order of their names.
constexpr std::string_view kHeaderJSON = R"({"alg":"HS256","typ":"JWT"})";

// Per-request tokens are valid from kIssuedBefore before signing until
// kLifetime after it; v2 tokens expire kLifetime after signing.
constexpr std::chrono::seconds kIssuedBefore{10};
constexpr std::chrono::seconds kLifetime{3600};

constexpr std::size_t kSha256Size = 32;
using Digest = std::array<unsigned char, kSha256Size>;

// Unpadded base64url (RFC 4648, section 5).
std::string Base64Url(std::string_view bytes) {
  constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  const auto at = [&](std::size_t k) -> std::uint32_t {
    return static_cast<unsigned char>(bytes[k]);
  };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t group = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    out.push_back(kAlphabet[group >> 6 & 0x3F]);
    out.push_back(kAlphabet[group & 0x3F]);
  }
  const std::size_t rest = bytes.size() - i;
  if (rest > 0) {
    const std::uint32_t group = at(i) << 16 | (rest == 2 ? at(i + 1) << 8 : 0);
    out.push_back(kAlphabet[group >> 18]);
    out.push_back(kAlphabet[group >> 12 & 0x3F]);
    if (rest == 2) out.push_back(kAlphabet[group >> 6 & 0x3F]);
  }
  return out;
}

std::string_view AsText(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// Algorithms are looked up once: fetching them by name for every token costs
// more than the hashing itself.
const EVP_MD* Sha256() {
  static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// An HMAC context with its digest set and no key, copied for every MAC.
const EVP_MAC_CTX* HmacTemplate() {
  static EVP_MAC_CTX* const ctx = [] {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    EVP_MAC_CTX* c = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);  // the context keeps its own reference
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    EVP_MAC_CTX_set_params(c, params);
    return c;
  }();
  return ctx;
}

// SHA-256 of `bytes`, in lower-case hexadecimal; "" when OpenSSL fails (out
// of memory).
std::string Sha256Hex(std::string_view bytes) {
  Digest digest{};
  unsigned int size = 0;
  if (Sha256() == nullptr ||
      EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, Sha256(), nullptr) != 1) {
    return "";
  }
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * digest.size());
  for (const unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  }
  return out;
}

// HMAC-SHA-256 of `data` under `key` into *mac; false when OpenSSL fails (out
// of memory). An empty key is a valid HMAC key, so OpenSSL is given a
// non-null pointer even then.
bool HmacSha256(std::string_view key, std::string_view data, Digest* mac) {
  static constexpr unsigned char kNoKey = 0;
  const auto* key_bytes =
      key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(key.data());
  std::size_t size = 0;
  EVP_MAC_CTX* ctx = HmacTemplate() != nullptr ? EVP_MAC_CTX_dup(HmacTemplate()) : nullptr;
  const bool ok =
      ctx != nullptr && EVP_MAC_init(ctx, key_bytes, key.size(), nullptr) == 1 &&
      EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1 &&
      EVP_MAC_final(ctx, mac->data(), &size, mac->size()) == 1;
  EVP_MAC_CTX_free(ctx);
  return ok;
}

// Whole seconds since the Unix epoch; the fraction of a second is dropped.
std::int64_t UnixSeconds(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The claims carry 32-bit times: the low 32 bits of the count, as signed.
std::int32_t Low32(std::int64_t seconds) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(seconds));
}

// "VRAuth " and the token over `claims`, signed with `secret`; "" when it
// cannot be signed.
std::string Sign(std::string_view claims, std::string_view secret) {
  // The header, and so its segment, is the same in every token.
  static const std::string kHeaderSegment = Base64Url(kHeaderJSON) + ".";
  std::string token = kHeaderSegment;
  token.append(Base64Url(claims));
  Digest mac{};
  if (!HmacSha256(secret, token, &mac)) return "";
  token.push_back('.');
  token.append(Base64Url(AsText(mac)));
  return std::string(kScheme) + token;
}

}  // namespace

std::string GenerateJWTForBodyHash(std::string_view apiKey, std::string_view apiSecret,
                                   std::string_view method, std::string_view url,
                                   std::string_view bodyHash, const Clock& clock) {
  const std::int32_t iat = Low32(UnixSeconds(clock() - kIssuedBefore));
  const std::int32_t exp = Low32(UnixSeconds(clock() + kLifetime));

  // Members in byte order of their names.
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"iat\":" + std::to_string(iat);
  claims.append(",\"key\":");
  AppendJSONString(&claims, apiKey);
  claims.append(",\"method\":");
  AppendJSONString(&claims, method);
  claims.append(",\"signature\":");
  AppendJSONString(&claims, bodyHash);
  claims.append(",\"url\":");
  AppendJSONString(&claims, url);
  claims.push_back('}');
  return Sign(claims, apiSecret);
}

std::string BodyHash(std::string_view body) { return Sha256Hex(body); }

std::string GenerateV2JWT(std::string_view key, std::string_view secret, const Clock& clock) {
  const std::int64_t exp = UnixSeconds(clock() + kLifetime);
  std::string claims = "{\"exp\":" + std::to_string(exp) + ",\"key\":";
  AppendJSONString(&claims, key);
  claims.push_back('}');
  return Sign(claims, secret);
}

}  // namespace velrin
