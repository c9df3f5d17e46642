// The calls of the client that wait for their outcome: for tests and tools
// (the velrin_testing target), never for the program, whose threads must not
// wait on the I/O thread. Each is the asynchronous call of the same name with
// the caller waiting for its callback; never call one from a callback.
#pragma once

#include <string>
#include <string_view>

#include "velrin/api.h"
#include "velrin/http.h"
#include "velrin/json_writer.h"
#include "velrin/passes.h"
#include "velrin/records.h"

namespace velrin {

// Encodes `data` as the JSON body (none when absent) and sends the request.
HttpResult SendHttp(std::string_view method, const std::string& rawUrl, const Header& header,
                    const JSONPayload& data);

// Sends `data` as the body, with its length as the content length, and waits
// for the outcome (SendHttpBytesAsync).
HttpResult sendHttpBytes(std::string_view method, const std::string& rawUrl, const Header& header,
                         std::string_view data);

// Prepares, signs and sends a request to the service with its resends
// (PrepareAPIRequest, SendAPIRequestAsync).
APIResult sendAPIRequest(std::string_view method, std::string_view endpoint,
                         std::string_view version, std::string_view key, std::string_view secret,
                         const JSONPayload& payload);

// PUT passes/{passid}: one update (UpdatePassAsync).
UpdatePassResult UpdatePass(std::string_view passid, const PassUpdateInput& payload,
                            std::string_view key, std::string_view secret);

// One batch, as StartBatchUpdates runs each.
UpdateBatchResponse UpdatePassesBatch(const BatchUpdatePayload& payload, std::string_view key,
                                      std::string_view secret);

}  // namespace velrin
