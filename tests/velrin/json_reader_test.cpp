// Tests of the decoders of the service's replies.
#include "velrin/json_reader.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace velrin {
namespace {

// The one message checked word for word: the cases whose body is empty or only white space expect
// it, while every other failure case accepts any message.
constexpr const char* kEndOfInput = "unexpected end of JSON input";

// A failure expected of a case: any message, or this one exactly.
struct Failure {
  // Left null, any message passes as long as it is non-empty and carries no parser tag.
  const char* exact = nullptr;
};

// Every failure carries a short message of its own, not the parser's tag.
void ExpectFailure(const MaybeError& err, const Failure& want) {
  // ASSERT returns from this helper only, so when decoding wrongly succeeds the message checks
  // below are skipped and the calling loop goes on to the next case.
  ASSERT_TRUE(err) << "decoded without failing";
  EXPECT_FALSE(err->message.empty());
  // A message that still holds the parser library's "json.exception" tag fails here, so raw
  // exception text passed through unchanged is caught in every failure case.
  EXPECT_EQ(err->message.find("json.exception"), std::string::npos) << err->message;
  if (want.exact != nullptr) {
    EXPECT_EQ(err->message, want.exact);
  }
}

// A case for the single-text decoders: a want of "" means decoding succeeds with an empty text (as
// for "{}" or "null"), which differs from nullopt, where decoding must fail.
struct RecordCase {
  const char* name;
  std::string body;
  std::optional<std::string> want;  // the decoded text, or none when it fails
  // Read only when want is nullopt; the default leaves the message free.
  Failure failure = {};
};

// The cases show key matching that folds ASCII case only, the last matching member deciding the
// value, a null member being skipped, and any body other than an object or null failing.
TEST(JSONReaderTest, PassResponse) {
  const RecordCase cases[] = {
      {"plain", R"({"id":"abc"})", "abc"},
      {"key in capitals", R"({"ID":"abc"})", "abc"},
      {"key in mixed case", R"({"iD":"abc"})", "abc"},
      {"escaped key", R"({"\u0069d":"abc"})", "abc"},
      {"key folded beyond ASCII does not match",
       "{\"\xc4\xb1"
       "d\":\"abc\"}",
       ""},
      {"key with a blank does not match", R"({"id ":"abc"})", ""},
      {"extra members of every kind around the id",
       R"({"n":-1.5e300,"t":true,"o":{"id":5,"deep":[{"id":[]}]},"id":"abc",)"
       R"("a":[1,"x",null,{}],"z":null,"s":"t","e":{}})",
       "abc"},
      {"empty object", "{}", ""},
      {"id null", R"({"id":null})", ""},
      {"null body", "null", ""},
      {"null body with white space", " \r\n\tnull\n", ""},
      {"white space around and inside", " \n\t{ \"id\" :\r\n\"abc\" }\r\n ", "abc"},
      {"later duplicate wins", R"({"id":"a","id":"b"})", "b"},
      {"later duplicate in another case wins", R"({"ID":"a","id":"b"})", "b"},
      {"exact match does not outrank a later folded one", R"({"id":"a","Id":"b"})", "b"},
      {"null member keeps the earlier value", R"({"id":"a","ID":null})", "a"},
      {"escapes in the value", R"({"id":"a\"\\\/\n\u00e9\ud83d\ude00"})",
       "a\"\\/\n\xc3\xa9\xf0\x9f\x98\x80"},
      {"empty text", R"({"id":""})", ""},
      {"invalid UTF-8 in the value stands for U+FFFD", "{\"id\":\"a\xff\xc3z\"}",
       "a\xef\xbf\xbd\xef\xbf\xbdz"},
      {"unpaired surrogate escapes stand for U+FFFD", R"({"id":"\ud800x\udc00\ud800\u0041"})",
       "\xef\xbf\xbdx\xef\xbf\xbd\xef\xbf\xbd"
       "A"},
      {"id number", R"({"id":5})", std::nullopt},
      {"id boolean", R"({"id":true})", std::nullopt},
      {"id object", R"({"id":{}})", std::nullopt},
      {"id array", R"({"id":["a"]})", std::nullopt},
      {"wrong type after a good value", R"({"id":"a","ID":1})", std::nullopt},
      {"array body", R"([{"id":"a"}])", std::nullopt},
      {"string body", R"("abc")", std::nullopt},
      {"number body", "5", std::nullopt},
      {"boolean body", "true", std::nullopt},
      {"empty body", "", std::nullopt, {kEndOfInput}},
      {"white space only", " \r\n\t ", std::nullopt, {kEndOfInput}},
      {"truncated", R"({"id":"abc")", std::nullopt},
      {"not JSON", "<html>Bad Gateway</html>", std::nullopt},
      {"trailing garbage", R"({"id":"abc"}x)", std::nullopt},
      {"second value", R"({"id":"abc"} {})", std::nullopt},
      {"trailing null byte", std::string("{\"id\":\"abc\"}\0", 13), std::nullopt},
      {"byte order mark", "\xef\xbb\xbf{\"id\":\"abc\"}", std::nullopt},
      {"comment", R"({"id":"abc"/* note */})", std::nullopt},
      {"trailing comma", R"({"id":"abc",})", std::nullopt},
      {"raw control byte in a string", "{\"id\":\"a\nb\"}", std::nullopt},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded with "stale" so that a case wanting "" proves the decoder overwrote the field: "{}"
    // must leave Id empty, not "stale".
    PassResponse got{"stale"};
    const MaybeError err = DecodePassResponse(c.body, &got);
    if (c.want) {
      // The streamed err->message is evaluated only when the assertion fails, that is when err is
      // set, so it never reads an empty error.
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(got.Id, *c.want);
    } else {
      // c.failure holds the exact message only for the empty and white-space cases; the rest pass
      // the default.
      ExpectFailure(err, c.failure);
    }
  }
}

