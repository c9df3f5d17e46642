// Decoders for the service's replies.
//
// The body must be exactly one JSON value. Object keys match a field exactly,
// or else ignoring ASCII case; a later duplicate wins; null leaves a field as
// it was; a body of null gives an empty record or list. An empty body fails
// with "unexpected end of JSON input".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "velrin/error.h"
#include "velrin/records.h"

namespace velrin {

// Each returns no error and fills *out, or returns why the body does not decode
// (*out is then unspecified and must be discarded).
MaybeError DecodePassResponse(std::string_view body, PassResponse* out);
MaybeError DecodeIdList(std::string_view body, std::vector<std::string>* out);
MaybeError DecodeVRError(std::string_view body, VRError* out);

// JSON's white space: space, tab, line feed, carriage return.
bool IsJsonWhitespace(char c);

}  // namespace velrin
