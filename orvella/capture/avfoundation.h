#pragma once

// AVFoundationCapture, the USB choice on macOS: it asks AVFoundation, through FFmpeg's
// "avfoundation" input, for a video device that could be a connected iPhone's screen. Current
// macOS versions offer none, so the probe usually ends in USB_UNAVAILABLE_MAC; when a device is
// offered, a capture thread decodes it inside the GUI process (there is no decoder host here).
// Every run of the capture thread has its own stop flag, FFmpeg interrupt callback and run id
// (ProbeRun, avf_probe.h), so a thread stuck in FFmpeg past its stop never feeds a later run.

#ifdef __APPLE__

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

#include "orvella/capture/avf_probe.h"
#include "orvella/capture/device_source.h"

namespace orvella::capture {

// Lives on the GUI thread; start, stop and list_devices are called there.
class AVFoundationCapture : public DeviceSource {
  Q_OBJECT

 public:
  // `device`: the index to open (as list_devices gives it); empty for the first one offered.
  explicit AVFoundationCapture(QString device = {}, QObject* parent = nullptr);
  // Stops like stop(), without emitting: waits up to 3 s for the capture thread.
  ~AVFoundationCapture() override;

  // Blocks the calling thread while FFmpeg asks AVFoundation for its devices (well under a
  // second normally; AVFoundation sets no limit).
  std::vector<Device> list_devices() override { return list_avf_devices(); }
  static std::vector<Device> list_avf_devices();

  // Lists the devices afresh (blocks as list_devices does) and starts the capture thread on the
  // chosen one, or the first one offered; with none, shows USB_UNAVAILABLE_MAC and stays
  // stopped.
  void start() override;
  // Asks the capture thread to stop and waits up to 3 s for it; a thread stuck in FFmpeg longer
  // is left to end on its own and delivers nothing more. Clears the picture and emits
  // disconnected and running_changed(false).
  void stop() override;

 signals:
  // A failure text of run `run_id`, from the capture thread.
  void _report(quint64 run_id, const QString& text, QPrivateSignal);

 private slots:
  void _on_report(quint64 run_id, const QString& text);

 private:
  struct Relay;
  struct Worker;

  // Ends the current run, waiting up to 3 s for its thread; emits nothing.
  void _stop_run();

  const std::shared_ptr<Relay> _relay;
  std::shared_ptr<ProbeRun> _run;   // the current run, none when stopped
  std::unique_ptr<Worker> _worker;  // its thread
  std::uint64_t _run_id = 0;        // +1 at each start and each stop
};

}  // namespace orvella::capture

#endif  // __APPLE__
