#include "orvella/ui/sound_controls.h"

#include <QAction>
#include <QMainWindow>
#include <QSignalBlocker>
#include <QSlider>
#include <QToolBar>

#include "orvella/capture/network.h"
#include "orvella/capture/source.h"

namespace orvella::ui {
namespace {

const QString PLAYS = QStringLiteral("Play the phone's sound (Ctrl+Shift+M turns it off and on)");
const QString NETWORK_SILENT = QStringLiteral("The network stream has no sound");
const QString SOURCE_SILENT = QStringLiteral("This source has no sound");

// The slider's position as a gain: the cube, as desktop volume controls do, so that equal
// steps sound like equal steps (half way is -18 dB).
float gain_of(int value) {
  const float v = static_cast<float>(value) / 100.0f;
  return v * v * v;
}

}  // namespace

SoundControls::SoundControls(QMainWindow* window, audio::PlayerOptions options)
    : QObject(window), _player(std::make_unique<audio::Player>(std::move(options))) {
  // No break before it: it shares the snapshot and recording row.
  QToolBar* bar = window->addToolBar(QStringLiteral("Sound"));
  bar->setObjectName(QStringLiteral("sound_toolbar"));
  bar->setMovable(false);

  _act_sound = bar->addAction(QStringLiteral("Sound"));
  _act_sound->setObjectName(QStringLiteral("act_sound"));
  _act_sound->setCheckable(true);
  _act_sound->setShortcut(QKeySequence(QStringLiteral("Ctrl+Shift+M")));

  _volume = new QSlider(Qt::Horizontal, bar);
  _volume->setObjectName(QStringLiteral("volume_slider"));
  _volume->setRange(0, 100);
  _volume->setValue(100);
  _volume->setFixedWidth(100);
  _volume->setToolTip(QStringLiteral("Volume of the phone's sound"));
  bar->addWidget(_volume);

  set_source(nullptr);
  connect(_act_sound, &QAction::toggled, this, &SoundControls::_sound_toggled);
  connect(_volume, &QSlider::valueChanged, this, &SoundControls::_volume_changed);
  // Emitted on the player's thread; queued to this one.
  connect(_player.get(), &audio::Player::status, this, &SoundControls::status,
          Qt::QueuedConnection);
}

SoundControls::~SoundControls() {
  if (_source) _source->set_sound_output(nullptr);
}

void SoundControls::set_source(capture::Source* source) {
  if (_source && _source != source) _source->set_sound_output(nullptr);
  _source = source;
  const bool sound = source != nullptr && source->has_sound();
  {
    // Not the user's choice: the toggle shows what plays, and _wanted stays.
    const QSignalBlocker quiet(_act_sound);
    _act_sound->setEnabled(sound);
    _act_sound->setChecked(sound && _wanted);
  }
  _volume->setEnabled(sound);
  if (sound) {
    _act_sound->setToolTip(PLAYS);
  } else {
    _act_sound->setToolTip(
        qobject_cast<capture::NetworkCapture*>(source) != nullptr ? NETWORK_SILENT : SOURCE_SILENT);
  }
  _player->set_muted(!(sound && _wanted));
  if (sound) source->set_sound_output(_player->input());
}

void SoundControls::add_shortcuts_to(QWidget* window) const {
  window->addAction(_act_sound);
}

void SoundControls::_sound_toggled(bool on) {
  _wanted = on;
  _player->set_muted(!on);
}

void SoundControls::_volume_changed(int value) {
  _player->set_volume(gain_of(value));
}

}  // namespace orvella::ui
