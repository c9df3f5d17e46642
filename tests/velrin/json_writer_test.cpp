// Tests of the JSON form of outgoing updates, against hand-checked bytes.
#include "velrin/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velrin {
namespace {

// Returns only what AppendJSONString writes for s, quotes included, so each case checks the
// complete encoded string with nothing before it.
std::string Quoted(std::string_view s) {
  std::string out;
  AppendJSONString(&out, s);
  return out;
}

TEST(JSONWriterTest, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // without the surrounding quotes
  };
  const Case cases[] = {
      {"plain ASCII", "Abc 123 ~", "Abc 123 ~"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"slash unchanged", "https://x/y", "https://x/y"},
      {"newline, carriage return, tab", "\n\r\t", "\\n\\r\\t"},
      {"backspace and form feed as \\u00XX", "\b\f", "\\u0008\\u000c"},
      {"other control bytes in lower-case hex", std::string("\x00\x01\x1f\x1b", 4),
       "\\u0000\\u0001\\u001f\\u001b"},
      {"DEL unchanged", "\x7f", "\x7f"},
      {"HTML characters", "<a>&", "\\u003ca\\u003e\\u0026"},
      {"line and paragraph separators", "x\xe2\x80\xa8y\xe2\x80\xa9z", "x\\u2028y\\u2029z"},
      {"neighbours of the separators unchanged", "\xe2\x80\xa7\xe2\x80\xaa",
       "\xe2\x80\xa7\xe2\x80\xaa"},
      {"valid multi-byte unchanged", "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e",
       "\xc3\xa9\xe2\x82\xac\xf0\x9d\x84\x9e"},
      {"boundaries of the valid ranges",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80"
       "\xf4\x8f\xbf\xbf",
       "\xc2\x80\xdf\xbf\xe0\xa0\x80\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbf\xf0\x90\x80\x80"
       "\xf4\x8f\xbf\xbf"},
      {"lone continuation byte", "a\x80z", "a\\ufffdz"},
      {"bytes that never occur", "\xfe\xff", "\\ufffd\\ufffd"},
      {"overlong two-byte", "\xc0\xaf\xc1\xbf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"overlong four-byte", "\xf0\x80\x80\xaf", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"encoded surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"lead byte above F4", "\xf5\x80\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"truncated at the end", "a\xe2\x82", "a\\ufffd\\ufffd"},
      {"truncated before ASCII", "\xf0\x9d\x84z", "\\ufffd\\ufffd\\ufffdz"},
      {"truncated before a valid character", "\xc3\xc3\xa9", "\\ufffd\xc3\xa9"},
      {"truncated separator", "\xe2\x80", "\\ufffd\\ufffd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The quotes are added here, so a want of "" checks that empty input gives exactly two quote
    // marks.
    EXPECT_EQ(Quoted(c.in), "\"" + c.want + "\"");
  }
}

// The wire form is what a JSON reader makes of the writer's string: the
// service lists a pass by it.
TEST(JSONWriterTest, WireFormIsWhatAReaderDecodes) {
  // Each input is written by AppendJSONString and read back by nlohmann::json, and WireForm must
  // give the same bytes. The list mixes valid text, an embedded NUL and each kind of malformed
  // UTF-8, so every replacement and escape the writer makes has to survive a standard reader. A
  // real U+FFFD in the input comes out the same as a replaced byte.
  const std::vector<std::string> cases = {
      "plain0000000001",
      std::string("nul\0byte", 8),
      "\x80stray",
      "\xFF\xFEnever",
      "\xC3truncated",
      "\xE2\x82",
      "\xED\xA0\x80surrogate",
      "\xC0\xAFoverlong",
      std::string("\xF4\x90\x80\x80") + "above",
      "\xEF\xBF\xBD itself",
      "\xE2\x80\xA8\xE2\x80\xA9 separators",
      "<>& \"quoted\" \\ \n\r\t\x01\x1F",
      "\xF0\x9F\x98\x80 and \xC3\xA9",
  };
  for (const std::string& s : cases) {
    SCOPED_TRACE(s);
    std::string encoded;
    AppendJSONString(&encoded, s);
    EXPECT_EQ(WireForm(s), nlohmann::json::parse(encoded).get<std::string>());
  }
  // C0 cannot start any sequence, so C0 and AF are replaced separately, giving two three-byte
  // replacements.
  EXPECT_EQ(WireForm("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // one U+FFFD per byte
}

// AppendJSONString keeps what is already in the string and adds the quoted text after it.
TEST(JSONWriterTest, AppendsToExistingText) {
  std::string out = "prefix:";
  AppendJSONString(&out, "a");
  EXPECT_EQ(out, "prefix:\"a\"");
}

// The message is streamed only when the expectation fails, that is only when err holds an error,
// so err is never dereferenced while empty. The text is returned even on failure so the caller's
// comparison reports it too.
std::string Encode(const PassUpdateInput& update) {
  std::string out;
  const MaybeError err = AppendJSON(&out, update);
  EXPECT_FALSE(err) << err->message;
  return out;
}

// The smallest update used throughout: an id and the invalid flag, with every other optional field
// absent.
PassUpdateInput Invalidation(std::string id) {
  PassUpdateInput update;
  update.Id = std::move(id);
  update.IsInvalid = true;
  return update;
}

// Fields appear in the order shown by the every-field case and absent optional fields are left
// out. dynamicImages is written even when it holds nothing, and an image text is written only when
// non-empty, while other present values are written even when empty.
TEST(JSONWriterTest, Update) {
  struct Case {
    const char* name;
    PassUpdateInput update;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({"the update this system builds", Invalidation("ABCDEFGHIJKLMN"),
                   R"({"id":"ABCDEFGHIJKLMN","dynamicImages":{},"isInvalid":true})"});
  // A default update still writes an empty dynamicImages object, so no encoded update here is ever
  // just "{}".
  cases.push_back({"every optional field absent", {}, R"({"dynamicImages":{}})"});
  {
    PassUpdateInput u;
    // Present Passbook images whose texts are all empty still give a "passbook" object, with no
    // members.
    u.DynamicImages.Passbook = PassbookImages{};
    cases.push_back(
        {"passbook images with all texts empty", u, R"({"dynamicImages":{"passbook":{}}})"});
  }
  {
    PassUpdateInput u;
    u.DynamicImages.AndroidPay = AndroidPayImages{};
    cases.push_back(
        {"android pay images with an empty text", u, R"({"dynamicImages":{"androidPay":{}}})"});
  }
  {
    PassUpdateInput u;
    u.DynamicImages.Passbook = PassbookImages{};
    u.DynamicImages.Passbook->Icon = "i";
    u.DynamicImages.Passbook->Thumbnail = "t";
    cases.push_back({"only the non-empty image texts", u,
                     R"({"dynamicImages":{"passbook":{"icon":"i","thumbnail":"t"}}})"});
  }
  {
    PassUpdateInput u;
    // Unlike image texts, an empty templateName, empty maps and a false flag are all written once
    // they are present.
    u.TemplateName = "";
    u.DynamicData = std::map<std::string, JsonValue>{};
    u.Passbook = std::map<std::string, std::string>{};
    u.IsVoided = false;
    cases.push_back(
        {"present empty values are written", u,
         R"({"templateName":"","dynamicData":{},"dynamicImages":{},"passbook":{},"isVoided":false})"});
  }
  {
    PassUpdateInput u;
    u.Id = "I";
    u.TemplateName = "T";
    u.UserDefinedId = "U";
    u.RecoveryEmail = "r@e";
    u.DynamicData = std::map<std::string, JsonValue>{{"k", "v"}};
    // Per the expected output, the positional texts land in background, footer, icon, logo, strip
    // and thumbnail, in that order.
    u.DynamicImages.Passbook = PassbookImages{"b", "f", "i", "l", "s", "t"};
    u.DynamicImages.AndroidPay = AndroidPayImages{"a"};
    u.Passbook = std::map<std::string, std::string>{{"p", "q"}};
    u.ExpiryDate = "2030-01-01";
    u.IsInvalid = true;
    u.IsVoided = false;
    u.IsRedeemed = true;
    u.PushOptOut = false;
    cases.push_back(
        {"every field, in field order", u,
         R"({"id":"I","templateName":"T","userDefinedId":"U","recoveryEmail":"r@e",)"
         R"("dynamicData":{"k":"v"},"dynamicImages":{"passbook":{"background":"b",)"
         R"("footer":"f","icon":"i","logo":"l","strip":"s","thumbnail":"t"},)"
         R"("androidPay":{"strip":"a"}},"passbook":{"p":"q"},"expiryDate":"2030-01-01",)"
         R"("isInvalid":true,"isVoided":false,"isRedeemed":true,"pushOptOut":false})"});
  }
  cases.push_back({"id with HTML characters and invalid UTF-8", Invalidation("a<b&c>\xff"),
                   R"({"id":"a\u003cb\u0026c\u003e\ufffd","dynamicImages":{},"isInvalid":true})"});
  {
    PassUpdateInput u;
    // Keys are sorted by the bytes of their escaped form. So "" comes first, upper-case "B" sorts
    // before the lower-case keys, and "é", whose first byte is above ASCII, comes last. The key
    // "é" is written unescaped as valid UTF-8, while the value "4\n" is escaped.
    u.Passbook = std::map<std::string, std::string>{
        {"b", "1"}, {"\xc3\xa9", "2"}, {"B", "3"}, {"a<", "4\n"}, {"", "5"}};
    cases.push_back(
        {"passbook texts in byte order of their escaped keys", u,
         R"({"dynamicImages":{},"passbook":{"":"5","B":"3","a\u003c":"4\n","b":"1","é":"2"}})"});
  }
  {
    PassUpdateInput u;
    // Nested objects are sorted the same way at every depth: {"y","x"} is written x first, and "Z"
    // sorts before "a". Numbers follow the rules of the Numbers test, so 1e21 is written 1e+21 and
    // -0.0 keeps its sign.
    u.DynamicData = std::map<std::string, JsonValue>{
        {"z", JsonValue::Array{1, 1.5, nullptr, true, "s<",
                               JsonValue::Object{{"y", false}, {"x", JsonValue::Array{}}}}},
        {"a", JsonValue::Object{}},
        {"n", -0.0},
        {"big", 1e21},
        {"small", 1e-7},
        {"Z", JsonValue::Object{{"b", JsonValue::Object{{"c", "deep"}}}}},
    };
    cases.push_back(
        {"dynamic data with nested values", u,
         R"({"dynamicData":{"Z":{"b":{"c":"deep"}},"a":{},"big":1e+21,"n":-0,"small":1e-7,)"
         R"("z":[1,1.5,null,true,"s\u003c",{"x":[],"y":false}]},"dynamicImages":{}})"});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Encode(c.update), c.want);
  }
}

// Numbers print as the shortest text that reads back as the same double,
// in plain notation from 1e-6 up to below 1e21.
TEST(JSONWriterTest, Numbers) {
  struct Case {
    const char* name;
    double value;
    const char* want;
  };
  // From 1e21 up, and below 1e-6, the shortest digits are written with an exponent that has no
  // padded digits, as in 1e-7 and 1e+21. In plain notation large values keep only the shortest
  // round-trip digits and fill the rest with zeros. For 1.2345678901234568e20, the 17 digits
  // 12345678901234568 are followed by four zeros to make the 21-digit integer part.
  const Case cases[] = {
      {"integer", 1, "1"},
      {"zero", 0, "0"},
      {"negative zero", -0.0, "-0"},
      {"fraction", 1.5, "1.5"},
      {"negative fraction", -2.25, "-2.25"},
      {"shortest digits of 0.1", 0.1, "0.1"},
      {"many digits", 12345.678, "12345.678"},
      {"nine-digit integer", 123456789, "123456789"},
      {"1e20 in plain notation", 1e20, "100000000000000000000"},
      {"large value padded with zeros, not exact digits", 1.2345678901234568e20,
       "123456789012345680000"},
      {"largest below 1e21", 9.999999999999999e20, "999999999999999900000"},
      {"1e21 with exponent", 1e21, "1e+21"},
      {"negative 1e21", -1e21, "-1e+21"},
      {"large exponent", 1.5e300, "1.5e+300"},
      {"largest double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {"1e-6 in plain notation", 1e-6, "0.000001"},
      {"small plain fraction", 0.000123, "0.000123"},
      {"2.5e-5 in plain notation", 2.5e-5, "0.000025"},
      {"1e-7 with one exponent digit", 1e-7, "1e-7"},
      {"1.5e-7", 1.5e-7, "1.5e-7"},
      {"negative small", -3e-9, "-3e-9"},
      {"two exponent digits kept", 1.2e-10, "1.2e-10"},
      {"smallest subnormal", 5e-324, "5e-324"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassUpdateInput u;
    // Each value is put alone in dynamicData, so the surrounding text is fixed and only the number
    // varies.
    u.DynamicData = std::map<std::string, JsonValue>{{"n", c.value}};
    EXPECT_EQ(Encode(u),
              std::string(R"({"dynamicData":{"n":)") + c.want + R"(},"dynamicImages":{}})");
  }
}

// A NaN or infinity anywhere in dynamic data, at any depth, fails the encoding with the same
// message through each of the three entry points used here.
TEST(JSONWriterTest, NonFiniteNumbersFail) {
  struct Case {
    const char* name;
    JsonValue value;
    const char* want;
  };
  const Case cases[] = {
      {"NaN", std::nan(""), "json: unsupported value: NaN"},
      {"positive infinity", std::numeric_limits<double>::infinity(),
       "json: unsupported value: +Inf"},
      {"negative infinity", -std::numeric_limits<double>::infinity(),
       "json: unsupported value: -Inf"},
      {"nested in an array", JsonValue::Array{1, std::nan("")}, "json: unsupported value: NaN"},
      {"nested in an object",
       JsonValue::Object{{"a", JsonValue::Object{{"b", std::numeric_limits<double>::infinity()}}}},
       "json: unsupported value: +Inf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PassUpdateInput u = Invalidation("X");
    u.DynamicData = std::map<std::string, JsonValue>{{"v", c.value}};
    std::string out;
    const MaybeError one = AppendJSON(&out, u);
    ASSERT_TRUE(one);
    EXPECT_EQ(one->message, c.want);

    // The failing update comes after a valid one, so an error in any element fails the whole list.
    // out still holds text from the call above, and its contents after a failure are not checked.
    const std::vector<PassUpdateInput> batch = {Invalidation("A"), u};
    const MaybeError many = AppendJSON(&out, batch);
    ASSERT_TRUE(many);
    EXPECT_EQ(many->message, c.want);

    // The body starts non-empty to show that Encode leaves it empty after a failure, rather than
    // holding a partial or stale body.
    std::string body = "stale";
    const MaybeError encoded = JSONPayload(batch).Encode(&body);
    ASSERT_TRUE(encoded);
    EXPECT_EQ(encoded->message, c.want);
    EXPECT_EQ(body, "");
  }
}

// A list is written as its updates joined by commas inside brackets, with no spaces; an empty list
// gives "[]", not an error.
TEST(JSONWriterTest, Batch) {
  struct Case {
    const char* name;
    std::vector<PassUpdateInput> updates;
    std::string want;
  };
  const Case cases[] = {
      {"two updates",
       {Invalidation("A"), Invalidation("B")},
       R"([{"id":"A","dynamicImages":{},"isInvalid":true},)"
       R"({"id":"B","dynamicImages":{},"isInvalid":true}])"},
      {"one update", {Invalidation("A")}, R"([{"id":"A","dynamicImages":{},"isInvalid":true}])"},
      {"no updates", {}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    EXPECT_FALSE(AppendJSON(&out, c.updates));
    EXPECT_EQ(out, c.want);
  }
}

// A payload holds nothing, one update or a list. Encode replaces the output in each case, unlike
// AppendJSON, which appends. An absent payload encodes to the empty string and reports not
// present, while an empty list is present and encodes to "[]".
TEST(JSONWriterTest, PayloadEncodeReplacesOutput) {
  const PassUpdateInput one = Invalidation("A");
  const std::vector<PassUpdateInput> many = {Invalidation("A"), Invalidation("B")};
  const std::vector<PassUpdateInput> none;
  struct Case {
    const char* name;
    JSONPayload payload;
    bool present;
    std::string want;
  };
  const Case cases[] = {
      {"absent", JSONPayload(), false, ""},
      {"one update", JSONPayload(one), true, R"({"id":"A","dynamicImages":{},"isInvalid":true})"},
      {"a list", JSONPayload(many), true,
       R"([{"id":"A","dynamicImages":{},"isInvalid":true},)"
       R"({"id":"B","dynamicImages":{},"isInvalid":true}])"},
      {"an empty list", JSONPayload(none), true, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.payload.present(), c.present);
    std::string out = "stale";
    EXPECT_FALSE(c.payload.Encode(&out));
    EXPECT_EQ(out, c.want);
  }
}

}  // namespace
}  // namespace velrin
