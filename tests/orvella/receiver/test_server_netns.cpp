// Admission by real address: two network namespaces of the test's own, joined by a veth pair.
// The server listens in one; the peer side holds a private address (10.77.0.2) and a public
// one (203.0.113.5). Traffic stays between these two namespaces.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include "orvella/receiver/server.h"
#include "tests/orvella/receiver/doubles.h"
#include "tests/orvella/receiver/test_phone.h"
#include "tests/support/eventually.h"
#include "tests/support/fake_clock.h"
#include "tests/support/h264_writer.h"
#include "tests/support/phone_runner.h"
#include "tests/support/temp_dir.h"

namespace orvella::receiver {
namespace {

using namespace test;
using namespace testing_support;

// Runs `fn` on a thread that has joined the network namespace `name`.
void in_netns(const std::string& name, const std::function<void()>& fn) {
  std::string error;
  std::thread t([&] {
    UniqueFd ns(::open(("/var/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC));
    if (!ns || ::setns(ns.get(), CLONE_NEWNET) != 0) {
      error = "cannot enter network namespace " + name;
      return;
    }
    try {
      fn();
    } catch (const std::exception& e) {
      error = e.what();
    }
  });
  t.join();
  if (!error.empty()) throw std::runtime_error(error);
}

class ReceiverNetns : public testing::Test {
 protected:
  const std::string pc_ns = "orvella-pc-" + std::to_string(::getpid());
  const std::string phone_ns = "orvella-ph-" + std::to_string(::getpid());
  bool made = false;
  TempDir dir;
  pairing::Identity identity = pairing::load_or_create(dir.path(), "Netns PC");
  std::shared_ptr<RecordingEvents> events = std::make_shared<RecordingEvents>();
  std::shared_ptr<StreamStats> stats = std::make_shared<StreamStats>();
  std::unique_ptr<Ovl1Server> server;

  static int ip(const std::vector<std::string>& args) {
    return run_program("ip", args, Seconds(10.0)).status;
  }

  // Namespaces left by an earlier run of these tests that was killed before its clean-up.
  static void remove_stale() {
    std::istringstream list(run_program("ip", {"netns", "list"}, Seconds(10.0)).out);
    std::string name;
    while (list >> name) {
      for (const std::string prefix : {"orvella-pc-", "orvella-ph-"}) {
        if (name.rfind(prefix, 0) != 0) continue;
        const std::string pid = name.substr(prefix.size());
        if (!std::filesystem::exists("/proc/" + pid)) ip({"netns", "del", name});
      }
      list.ignore(1000, '\n');
    }
  }

  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making network namespaces needs root";
    if (std::string(PHONE_BIN).empty()) GTEST_SKIP() << "ovl1-phone is not built here";
    remove_stale();
    if (ip({"netns", "add", pc_ns}) != 0) {
      GTEST_SKIP() << "this system cannot make network namespaces (ip netns add failed)";
    }
    made = true;
    const std::vector<std::vector<std::string>> steps{
        {"netns", "add", phone_ns},
        {"-n", pc_ns, "link", "add", "veth-pc", "type", "veth", "peer", "name", "veth-ph", "netns",
         phone_ns},
        {"-n", pc_ns, "addr", "add", "10.77.0.1/24", "dev", "veth-pc"},
        {"-n", pc_ns, "addr", "add", "203.0.113.1/24", "dev", "veth-pc"},
        {"-n", pc_ns, "link", "set", "veth-pc", "up"},
        {"-n", pc_ns, "link", "set", "lo", "up"},
        {"-n", phone_ns, "addr", "add", "10.77.0.2/24", "dev", "veth-ph"},
        {"-n", phone_ns, "addr", "add", "203.0.113.5/24", "dev", "veth-ph"},
        {"-n", phone_ns, "link", "set", "veth-ph", "up"},
        {"-n", phone_ns, "link", "set", "lo", "up"},
    };
    for (const auto& step : steps) {
      ASSERT_EQ(ip(step), 0) << "ip " << testing::PrintToString(step);
    }
    // Addresses become usable once duplicate address detection is done; IPv4 has none, but
    // the links take a moment to come up.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    // The listening socket is made inside the PC's namespace and stays there.
    server = std::make_unique<Ovl1Server>(0, identity, std::make_shared<RecordingDecoder>(), events,
                                          stats, /*allow_loopback=*/false);
    in_netns(pc_ns, [&] { server->start(); });
  }

  void TearDown() override {
    if (server) server->stop();
    server.reset();
    if (made) {
      ip({"netns", "del", phone_ns});
      ip({"netns", "del", pc_ns});
    }
  }
};

TEST_F(ReceiverNetns, PrivatePeerIsAdmittedAndPublicPeerIsRefusedBeforeTls) {
  const int port = server->port();

  std::optional<Bytes> refused;
  in_netns(phone_ns, [&] {
    UniqueFd fd = tcp_connect(port, "203.0.113.5", "203.0.113.1");
    refused = wait_closed(fd.get(), Seconds(3.0));
  });
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->empty());  // closed without a single byte: no TLS was started
  EXPECT_EQ(stats->rejected, 1);
  EXPECT_EQ(stats->last_rejected(),
            "203.0.113.5 \u2014 not a private (home/office) network address");
  EXPECT_EQ(stats->connections, 0);
  EXPECT_TRUE(server->listening());

  const ProgramRun run = run_program(
      "ip", {"netns", "exec", phone_ns, PHONE_BIN, "--link",
             identity.pairing_uri("10.77.0.1", port), "--size", "320x240", "--seconds", "1"});
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  ASSERT_TRUE(events->wait_for("ended"));
  EXPECT_EQ(events->of("started")[0].peer, "10.77.0.2");
  EXPECT_EQ(events->of("ended")[0].text, "bye");
  EXPECT_EQ(stats->connections, 1);
  EXPECT_EQ(stats->aus.load(), nlohmann::json::parse(run.out)["sent"]["aus"].get<std::int64_t>());
  EXPECT_EQ(stats->rejected, 1);
}

}  // namespace
}  // namespace orvella::receiver
