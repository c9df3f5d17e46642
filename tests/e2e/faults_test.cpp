// Whole runs against a fake that misbehaves: dropped connections, bodies cut
// short, 5xx and 429 storms, slow answers, an untrusted certificate, a killed
// process. Whatever happens, no crash, no hang, and result.csv holds a row for
// every pass the fake acknowledged, exactly once.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "acknowledged.h"
#include "csv_reader.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;

// Each test in this fixture shares one fake service, checking the key and secret, and one working
// directory.
class FaultTest : public ::testing::Test {
 protected:
  // The protocol defaults to HTTP/1.1 only; ProtocolFaultTest passes its parameter here, so the
  // fake is built with the protocol already chosen.
  explicit FaultTest(fake::Protocols protocols = fake::Protocols::kHttp11)
      : fake_(fake::FakeService::Options{
            .apiKey = kKey, .apiSecret = kSecret, .protocols = protocols}) {}

  // Each call rewrites input.csv in dir_ with `rows` FLT passes and returns what Answers builds
  // from the key, the secret and that path, given to the program as its standard input.
  std::string Answer(int rows) {
    return Answers(kKey, kSecret, dir_.Write("input.csv", InputWith("FLT", rows)));
  }

  fake::FakeService fake_;
  WorkDir dir_;
};

// The faults whose form depends on the protocol, over each.
class ProtocolFaultTest : public FaultTest, public ::testing::WithParamInterface<fake::Protocols> {
 protected:
  ProtocolFaultTest() : FaultTest(GetParam()) {}
};

TEST_P(ProtocolFaultTest, FaultyAnswers) {
  struct Case {
    const char* name;
    int rows;
    AcknowledgingService::Spoiler spoil;
    bool allSucceed;  // every pass ends up acknowledged
  };
  // Faults every k-th request by its index n: with k = 4, requests 3, 7, 11 and so on get `fault`,
  // and the others are answered as usual.
  const auto every = [](int k, Reply::Fault fault) {
    return [k, fault](int n, const fake::Request&, Reply& reply) {
      if (n % k == k - 1) reply.fault = fault;
    };
  };
  // Only the last two cases expect every pass done; for dropped or cut answers, only the match
  // between rows and acknowledged passes is checked.
  const std::vector<Case> cases = {
      {"connections dropped before answers", 100, every(4, Reply::Fault::kDropBeforeReply), false},
      {"connections dropped mid-answer", 100, every(5, Reply::Fault::kDropMidHeaders), false},
      {"bodies cut short", 100, every(3, Reply::Fault::kCutBody), false},
      {"streams reset mid-body", 100, every(3, Reply::Fault::kResetMidBody), false},
      {"5xx storm on batches", 50,
       [](int, const fake::Request& request, Reply& reply) {
         // Only the batch target gets the 503, so any pass that ends up acknowledged was sent some
         // other way.
         if (request.target == "/v3/passesBatch")
           reply = Reply::Json(503, "Service Unavailable", "");
       },
       true},
      {"answers slower than the resend pause", 30,
       [](int n, const fake::Request&, Reply& reply) {
         reply.delay = std::chrono::milliseconds(400);
         // The very first request alone is refused with a 502, so the run must send it again.
         if (n == 0) reply = Reply::Json(502, "Bad Gateway", "");
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Built per case with that case's spoiler; its acknowledged() is what this run's rows are
    // matched against.
    AcknowledgingService service(fake_, c.spoil);
    const Outcome run = RunProgram(dir_, Answer(c.rows), fake_);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("Invalidating finished. Total records processed: " +
                           std::to_string(c.rows) + "."),
              std::string::npos)
        << run.err;
    const auto rows = ReadRows(dir_.path() + "/result.csv");
    ExpectRowsMatch(rows, service.acknowledged());
    if (c.allSucceed) {
      EXPECT_EQ(rows.size(), static_cast<std::size_t>(c.rows));
    }
  }
}

TEST_P(ProtocolFaultTest, TooManyRequestsEverywhere) {
  // Every reply is a 429, so the service acknowledges nothing; the run still ends with status 0
  // and records both passes as failed.
  AcknowledgingService service(fake_, [](int, const fake::Request&, Reply& reply) {
    reply = Reply::Json(429, "Too Many Requests", R"({"error":"slow down"})");
  });
  const Outcome run = RunProgram(dir_, Answer(2), fake_);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find("batch update failed 2 out of 2 passes. Check log for details"),
            std::string::npos)
      << run.err;
  const auto rows = ReadRows(dir_.path() + "/result.csv");
  ASSERT_EQ(rows.size(), 2u);
  // Each row carries No and the reply's status and message; the 21 requests below are 3 targets,
  // one batch and two single updates, times 7 sends.
  for (const auto& row : rows) {
    EXPECT_EQ(row[1], "No");
    EXPECT_EQ(row[3], "429 Too Many Requests: slow down");
  }
  // The batch and each single update: seven sends apiece.
  EXPECT_EQ(fake_.requests().size(), 21u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, ProtocolFaultTest,
                         ::testing::Values(fake::Protocols::kHttp11,
                                           fake::Protocols::kHttp2AndHttp11),
                         [](const auto& param) {
                           // Gives each instantiated test the suffix Http11 or Http2 in its name.
                           return param.param == fake::Protocols::kHttp11 ? "Http11" : "Http2";
                         });

// A certificate that is not trusted: the service is never reached, so the
// run stops after the batch and its first pass alone were refused, says why,
// and lists every pass as remaining.
TEST_F(FaultTest, UntrustedCertificateIsNeverUsed) {
  // A second fake whose CA the program trusts, so fake_'s certificate is untrusted and no request
  // may reach fake_.
  fake::FakeService other;  // a CA the program is told to trust instead
  const Outcome run = RunProgram(dir_, Answer(3), fake_, {.tz = "UTC", .caFile = other.caFile()});
  EXPECT_EQ(run.status, 1) << run.err;
  EXPECT_TRUE(fake_.requests().empty());
  const std::vector<std::string> log = LogMessages(run.err);
  ASSERT_FALSE(log.empty());
  const std::string unreachable =
      "Error processing CSV: the service could not be reached: Put " + fake_.baseUrl();
  // The last log line names a single-pass PUT under v3/passes/, not the batch.
  EXPECT_TRUE(log.back().starts_with(unreachable + "v3/passes/")) << log.back();
  const auto rows = ReadRows(dir_.path() + "/result.csv");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][1], "No");
  // rfind(prefix, 0) == 0 holds only when the error column starts with the PUT URL of that row's
  // own pass and ": ".
  EXPECT_EQ(rows[0][3].rfind("Put " + fake_.baseUrl() + "v3/passes/" + rows[0][0] + ": ", 0), 0u)
      << rows[0][3];
  // All 3 passes are listed as remaining, although result.csv has a row for one only.
  EXPECT_EQ(ReadRows(dir_.path() + "/remaining.csv").size(), 3u);
}

