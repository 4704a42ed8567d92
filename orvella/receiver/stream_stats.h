#pragma once

// The receiver's counters and last texts, shown by diagnostics. Written by the accept thread,
// every connection thread and the network source; read by the GUI thread. Counters are
// atomics; the texts sit behind one lock and are only ever copied out.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace orvella::receiver {

class StreamStats {
 public:
  using Counter = std::atomic<std::int64_t>;

  Counter connections{0};    // admitted by all gates
  Counter authenticated{0};  // completed handshakes
  Counter auth_failures{0};  // failed handshakes of any kind; a stop does not count
  Counter rejected{0};       // refused by a gate
  Counter bytes_in{0};       // session frames: payload + 5 header bytes each
  Counter aus{0};            // AU frames after CONFIG
  Counter aus_dropped{0};    // refused by the AU check or not taken by the decoder
  Counter frames{0};         // decoded pictures back from the decoder (network source)
  // Whether the decoder child runs confined (sessions copy it from the decoder): -1 until it
  // said, then 0 or 1.
  std::atomic<int> decoder_sandbox{-1};

  std::string last_peer() const;
  std::string last_phone() const;
  std::string last_error() const;
  std::string last_rejected() const;
  // The newest peer turned away, at a gate or by a failed handshake: who, why and what to do,
  // as the window's phone label shows it while no phone is connected.
  std::string last_refusal() const;
  void set_last_peer(std::string text);
  void set_last_phone(std::string text);
  void set_last_error(std::string text);
  void set_last_rejected(std::string text);
  void set_last_refusal(std::string text);

  // The phone of the current session and its address, both empty while none is current. The
  // receiver sets and clears them under its server lock, where the current session changes,
  // so that a replaced session's end cannot clear its successor.
  void set_current(std::string phone, std::string peer);
  void clear_current();

  // Every counter back to 0, every text empty and the decoder's sandbox unknown; the network
  // source does this at each start.
  void reset();

  // One consistent-enough copy for display: each field is read atomically on its own.
  struct Snapshot {
    std::int64_t connections, authenticated, auth_failures, rejected, bytes_in, aus, aus_dropped,
        frames;
    std::string last_peer, last_phone, last_error, last_rejected, last_refusal;
    std::string current_phone, current_peer;
    int decoder_sandbox = -1;
  };
  Snapshot snapshot() const;

  // The local ports of the diagnostics' own port-check connections, which come from
  // 127.0.0.1. The receiver closes such a connection unseen: counted or recorded, the check
  // would replace the last refusal, the one clue to why a real phone was refused. A port is
  // added before its connection starts and removed after the receiver closed it.
  void add_probe(int local_port);
  void remove_probe(int local_port);
  bool is_probe(std::string_view peer_ip, int peer_port) const;

 private:
  mutable std::mutex _texts_lock;
  std::string _last_peer;      // guarded by _texts_lock
  std::string _last_phone;     // guarded by _texts_lock
  std::string _last_error;     // guarded by _texts_lock
  std::string _last_rejected;  // guarded by _texts_lock
  std::string _last_refusal;   // guarded by _texts_lock
  std::string _current_phone;  // guarded by _texts_lock
  std::string _current_peer;   // guarded by _texts_lock

  mutable std::mutex _probes_lock;
  std::vector<int> _probes;  // guarded by _probes_lock; a port once per running check
};

}  // namespace orvella::receiver
