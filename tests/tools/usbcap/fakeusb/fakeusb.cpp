// A stand-in for libusb-1.0.so.0: exactly the libusb functions usbcap calls, implemented
// against the installed libusb.h, backed by the simulated bus of bus.h. Tests put its folder
// first on LD_LIBRARY_PATH; production links the real library.
//
// Transfers complete the way libusb completes them: inside libusb_handle_events* on the
// thread that calls it (usbcap's event thread), never inside libusb_submit_transfer.

#include "fakeusb.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>
#include <utility>

#include "bus.h"
#include "session.h"

using fakeusb::busMutex;
using fakeusb::Clock;
using fakeusb::SimDevice;

// The context type that libusb leaves opaque. It keeps the transcript of the scenario that was
// current at libusb_init, so its events still go to that file after fakeusb_use_scenario swaps the
// bus. completeLocked fills completions under busMutex, and libusb_handle_events_timeout_completed
// drains them on the caller's thread.
struct libusb_context {
  std::shared_ptr<fakeusb::TranscriptFile> log;  // of the scenario it was made in
  std::deque<libusb_transfer*> completions;      // guarded by busMutex
  std::condition_variable changed;               // completions grew
};

// A new one is made for each device at each listing. It holds the device's generation at listing
// time, so libusb_open can tell that it has gone stale. refs starts at 1 for the list and gains 1
// for each open handle; unrefDevice deletes it at zero.
struct libusb_device {
  std::shared_ptr<SimDevice> sim;
  libusb_context* context = nullptr;
  std::uint64_t generation = 0;
  int refs = 1;  // guarded by busMutex
};

// Holds no state of its own; the device's reference taken in libusb_open keeps device alive until
// libusb_close.
struct libusb_device_handle {
  libusb_device* device;
  libusb_context* context;
};