TEST_F(FaultTest, DirectoryTurnsReadOnlyMidRun) {
  AcknowledgingService service(fake_, [](int, const fake::Request&, Reply& reply) {
    reply.delay = std::chrono::milliseconds(20);
  });
  Child child(dir_, Answer(1000), fake_);
  ASSERT_TRUE(WaitFor([&] { return !fake_.requests().empty(); }));
  ::chmod(dir_.path().c_str(), 0555);
  // The wait lies between the two chmod calls: writing is forbidden only while the run goes on and
  // allowed again before any check.
  const Outcome run = child.Wait();
  ::chmod(dir_.path().c_str(), 0755);
  EXPECT_EQ(run.status, 0) << run.err;
  const auto rows = ReadRows(dir_.path() + "/result.csv");
  EXPECT_EQ(rows.size(), 1000u);
  ExpectRowsMatch(rows, service.acknowledged());
}

TEST_F(FaultTest, KilledMidRunLeavesOnlyWholeRows) {
  AcknowledgingService service(fake_, [](int, const fake::Request&, Reply& reply) {
    reply.delay = std::chrono::milliseconds(15);
  });
  Child child(dir_, Answer(5000), fake_);
  ASSERT_TRUE(WaitFor([&] { return fake_.requests().size() >= 25; }));
  // SIGKILL cannot be caught, so result.csv holds only what was written before it arrived.
  child.Signal(SIGKILL);
  const Outcome run = child.Wait();
  EXPECT_TRUE(run.killed);

  const std::string content = dir_.Read("result.csv");
  ASSERT_FALSE(content.empty());
  // A final line break shows the last row was not cut mid-write.
  EXPECT_EQ(content.back(), '\n');
  const auto rows = ReadRows(dir_.path() + "/result.csv");
  EXPECT_GT(rows.size(), 0u);
  EXPECT_LT(rows.size(), 5000u);
  const std::multiset<std::string> acked = service.acknowledged();
  std::set<std::string> seen;
  // Each row must be whole, a success, a pass the fake acknowledged, and seen once.
  for (const auto& row : rows) {
    ASSERT_EQ(row.size(), 4u);
    EXPECT_EQ(row[1], "Yes");
    EXPECT_TRUE(acked.count(row[0])) << row[0];
    EXPECT_TRUE(seen.insert(row[0]).second) << "two rows for " << row[0];
  }
}

}  // namespace
}  // namespace tarnwell::e2e
