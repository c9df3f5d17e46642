// Whole runs over each protocol the service may speak: every pass answered,
// over as few connections as the protocol needs, and no stream reset by the
// program (a server limits those and answers a burst with GOAWAY).
#include <gtest/gtest.h>

#include <string>

#include "program.h"

namespace tarnwell::e2e {
namespace {

// Five thousand passes make a run long enough that a connection the program drops and reopens, or
// a stream it resets, shows up in the counters.
constexpr int kPasses = 5'000;
// Batches hold 25 passes (30 passes go out as 25 and 5 in run_test.cpp), so 5,000 passes make
// exactly 200 batch requests if nothing is sent twice.
constexpr int kBatches = kPasses / 25;
constexpr int kMaxHttp11Connections = 10;

TEST(ProtocolTest, LongRunKeepsItsConnectionsAndResetsNoStream) {
  struct Case {
    const char* name;
    fake::Protocols protocols;
    fake::StreamEnd streamEnd;
  };
  const Case cases[] = {
      {"HTTP/1.1", fake::Protocols::kHttp11, fake::StreamEnd::kWithLastData},
      {"HTTP/2, END_STREAM on the last DATA frame", fake::Protocols::kHttp2AndHttp11,
       fake::StreamEnd::kWithLastData},
      {"HTTP/2, END_STREAM in a trailing empty DATA frame", fake::Protocols::kHttp2AndHttp11,
       fake::StreamEnd::kTrailingEmptyFrame},
  };
  // Each case builds its own fake service, so the counters checked below hold only that case's
  // connections and requests.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakeService fake(fake::FakeService::Options{.apiKey = kKey,
                                                      .apiSecret = kSecret,
                                                      .recordRequests = false,
                                                      .protocols = c.protocols,
                                                      .streamEnd = c.streamEnd});
    WorkDir dir;
    const std::string input = dir.Write("input.csv", InputWith("PRT", kPasses));
    const Outcome run = RunProgram(dir, Answers(kKey, kSecret, input), fake);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string result = dir.Read("result.csv");
    int yes = 0;
    // After each match, ++at moves the search one byte on, so the same ",Yes," is never found
    // again; each success row holds one, so the count equals the passes done.
    for (std::size_t at = 0; (at = result.find(",Yes,", at)) != std::string::npos; ++at) ++yes;
    EXPECT_EQ(yes, kPasses);

    const fake::Counters counters = fake.counters();
    // Exactly one request per batch: a retried or repeated batch would raise the count above 200.
    EXPECT_EQ(counters.requests, kBatches);
    if (c.protocols == fake::Protocols::kHttp11) {
      EXPECT_LE(counters.connections, kMaxHttp11Connections);
      EXPECT_EQ(counters.http2Connections, 0);
    } else {
      // Over HTTP/2, all 200 batches must share one connection as streams on it.
      EXPECT_EQ(counters.connections, 1);
      EXPECT_EQ(counters.http2Connections, 1);
    }
    // A stream that ends with a trailing empty DATA frame must still not lead the program to reset
    // it, and the fake must never have needed to send GOAWAY.
    EXPECT_EQ(counters.resetsReceived, 0);
    EXPECT_EQ(counters.goawaysSent, 0);
  }
}

}  // namespace
}  // namespace tarnwell::e2e
