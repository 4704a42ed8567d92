#include "screencapture/usbadapter.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>

#include "screencapture/activator.h"
#include "screencapture/common/bytes.h"
#include "screencapture/log.h"

namespace screencapture {

namespace {

using Clock = std::chrono::steady_clock;

long long millis(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

std::string transferStatusText(int status) {
  switch (status) {
    case LIBUSB_TRANSFER_COMPLETED:
      return "LIBUSB_TRANSFER_COMPLETED";
    case LIBUSB_TRANSFER_ERROR:
      return "LIBUSB_TRANSFER_ERROR (transfer failed)";
    case LIBUSB_TRANSFER_TIMED_OUT:
      return "LIBUSB_TRANSFER_TIMED_OUT (transfer timed out)";
    case LIBUSB_TRANSFER_CANCELLED:
      return "LIBUSB_TRANSFER_CANCELLED (transfer cancelled)";
    case LIBUSB_TRANSFER_STALL:
      return "LIBUSB_TRANSFER_STALL (endpoint stalled)";
    case LIBUSB_TRANSFER_NO_DEVICE:
      return "LIBUSB_TRANSFER_NO_DEVICE (device disconnected)";
    case LIBUSB_TRANSFER_OVERFLOW:
      return "LIBUSB_TRANSFER_OVERFLOW (device sent more data)";
    default:
      return fmt::format("transfer status {}", status);
  }
}

struct TransferFree {
  void operator()(libusb_transfer* transfer) const { libusb_free_transfer(transfer); }
};
using TransferPtr = std::unique_ptr<libusb_transfer, TransferFree>;

}  // namespace

// The bulk IN stream: ReadTransferCount transfers in flight, their data consumed strictly in
// submission order (a short transfer is normal), each resubmitted as soon as it is used up.
class ReadStream {
 public:
  ReadStream(libusb_device_handle* handle, std::uint8_t endpoint, Clock::duration cancelWait)
      : _cancelWait(cancelWait) {
    _slots.resize(ReadTransferCount);
    for (Slot& slot : _slots) {
      slot.buffer = std::make_unique<std::uint8_t[]>(ReadTransferSize);
      slot.transfer.reset(libusb_alloc_transfer(0));
      libusb_fill_bulk_transfer(slot.transfer.get(), handle, endpoint, slot.buffer.get(),
                                ReadTransferSize, &ReadStream::onComplete, this, 0);
    }
  }

  ~ReadStream() {
    // A transfer that never came back still belongs to libusb, and so does the memory it may
    // write: leak both rather than free them.
    for (Slot& slot : _slots) {
      if (!slot.inFlight) continue;
      (void)slot.transfer.release();
      (void)slot.buffer.release();
    }
  }

  Error start() {
    std::lock_guard lock(_mutex);
    for (Slot& slot : _slots) {
      if (Error err = submitLocked(slot); !err.empty()) {
        _error = err;
        cancelAllLocked();
        return err;
      }
    }
    return {};
  }

  // Reads exactly out.size() bytes; returns how many arrived and, when fewer, why.
  std::pair<std::size_t, Error> readFull(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    std::unique_lock lock(_mutex);
    while (got < out.size()) {
      Slot& slot = _slots[_head];
      // Once the stream has ended, a transfer still in flight may yet bring data that arrived
      // before its cancellation; only a slot that holds nothing and expects nothing, or one
      // given up on, ends the reading.
      _changed.wait(
          lock, [&] { return slot.done || (!_error.empty() && (!slot.inFlight || _abandoned)); });
      if (!slot.done || slot.status != LIBUSB_TRANSFER_COMPLETED) {
        if (_error.empty()) _error = transferStatusText(slot.status);
        return {got, _error};
      }
      std::size_t n = std::min(out.size() - got, slot.length - slot.consumed);
      std::memcpy(out.data() + got, slot.buffer.get() + slot.consumed, n);
      got += n;
      slot.consumed += n;
      if (slot.consumed == slot.length) {
        // Used up, whether it goes out again or not: after a close nothing is resubmitted,
        // and a slot left marked done would hand out its 0 bytes round the ring for ever.
        slot.done = false;
        _head = (_head + 1) % _slots.size();
        if (!_closed) {
          if (Error err = submitLocked(slot); !err.empty()) {
            _error = err;
            cancelAllLocked();
          }
        }
      }
    }
    return {got, {}};
  }

