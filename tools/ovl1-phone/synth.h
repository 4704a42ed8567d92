#pragma once

// A moving test picture encoded live with libx264 (through libavcodec), one access unit per
// frame: no B-frames and no look-ahead, an IDR with SPS and PPS in front every `gop` frames,
// as a phone's hardware encoder streams it.

#include <memory>

#include "tools/ovl1-phone/annexb.h"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

namespace orvella::phone {

// What the picture shows. Both move in every frame.
enum class Look {
  bands,  // diagonal bands drifting, a bright square crossing the picture
  home,   // a phone's home screen: wallpaper, a widget with a filling bar, app icons, dock
};

struct SynthSettings {
  Look look = Look::bands;
  int width = 390;
  int height = 844;
  int fps = 30;
  int bitrate_kbps = 2000;
  int gop = 60;  // frames between IDRs
};

class Synth {
 public:
  // Throws std::invalid_argument for odd sizes (4:2:0 needs even ones) and std::runtime_error
  // when libx264 is missing or refuses the settings.
  explicit Synth(const SynthSettings& settings);
  ~Synth();
  Synth(const Synth&) = delete;
  Synth& operator=(const Synth&) = delete;

  // Draws and encodes the next picture. The first unit is an IDR that carries the SPS.
  AccessUnit next();

  const SynthSettings& settings() const { return _settings; }

 private:
  void draw(long index);
  void draw_home(long index);

  struct CodecDeleter {
    void operator()(AVCodecContext* c) const;
  };
  struct FrameDeleter {
    void operator()(AVFrame* f) const;
  };
  struct PacketDeleter {
    void operator()(AVPacket* p) const;
  };

  SynthSettings _settings;
  std::unique_ptr<AVCodecContext, CodecDeleter> _codec;
  std::unique_ptr<AVFrame, FrameDeleter> _frame;
  std::unique_ptr<AVPacket, PacketDeleter> _packet;
  long _index = 0;
};

}  // namespace orvella::phone
