#pragma once

// CaptureTools, the main window's snapshot and recording controls: the "Snapshot" and "Record"
// toolbar entries (Record with its menu of two kinds, "Phone stream" and "As shown"), their
// shortcuts, and the red dot with the elapsed time in the status bar while recording. It
// reports as status texts, never dialogs. GUI thread only.
//
// What blocks the GUI thread, and for how long:
// - Snapshot: one paint of the device at the picture's resolution and the PNG written (tens of
//   milliseconds);
// - stopping a recording (the button, a source change, the phone leaving, closing the window):
//   up to 3 s for the recorder's thread to write what it holds and finish the file
//   (milliseconds in the usual case);
// - while recording "As shown": one paint of the view per recorded picture.

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <memory>

#include "orvella/record/event.h"

class QAction;
class QLabel;
class QMainWindow;
class QMenu;

namespace orvella::capture {
class Source;
}
namespace orvella::decoder {
class DecoderHost;
}
namespace orvella::record {
class StreamRecorder;
}

namespace orvella::ui {

class FrameView;
class ViewRecorder;

class CaptureTools : public QObject {
  Q_OBJECT

 public:
  enum class Kind { phone_stream, as_shown };

  // Adds a toolbar row with the two entries to `window` and the recording label to its status
  // bar. `shown` gives the view the audience sees now (the main view, or the floating one
  // while it is shown).
  CaptureTools(QMainWindow* window, std::function<FrameView*()> shown);
  // Finishes a running recording.
  ~CaptureTools() override;

  // The source whose stream "Phone stream" records and whose pictures pace "As shown"; a
  // source with sound hands it to either recording. Ends a running recording first (a source
  // change ends the file).
  void set_source(capture::Source* source);
  // Ends a running recording and finishes its file.
  void stop_recording();
  // Makes the shortcuts work in another window too (the floating one).
  void add_shortcuts_to(QWidget* window) const;

  bool recording() const { return _phone || _view_rec; }
  Kind kind() const;

  QAction* snapshot_action() const { return _act_snapshot; }
  QAction* record_action() const { return _act_record; }
  QAction* phone_stream_action() const { return _act_phone; }
  QAction* as_shown_action() const { return _act_shown; }
  ViewRecorder* view_recorder() const { return _view_rec.get(); }

  // Where snapshots and recordings go; the user's Pictures and Videos folders unless set.
  QString pictures_folder;
  QString videos_folder;

 signals:
  void status(const QString& text);

 private slots:
  void _snapshot();
  void _toggle_record(bool on);
  void _tick();

 private:
  struct Relay;
  void _start(Kind kind);
  void _on_event(std::uint64_t run, const record::RecorderEvent& e);
  void _stopped();
  std::function<void(const record::RecorderEvent&)> _event_sink();

  QMainWindow* _window;
  std::function<FrameView*()> _shown;
  QPointer<capture::Source> _source;
  QAction* _act_snapshot = nullptr;
  QAction* _act_record = nullptr;
  QAction* _act_phone = nullptr;
  QAction* _act_shown = nullptr;
  QMenu* _menu = nullptr;
  QLabel* _label = nullptr;
  QTimer _timer;
  QElapsedTimer _elapsed;

  std::shared_ptr<Relay> _relay;
  std::uint64_t _run = 0;  // current recording: +1 at each start and stop
  std::shared_ptr<decoder::DecoderHost> _tapped;
  std::shared_ptr<record::StreamRecorder> _phone;
  std::unique_ptr<ViewRecorder> _view_rec;
  QPointer<capture::Source> _sound_from;  // the source handing its sound to the recording
  QList<QMetaObject::Connection> _source_links;
};

}  // namespace orvella::ui
