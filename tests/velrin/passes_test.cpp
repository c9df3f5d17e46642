// UpdatePass and UpdatePassesBatch against the loopback fake: the outcomes of
// a batch, the per-pass fallback and the path of a single update.
#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "fake_fixture.h"
#include "velrin/blocking.h"
#include "velrin/passes.h"

namespace velrin::testing {
namespace {

using fake::Reply;

// An id plus the invalid flag; this is the content of every pass sent in these tests.
PassUpdateInput Invalidate(std::string id) {
  PassUpdateInput update;
  update.Id = std::move(id);
  update.IsInvalid = true;
  return update;
}

// Ids are "pass" plus the index in ten zero-padded digits, so i = 2 gives "pass0000000002". That
// is 14 characters plus the terminator, within the 16-byte buffer.
BatchUpdatePayload BatchOf(int n) {
  BatchUpdatePayload batch;
  for (int i = 0; i < n; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "pass%010d", i);
    batch.Passes.push_back(Invalidate(id));
  }
  return batch;
}

// Request targets in the order the fake received them.
std::vector<std::string> Targets(const std::vector<fake::Request>& requests) {
  std::vector<std::string> out;
  out.reserve(requests.size());
  for (const fake::Request& r : requests) out.push_back(r.target);
  return out;
}

// Runs once per protocol, as instantiated at the end of the file.
class PassesTest : public FakeServiceTest {
 protected:
  // Batch requests answer `batchReply`; single updates answer like the service.
  void BatchAnswers(const Reply& batchReply) {
    // The reply is captured by value, so the handler keeps its own copy after the caller's
    // argument is gone. Every other target gets the fake's service-like answer, which accepts
    // single updates.
    fake_.SetHandler([this, batchReply](const fake::Request& request) {
      if (request.target == "/v3/passesBatch") return batchReply;
      return fake_.ServeLikeTheService(request);
    });
  }
};

// The cases show the rules of a batch. A 200 reply must be a JSON list of strings, and its ids
// become the successes as they stand: they are not checked against the ids sent, order and
// duplicates are kept, and trailing whitespace is allowed. An undecodable 200 gives a 500 error
// and no fallback. A "401 Unauthorized" status stops without fallback, while the other refusals
// shown fall back to one single update per pass.
TEST_P(PassesTest, BatchOutcomes) {
  struct Case {
    const char* name;
    Reply batchReply;
    std::vector<std::string> success;
    std::optional<std::string> error;
    std::size_t singles;         // single updates the fake saw
    bool errorIsPrefix = false;  // the decoder's own wording follows
  };
  const BatchUpdatePayload batch = BatchOf(3);
  const std::vector<std::string> all = {"pass0000000000", "pass0000000001", "pass0000000002"};
  const std::vector<Case> cases = {
      {"reply ids taken as they come",
       Reply::Json(200, "OK", R"(["zz","pass0000000001"])"),
       {"zz", "pass0000000001"},
       std::nullopt,
       0},
      {"every id sent, as sent",
       Reply::Json(200, "OK", R"(["pass0000000000","pass0000000001","pass0000000002"])"), all,
       std::nullopt, 0},
      {"every id sent, then a line break",
       Reply::Json(200, "OK", "[\"pass0000000000\",\"pass0000000001\",\"pass0000000002\"]\r\n"),
       all, std::nullopt, 0},
      {"every id sent, spaced out",
       Reply::Json(200, "OK", R"([ "pass0000000000", "pass0000000001", "pass0000000002" ])"), all,
       std::nullopt, 0},
      {"every id sent, escaped",
       Reply::Json(200, "OK", R"(["\u0070ass0000000000","pass0000000001","pass0000000002"])"), all,
       std::nullopt, 0},
      {"every id sent, in another order",
       Reply::Json(200, "OK", R"(["pass0000000002","pass0000000000","pass0000000001"])"),
       {"pass0000000002", "pass0000000000", "pass0000000001"},
       std::nullopt,
       0},
      {"every id sent, twice over",
       Reply::Json(200, "OK",
                   R"(["pass0000000000","pass0000000001","pass0000000002","pass0000000000"])"),
       {"pass0000000000", "pass0000000001", "pass0000000002", "pass0000000000"},
       std::nullopt,
       0},
      {"every id sent, then something else",
       Reply::Json(200, "OK", R"(["pass0000000000","pass0000000001","pass0000000002"]x)"),
       {},
       "500: ",
       0,
       true},
      {"every id sent, cut short",
       Reply::Json(200, "OK", R"(["pass0000000000","pass0000000001","pass0000000002")"),
       {},
       "500: unexpected end of JSON input",
       0},
      {"empty reply body", Reply::Json(200, "OK", ""), {}, "500: unexpected end of JSON input", 0},
      {"reply not a list", Reply::Json(200, "OK", "{}"), {}, "500: ", 0, true},
      {"401 stops",
       Reply::Json(401, "Unauthorized", R"({"error":"bad token"})"),
       {},
       "401 Unauthorized: bad token",
       0},
      // One missing record must not hold back the others: they go one by one.
      {"missing record falls back",
       Reply::Json(404, "Not Found", R"({"error":"Record is not found"})"), all, std::nullopt, 3},
      {"missing record anywhere falls back",
       Reply::Json(400, "Bad Request", R"({"error":"one Record is not found here"})"), all,
       std::nullopt, 3},
      // HTTP/2 carries no reason phrase: the client reads "401 Unauthorized".
      overHttp2() ? Case{"401 with another phrase stops",
                         Reply::Json(401, "Nope", ""),
                         {},
                         "401 Unauthorized: ",
                         0}
                  : Case{"401 with another phrase falls back", Reply::Json(401, "Nope", ""), all,
                         std::nullopt, 3},
      {"other letter case falls back",
       Reply::Json(404, "Not Found", R"({"error":"record is not found"})"), all, std::nullopt, 3},
      {"server error falls back", Reply::Json(500, "Internal Server Error", ""), all, std::nullopt,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Records are cleared per case so the single count below covers this case only.
    fake_.ClearRecords();
    BatchAnswers(c.batchReply);
    const UpdateBatchResponse got = UpdatePassesBatch(batch, kKey, kSecret);
    EXPECT_EQ(got.SuccessPids, c.success);
    // The service-like singles all succeed, so no case leaves a failed pass.
    EXPECT_TRUE(got.FailedPids.empty());
    if (c.error) {
      ASSERT_TRUE(got.Error);
      if (c.errorIsPrefix) {
        // rfind from position 0 matches only at the start, so this checks a prefix.
        EXPECT_EQ(got.Error->message.rfind(*c.error, 0), 0u) << got.Error->message;
      } else {
        EXPECT_EQ(got.Error->message, *c.error);
      }
    } else {
      EXPECT_FALSE(got.Error) << got.Error->message;
    }
    std::size_t singles = 0;
    // Each target other than the batch endpoint is a single update; the bool adds as 0 or 1.
    for (const std::string& t : Targets(fake_.requests())) singles += t != "/v3/passesBatch";
    EXPECT_EQ(singles, c.singles);
  }
  ExpectEveryTokenValid();
}

// Ids that a JSON encoder escapes: the answer goes to the decoder, which
// gives back the ids themselves; and the same bytes unescaped are no answer.
TEST_P(PassesTest, IdsThatNeedEscapes) {
  // The ids hold a quote, a backslash, non-ASCII UTF-8 and a control byte; nlohmann::json escapes
  // or keeps each of them so the reply stays valid JSON.
  const std::vector<std::string> ids = {"pass\"quoted\"01", "pass\\slash001", "p\xc3\xa2ss00000001",
                                        "pass\001control01", "pass0000000005"};
  BatchUpdatePayload batch;
  for (const std::string& id : ids) batch.Passes.push_back(Invalidate(id));

  BatchAnswers(Reply::Json(200, "OK", nlohmann::json(ids).dump()));
  UpdateBatchResponse got = UpdatePassesBatch(batch, kKey, kSecret);
  EXPECT_EQ(got.SuccessPids, ids);
  EXPECT_FALSE(got.Error);

  // Written without escapes, as a careless matcher would expect them.
  std::string raw = "[";
  // raw starts as "[", so the first id gets no comma. Left unescaped, the quote, backslash and
  // control byte make the reply invalid JSON, which yields a 500 error and no successes rather
  // than a partial match.
  for (const std::string& id : ids) raw += (raw.size() > 1 ? ",\"" : "\"") + id + "\"";
  raw += "]";
  BatchAnswers(Reply::Json(200, "OK", raw));
  got = UpdatePassesBatch(batch, kKey, kSecret);
  EXPECT_TRUE(got.SuccessPids.empty());
  ASSERT_TRUE(got.Error);
  EXPECT_EQ(got.Error->message.rfind("500: ", 0), 0u) << got.Error->message;
}

// A pass without an id: the answer's ids are taken as the decoder reads them.
TEST_P(PassesTest, PassWithoutIdInABatch) {
  BatchUpdatePayload batch = BatchOf(2);
  // The pass without an id sits between two that have ids; the successes still come from the reply
  // alone.
  batch.Passes.insert(batch.Passes.begin() + 1, PassUpdateInput{});
  BatchAnswers(Reply::Json(200, "OK", R"(["pass0000000000","pass0000000001"])"));
  const UpdateBatchResponse got = UpdatePassesBatch(batch, kKey, kSecret);
  EXPECT_EQ(got.SuccessPids, (std::vector<std::string>{"pass0000000000", "pass0000000001"}));
  EXPECT_FALSE(got.Error);
}

// Two requests in a row that get no answer (a path that died mid-fallback):
// the batch gives up on the passes it has not tried, rather than wait for
// each in turn, and says why. One such request alone changes nothing.
TEST_P(PassesTest, FallbackGivesUpWhenTheServiceCannotBeReached) {
  // The batch answers 500 so every pass falls back, and each dropped single request counts as a
  // failed pass.
  const BatchUpdatePayload batch = BatchOf(6);
  struct Case {
    const char* name;
    std::set<std::string> unanswered;  // single updates dropped without an answer
    std::vector<std::string> success;
    std::size_t failed;
    bool gaveUp;
  };
  // With one drop, five passes succeed and one fails; the fallback goes on, so the error is not
  // kNoAnswer and every pass was answered. With passes 1 and 2 dropped in a row, pass 0 succeeds
  // and the two count as failed. Passes 3 to 5 are then neither tried nor listed in either result.
  const std::vector<Case> cases = {
      {"one dropped pass: the fallback goes on",
       {"pass0000000002"},
       {"pass0000000000", "pass0000000001", "pass0000000003", "pass0000000004", "pass0000000005"},
       1,
       false},
      {"two in a row: it gives up",
       {"pass0000000001", "pass0000000002"},
       {"pass0000000000"},
       2,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.ClearRecords();
    // c refers into cases, which outlives the loop, so the reference the handler holds stays
    // valid.
    fake_.SetHandler([this, &c](const fake::Request& request) {
      if (request.target == "/v3/passesBatch") return Reply::Json(500, "Internal Server Error", "");
      for (const std::string& id : c.unanswered) {
        // Each id matches only the end of its own target, since no ten-digit index ends with
        // another.
        if (request.target.ends_with(id)) {
          Reply dropped;
          dropped.fault = Reply::Fault::kDropBeforeReply;
          return dropped;
        }
      }
      return fake_.ServeLikeTheService(request);
    });
    const UpdateBatchResponse got = UpdatePassesBatch(batch, kKey, kSecret);
    EXPECT_EQ(got.SuccessPids, c.success);
    EXPECT_EQ(got.FailedPids.size(), c.failed);
    // An error is expected in both cases, since at least one pass failed in each.
    ASSERT_TRUE(got.Error);
    EXPECT_EQ(got.Error->kind == Error::Kind::kNoAnswer, c.gaveUp) << got.Error->message;
    EXPECT_EQ(got.EveryPassAnswered, !c.gaveUp);
    std::set<std::string> tried;
    for (const std::string& t : Targets(fake_.requests())) tried.insert(t);
    // Pass 3 is the first after the dropped pair, and it is requested only when the fallback goes
    // on.
    EXPECT_EQ(tried.count("/v3/passes/pass0000000003"), c.gaveUp ? 0u : 1u);
  }
}

TEST_P(PassesTest, FallbackKeepsBatchOrderAndCountsFailures) {
  const BatchUpdatePayload batch = BatchOf(25);
  const std::set<int> failing = {2, 11, 24};
  // Three passes are refused with 422; the rest succeed as the service would answer them.
  for (int i : failing) {
    fake_.FailPass(*batch.Passes[static_cast<std::size_t>(i)].Id, 422, "Unprocessable Entity",
                   "cannot invalidate pass " + std::to_string(i));
  }
  const UpdateBatchResponse got = UpdatePassesBatch(batch, kKey, kSecret);

  std::vector<std::string> expectedSuccess;
  for (int i = 0; i < 25; ++i) {
    if (!failing.count(i)) expectedSuccess.push_back(*batch.Passes[static_cast<std::size_t>(i)].Id);
  }
  // Successes keep batch order, with the failing passes removed.
  EXPECT_EQ(got.SuccessPids, expectedSuccess);
  ASSERT_EQ(got.FailedPids.size(), 3u);
  std::size_t k = 0;
  // std::set iterates in ascending order, matching the order in which the failures occur: 2, 11,
  // 24.
  for (int i : failing) {
    EXPECT_EQ(got.FailedPids[k].Id, *batch.Passes[static_cast<std::size_t>(i)].Id);
    // Each failure carries "status reason: message" taken from the refusing reply.
    EXPECT_EQ(got.FailedPids[k].Error.message,
              "422 Unprocessable Entity: cannot invalidate pass " + std::to_string(i));
    ++k;
  }
  ASSERT_TRUE(got.Error);
  // The summary counts the failures against every pass in the batch.
  EXPECT_EQ(got.Error->message, "batch update failed 3 out of 25 passes");

  // One batch request (answered 500 and resent six times), then the singles in order.
  const std::vector<std::string> targets = Targets(fake_.requests());
  ASSERT_EQ(targets.size(), 7u + 25u);
  for (std::size_t i = 0; i < 25; ++i) {
    // The first seven targets are the batch attempts, so single i sits at index 7 + i.
    EXPECT_EQ(targets[7 + i], "/v3/passes/" + *batch.Passes[i].Id);
  }
  ExpectEveryTokenValid();
}

// The 400 batch reply is not resent, unlike the 500 in the previous test, so there are three
// requests: the batch and the two passes with ids. The total of 3 still includes the pass without
// one.
TEST_P(PassesTest, FallbackEdgeCases) {
  // A record without an id is not sent but counts in the total.
  BatchUpdatePayload batch = BatchOf(2);
  PassUpdateInput noId;
  noId.IsInvalid = true;
  batch.Passes.insert(batch.Passes.begin() + 1, noId);
  fake_.FailPass("pass0000000001", 409, "Conflict", "already invalid");
  BatchAnswers(Reply::Json(400, "Bad Request", ""));
  UpdateBatchResponse got = UpdatePassesBatch(batch, kKey, kSecret);
  EXPECT_EQ(got.SuccessPids, std::vector<std::string>{"pass0000000000"});
  ASSERT_EQ(got.FailedPids.size(), 1u);
  ASSERT_TRUE(got.Error);
  EXPECT_EQ(got.Error->message, "batch update failed 1 out of 3 passes");
  EXPECT_EQ(fake_.requests().size(), 3u);

  // An empty batch is sent as [] and, when refused, reports nothing.
  fake_.ClearRecords();
  // With no passes there is nothing to fall back on, so one request is made and no error is
  // reported even though the reply refuses it.
  got = UpdatePassesBatch(BatchUpdatePayload{}, kKey, kSecret);
  EXPECT_TRUE(got.SuccessPids.empty());
  EXPECT_TRUE(got.FailedPids.empty());
  EXPECT_FALSE(got.Error);
  ASSERT_EQ(fake_.requests().size(), 1u);
  EXPECT_EQ(fake_.requests()[0].body, "[]");

  // A single reply without an id records an empty id.
  fake_.SetHandler([](const fake::Request& request) {
    return request.target == "/v3/passesBatch" ? Reply::Json(400, "Bad Request", "")
                                               : Reply::Json(200, "OK", R"({"other":1})");
  });
  got = UpdatePassesBatch(BatchOf(1), kKey, kSecret);
  EXPECT_EQ(got.SuccessPids, std::vector<std::string>{""});
  EXPECT_FALSE(got.Error);
}

// status is the reply's status when the body decodes. A body that does not decode as a pass gives
// status 500 and an error starting "500: ". A refusal gives status 0 and the error "status reason:
// message". The "ID" key is read as the id too.
TEST_P(PassesTest, UpdatePassStatus) {
  struct Case {
    const char* name;
    Reply reply;
    int status;
    std::optional<std::string> id;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"decoded", Reply::Json(200, "OK", R"({"id":"abc"})"), 200, "abc", ""},
      {"created", Reply::Json(201, "Created", R"({"ID":"abc"})"), 201, "abc", ""},
      {"undecodable", Reply::Json(200, "OK", R"({"id":5})"), 500, std::nullopt, "500: "},
      {"refused", Reply::Json(404, "Not Found", R"({"error":"Record is not found"})"), 0,
       std::nullopt, "404 Not Found: Record is not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // c refers into cases, which lives through the loop; every request gets that case's reply.
    fake_.SetHandler([&](const fake::Request&) { return c.reply; });
    const UpdatePassResult got = UpdatePass("abc", Invalidate("abc"), kKey, kSecret);
    EXPECT_EQ(got.status, c.status);
    if (c.id) {
      ASSERT_TRUE(got.pass);
      EXPECT_EQ(got.pass->Id, *c.id);
      EXPECT_FALSE(got.err);
    } else {
      EXPECT_FALSE(got.pass);
      ASSERT_TRUE(got.err);
      // Only the first c.error.size() characters are compared, so "500: " works as a prefix while
      // the refusal text must match in full.
      EXPECT_EQ(got.err->message.substr(0, c.error.size()), c.error) << got.err->message;
    }
  }
}

// PassEndpoint keeps letters, digits and - . _ ~, and it percent-encodes every other byte in
// upper-case hex, each UTF-8 byte on its own. So '/' and '?' cannot split or end the path, and a
// space becomes %20, not +.
TEST_P(PassesTest, IdStaysOneSegment) {
  struct Case {
    std::string id;
    std::string endpoint;
  };
  const std::vector<Case> cases = {
      {"abcDEF0123-._~", "passes/abcDEF0123-._~"},
      {"a/b?c#d%e f+g&", "passes/a%2Fb%3Fc%23d%25e%20f%2Bg%26"},
      {"\xC3\xA9t\xC3\xA9", "passes/%C3%A9t%C3%A9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(PassEndpoint(c.id), c.endpoint);
    fake_.ClearRecords();
    const UpdatePassResult got = UpdatePass(c.id, Invalidate(c.id), kKey, kSecret);
    ASSERT_FALSE(got.err) << got.err->message;
    EXPECT_EQ(got.pass->Id, c.id);  // the fake decoded the segment back to the id
    // The request target is the endpoint under /v3/.
    EXPECT_EQ(fake_.requests().at(0).target, "/v3/" + c.endpoint);
  }
  ExpectEveryTokenValid();
}

// kBothProtocols gives the parameters and ProtocolName names each instance.
INSTANTIATE_TEST_SUITE_P(Protocols, PassesTest, kBothProtocols, ProtocolName);

}  // namespace
}  // namespace velrin::testing
