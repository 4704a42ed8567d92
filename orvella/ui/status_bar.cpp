#include "orvella/ui/status_bar.h"

#include <QLabel>
#include <QVBoxLayout>

namespace orvella::ui {
namespace {

// Two lines for the message even when it needs one, so that most texts replace each other
// without the device above jumping up and down.
constexpr int MESSAGE_LINES = 2;

QLabel* wrapping_label(QWidget* parent, const QString& name) {
  auto* label = new QLabel(parent);
  label->setObjectName(name);
  label->setTextFormat(Qt::PlainText);
  label->setWordWrap(true);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  return label;
}

}  // namespace

StatusBar::StatusBar(QWidget* parent) : QStatusBar(parent) {
  // Permanent, so that a message does not hide it as Qt hides the other status-bar widgets.
  auto* area = new QWidget(this);
  area->setObjectName(QStringLiteral("status_area"));
  _message = wrapping_label(area, QStringLiteral("status_label"));
  _message->setMinimumHeight(MESSAGE_LINES * _message->fontMetrics().lineSpacing());
  _phone = wrapping_label(area, QStringLiteral("phone_label"));
  auto* layout = new QVBoxLayout(area);
  layout->setContentsMargins(0, 2, 0, 2);
  layout->setSpacing(2);
  layout->addWidget(_message);
  layout->addWidget(_phone);
  addPermanentWidget(area, 1);

  connect(this, &QStatusBar::messageChanged, this,
          [this](const QString& text) { _message->setText(breakable(text)); });
}

QString StatusBar::breakable(const QString& text) {
  QString out;
  out.reserve(text.size() + text.size() / 8);
  for (const QChar c : text) {
    out += c;
    if (c == u'/' || c == u'\\') out += QChar(0x200B);  // zero-width space
  }
  return out;
}

void StatusBar::paintEvent(QPaintEvent*) {}

}  // namespace orvella::ui