namespace fakeusb {

std::mutex busMutex;

namespace {

// Bulk OUT transfers of loseFirstOut devices, in flight for good; guarded by busMutex.
std::vector<libusb_transfer*> lostTransfers;

// The devices of one scenario. log exists even when the scenario names no transcript; its file is
// then null and transcript() writes nothing.
struct Bus {
  std::shared_ptr<TranscriptFile> log = std::make_shared<TranscriptFile>();
  int listingHangMs = 0;  // every device listing first waits this long
  std::vector<std::shared_ptr<SimDevice>> devices;
};

// A null path gives an empty bus with no devices and no transcript. A file that cannot be read
// gives empty input, and nlohmann::json::parse throws on it; fakeusb_use_scenario and libusb_init
// catch that.
std::unique_ptr<Bus> loadBus(const char* path) {
  auto owned = std::make_unique<Bus>();
  if (path == nullptr) return owned;
  std::ifstream in(path);
  nlohmann::json scenario = nlohmann::json::parse(in);
  const std::shared_ptr<TranscriptFile>& log = owned->log;
  if (scenario.contains("transcript")) {
    log->file = std::fopen(scenario["transcript"].get<std::string>().c_str(), "a");
  }
  log->messages = scenario.value("transcript_messages", true);
  owned->listingHangMs = scenario.value("listing_hang_ms", 0);
  for (const auto& d : scenario.value("devices", nlohmann::json::array())) {
    auto dev = std::make_shared<SimDevice>();
    dev->log = log;
    dev->serial = d.value("serial", "");
    // The NULs end up in the serial string that the host reads, but transcriptName cuts at the
    // first one, so transcripts show the bare serial.
    dev->serial.append(d.value("serial_nul_padding", 0), '\0');
    dev->product = d.value("product", "iPhone");
    dev->vid = d.value("vid", 0x05ac);
    dev->pid = d.value("pid", 0x12a8);
    dev->busNumber = d.value("bus", 1);
    dev->address = d.value("address", 1);
    dev->port = d.value("port", 1);
    dev->kind = d.value("kind", "ios");
    dev->unreadable = d.value("unreadable", false);
    dev->serialIndexZero = d.value("serial_index_zero", false);
    dev->reenumerateMs = d.value("reenumerate_ms", 300);
    dev->neverReturns = d.value("never_returns", false);
    dev->clearHaltFails = d.value("clear_halt_fails", false);
    dev->vanishAfterListings = d.value("vanish_after_listings", -1);
    // A device that starts out "activated" already lists configuration 5, with no enable request
    // and replug.
    dev->qtEnabled = d.value("activated", false);
    dev->activeConfig = d.value("active_config", 4);
    dev->sessionConfig = d.value("session", nlohmann::json::object());
    dev->holdOut = dev->sessionConfig.value("hold_out", false);
    dev->loseFirstOut = dev->sessionConfig.value("lose_first_out", false);
    // Replaces the default single chunk size of 4096; OutputQueue::fill cycles through the
    // entries, one per transfer.
    if (dev->sessionConfig.contains("chunk_pattern")) {
      dev->output.chunkPattern = dev->sessionConfig["chunk_pattern"].get<std::vector<int>>();
    }
    owned->devices.push_back(std::move(dev));
  }
  return owned;
}

// The bus of the current scenario; busMutex held. Never freed at exit, since threads of the
// simulated devices may outlive main; a replaced bus is freed, its devices living on for as
// long as something still uses them.
Bus*& currentBusLocked() {
  // Set by the first busLocked or by fakeusb_use_scenario, and never deleted while it is current.
  static Bus* current = nullptr;
  return current;
}

Bus& busLocked() {
  Bus*& current = currentBusLocked();
  // The scenario is loaded lazily, on the first use of the bus, from FAKEUSB_SCENARIO; release()
  // hands ownership to the static pointer for good.
  if (current == nullptr) current = loadBus(std::getenv("FAKEUSB_SCENARIO")).release();
  return *current;
}

libusb_context* contextOf(libusb_transfer* transfer) {
  return transfer->dev_handle->context;
}

// Never calls the callback: it only records the result and queues the transfer on its context, and
// the callback runs later in libusb_handle_events_timeout_completed. notify_all wakes a thread
// waiting there.
void completeLocked(libusb_transfer* transfer, libusb_transfer_status status, int actual) {
  transfer->status = status;
  transfer->actual_length = actual;
  libusb_context* ctx = contextOf(transfer);
  ctx->completions.push_back(transfer);
  ctx->changed.notify_all();
}

// The device behind a handle, or nothing when it left the bus since the handle was opened.
SimDevice* liveDevice(libusb_device_handle* handle) {
  SimDevice& sim = *handle->device->sim;
  // Comparing generations makes a handle opened before an unplug stay dead after reenumeration:
  // present is true again, but generation has moved on.
  if (!sim.present || sim.generation != handle->device->generation) return nullptr;
  return &sim;
}

ConfigSpec::Alt ptp() {
  return {0x06, 0x01, 0x01, {0x81, 0x02, 0x83}};
}
ConfigSpec::Alt usbmux() {
  return {0xFF, 0xFE, 0x02, {0x84, 0x03}};
}

// Owns the vectors that the libusb descriptor structs point into. configBlocks keys it by the
// config pointer handed out, so libusb_free_config_descriptor can find it and free it.
struct ConfigBlock {
  libusb_config_descriptor config{};
  std::vector<libusb_interface> interfaces;
  std::vector<std::vector<libusb_interface_descriptor>> alts;
  std::vector<std::vector<std::vector<libusb_endpoint_descriptor>>> endpoints;
};
std::map<const libusb_config_descriptor*, std::unique_ptr<ConfigBlock>> configBlocks;

}  // namespace

TranscriptFile::~TranscriptFile() {
  if (file != nullptr) std::fclose(file);
}

// The replace error handler keeps invalid UTF-8 in strings such as serials from making dump()
// throw. Each line is flushed at once, so a reader sees every event even if the process is killed.
// Only the file's own mutex is taken here, so this runs both inside busMutex and outside it.
void transcript(TranscriptFile& log, const nlohmann::json& event) {
  if (log.file == nullptr) return;
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  std::lock_guard lock(log.mutex);
  std::fwrite(line.data(), 1, line.size(), log.file);
  std::fflush(log.file);
}

void transcript(const SimDevice& device, nlohmann::json event) {
  event["dev"] = device.transcriptName();
  transcript(*device.log, event);
}

// vendor_fe and other devices have only configuration 1. An ios device has 1 to 4, and 5 only
// while qtEnabled, so bNumConfigurations and the valid descriptor indexes change with that flag (4
// configurations before the enable request, 5 after).
std::vector<ConfigSpec> SimDevice::configs() const {
  if (kind == "vendor_fe") return {{1, {{0, {{0xFF, 0xFE, 0x00, {0x81, 0x01}}}}}}};
  if (kind == "other") return {{1, {{0, {{0x03, 0x01, 0x01, {0x81}}}}}}};
  std::vector<ConfigSpec> list = {
      {1, {{0, {ptp()}}}},
      {2, {{0, {ptp()}}, {1, {usbmux()}}}},
      {3, {{0, {ptp()}}, {1, {usbmux()}}, {2, {{0xFF, 0xFD, 0x01, {0x85}}}}}},
      {4, {{0, {ptp()}}, {1, {usbmux()}}, {2, {{0x02, 0x0D, 0x00, {0x87}}}}}},
  };
  if (qtEnabled) {
    // The screen-capture interface: alternate setting 0 with the two bulk endpoints, and a
    // second one without endpoints.
    list.push_back({5,
                    {{0, {ptp()}},
                     {1, {usbmux()}},
                     {2, {{0xFF, 0x2A, 0xFF, {0x86, 0x05}}, {0xFF, 0x2A, 0xFF, {}}}}}});
  }
  return list;
}

// Records the message's byte range in the whole stream. Example: with queuedBytes 200, a 100-byte
// message with splitAt 30 gets range [200,300) and two pieces, [0,30) marked boundaryAfter and
// [30,100). A splitAt of 0 or of at least the size gives a single piece.
void OutputQueue::push(std::shared_ptr<const Bytes> message, std::size_t splitAt) {
  std::size_t size = message->size();
  messages.push_back({queuedBytes, queuedBytes + size, 0, false});
  queuedBytes += size;
  if (splitAt > 0 && splitAt < size) {
    pieces.push_back({message, 0, splitAt, true});
    pieces.push_back({std::move(message), splitAt, size, false});
  } else {
    pieces.push_back({std::move(message), 0, size, false});
  }
}

std::size_t OutputQueue::fill(std::uint8_t* buf, std::size_t capacity) {
  // The pattern moves on by one entry per transfer, even one that ends early at a forced boundary.
  std::size_t limit = std::min<std::size_t>(capacity, chunkPattern[patternIndex]);
  patternIndex = (patternIndex + 1) % chunkPattern.size();
  std::size_t n = 0;
  while (n < limit && !pieces.empty()) {
    Piece& piece = pieces.front();
    std::size_t take = std::min(limit - n, piece.end - piece.offset);
    std::memcpy(buf + n, piece.data->data() + piece.offset, take);
    n += take;
    piece.offset += take;
    if (piece.offset == piece.end) {
      bool boundary = piece.boundaryAfter;
      pieces.pop_front();
      // A forced boundary ends the transfer short of its limit; the rest of the message starts the
      // next one.
      if (boundary) break;
    }
  }
  // Worked example with pattern {4096}: messages of 100 and 5000 bytes queued and an IN capacity
  // of 16384. Transfer 0 takes 100 + 3996 bytes, both messages start in [0,4096) so
  // multiMessageTransfers becomes 1, and message 1 is done after 1 transfer; transfer 1 takes the
  // last 1004 bytes, so message 2 spanned 2 transfers.
  std::uint64_t a = transferredBytes;
  std::uint64_t b = a + n;
  std::uint64_t index = transfers++;
  transferredBytes = b;
  int starts = 0;
  for (Message& m : messages) {
    if (m.start >= a && m.start < b) {
      ++starts;
      m.firstTransfer = index;
      // Counts a message whose first four bytes, its length prefix, straddle the end of this
      // transfer.
      if (m.start + 4 > b) ++splitLengthPrefixes;
    }
  }
  if (starts >= 2) ++multiMessageTransfers;
  // Happens only with a capacity or chunk size of 0, since pumpLocked calls fill only while data
  // is queued.
  if (n == 0) ++zeroLengthTransfers;
  // Drops the messages whose last byte is now sent and records how many transfers each spanned.
  while (!messages.empty() && messages.front().end <= b) {
    maxTransfersPerMessage =
        std::max(maxTransfersPerMessage, index - messages.front().firstTransfer + 1);
    messages.pop_front();
  }
  return n;
}

// Pairs the oldest waiting IN transfers with queued data, one fill per transfer, until either side
// runs out. An IN transfer with nothing to carry stays in inQueue until queueForHost or the next
// submit pumps again.
void pumpLocked(SimDevice& device) {
  while (!device.inQueue.empty() && !device.output.empty()) {
    libusb_transfer* transfer = device.inQueue.front();
    device.inQueue.pop_front();
    std::size_t n = device.output.fill(transfer->buffer, std::size_t(transfer->length));
    completeLocked(transfer, LIBUSB_TRANSFER_COMPLETED, int(n));
  }
}

// Writes a "packing" event only if the session moved any data. The counters start over and the
// chunk pattern is kept, but bytes still queued and not yet sent are dropped with the old queue.
void reportPackingLocked(SimDevice& device) {
  const OutputQueue& out = device.output;
  if (out.transfers > 0) {
    transcript(device, {{"ev", "packing"},
                        {"transfers", out.transfers},
                        {"bytes", out.transferredBytes},
                        {"multi_message_transfers", out.multiMessageTransfers},
                        {"split_length_prefixes", out.splitLengthPrefixes},
                        {"max_transfers_per_message", out.maxTransfersPerMessage},
                        {"zero_length_transfers", out.zeroLengthTransfers}});
  }
  OutputQueue fresh;
  fresh.chunkPattern = out.chunkPattern;
  device.output = std::move(fresh);
}

// A second call does nothing. Bumping generation makes every handle and listed device from before
// stale. Waiting IN transfers and held OUT transfers complete with NO_DEVICE through their
// contexts, claims vanish, and the session is told to stop while busMutex is still held.
void unplugLocked(SimDevice& device, const char* why) {
  if (!device.present) return;
  device.present = false;
  ++device.generation;
  device.claimed.clear();
  for (auto* queue : {&device.inQueue, &device.outQueue}) {
    for (libusb_transfer* transfer : *queue) completeLocked(transfer, LIBUSB_TRANSFER_NO_DEVICE, 0);
    queue->clear();
  }
  reportPackingLocked(device);
  if (device.session) device.session->stop();
  transcript(device, {{"ev", "unplugged"}, {"why", why}});
}

// Data meant for a device that has left the bus is dropped without a word.
void queueForHost(const std::shared_ptr<SimDevice>& device, std::shared_ptr<const Bytes> message,
                  std::size_t splitAt) {
  std::lock_guard lock(busMutex);
  if (!device->present) return;
  device->output.push(std::move(message), splitAt);
  pumpLocked(*device);
}

}  // namespace fakeusb

