// Decoders for the service's replies, built on nlohmann-json's SAX parser so
// that members are seen in document order and unknown ones can be skipped
// without building a document.
#include "velrin/json_reader.h"

#include <algorithm>
#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/text.h"

namespace velrin {
namespace {

using json = nlohmann::json;

constexpr std::string_view kEndOfInput = "unexpected end of JSON input";

// Replies are read the way a lenient JSON decoder reads them: a byte of
// invalid UTF-8 inside a string and an escaped UTF-16 surrogate without its
// partner both stand for U+FFFD rather than failing the whole reply. The
// parser rejects both, so they are replaced before parsing.

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kEscapedReplacement = "\\ufffd";

// The UTF-16 code unit of the escape "\uXXXX" at s[i], or -1 when there is
// none.
long EscapedCodeUnit(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long unit = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int v = 0;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      return -1;
    }
    unit = unit * 16 + v;
  }
  return unit;
}

bool IsHighSurrogate(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool IsLowSurrogate(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The body with U+FFFD for each invalid byte and each unpaired surrogate
// escape; anything else, syntax errors included, is left for the parser.
std::string ReplaceInvalidText(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  bool in_string = false;
  std::size_t i = 0;
  while (i < body.size()) {
    const char c = body[i];
    const std::size_t n = base::Utf8SequenceLength(body, i);
    if (n == 0) {
      out.append(kReplacement);
      ++i;
    } else if (in_string && c == '\\') {
      const long unit = EscapedCodeUnit(body, i);
      if (IsHighSurrogate(unit) && IsLowSurrogate(EscapedCodeUnit(body, i + 6))) {
        out.append(body.substr(i, 12));
        i += 12;
      } else if (IsHighSurrogate(unit) || IsLowSurrogate(unit)) {
        out.append(kEscapedReplacement);
        i += 6;
      } else {  // any other escape: its next byte cannot end the string
        out.append(body.substr(i, 2));
        i += 2;
      }
    } else {
      if (c == '"') in_string = !in_string;
      out.append(body.substr(i, n));
      i += n;
    }
  }
  return out;
}

// What a JSON value is called in messages.
std::string_view Kind(json::value_t type) {
  switch (type) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::string:
      return "a string";
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "a value";
  }
}

// The parser's message, shortened: "[json.exception.parse_error.101] parse
// error at line 1, column 4: syntax error while parsing value - invalid
// literal; ..." becomes "invalid JSON at line 1, column 4: invalid literal; ...".
std::string ParserMessage(const std::exception& e) {
  std::string message = e.what();
  if (message.starts_with('[')) {
    const std::size_t end = message.find("] ");
    if (end != std::string::npos) message.erase(0, end + 2);
  }
  if (message.find("unexpected end of input") != std::string::npos) {
    return std::string(kEndOfInput);
  }
  constexpr std::string_view kParseErrorAt = "parse error at ";
  if (message.starts_with(kParseErrorAt))
    message.replace(0, kParseErrorAt.size(), "invalid JSON at ");
  constexpr std::string_view kSyntaxError = ": syntax error while parsing ";
  const std::size_t syntax = message.find(kSyntaxError);
  if (syntax != std::string::npos) {
    const std::size_t dash = message.find(" - ", syntax);
    if (dash != std::string::npos) message.erase(syntax + 2, dash + 3 - (syntax + 2));
  }
  return message;
}

// The shapes of reply this system reads: an object with one text member, or
// an array of texts.
struct RecordShape {
  std::string_view record_name;  // "the reply", for messages
  std::string_view field_key;    // "id"
  std::string_view field_name;   // "the id field", for messages
  std::string* field;
};

struct ListShape {
  std::string_view list_name;  // "the list of ids"
  std::vector<std::string>* list;
};

// Receives the parser's events. `depth_` counts the arrays and objects that
// are open; everything below the one record or list is skipped, as is every
// member of the record that is not its field.
class ReplyHandler : public nlohmann::json_sax<json> {
 public:
  explicit ReplyHandler(RecordShape record) : record_(record) {}
  explicit ReplyHandler(ListShape list) : list_(list) {}

  const MaybeError& error() const { return error_; }

  bool null() override { return Scalar(json::value_t::null, nullptr); }
  bool boolean(bool) override { return Scalar(json::value_t::boolean, nullptr); }
  bool number_integer(number_integer_t) override {
    return Scalar(json::value_t::number_integer, nullptr);
  }
  bool number_unsigned(number_unsigned_t) override {
    return Scalar(json::value_t::number_unsigned, nullptr);
  }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar(json::value_t::number_float, nullptr);
  }
  bool string(string_t& val) override { return Scalar(json::value_t::string, &val); }
  bool binary(binary_t&) override { return Scalar(json::value_t::binary, nullptr); }

  bool start_object(std::size_t) override { return Open(json::value_t::object); }
  bool start_array(std::size_t) override { return Open(json::value_t::array); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& val) override {
    // Only the members of the record itself are matched; a key is always
    // followed by its value, which then finds in_field_ set.
    if (depth_ == 1 && record_.field != nullptr) {
      in_field_ = val == record_.field_key || base::EqualsIgnoringAsciiCase(val, record_.field_key);
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    if (!error_) error_ = MakeError(ParserMessage(ex));
    return false;
  }

 private:
  bool Fail(std::string message) {
    error_ = MakeError(std::move(message));
    return false;
  }

  // A value at depth 0 is the reply itself; at depth 1 it is a member of the
  // record or an element of the list; deeper ones are skipped.
  bool Scalar(json::value_t type, std::string* text) {
    if (depth_ == 0) {
      if (type == json::value_t::null) return true;  // null reply: empty record or list
      return FailTopLevel(type);
    }
    if (depth_ > 1) return true;
    if (list_.list != nullptr) {
      if (type == json::value_t::string) {
        list_.list->push_back(std::move(*text));
      } else if (type == json::value_t::null) {
        list_.list->emplace_back();
      } else {
        return Fail("cannot decode " + std::string(Kind(type)) + " into an element of " +
                    std::string(list_.list_name) + ", which is a string");
      }
      return true;
    }
    if (!in_field_) return true;
    if (type == json::value_t::string) {
      *record_.field = std::move(*text);
    } else if (type != json::value_t::null) {
      return FailField(type);
    }
    return true;
  }

  bool Open(json::value_t type) {
    if (depth_ == 0) {
      const json::value_t expected =
          list_.list != nullptr ? json::value_t::array : json::value_t::object;
      if (type != expected) return FailTopLevel(type);
    } else if (depth_ == 1) {
      if (list_.list != nullptr) {
        return Fail("cannot decode " + std::string(Kind(type)) + " into an element of " +
                    std::string(list_.list_name) + ", which is a string");
      }
      if (in_field_) return FailField(type);
    }
    ++depth_;
    return true;
  }

  bool Close() {
    --depth_;
    return true;
  }

  bool FailTopLevel(json::value_t type) {
    if (list_.list != nullptr) {
      return Fail("cannot decode " + std::string(Kind(type)) + " into " +
                  std::string(list_.list_name) + ", which is an array");
    }
    return Fail("cannot decode " + std::string(Kind(type)) + " into " +
                std::string(record_.record_name) + ", which is an object");
  }

  bool FailField(json::value_t type) {
    return Fail("cannot decode " + std::string(Kind(type)) + " into " +
                std::string(record_.field_name) + ", which is a string");
  }

  RecordShape record_{};
  ListShape list_{};
  int depth_ = 0;
  bool in_field_ = false;
  MaybeError error_;
};

// The parser would pass over a byte order mark at the start and would take a
// zero byte for the end of the input; neither belongs in a reply.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

MaybeError Parse(std::string_view body, ReplyHandler* handler) {
  bool blank = true;
  for (const char c : body) blank = blank && IsJsonWhitespace(c);
  if (blank) return MakeError(std::string(kEndOfInput));
  if (body.starts_with(kByteOrderMark)) {
    return MakeError("invalid character U+FEFF (byte order mark) at the start of the JSON input");
  }
  if (body.find('\0') != std::string_view::npos) {
    return MakeError("invalid character U+0000 in the JSON input");
  }
  // Replies are mostly ASCII without escapes, with nothing to replace: those
  // are parsed as they are, without a copy.
  const bool plain = std::all_of(body.begin(), body.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '\\';
  });
  try {
    const bool parsed =
        plain ? json::sax_parse(body, handler) : json::sax_parse(ReplaceInvalidText(body), handler);
    if (parsed) return std::nullopt;
    if (handler->error()) return handler->error();
    return MakeError("invalid JSON");
  } catch (const std::exception& e) {
    return MakeError(ParserMessage(e));
  } catch (...) {
    return MakeError("invalid JSON");
  }
}

}  // namespace

bool IsJsonWhitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

MaybeError DecodePassResponse(std::string_view body, PassResponse* out) {
  *out = PassResponse{};
  ReplyHandler handler(RecordShape{"the reply", "id", "the id field", &out->Id});
  return Parse(body, &handler);
}

MaybeError DecodeIdList(std::string_view body, std::vector<std::string>* out) {
  out->clear();
  ReplyHandler handler(ListShape{"the list of ids", out});
  return Parse(body, &handler);
}

MaybeError DecodeVRError(std::string_view body, VRError* out) {
  *out = VRError{};
  ReplyHandler handler(RecordShape{"the error reply", "error", "the error field", &out->Error});
  return Parse(body, &handler);
}

}  // namespace velrin
