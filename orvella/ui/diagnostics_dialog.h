#pragma once

// The dialog behind the main window's Diagnostics button: a one-line verdict over the report
// text, with Copy and Run again.
//
// It opens at once saying that it is checking and runs the checks on a worker thread, so the
// GUI thread (and the mirrored phone it paints) never waits for them; the report fills in when
// the run is done. The worker owns everything it touches and reports back only to a dialog
// that still exists, so closing the dialog while a run goes on is safe; the run then ends on
// its own within its time limits.

#include <QDialog>
#include <QString>
#include <cstdint>
#include <memory>
#include <string_view>

#include "orvella/diagnostics/diagnostics.h"
#include "orvella/receiver/stream_stats.h"

class QLabel;
class QTextEdit;
class QPushButton;

namespace orvella::ui {

inline const QString DIAGNOSTICS_TITLE = QStringLiteral("Orvella diagnostics");
inline const QString VERDICT_OK =
    QStringLiteral("Everything checks out \u2014 start the broadcast on the phone.");
inline const QString VERDICT_WARN =
    QStringLiteral("Mostly fine, but something below needs attention.");
inline const QString VERDICT_FAIL =
    QStringLiteral("Found a blocking problem \u2014 see the [FAIL] line(s).");
inline const QString CHECKING_TEXT =
    QStringLiteral("Checking the listener, network and firewall\u2026");
inline const QString OTHER_SOURCE_TEXT = QStringLiteral(
    "Diagnostics cover the Network (iOS app) source.\n"
    "Switch Source to 'Network (iOS app)' and run it again.");

// The verdict line for a report's worst state.
QString verdict_for(std::string_view worst);
// The headline over a report: the phone streaming, when one was, else the verdict.
QString headline_for(const diagnostics::Report& report);

class DiagnosticsDialog : public QDialog {
  Q_OBJECT

 public:
  // For the network source: `port` it listens on (or would), whether it `listening`, and its
  // counters (may be null). Starts the first run and returns at once, without waiting for any
  // check.
  DiagnosticsDialog(int port, bool listening, std::shared_ptr<receiver::StreamStats> stats,
                    QWidget* parent = nullptr, diagnostics::Options options = {});
  // For any other source: diagnostics cover only the network source, and the dialog says so,
  // with no verdict.
  explicit DiagnosticsDialog(QWidget* parent = nullptr);
  // Waits for nothing but a worker that is posting its report at that very moment (a lock
  // held for the post alone); a run still going on is left to end on its own.
  ~DiagnosticsDialog() override;

  // What the dialog shows; the verdict is empty while there is none.
  QString verdict() const;
  QString report_text() const;
  bool running() const { return _running; }

 public slots:
  // Checks again, in this dialog; does nothing while a run is going on. Returns at once.
  void run_again();
  // Puts the report text on the clipboard.
  void copy_report();

 signals:
  // A run's report has been filled in.
  void report_shown();

 private:
  struct Link;

  void _build();
  void _start_run();
  void _indent_wrapped_lines();
  void _show(std::uint64_t run, const QString& verdict, const QString& text);

  // Set once by the constructor; only the GUI thread reads them.
  const bool _network;
  const int _port = 0;
  const bool _listening = false;
  const std::shared_ptr<receiver::StreamStats> _stats;
  const diagnostics::Options _options;

  std::shared_ptr<Link> _link;  // shared with the workers
  std::uint64_t _run = 0;       // the newest run; older runs' reports are dropped
  bool _running = false;

  QLabel* _verdict = nullptr;
  QTextEdit* _report = nullptr;
  QPushButton* _copy = nullptr;
  QPushButton* _again = nullptr;
};

}  // namespace orvella::ui