using namespace fakeusb;

namespace {

// Frees only the libusb_device wrapper; the SimDevice lives on as long as the bus or another
// wrapper shares it.
void unrefDevice(libusb_device* dev) {
  std::lock_guard lock(busMutex);
  if (--dev->refs == 0) std::unique_ptr<libusb_device> owned(dev);
}

// Every request is logged before it is handled, and any request not matched below fails with
// LIBUSB_ERROR_PIPE. The data buffer, its length and the timeout play no part.
int controlRequest(libusb_device_handle* handle, std::uint8_t type, std::uint8_t request,
                   std::uint16_t value, std::uint16_t index) {
  std::lock_guard lock(busMutex);
  SimDevice* sim = liveDevice(handle);
  if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  transcript(*sim, {{"ev", "control"},
                    {"type", type},
                    {"request", request},
                    {"value", value},
                    {"index", index}});
  if (type == 0x40 && request == 0x52 && value == 0 && index == 2) {
    // The device answers by dropping off the bus and coming back with the extra configuration.
    sim->qtEnabled = true;
    unplugLocked(*sim, "enable request");
    // With neverReturns, reappearAt stays unset and no listing brings the device back.
    if (!sim->neverReturns) {
      // The return is checked only by libusb_get_device_list; no timer brings the device back on
      // its own.
      sim->reappearAt = Clock::now() + std::chrono::milliseconds(sim->reenumerateMs);
    }
    return 0;
  }
  // Switches the extra configuration off at once, with no replug; activeConfig is left as it was.
  if (type == 0x40 && request == 0x52 && value == 0 && index == 0) {
    sim->qtEnabled = false;
    return 0;
  }
  // The only request that clearHaltFails governs: it succeeds unless the scenario says it fails.
  if (type == 0x02 && request == 0x01 && value == 0) {
    return sim->clearHaltFails ? LIBUSB_ERROR_PIPE : 0;
  }
  return LIBUSB_ERROR_PIPE;
}

}  // namespace

