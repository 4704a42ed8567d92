/*
 * Builds the diagnostics dialog and runs each check pass on a detached worker thread, which hands
 * its result back to the GUI thread through a queued call. Every run takes a number from _run, and
 * _show drops any report whose number is no longer the newest. _running keeps Run again from
 * starting a second pass while one is out. The worker captures copies of the port, listening flag,
 * stats pointer, options and the shared Link, and touches the dialog only after a locked check of
 * link->dialog. Once a report is shown, block margins are set so that wrapped report lines hang
 * under their own text.
 */
#include "orvella/ui/diagnostics_dialog.h"

#include <QClipboard>
#include <QDialogButtonBox>
#include <QFont>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QLabel>
#include <QMetaObject>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextEdit>
#include <QVBoxLayout>
#include <mutex>
#include <thread>
#include <utility>

#include "orvella/sys/thread_name.h"

namespace orvella::ui {

namespace {

#ifdef _WIN32
constexpr const char* REPORT_FONT = "Consolas";
#else
constexpr const char* REPORT_FONT = "Menlo";
#endif
constexpr int REPORT_POINTS = 10;

}  // namespace

// Any worst state other than FAIL or WARN gives the OK verdict.
QString verdict_for(std::string_view worst) {
  if (worst == diagnostics::FAIL) return VERDICT_FAIL;
  if (worst == diagnostics::WARN) return VERDICT_WARN;
  return VERDICT_OK;
}

QString headline_for(const diagnostics::Report& report) {
  // With a streaming phone the headline replaces the verdict entirely, even when checks warned or
  // failed.
  if (!report.streaming) return verdict_for(report.worst());
  const diagnostics::Streaming& phone = *report.streaming;
  // The peer alone when the phone has no name, otherwise "name (peer)".
  const QString who = phone.phone.empty()
                          ? QString::fromStdString(phone.peer)
                          : QStringLiteral("%1 (%2)").arg(QString::fromStdString(phone.phone),
                                                          QString::fromStdString(phone.peer));
  return QStringLiteral("Connected: %1 \u2014 streaming, %2 pictures so far.")
      .arg(who)
      .arg(phone.frames);
}

// What a run's worker shares with the dialog. The dialog clears `dialog` when it goes; the
// worker posts its report only while holding the lock and seeing the dialog still there, so
// the post never reaches a destroyed object (Qt drops posts to an object deleted later).
struct DiagnosticsDialog::Link {
  std::mutex lock;
  DiagnosticsDialog* dialog = nullptr;  // guarded by lock
};

DiagnosticsDialog::DiagnosticsDialog(int port, bool listening,
                                     std::shared_ptr<receiver::StreamStats> stats, QWidget* parent,
                                     diagnostics::Options options)
    : QDialog(parent),
      _network(true),
      _port(port),
      _listening(listening),
      _stats(std::move(stats)),
      _options(std::move(options)),
      _link(std::make_shared<Link>()) {
  // Set before _start_run, so a worker launched there can already find the dialog.
  _link->dialog = this;
  _build();
  _start_run();
}

DiagnosticsDialog::DiagnosticsDialog(QWidget* parent)
    : QDialog(parent), _network(false), _link(std::make_shared<Link>()) {
  _link->dialog = this;
  _build();
  // No thread starts here: _network is false, so _start_run shows the other-source text at once,
  // with an empty and therefore hidden verdict.
  _start_run();
}

DiagnosticsDialog::~DiagnosticsDialog() {
  // From here on no worker posts to this dialog.
  std::lock_guard lock(_link->lock);
  // Cleared under the lock: a worker already holding it finishes its post first, and one that
  // locks later sees null and posts nothing.
  _link->dialog = nullptr;
}

void DiagnosticsDialog::_build() {
  setWindowTitle(DIAGNOSTICS_TITLE);
  setModal(true);
  resize(720, 460);

  _verdict = new QLabel(this);
  QFont heading = _verdict->font();
  heading.setBold(true);
  _verdict->setFont(heading);
  _verdict->setWordWrap(true);
  _verdict->setTextInteractionFlags(Qt::TextSelectableByMouse);

  _report = new QTextEdit(this);
  _report->setReadOnly(true);
  _report->setAcceptRichText(false);
  _report->setPlaceholderText(QStringLiteral("The report appears here when the checks are done."));
  // Where the named font is missing, still one of fixed pitch: the glyph column needs it.
  QFont mono(QString::fromLatin1(REPORT_FONT), REPORT_POINTS);
  mono.setStyleHint(QFont::TypeWriter);
  mono.setFixedPitch(true);
  _report->setFont(mono);

  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, this);
  // Copy and Run again have ActionRole, so clicking them leaves the dialog open; only Close
  // rejects it.
  _copy = buttons->addButton(QStringLiteral("Copy"), QDialogButtonBox::ActionRole);
  _again = buttons->addButton(QStringLiteral("Run again"), QDialogButtonBox::ActionRole);
  connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(_copy, &QPushButton::clicked, this, &DiagnosticsDialog::copy_report);
  connect(_again, &QPushButton::clicked, this, &DiagnosticsDialog::run_again);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(_verdict);
  layout->addWidget(_report, 1);
  layout->addWidget(buttons);
}

