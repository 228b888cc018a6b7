/*
 * Sits between a client and a TCP server on the loopback interface and delays every chunk of bytes
 * to simulate a round trip. The constructor binds a listener to a free port and starts the accept
 * loop. Each accepted client gets its own connection to the target port and a Link with two
 * Directions. Each Direction has a reader thread that stamps chunks with a due time and a writer
 * thread that sends them once due. The destructor stops accepting and shuts down every socket so
 * the relay threads end, then joins them by destroying the links.
 */
#include "latency_proxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <stdexcept>
#include <string>

namespace korvex::bench {

namespace {

using Steady = std::chrono::steady_clock;

// Disables Nagle's algorithm so that small chunks leave as soon as the writer sends them, instead
// of adding their own wait on top of the proxy's delay.
void no_delay(int fd) {
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Port 0 asks the kernel for any free port, which the constructor then reads back with
// `getsockname`.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

/// One direction of a connection: a reader that stamps each chunk with the time it
/// may arrive, and a writer that delivers it then.
struct Direction {
  struct Chunk {
    Steady::time_point due;
    std::string bytes;  ///< empty: the end of the stream
  };
  int from = -1;
  int to = -1;
  std::chrono::microseconds delay{0};
  std::chrono::microseconds first_extra{0};  ///< added to the first chunk only
  std::mutex mutex;
  std::condition_variable ready;
  std::deque<Chunk> chunks;

  void read_all() {
    char buf[16384];
    bool first = true;
    for (;;) {
      const ssize_t n = ::read(from, buf, sizeof buf);
      // A read result of zero or less ends the stream, but it still queues an empty chunk, so the
      // writer ends its side after the same delay as the data.
      Chunk chunk{Steady::now() + delay + (first ? first_extra : std::chrono::microseconds(0)),
                  n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string()};
      first = false;
      {
        std::lock_guard lock(mutex);
        chunks.push_back(std::move(chunk));
      }
      ready.notify_one();
      if (n <= 0) return;
    }
  }

  void write_all() {
    for (;;) {
      Chunk chunk;
      {
        std::unique_lock lock(mutex);
        // Chunks leave strictly in read order. The first chunk's extra wait therefore also holds
        // back every chunk read behind it.
        ready.wait(lock, [&] { return !chunks.empty(); });
        chunk = std::move(chunks.front());
        chunks.pop_front();
      }
      std::this_thread::sleep_until(chunk.due);
      // The empty chunk is passed on as a half-close, so the receiver sees end of stream while the
      // other direction can still carry data.
      if (chunk.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      for (size_t sent = 0; sent < chunk.bytes.size();) {
        const ssize_t n = ::send(to, chunk.bytes.data() + sent, chunk.bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
          ::shutdown(from, SHUT_RD);  // the other side is gone: stop reading too
          return;
        }
        sent += static_cast<size_t>(n);
      }
    }
  }
};

}  // namespace

struct LatencyProxy::Link {
  int client = -1;
  int server = -1;
  Direction up;    // client to server
  Direction down;  // server to client
  std::vector<std::thread> threads;

  // Threads are joined before the sockets are closed, so no relay thread is left using a closed
  // descriptor.
  ~Link() {
    for (auto& t : threads) {
      if (t.joinable()) t.join();
    }
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
};

LatencyProxy::LatencyProxy(int target_port, std::chrono::milliseconds round_trip)
    : _target_port(target_port), _round_trip(round_trip) {
  _listen_fd = ::socket(AF_INET, SOCK_STREAM, 0);
  const int one = 1;
  setsockopt(_listen_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr = loopback(0);
  if (::bind(_listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(_listen_fd, 64) != 0) {
    throw std::runtime_error("latency proxy could not listen");
  }
  socklen_t len = sizeof addr;
  getsockname(_listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  _port = ntohs(addr.sin_port);
  _acceptor = std::thread([this] { accept_loop(); });
}

LatencyProxy::~LatencyProxy() {
  // Setting `_stopping` and shutting down the listener wakes the blocked accept, so the acceptor
  // thread ends and can be joined.
  _stopping = true;
  ::shutdown(_listen_fd, SHUT_RDWR);
  if (_acceptor.joinable()) _acceptor.join();
  ::close(_listen_fd);
  // Shutting down both sockets of each link ends the readers with end of stream and makes the
  // writers' sends fail, so the joins in `~Link` can return.
  std::lock_guard lock(_mutex);
  for (auto& link : _links) {
    ::shutdown(link->client, SHUT_RDWR);
    ::shutdown(link->server, SHUT_RDWR);
  }
  _links.clear();  // joins every relay thread
}

void LatencyProxy::accept_loop() {
  const auto half = std::chrono::duration_cast<std::chrono::microseconds>(_round_trip) / 2;
  for (;;) {
    const int client = ::accept(_listen_fd, nullptr, nullptr);
    // accept fails once the listener has been shut down, which ends this loop.
    if (client < 0) return;
    if (_stopping) {
      ::close(client);
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in target = loopback(_target_port);
    // A failed connect to the target drops only this client, and the loop keeps accepting.
    if (::connect(server, reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) {
      ::close(server);
      ::close(client);
      continue;
    }
    ++_accepted;
    no_delay(client);
    no_delay(server);
    auto link = std::make_shared<Link>();
    link->client = client;
    link->server = server;
    link->up.from = client;
    link->up.to = server;
    link->up.delay = half;
    // Example: with a 100 ms round trip, half is 50 000 µs. The first client chunk is then due 150
    // ms after it is read, and later chunks and every reply 50 ms after. Each request and reply
    // pair thus adds 100 ms.
    link->up.first_extra = std::chrono::duration_cast<std::chrono::microseconds>(_round_trip);  // the handshake
    link->down.from = server;
    link->down.to = client;
    link->down.delay = half;
    // The threads capture a raw pointer. The Link outlives them because its destructor joins every
    // thread before the Link is freed.
    Link* l = link.get();
    link->threads.emplace_back([l] { l->up.read_all(); });
    link->threads.emplace_back([l] { l->up.write_all(); });
    link->threads.emplace_back([l] { l->down.read_all(); });
    link->threads.emplace_back([l] { l->down.write_all(); });
    std::lock_guard lock(_mutex);
    _links.push_back(std::move(link));
  }
}

}  // namespace korvex::bench