  bool closedByHost() {
    std::lock_guard lock(_mutex);
    return _closed;
  }

  // End of stream: nothing is submitted again, transfers in flight are cancelled. Data that
  // already arrived can still be read; after it, reads end with end of stream.
  void close() {
    std::unique_lock lock(_mutex);
    _closed = true;
    if (_error.empty()) _error = "end of stream";
    cancelAllLocked();
    _changed.notify_all();
    bool allBack = _changed.wait_for(lock, _cancelWait, [&] {
      return std::none_of(_slots.begin(), _slots.end(), [](const Slot& s) { return s.inFlight; });
    });
    if (!allBack) {
      spdlog::warn("usb read transfers not back {} ms after their cancellation, going on",
                   millis(_cancelWait));
      _abandoned = true;
      _changed.notify_all();
    }
  }

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> buffer;  // ReadTransferSize bytes
    TransferPtr transfer;
    bool inFlight = false;  // submitted and not yet completed
    bool done = false;      // completed and not yet used up
    int status = LIBUSB_TRANSFER_COMPLETED;
    std::size_t length = 0;
    std::size_t consumed = 0;
  };

  static void LIBUSB_CALL onComplete(libusb_transfer* transfer) {
    auto* self = static_cast<ReadStream*>(transfer->user_data);
    std::lock_guard lock(self->_mutex);
    for (Slot& slot : self->_slots) {
      if (slot.transfer.get() != transfer) continue;
      slot.inFlight = false;
      slot.done = true;
      slot.status = transfer->status;
      slot.length = static_cast<std::size_t>(std::max(transfer->actual_length, 0));
      slot.consumed = 0;
      // A failed transfer ends the stream; the others are not needed any more.
      if (slot.status != LIBUSB_TRANSFER_COMPLETED && !self->_closed) self->cancelAllLocked();
    }
    self->_changed.notify_all();
  }

  Error submitLocked(Slot& slot) {
    slot.done = false;
    slot.consumed = 0;
    if (int rc = libusb_submit_transfer(slot.transfer.get()); rc < 0) return usbErrorText(rc);
    slot.inFlight = true;
    return {};
  }

  void cancelAllLocked() {
    for (Slot& slot : _slots) {
      if (slot.inFlight) libusb_cancel_transfer(slot.transfer.get());
    }
  }

