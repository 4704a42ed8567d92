/*
 * Builds the snapshot and record toolbar entries and runs one recording at a time, of either the
 * phone's stream or the painted view. _start creates a StreamRecorder tapped into the source's
 * decoder host, or a ViewRecorder that paints the shown view, and hands sound to it when the
 * source has some; stop_recording removes those taps before stopping the recorder. Recorder
 * threads report through a shared Relay that posts each event to the GUI thread, tagged with the
 * run counter, so events from an earlier recording cannot end a newer one. A timer refreshes the
 * elapsed-time label while recording.
 */
#include "orvella/ui/capture_tools.h"

#include <QAction>
#include <QActionGroup>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QMainWindow>
#include <QMenu>
#include <QStandardPaths>
#include <QStatusBar>
#include <QToolBar>
#include <QToolButton>
#include <mutex>

#include "orvella/capture/source.h"
#include "orvella/record/stream_recorder.h"
#include "orvella/ui/device_frame.h"
#include "orvella/ui/frame_view.h"
#include "orvella/ui/snapshot.h"
#include "orvella/ui/view_recorder.h"

namespace orvella::ui {
namespace {

// The rate "As shown" expects; the stream's own pictures pace the captures.
constexpr int SHOWN_FPS = 60;

// Status texts show paths with the platform's separators.
QString native(const std::filesystem::path& p) {
  return QDir::toNativeSeparators(QString::fromStdString(p.string()));
}

// Minutes wrap at 60 and hours appear only from one hour on: 3725000 ms is 3725 s, shown as
// "1:02:05"; 65000 ms gives "01:05".
QString elapsed_text(qint64 ms) {
  const qint64 s = ms / 1000;
  const QString mm_ss =
      QStringLiteral("%1:%2").arg(s / 60 % 60, 2, 10, QChar('0')).arg(s % 60, 2, 10, QChar('0'));
  return s >= 3600 ? QStringLiteral("%1:%2").arg(s / 3600).arg(mm_ss) : mm_ss;
}

}  // namespace

// Carries the recorders' events from their threads to this object on the GUI thread; the
// destructor cuts it, so a thread left running after a stop that gave up waiting reaches
// nothing freed.
struct CaptureTools::Relay {
  // Each event sink holds the Relay through a shared_ptr, so it outlives CaptureTools while a
  // recorder thread still has a sink.
  std::mutex lock;
  CaptureTools* target = nullptr;  // guarded by lock
};

CaptureTools::CaptureTools(QMainWindow* window, std::function<FrameView*()> shown)
    : QObject(window),
      _window(window),
      _shown(std::move(shown)),
      _relay(std::make_shared<Relay>()) {
  // Set before any sink is made, so every event posted from here on reaches this object until the
  // destructor clears it.
  _relay->target = this;
  pictures_folder = QStandardPaths::writableLocation(QStandardPaths::PicturesLocation);
  videos_folder = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);

  // Puts the capture toolbar on its own row below the toolbars already added.
  window->addToolBarBreak();
  QToolBar* bar = window->addToolBar(QStringLiteral("Snapshot and recording"));
  bar->setObjectName(QStringLiteral("capture_toolbar"));
  bar->setMovable(false);

  _act_snapshot = bar->addAction(QStringLiteral("Snapshot"));
  _act_snapshot->setObjectName(QStringLiteral("act_snapshot"));
  _act_snapshot->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+S")));
  _act_snapshot->setToolTip(
      QStringLiteral("Save the device as shown to a PNG in Pictures and copy it to the clipboard "
                     "(Ctrl+Shift+S)"));

