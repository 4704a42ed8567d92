/*
 * Builds the pairing dialog, which shows a QR code, the pairing link as text and a "Forget paired
 * phones…" action, and draws the QR code itself through libqrencode. The constructor builds the
 * widgets and wires the address list to _refresh. It then calls _load_interfaces, which fills the
 * list once and ends in one _refresh. _refresh reads the identity and port from the shared
 * `_target` on every call, so the QR and the link always come from the target's current identity.
 * _forget replaces that identity on the target and then calls _refresh to draw the new code.
 */
#include "orvella/ui/pair_dialog.h"

#include <qrencode.h>

#include <QApplication>
#include <QClipboard>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>
#include <memory>
#include <vector>

#include "orvella/pairing/identity.h"

namespace orvella::ui {

namespace {

constexpr int QUIET_ZONE = 4;  // modules of white around the code, as scanners expect
// A floor for the module size. Past about 300 / 2 = 150 modules across, the image is wider than
// the requested `px` instead of its modules shrinking below two pixels.
constexpr int MIN_MODULE_PX = 2;
// A square label a little larger than qr_pixmap's default 300-pixel budget, so the dialog keeps
// room for the code even while it shows the no-network text.
constexpr int QR_LABEL_MIN = 320;
constexpr int MIN_WIDTH = 460;

using QrCodePtr = std::unique_ptr<QRcode, decltype(&QRcode_free)>;

// Shown in the QR label in place of the code when the address list is empty.
QString no_network_text() {
  return QStringLiteral(
      "No Wi-Fi or Ethernet network found.\n(VPN and virtual adapters are ignored.)\nConnect "
      "this PC to the same network as the iPhone.");
}

}  // namespace

// Worked example: with 33 modules, n = 33 + 8 = 41, scale = max(2, 300 / 41) = 7, and the image is
// 287 pixels square. Integer division keeps it at or under `px` until the minimum scale takes
// over.
QPixmap qr_pixmap(const QString& text, int px) {
  const QByteArray utf8 = text.toUtf8();
  // Version 0 asks for the smallest version that holds the text; the 8-bit hint with case
  // sensitivity lets the encoder pick numeric, alphanumeric or 8-bit segments by itself.
  QrCodePtr code(QRcode_encodeString(utf8.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
  // Encoding failed, for example because the text is too long for any version, so this returns a
  // null pixmap.
  if (!code) return {};
  const int modules = code->width;
  const int n = modules + 2 * QUIET_ZONE;
  // Whole pixels per module and no smoothing: every module edge stays sharp on a projector.
  const int scale = std::max(MIN_MODULE_PX, px / n);
  QImage img(n * scale, n * scale, QImage::Format_RGB32);
  img.fill(Qt::white);
  {
    QPainter painter(&img);
    // Only the code's own modules are visited; the quiet zone stays white from the fill.
    for (int y = 0; y < modules; ++y) {
      for (int x = 0; x < modules; ++x) {
        // Bit 0 of each byte is the module's colour; the other bits describe its role.
        if ((code->data[y * modules + x] & 1) == 0) continue;
        painter.fillRect((x + QUIET_ZONE) * scale, (y + QUIET_ZONE) * scale, scale, scale,
                         Qt::black);
      }
    }
  }
  return QPixmap::fromImage(img);
}

PairDialog::PairDialog(pairing::PairingTarget& target, QWidget* parent, LocalNetwork network)
    : QDialog(parent), _target(target) {
  setWindowTitle(QStringLiteral("Pair iPhone"));
  setMinimumWidth(MIN_WIDTH);

  auto* intro = new QLabel(
      QStringLiteral("On the iPhone, open <b>Orvella</b>, tap <b>Pair with PC</b> and scan this "
                     "code. Pairing is needed once per phone."));
  intro->setTextFormat(Qt::RichText);
  intro->setWordWrap(true);

  _qr = new QLabel;
  _qr->setObjectName(QStringLiteral("qr"));
  _qr->setAlignment(Qt::AlignCenter);
  _qr->setMinimumSize(QR_LABEL_MIN, QR_LABEL_MIN);
  _qr->setTextFormat(Qt::PlainText);

  _pc_name = new QLabel;
  _pc_name->setObjectName(QStringLiteral("pc_name"));
  _pc_name->setTextFormat(Qt::PlainText);
  _addresses = new QComboBox;
  _addresses->setObjectName(QStringLiteral("addresses"));
  _port = new QLabel;
  _port->setObjectName(QStringLiteral("port"));
  _link = new QLineEdit;
  _link->setObjectName(QStringLiteral("link"));
  _link->setReadOnly(true);
  auto* copy = new QPushButton(QStringLiteral("Copy link"));
  copy->setObjectName(QStringLiteral("copy"));
  // Without this, a push button in a dialog may take the Enter key and copy the link unasked.
  copy->setAutoDefault(false);
  auto* link_row = new QHBoxLayout;
  link_row->addWidget(_link, 1);
  link_row->addWidget(copy);

  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("This PC:"), _pc_name);
  form->addRow(QStringLiteral("Network address:"), _addresses);
  form->addRow(QStringLiteral("Port:"), _port);
  form->addRow(QStringLiteral("Link:"), link_row);

  auto* warning = new QLabel(QStringLiteral(
      "This code contains this PC's pairing key — anyone who scans it can mirror to this PC. "
      "Don't post screenshots of it. If it leaks, use “Forget paired phones”."));
  warning->setWordWrap(true);
  warning->setStyleSheet(QStringLiteral("color: #a15c00;"));

  _forget_error = new QLabel;
  _forget_error->setObjectName(QStringLiteral("forget_error"));
  _forget_error->setTextFormat(Qt::PlainText);
  _forget_error->setWordWrap(true);
  _forget_error->setStyleSheet(QStringLiteral("color: #b00020; font-weight: bold;"));
  _forget_error->hide();

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close);
  auto* forget =
      buttons->addButton(QStringLiteral("Forget paired phones…"), QDialogButtonBox::ResetRole);
  forget->setObjectName(QStringLiteral("forget"));

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(intro);
  layout->addWidget(_qr);
  layout->addLayout(form);
  layout->addWidget(warning);
  layout->addWidget(_forget_error);
  layout->addWidget(buttons);

  // This re-runs _refresh whenever the user picks another address; _load_interfaces blocks this
  // signal while it fills the list.
  connect(_addresses, &QComboBox::currentIndexChanged, this, &PairDialog::_refresh);
  connect(copy, &QPushButton::clicked, this, &PairDialog::_copy_link);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(forget, &QPushButton::clicked, this, &PairDialog::_forget);

  // Called last, because _refresh touches every widget created above.
  _load_interfaces(network);
}

void PairDialog::_load_interfaces(const LocalNetwork& network) {
  {
    // Blocked so that clear, addItem and setCurrentIndex do not each fire _refresh on a
    // half-filled list; one _refresh follows at the end.
    const QSignalBlocker block(_addresses);
    _addresses->clear();
    const std::optional<netinfo::AdapterSnapshot> snapshot = network.adapters();
    const std::vector<netinfo::LanInterface> ifaces =
        snapshot ? netinfo::lan_interfaces(*snapshot) : std::vector<netinfo::LanInterface>{};
    for (const netinfo::LanInterface& iface : ifaces) {
      _addresses->addItem(QString::fromStdString(iface.label()), QString::fromStdString(iface.ip));
    }
    if (!ifaces.empty()) {
      _addresses->setCurrentIndex(
          static_cast<int>(netinfo::preferred_index(ifaces, network.default_route())));
    }
    // Disabled with zero or one address, since there is nothing to choose.
    _addresses->setEnabled(ifaces.size() > 1);
  }
  _refresh();
}

void PairDialog::_refresh() {
  const pairing::Identity& identity = _target.identity();
  _pc_name->setText(QString::fromStdString(identity.name));
  _port->setText(QString::number(_target.port()));
  // This is empty when the list is empty (index -1); otherwise it is the IP stored as item data,
  // not the visible label.
  const QString address = _addresses->currentData().toString();
  if (address.isEmpty()) {
    // Clears the pixmap so an old code never stays on screen once no address is left.
    _qr->setPixmap(QPixmap());
    _qr->setText(no_network_text());
    _link->clear();
    return;
  }
  const QString link =
      QString::fromStdString(identity.pairing_uri(address.toStdString(), _target.port()));
  _link->setText(link);
  // Scrolls back to the link's start, so its scheme is visible instead of its tail.
  _link->setCursorPosition(0);
  _qr->setPixmap(qr_pixmap(link));
}

void PairDialog::_copy_link() {
  // Copies whatever the field holds, which is empty when there is no network.
  QApplication::clipboard()->setText(_link->text());
}

void PairDialog::_forget() {
  const auto answer = QMessageBox::question(
      this, QStringLiteral("Forget paired phones"),
      QStringLiteral("Every phone paired with this PC will stop working until it scans the new "
                     "QR code. Continue?"),
      QMessageBox::Yes | QMessageBox::No, QMessageBox::No);
  if (answer != QMessageBox::Yes) return;

  std::optional<pairing::Identity> fresh;
  try {
    fresh = pairing::forget_paired_phones(_target.identity());
  } catch (const std::exception& e) {
    // The old key is still on disk and in use: a user who believes a leaked key was revoked
    // when it was not is the worst outcome, so say so plainly and keep showing the old code.
    const QString folder =
        QString::fromStdString(_target.identity().pem_path.parent_path().string());
    _forget_error->setText(
        QStringLiteral("The pairing key was NOT replaced (%1). Phones paired before can still "
                       "connect. Check that Orvella can write to %2, then try again.")
            .arg(QString::fromStdString(e.what()), folder));
    _forget_error->show();
    // A word-wrapped label does not raise an open window's height by itself; without this
    // the layout would squeeze the message over the code.
    layout()->activate();
    // Computes the height the layout needs at the current width; the window only grows here and
    // never shrinks.
    const int needed = layout()->totalHeightForWidth(width());
    if (height() < needed) resize(width(), needed);
    return;
  }
  // A success hides any earlier failure message.
  _forget_error->hide();
  // The target gets the new identity before _refresh, so the QR and the link are rebuilt from the
  // new key.
  _target.set_identity(std::move(*fresh));
  _refresh();
}

}  // namespace orvella::ui
