// sendAPIRequest: URL, signature, resends, and the error texts callers classify.
#include "velrin/api.h"

#include <thread>
#include <utility>

#include "velrin/json_reader.h"
#include "velrin/jwt.h"
#include "velrin/service_endpoint.h"

namespace velrin {
namespace {

bool WorthResending(int status) { return status == 429 || status >= 500; }

}  // namespace

const std::string& BaseURL() { return internal::Endpoint().baseUrl; }

APIResult sendAPIRequest(std::string_view method, std::string_view endpoint,
                         std::string_view version, std::string_view key, std::string_view secret,
                         const JSONPayload& payload) {
  Header header;
  if (payload.present()) header["Content-Type"] = "application/json; charset=utf-8";
  std::string url = BaseURL();
  url.append(version).append("/").append(endpoint);
  // The body is encoded once: the token hashes, and every send carries, these
  // very bytes.
  std::string body;
  if (MaybeError err = payload.Encode(&body)) return {std::nullopt, std::nullopt, std::move(err)};
  std::string token = version == "v2" ? GenerateV2JWT(key, secret)
                                      : GenerateJWTForBody(key, secret, method, url, body);
  // Unsigned, the request would only be refused as if the key were wrong.
  if (token.empty()) {
    return {std::nullopt, std::nullopt, MakeError("could not sign the request: out of memory")};
  }
  header["Authorization"] = std::move(token);

  HttpResult sent = sendHttpBytes(method, url, header, body);
  if (sent.err) return {std::nullopt, std::nullopt, std::move(sent.err)};
  // The same request, token included, goes out again while the service is
  // overloaded or failing; only a 200 stops the resends early.
  if (WorthResending(sent.res->StatusCode)) {
    for (int resends = 0; resends < kMaxResends; ++resends) {
      std::this_thread::sleep_for(kResendPause);
      sent = sendHttpBytes(method, url, header, body);
      if (sent.err) return {std::nullopt, std::nullopt, std::move(sent.err)};
      if (sent.res->StatusCode == 200) break;
    }
  }

  Response& response = *sent.res;
  if (response.StatusCode < 300) {
    if (response.BodyError) {
      return {std::nullopt, std::nullopt,
              MakeError("500 Server Error: Could not read response body")};
    }
    std::string bytes = std::move(response.Body);
    return {std::move(bytes), std::move(response), std::nullopt};
  }
  // Whatever part of the body arrived is the description; when it is the
  // service's error object, its "error" member is.
  VRError vr;
  std::string detail =
      DecodeVRError(response.Body, &vr) ? std::move(response.Body) : std::move(vr.Error);
  return {std::nullopt, std::nullopt, MakeError(response.Status + ": " + detail)};
}

}  // namespace velrin
