// Dial and DialAny of launcher/platform.h: the rules of the game-server
// probe, the same on every platform, on top of the socket calls of
// launcher/dial_sockets.h.
//
// Threads: Dial looks the name up on a detached helper thread, so that the
// lookup counts against the limit; when the limit passes first, that thread
// finishes on its own and its record (shared with it) goes with it.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "launcher/dial_sockets.h"
#include "launcher/platform.h"

namespace launcher {
namespace internal {

bool SplitServerAddress(const std::string& address, std::string& host, std::string& port) {
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') {
      return false;
    }
    host = address.substr(1, close - 1);
    port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host.find(':') != std::string::npos) return false;
  }
  return !port.empty();
}

}  // namespace internal

namespace {

using Clock = std::chrono::steady_clock;
using internal::Endpoint;

// At most this many addresses of one probe are tried.
constexpr size_t kMaxAddresses = 16;

struct Lookup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::vector<Endpoint> found;
};

// The addresses of host:port, or none when the deadline passes first.
std::vector<Endpoint> Resolve(const std::string& host, const std::string& port,
                              Clock::time_point deadline) {
  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host, port] {
    std::vector<Endpoint> found = internal::ResolveTcp(host, port, /*numeric_only=*/false);
    std::lock_guard lock(lookup->mu);
    lookup->found = std::move(found);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock lock(lookup->mu);
  if (!lookup->cv.wait_until(lock, deadline, [&] { return lookup->done; })) return {};
  return std::move(lookup->found);
}

// Starts a connect to every address at once and waits until one is made
// (true), every attempt has failed, or the deadline passes: an address that
// does not answer (IPv6 first on a network without it, a firewall that
// drops packets) costs the others nothing.
bool ConnectAny(const std::vector<Endpoint>& targets, Clock::time_point deadline) {
  std::vector<internal::Socket> pending;
  bool ok = false;
  for (const Endpoint& e : targets) {
    if (pending.size() >= kMaxAddresses) break;
    internal::Socket s;
    internal::ConnectStart started = internal::StartConnect(e, &s);
    if (started == internal::ConnectStart::kConnected) {
      ok = true;
      break;
    }
    if (started == internal::ConnectStart::kPending) pending.push_back(s);
  }
  std::vector<bool> finished;
  while (!ok && !pending.empty()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) break;
    if (!internal::WaitForConnects(pending, left, &finished)) break;
    std::vector<internal::Socket> still;
    for (size_t i = 0; i < pending.size(); ++i) {
      if (!finished[i]) {
        still.push_back(pending[i]);
      } else if (!ok && internal::Connected(pending[i])) {
        ok = true;
        internal::CloseSocket(pending[i]);
      } else {
        internal::CloseSocket(pending[i]);
      }
    }
    pending = std::move(still);
  }
  for (internal::Socket s : pending) internal::CloseSocket(s);
  return ok;
}

}  // namespace

bool Dial(const std::string& address, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::string host, port;
  if (!internal::SplitServerAddress(address, host, port)) return false;
  std::vector<Endpoint> targets = Resolve(host, port, deadline);
  if (targets.empty()) return false;
  return ConnectAny(targets, deadline);
}

bool DialAny(const std::vector<std::string>& addresses, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  std::vector<Endpoint> targets;
  for (const std::string& address : addresses) {
    std::string host, port;
    if (!internal::SplitServerAddress(address, host, port)) continue;
    for (Endpoint& e : internal::ResolveTcp(host, port, /*numeric_only=*/true)) {
      targets.push_back(std::move(e));
    }
  }
  return ConnectAny(targets, deadline);
}

}  // namespace launcher
