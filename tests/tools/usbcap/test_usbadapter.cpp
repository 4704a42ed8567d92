// The USB transport in this process, on the simulated bus: usbcap_tests links the stand-in
// libusb, so StartReading reaches the simulated devices of the scenario each test loads.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "fakeusb/fakeusb.h"
#include "fakeusb/wire.h"
#include "screencapture/log.h"
#include "screencapture/usbadapter.h"
#include "usbcap_runner.h"

namespace screencapture {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;
using nlohmann::json;

// Long enough for a loaded machine under a sanitizer; reaching it means a hang.
constexpr auto HangLimit = 20s;

// The messages a receiver was handed, kept apart from the receiver so that a test can read
// them after the reader thread let go of it.
class Received {
 public:
  // Returns whether it was the first.
  bool add(Bytes message) {
    std::lock_guard lock(_mutex);
    _messages.push_back(std::move(message));
    _changed.notify_all();
    return _messages.size() == 1;
  }
  bool waitFor(std::size_t count) {
    std::unique_lock lock(_mutex);
    return _changed.wait_for(lock, HangLimit, [&] { return _messages.size() >= count; });
  }
  std::vector<Bytes> messages() {
    std::lock_guard lock(_mutex);
    return _messages;
  }

 private:
  std::mutex _mutex;
  std::condition_variable _changed;  // _messages grew
  std::vector<Bytes> _messages;      // guarded by _mutex
};

// Each message takes perMessage to consume, like a sample written to a pipe that its reader
// empties slowly. With a writer, the first message is answered and CloseSession sends two
// messages, as the message processor does.
class RecordingReceiver final : public UsbDataReceiver {
 public:
  RecordingReceiver(std::shared_ptr<Received> received, std::chrono::milliseconds perMessage,
                    std::shared_ptr<UsbWriter> writer = nullptr)
      : _received(std::move(received)), _perMessage(perMessage), _writer(std::move(writer)) {}

  void ReceiveData(std::vector<std::uint8_t> message) override {
    bool first = _received->add(std::move(message));
    std::this_thread::sleep_for(_perMessage);
    if (first && _writer) _writer->WriteDataToUsb(fakeusb::burstMessage(0, 20));
  }

  void CloseSession() override {
    if (!_writer) return;
    _writer->WriteDataToUsb(fakeusb::burstMessage(1, 20));
    _writer->WriteDataToUsb(fakeusb::burstMessage(2, 20));
  }

 private:
  const std::shared_ptr<Received> _received;
  const std::chrono::milliseconds _perMessage;
  const std::shared_ptr<UsbWriter> _writer;
};

// Message i of a burst as the receiver gets it: without its length prefix.
Bytes burstAsReceived(std::uint32_t index, std::size_t size) {
  Bytes message = fakeusb::burstMessage(index, size);
  return Bytes(message.begin() + 4, message.end());
}

class UsbAdapterTest : public ::testing::Test {
 protected:
  void SetUp() override { SetupLogging(); }

  // Loads a scenario with one activated device whose session is given, and finds it.
  IosDevice device(json session) {
    json phone = {{"serial", "00008030001A2B3C4D5E6F70"},
                  {"serial_nul_padding", 16},
                  {"activated", true},
                  {"session", std::move(session)}};
    _scenario.emplace(json{{"devices", {phone}}});
    EXPECT_EQ(fakeusb_use_scenario(_scenario->path().c_str()), 0);
    auto found = FindIosDevice("");
    EXPECT_EQ(found.err, "");
    return found.value;
  }

  // StartReading on a thread of its own, left behind if it hangs so that the test can fail
  // instead of hanging too. The future is ready once it returned.
  std::future<Error> start(std::shared_ptr<UsbAdapter> adapter,
                           std::shared_ptr<UsbDataReceiver> receiver, const IosDevice& record) {
    std::promise<Error> returned;
    std::future<Error> future = returned.get_future();
    std::thread([adapter, receiver = std::move(receiver), stop = _stop, record,
                 returned = std::move(returned)]() mutable {
      returned.set_value(adapter->StartReading(std::move(receiver), stop, record));
    }).detach();
    return future;
  }

  // Whether the last owner of the receiver besides the test, the reader thread, let go of it.
  static bool released(const std::weak_ptr<RecordingReceiver>& receiver) {
    auto deadline = std::chrono::steady_clock::now() + HangLimit;
    while (!receiver.expired() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
    }
    return receiver.expired();
  }