// Only the libusb entry points and fakeusb.h are exported; everything else stays inside.
#pragma GCC visibility push(default)
extern "C" {

// The scenario is parsed before busMutex is taken, so a bad file leaves the current bus in place
// and returns -1. The replaced bus is freed after the lock is released, since replaced is declared
// before the lock guard; its devices stay alive while contexts, listed devices or sessions still
// hold them.
int fakeusb_use_scenario(const char* path) {
  try {
    std::unique_ptr<Bus> loaded = loadBus(path);
    std::unique_ptr<Bus> replaced;
    std::lock_guard lock(busMutex);
    replaced.reset(std::exchange(currentBusLocked(), loaded.release()));
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fakeusb: bad scenario %s: %s\n", path, e.what());
    return -1;
  }
}

int fakeusb_complete_lost() {
  std::vector<libusb_transfer*> lost;
  {
    std::lock_guard lock(busMutex);
    lost.swap(fakeusb::lostTransfers);
  }
  // Straight from here, since the context whose event loop would have run it may be gone.
  for (libusb_transfer* transfer : lost) {
    transfer->status = LIBUSB_TRANSFER_COMPLETED;
    transfer->actual_length = transfer->length;
    transfer->callback(transfer);
  }
  return static_cast<int>(lost.size());
}

// The first libusb_init loads the scenario if nothing has yet. If loading throws, the context is
// freed, *ctx is left untouched and LIBUSB_ERROR_OTHER is returned.
int LIBUSB_CALL libusb_init(libusb_context** ctx) {
  auto context = std::make_unique<libusb_context>();
  try {
    std::lock_guard lock(busMutex);
    context->log = busLocked().log;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "fakeusb: bad scenario: %s\n", e.what());
    return LIBUSB_ERROR_OTHER;
  }
  *ctx = context.release();
  return 0;
}

// The "exit" event goes to the transcript that the context kept, even if the scenario has been
// replaced since.
void LIBUSB_CALL libusb_exit(libusb_context* ctx) {
  std::unique_ptr<libusb_context> owned(ctx);
  transcript(*owned->log, {{"ev", "exit"}});
}

