#pragma once

// What the receiver calls out to, recorded: a decoder sink and an event consumer whose answers
// a test can set and whose calls it can read back from any thread.

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <system_error>
#include <vector>

#include "orvella/base/clock.h"
#include "orvella/decoder/sink.h"
#include "orvella/receiver/server.h"

namespace orvella::receiver::test {

class RecordingDecoder : public decoder::Sink {
 public:
  struct Submit {
    const void* owner;
    std::size_t size;
    bool is_idr;
  };
  struct Configure {
    const void* owner;
    int width, height;
  };
  struct Turn {
    const void* owner;
    int orientation;
    std::size_t after_units;  // how many submit_au calls came before it
  };

  std::atomic<bool> configure_result{true};
  std::atomic<bool> submit_result{true};
  std::atomic<bool> configure_throws{false};
  std::string failure;  // what last_failure() says; set before the session runs
  // Runs inside configure() before it answers, e.g. to make a connection thread stick.
  std::function<void()> on_configure;

  bool configure(const void* owner, int width, int height) override {
    if (on_configure) on_configure();
    std::lock_guard lock(_m);
    _configures.push_back({owner, width, height});
    if (configure_throws) throw std::system_error(EPIPE, std::system_category(), "pipe");
    return configure_result;
  }
  std::string last_failure() const override { return failure; }
  bool submit_au(const void* owner, std::span<const std::uint8_t> au, bool is_idr) override {
    std::lock_guard lock(_m);
    _submits.push_back({owner, au.size(), is_idr});
    return submit_result;
  }
  void set_orientation(const void* owner, int orientation) override {
    std::lock_guard lock(_m);
    _turns.push_back({owner, orientation, _submits.size()});
  }
  void release(const void* owner) override {
    std::lock_guard lock(_m);
    _releases.push_back(owner);
  }

  std::vector<Configure> configures() const {
    std::lock_guard lock(_m);
    return _configures;
  }
  std::vector<Submit> submits() const {
    std::lock_guard lock(_m);
    return _submits;
  }
  std::vector<const void*> releases() const {
    std::lock_guard lock(_m);
    return _releases;
  }
  std::vector<Turn> turns() const {
    std::lock_guard lock(_m);
    return _turns;
  }

 private:
  mutable std::mutex _m;
  std::vector<Configure> _configures;  // guarded by _m
  std::vector<Submit> _submits;        // guarded by _m
  std::vector<const void*> _releases;  // guarded by _m
  std::vector<Turn> _turns;            // guarded by _m
};

struct Event {
  std::string kind;  // status, started, config, orientation, ended, server_stopped
  std::uint64_t gen = 0;
  std::string text;  // status text, phone name, end reason or server error ("-" for none)
  std::string peer;
  int width = 0, height = 0, fps = 0, orientation = 0;
};

class RecordingEvents : public Events {
 public:
  void status(const std::string& text) override { push(event("status", 0, text)); }
  void session_started(std::uint64_t gen, const std::string& name,
                       const std::string& peer) override {
    Event e = event("started", gen, name);
    e.peer = peer;
    push(e);
  }
  void session_config(std::uint64_t gen, int w, int h, int fps, int o) override {
    Event e = event("config", gen);
    e.width = w;
    e.height = h;
    e.fps = fps;
    e.orientation = o;
    push(e);
  }
  void session_orientation(std::uint64_t gen, int o) override {
    Event e = event("orientation", gen);
    e.orientation = o;
    push(e);
  }
  void session_ended(std::uint64_t gen, const std::string& reason) override {
    push(event("ended", gen, reason));
  }
  void server_stopped(const std::optional<std::string>& error) override {
    push(event("server_stopped", 0, error.value_or("-")));
  }

  std::vector<Event> all() const {
    std::lock_guard lock(_m);
    return _events;
  }
  std::vector<Event> of(const std::string& kind) const {
    std::vector<Event> out;
    for (auto& e : all()) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  // Waits until at least `count` events of `kind` have come.
  bool wait_for(const std::string& kind, std::size_t count = 1, Seconds limit = Seconds(8.0)) {
    std::unique_lock lock(_m);
    return _cv.wait_for(lock, limit, [&] {
      return static_cast<std::size_t>(std::count_if(
                 _events.begin(), _events.end(), [&](auto& e) { return e.kind == kind; })) >= count;
    });
  }

 private:
  static Event event(std::string kind, std::uint64_t gen, std::string text = {}) {
    Event e;
    e.kind = std::move(kind);
    e.gen = gen;
    e.text = std::move(text);
    return e;
  }
  void push(const Event& e) {
    {
      std::lock_guard lock(_m);
      _events.push_back(e);
    }
    _cv.notify_all();
  }
  mutable std::mutex _m;
  std::condition_variable _cv;
  std::vector<Event> _events;  // guarded by _m
};

}  // namespace orvella::receiver::test
