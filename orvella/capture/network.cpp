#include "orvella/capture/network.h"

#include <exception>
#include <mutex>
#include <system_error>
#include <utility>

namespace orvella::capture {

namespace {

QString qs(const std::string& text) {
  return QString::fromStdString(text);
}

QString waiting_text(int port) {
  return QStringLiteral(
             "Listening on port %1 — start the broadcast on a paired iPhone (not paired yet? "
             "click “Pair iPhone”).")
      .arg(port);
}

}  // namespace

// The link from the adapters to the source. Cut by the destructor, so a receiver thread left
// behind by a stop that gave up waiting finds nothing to emit into.
struct NetworkCapture::Relay {
  std::mutex lock;
  NetworkCapture* target = nullptr;  // guarded by lock; null once the source is gone
};

// Runs on the receiver's threads. Emitting only posts an event to the GUI thread (every
// private signal is connected queued), so holding the relay's lock for it is short.
class NetworkCapture::EventAdapter final : public receiver::Events {
 public:
  EventAdapter(std::shared_ptr<Relay> relay, std::uint64_t epoch)
      : _relay(std::move(relay)), _epoch(epoch) {}

  void status(const std::string& text) override {
    relay([&](NetworkCapture& t) { emit t._sig_status(_epoch, qs(text), QPrivateSignal()); });
  }
  void session_started(std::uint64_t gen, const std::string& name, const std::string& ip) override {
    relay([&](NetworkCapture& t) {
      emit t._sig_started(_epoch, gen, qs(name), qs(ip), QPrivateSignal());
    });
  }
  void session_config(std::uint64_t gen, int width, int height, int /*fps*/,
                      int orientation) override {
    relay([&](NetworkCapture& t) {
      emit t._sig_config(_epoch, gen, width, height, QPrivateSignal());
      emit t._sig_orient(_epoch, gen, orientation, QPrivateSignal());
    });
  }
  void session_orientation(std::uint64_t gen, int orientation) override {
    relay(
        [&](NetworkCapture& t) { emit t._sig_orient(_epoch, gen, orientation, QPrivateSignal()); });
  }
  void session_ended(std::uint64_t gen, const std::string& reason) override {
    relay([&](NetworkCapture& t) { emit t._sig_ended(_epoch, gen, qs(reason), QPrivateSignal()); });
  }
  void server_stopped(const std::optional<std::string>& error) override {
    relay([&](NetworkCapture& t) {
      emit t._sig_server_stopped(_epoch, qs(error.value_or(std::string())), QPrivateSignal());
    });
  }

 private:
  template <class Emit>
  void relay(Emit&& emit_to) {
    std::lock_guard lock(_relay->lock);
    if (_relay->target != nullptr) emit_to(*_relay->target);
  }

