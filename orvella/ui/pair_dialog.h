#pragma once

// The pairing dialog: the QR code a phone scans once to pair with this PC, the pairing link
// as text, and "Forget paired phones…", which replaces the pairing key so that every paired
// phone must scan again. Everything here runs on the GUI thread.

#include <QDialog>
#include <QPixmap>
#include <QString>
#include <functional>
#include <optional>
#include <string>

#include "orvella/netinfo/lan.h"
#include "orvella/pairing/target.h"

class QComboBox;
class QLabel;
class QLineEdit;

namespace orvella::ui {

// The QR code of `text` at error-correction level M in the smallest version that holds it,
// with a quiet zone of 4 modules on every side: n modules across, each a square of
// max(2, px / n) pixels, black on white, no smoothing. Null when the text does not fit into
// any QR version. CPU only; a few milliseconds.
QPixmap qr_pixmap(const QString& text, int px = 300);

// Where the address list comes from. The defaults ask the system (no network traffic);
// tests give fixed adapters.
struct LocalNetwork {
  std::function<std::optional<netinfo::AdapterSnapshot>()> adapters = netinfo::enumerate_adapters;
  std::function<std::optional<std::string>()> default_route = netinfo::default_route_ip;
};

class PairDialog : public QDialog {
  Q_OBJECT

 public:
  // Builds the widgets, reads the local interfaces once and shows the first code. `target`
  // must outlive the dialog.
  explicit PairDialog(pairing::PairingTarget& target, QWidget* parent = nullptr,
                      LocalNetwork network = {});

 private slots:
  void _refresh();
  void _copy_link();
  // Asks, stores a new pairing key and hands the new identity to the target. Blocks on the
  // question box, then for the key file's write and flush to disk.
  void _forget();

 private:
  void _load_interfaces(const LocalNetwork& network);

  pairing::PairingTarget& _target;
  QLabel* _qr;
  QLabel* _pc_name;
  QComboBox* _addresses;
  QLabel* _port;
  QLineEdit* _link;
  QLabel* _forget_error;  // hidden until storing a new key fails
};

}  // namespace orvella::ui
