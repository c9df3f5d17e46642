// libFuzzer target for the decoders of the service's replies. Each input is a
// reply body decoded as all three replies. Beyond staying free of crashes,
// leaks and undefined behaviour, the decoders must:
// - fail every empty or blank body with "unexpected end of JSON input";
// - give each byte of invalid UTF-8 and each unpaired surrogate escape in a
//   string the meaning of U+FFFD: a body decodes as the same body with those
//   replaced does;
// - fail every body that starts with a byte order mark or holds a zero byte;
// - fail every other body that, so repaired, is not JSON;
// - decode every body that is JSON as the rules in json_reader.h say, worked
//   out here from nlohmann-json's own document parser.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "check.h"
#include "utf8.h"
#include "velrin/json_reader.h"

namespace velrin {
namespace {

using fuzz::Check;
using json = nlohmann::json;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The outcome of decoding one body as each reply; a value is there only when
// its decoding succeeded.
struct Outcome {
  MaybeError pass_error;
  std::optional<std::string> pass_id;
  MaybeError list_error;
  std::optional<std::vector<std::string>> ids;
  MaybeError vr_error;
  std::optional<std::string> vr_text;

  // The same successes and failures, and the same values; messages may differ.
  bool SameAs(const Outcome& other) const {
    return pass_error.has_value() == other.pass_error.has_value() &&
           list_error.has_value() == other.list_error.has_value() &&
           vr_error.has_value() == other.vr_error.has_value() && pass_id == other.pass_id &&
           ids == other.ids && vr_text == other.vr_text;
  }
  bool AllFail() const { return pass_error && list_error && vr_error; }
};

void CheckMessage(const MaybeError& error) {
  if (!error) return;
  Check(!error->message.empty(), "a failure has a message");
  // The message may quote the body, so only its start is looked at.
  Check(!error->message.starts_with("[json.exception"),
        "a failure message does not start with the parser's tag");
}

Outcome DecodeAll(std::string_view body) {
  Outcome o;
  PassResponse pass;
  o.pass_error = DecodePassResponse(body, &pass);
  if (!o.pass_error) o.pass_id = pass.Id;
  std::vector<std::string> ids = {"left over"};
  o.list_error = DecodeIdList(body, &ids);
  if (!o.list_error) o.ids = ids;
  VRError vr;
  o.vr_error = DecodeVRError(body, &vr);
  if (!o.vr_error) o.vr_text = vr.Error;
  CheckMessage(o.pass_error);
  CheckMessage(o.list_error);
  CheckMessage(o.vr_error);
  return o;
}

bool IsBlank(std::string_view body) {
  return body.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

// The UTF-16 code unit escaped as "\uXXXX" at s[i], or -1 when there is none.
long EscapedUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = static_cast<char>(s[k] | 0x20);  // folds hex letters to lower case
    if (s[k] >= '0' && s[k] <= '9') {
      unit = unit * 16 + (s[k] - '0');
    } else if (c >= 'a' && c <= 'f') {
      unit = unit * 16 + (c - 'a' + 10);
    } else {
      return -1;
    }
  }
  return unit;
}

// `body` with "\ufffd" in place of each escaped UTF-16 surrogate inside a
// string that is not a high one directly followed by a low one. Strings are
// found by JSON's own rules: a quote opens one, and inside one a backslash
// escapes the next byte (or "u" and four hex digits) and a quote closes it.
std::string ReplaceUnpairedSurrogates(std::string_view body) {
  const auto high = [](long unit) { return unit >= 0xD800 && unit <= 0xDBFF; };
  const auto low = [](long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; };
  std::string out;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size();) {
    const char c = body[i];
    if (c == '"') in_string = !in_string;
    if (!in_string || c != '\\' || i + 1 == body.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    const long unit = EscapedUnit(body, i);
    std::size_t length = 2;  // a backslash and the byte it escapes
    if (unit >= 0) length = high(unit) && low(EscapedUnit(body, i + 6)) ? 12 : 6;
    if (length == 6 && (high(unit) || low(unit))) {
      out.append("\\ufffd");
    } else {
      out.append(body.substr(i, length));
    }
    i += length;
  }
  return out;
}

bool SameIgnoringAsciiCase(std::string_view a, std::string_view b) {
  const auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (fold(a[i]) != fold(b[i])) return false;
  }
  return true;
}

// What a JSON document holds at its first two levels, in document order:
// the kind of the top value and, for an object or array, the kind of each
// member or element (with the member's key, and the text of a string).
struct Shape {
  json::value_t top = json::value_t::discarded;
  struct Item {
    std::string key;
    json::value_t type;
    std::string text;
  };
  std::vector<Item> items;
};

