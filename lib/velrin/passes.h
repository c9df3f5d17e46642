// Pass update operations: one pass, or a batch with a per-pass fallback.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "velrin/error.h"
#include "velrin/records.h"

namespace velrin {

struct UpdatePassResult {
  std::optional<PassResponse> pass;  // present exactly when err is none
  MaybeError err;
  int status = 0;  // reply status on success, 500 for an undecodable reply, else 0
};

// PUT passes/{passid}: one update.
UpdatePassResult UpdatePass(std::string_view passid, const PassUpdateInput& payload,
                            std::string_view key, std::string_view secret);

// PUT passesBatch with the whole batch; when that fails for any reason but
// "401 Unauthorized" or "Record is not found", one UpdatePass per pass.
UpdateBatchResponse UpdatePassesBatch(const BatchUpdatePayload& payload, std::string_view key,
                                      std::string_view secret);

// "passes/" followed by `passid` as one percent-encoded path segment.
std::string PassEndpoint(std::string_view passid);

}  // namespace velrin