  const std::shared_ptr<Relay> _relay;
  const std::uint64_t _epoch;
};

NetworkCapture::NetworkCapture(int port, std::optional<pairing::Identity> identity,
                               bool allow_loopback, QObject* parent)
    : Source(parent),
      _port(port),
      _identity(identity ? std::move(*identity) : pairing::load_or_create()),
      _allow_loopback(allow_loopback),
      _relay(std::make_shared<Relay>()) {
  _relay->target = this;
  // The callbacks run on the decoder's reader thread, which may outlive this object: they
  // hold the counters, never the source.
  _decoder =
      make_decoder([stats = _stats](const std::string& text) { stats->set_last_error(text); },
                   [stats = _stats] { ++stats->frames; });

  // Pictures still in the decoder when a session ends would otherwise reach the views after
  // they went black and freeze there; _deliver_current drops them. It replaces the base's
  // delivery, so each picture is taken from the slot exactly once.
  slot->disconnect(this);
  connect(slot.get(), &FrameSlot::frame_available, this, &NetworkCapture::_deliver_current);

  // Queued even when emitted on the GUI thread, so every event takes the same road.
  connect(this, &NetworkCapture::_sig_status, this, &NetworkCapture::_on_status,
          Qt::QueuedConnection);
  connect(this, &NetworkCapture::_sig_started, this, &NetworkCapture::_on_started,
          Qt::QueuedConnection);
  connect(this, &NetworkCapture::_sig_config, this, &NetworkCapture::_on_config,
          Qt::QueuedConnection);
  connect(this, &NetworkCapture::_sig_orient, this, &NetworkCapture::_on_orient,
          Qt::QueuedConnection);
  connect(this, &NetworkCapture::_sig_ended, this, &NetworkCapture::_on_ended,
          Qt::QueuedConnection);
  connect(this, &NetworkCapture::_sig_server_stopped, this, &NetworkCapture::_on_server_stopped,
          Qt::QueuedConnection);
}

NetworkCapture::~NetworkCapture() {
  {
    std::lock_guard lock(_relay->lock);
    _relay->target = nullptr;
  }
  if (_server) _server->stop();
  _server.reset();
  _decoder->stop();
}

void NetworkCapture::start() {
  if (_server) return;
  _stats->reset();
  ++_epoch;
  _gen = 0;
  _max_gen = 0;  // a new server counts its generations from the start again

  std::unique_ptr<receiver::Ovl1Server> server;
  try {
    server = std::make_unique<receiver::Ovl1Server>(_port, _identity, _decoder, _events(_epoch),
                                                    _stats, _allow_loopback);
  } catch (const std::exception& e) {
    // The receiver makes its TLS context from identity.pem at once; a damaged key there must
    // not take the program down. A new identity is made at the next start once it is gone.
    const QString pem = QString::fromStdString(_identity.pem_path.string());
    emit status(QStringLiteral("Could not start listening: %1. Delete %2 and restart Orvella to "
                               "make a new identity, then pair the iPhone again.")
                    .arg(QString::fromStdString(e.what()), pem));
    emit running_changed(false);
    return;
  }
  try {
    server->start();
  } catch (const std::system_error& e) {
    emit status(qs(receiver::describe_bind_error(e, _port)));
    emit running_changed(false);
    return;
  }
  _server = std::move(server);
  emit running_changed(true);
  emit status(waiting_text(_port));
}

void NetworkCapture::stop() {
  std::unique_ptr<receiver::Ovl1Server> server = std::move(_server);
  ++_epoch;  // whatever the old server still has queued is stale from here on
  if (server) server->stop();
  _decoder->stop();
  slot->clear();
  _gen = 0;
  _set_phone_name(QString());
  emit disconnected();
  emit running_changed(false);
}

void NetworkCapture::set_identity(pairing::Identity identity) {
  _identity = std::move(identity);
  if (_server) _server->set_identity(_identity);
}

std::shared_ptr<receiver::Events> NetworkCapture::_events(std::uint64_t epoch) {
  return std::make_shared<EventAdapter>(_relay, epoch);
}

void NetworkCapture::_set_phone_name(const QString& name) {
  if (name == _phone_name) return;
  _phone_name = name;
  emit phone_changed(name);
}

bool NetworkCapture::_current(quint64 epoch) const {
  // The event's arguments were made under the relay's lock on the receiver's thread. Qt's
  // event queue already orders this slot after that, but its locking is invisible to
  // ThreadSanitizer; taking the same lock here states the order where the tool can see it.
  { std::lock_guard lock(_relay->lock); }
  return epoch == _epoch;
}

void NetworkCapture::_on_status(quint64 epoch, const QString& text) {
  if (!_current(epoch)) return;
  emit status(text);
}

void NetworkCapture::_on_started(quint64 epoch, quint64 gen, const QString& name,
                                 const QString& ip) {
  if (!_current(epoch)) return;
  // When a phone replaces another, their start events may arrive late and out of order; an
  // older session's start must not take over from the newer one.
  if (gen < _max_gen) return;
  _max_gen = gen;
  _gen = gen;
  _set_phone_name(name);
  emit status(QStringLiteral("Connected: %1 (%2) — streaming.").arg(name, ip));
}

void NetworkCapture::_on_config(quint64, quint64, int, int) {
  // The session configures the decoder itself; nothing to do here.
}

void NetworkCapture::_on_orient(quint64 epoch, quint64 gen, int orientation) {
  if (!_current(epoch) || gen == 0 || gen != _gen) return;
  emit orientation_changed(orientation);
}

void NetworkCapture::_on_ended(quint64 epoch, quint64 gen, const QString& reason) {
  if (!_current(epoch) || gen == 0 || gen != _gen) return;
  _gen = 0;
  _set_phone_name(QString());
  slot->clear();
  emit disconnected();
  emit status(QStringLiteral("Phone disconnected (%1). ").arg(reason) + waiting_text(_port));
}

void NetworkCapture::_on_server_stopped(quint64 epoch, const QString& error) {
  if (!_current(epoch) || error.isEmpty()) return;  // no error: it was stopped on purpose
  emit status(QStringLiteral("Listener stopped: %1").arg(error));
  stop();
}

void NetworkCapture::_deliver_current() {
  std::optional<QImage> img = slot->take();
  if (img && _gen != 0) emit frame_ready(*img);
}

std::shared_ptr<receiver::Events> detail::events(NetworkCapture& source, std::uint64_t epoch) {
  return source._events(epoch);
}

std::uint64_t detail::epoch(const NetworkCapture& source) {
  return source._epoch;
}

}  // namespace orvella::capture
