#pragma once

// Runs ovl1-phone as a real child process and hands back its exit status and JSON summary.

#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <initializer_list>
#include <string>
#include <vector>

#include "orvella/base/clock.h"
#include "tests/support/run_program.h"

namespace orvella::receiver::test {

#ifdef ORVELLA_PHONE_BIN
inline constexpr const char* PHONE_BIN = ORVELLA_PHONE_BIN;
#else
inline constexpr const char* PHONE_BIN = "";
#endif

struct PhoneRun {
  int status = -1;  // exit status, or -1 when it did not exit normally
  nlohmann::json summary;
  std::string out, err;
};

// The phone's arguments for streaming to `port` on this host with the pairing kept in
// `data_dir`, followed by `more`.
inline std::vector<std::string> phone_args(const std::filesystem::path& data_dir, int port,
                                           std::initializer_list<std::string> more = {}) {
  std::vector<std::string> args{"--data-dir", data_dir.string(), "--port", std::to_string(port)};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Runs the phone (no shell), waiting at most `limit` (then kills it), and reads its standard
// output as its JSON summary.
inline PhoneRun run_phone(const std::vector<std::string>& args, Seconds limit = Seconds(60.0)) {
  testing_support::ProgramRun run = testing_support::run_program(PHONE_BIN, args, limit);
  PhoneRun phone;
  phone.status = run.status;
  phone.summary = nlohmann::json::parse(run.out, nullptr, false);
  phone.out = std::move(run.out);
  phone.err = std::move(run.err);
  return phone;
}

// Runs the phone on a thread of its own, for tests that act while it streams.
inline std::future<PhoneRun> start_phone(std::vector<std::string> args,
                                         Seconds limit = Seconds(60.0)) {
  return std::async(std::launch::async,
                    [args = std::move(args), limit] { return run_phone(args, limit); });
}

}  // namespace orvella::receiver::test
