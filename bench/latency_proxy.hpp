#pragma once
// A TCP relay on 127.0.0.1 that makes loopback behave like a network with a given
// round-trip time: every chunk of bytes reaches the other side half a round trip
// after it was sent, in order, and the first bytes a client sends on a new
// connection wait one round trip more, as they would behind the TCP handshake.

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace korvex::bench {

class LatencyProxy {
 public:
  /// Relays to 127.0.0.1:`target_port`.
  LatencyProxy(int target_port, std::chrono::milliseconds round_trip);
  ~LatencyProxy();
  LatencyProxy(const LatencyProxy&) = delete;
  LatencyProxy& operator=(const LatencyProxy&) = delete;

  [[nodiscard]] int port() const { return _port; }
  /// Connections accepted so far.
  [[nodiscard]] int connections() const { return _accepted.load(); }

 private:
  struct Link;
  void accept_loop();

  int _target_port;
  std::chrono::milliseconds _round_trip;
  int _listen_fd = -1;
  int _port = 0;
  std::atomic<bool> _stopping{false};
  std::atomic<int> _accepted{0};
  std::mutex _mutex;
  std::vector<std::shared_ptr<Link>> _links;
  std::thread _acceptor;
};

}  // namespace korvex::bench