Shape ShapeOf(std::string_view body) {
  Shape shape;
  std::string key;
  const auto record = [&](int depth, json::value_t type, const json* value) {
    if (depth == 0) shape.top = type;
    if (depth != 1) return;
    std::string text;
    if (value != nullptr && value->is_string()) text = value->get<std::string>();
    shape.items.push_back({key, type, std::move(text)});
  };
  const json::parser_callback_t callback = [&](int depth, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::key:
        if (depth == 1) key = parsed.get<std::string>();
        break;
      case json::parse_event_t::value:
        record(depth, parsed.type(), &parsed);
        break;
      case json::parse_event_t::object_start:
        record(depth, json::value_t::object, nullptr);
        break;
      case json::parse_event_t::array_start:
        record(depth, json::value_t::array, nullptr);
        break;
      default:
        break;
    }
    return true;
  };
  const json document = json::parse(body.begin(), body.end(), callback, false);
  Check(!document.is_discarded(), "a body nlohmann-json accepts it also parses");
  return shape;
}

// The record a reply decodes to: null is an empty record; in an object each
// member whose key is `key` in any ASCII case sets the text when it is a
// string, leaves it when it is null and fails otherwise; anything else fails.
std::optional<std::string> ExpectedText(const Shape& shape, std::string_view key) {
  if (shape.top == json::value_t::null) return "";
  if (shape.top != json::value_t::object) return std::nullopt;
  std::string text;
  for (const Shape::Item& item : shape.items) {
    if (!SameIgnoringAsciiCase(item.key, key)) continue;
    if (item.type == json::value_t::string) {
      text = item.text;
    } else if (item.type != json::value_t::null) {
      return std::nullopt;
    }
  }
  return text;
}

// The list a reply decodes to: null is an empty list; an array of strings and
// nulls gives its strings, with null as an empty one; anything else fails.
std::optional<std::vector<std::string>> ExpectedIds(const Shape& shape) {
  if (shape.top == json::value_t::null) return std::vector<std::string>{};
  if (shape.top != json::value_t::array) return std::nullopt;
  std::vector<std::string> ids;
  for (const Shape::Item& item : shape.items) {
    if (item.type == json::value_t::string) {
      ids.push_back(item.text);
    } else if (item.type == json::value_t::null) {
      ids.emplace_back();
    } else {
      return std::nullopt;
    }
  }
  return ids;
}

// A failure on a body that is JSON is about the types in it, not its syntax.
void CheckTypeFailure(const MaybeError& error) {
  if (error) {
    Check(error->message.starts_with("cannot decode "),
          "a body that is JSON fails only for a value of the wrong type");
  }
}

void CheckBody(std::string_view input) {
  Outcome outcome = DecodeAll(input);
  if (IsBlank(input)) {
    Check(outcome.AllFail(), "a blank body fails");
    Check(outcome.pass_error->message == kEndOfInput &&
              outcome.list_error->message == kEndOfInput &&
              outcome.vr_error->message == kEndOfInput,
          "a blank body is an unexpected end of input");
    return;
  }

  // Both kinds of bad text stand for U+FFFD: replacing them must not change
  // the outcome, and what is left has neither.
  std::string body(input);
  const auto repair = [&](std::string repaired, const char* property) {
    if (repaired == body) return;
    const Outcome after = DecodeAll(repaired);
    Check(outcome.SameAs(after), property);
    body = std::move(repaired);
    outcome = after;
  };
  repair(fuzz::ReplaceInvalidUtf8(body), "invalid UTF-8 decodes as U+FFFD would");
  repair(ReplaceUnpairedSurrogates(body), "an unpaired surrogate escape decodes as \\ufffd would");

  // nlohmann-json passes over a leading byte order mark and stops at a zero
  // byte as if the input ended there; the decoders refuse both.
  if (body.starts_with(kByteOrderMark)) {
    Check(outcome.AllFail(), "a body starting with a byte order mark fails");
    return;
  }
  if (body.find('\0') != std::string::npos) {
    Check(outcome.AllFail(), "a body with a zero byte fails");
    return;
  }
  if (!json::accept(body.begin(), body.end())) {
    Check(outcome.AllFail(), "a body that is not JSON fails");
    return;
  }

  const Shape shape = ShapeOf(body);
  Check(outcome.pass_id == ExpectedText(shape, "id"), "the reply to an update decodes as JSON");
  Check(outcome.ids == ExpectedIds(shape), "the list of ids decodes as JSON");
  Check(outcome.vr_text == ExpectedText(shape, "error"), "the error reply decodes as JSON");
  CheckTypeFailure(outcome.pass_error);
  CheckTypeFailure(outcome.list_error);
  CheckTypeFailure(outcome.vr_error);
}

}  // namespace
}  // namespace velrin

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  velrin::CheckBody(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
