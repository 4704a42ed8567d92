#pragma once

// Player plays the phone's sound through the system's default sound output (Qt Multimedia's
// QAudioSink) on a thread of its own, "audio-player", through a Playout that keeps the sound a
// steady, short time behind its arrival whatever the two clocks do.
//
// It opens the sound output when sound arrives and closes it after a pause, so a stopped or
// silent source holds no device. No output, or an output that goes away while playing, is
// reported as a status text and tried again every second: the pictures never wait for sound,
// and a device that comes back is used again. (Qt's PulseAudio backend connects to the sound
// server once per process: a server that was not running when the first sound played, or
// that restarted, is not found again until the program restarts. Outputs that come and go on
// a running server are.)
//
// Made, configured and destroyed on one thread (the GUI thread); on_pcm from any one thread.

#include <QObject>
#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "orvella/audio/pcm.h"
#include "orvella/audio/playout.h"
#include "orvella/base/clock.h"

namespace orvella::audio {

// The player's status texts.
inline constexpr const char* NO_OUTPUT_TEXT =
    "No sound output: the phone's sound is not played. The picture goes on.";
inline constexpr const char* OUTPUT_GONE_TEXT =
    "The sound output went away: the picture goes on, and the sound returns with an output.";
// Followed by the output's name and a full stop.
inline constexpr const char* OUTPUT_BACK_TEXT = "The phone's sound plays on ";

struct PlayerOptions {
  PlayoutOptions playout;
  // What the sound output is asked to hold; part of playout.target. Small, so that most of
  // the queue is ours, where drift compensation sees it.
  Seconds sink_buffer{0.02};
  // How often the playback thread tops the sound output up.
  Seconds tick{0.005};
  // Between attempts to open an output while none can be opened.
  Seconds retry{1.0};
  // No sound for this long closes the output.
  Seconds idle{2.0};
  // An output that takes nothing for this long while full is gone (PulseAudio's sink was
  // removed under the stream, which Qt does not report as an error).
  Seconds stall{1.0};
};

class Player : public QObject {
  Q_OBJECT

 public:
  explicit Player(PlayerOptions options = {}, QObject* parent = nullptr);
  // Ends the playback thread: waits for it up to 2 s (it closes the sound output, a few
  // milliseconds normally).
  ~Player() override;

  // Where a source hands its sound: each block is queued for playing, on any one thread,
  // without blocking beyond a short copy. It holds only the queue, never the Player, so a
  // source's thread that keeps it longer never ends the Player on the wrong thread.
  std::shared_ptr<PcmTap> input() const { return _input; }

  // Linear gain, 0 to 1, and mute; both take effect within a few milliseconds, without a
  // click.
  void set_volume(float volume);
  void set_muted(bool muted);
  float volume() const { return _volume; }
  bool muted() const { return _muted; }

  // The playout's figures: fill (seconds queued ahead of the loudspeaker), ratio, underruns.
  PlayoutStats stats() const;
  // The output playing now; empty while none is open.
  QString device() const;

 signals:
  // A change the user should know of: no output, output gone, output back. Emitted on the
  // playback thread.
  void status(const QString& text);

 private:
  struct Shared;
  class Engine;
  class Input;

  void _apply_gain();

  const std::shared_ptr<Shared> _shared;
  const std::shared_ptr<PcmTap> _input;
  // Both deleted once the thread has ended; left (and leaked) if it will not end.
  QThread* _thread;
  Engine* _engine;
  float _volume = 1.0f;
  bool _muted = false;
};

}  // namespace orvella::audio