  std::optional<usbcap_test::Scenario> _scenario;
  std::shared_ptr<Channel> _stop = std::make_shared<Channel>();
};

// All five IN transfers have completed while the consumer sleeps over the first message, and
// the session is closed then. The reader must still hand over what arrived, in order and
// whole, and then end.
TEST_F(UsbAdapterTest, AfterACloseTheReaderDeliversWhatArrivedAndEnds) {
  constexpr std::size_t Size = 4000;
  IosDevice record = device({{"burst", {{"messages", 200}, {"bytes", Size}}}});
  auto received = std::make_shared<Received>();
  auto receiver = std::make_shared<RecordingReceiver>(received, 20ms);
  std::weak_ptr<RecordingReceiver> watch = receiver;
  auto returned = start(std::make_shared<UsbAdapter>(), std::move(receiver), record);
  ASSERT_TRUE(received->waitFor(1));
  _stop->Post();
  ASSERT_EQ(returned.wait_for(HangLimit), std::future_status::ready);
  EXPECT_EQ(returned.get(), "");
  ASSERT_TRUE(released(watch)) << "the reader thread still runs after the close";

  // At the close the reader stood in its first 4096-byte transfer or later, with the four
  // behind it complete: at least four more whole messages had arrived.
  std::vector<Bytes> messages = received->messages();
  EXPECT_GE(messages.size(), 5u);
  EXPECT_LT(messages.size(), 200u);
  for (std::size_t i = 0; i < messages.size(); ++i) {
    EXPECT_EQ(messages[i], burstAsReceived(std::uint32_t(i), Size)) << "message " << i;
  }
}

// Transfers of no bytes between others, while the stream is open, carry nothing and end
// nothing: every message still arrives whole and in order.
TEST_F(UsbAdapterTest, ZeroLengthTransfersWhileOpenAreSkipped) {
  constexpr std::size_t Size = 1000;
  constexpr std::uint32_t Count = 40;
  IosDevice record = device({{"burst", {{"messages", Count}, {"bytes", Size}}},
                             {"chunk_pattern", {700, 0, 4096, 0, 0, 333}}});
  auto received = std::make_shared<Received>();
  auto returned = start(std::make_shared<UsbAdapter>(),
                        std::make_shared<RecordingReceiver>(received, 0ms), record);
  ASSERT_TRUE(received->waitFor(Count));
  _stop->Post();
  ASSERT_EQ(returned.wait_for(HangLimit), std::future_status::ready);
  std::vector<Bytes> messages = received->messages();
  ASSERT_EQ(messages.size(), Count);
  for (std::uint32_t i = 0; i < Count; ++i) {
    EXPECT_EQ(messages[i], burstAsReceived(i, Size)) << "message " << i;
  }
  auto packing = _scenario->events("packing");
  ASSERT_EQ(packing.size(), 1u);
  EXPECT_EQ(packing[0]["bytes"], Count * Size);
  EXPECT_GT(packing[0]["zero_length_transfers"], 0);
}

// The device stops taking messages: the reader's answer to the first one stays in flight, and
// so do the two messages of CloseSession. The close still ends, each write cancelled at its
// time limit, and the reader thread ends too.
TEST_F(UsbAdapterTest, ACloseEndsWhenTheDeviceTakesNoMessages) {
  IosDevice record = device({{"burst", {{"messages", 50}, {"bytes", 4000}}}, {"hold_out", true}});
  UsbAdapter::Options options;
  options.closingWriteWait = 100ms;
  auto adapter = std::make_shared<UsbAdapter>(options);
  auto received = std::make_shared<Received>();
  auto receiver = std::make_shared<RecordingReceiver>(received, 0ms, adapter);
  std::weak_ptr<RecordingReceiver> watch = receiver;
  auto returned = start(adapter, std::move(receiver), record);
  ASSERT_TRUE(usbcap_test::waitForEvent(*_scenario, "out_held"));
  _stop->Post();
  ASSERT_EQ(returned.wait_for(HangLimit), std::future_status::ready)
      << "the close waits for ever for a message the device does not take";
  EXPECT_EQ(returned.get(), "");
  EXPECT_TRUE(released(watch));
  EXPECT_EQ(_scenario->events("out_held").size(), 3u);
  EXPECT_EQ(_scenario->events("out_cancelled").size(), 3u);
  EXPECT_EQ(_scenario->events("release").size(), 1u);
}

// The device never takes the reader's answer, and the cancellation of that transfer is lost,
// as with a driver that drops it. Its writer would wait for it as long as the close lets a write
// take; the close itself gives up on it after cancelWait and ends.
TEST_F(UsbAdapterTest, ACloseEndsWhenACancelledTransferNeverComesBack) {
  IosDevice record =
      device({{"burst", {{"messages", 50}, {"bytes", 4000}}}, {"lose_first_out", true}});
  UsbAdapter::Options options;
  // Far beyond HangLimit: only the close's own limit on cancelled transfers can end it in time.
  options.closingWriteWait = 1h;
  options.cancelWait = 100ms;
  options.readerWait = 100ms;
  auto adapter = std::make_shared<UsbAdapter>(options);
  auto received = std::make_shared<Received>();
  auto receiver = std::make_shared<RecordingReceiver>(received, 0ms, adapter);
  std::weak_ptr<RecordingReceiver> watch = receiver;
  auto returned = start(adapter, std::move(receiver), record);
  ASSERT_TRUE(usbcap_test::waitForEvent(*_scenario, "out_lost"));
  _stop->Post();
  const bool ended = returned.wait_for(HangLimit) == std::future_status::ready;
  // The device takes the answer after all, which lets the reader thread end.
  EXPECT_EQ(fakeusb_complete_lost(), 1);
  ASSERT_TRUE(ended) << "the close waits for ever for a cancellation that never completes";
  EXPECT_EQ(returned.get(), "");
  EXPECT_EQ(_scenario->events("out_cancel_lost").size(), 1u);
  // The close's own two messages were taken, and the interface released.
  EXPECT_EQ(_scenario->events("out").size(), 2u);
  EXPECT_EQ(_scenario->events("release").size(), 1u);
  EXPECT_TRUE(released(watch));
}

}  // namespace
}  // namespace screencapture
