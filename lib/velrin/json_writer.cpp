// The JSON writer for outgoing records.
#include "velrin/json_writer.h"

#include "base/text.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velrin {
namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJSONString(std::string* out, std::string_view s) {
  out->push_back('"');
  std::size_t start = 0;  // first byte not yet copied
  std::size_t i = 0;
  // Appends s[start, upto); every escape path calls it before writing its escape, so the copied
  // bytes and the escapes stay in input order.
  const auto flush = [&](std::size_t upto) { out->append(s.data() + start, upto - start); };
  while (i < s.size()) {
    const auto b = static_cast<unsigned char>(s[i]);
    // Bytes below 0x80 are settled here one at a time; higher bytes are checked as UTF-8 sequences
    // below.
    if (b < 0x80) {
      if (b >= 0x20 && b != '"' && b != '\\' && b != '<' && b != '>' && b != '&') {
        ++i;
        continue;
      }
      flush(i);
      switch (b) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        default:  // other control bytes and < > &
          out->append("\\u00");
          out->push_back(kHex[b >> 4]);
          out->push_back(kHex[b & 0xF]);
          break;
      }
      start = ++i;
      continue;
    }
    const std::size_t n = base::Utf8SequenceLength(s, i);
    if (n == 0) {
      flush(i);
      out->append("\\ufffd");
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 (E2 80 A8/A9) break JavaScript string literals.
    if (n == 3 && b == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      flush(i);
      // The test above masks the third byte with 0xFE, so it matches both A8 and A9; here the
      // third byte picks which escape to write.
      out->append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
      start = i;
      continue;
    }
    // A well-formed multi-byte sequence stays in the current run and is copied unchanged by a
    // later flush.
    i += n;
  }
  // Copies the final run; for an empty s nothing is copied and the result is "".
  flush(i);
  out->push_back('"');
}

