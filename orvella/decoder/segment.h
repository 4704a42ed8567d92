#pragma once

// How large the shared segment between DecoderHost and its child is: one BGRA picture of the
// configured size plus some slack, rows rounded up for the converter's vector code.

#include <cstddef>

namespace orvella::decoder {

inline constexpr int BYTES_PER_PX = 4;  // BGRA
// Slack in pixels, each way, between the configured picture size and the largest one accepted.
inline constexpr int PAD = 16;
// Largest picture size, each way, before any configure.
inline constexpr int DEFAULT_LIMIT = 4096;

// Row length reserved per picture row for a stream of at most `width` (+ PAD) pixels:
// (width + PAD) * 4 rounded up to 64 bytes.
std::size_t segment_row_bytes(int width);
// Bytes a segment needs for pictures of at most width x height (+ PAD each way).
std::size_t segment_bytes(int width, int height);

}  // namespace orvella::decoder
