// UpdatePass and UpdatePassesBatch: the changes this program makes to passes.
#include "velrin/passes.h"

#include <utility>

#include "velrin/api.h"
#include "velrin/json_reader.h"
#include "velrin/json_writer.h"

namespace velrin {
namespace {

constexpr std::string_view kVersion = "v3";
constexpr std::string_view kBatchEndpoint = "passesBatch";

// Texts that stop a batch from falling back to single updates: the service
// refused the credentials, or a pass does not exist.
constexpr std::string_view kUnauthorized = "401 Unauthorized";
constexpr std::string_view kRecordNotFound = "Record is not found";

bool IsUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

std::string PassEndpoint(std::string_view passid) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "passes/";
  for (const char ch : passid) {
    const auto c = static_cast<unsigned char>(ch);
    if (IsUnreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

UpdatePassResult UpdatePass(std::string_view passid, const PassUpdateInput& payload,
                            std::string_view key, std::string_view secret) {
  APIResult sent = sendAPIRequest("PUT", PassEndpoint(passid), kVersion, key, secret, payload);
  if (sent.err) {
    // A failed request never comes with an answer, so there is no status.
    return {std::nullopt, std::move(sent.err), 0};
  }
  PassResponse pass;
  if (MaybeError err = DecodePassResponse(*sent.responseBytes, &pass)) {
    return {std::nullopt, MakeError("500: " + err->message), 500};
  }
  return {std::move(pass), std::nullopt, sent.response->StatusCode};
}

UpdateBatchResponse UpdatePassesBatch(const BatchUpdatePayload& payload, std::string_view key,
                                      std::string_view secret) {
  UpdateBatchResponse out;
  APIResult sent = sendAPIRequest("PUT", kBatchEndpoint, kVersion, key, secret, payload.Passes);
  if (!sent.err) {
    std::vector<std::string> ids;
    if (MaybeError err = DecodeIdList(*sent.responseBytes, &ids)) {
      out.Error = MakeError("500: " + err->message);
    } else {
      out.SuccessPids = std::move(ids);
    }
    return out;
  }

  const std::string& message = sent.err->message;
  if (message.find(kUnauthorized) != std::string::npos ||
      message.find(kRecordNotFound) != std::string::npos) {
    out.Error = std::move(sent.err);
    return out;
  }

  // Fall back to one request per pass, in batch order.
  for (const PassUpdateInput& update : payload.Passes) {
    if (!update.Id) continue;
    UpdatePassResult single = UpdatePass(*update.Id, update, key, secret);
    if (single.err) {
      out.FailedPids.push_back({*update.Id, std::move(*single.err)});
    } else {
      out.SuccessPids.push_back(std::move(single.pass->Id));
    }
  }
  if (!out.FailedPids.empty()) {
    out.Error = MakeError("batch update failed " + std::to_string(out.FailedPids.size()) +
                          " out of " + std::to_string(payload.Passes.size()) + " passes");
  }
  return out;
}

}  // namespace velrin
