#pragma once

// The one thing a network session needs of the decoder: a sink for access units. Sessions
// depend on this interface alone, so the receiver links no decoder code and its tests feed a
// recording double.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace orvella::decoder {

// A producer is identified by any object's address; identity, not equality, is compared.
using Owner = const void*;

// What a network session feeds, called from its connection thread: several threads may call
// at once, and only the current owner's data goes through. The bytes are only read during the
// call.
class Sink {
 public:
  virtual ~Sink() = default;
  // Prepares for a new stream of pictures of at most width x height (+ 16 pixels of slack) from
  // `owner`, who becomes the only accepted producer. False when no decoder can run, with
  // last_failure() saying why. Throws std::invalid_argument for a null owner or a size outside
  // 1..8192.
  virtual bool configure(Owner owner, int width, int height) = 0;
  // Why the last configure() that returned false failed, for diagnostics; empty when unknown.
  virtual std::string last_failure() const { return {}; }
  // Whether the decoder runs confined, for diagnostics; nullopt while unknown. Never waits.
  virtual std::optional<bool> sandboxed() const { return std::nullopt; }
  // Sends one whole access unit (Annex-B). False when refused or not sent.
  virtual bool submit_au(Owner owner, std::span<const std::uint8_t> au, bool is_idr) = 0;
  // The phone's orientation code (0 to 3) for the units `owner` sends from now on. Called on the
  // producer's thread between the units it separates, so whatever taps the stream sees the turn
  // exactly where it happened. Only the current owner's turns count.
  virtual void set_orientation(Owner /*owner*/, int /*orientation*/) {}
  // `owner` stops being the producer, if it is the current one.
  virtual void release(Owner owner) = 0;
};

}  // namespace orvella::decoder
