// The records exchanged with the pass service, and those a batch run on the
// client's I/O thread hands to its caller. Plain values: copied or moved
// whole, never shared mutably.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "velrin/error.h"
#include "velrin/json_value.h"

namespace velrin {

// Image references of the Apple Wallet form of a pass; empty texts are not sent.
struct PassbookImages {
  std::string Background;
  std::string Footer;
  std::string Icon;
  std::string Logo;
  std::string Strip;
  std::string Thumbnail;
  friend bool operator==(const PassbookImages&, const PassbookImages&) = default;
};

// Image references of the Android Pay form of a pass; an empty text is not sent.
struct AndroidPayImages {
  std::string Strip;
  friend bool operator==(const AndroidPayImages&, const AndroidPayImages&) = default;
};

struct DynamicImages {
  std::optional<PassbookImages> Passbook;
  std::optional<AndroidPayImages> AndroidPay;
  friend bool operator==(const DynamicImages&, const DynamicImages&) = default;
};

// One update of one pass. Absent optional fields are left out of the JSON;
// DynamicImages is always written. Member order is the order on the wire.
struct PassUpdateInput {
  std::optional<std::string> Id;
  std::optional<std::string> TemplateName;
  std::optional<std::string> UserDefinedId;
  std::optional<std::string> RecoveryEmail;
  std::optional<std::map<std::string, JsonValue>> DynamicData;
  velrin::DynamicImages DynamicImages;
  std::optional<std::map<std::string, std::string>> Passbook;
  std::optional<std::string> ExpiryDate;
  std::optional<bool> IsInvalid;
  std::optional<bool> IsVoided;
  std::optional<bool> IsRedeemed;
  std::optional<bool> PushOptOut;
  friend bool operator==(const PassUpdateInput&, const PassUpdateInput&) = default;
};

// One batch of at most 25 updates, in the order their rows were read.
struct BatchUpdatePayload {
  std::vector<PassUpdateInput> Passes;
};

// The service's reply to a single update.
struct PassResponse {
  std::string Id;
};

// The body of an error reply.
struct VRError {
  std::string Error;
};

// One pass whose update failed: the id as it was sent, and why.
struct FailedPass {
  std::string Id;
  velrin::Error Error;
};

// The outcome of one batch update, handed from the I/O thread, where the
// batch ran, to the caller's callback.
struct UpdateBatchResponse {
  std::vector<std::string> SuccessPids;
  std::vector<FailedPass> FailedPids;
  MaybeError Error;
  // The service answered for every pass: its batch request was answered 200
  // with a list, or each pass's own request was answered or failed. A pass
  // that such a result neither lists nor fails was answered for without being
  // named. False when the batch failed as a whole, or memory ran out.
  bool EveryPassAnswered = false;
};

}  // namespace velrin
