#pragma once

// Source, the base of every video source (network, USB, macOS probe): its own newest-only
// frame slot and the signals the windows and frame views connect to.

#include <QImage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "orvella/audio/pcm.h"
#include "orvella/capture/frame_slot.h"
#include "orvella/decoder/host.h"

namespace orvella::capture {

// Created on the GUI thread and living there, so `slot`'s notification from a worker reaches
// _deliver as a queued call.
class Source : public QObject {
  Q_OBJECT

 public:
  explicit Source(QObject* parent = nullptr);

  virtual void start() = 0;
  virtual void stop() = 0;

  // A decoder host whose pictures reach this source's frame_ready. Its callbacks run on the
  // host's reader thread: on_frame wraps each picture in an image over the host's shared
  // memory (qimage_from_frame; no copy), puts it into `slot`, then runs `on_picture` (the
  // network source counts pictures there); `on_error` gets the crash text. They hold the slot,
  // not the source, and so must whatever the two callbacks capture: a reader thread that
  // outlives the source (a callback still running when stop() gave up waiting) must touch
  // nothing freed. The images keep their memory themselves, so views may keep them after the
  // source and host are gone. `child_exe` is the executable started as the decoder child: this
  // program itself.
  std::shared_ptr<decoder::DecoderHost> make_decoder(decoder::ErrorCallback on_error = {},
                                                     std::function<void()> on_picture = {},
                                                     std::string child_exe = "/proc/self/exe");

  // The decoder host this source feeds, where a recorder taps the stream as it arrives; null
  // for a source without one.
  virtual std::shared_ptr<decoder::DecoderHost> decoder_host() const { return nullptr; }

  // Whether this source carries the phone's sound (the USB source does).
  virtual bool has_sound() const { return false; }
  // Shows `tap` (none removes it) every block of sound from now on; a source without sound
  // ignores it.
  virtual void set_pcm_tap(std::shared_ptr<audio::PcmTap> tap) { (void)tap; }
  // Plays every block of sound through `player` (none silences it), beside the tap; a source
  // without sound ignores it.
  virtual void set_sound_output(std::shared_ptr<audio::PcmTap> player) { (void)player; }

  // What make_decoder's on_frame does, for sources that get pictures some other way.
  void _on_decoded(std::span<const std::uint8_t> view, int width, int height, int stride);

  // The queued connection type, for a signal a worker emits whose slot must run on the GUI
  // thread even where the connection would otherwise be direct.
  static Qt::ConnectionType _queued() { return Qt::QueuedConnection; }

  // Never null; shared with the decoder callbacks.
  const std::shared_ptr<FrameSlot> slot = std::make_shared<FrameSlot>();

 signals:
  void frame_ready(const QImage& img);  // on the GUI thread
  void status(const QString& text);
  void running_changed(bool running);
  void disconnected();
  void phone_changed(const QString& name);    // empty when no phone is connected
  void orientation_changed(int orientation);  // code 0 to 3

 private slots:
  void _deliver();
};

}  // namespace orvella::capture
