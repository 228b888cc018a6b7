#pragma once
// An HTTPS server on 127.0.0.1 that answers every request with bytes the test writes
// itself, status line included: for answers the scripted fake server cannot give,
// such as a reason phrase of the test's own choosing. One connection at a time; each
// is closed after its answer.

#include "support/loopback_listener.hpp"
#include "support/test_ca.hpp"

#include <atomic>
#include <string>
#include <thread>

namespace korvex::testing {

class RawHttpsServer {
 public:
  /// `answer`: the whole answer, from "HTTP/1.1 ..." to the last byte of the body.
  RawHttpsServer(const CertFiles& cert, std::string answer);
  ~RawHttpsServer();
  RawHttpsServer(const RawHttpsServer&) = delete;
  RawHttpsServer& operator=(const RawHttpsServer&) = delete;

  [[nodiscard]] std::string base_url() const { return "https://127.0.0.1:" + std::to_string(_listener.port()); }
  /// How many requests were read whole.
  [[nodiscard]] int requests() const { return _requests.load(); }

 private:
  void serve_one(int client);

  std::string _answer;
  void* _ctx = nullptr;  // SSL_CTX*
  LoopbackListener _listener;
  int _stop_fd[2] = {-1, -1};
  std::atomic<int> _requests{0};
  std::thread _thread;
};

}  // namespace korvex::testing
