// The bounded queue between threads: what a wait with a time limit gives.
#include "channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace tarnwell {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, ReceiveWithinGivesWhatComesInTimeAndNothingOtherwise) {
  Channel<int> channel(2);

  // Nothing comes: the wait ends with nothing, after the time given.
  const auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(channel.ReceiveWithin(20ms), std::nullopt);
  EXPECT_GE(std::chrono::steady_clock::now() - before, 20ms);

  // A value already there is taken at once; values keep their order.
  ASSERT_TRUE(channel.Send(1));
  ASSERT_TRUE(channel.Send(2));
  EXPECT_EQ(channel.ReceiveWithin(0ms), 1);
  EXPECT_EQ(channel.ReceiveWithin(0ms), 2);

  // A value sent during the wait ends it.
  std::thread sender([&channel] {
    std::this_thread::sleep_for(10ms);
    channel.Send(3);
  });
  EXPECT_EQ(channel.ReceiveWithin(60s), 3);
  sender.join();

  // Closed, the queue still gives what it holds, then nothing at once.
  ASSERT_TRUE(channel.Send(4));
  channel.Close();
  EXPECT_EQ(channel.ReceiveWithin(60s), 4);
  EXPECT_EQ(channel.ReceiveWithin(60s), std::nullopt);
}

}  // namespace
}  // namespace tarnwell