  const Clock::duration _cancelWait;
  std::mutex _mutex;
  std::condition_variable _changed;  // a transfer completed or the stream ended
  std::vector<Slot> _slots;          // fixed size; the fields of each slot guarded by _mutex
  std::size_t _head = 0;             // guarded by _mutex: the slot whose data comes next
  Error _error;                      // guarded by _mutex: why the stream ended
  bool _closed = false;              // guarded by _mutex
  bool _abandoned = false;           // guarded by _mutex: cancelled transfers not waited for
};

namespace {

struct Endpoint {
  std::uint8_t number = 0;
  std::uint8_t address = 0;
};

Result<Endpoint> findBulkEndpoint(const AltSettingInfo& setting, bool in) {
  for (const EndpointInfo& endpoint : setting.endpoints) {
    if (endpoint.isIn() == in) return common::Ok(Endpoint{endpoint.number(), endpoint.address});
  }
  return common::Fail<Endpoint>("Inbound Bulkendpoint not found");
}

Error clearFeature(libusb_device_handle* handle, std::uint8_t inAddress, std::uint8_t outAddress) {
  // CLEAR_FEATURE(ENDPOINT_HALT): standard request to an endpoint, no data stage, no limit.
  for (std::uint8_t address : {inAddress, outAddress}) {
    int rc = libusb_control_transfer(handle, 0x02, 0x01, 0x0000, address, nullptr, 0, 0);
    if (rc < 0) return fmt::format("clear feature failed: {}", usbErrorText(rc));
    spdlog::debug("Clear Feature RC: {}", rc);
  }
  return {};
}

// Selects the configuration, setting it only when it is not the active one already.
Error selectConfiguration(libusb_device_handle* handle, int value) {
  int active = 0;
  if (int rc = libusb_get_configuration(handle, &active); rc < 0) return usbErrorText(rc);
  if (active == value) return {};
  if (int rc = libusb_set_configuration(handle, value); rc < 0) return usbErrorText(rc);
  return {};
}

struct ClaimedInterface {
  int number = -1;
  const AltSettingInfo* setting = nullptr;
};

Result<ClaimedInterface> findAndClaimQuickTimeInterface(libusb_device_handle* handle,
                                                        const ConfigInfo& config) {
  spdlog::debug("Looking for quicktime interface..");
  auto fail = [](Error err) {
    spdlog::debug("could not get Quicktime Interface");
    return common::Fail<ClaimedInterface>(std::move(err));
  };
  auto [found, number] = findInterfaceForSubclass(config, QuickTimeSubclass);
  if (!found) return fail(fmt::format("did not find interface {}", config.String()));
  spdlog::debug("Found Quicktimeinterface: {}", number);
  const InterfaceInfo* iface = nullptr;
  for (const InterfaceInfo& candidate : config.interfaces) {
    if (candidate.number == number) iface = &candidate;
  }
  if (int rc = libusb_claim_interface(handle, number); rc < 0) return fail(usbErrorText(rc));
  if (iface->settings.size() > 1) {
    if (int rc = libusb_set_interface_alt_setting(handle, number, 0); rc < 0) {
      libusb_release_interface(handle, number);
      return fail(usbErrorText(rc));
    }
  }
  return common::Ok(ClaimedInterface{number, &iface->settings.front()});
}

void readMessages(std::shared_ptr<ReadStream> stream, std::shared_ptr<UsbDataReceiver> receiver,
                  std::shared_ptr<Channel> stopSignal) {
  // Any end of the stream ends the session: a device unplugged between two messages must not
  // leave usbcap running with a frozen picture. During a close the stop channel is closed and
  // the request is dropped.
  auto requestStop = [&] { stopSignal->PostIfNoneWaiting(); };
  for (;;) {
    std::uint8_t lengthBytes[4];
    auto [got, err] = stream->readFull(lengthBytes);
    if (!err.empty()) {
      // After the host closed the stream this is the normal end, not a fault.
      if (got == 0 && stream->closedByHost()) {
        spdlog::debug("usb stream closed, reader ends");
        return;
      }
      spdlog::error("Failed reading 4bytes length with err:{} only received: {}", err, got);
      requestStop();
      return;
    }
    std::uint32_t length = common::ReadU32LE(lengthBytes);
    if (length < MinMessageLength || length > MaxMessageLength) {
      spdlog::error("Invalid message length {}, expected {} to {} bytes", length, MinMessageLength,
                    MaxMessageLength);
      requestStop();
      return;
    }
    std::vector<std::uint8_t> payload(length - 4);
    auto [gotPayload, payloadErr] = stream->readFull(payload);
    if (!payloadErr.empty()) {
      spdlog::error("Failed reading payload with err:{} only received: {}/{} bytes", payloadErr,
                    gotPayload, payload.size());
      requestStop();
      return;
    }
    receiver->ReceiveData(std::move(payload));
  }
}

}  // namespace

struct UsbAdapter::OutTransfer {
  UsbAdapter* adapter = nullptr;
  std::vector<std::uint8_t> buffer;
  TransferPtr transfer;
  bool done = false;                       // guarded by adapter->_mutex
  int status = LIBUSB_TRANSFER_COMPLETED;  // guarded by adapter->_mutex
};

UsbAdapter::UsbAdapter(Options options) : _options(options) {}

UsbAdapter::~UsbAdapter() {
  stopWriting();
}

Error UsbAdapter::StartReading(std::shared_ptr<UsbDataReceiver> receiver,
                               std::shared_ptr<Channel> stopSignal, const IosDevice& record) {
  auto context = createContext();
  if (!context) return context.err;
  auto opened = OpenDevice(*context.value, record);
  if (!opened) return opened.err;
  libusb_device_handle* handle = opened.value.handle.get();
  if (record.QTConfigIndex == -1) return "device not activated for screen mirroring";

  int active = 0;
  libusb_get_configuration(handle, &active);
  spdlog::debug("Config is active: {}, QT config is: {}", active, record.QTConfigIndex);
  const auto& configs = opened.value.descriptor.configs;
  auto qtConfig = configs.find(static_cast<int>(record.QTConfigIndex));
  if (qtConfig == configs.end() ||
      !selectConfiguration(handle, static_cast<int>(record.QTConfigIndex)).empty()) {
    return "Could not retrieve config";
  }
  spdlog::debug("QT Config is active: {}", qtConfig->second.String());

  auto claimed = findAndClaimQuickTimeInterface(handle, qtConfig->second);
  if (!claimed) return claimed.err;
  const AltSettingInfo& setting = *claimed.value.setting;
  spdlog::debug("Got QT iface:{}", fmt::format("{},if={},alt={}", qtConfig->second.String(),
                                               claimed.value.number, setting.number));

  auto in = findBulkEndpoint(setting, true);
  if (!in) return in.err;
  auto out = findBulkEndpoint(setting, false);
  if (!out) return out.err;
  if (Error err = clearFeature(handle, in.value.address, out.value.address); !err.empty()) {
    return err;
  }
  std::uint8_t inAddress = in.value.number | LIBUSB_ENDPOINT_IN;
  spdlog::debug("Inbound Bulk: {}", EndpointInfo{inAddress, LIBUSB_TRANSFER_TYPE_BULK}.String());
  spdlog::debug("Outbound Bulk: {}",
                EndpointInfo{out.value.number, LIBUSB_TRANSFER_TYPE_BULK}.String());
  {
    std::lock_guard lock(_mutex);
    _handle = handle;
    _outEndpoint = out.value.number;
  }

  auto stream = std::make_shared<ReadStream>(handle, inAddress, _options.cancelWait);
  if (Error err = stream->start(); !err.empty()) {
    LogFatal(WithField("couldnt create stream", "error", err));
  }
  spdlog::debug("Endpoint claimed");
  spdlog::info("Device '{}' USB connection ready, waiting for ping..", record.SerialNumber);

  std::promise<void> readerEnded;
  std::future<void> readerEnd = readerEnded.get_future();
  std::thread reader([stream, receiver, stopSignal, ended = std::move(readerEnded)]() mutable {
    readMessages(std::move(stream), std::move(receiver), std::move(stopSignal));
    ended.set_value_at_thread_exit();
  });

  stopSignal->Receive();
  // One stop request is all it takes; later ones (the reader noticing the end of the stream,
  // an unknown message during the close) are dropped instead of blocking their threads.
  stopSignal->Close();
  beginClosing();
  receiver->CloseSession();

  spdlog::info("Closing usb stream");
  stream->close();
  stopWriting();
  spdlog::info("Closing usb interface");
  if (int rc = libusb_release_interface(handle, claimed.value.number); rc < 0) {
    spdlog::warn(WithField("Failed releasing usb interface", "error", usbErrorText(rc)));
  }
  sendQTDisableConfigControlRequest(handle);
  spdlog::debug("Resetting device config");
  if (Error err = selectConfiguration(handle, static_cast<int>(record.UsbMuxConfigIndex));
      !err.empty()) {
    spdlog::warn(WithField("Failed resetting device config", "error", err));
  }
  opened.value.handle.reset();
  context.value.reset();

  // The reader hands what had already arrived to the receiver, then its reads end with end of
  // stream. It touches nothing of libusb any more, so it may finish after the context is gone.
  if (readerEnd.wait_for(_options.readerWait) == std::future_status::ready) {
    reader.join();
  } else {
    spdlog::warn("usb reader thread still busy {} ms after the close, leaving it behind",
                 millis(_options.readerWait));
    reader.detach();
    std::lock_guard lock(_mutex);
    _readerLeftRunning = true;
  }
  return {};
}

bool UsbAdapter::ReaderLeftRunning() const {
  std::lock_guard lock(_mutex);
  return _readerLeftRunning;
}

void UsbAdapter::WriteDataToUsb(std::span<const std::uint8_t> message) {
  auto out = std::make_unique<OutTransfer>();
  out->adapter = this;
  out->buffer.assign(message.begin(), message.end());
  std::unique_lock lock(_mutex);
  if (_handle == nullptr) {
    spdlog::debug("usb connection closed, dropping a message of {} bytes", message.size());
    return;
  }
  out->transfer.reset(libusb_alloc_transfer(0));
  libusb_fill_bulk_transfer(out->transfer.get(), _handle, _outEndpoint, out->buffer.data(),
                            static_cast<int>(out->buffer.size()), &UsbAdapter::onOutComplete,
                            out.get(), 0);
  if (int rc = libusb_submit_transfer(out->transfer.get()); rc < 0) {
    lock.unlock();
    spdlog::error(WithField("failed sending to usb", "error", usbErrorText(rc)));
    return;
  }
  const Clock::time_point submitted = Clock::now();
  _outInFlight.push_back(out.get());
  // While streaming, no limit of its own: the device paces the host. Once the close begins,
  // closingWriteWait from then at most, and teardown cancels whatever is still left.
  _outDone.wait(lock, [&] { return out->done || _closingSince; });
  bool timedOut = false;
  if (!out->done) {
    Clock::time_point deadline = std::max(submitted, *_closingSince) + _options.closingWriteWait;
    if (!_outDone.wait_until(lock, deadline, [&] { return out->done; })) {
      timedOut = true;
      libusb_cancel_transfer(out->transfer.get());
      _outDone.wait_for(lock, _options.cancelWait, [&] { return out->done; });
    }
  }
  std::erase(_outInFlight, out.get());
  _outDone.notify_all();
  const bool done = out->done;
  const int status = out->status;
  // A transfer that did not come back still belongs to libusb, with its buffer.
  if (!done) (void)out.release();
  lock.unlock();
  if (!done) {
    spdlog::error(
        WithField("failed sending to usb", "error", "transfer not back after its cancellation"));
  } else if (timedOut) {
    spdlog::error(WithField(
        "failed sending to usb", "error",
        fmt::format("not taken within {} ms of the close", millis(_options.closingWriteWait))));
  } else if (status != LIBUSB_TRANSFER_COMPLETED) {
    spdlog::error(WithField("failed sending to usb", "error", transferStatusText(status)));
  }
}

void LIBUSB_CALL UsbAdapter::onOutComplete(libusb_transfer* transfer) {
  auto* out = static_cast<OutTransfer*>(transfer->user_data);
  UsbAdapter* self = out->adapter;
  std::lock_guard lock(self->_mutex);
  out->status = transfer->status;
  out->done = true;
  self->_outDone.notify_all();
}

void UsbAdapter::beginClosing() {
  std::lock_guard lock(_mutex);
  _closingSince = Clock::now();
  _outDone.notify_all();
}

void UsbAdapter::stopWriting() {
  std::unique_lock lock(_mutex);
  _handle = nullptr;
  for (OutTransfer* out : _outInFlight) libusb_cancel_transfer(out->transfer.get());
  _outDone.wait_for(lock, _options.cancelWait, [&] { return _outInFlight.empty(); });
}

}  // namespace screencapture