  // Made apart from the toolbar so its menu is attached before the toolbar builds its button.
  _act_record = new QAction(QStringLiteral("Record"), this);
  _act_record->setObjectName(QStringLiteral("act_record"));
  _act_record->setCheckable(true);
  _act_record->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+R")));
  _act_record->setToolTip(QStringLiteral(
      "Record a video into Videos (Ctrl+Shift+R); the arrow chooses the phone's own stream "
      "or the device as shown"));
  _menu = new QMenu(window);
  // The group is exclusive, so exactly one kind stays checked and kind() needs to read only
  // _act_shown.
  auto* kinds = new QActionGroup(_menu);
  _act_phone = _menu->addAction(QStringLiteral("Phone stream"));
  _act_phone->setObjectName(QStringLiteral("act_phone_stream"));
  _act_phone->setToolTip(
      QStringLiteral("The phone's video exactly as it arrives, without re-encoding"));
  _act_shown = _menu->addAction(QStringLiteral("As shown"));
  _act_shown->setObjectName(QStringLiteral("act_as_shown"));
  _act_shown->setToolTip(
      QStringLiteral("What the audience sees: device frame, background, pointer and ripples"));
  for (QAction* a : {_act_phone, _act_shown}) {
    a->setCheckable(true);
    kinds->addAction(a);
  }
  _act_phone->setChecked(true);
  _act_record->setMenu(_menu);
  bar->addAction(_act_record);
  // Splits the button: its face toggles recording, its arrow opens the kind menu.
  if (auto* button = qobject_cast<QToolButton*>(bar->widgetForAction(_act_record))) {
    button->setPopupMode(QToolButton::MenuButtonPopup);
  }

  _label = new QLabel(window);
  _label->setObjectName(QStringLiteral("record_label"));
  _label->setTextFormat(Qt::RichText);
  _label->setVisible(false);
  window->statusBar()->insertPermanentWidget(0, _label);
  // 250 ms refreshes the elapsed time four times a second.
  _timer.setInterval(250);

  connect(_act_snapshot, &QAction::triggered, this, &CaptureTools::_snapshot);
  // triggered passes the new check state, which _toggle_record reads as start or stop.
  connect(_act_record, &QAction::triggered, this, &CaptureTools::_toggle_record);
  connect(&_timer, &QTimer::timeout, this, &CaptureTools::_tick);
}

// Stops first, so recorders finish while this object is whole; then clears the target under the
// lock, so a sink firing later drops its event instead of posting to a freed object.
CaptureTools::~CaptureTools() {
  stop_recording();
  std::lock_guard g(_relay->lock);
  _relay->target = nullptr;
}

CaptureTools::Kind CaptureTools::kind() const {
  return _act_shown->isChecked() ? Kind::as_shown : Kind::phone_stream;
}

void CaptureTools::add_shortcuts_to(QWidget* window) const {
  window->addAction(_act_snapshot);
  window->addAction(_act_record);
}

void CaptureTools::set_source(capture::Source* source) {
  stop_recording();
  // Cutting the old source's links keeps its later disconnected signal from stopping a recording
  // of the new source.
  for (const auto& c : _source_links) disconnect(c);
  _source_links.clear();
  _source = source;
  if (source == nullptr) return;
  // The phone left or the source stopped: the phone's stream has ended, and so has its file.
  _source_links << connect(source, &capture::Source::disconnected, this, [this] {
    // Only a phone-stream recording ends here; an "As shown" recording keeps painting the view.
    if (_phone) stop_recording();
  });
}

void CaptureTools::_snapshot() {
  FrameView* view = _shown();
  // With no view shown, the snapshot is skipped without a status text.
  if (view == nullptr) return;
  emit status(take_snapshot(*view, pictures_folder));
}

void CaptureTools::_toggle_record(bool on) {
  if (on) {
    _start(kind());
  } else {
    stop_recording();
  }
}

// The returned function runs on a recorder's thread. It captures the relay and the current run
// number, holds the lock so the target cannot be cleared mid-post, and queues _on_event on the GUI
// thread with its own copy of the event.
std::function<void(const record::RecorderEvent&)> CaptureTools::_event_sink() {
  return [relay = _relay, run = _run](const record::RecorderEvent& e) {
    std::lock_guard g(relay->lock);
    if (relay->target == nullptr) return;
    CaptureTools* target = relay->target;
    QMetaObject::invokeMethod(
        target, [target, run, e] { target->_on_event(run, e); }, Qt::QueuedConnection);
  };
}

