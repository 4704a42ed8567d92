#pragma once

// The simulated USB bus behind the stand-in libusb: devices from a scenario file (path in
// FAKEUSB_SCENARIO), their descriptors and configuration state, the transfers in flight, and
// a transcript of everything the host does (JSON lines, path from the scenario). A scenario's
// "listing_hang_ms" makes every device listing wait that long first, like a bus that hangs.
//
// One lock, busMutex, guards the whole bus: device state, transfer queues and contexts. The
// protocol side of a device (session.cpp) runs on a thread of its own and takes busMutex only
// to queue data for the host.
//
// Sound: fields of a device's "session" object (the device's side is session.h):
//   "clock_ppm": N   the device's clock (its video and its 48 kHz) runs N millionths fast
//                    against the host's monotonic clock (default 0); with "fps" the pictures
//                    then come N ppm too often, and the sound always does.
//   "audio": {...}   real sound, paced by the device's clock, instead of the silent EATs that
//                    otherwise follow every "audio_every"-th FEED. Audio only: leave out
//                    "h264". Its fields, all optional:
//     "tone_hz" 1000, "tone_dbfs" -6     a sine on both channels;
//     "beep_every" 60                    the 60th, 120th, ... picture (index 59, 119, ...) is
//                                        marked: it is white all over (whitePicture in
//                                        h264.h, its own parameter sets in its format
//                                        description; the stream restarts from the clip's
//                                        first picture after it), and a beep replaces the
//                                        tone from the first sample at or after its
//                                        presentation time (0: no beeps, no marks);
//     "beep_hz" 3000, "beep_ms" 50;
//     "frames_per_buffer" 480            frames in one EAT;
//     "format" "s16"                     the samples: "u8", "s16", "s24", "s32", "f32", "f64";
//     "channels" 2, "big_endian" false, "non_interleaved" false;
//     "afmt" "lpcm"                      "unplayable": the AFMT request and the first EAT's
//                                        format description say 'aac '; "none": neither an
//                                        AFMT request nor a format description is sent;
//     "bad_buffers" none, "bad_every" 10 "wrong_size": every 10th EAT holds one byte less
//                                        than its frames; "absurd_count": its sample count
//                                        says 0xFFFFFFFF.
//   Pictures present at k / fps seconds of the device's clock (k / 60 without "fps"); an EAT
//   of the samples from n on presents at n / 48000 and is sent once its last sample is
//   captured. The transcript gets a "beep" event for each beep (the marked "picture" index
//   and its first "sample"), "marked": true on the marked pictures' "feed" events, and
//   "audio_frames" (frames in well-formed EATs) and "audio_bad_buffers" in "session_end".
//
// A process normally sees one scenario (usbcap under test); a test that uses the stand-in in
// its own process loads one per test with fakeusb_use_scenario (fakeusb.h). Devices of an
// earlier scenario keep writing to their own transcript, never to the next test's.

#include <libusb-1.0/libusb.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "wire.h"

namespace fakeusb {

using Clock = std::chrono::steady_clock;

extern std::mutex busMutex;

// The transcript file of one scenario, shared by its devices.
struct TranscriptFile {
  std::FILE* file = nullptr;  // none when the scenario names no transcript
  bool messages = true;       // whether every host message is written
  std::mutex mutex;           // the file; taken inside busMutex, never around it
  ~TranscriptFile();
};

// Bytes the device has queued for its bulk IN endpoint, cut into transfers by the sizes of
// chunkPattern (cycled) and by forced boundaries, never by message boundaries.
struct OutputQueue {
  struct Piece {
    std::shared_ptr<const Bytes> data;
    std::size_t offset = 0;
    std::size_t end = 0;
    bool boundaryAfter = false;  // a transfer ends where this piece ends
  };
  struct Message {
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::uint64_t firstTransfer = 0;
    bool counted = false;
  };
  std::deque<Piece> pieces;
  std::deque<Message> messages;   // messages not yet fully transferred
  std::uint64_t queuedBytes = 0;  // stream position after the last queued byte
  std::uint64_t transferredBytes = 0;
  std::uint64_t transfers = 0;
  std::vector<int> chunkPattern{4096};
  std::size_t patternIndex = 0;
  // What the tests look for: the packing really ignored message boundaries.
  std::uint64_t multiMessageTransfers = 0;
  std::uint64_t splitLengthPrefixes = 0;
  std::uint64_t maxTransfersPerMessage = 0;
  std::uint64_t zeroLengthTransfers = 0;

  bool empty() const { return pieces.empty(); }
  // splitAt: force a transfer boundary that many bytes into the message (0: none).
  void push(std::shared_ptr<const Bytes> message, std::size_t splitAt = 0);
  // Copies the next transfer's bytes into buf; returns the count.
  std::size_t fill(std::uint8_t* buf, std::size_t capacity);
};

class Session;
struct SimDevice;

// Writes one event to a transcript; the second form adds the device's name as "dev" and
// writes to the device's transcript.
void transcript(TranscriptFile& log, const nlohmann::json& event);
void transcript(const SimDevice& device, nlohmann::json event);

struct ConfigSpec {
  struct Alt {
    std::uint8_t cls, subclass, protocol;
    std::vector<std::uint8_t> endpoints;  // addresses, all bulk
  };
  struct Iface {
    std::uint8_t number;
    std::vector<Alt> alts;
  };
  std::uint8_t value;
  std::vector<Iface> interfaces;
};

struct SimDevice : std::enable_shared_from_this<SimDevice> {
  // From the scenario.
  std::shared_ptr<TranscriptFile> log;
  std::string serial;
  std::string product;
  std::uint16_t vid = 0x05ac;
  std::uint16_t pid = 0x12a8;
  std::uint8_t busNumber = 1;
  std::uint8_t address = 1;
  std::uint8_t port = 1;
  std::string kind = "ios";  // ios, vendor_fe (a non-Apple 0xFE device), other
  bool unreadable = false;   // configuration descriptors cannot be read
  bool serialIndexZero = false;
  int reenumerateMs = 300;
  bool neverReturns = false;
  bool clearHaltFails = false;
  int vanishAfterListings = -1;  // leaves the bus for good after that many bus listings
  bool holdOut = false;          // takes no bulk OUT transfer: each waits until cancelled
  nlohmann::json sessionConfig;

  // Guarded by busMutex.
  bool present = true;
  int listings = 0;
  std::uint64_t generation = 1;  // bumped by every disconnect; older handles are stale
  std::optional<Clock::time_point> reappearAt;
  bool qtEnabled = false;
  int activeConfig = 4;
  std::set<int> claimed;
  std::deque<libusb_transfer*> inQueue;   // submitted IN transfers, oldest first
  std::deque<libusb_transfer*> outQueue;  // OUT transfers held by holdOut
  OutputQueue output;
  std::shared_ptr<Session> session;

  std::vector<ConfigSpec> configs() const;
  std::string transcriptName() const { return serial.substr(0, serial.find('\0')); }
};

// Completes IN transfers with queued data; busMutex held.
void pumpLocked(SimDevice& device);
// Writes the packing figures of the session that ends and starts a fresh queue.
void reportPackingLocked(SimDevice& device);
// The device drops off the bus; pending transfers fail with NO_DEVICE. busMutex held.
void unplugLocked(SimDevice& device, const char* why);
// Queues device data and pumps; takes busMutex.
void queueForHost(const std::shared_ptr<SimDevice>& device, std::shared_ptr<const Bytes> message,
                  std::size_t splitAt = 0);

}  // namespace fakeusb