const char* LIBUSB_CALL libusb_error_name(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO:
      return "LIBUSB_ERROR_IO";
    case LIBUSB_ERROR_INVALID_PARAM:
      return "LIBUSB_ERROR_INVALID_PARAM";
    case LIBUSB_ERROR_ACCESS:
      return "LIBUSB_ERROR_ACCESS";
    case LIBUSB_ERROR_NO_DEVICE:
      return "LIBUSB_ERROR_NO_DEVICE";
    case LIBUSB_ERROR_NOT_FOUND:
      return "LIBUSB_ERROR_NOT_FOUND";
    case LIBUSB_ERROR_BUSY:
      return "LIBUSB_ERROR_BUSY";
    case LIBUSB_ERROR_PIPE:
      return "LIBUSB_ERROR_PIPE";
    case LIBUSB_ERROR_OTHER:
      return "LIBUSB_ERROR_OTHER";
    default:
      // A code missing from the list above is "**UNKNOWN**" if negative; zero and above are taken
      // as success.
      return code >= 0 ? "LIBUSB_SUCCESS / LIBUSB_TRANSFER_COMPLETED" : "**UNKNOWN**";
  }
}

const char* LIBUSB_CALL libusb_strerror(int code) {
  switch (code) {
    case LIBUSB_ERROR_IO:
      return "Input/Output Error";
    case LIBUSB_ERROR_NO_DEVICE:
      return "No such device (it may have been disconnected)";
    case LIBUSB_ERROR_NOT_FOUND:
      return "Entity not found";
    case LIBUSB_ERROR_BUSY:
      return "Resource busy";
    case LIBUSB_ERROR_PIPE:
      return "Pipe error";
    default:
      return "Other error";
  }
}

// The hang is read under busMutex and slept out without it, so transfers and other calls carry on
// meanwhile. Reappearance and vanishing are decided here, once per listing. Example:
// vanish_after_listings 2 shows the device at listings 0 and 1, and the third listing unplugs it
// for good, as reappearAt stays unset.
ssize_t LIBUSB_CALL libusb_get_device_list(libusb_context* ctx, libusb_device*** list) {
  int hangMs = 0;
  {
    std::lock_guard lock(busMutex);
    hangMs = busLocked().listingHangMs;
  }
  // A bus that does not answer: the listing waits, without holding the bus.
  if (hangMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(hangMs));
  std::lock_guard lock(busMutex);
  std::vector<libusb_device*> found;
  for (const auto& sim : busLocked().devices) {
    if (!sim->present && sim->reappearAt && Clock::now() >= *sim->reappearAt) {
      sim->present = true;
      sim->reappearAt.reset();
      transcript(*sim, {{"ev", "reenumerated"}});
    }
    if (sim->present && sim->vanishAfterListings >= 0 &&
        sim->listings++ >= sim->vanishAfterListings) {
      unplugLocked(*sim, "vanished");
    }
    if (!sim->present) continue;
    // Each listing gives fresh wrappers carrying one reference and the device's current
    // generation.
    found.push_back(
        std::make_unique<libusb_device>(libusb_device{sim, ctx, sim->generation, 1}).release());
  }
  // A C array, NULL-terminated, that libusb_free_device_list gives back with free().
  auto* array = static_cast<libusb_device**>(std::calloc(found.size() + 1, sizeof(libusb_device*)));
  // calloc has already zeroed the last slot, which ends the list for libusb_free_device_list.
  std::copy(found.begin(), found.end(), array);
  *list = array;
  return ssize_t(found.size());
}

void LIBUSB_CALL libusb_free_device_list(libusb_device** list, int unref) {
  if (list == nullptr) return;
  // Walks to the NULL terminator, dropping the list's reference on each device; wrappers with an
  // open handle survive.
  if (unref) {
    for (libusb_device** d = list; *d != nullptr; ++d) unrefDevice(*d);
  }
  std::free(list);
}

int LIBUSB_CALL libusb_get_device_descriptor(libusb_device* dev, libusb_device_descriptor* desc) {
  std::lock_guard lock(busMutex);
  const SimDevice& sim = *dev->sim;
  *desc = {};
  desc->bLength = LIBUSB_DT_DEVICE_SIZE;
  desc->bDescriptorType = LIBUSB_DT_DEVICE;
  desc->bcdUSB = 0x0200;
  desc->bMaxPacketSize0 = 64;
  desc->idVendor = sim.vid;
  desc->idProduct = sim.pid;
  desc->iManufacturer = 1;
  desc->iProduct = 2;
  // Index 0 means the device has no serial string; 1, 2 and 3 are the indexes that
  // libusb_get_string_descriptor_ascii answers.
  desc->iSerialNumber = sim.serialIndexZero ? 0 : 3;
  desc->bNumConfigurations = std::uint8_t(sim.configs().size());
  return 0;
}

