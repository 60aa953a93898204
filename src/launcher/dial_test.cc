// The game-server probe (Dial, DialAny) against real sockets on 127.0.0.1:
// our fault server as the game server (in the test host under Wine), and a
// port where nothing listens. The address rule is checked as a table. (A
// server that never answers, whose SYNs are dropped, is made with a full
// accept queue in the launcher's app_test on Linux.)
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/dial_sockets.h"
#include "launcher/platform.h"
#include "testsupport/fault_server.h"
#include "testsupport/ports.h"

namespace launcher {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

TEST(DialTest, ServerAddressForms) {
  struct Row {
    std::string address;
    bool ok;
    std::string host, port;
  } rows[] = {
      {"127.0.0.1:5051", true, "127.0.0.1", "5051"},
      {"play.example.com:5051", true, "play.example.com", "5051"},
      {"[::1]:5051", true, "::1", "5051"},
      {"[fe80::1%eth0]:7", true, "fe80::1%eth0", "7"},
      {":5051", true, "", "5051"},  // the system's own loopback
      {"play.example.com", false, "", ""},
      {"play.example.com:", false, "", ""},
      {"::1:5051", false, "", ""},  // a bare IPv6 address needs brackets
      {"[::1]", false, "", ""},
      {"[::1]5051", false, "", ""},
      {"[::1:5051", false, "", ""},
      {"", false, "", ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    std::string host, port;
    ASSERT_EQ(internal::SplitServerAddress(r.address, host, port), r.ok);
    if (!r.ok) continue;
    EXPECT_EQ(host, r.host);
    EXPECT_EQ(port, r.port);
  }
}

// A server that accepts is online, by number and by name; the probe sends
// nothing on the connection. Refused ports, addresses without a port and
// names that do not resolve are offline, each well within the limit.
TEST(DialTest, OnlineOnlyWhereAConnectionIsMade) {
  testsupport::FaultServer server;
  ASSERT_GT(server.port(), 0);
  const std::string up = std::to_string(server.port());
  const std::string refused = std::to_string(testsupport::FreePort());
  struct Row {
    std::string address;
    bool online;
  } rows[] = {
      {"127.0.0.1:" + up, true},
      // "localhost" may give ::1 first, where nothing listens: the addresses
      // race, and 127.0.0.1 answers.
      {"localhost:" + up, true},
      {"127.0.0.1:" + refused, false},
      {"localhost:" + refused, false},
      {"127.0.0.1", false},
      {"", false},
      {"no-such-server.invalid:5051", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.address);
    const int before = server.ConnectionCount();
    const auto started = Clock::now();
    EXPECT_EQ(Dial(r.address, 4s), r.online);
    EXPECT_LT(Clock::now() - started, 3s);
    if (r.online) {
      // The fault server counts the connection once it has accepted it.
      for (auto until = Clock::now() + 2s;
           server.ConnectionCount() == before && Clock::now() < until;) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_EQ(server.ConnectionCount(), before + 1);
    }
  }
  EXPECT_TRUE(server.Requests().empty()) << "the probe sent a request";
}

// DialAny tries numeric addresses only, all at once: a refused one before
// the server does not hide it, a name among them is skipped without a
// lookup, and when none connects the answer comes as soon as all have
// failed, not at the end of the limit.
TEST(DialTest, EveryNumericAddressIsTriedAtOnce) {
  testsupport::FaultServer server;
  ASSERT_GT(server.port(), 0);
  const std::string up = "127.0.0.1:" + std::to_string(server.port());
  const std::string refused = "127.0.0.1:" + std::to_string(testsupport::FreePort());
  const std::string refused_v6 = "[::1]:" + std::to_string(testsupport::FreePort());
  struct Row {
    std::string name;
    std::vector<std::string> addresses;
    bool online;
  } rows[] = {
      {"refused, then up", {refused, up}, true},
      {"IPv6 refused, refused, then up", {refused_v6, refused, up}, true},
      {"a name, then up", {"localhost:" + std::to_string(server.port()), up}, true},
      {"a name alone", {"localhost:" + std::to_string(server.port())}, false},
      {"refused only", {refused, refused_v6}, false},
      {"nothing", {}, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const auto started = Clock::now();
    EXPECT_EQ(DialAny(r.addresses, 10s), r.online);
    EXPECT_LT(Clock::now() - started, 3s);
  }
}

}  // namespace
}  // namespace launcher
