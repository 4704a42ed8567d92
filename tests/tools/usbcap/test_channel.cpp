/*
 * Checks the channel used to signal between threads. Send blocks until a receiver takes the value,
 * and Post queues a value without blocking. PostIfNoneWaiting keeps at most one value pending.
 * Close wakes blocked senders and makes later sends fail and later posts vanish.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "screencapture/channel.h"

namespace screencapture {
namespace {

using namespace std::chrono_literals;

TEST(Channel, SendWaitsUntilTaken) {
  Channel channel;
  std::atomic<bool> returned = false;
  std::thread sender([&] {
    EXPECT_TRUE(channel.Send());
    returned = true;
  });
  // 20 ms gives the sender time to block; returned still being false shows that Send has not come
  // back.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(returned);
  EXPECT_TRUE(channel.Receive());
  sender.join();
  EXPECT_TRUE(returned);
}

TEST(Channel, PostedValuesWaitForALaterReceiver) {
  Channel channel;
  channel.Post();
  channel.Post();
  EXPECT_TRUE(channel.ReceiveFor(0ms));
  EXPECT_TRUE(channel.ReceiveFor(0ms));
  EXPECT_FALSE(channel.ReceiveFor(10ms));
}

TEST(Channel, PostIfNoneWaitingAddsNoSecondValue) {
  Channel channel;
  channel.PostIfNoneWaiting();
  channel.PostIfNoneWaiting();
  EXPECT_TRUE(channel.ReceiveFor(0ms));
  EXPECT_FALSE(channel.ReceiveFor(0ms));
  channel.PostIfNoneWaiting();
  EXPECT_TRUE(channel.ReceiveFor(0ms));
}

TEST(Channel, CloseReleasesWaitingSendersAndDropsLaterValues) {
  Channel channel;
  std::thread sender([&] { EXPECT_FALSE(channel.Send()); });
  std::this_thread::sleep_for(20ms);
  channel.Close();
  sender.join();
  EXPECT_FALSE(channel.Send());
  channel.Post();
  EXPECT_FALSE(channel.ReceiveFor(0ms));
}

}  // namespace
}  // namespace screencapture
