// A test fixture that aims the client at a fresh loopback fake of the service.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "fake/fake_service.h"
#include "velrin/testing_seam.h"

namespace velrin::testing {

inline constexpr char kKey[] = "test-key";
inline constexpr char kSecret[] = "test-secret";

class FakeServiceTest : public ::testing::Test {
 protected:
  FakeServiceTest() : fake_(fake::FakeService::Options{kKey, kSecret}) {
    SetServiceForTesting(fake_.baseUrl(), fake_.caFile());
  }

  // Answers the n-th request (from 0) with replies[min(n, last)].
  void ReplyInTurn(std::vector<fake::Reply> replies) {
    fake_.SetHandler([this, replies = std::move(replies)](const fake::Request&) {
      const std::size_t n = served_++;
      return replies[n < replies.size() ? n : replies.size() - 1];
    });
  }

  // Every request the fake got carried a valid token.
  void ExpectEveryTokenValid() {
    for (const fake::Request& request : fake_.requests()) {
      EXPECT_EQ(fake_.CheckToken(request), std::nullopt) << request.method << " " << request.target;
    }
  }

  fake::FakeService fake_;
  std::atomic<std::size_t> served_{0};
};

}  // namespace velrin::testing
