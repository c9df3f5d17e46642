// Work on the client's I/O thread: tasks and timers in their order, and
// batches started together that end, and are reported, each in its own time.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "fake/connect_proxy.h"
#include "fake_fixture.h"
#include "velrin/blocking.h"
#include "velrin/http.h"
#include "velrin/io_thread.h"
#include "velrin/passes.h"

namespace velrin::testing {
namespace {

using fake::Reply;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// Values handed over by callbacks on the I/O thread, taken by the test.
template <typename T>
class Collected {
 public:
  void Add(T value) {
    std::lock_guard lock(mu_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::vector<T> WaitFor(std::size_t n) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return values_.size() >= n; });
    return values_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

TEST(IoThreadTest, TasksAndTimersRunInTheirOrderOnTheIoThread) {
  EXPECT_FALSE(OnIoThread());
  Collected<std::string> ran;
  const auto task = [&ran](const std::string& name) {
    return [&ran, name] { ran.Add(OnIoThread() ? name : name + " (elsewhere)"); };
  };
  const Clock::time_point start = Clock::now();
  ASSERT_TRUE(RunOnIoThread(task("late"), milliseconds(60)));
  ASSERT_TRUE(RunOnIoThread(task("soon 1"), milliseconds(20)));
  ASSERT_TRUE(RunOnIoThread(task("soon 2"), milliseconds(20)));
  ASSERT_TRUE(RunOnIoThread(task("now")));
  // A task may queue more: at once, and after a pause of its own.
  ASSERT_TRUE(RunOnIoThread([&] {
    RunOnIoThread(task("queued by a task"));
    RunOnIoThread(task("timer of a task"), milliseconds(40));
  }));
  EXPECT_EQ(ran.WaitFor(6), (std::vector<std::string>{"now", "queued by a task", "soon 1", "soon 2",
                                                      "timer of a task", "late"}));
  EXPECT_GE(Clock::now() - start, milliseconds(60));
}

TEST(IoThreadTest, WaitingOnTheIoThreadFailsInsteadOfHanging) {
  Collected<std::string> got;
  ASSERT_TRUE(RunOnIoThread([&got] {
    const HttpResult r = sendHttpBytes("GET", "https://127.0.0.1:1/", {}, "");
    got.Add(r.err ? r.err->message : "an answer");
  }));
  EXPECT_EQ(got.WaitFor(1)[0], "a request on the I/O thread would wait for itself");
}

TEST(IoThreadTest, StoppingEndsWhatIsInFlightAndALaterRequestStartsAgain) {
  fake::SilentPeer silent;  // takes the connection, never answers
  Collected<std::string> got;
  const std::string url = silent.baseUrl() + "v3/passesBatch";
  SendHttpBytesAsync("PUT", url, {}, "{}",
                     [&got](HttpResult r) { got.Add(r.err ? r.err->message : "an answer"); });
  // A timer far off is not waited for: it runs as the client stops.
  ASSERT_TRUE(RunOnIoThread([&got] { got.Add("timer"); }, std::chrono::hours(1)));
  StopHttpClient();
  // Joined: everything was told before the stop returned, whether the
  // request was still handed over or already waiting for its answer.
  std::vector<std::string> told = got.WaitFor(0);
  std::sort(told.begin(), told.end());
  EXPECT_EQ(told, (std::vector<std::string>{"Put " + url + ": the client stopped", "timer"}));
  // The next work starts a client again.
  ASSERT_TRUE(RunOnIoThread([&got] { got.Add("after"); }));
  EXPECT_EQ(got.WaitFor(3)[2], "after");
  StopHttpClient();
  StopHttpClient();  // stopping twice, or with none running, does nothing
}

class BatchesTest : public FakeServiceTest {};

// Ten batches of three passes, "b<batch>p<pass>".
std::vector<BatchUpdatePayload> TenBatches() {
  std::vector<BatchUpdatePayload> batches(10);
  for (int b = 0; b < 10; ++b) {
    for (int p = 0; p < 3; ++p) {
      char id[16];
      std::snprintf(id, sizeof id, "b%02dp%02d", b, p);
      PassUpdateInput update;
      update.Id = id;
      update.IsInvalid = true;
      batches[static_cast<std::size_t>(b)].Passes.push_back(update);
    }
  }
  return batches;
}

int BatchOf(const std::string& id) { return std::stoi(id.substr(1, 2)); }

TEST_P(BatchesTest, StartedTogetherAndReportedAsEachEnds) {
  // Once the client has had an answer (a 400 for a bad id) and knows the server
  // speaks HTTP/1.1, every batch in flight has a connection of its own.
  PassUpdateInput warmUp;
  warmUp.IsInvalid = true;
  EXPECT_EQ(UpdatePass("warm", warmUp, kKey, kSecret).err->message.substr(0, 3), "400");
  fake_.ClearRecords();

  // Batch 0 is overloaded four times, so it is sent four times more, each
  // time after a pause; batch 5 is slow; the others answer at once. Every
  // answer lists its batch's ids. Half a second lies between each kind of
  // batch and the next, room for a machine under heavy load.
  std::atomic<int> overloaded{0};
  fake_.SetHandler([&overloaded](const fake::Request& request) {
    nlohmann::json ids = nlohmann::json::array();
    for (const auto& update : nlohmann::json::parse(request.body)) ids.push_back(update["id"]);
    const int batch = BatchOf(ids[0].get<std::string>());
    if (batch == 0 && overloaded++ < 4) {
      return Reply::Json(503, "Service Unavailable", R"({"error":"busy"})");
    }
    Reply reply = Reply::Json(200, "OK", ids.dump());
    if (batch == 5) reply.delay = milliseconds(500);
    return reply;
  });

  std::vector<PreparedBatch> prepared;
  for (BatchUpdatePayload& batch : TenBatches()) {
    prepared.push_back(PrepareBatchUpdate(std::move(batch), kKey, kSecret));
  }
  Collected<std::pair<std::size_t, UpdateBatchResponse>> results;
  const Clock::time_point start = Clock::now();
  StartBatchUpdates(std::move(prepared), [&results](std::size_t index, UpdateBatchResponse r) {
    results.Add({index, std::move(r)});
  });
  const std::vector<std::pair<std::size_t, UpdateBatchResponse>> got = results.WaitFor(10);
  const Clock::duration took = Clock::now() - start;

  std::vector<int> order;
  for (const auto& [index, r] : got) {
    EXPECT_FALSE(r.Error) << r.Error->message;
    ASSERT_EQ(r.SuccessPids.size(), 3u);
    const int batch = BatchOf(r.SuccessPids[0]);
    EXPECT_EQ(index, static_cast<std::size_t>(batch));  // each result names its own batch
    for (int p = 0; p < 3; ++p) {
      char id[16];
      std::snprintf(id, sizeof id, "b%02dp%02d", batch, p);
      EXPECT_EQ(r.SuccessPids[static_cast<std::size_t>(p)], id);
    }
    order.push_back(batch);
  }
  // The slow batch and the resent one come last, in the order they ended;
  // neither held the others back.
  ASSERT_EQ(order.size(), 10u);
  EXPECT_EQ(order[8], 5);
  EXPECT_EQ(order[9], 0);
  EXPECT_GE(took, milliseconds(1000));  // each resend waited its pause

  // Ten batch requests went out before the resends, which are the last.
  const std::vector<fake::Request> requests = fake_.requests();
  ASSERT_EQ(requests.size(), 14u);
  for (std::size_t resend : {10u, 11u, 12u, 13u}) {
    EXPECT_NE(requests[resend].body.find("\"b00p00\""), std::string::npos);
  }
  ExpectEveryTokenValid();
}

TEST_P(BatchesTest, ABatchThatCannotBeSignedGoesPerPass) {
  // A body that cannot be encoded fails the batch request before it is
  // sent; the passes go one by one, and the one whose own body cannot be
  // encoded fails alone.
  BatchUpdatePayload batch;
  for (const char* id : {"pass0000000001", "pass0000000002"}) {
    PassUpdateInput update;
    update.Id = id;
    update.IsInvalid = true;
    batch.Passes.push_back(update);
  }
  batch.Passes[1].DynamicData =
      std::map<std::string, JsonValue>{{"n", JsonValue(std::numeric_limits<double>::quiet_NaN())}};
  const UpdateBatchResponse got = UpdatePassesBatch(batch, kKey, kSecret);
  EXPECT_EQ(got.SuccessPids, std::vector<std::string>{"pass0000000001"});
  ASSERT_EQ(got.FailedPids.size(), 1u);
  EXPECT_EQ(got.FailedPids[0].Id, "pass0000000002");
  EXPECT_EQ(got.FailedPids[0].Error.message, "json: unsupported value: NaN");
  ASSERT_TRUE(got.Error);
  EXPECT_EQ(got.Error->message, "batch update failed 1 out of 2 passes");
  const std::vector<fake::Request> requests = fake_.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v3/passes/pass0000000001");
}

INSTANTIATE_TEST_SUITE_P(Protocols, BatchesTest, kBothProtocols, ProtocolName);

}  // namespace
}  // namespace velrin::testing
