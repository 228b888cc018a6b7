#pragma once
// A listening TCP socket on 127.0.0.1 at a port the system picks, for the small
// servers of the tests; closed with the object.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace korvex::testing {

class LoopbackListener {
 public:
  explicit LoopbackListener(int backlog = 8) {
    _fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (_fd < 0 || ::bind(_fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(_fd, backlog) != 0 ||
        ::getsockname(_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (_fd >= 0) ::close(_fd);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    _port = ntohs(address.sin_port);
  }
  ~LoopbackListener() { ::close(_fd); }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  [[nodiscard]] int fd() const { return _fd; }
  [[nodiscard]] int port() const { return _port; }

 private:
  int _fd = -1;
  int _port = 0;
};

}  // namespace korvex::testing
