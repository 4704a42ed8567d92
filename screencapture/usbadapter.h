#pragma once

// The USB connection of one capture session: selects the QuickTime configuration, claims its
// interface, reads length-prefixed messages from the bulk IN endpoint on a reader thread and
// hands each to the receiver (the message processor), which answers through WriteDataToUsb.
//
// Framing on the bulk IN pipe: u32 LE length counting itself, then length - 4 bytes that begin
// with the message's magic. Messages ignore transfer boundaries.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "screencapture/channel.h"
#include "screencapture/discovery.h"

namespace screencapture {

// Where the processor sends its messages (length prefix included). Called from the reader
// thread and from the thread that closes the session; the bytes are copied before returning.
class UsbWriter {
 public:
  virtual ~UsbWriter() = default;
  virtual void WriteDataToUsb(std::span<const std::uint8_t> message) = 0;
};

// What the adapter feeds. ReceiveData runs on the reader thread, one message at a time; the
// message (length prefix removed) is handed over for good. CloseSession runs once, on the
// thread of StartReading, after the stop request, while the reader thread keeps delivering.
class UsbDataReceiver {
 public:
  virtual ~UsbDataReceiver() = default;
  virtual void ReceiveData(std::vector<std::uint8_t> message) = 0;
  virtual void CloseSession() = 0;
};

// Messages shorter than length and magic cannot be formed; longer than this, a length is taken
// as a broken stream rather than a frame (a 4K key frame is a few MB).
constexpr std::uint32_t MinMessageLength = 8;
constexpr std::uint32_t MaxMessageLength = 64u << 20;

// Transfers of the read stream: kept in flight so the device never waits for the host.
constexpr int ReadTransferCount = 5;
constexpr int ReadTransferSize = 4096;

// The adapter's time limits. Tests shorten them; the program keeps these.
struct UsbAdapterOptions {
  // Once the session closes, how long one outgoing transfer may take before it is cancelled.
  // While streaming the device paces the host and a write waits as long as it takes; but a
  // device that stops taking messages must not hold the close for ever.
  std::chrono::steady_clock::duration closingWriteWait = std::chrono::seconds(1);
  // How long teardown, or a write, waits for cancelled transfers to come back before going on
  // without them.
  std::chrono::steady_clock::duration cancelWait = std::chrono::seconds(2);
  // How long StartReading waits, at its end, for the reader thread to hand the data that had
  // already arrived to the receiver and end.
  std::chrono::steady_clock::duration readerWait = std::chrono::seconds(2);
};

class ReadStream;

class UsbAdapter final : public UsbWriter {
 public:
  using Options = UsbAdapterOptions;

  explicit UsbAdapter(Options options = Options());
  ~UsbAdapter() override;

  // Runs the whole connection on the calling thread: set-up, reader thread, waiting for one
  // value on stopSignal, the receiver's CloseSession, teardown back to the usbmux
  // configuration, and at last up to readerWait for the reader thread to end. Returns an error
  // only when setting up failed.
  Error StartReading(std::shared_ptr<UsbDataReceiver> receiver, std::shared_ptr<Channel> stopSignal,
                     const IosDevice& record);

  // After StartReading returned: true when its reader thread did not end within readerWait
  // (a receiver blocked, say on a full pipe). That thread holds shared ownership of all it
  // touches; it ends with the process, which then must not run static destructors.
  bool ReaderLeftRunning() const;

  void WriteDataToUsb(std::span<const std::uint8_t> message) override;

 private:
  struct OutTransfer;
  static void LIBUSB_CALL onOutComplete(libusb_transfer* transfer);
  // From now on every write gets closingWriteWait.
  void beginClosing();
  // Refuses further writes, cancels those in flight and waits for them to finish.
  void stopWriting();

  const Options _options;
  mutable std::mutex _mutex;
  std::condition_variable _outDone;         // an OUT transfer completed, or the close began
  libusb_device_handle* _handle = nullptr;  // guarded by _mutex; set while writes may go out
  std::uint8_t _outEndpoint = 0;            // guarded by _mutex
  std::vector<OutTransfer*> _outInFlight;   // guarded by _mutex
  std::optional<std::chrono::steady_clock::time_point> _closingSince;  // guarded by _mutex
  bool _readerLeftRunning = false;                                     // guarded by _mutex
};

}  // namespace screencapture
