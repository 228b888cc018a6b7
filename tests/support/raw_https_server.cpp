/*
 * Runs one background thread that polls the listening socket together with the read end of a stop
 * pipe, and serves accepted connections one after another. Each connection gets a TLS handshake,
 * is read up to the blank line that ends the headers, and receives the fixed answer followed by a
 * TLS shutdown. The destructor writes to the pipe, joins the thread, and only then frees the pipe
 * and the SSL context that the thread uses.
 */
#include "support/raw_https_server.hpp"

#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <stdexcept>

namespace korvex::testing {

RawHttpsServer::RawHttpsServer(const CertFiles& cert, std::string answer) : _answer(std::move(answer)) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr || SSL_CTX_use_certificate_chain_file(ctx, cert.cert_path.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx, cert.key_path.c_str(), SSL_FILETYPE_PEM) != 1) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("raw HTTPS server: cannot load the certificate");
  }
  _ctx = ctx;
  if (::pipe2(_stop_fd, O_CLOEXEC) != 0) {
    SSL_CTX_free(ctx);
    throw std::runtime_error("raw HTTPS server: cannot make its stop pipe");
  }
  _thread = std::thread([this] {
    for (;;) {
      pollfd fds[2] = {{_listener.fd(), POLLIN, 0}, {_stop_fd[0], POLLIN, 0}};
      // A failed poll, such as one interrupted by a signal, is simply retried.
      if (::poll(fds, 2, -1) < 0) continue;
      // The stop pipe is checked before accept, so a connection still waiting when stopping begins
      // is never served.
      if (fds[1].revents != 0) return;
      const int client = ::accept(_listener.fd(), nullptr, nullptr);
      if (client >= 0) serve_one(client);
    }
  });
}

RawHttpsServer::~RawHttpsServer() {
  (void)::write(_stop_fd[1], "x", 1);
  _thread.join();
  ::close(_stop_fd[0]);
  ::close(_stop_fd[1]);
  SSL_CTX_free(static_cast<SSL_CTX*>(_ctx));
}

void RawHttpsServer::serve_one(int client) {
  const timeval wait{5, 0};  // a client that stalls cannot hold the server
  ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  ::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &wait, sizeof wait);
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(_ctx));
  SSL_set_fd(ssl, client);
  if (SSL_accept(ssl) == 1) {
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const int n = SSL_read(ssl, buffer, sizeof buffer);
      if (n <= 0) break;
      request.append(buffer, static_cast<size_t>(n));
    }
    // Nothing after the blank line is waited for. A connection that closes or times out before the
    // blank line gets no answer and is not counted.
    if (request.find("\r\n\r\n") != std::string::npos) {
      ++_requests;
      for (size_t sent = 0; sent < _answer.size();) {
        const int n = SSL_write(ssl, _answer.data() + sent, static_cast<int>(_answer.size() - sent));
        if (n <= 0) break;
        sent += static_cast<size_t>(n);
      }
      (void)SSL_shutdown(ssl);
    }
  }
  SSL_free(ssl);
  ::close(client);
}

}  // namespace korvex::testing
