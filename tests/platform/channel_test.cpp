/*
 * Tests the progress channel from make_progress_channel, a sender and receiver pair carrying int16
 * values in order. Dropping the sender ends the stream for the receiver, dropping the receiver
 * makes send return false, and move-assigning over a sender closes the channel it held. Each test
 * drops an end by moving it into a block that closes at once.
 */
#include "platform/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kelvane {
namespace {

// Collects values until receive yields none, which only happens after the stream has ended; every
// test drops its sender before draining.
std::vector<std::int16_t> drain(ProgressReceiver& receiver) {
  std::vector<std::int16_t> got;
  while (auto value = receiver.receive()) got.push_back(*value);
  return got;
}

TEST(ProgressChannel, DeliversInOrderThenEndsWhenSenderIsDropped) {
  auto [sender, receiver] = make_progress_channel();
  EXPECT_TRUE(sender.send(0));
  EXPECT_TRUE(sender.send(-1));
  EXPECT_TRUE(sender.send(100));
  { auto gone = std::move(sender); }
  EXPECT_EQ(drain(receiver), (std::vector<std::int16_t>{0, -1, 100}));
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ProgressChannel, ReceiverOnAnotherThreadSeesEveryValueAndTheEnd) {
  auto [sender, receiver] = make_progress_channel();
  std::vector<std::int16_t> got;
  std::thread reader([&, r = std::move(receiver)]() mutable { got = drain(r); });
  std::vector<std::int16_t> sent;
  for (std::int16_t i = 0; i <= 100; ++i) {
    sender.send(i);
    sent.push_back(i);
  }
  { auto gone = std::move(sender); }
  reader.join();  // hangs here if dropping the sender did not wake the reader
  EXPECT_EQ(got, sent);
}

TEST(ProgressChannel, SendingAfterTheReceiverIsGoneIsIgnored) {
  auto [sender, receiver] = make_progress_channel();
  EXPECT_TRUE(sender.send(5));
  { auto gone = std::move(receiver); }
  EXPECT_FALSE(sender.send(6));
}

TEST(ProgressChannel, MoveAssigningOverASenderClosesItsOldChannel) {
  auto [first_sender, first_receiver] = make_progress_channel();
  auto [second_sender, second_receiver] = make_progress_channel();
  first_sender.send(1);
  // The assignment releases first_sender's own channel, so first_receiver drains to just {1} and
  // stops, and first_sender now feeds the second channel.
  first_sender = std::move(second_sender);
  EXPECT_EQ(drain(first_receiver), (std::vector<std::int16_t>{1}));
  first_sender.send(2);
  { auto gone = std::move(first_sender); }
  EXPECT_EQ(drain(second_receiver), (std::vector<std::int16_t>{2}));
}

}  // namespace
}  // namespace kelvane