QString DiagnosticsDialog::verdict() const {
  return _verdict->text();
}

QString DiagnosticsDialog::report_text() const {
  return _report->toPlainText();
}

void DiagnosticsDialog::run_again() {
  // _running stays true from a network run's start until its report reaches _show, so a click in
  // between is ignored.
  if (!_running) _start_run();
}

void DiagnosticsDialog::copy_report() {
  QGuiApplication::clipboard()->setText(report_text());
}

void DiagnosticsDialog::_start_run() {
  // Numbered first, so a report still in flight from an earlier run no longer matches and is
  // dropped.
  const std::uint64_t run = ++_run;
  if (!_network) {
    // Shown straight away with no worker; _running is never set for this source.
    _show(run, QString(), OTHER_SOURCE_TEXT);
    return;
  }
  // Cleared and disabled until _show fills the report and enables the buttons again.
  _running = true;
  _verdict->setText(CHECKING_TEXT);
  _verdict->show();
  _report->clear();
  _copy->setEnabled(false);
  _again->setEnabled(false);

  try {
    // The lambda copies all it needs, the Link included, so the detached thread reads no member of
    // the dialog and may outlive it.
    std::thread([link = _link, run, port = _port, listening = _listening, stats = _stats,
                 options = _options] {
      sys::set_thread_name("diagnostics");
      QString verdict, text;
      try {
        const diagnostics::Report report =
            diagnostics::run_diagnostics(port, listening, stats, options);
        verdict = headline_for(report);
        text = QString::fromStdString(report.as_text());
      } catch (const std::exception& e) {
        // Out of memory or the like; the checks themselves do not throw.
        verdict = VERDICT_FAIL;
        text = QStringLiteral("The checks could not run: ") + QString::fromUtf8(e.what());
      } catch (...) {
        verdict = VERDICT_FAIL;
        text = QStringLiteral("The checks could not run.");
      }
      // Held across both the check and the post, so the destructor cannot clear link->dialog
      // between them.
      std::lock_guard lock(link->lock);
      if (DiagnosticsDialog* dialog = link->dialog) {
        // Queued, so _show runs on the dialog's thread rather than this worker.
        QMetaObject::invokeMethod(
            dialog, [dialog, run, verdict, text] { dialog->_show(run, verdict, text); },
            Qt::QueuedConnection);
      }
    }).detach();
  } catch (const std::system_error& e) {
    // std::thread throws std::system_error when no thread can start; the failure is shown at once
    // and _show clears _running.
    _show(run, VERDICT_FAIL,
          QStringLiteral("The checks could not start: ") + QString::fromUtf8(e.what()));
  }
}

void DiagnosticsDialog::_indent_wrapped_lines() {
  // A wrapped line continues under its own text, after the glyph or the arrow, so the glyph
  // column stays clear.
  const QFontMetricsF metrics(_report->font());
  QTextCursor cursor(_report->document());
  for (QTextBlock block = _report->document()->begin(); block.isValid(); block = block.next()) {
    const QString line = block.text();
    // The hang is the width of the line's prefix: 11 columns for an arrow line, 7 for one opening
    // with '['.
    const int hang = line.startsWith(QStringLiteral("        -> ")) ? 11
                     : line.startsWith('[')                         ? 7
                                                                    : 0;
    QTextBlockFormat format = block.blockFormat();
    format.setLeftMargin(metrics.horizontalAdvance(QString(hang, ' ')));
    // A negative indent equal to the margin starts the first line at the edge. With a hang of 7,
    // wrapped lines then begin 7 columns in.
    format.setTextIndent(-format.leftMargin());
    cursor.setPosition(block.position());
    cursor.setBlockFormat(format);
  }
}

void DiagnosticsDialog::_show(std::uint64_t run, const QString& verdict, const QString& text) {
  if (run != _run) return;  // a report of an earlier run
  // Cleared only for the newest run; stale reports returned above without touching it.
  _running = false;
  _verdict->setText(verdict);
  // An empty verdict hides the label rather than leaving a blank line above the report.
  _verdict->setVisible(!verdict.isEmpty());
  _report->setPlainText(text);
  // After setPlainText, which rebuilds the document's blocks, so the margins reach the new text.
  _indent_wrapped_lines();
  _copy->setEnabled(true);
  _again->setEnabled(true);
  // Emitted once per shown report, after the text and buttons are in place.
  emit report_shown();
}

}  // namespace orvella::ui