// Same table shape as PassResponse, for the member named error: other members are ignored, and a
// number or object under that key fails.
TEST(JSONReaderTest, VRError) {
  const RecordCase cases[] = {
      {"error text", R"({"error":"Record is not found"})", "Record is not found"},
      {"key in capitals", R"({"ERROR":"x"})", "x"},
      {"other members only", R"({"message":"x","id":"y"})", ""},
      {"empty object", "{}", ""},
      {"null body", "null", ""},
      {"later duplicate wins", R"({"error":"a","Error":"b"})", "b"},
      {"null member keeps the earlier value", R"({"error":"a","error":null})", "a"},
      {"error number", R"({"error":401})", std::nullopt},
      {"error object", R"({"error":{"message":"x"}})", std::nullopt},
      {"string body", R"("Record is not found")", std::nullopt},
      {"array body", R"(["x"])", std::nullopt},
      {"plain text body", "Service Unavailable", std::nullopt},
      {"empty body", "", std::nullopt, {kEndOfInput}},
  };
  for (const RecordCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The "stale" seed makes cases such as "other members only" show the Error field is reset to
    // empty, not kept.
    VRError got{"stale"};
    const MaybeError err = DecodeVRError(c.body, &got);
    if (c.want) {
      ASSERT_FALSE(err) << err->message;
      EXPECT_EQ(got.Error, *c.want);
    } else {
      ExpectFailure(err, c.failure);
    }
  }
}

TEST(JSONReaderTest, IdList) {
  using Ids = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string body;
    std::optional<Ids> want;
    Failure failure = {};
  };
  // Unlike the single-text decoders, an object body fails here, even "{}", while a null body and
  // null elements decode to an empty list and empty texts.
  const Case cases[] = {
      {"ids in order", R"(["b","a","c"])", Ids{"b", "a", "c"}},
      {"empty array", "[]", Ids{}},
      {"null body", "null", Ids{}},
      {"null element gives an empty text", R"([null,"a",null])", Ids{"", "a", ""}},
      {"white space", " [ \"a\" ,\n\"b\" ] \n", Ids{"a", "b"}},
      {"escapes", R"(["a\u003cb"])", Ids{"a<b"}},
      {"number element", R"(["a",1])", std::nullopt},
      {"boolean element", R"([true])", std::nullopt},
      {"array element", R"([["a"]])", std::nullopt},
      {"object element", R"([{"id":"a"}])", std::nullopt},
      {"object body", R"({"ids":["a"]})", std::nullopt},
      {"empty object body", "{}", std::nullopt},
      {"string body", R"("a")", std::nullopt},
      {"number body", "1", std::nullopt},
      {"empty body", "", std::nullopt, {kEndOfInput}},
      {"white space only", "\n", std::nullopt, {kEndOfInput}},
      {"truncated", R"(["a",)", std::nullopt},
      {"trailing garbage", R"(["a"]])", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starting with one element, "[]" and "null" must end with none, so the decoder has to replace
    // the list rather than append to it.
    Ids got = {"stale"};
    const MaybeError err = DecodeIdList(c.body, &got);
    if (c.want) {
      ASSERT_FALSE(err) << err->message;
      // Compares the whole vector, so order and count both matter: ["b","a","c"] must come back
      // unsorted.
      EXPECT_EQ(got, *c.want);
    } else {
      ExpectFailure(err, c.failure);
    }
  }
}

}  // namespace
}  // namespace velrin
