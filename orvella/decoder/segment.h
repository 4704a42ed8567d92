#pragma once

// The shared segment between DecoderHost and its child: PICTURE_SLOTS slots, each big enough
// for one BGRA picture of the configured size plus some slack, rows rounded up for the
// converter's vector code. The child converts a picture into a free slot while the GUI still
// shows the picture of another one, straight from the segment: slot k starts at
// k * slot_bytes_of(segment size).

#include <cstddef>

namespace orvella::decoder {

inline constexpr int BYTES_PER_PX = 4;  // BGRA
// Slack in pixels, each way, between the configured picture size and the largest one accepted.
inline constexpr int PAD = 16;
// Largest picture size, each way, before any configure.
inline constexpr int DEFAULT_LIMIT = 4096;
// One slot for the picture the GUI shows, one for the picture handed to it next, and one the
// child can always convert into, so that decoding never waits for the GUI.
inline constexpr int PICTURE_SLOTS = 3;
// Slots start on this boundary: whole pages everywhere, and Windows' mapping granularity.
inline constexpr std::size_t SLOT_ALIGN = 64 * 1024;

// Row length reserved per picture row for a stream of at most `width` (+ PAD) pixels:
// (width + PAD) * 4 rounded up to 64 bytes.
std::size_t segment_row_bytes(int width);
// Bytes one picture of at most width x height (+ PAD each way) needs.
std::size_t segment_bytes(int width, int height);
// Bytes of a whole segment for pictures of at most width x height: PICTURE_SLOTS slots of
// segment_bytes(width, height) rounded up to SLOT_ALIGN.
std::size_t segment_total_bytes(int width, int height);
// The slot length in a segment of `segment_size` bytes, as both sides work it out.
std::size_t slot_bytes_of(std::size_t segment_size);

}  // namespace orvella::decoder
