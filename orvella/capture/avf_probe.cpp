/*
 * Turns FFmpeg's avfoundation listing messages into devices, picks the index a run opens, and
 * keeps a run's stop flag. parse_avf_listing tracks which section it is in and keeps only numbered
 * video entries. request_stop and interrupted let FFmpeg's blocking calls notice a stop.
 */
#include "orvella/capture/avf_probe.h"

#include <algorithm>
#include <cctype>

namespace orvella::capture {

namespace {

std::string trimmed(std::string_view text) {
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!text.empty() && space(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  while (!text.empty() && space(static_cast<unsigned char>(text.back()))) text.remove_suffix(1);
  return std::string(text);
}

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool contains(const std::string& text, std::string_view part) {
  return text.find(part) != std::string::npos;
}

}  // namespace

std::vector<DeviceSource::Device> parse_avf_listing(const std::vector<std::string>& messages) {
  std::vector<DeviceSource::Device> devices;
  // Lines before any section header count as outside the video section and are skipped.
  bool video = false;
  for (const std::string& raw : messages) {
    const std::string message = trimmed(raw);
    const std::string folded = lower(message);
    // Headers are matched on the case-folded text; an audio header ends the video section, so
    // audio devices are never kept.
    if (contains(folded, "video devices")) {
      video = true;
      continue;
    }
    if (contains(folded, "audio devices")) {
      video = false;
      continue;
    }
    if (!video || message.empty() || message.front() != '[') continue;
    const std::size_t close = message.find(']');
    if (close == std::string::npos) continue;
    // For "[2] iPhone" close is 2, so the index is "2" and the label "iPhone"; "[]" or "[a1]" fail
    // the digit check below.
    const std::string index = message.substr(1, close - 1);
    const std::string label = trimmed(std::string_view(message).substr(close + 1));
    if (index.empty() || !std::all_of(index.begin(), index.end(),
                                      [](unsigned char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    const std::string folded_label = lower(label);
    if (contains(folded_label, "camera") || contains(folded_label, "desk view") ||
        contains(folded_label, "capture screen")) {
      continue;
    }
    devices.push_back({QString::fromStdString(index), QString::fromStdString(label)});
  }
  return devices;
}

std::optional<QString> device_to_open(const QString& udid,
                                      const std::vector<DeviceSource::Device>& listing) {
  if (listing.empty()) return std::nullopt;
  // Indices move when devices come and go: a chosen one counts only while it is still offered.
  for (const DeviceSource::Device& d : listing) {
    // An empty udid never matches, so it falls through to the first entry.
    if (!udid.isEmpty() && d.id == udid) return d.id;
  }
  return listing.front().id;
}

void ProbeRun::request_stop() {
  // Taking the delivery lock waits out any hand-over in progress, so none starts after this
  // returns.
  std::lock_guard lock(_deliver_lock);
  _stop.store(true, std::memory_order_release);
}

int ProbeRun::interrupted(void* run) {
  return static_cast<ProbeRun*>(run)->stopping() ? 1 : 0;
}

}  // namespace orvella::capture
