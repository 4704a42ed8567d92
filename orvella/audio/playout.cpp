#include "orvella/audio/playout.h"

#include <algorithm>
#include <cmath>

namespace orvella::audio {
namespace {

std::size_t frames_of(Seconds s) {
  return static_cast<std::size_t>(std::llround(std::max(s.count(), 0.0) * SAMPLE_RATE));
}

std::int16_t clamp16(double v) {
  return static_cast<std::int16_t>(std::lround(std::clamp(v, -32768.0, 32767.0)));
}

// Catmull-Rom through four neighbouring samples, `f` of the way from y1 to y2: smooth enough
// that a ratio a thousandth from 1 adds nothing audible, and exact at f = 0, so that the sound
// passes unchanged while the clocks agree.
double cubic(double y0, double y1, double y2, double y3, double f) {
  return y1 + 0.5 * f *
                  (y2 - y0 +
                   f * (2.0 * y0 - 5.0 * y1 + 4.0 * y2 - y3 + f * (3.0 * (y1 - y2) + y3 - y0)));
}

}  // namespace

Playout::Playout(PlayoutOptions options)
    : _options(options),
      _capacity(std::max<std::size_t>(frames_of(options.capacity), 4)),
      _ring(_capacity * CHANNELS) {}

std::size_t Playout::buffered() const {
  std::lock_guard lock(_lock);
  return _size;
}

PlayoutStats Playout::stats() const {
  std::lock_guard lock(_lock);
  PlayoutStats s = _stats;
  s.fill = _fill;
  s.ratio = _ratio;
  return s;
}

void Playout::reset() {
  std::lock_guard lock(_lock);
  _head = 0;
  _size = 0;
  std::fill(std::begin(_hist), std::end(_hist), std::int16_t{0});
  _pos = 0;
  _playing = false;
  _fill = 0;
  _integral = 0;
  _ratio = 1;
}

void Playout::push(std::span<const std::int16_t> pcm) {
  const std::size_t frames = pcm.size() / CHANNELS;
  std::lock_guard lock(_lock);
  _stats.frames_in += frames;
  // Only the newest `_capacity` frames can be kept; the rest is dropped as if it had been
  // queued and cut.
  std::size_t skip = frames > _capacity ? frames - _capacity : 0;
  if (_size + frames - skip > _capacity) _drop(_size + frames - skip - _capacity);
  _stats.dropped_frames += skip;
  std::size_t tail = (_head + _size) % _capacity;
  for (std::size_t f = skip; f < frames; ++f) {
    std::copy_n(pcm.data() + f * CHANNELS, CHANNELS, _ring.data() + tail * CHANNELS);
    tail = tail + 1 == _capacity ? 0 : tail + 1;
  }
  _size += frames - skip;
}

void Playout::_advance(std::size_t frames) {
  frames = std::min(frames, _size);
  if (frames == 0) return;
  const std::size_t last = (_head + frames - 1) % _capacity;
  std::copy_n(_ring.data() + last * CHANNELS, CHANNELS, _hist);
  _head = (_head + frames) % _capacity;
  _size -= frames;
}

void Playout::_drop(std::size_t frames) {
  frames = std::min(frames, _size);
  _advance(frames);
  _stats.dropped_frames += frames;
}

std::int16_t Playout::_at(std::size_t frame, int channel) const {
  if (frame == 0) return _hist[channel];
  return _ring[((_head + frame - 1) % _capacity) * CHANNELS + static_cast<std::size_t>(channel)];
}

void Playout::_control(double total_s, double dt) {
  const double alpha = std::min(1.0, dt / std::max(_options.smoothing.count(), 1e-9));
  _fill += alpha * (total_s - _fill);
  const double error = _fill - _options.target.count();
  const double limit = _options.max_correction;
  _integral += error * dt;
  // The integral holds the clocks' offset; it never needs to reach beyond what may be applied.
  if (_options.ki > 0) _integral = std::clamp(_integral, -limit / _options.ki, limit / _options.ki);
  _ratio = 1.0 + std::clamp(_options.kp * error + _options.ki * _integral, -limit, limit);
}

void Playout::pull(std::span<std::int16_t> out, std::size_t sink_queued) {
  const std::size_t n = out.size() / CHANNELS;
  std::fill(out.begin(), out.end(), std::int16_t{0});
  if (n == 0) return;
  const float gain_target = _gain_target.load(std::memory_order_relaxed);
  const float step = 1.0f / static_cast<float>(std::max<std::size_t>(frames_of(_options.ramp), 1));

  std::size_t produced = 0;
  {
    std::lock_guard lock(_lock);
    const std::size_t target = frames_of(_options.target);
    if (!_playing) {
      if (_size + sink_queued < target) {
        _fill = static_cast<double>(_size + sink_queued) / SAMPLE_RATE;
        return;
      }
      // Start exactly `target` behind the newest sound.
      if (_size + sink_queued > target) _drop(_size + sink_queued - target);
      _playing = true;
      _pos = 0;
      _fill = static_cast<double>(_size + sink_queued) / SAMPLE_RATE;
    } else if (_size + sink_queued > target + frames_of(_options.overflow)) {
      _drop(_size + sink_queued - target);
    }
    _control(static_cast<double>(_size + sink_queued) / SAMPLE_RATE,
             static_cast<double>(n) / SAMPLE_RATE);

    // Position p (in frames past _head) needs frames p-1 .. p+2, that is _at(i) .. _at(i + 3)
    // for i = floor(p).
    _scratch.resize(n * CHANNELS);
    double p = _pos;
    for (; produced < n; ++produced) {
      const auto i = static_cast<std::size_t>(p);
      if (i + 3 > _size) break;
      const double f = p - static_cast<double>(i);
      for (int c = 0; c < CHANNELS; ++c) {
        _scratch[produced * CHANNELS + static_cast<std::size_t>(c)] =
            cubic(_at(i, c), _at(i + 1, c), _at(i + 2, c), _at(i + 3, c), f);
      }
      p += _ratio;
    }
    const auto consumed = static_cast<std::size_t>(p);
    _advance(consumed);
    _pos = p - static_cast<double>(consumed);
    _stats.frames_out += produced;
    if (produced < n) {
      // Ran dry: silence until the queue is back at the target.
      ++_stats.underruns;
      _playing = false;
      _pos = 0;
    }
  }

  for (std::size_t k = 0; k < produced; ++k) {
    _gain += std::clamp(gain_target - _gain, -step, step);
    for (int c = 0; c < CHANNELS; ++c) {
      const std::size_t s = k * CHANNELS + static_cast<std::size_t>(c);
      out[s] = _gain == 0.0f ? std::int16_t{0} : clamp16(_scratch[s] * _gain);
    }
  }
}

}  // namespace orvella::audio
