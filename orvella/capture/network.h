#pragma once

// NetworkCapture, the source for the phone app over the local network: it owns the receiver,
// the decoder host its sessions feed and the live counters, and turns the receiver's
// worker-thread events into queued signals handled on the GUI thread. Every event carries the
// number of the server run (epoch) and, for session events, the session's generation, so
// that events of a stopped server or a replaced session are dropped there.

#include <QString>
#include <cstdint>
#include <memory>
#include <optional>

#include "orvella/capture/source.h"
#include "orvella/decoder/host.h"
#include "orvella/pairing/identity.h"
#include "orvella/pairing/target.h"
#include "orvella/receiver/server.h"
#include "orvella/receiver/stream_stats.h"

namespace orvella::capture {

#ifdef __APPLE__
// AirPlay Receiver holds 7000 on macOS.
inline constexpr int DEFAULT_PORT = 7100;
#else
inline constexpr int DEFAULT_PORT = 7000;
#endif

class NetworkCapture;
namespace detail {
// The event adapter of server run `epoch`, as the receiver's threads would call it.
std::shared_ptr<receiver::Events> events(NetworkCapture& source, std::uint64_t epoch);
// The current server run.
std::uint64_t epoch(const NetworkCapture& source);
}  // namespace detail

// Lives on the GUI thread; every method is called there.
class NetworkCapture : public Source, public pairing::PairingTarget {
  Q_OBJECT

 public:
  // Without an identity the stored one is loaded or created (pairing::load_or_create), whose
  // write failures propagate from here; that blocks for reading the data folder's files (and,
  // on a first start, for making a key and writing them to disk). `allow_loopback` also
  // admits peers on 127/8 (tests).
  explicit NetworkCapture(int port = DEFAULT_PORT,
                          std::optional<pairing::Identity> identity = std::nullopt,
                          bool allow_loopback = false, QObject* parent = nullptr);
  // Stops the receiver and the decoder like stop(), without emitting anything; blocks as
  // long as stop().
  ~NetworkCapture() override;

  // Resets the counters, creates the receiver and binds the port. Blocks only for reading
  // identity.pem and binding (no network waits). A failure leaves the source stopped with a
  // status text and running_changed(false); start() may be called again. Does nothing while
  // listening.
  void start() override;
  // Stops the receiver (aborts every connection, waits at most 3 s) and then the decoder host
  // (at most about 2.5 s when its child is stuck; a few milliseconds otherwise), clears the
  // picture and emits disconnected and running_changed(false), also when already stopped.
  void stop() override;

  const pairing::Identity& identity() const override { return _identity; }
  int port() const override { return _port; }
  // Keeps the new identity and hands it to a running receiver, which drops its current
  // session ("replaced"). Does not block: the session's sockets are only shut down.
  void set_identity(pairing::Identity identity) override;
  // Takes effect at the next start().
  void set_port(int port) { _port = port; }
  bool allow_loopback() const { return _allow_loopback; }

  const std::shared_ptr<orvella::decoder::DecoderHost>& decoder() const { return _decoder; }
  std::shared_ptr<orvella::decoder::DecoderHost> decoder_host() const override { return _decoder; }
  // Shared with the receiver's threads and the decoder's reader thread; reset at each start.
  const std::shared_ptr<receiver::StreamStats>& stats() const { return _stats; }
  // A receiver is running.
  bool listening() const { return _server != nullptr; }
  // The current session's phone, empty when none.
  const QString& phone_name() const { return _phone_name; }

 signals:
  // The receiver's events on their way to the GUI thread; only this class emits them.
  void _sig_status(quint64 epoch, const QString& text, QPrivateSignal);
  void _sig_started(quint64 epoch, quint64 gen, const QString& name, const QString& ip,
                    QPrivateSignal);
  void _sig_config(quint64 epoch, quint64 gen, int width, int height, QPrivateSignal);
  void _sig_orient(quint64 epoch, quint64 gen, int orientation, QPrivateSignal);
  void _sig_ended(quint64 epoch, quint64 gen, const QString& reason, QPrivateSignal);
  void _sig_server_stopped(quint64 epoch, const QString& error, QPrivateSignal);

 private slots:
  void _on_status(quint64 epoch, const QString& text);
  void _on_started(quint64 epoch, quint64 gen, const QString& name, const QString& ip);
  void _on_config(quint64 epoch, quint64 gen, int width, int height);
  void _on_orient(quint64 epoch, quint64 gen, int orientation);
  void _on_ended(quint64 epoch, quint64 gen, const QString& reason);
  void _on_server_stopped(quint64 epoch, const QString& error);
  // Stands in for the base's delivery: shows a picture only while a session is current.
  void _deliver_current();

 private:
  class EventAdapter;
  struct Relay;
  friend std::shared_ptr<receiver::Events> detail::events(NetworkCapture&, std::uint64_t);
  friend std::uint64_t detail::epoch(const NetworkCapture&);

  // An Events implementation bound to server run `epoch`: each method only emits the matching
  // private signal.
  std::shared_ptr<receiver::Events> _events(std::uint64_t epoch);
  // Whether an event of server run `epoch` still counts; the first thing every slot asks.
  bool _current(quint64 epoch) const;
  void _set_phone_name(const QString& name);

  int _port;
  pairing::Identity _identity;
  bool _allow_loopback;
  std::shared_ptr<receiver::StreamStats> _stats = std::make_shared<receiver::StreamStats>();
  std::shared_ptr<orvella::decoder::DecoderHost> _decoder;
  std::unique_ptr<receiver::Ovl1Server> _server;
  // What the event adapters emit through. Receiver threads may outlive this object (a stop
  // that gave up waiting), so they hold this and the destructor cuts it.
  std::shared_ptr<Relay> _relay;
  std::uint64_t _epoch = 0;    // current server run: +1 at each start and each stop
  std::uint64_t _gen = 0;      // current session's generation, 0 when none
  std::uint64_t _max_gen = 0;  // highest session generation started in this run
  QString _phone_name;
};

}  // namespace orvella::capture