uint8_t LIBUSB_CALL libusb_get_bus_number(libusb_device* dev) {
  return dev->sim->busNumber;
}
uint8_t LIBUSB_CALL libusb_get_device_address(libusb_device* dev) {
  return dev->sim->address;
}
uint8_t LIBUSB_CALL libusb_get_port_number(libusb_device* dev) {
  return dev->sim->port;
}
int LIBUSB_CALL libusb_get_device_speed(libusb_device*) {
  return LIBUSB_SPEED_HIGH;
}

// index is a position in configs(), not a configuration value: index 4 is value 5 and exists only
// while qtEnabled, otherwise the call returns LIBUSB_ERROR_NOT_FOUND. Each call builds a new
// ConfigBlock, which the caller gives back with libusb_free_config_descriptor.
int LIBUSB_CALL libusb_get_config_descriptor(libusb_device* dev, uint8_t index,
                                             libusb_config_descriptor** config) {
  std::lock_guard lock(busMutex);
  const SimDevice& sim = *dev->sim;
  if (sim.unreadable) return LIBUSB_ERROR_IO;
  std::vector<ConfigSpec> specs = sim.configs();
  if (index >= specs.size()) return LIBUSB_ERROR_NOT_FOUND;
  const ConfigSpec& spec = specs[index];
  auto block = std::make_unique<ConfigBlock>();
  block->alts.resize(spec.interfaces.size());
  block->endpoints.resize(spec.interfaces.size());
  for (std::size_t i = 0; i < spec.interfaces.size(); ++i) {
    const auto& iface = spec.interfaces[i];
    block->endpoints[i].resize(iface.alts.size());
    for (std::size_t a = 0; a < iface.alts.size(); ++a) {
      const auto& alt = iface.alts[a];
      for (std::uint8_t address : alt.endpoints) {
        libusb_endpoint_descriptor ep{};
        ep.bLength = LIBUSB_DT_ENDPOINT_SIZE;
        ep.bDescriptorType = LIBUSB_DT_ENDPOINT;
        ep.bEndpointAddress = address;
        ep.bmAttributes = LIBUSB_TRANSFER_TYPE_BULK;
        ep.wMaxPacketSize = 512;
        block->endpoints[i][a].push_back(ep);
      }
      libusb_interface_descriptor desc{};
      desc.bLength = LIBUSB_DT_INTERFACE_SIZE;
      desc.bDescriptorType = LIBUSB_DT_INTERFACE;
      desc.bInterfaceNumber = iface.number;
      desc.bAlternateSetting = std::uint8_t(a);
      desc.bNumEndpoints = std::uint8_t(alt.endpoints.size());
      desc.bInterfaceClass = alt.cls;
      desc.bInterfaceSubClass = alt.subclass;
      desc.bInterfaceProtocol = alt.protocol;
      block->alts[i].push_back(desc);
    }
    // The pointers are taken only after each vector has stopped growing, so no later reallocation
    // moves the data they point to.
    for (std::size_t a = 0; a < iface.alts.size(); ++a) {
      block->alts[i][a].endpoint = block->endpoints[i][a].data();
    }
  }
  for (std::size_t i = 0; i < spec.interfaces.size(); ++i) {
    block->interfaces.push_back({block->alts[i].data(), int(block->alts[i].size())});
  }
  block->config.bLength = LIBUSB_DT_CONFIG_SIZE;
  block->config.bDescriptorType = LIBUSB_DT_CONFIG;
  block->config.bNumInterfaces = std::uint8_t(spec.interfaces.size());
  block->config.bConfigurationValue = spec.value;
  block->config.interface = block->interfaces.data();
  *config = &block->config;
  // Moving the unique_ptr keeps the block where it is, so the pointer just handed out stays valid
  // until it is freed.
  configBlocks[&block->config] = std::move(block);
  return 0;
}

void LIBUSB_CALL libusb_free_config_descriptor(libusb_config_descriptor* config) {
  std::lock_guard lock(busMutex);
  configBlocks.erase(config);
}

int LIBUSB_CALL libusb_open(libusb_device* dev, libusb_device_handle** handle) {
  {
    std::lock_guard lock(busMutex);
    // A device listed before an unplug is refused, even if it has come back since.
    if (!dev->sim->present || dev->sim->generation != dev->generation) {
      return LIBUSB_ERROR_NO_DEVICE;
    }
  }
  {
    std::lock_guard lock(busMutex);
    // The handle's reference keeps the wrapper alive after libusb_free_device_list(list, 1).
    ++dev->refs;  // the handle's own reference
  }
  *handle =
      std::make_unique<libusb_device_handle>(libusb_device_handle{dev, dev->context}).release();
  return 0;
}

void LIBUSB_CALL libusb_close(libusb_device_handle* handle) {
  std::unique_ptr<libusb_device_handle> owned(handle);
  {
    std::lock_guard lock(busMutex);
    // Clears every claim on the device, not only those made through this handle, and only if the
    // handle is still live.
    if (SimDevice* sim = liveDevice(handle)) sim->claimed.clear();
  }
  unrefDevice(handle->device);
}

