#pragma once

// What the recorders report from their threads about the files they write.

#include <cstdint>
#include <filesystem>
#include <string>

namespace orvella::record {

struct RecorderEvent {
  enum class Kind {
    file_started,   // `path` was created
    file_finished,  // `path` is complete and closed, `frames` pictures
    failed,         // writing `path` failed with `error`; the recording has stopped
  };
  Kind kind;
  std::filesystem::path path;
  std::int64_t frames = 0;
  std::string error;
};

}  // namespace orvella::record