// Replaces malformed bytes the same way AppendJSONString does but escapes nothing, so an id placed
// in a path matches the id the body carries. Each bad byte grows to three bytes: "a\xFFb" becomes
// "a\xEF\xBF\xBDb", which is why the reserve is only a lower bound.
std::string WireForm(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = base::Utf8SequenceLength(s, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");  // U+FFFD
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

namespace {

// Numbers are written the way JavaScript prints them: the shortest digits
// that read back as the same double, in plain notation, with an exponent only
// for magnitudes below kSmallestPlain or from kLargestPlain up.
constexpr double kSmallestPlain = 1e-6;
constexpr double kLargestPlain = 1e21;

// NaN and the infinities have no JSON form, so they fail and nothing is appended. The sign is
// taken from signbit, so -0.0 is written as "-0".
MaybeError AppendNumber(std::string* out, double d) {
  if (std::isnan(d)) return MakeError("json: unsupported value: NaN");
  if (std::isinf(d)) {
    return MakeError(d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  }
  if (std::signbit(d)) out->push_back('-');
  const double abs = std::fabs(d);
  if (abs == 0) {
    out->push_back('0');
    return std::nullopt;
  }

  // The shortest round-trip digits, as "D[.DDD]e±XX".
  char buf[64];
  // Scientific form with no precision gives the shortest round-trip digits and an exponent of at
  // least two digits, so 1234.5 becomes "1.2345e+03". The 'e' searched for next is therefore
  // always present.
  const auto converted = std::to_chars(buf, buf + sizeof buf, abs, std::chars_format::scientific);
  const std::string_view text(buf, static_cast<std::size_t>(converted.ptr - buf));
  const std::size_t e = text.find('e');
  const bool negative_exponent = text[e + 1] == '-';
  std::string_view exponent_digits = text.substr(e + 2);

  // For example, 1e21 is written as "1e+21" and 1e-7 as "1e-7".
  if (abs < kSmallestPlain || abs >= kLargestPlain) {
    out->append(text.substr(0, e + 2));
    // A one-digit negative exponent drops its leading zero: 1e-07 -> 1e-7.
    if (negative_exponent && exponent_digits.size() == 2 && exponent_digits[0] == '0') {
      exponent_digits.remove_prefix(1);
    }
    out->append(exponent_digits);
    return std::nullopt;
  }

  // Plain notation from the same digits: value = 0.DDDD * 10^point. Digits
  // beyond the shortest ones are zeros, not the exact binary expansion.
  std::string digits;
  for (const char c : text.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // The sign was already read from the text, so only the unsigned digits after it are parsed.
  std::from_chars(exponent_digits.data(), exponent_digits.data() + exponent_digits.size(),
                  exponent);
  // point is the count of digits before the decimal point. For 1234.5 the digits are "12345" and
  // point is 4, giving "1234.5". For 1.2e-04 the digits are "12" and point is -3, so digit() pads
  // with zeros to give "0.00012". For 1e20, point is 21, giving "1" followed by twenty zeros and
  // no point.
  const int point = (negative_exponent ? -exponent : exponent) + 1;
  const int count = static_cast<int>(digits.size());
  const auto digit = [&](int k) {
    return k >= 0 && k < count ? digits[static_cast<std::size_t>(k)] : '0';
  };
  if (point <= 0) {
    out->push_back('0');
  } else {
    for (int k = 0; k < point; ++k) out->push_back(digit(k));
  }
  if (count > point) {
    out->push_back('.');
    for (int k = point; k < count; ++k) out->push_back(digit(k));
  }
  return std::nullopt;
}

// Writes the members of one object: each Key call adds the separating comma
// and `"key":`, and returns where the member's value goes.
class ObjectWriter {
 public:
  // Writes '{' at once, so every writer must get its Close. Nested writers share one string, so an
  // inner writer must close before the outer one calls Key again.
  explicit ObjectWriter(std::string* out) : out_(out) { out_->push_back('{'); }
  void Close() { out_->push_back('}'); }

  // Returns the same string, so whatever the caller writes next lands right after the colon as
  // this member's value.
  std::string* Key(std::string_view key) {
    if (!first_) out_->push_back(',');
    first_ = false;
    AppendJSONString(out_, key);
    out_->push_back(':');
    return out_;
  }

  void Text(std::string_view key, const std::optional<std::string>& text) {
    if (text) AppendJSONString(Key(key), *text);
  }
  // Unlike Text, which writes a present but empty optional as "", this leaves out empty strings
  // entirely.
  void NonEmptyText(std::string_view key, const std::string& text) {
    if (!text.empty()) AppendJSONString(Key(key), text);
  }
  void Flag(std::string_view key, const std::optional<bool>& flag) {
    if (flag) Key(key)->append(*flag ? "true" : "false");
  }

 private:
  std::string* out_;
  bool first_ = true;
};

// Declared ahead because AppendValue and AppendObject call each other, to a depth equal to the
// value's nesting.
MaybeError AppendObject(std::string* out, const JsonValue::Object& members);

// Any value of the free-form dynamic data.
MaybeError AppendValue(std::string* out, const JsonValue& value) {
  // An error from a nested number stops writing at once and leaves out partly written;
  // JSONPayload::Encode then clears it.
  if (value.is_null()) {
    out->append("null");
  } else if (value.is_bool()) {
    out->append(value.as_bool() ? "true" : "false");
  } else if (value.is_number()) {
    return AppendNumber(out, value.as_number());
  } else if (value.is_string()) {
    AppendJSONString(out, value.as_string());
  } else if (value.is_array()) {
    out->push_back('[');
    bool first = true;
    for (const JsonValue& element : value.as_array()) {
      if (!first) out->push_back(',');
      first = false;
      if (MaybeError err = AppendValue(out, element)) return err;
    }
    out->push_back(']');
  } else {
    return AppendObject(out, value.as_object());
  }
  return std::nullopt;
}

// Members come out in byte order of their keys, the order std::map keeps.
MaybeError AppendObject(std::string* out, const JsonValue::Object& members) {
  ObjectWriter object(out);
  for (const auto& [key, member] : members) {
    if (MaybeError err = AppendValue(object.Key(key), member)) return err;
  }
  object.Close();
  return std::nullopt;
}

// Always writes an object: "{}" when neither image set is present, and "passbook":{} when all of
// its texts are empty.
void AppendImages(std::string* out, const DynamicImages& images) {
  ObjectWriter object(out);
  if (images.Passbook) {
    const PassbookImages& p = *images.Passbook;
    ObjectWriter passbook(object.Key("passbook"));
    passbook.NonEmptyText("background", p.Background);
    passbook.NonEmptyText("footer", p.Footer);
    passbook.NonEmptyText("icon", p.Icon);
    passbook.NonEmptyText("logo", p.Logo);
    passbook.NonEmptyText("strip", p.Strip);
    passbook.NonEmptyText("thumbnail", p.Thumbnail);
    passbook.Close();
  }
  if (images.AndroidPay) {
    ObjectWriter android_pay(object.Key("androidPay"));
    android_pay.NonEmptyText("strip", images.AndroidPay->Strip);
    android_pay.Close();
  }
  object.Close();
}

}  // namespace

// Members come out in this fixed order, and Text and Flag leave out absent optionals. Only
// dynamicData can fail, through its numbers.
MaybeError AppendJSON(std::string* out, const PassUpdateInput& update) {
  ObjectWriter object(out);
  object.Text("id", update.Id);
  object.Text("templateName", update.TemplateName);
  object.Text("userDefinedId", update.UserDefinedId);
  object.Text("recoveryEmail", update.RecoveryEmail);
  if (update.DynamicData) {
    if (MaybeError err = AppendObject(object.Key("dynamicData"), *update.DynamicData)) return err;
  }
  // Written even when it holds no images, as {}.
  AppendImages(object.Key("dynamicImages"), update.DynamicImages);
  if (update.Passbook) {
    ObjectWriter passbook(object.Key("passbook"));
    // These members follow the container's iteration order.
    for (const auto& [name, text] : *update.Passbook) AppendJSONString(passbook.Key(name), text);
    passbook.Close();
  }
  object.Text("expiryDate", update.ExpiryDate);
  object.Flag("isInvalid", update.IsInvalid);
  object.Flag("isVoided", update.IsVoided);
  object.Flag("isRedeemed", update.IsRedeemed);
  object.Flag("pushOptOut", update.PushOptOut);
  object.Close();
  return std::nullopt;
}

// The first update that fails stops the array and returns its error.
MaybeError AppendJSON(std::string* out, const std::vector<PassUpdateInput>& updates) {
  out->push_back('[');
  bool first = true;
  for (const PassUpdateInput& update : updates) {
    if (!first) out->push_back(',');
    first = false;
    if (MaybeError err = AppendJSON(out, update)) return err;
  }
  out->push_back(']');
  return std::nullopt;
}

// Clears the output first, so a payload that holds neither one_ nor many_ encodes to an empty
// string with no error. On an error the output is cleared again, so no partial JSON is left
// behind.
MaybeError JSONPayload::Encode(std::string* out) const {
  out->clear();
  MaybeError err;
  if (one_ != nullptr) {
    err = AppendJSON(out, *one_);
  } else if (many_ != nullptr) {
    err = AppendJSON(out, *many_);
  }
  if (err) out->clear();
  return err;
}

}  // namespace velrin
