// A test fixture that aims the client at a fresh loopback fake of the service,
// run once offering HTTP/1.1 only and once offering h2 as well.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <vector>

#include "fake/fake_service.h"
#include "velrin/http.h"
#include "velrin/testing_seam.h"

namespace velrin::testing {

inline constexpr char kKey[] = "test-key";
inline constexpr char kSecret[] = "test-secret";

inline fake::FakeService::Options FakeOptions(fake::Protocols protocols) {
  fake::FakeService::Options options;
  options.apiKey = kKey;
  options.apiSecret = kSecret;
  options.protocols = protocols;
  return options;
}

// "Http11" or "Http2", for test names.
inline std::string ProtocolName(const ::testing::TestParamInfo<fake::Protocols>& info) {
  return info.param == fake::Protocols::kHttp11 ? "Http11" : "Http2";
}

class FakeServiceTest : public ::testing::TestWithParam<fake::Protocols> {
 protected:
  // The shared client reaches the fake while the test lives.
  FakeServiceTest() : fake_(FakeOptions(GetParam())) {
    if (std::optional<std::string> why = RestartClientForTesting(reach())) {
      ADD_FAILURE() << "the client could not start: " << *why;
    }
  }
  ~FakeServiceTest() override { StopHttpClient(); }

  // The fake's URL and authority, and the built-in limits.
  TestReach reach() const { return {fake_.baseUrl(), fake_.caFile()}; }

  bool overHttp2() const { return GetParam() == fake::Protocols::kHttp2AndHttp11; }

  // Answers the n-th request (from 0) with replies[min(n, last)].
  void ReplyInTurn(std::vector<fake::Reply> replies) {
    fake_.SetHandler([this, replies = std::move(replies)](const fake::Request&) {
      const std::size_t n = served_++;
      return replies[n < replies.size() ? n : replies.size() - 1];
    });
  }

  // Every request the fake got carried a valid token and came over the
  // protocol the fake offered.
  void ExpectEveryTokenValid() {
    const std::string version = overHttp2() ? "HTTP/2" : "HTTP/1.1";
    for (const fake::Request& request : fake_.requests()) {
      EXPECT_EQ(fake_.CheckToken(request), std::nullopt) << request.method << " " << request.target;
      EXPECT_EQ(request.version, version);
    }
  }

  fake::FakeService fake_;
  std::atomic<std::size_t> served_{0};
};

// The protocols the fixture's tests run over.
inline const auto kBothProtocols =
    ::testing::Values(fake::Protocols::kHttp11, fake::Protocols::kHttp2AndHttp11);

}  // namespace velrin::testing