int LIBUSB_CALL libusb_get_string_descriptor_ascii(libusb_device_handle* handle, uint8_t index,
                                                   unsigned char* data, int length) {
  std::lock_guard lock(busMutex);
  SimDevice* sim = liveDevice(handle);
  if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  // Index 1 always gives the fixed manufacturer text; indexes 0 and above 3 fail below.
  std::string text = index == 1   ? "Apple Inc."
                     : index == 2 ? sim->product
                     : index == 3 ? sim->serial
                                  : "";
  if (index == 0 || index > 3) return LIBUSB_ERROR_PIPE;
  // Truncates to length - 1 and adds a NUL: a 10-character serial with length 8 copies 7 bytes and
  // returns 7. NULs from serial_nul_padding are copied and counted like any other byte.
  int n = std::min<int>(int(text.size()), length - 1);
  std::memcpy(data, text.data(), std::size_t(n));
  data[n] = 0;
  return n;
}

int LIBUSB_CALL libusb_control_transfer(libusb_device_handle* handle, uint8_t type, uint8_t request,
                                        uint16_t value, uint16_t index, unsigned char*, uint16_t,
                                        unsigned int) {
  // Returns 0 on success rather than a byte count, as no data stage is simulated.
  return controlRequest(handle, type, request, value, index);
}

int LIBUSB_CALL libusb_get_configuration(libusb_device_handle* handle, int* config) {
  std::lock_guard lock(busMutex);
  SimDevice* sim = liveDevice(handle);
  if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  *config = sim->activeConfig;
  return 0;
}

int LIBUSB_CALL libusb_set_configuration(libusb_device_handle* handle, int config) {
  std::lock_guard lock(busMutex);
  SimDevice* sim = liveDevice(handle);
  if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  // A configuration cannot change while any interface is claimed; configuration 5 is accepted only
  // while qtEnabled.
  if (!sim->claimed.empty()) return LIBUSB_ERROR_BUSY;
  bool exists = false;
  for (const auto& spec : sim->configs()) exists = exists || spec.value == config;
  if (!exists) return LIBUSB_ERROR_NOT_FOUND;
  sim->activeConfig = config;
  transcript(*sim, {{"ev", "set_configuration"}, {"value", config}});
  return 0;
}

int LIBUSB_CALL libusb_claim_interface(libusb_device_handle* handle, int number) {
  std::shared_ptr<Session> start;
  {
    std::lock_guard lock(busMutex);
    SimDevice* sim = liveDevice(handle);
    if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    const ConfigSpec* active = nullptr;
    auto specs = sim->configs();
    // If activeConfig matches no configuration (say 4 on a vendor_fe device, which has only 1),
    // active stays null and no interface can be claimed.
    for (const auto& spec : specs) {
      if (spec.value == sim->activeConfig) active = &spec;
    }
    bool exists = false;
    bool quicktime = false;
    for (const auto& iface : active ? active->interfaces : std::vector<ConfigSpec::Iface>{}) {
      if (iface.number != number) continue;
      exists = true;
      // The screen-capture interface is known by the subclass 0x2A of its first alternate setting,
      // as configs() builds it.
      quicktime = iface.alts.front().subclass == 0x2A;
    }
    if (!exists) return LIBUSB_ERROR_NOT_FOUND;
    sim->claimed.insert(number);
    transcript(*sim, {{"ev", "claim"}, {"interface", number}});
    if (quicktime) sim->session = start = std::make_shared<Session>(sim->shared_from_this());
  }
  // The session is made under busMutex but started only after the lock is released, since its own
  // thread takes busMutex to queue data.
  if (start) start->begin();
  return 0;
}

int LIBUSB_CALL libusb_release_interface(libusb_device_handle* handle, int number) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard lock(busMutex);
    SimDevice* sim = liveDevice(handle);
    if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    if (sim->claimed.erase(number) == 0) return LIBUSB_ERROR_NOT_FOUND;
    transcript(*sim, {{"ev", "release"}, {"interface", number}});
    // Releasing any claimed interface ends the session and reports its packing; the session is
    // stopped after busMutex is released.
    session = std::move(sim->session);
    if (session) reportPackingLocked(*sim);
  }
  if (session) session->stop();
  return 0;
}

int LIBUSB_CALL libusb_set_interface_alt_setting(libusb_device_handle* handle, int number,
                                                 int alt) {
  std::lock_guard lock(busMutex);
  SimDevice* sim = liveDevice(handle);
  if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
  if (!sim->claimed.count(number)) return LIBUSB_ERROR_NOT_FOUND;
  // The alternate setting is only logged, not checked against the interface's alternate settings.
  transcript(*sim, {{"ev", "alt_setting"}, {"interface", number}, {"alt", alt}});
  return 0;
}

