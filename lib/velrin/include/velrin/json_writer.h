// The JSON form of outgoing records: compact, deterministic, byte for byte.
//
// Strings are escaped the way the service and the request signature expect:
// <, > and & as \u003c, \u003e and \u0026, U+2028/U+2029 escaped, each byte
// of invalid UTF-8 as \ufffd, control bytes as \u00XX except \n, \r and \t.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velrin/error.h"
#include "velrin/records.h"

namespace velrin {

// Appends `s` as a quoted JSON string.
void AppendJSONString(std::string* out, std::string_view s);

// The text the service reads from AppendJSONString's form of `s`: `s` itself,
// but with each byte that is not part of well-formed UTF-8 read as U+FFFD.
// A pass is known to the service by this form of its id, and answers name it
// so.
std::string WireForm(std::string_view s);

// Append the JSON form of one update, or of a list of updates as a bare array.
// They fail only for a value JSON cannot carry (a non-finite number in
// DynamicData); `out` then holds a partial encoding that must be discarded.
MaybeError AppendJSON(std::string* out, const PassUpdateInput& update);
MaybeError AppendJSON(std::string* out, const std::vector<PassUpdateInput>& updates);

// The body of a request: absent, one update, or a list of updates. It borrows
// the record it names, which must outlive it.
class JSONPayload {
 public:
  JSONPayload() = default;
  JSONPayload(const PassUpdateInput& one) : one_(&one) {}                  // NOLINT
  JSONPayload(const std::vector<PassUpdateInput>& many) : many_(&many) {}  // NOLINT

  bool present() const { return one_ != nullptr || many_ != nullptr; }

  // Replaces *out with the encoding; an absent payload encodes to no bytes.
  MaybeError Encode(std::string* out) const;

 private:
  const PassUpdateInput* one_ = nullptr;
  const std::vector<PassUpdateInput>* many_ = nullptr;
};

}  // namespace velrin
