// Whole runs against a service strict about its tokens, and through networks
// and servers that do not behave: proxies that refuse or drop the tunnel,
// replies that never end, certificates that name the host only in their CN.
// Only the service's own answers may count as its answers, and every pass
// gets its row.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "acknowledged.h"
#include "program.h"

namespace tarnwell::e2e {
namespace {

using fake::Reply;
using namespace std::chrono_literals;

constexpr char kKey[] = "test-key";
constexpr char kSecret[] = "test-secret";
// No run of these tests takes a minute; one that does has hung.
constexpr std::chrono::seconds kRunLimit{90};

Launch Limited() {
  Launch launch;
  launch.timeLimit = kRunLimit;
  return launch;
}

fake::FakeService::Options Strict(fake::Protocols protocols) {
  fake::FakeService::Options options;
  options.apiKey = kKey;
  options.apiSecret = kSecret;
  options.protocols = protocols;
  // A token made ahead of a slow payload is older than this.
  options.maxTokenAge = 2s;
  return options;
}

class StrictServiceTest : public ::testing::TestWithParam<fake::Protocols> {
 protected:
  StrictServiceTest() : fake_(Strict(GetParam())) {}

  std::string Answer(int rows) {
    return Answers(kKey, kSecret, dir_.Write("input.csv", InputWith("NET", rows)));
  }

  fake::FakeService fake_;
  WorkDir dir_;
};

// The first payload is slow: one batch is answered 500 and falls back to one
// slow request per pass. The next payload, taken while it is in flight, must
// still go out with fresh tokens.
TEST_P(StrictServiceTest, SlowPayloadLeavesTheNextTokensFresh) {
  const std::string failing = PassId("NET", 7);
  fake_.FailPass(failing, 409, "Conflict", "locked");
  AcknowledgingService service(fake_, [](int, const fake::Request& request, Reply& reply) {
    if (request.target.starts_with("/v3/passes/")) reply.delay = 150ms;
  });
  const Outcome run = RunProgram(dir_, Answer(500), fake_, Limited());
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.err.find("401"), std::string::npos) << run.err;
  const Rows rows = ReadRows(dir_.path() + "/result.csv");
  EXPECT_EQ(rows.size(), 500u);
  ExpectRowsMatch(rows, service.acknowledged());
  for (const auto& row : rows) {
    if (row[0] == failing) {
      EXPECT_EQ(row[3], "409 Conflict: locked");
    }
  }
  EXPECT_EQ(service.acknowledged().size(), 499u);
}

INSTANTIATE_TEST_SUITE_P(Protocols, StrictServiceTest,
                         ::testing::Values(fake::Protocols::kHttp11,
                                           fake::Protocols::kHttp2AndHttp11),
                         [](const auto& param) {
                           return param.param == fake::Protocols::kHttp11 ? "Http11" : "Http2";
                         });

}  // namespace
}  // namespace tarnwell::e2e
