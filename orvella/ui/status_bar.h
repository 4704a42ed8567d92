#pragma once

// StatusBar, the main window's status bar. Qt's paints its message on one line and cuts it off
// at the window's edge; at the window's 520 pixels most of Orvella's texts ("Listening on port
// 7000 — start the broadcast on a paired iPhone (not paired yet? …") would lose their end. This
// one shows the message in a label that wraps over the whole width, and the phone label under
// it, wrapping too. showMessage, clearMessage and currentMessage work as in Qt, so whoever
// reports through the status bar needs to know nothing of this. GUI thread only.

#include <QStatusBar>
#include <QString>

class QLabel;

namespace orvella::ui {

class StatusBar : public QStatusBar {
  Q_OBJECT

 public:
  explicit StatusBar(QWidget* parent = nullptr);

  // The current message as shown: a long path may wrap at its separators.
  QLabel* message_label() const { return _message; }
  // "No phone connected", "Connected: {name}", "Refused {why}"; the window sets it.
  QLabel* phone_label() const { return _phone; }

  // The message with a break opportunity after every path separator, so that a path longer
  // than the window wraps there instead of running off its edge.
  static QString breakable(const QString& text);

 protected:
  // Paints no message of its own: the label shows it.
  void paintEvent(QPaintEvent* event) override;

 private:
  QLabel* _message;
  QLabel* _phone;
};

}  // namespace orvella::ui
