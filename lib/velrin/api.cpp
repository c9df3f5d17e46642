// Requests to the service: URL, signature, resends, and the errors of its answers.
#include "velrin/api.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <utility>

#include "velrin/call_out.h"
#include "velrin/client.h"
#include "velrin/io_thread.h"
#include "velrin/json_reader.h"
#include "velrin/jwt.h"
#include "velrin/service_reach.h"

namespace velrin {

using internal::CallOut;

namespace {

bool WorthResending(int status) { return status == 429 || status >= 500; }

// The outcome of a request from its last answer.
APIResult FromAnswer(Response& response) {
  // A body too large to be an answer of the service is none, whatever its
  // status: it is a body that could not be read.
  if (response.StatusCode < 300 || response.BodyTooLarge) {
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
  // The service refuses credentials with "401 Unauthorized". A 401 with a
  // phrase of its own comes from something else on the way, which the
  // passes may get past one by one.
  const bool refused =
      response.StatusCode == 401 && response.Status.starts_with("401 Unauthorized");
  return {std::nullopt, std::nullopt,
          AnswerError(response.StatusCode, refused, response.Status + ": " + detail)};
}

// Whole seconds since the Unix epoch, as the tokens count them.
std::int64_t UnixSecond(std::chrono::system_clock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The token of `r`, made now. *second is the clock's second it was made in,
// or -1 when the clock passed a second while it was made. The token depends
// on nothing else that changes: a token made within the same second is the
// same bytes. "" when it cannot be made (out of memory).
std::string MakeToken(const APIRequest& r, std::int64_t* second) {
  std::int64_t first = -1;
  std::int64_t last = -1;
  const Clock clock = [&first, &last] {
    const auto now = std::chrono::system_clock::now();
    last = UnixSecond(now);
    if (first < 0) first = last;
    return now;
  };
  std::string token = r.version == "v2" ? GenerateV2JWT(r.key, r.secret, clock)
                                        : GenerateJWTForBodyHash(r.key, r.secret, r.method, r.url,
                                                                 r.bodyHash, clock);
  *second = first == last ? first : -1;
  return token;
}

}  // namespace

namespace internal {

// One request and its resends. It lives as long as a transfer or a timer of
// the I/O thread holds it, and is touched by one thread at a time: the one
// that starts it, then the I/O thread.
class APICall : public std::enable_shared_from_this<APICall> {
 public:
  explicit APICall(APIRequest request) : request_(std::move(request)) {}

  void Start(APIDone done) noexcept {
    done_ = std::move(done);
    if (MaybeError err = Sign()) return Finish({std::nullopt, std::nullopt, std::move(err)});
    Send();
  }

  void Send() noexcept {
    try {
      HttpDone next = [self = shared_from_this()](HttpResult sent) { self->OnAnswer(sent); };
      SendHttpBytesAsync(request_.method, request_.url, request_.header, request_.body,
                         std::move(next));
    } catch (const std::bad_alloc&) {
      Finish({std::nullopt, std::nullopt, OutOfMemoryError()});
    }
  }

 private:
  // The same request, token included, goes out again while the service is
  // overloaded or failing; after the first resend only a 200 stops them
  // early.
  void OnAnswer(HttpResult& sent) noexcept {
    try {
      if (sent.err) return Finish({std::nullopt, std::nullopt, std::move(sent.err)});
      const int status = sent.res->StatusCode;
      // A server that sent a body without end would only send another.
      const bool again =
          !sent.res->BodyTooLarge &&
          (resends_ == 0 ? WorthResending(status) : status != 200 && resends_ < kMaxResends);
      if (!again) return Finish(FromAnswer(*sent.res));
      ++resends_;
      if (!RunOnIoThread([self = shared_from_this()] { self->Send(); }, kResendPause)) {
        Finish({std::nullopt, std::nullopt, OutOfMemoryError()});
      }
    } catch (const std::bad_alloc&) {
      Finish({std::nullopt, std::nullopt, OutOfMemoryError()});
    }
  }

  void Finish(APIResult result) noexcept { CallOut(done_, std::move(result)); }

  // The token is the one made as the call starts: a service that checks how
  // old a token is must not see one that waited behind a slow payload. One
  // made ahead within this very second is that token already. Resends keep
  // it.
  MaybeError Sign() noexcept try {
    APIRequest& r = request_;
    std::string token = std::move(r.tokenAhead);
    if (token.empty() || r.tokenAheadSecond != UnixSecond(std::chrono::system_clock::now())) {
      std::int64_t second = 0;
      token = MakeToken(r, &second);
    }
    // Unsigned, the request would only be refused as if the key were wrong.
    if (token.empty()) return OutOfMemoryError("could not sign the request: out of memory");
    r.header["Authorization"] = std::move(token);
    return std::nullopt;
  } catch (const std::bad_alloc&) {
    return OutOfMemoryError("could not sign the request: out of memory");
  }

  APIRequest request_;
  APIDone done_;
  int resends_ = 0;  // sent so far
};

}  // namespace internal

std::string BaseURL() {
  std::string failure;
  if (const internal::Client* client = internal::Client::Get(&failure)) {
    return client->reach().baseUrl;
  }
  // A request to it fails with the reason the client could not start.
  return internal::ReachOf(ServiceReach()).baseUrl;
}

MaybeError PrepareAPIRequest(std::string_view method, std::string_view endpoint,
                             std::string_view version, std::string_view key,
                             std::string_view secret, const JSONPayload& payload,
                             APIRequest* out) try {
  out->method = method;
  out->header.clear();
  if (payload.present()) out->header["Content-Type"] = "application/json; charset=utf-8";
  out->url = BaseURL();
  out->url.append(version).append("/").append(endpoint);
  out->body.clear();
  if (MaybeError err = payload.Encode(&out->body)) return err;
  out->version = version;
  out->key = key;
  out->secret = secret;
  out->bodyHash.clear();
  if (version != "v2") {
    out->bodyHash = BodyHash(out->body);
    // Unsigned, the request would only be refused as if the key were wrong.
    if (out->bodyHash.empty()) return OutOfMemoryError("could not sign the request: out of memory");
  }
  return std::nullopt;
} catch (const std::bad_alloc&) {
  return OutOfMemoryError();
}

void SendAPIRequestAsync(APIRequest request, APIDone done) {
  std::shared_ptr<internal::APICall> call;
  try {
    call = std::make_shared<internal::APICall>(std::move(request));
  } catch (const std::bad_alloc&) {
    return CallOut(done, APIResult{std::nullopt, std::nullopt, OutOfMemoryError()});
  }
  call->Start(std::move(done));
}

PreparedAPIRequest PreparedAPIRequest::Make(std::string_view method, std::string_view endpoint,
                                            std::string_view version, std::string_view key,
                                            std::string_view secret, const JSONPayload& payload) {
  PreparedAPIRequest out;
  try {
    APIRequest request;
    out.error_ = PrepareAPIRequest(method, endpoint, version, key, secret, payload, &request);
    if (out.error_) return out;
    // Should it start within this second, the request goes with this token
    // and is not signed again on the way (see APICall::Sign).
    request.tokenAhead = MakeToken(request, &request.tokenAheadSecond);
    out.call_ = std::make_shared<internal::APICall>(std::move(request));
  } catch (const std::bad_alloc&) {
    out.call_.reset();
    out.error_ = OutOfMemoryError();
  }
  return out;
}

void PreparedAPIRequest::Start(APIDone done) {
  if (const std::shared_ptr<internal::APICall> call = std::exchange(call_, nullptr)) {
    return call->Start(std::move(done));
  }
  APIResult failed{std::nullopt, std::nullopt,
                   std::exchange(error_, std::nullopt).value_or(MakeError("no request"))};
  CallOut(done, std::move(failed));
}

}  // namespace velrin
