// libFuzzer target for the JSON writer. The input is a text; the target
// checks that AppendJSONString:
// - writes a string nlohmann-json parses back to the input with each byte of
//   invalid UTF-8 replaced by U+FFFD;
// - writes exactly the escapes json_writer.h lists, and nothing else escaped;
// and that the update this program sends for a pass id is exactly
// {"id":<id>,"dynamicImages":{},"isInvalid":true}. When the input has eight
// bytes or more, the first eight are also taken as a double in dynamicData:
// a finite one must be written in plain notation between 1e-6 and 1e21 and
// read back as the same number, a non-finite one must fail.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "check.h"
#include "utf8.h"
#include "velrin/json_value.h"
#include "velrin/json_writer.h"
#include "velrin/records.h"

namespace velrin {
namespace {

using fuzz::Check;
using json = nlohmann::json;

// The escaping rules, applied to one well-formed character or one bad byte.
std::string ExpectedString(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = fuzz::WellFormedLength(s, i);
    const std::string_view character = s.substr(i, n == 0 ? 1 : n);
    i += character.size();
    if (n == 0) {
      out += "\\ufffd";
    } else if (character == "\"" || character == "\\") {
      out += '\\';
      out += character;
    } else if (character == "\n") {
      out += "\\n";
    } else if (character == "\r") {
      out += "\\r";
    } else if (character == "\t") {
      out += "\\t";
    } else if (static_cast<unsigned char>(character[0]) < 0x20 || character == "<" ||
               character == ">" || character == "&") {
      const auto b = static_cast<unsigned char>(character[0]);
      out += "\\u00";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    } else if (character == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (character == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += character;
    }
  }
  return out + "\"";
}

void CheckString(std::string_view input) {
  std::string out = "[";
  AppendJSONString(&out, input);
  out += "]";
  Check(out.substr(1, out.size() - 2) == ExpectedString(input),
        "AppendJSONString escapes exactly as listed");
  const json parsed = json::parse(out, nullptr, false);
  Check(!parsed.is_discarded(), "the written string is JSON");
  Check(parsed.is_array() && parsed.size() == 1 && parsed[0].is_string(),
        "the written string is one JSON string, the text before it kept");
  Check(parsed[0].get<std::string>() == fuzz::ReplaceInvalidUtf8(input),
        "the string reads back with U+FFFD for each invalid byte");
}

void CheckUpdate(std::string_view id) {
  PassUpdateInput update;
  update.Id = std::string(id);
  update.IsInvalid = true;
  std::string out;
  Check(!AppendJSON(&out, update), "an update without numbers encodes");
  std::string id_json;
  AppendJSONString(&id_json, id);
  Check(out == "{\"id\":" + id_json + ",\"dynamicImages\":{},\"isInvalid\":true}",
        "the update for a pass is its id, empty images and the invalid flag");
}

// A number as JSON writes it: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)?
bool IsJsonNumber(std::string_view s) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i - start;
  };
  if (i < s.size() && s[i] == '-') ++i;
  const std::size_t start = i;
  const std::size_t integer_digits = digits();
  if (integer_digits == 0 || (integer_digits > 1 && s[start] == '0')) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (digits() == 0) return false;
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == s.size();
}

void CheckNumber(double d) {
  PassUpdateInput update;
  update.DynamicData = std::map<std::string, JsonValue>{{"n", JsonValue(d)}};
  std::string out;
  const MaybeError error = AppendJSON(&out, update);
  if (!std::isfinite(d)) {
    Check(error.has_value(), "a non-finite number does not encode");
    return;
  }
  Check(!error, "a finite number encodes");
  constexpr std::string_view kBefore = "{\"dynamicData\":{\"n\":";
  constexpr std::string_view kAfter = "},\"dynamicImages\":{}}";
  Check(out.starts_with(kBefore) && out.ends_with(kAfter), "the number is the only value");
  const std::string number =
      out.substr(kBefore.size(), out.size() - kBefore.size() - kAfter.size());
  Check(IsJsonNumber(number), "a number is written in JSON's number syntax");
  const double magnitude = std::fabs(d);
  const bool plain = magnitude == 0 || (magnitude >= 1e-6 && magnitude < 1e21);
  Check((number.find('e') == std::string::npos) == plain,
        "plain notation exactly from 1e-6 up to 1e21");
  const std::size_t point = number.find('.');
  const std::size_t mantissa_end = std::min(number.find('e'), number.size());
  if (point != std::string::npos) {
    Check(number[mantissa_end - 1] != '0', "no trailing zeros after the decimal point");
  }
  const json parsed = json::parse(number, nullptr, false);
  Check(!parsed.is_discarded() && parsed.is_number(), "the number parses");
  Check(parsed.get<double>() == d, "the number reads back as the same double");
}

}  // namespace
}  // namespace velrin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  velrin::CheckString(input);
  velrin::CheckUpdate(input);
  if (size >= sizeof(double)) {
    double d = 0;
    std::memcpy(&d, data, sizeof d);
    velrin::CheckNumber(d);
  }
  return 0;
}
