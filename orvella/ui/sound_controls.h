#pragma once

// SoundControls, the main window's sound row: the "Sound" toggle and the volume slider, and
// Ctrl+Shift+M, which toggles the sound in the main window and in the floating one. It owns
// the player every source with sound plays through. GUI thread only; nothing here blocks
// (the player's own thread opens the sound output), except the destructor (the player's end,
// a few milliseconds, at most 2 s).

#include <QObject>
#include <QPointer>
#include <memory>

#include "orvella/audio/player.h"

class QAction;
class QMainWindow;
class QSlider;
class QWidget;

namespace orvella::capture {
class Source;
}

namespace orvella::ui {

class SoundControls : public QObject {
  Q_OBJECT

 public:
  // Adds the row to `window`'s toolbars (beside the snapshot and recording row) and makes the
  // player.
  explicit SoundControls(QMainWindow* window, audio::PlayerOptions options = {});
  ~SoundControls() override;

  // The source whose sound plays: the toggle is enabled only for a source with sound, and
  // then on unless the user turned it off.
  void set_source(capture::Source* source);
  // Makes the mute shortcut work in another window too (the floating one).
  void add_shortcuts_to(QWidget* window) const;

  QAction* sound_action() const { return _act_sound; }
  QSlider* volume_slider() const { return _volume; }
  audio::Player& player() const { return *_player; }

 signals:
  // The player's reports (no output, output gone, output back), on the GUI thread.
  void status(const QString& text);

 private slots:
  void _sound_toggled(bool on);
  void _volume_changed(int value);

 private:
  QAction* _act_sound = nullptr;
  QSlider* _volume = nullptr;
  std::unique_ptr<audio::Player> _player;
  QPointer<capture::Source> _source;
  // The user's choice, kept while sources without sound come and go.
  bool _wanted = true;
};

}  // namespace orvella::ui
