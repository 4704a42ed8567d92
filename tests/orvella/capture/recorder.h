#pragma once

// Records what a source emits, in order, on the GUI thread, for the sources' tests.

#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>
#include <QStringList>
#include <string>
#include <vector>

#include "orvella/capture/source.h"

namespace orvella::capture {

// Everything a source emitted, in order, on the GUI thread.
struct Emitted {
  QString kind;  // "status", "running", "disconnected", "phone", "orientation", "frame"
  QString text;
  int number = 0;
  QSize size;
};

class Recorder {
 public:
  explicit Recorder(Source& source) {
    QObject::connect(&source, &Source::status, &_ctx,
                     [this](const QString& t) { add("status", t); });
    QObject::connect(&source, &Source::running_changed, &_ctx,
                     [this](bool on) { add("running", {}, on ? 1 : 0); });
    QObject::connect(&source, &Source::disconnected, &_ctx, [this] { add("disconnected"); });
    QObject::connect(&source, &Source::phone_changed, &_ctx,
                     [this](const QString& name) { add("phone", name); });
    QObject::connect(&source, &Source::orientation_changed, &_ctx,
                     [this](int o) { add("orientation", {}, o); });
    QObject::connect(&source, &Source::frame_ready, &_ctx,
                     [this](const QImage& img) {
                       // The size as decoded: the decoder turns pictures for the phone.
                       add("frame", {}, 0, decoded_size(img));
                     });
  }

  const std::vector<Emitted>& all() const { return _all; }
  void clear() { _all.clear(); }
  std::vector<Emitted> of(const QString& kind, std::size_t from = 0) const {
    std::vector<Emitted> out;
    for (std::size_t i = from; i < _all.size(); ++i) {
      if (_all[i].kind == kind) out.push_back(_all[i]);
    }
    return out;
  }
  QStringList texts(const QString& kind) const {
    QStringList out;
    for (const Emitted& e : of(kind)) out << e.text;
    return out;
  }
  std::vector<int> numbers(const QString& kind, std::size_t from = 0) const {
    std::vector<int> out;
    for (const Emitted& e : of(kind, from)) out.push_back(e.number);
    return out;
  }
  // Position of the first emission of `kind` with `text`, or npos.
  std::size_t find(const QString& kind, const QString& text) const {
    for (std::size_t i = 0; i < _all.size(); ++i) {
      if (_all[i].kind == kind && _all[i].text == text) return i;
    }
    return std::string::npos;
  }
  QString last_status() const {
    const auto s = of("status");
    return s.empty() ? QString() : s.back().text;
  }

 private:
  void add(const QString& kind, const QString& text = {}, int number = 0, QSize size = {}) {
    _all.push_back({kind, text, number, size});
  }

  QObject _ctx;
  std::vector<Emitted> _all;
};

}  // namespace orvella::capture