void CaptureTools::_start(Kind kind) {
  stop_recording();
  // Incremented after the previous recording has stopped and before any sink is made, so the new
  // sinks carry a run number no earlier event has.
  ++_run;
  QDir().mkpath(videos_folder);
  const QString stem = QStringLiteral("Orvella %1")
                           .arg(QDateTime::currentDateTime().toString("yyyy-MM-dd HH.mm.ss"));
  if (kind == Kind::phone_stream) {
    std::shared_ptr<decoder::DecoderHost> host = _source ? _source->decoder_host() : nullptr;
    if (!host) {
      // The click already checked the button; unchecking it shows that nothing is recording.
      _act_record->setChecked(false);
      emit status(QStringLiteral("This source has no phone stream to record."));
      return;
    }
    record::StreamRecorderOptions o;
    o.folder = videos_folder.toStdString();
    o.stem = stem.toStdString();
    o.rotation = [](int w, int h, int orientation) {
      return display_rotation(w, h, orientation).rotation;
    };
    o.on_event = _event_sink();
    o.sound = _source->has_sound();
    // The host tells the recorder the orientation, now and at each turn, on the thread that
    // feeds it the units, so a file ends exactly at a turn.
    _phone = std::make_shared<record::StreamRecorder>(std::move(o), 0);
    // Kept so the tap can be removed from this host even after the source changes.
    _tapped = host;
    host->set_tap(_phone);
    if (_source->has_sound()) {
      // Remembers which source got the sound tap, so stop_recording can take it back from that
      // source.
      _sound_from = _source;
      _source->set_pcm_tap(_phone->pcm_tap());
    }
    emit status(
        QStringLiteral("Recording the phone stream; the file starts at the next key "
                       "frame."));
  } else {
    const std::filesystem::path path =
        std::filesystem::path(videos_folder.toStdString()) / (stem + " as shown.mp4").toStdString();
    const bool sound = _source && _source->has_sound();
    _view_rec =
        std::make_unique<ViewRecorder>(_shown, path, SHOWN_FPS, _event_sink(), nullptr, sound);
    if (sound) {
      _sound_from = _source;
      _source->set_pcm_tap(_view_rec->pcm_tap());
    }
    emit status(QStringLiteral("Recording the device as shown to %1").arg(native(path)));
  }
  _act_record->setChecked(true);
  _elapsed.start();
  // Ticks once before the label shows, so it never shows the previous recording's time.
  _tick();
  _label->setVisible(true);
  _timer.start();
}

// Returns at once when idle, so the destructor, set_source, _start and the event handlers may call
// it freely. Taps are removed first so no more units or sound arrive; each recorder is moved out
// before stop(), so recording() is already false while stop() waits for the file to finish.
void CaptureTools::stop_recording() {
  if (!recording()) return;
  if (_sound_from) _sound_from->set_pcm_tap(nullptr);
  _sound_from = nullptr;
  if (_phone) {
    if (_tapped) _tapped->set_tap(nullptr);
    _tapped.reset();
    std::shared_ptr<record::StreamRecorder> phone = std::move(_phone);
    phone->stop();
  }
  if (_view_rec) {
    std::unique_ptr<ViewRecorder> rec = std::move(_view_rec);
    rec->stop();
  }
  _stopped();
}

// setChecked does not emit triggered, so unchecking here never calls _toggle_record again.
void CaptureTools::_stopped() {
  _timer.stop();
  _label->setVisible(false);
  _act_record->setChecked(false);
}

void CaptureTools::_tick() {
  _label->setText(QStringLiteral("<span style=\"color:#e5322d;\">&#9679;</span> %1")
                      .arg(elapsed_text(_elapsed.elapsed())));
}

// run is the number the sink captured. file_started is shown only for the current, running
// recording; file_finished is always reported, even from an earlier run; failed stops only the
// current recording but always reports the error.
void CaptureTools::_on_event(std::uint64_t run, const record::RecorderEvent& e) {
  using K = record::RecorderEvent::Kind;
  switch (e.kind) {
    case K::file_started:
      if (run == _run && recording())
        emit status(QStringLiteral("Recording to %1").arg(native(e.path)));
      break;
    case K::file_finished:
      emit status(QStringLiteral("Recording saved: %1").arg(native(e.path)));
      break;
    case K::failed:
      if (run == _run) stop_recording();
      emit status(QStringLiteral("Recording stopped: cannot write %1 (%2).")
                      .arg(native(e.path), QString::fromStdString(e.error)));
      break;
  }
}

}  // namespace orvella::ui
