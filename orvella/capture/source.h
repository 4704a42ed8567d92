#pragma once

// Source, the base of every video source (network, USB, macOS probe): its own newest-only
// frame slot and the signals the windows and frame views connect to.

#include <QImage>
#include <QObject>
#include <QString>
#include <cstdint>
#include <span>

#include "orvella/capture/frame_slot.h"

namespace orvella::capture {

// Created on the GUI thread and living there, so `slot`'s notification from a worker reaches
// _deliver as a queued call.
class Source : public QObject {
  Q_OBJECT

 public:
  explicit Source(QObject* parent = nullptr);

  virtual void start() = 0;
  virtual void stop() = 0;

  // The on_frame callback given to this source's DecoderHost; runs on the host's reader
  // thread and makes the one GUI-side copy of the picture there.
  void _on_decoded(std::span<const std::uint8_t> view, int width, int height, int stride);

  // The queued connection type, for a signal a worker emits whose slot must run on the GUI
  // thread even where the connection would otherwise be direct.
  static Qt::ConnectionType _queued() { return Qt::QueuedConnection; }

  FrameSlot slot;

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