libusb_transfer* LIBUSB_CALL libusb_alloc_transfer(int isoPackets) {
  // A C object that libusb_free_transfer gives back with free().
  std::size_t size = sizeof(libusb_transfer) +
                     sizeof(libusb_iso_packet_descriptor) * std::size_t(std::max(isoPackets, 0));
  // calloc zeroes every field and leaves room for the iso packet descriptors; a negative count
  // gets none.
  return static_cast<libusb_transfer*>(std::calloc(1, size));
}

void LIBUSB_CALL libusb_free_transfer(libusb_transfer* transfer) {
  std::free(transfer);
}

int LIBUSB_CALL libusb_submit_transfer(libusb_transfer* transfer) {
  std::shared_ptr<Session> session;
  std::shared_ptr<const Bytes> message;
  {
    std::lock_guard lock(busMutex);
    libusb_device_handle* handle = transfer->dev_handle;
    SimDevice* sim = liveDevice(handle);
    if (sim == nullptr) return LIBUSB_ERROR_NO_DEVICE;
    // An IN transfer may be filled at once, but its callback still waits for the event thread.
    if (transfer->endpoint & LIBUSB_ENDPOINT_IN) {
      sim->inQueue.push_back(transfer);
      pumpLocked(*sim);
      return 0;
    }
    // The OUT data is copied, so the session can keep it after the host reuses the transfer
    // buffer.
    message = std::make_shared<const Bytes>(transfer->buffer, transfer->buffer + transfer->length);
    // Only the first OUT transfer of such a device is lost; it stays in flight until
    // fakeusb_complete_lost.
    if (sim->loseFirstOut && !std::exchange(sim->outSeen, true)) {
      nlohmann::json event = Session::describeHostMessage(sim->transcriptName(), *message);
      event["ev"] = "out_lost";
      transcript(*sim, std::move(event));
      fakeusb::lostTransfers.push_back(transfer);
      return 0;
    }
    if (sim->holdOut) {
      // A device that stops taking messages: the transfer stays in flight, as a real one
      // with no time limit does, until the host cancels it.
      nlohmann::json event = Session::describeHostMessage(sim->transcriptName(), *message);
      event["ev"] = "out_held";
      transcript(*sim, std::move(event));
      sim->outQueue.push_back(transfer);
      return 0;
    }
    // The session is taken under the lock, so a concurrent release cannot drop the last reference
    // to it before hostMessage runs.
    session = sim->session;
    if (sim->log->messages) {
      transcript(*sim, Session::describeHostMessage(sim->transcriptName(), *message));
    }
    // The host's OUT transfer completes with its full length before the session has seen the
    // message.
    completeLocked(transfer, LIBUSB_TRANSFER_COMPLETED, transfer->length);
  }
  if (session) session->hostMessage(std::move(message));
  return 0;
}

int LIBUSB_CALL libusb_cancel_transfer(libusb_transfer* transfer) {
  std::lock_guard lock(busMutex);
  SimDevice& sim = *transfer->dev_handle->device->sim;
  auto& lost = fakeusb::lostTransfers;
  // A lost transfer cannot be cancelled: the call reports success but nothing completes.
  if (std::find(lost.begin(), lost.end(), transfer) != lost.end()) {
    // Accepted, and then nothing: the transfer stays in flight.
    transcript(sim, {{"ev", "out_cancel_lost"}});
    return 0;
  }
  for (auto* queue : {&sim.inQueue, &sim.outQueue}) {
    auto it = std::find(queue->begin(), queue->end(), transfer);
    if (it == queue->end()) continue;
    queue->erase(it);
    if (queue == &sim.outQueue) transcript(sim, {{"ev", "out_cancelled"}});
    // The cancel completes through the context queue like every other completion, so its callback
    // runs in the event thread too.
    completeLocked(transfer, LIBUSB_TRANSFER_CANCELLED, 0);
    return 0;
  }
  // A transfer that has already completed, or was never queued, is no longer found.
  return LIBUSB_ERROR_NOT_FOUND;
}

// Waits up to tv for a completion on this context, or for *completed to be set, then takes every
// queued completion at once. The callbacks run after busMutex is released, so they may resubmit or
// cancel transfers. The return value is 0 whether or not anything completed.
int LIBUSB_CALL libusb_handle_events_timeout_completed(libusb_context* ctx, struct timeval* tv,
                                                       int* completed) {
  std::deque<libusb_transfer*> done;
  {
    std::unique_lock lock(busMutex);
    auto limit = std::chrono::seconds(tv->tv_sec) + std::chrono::microseconds(tv->tv_usec);
    ctx->changed.wait_for(lock, limit, [&] {
      return !ctx->completions.empty() || (completed != nullptr && *completed);
    });
    done.swap(ctx->completions);
  }
  for (libusb_transfer* transfer : done) transfer->callback(transfer);
  return 0;
}

}  // extern "C"
#pragma GCC visibility pop
