#pragma once
// A real SMTP server for tests: Debian's aiosmtpd, run by /usr/bin/python3 from
// tests/support/smtp_server.py, listening on a free port of 127.0.0.1. It records
// what every client sent (as received, in the clear or inside TLS), each login
// attempt and each accepted message.

#include "support/test_ca.hpp"

#include <chrono>
#include <string>
#include <vector>

namespace korvex::testing {

struct SmtpServerOptions {
  enum class Tls {
    Implicit,  ///< TLS from the first byte
    StartTls,  ///< plain, offers STARTTLS and requires it before anything else
    None,      ///< plain, offers no STARTTLS, and offers AUTH in the clear
  };
  Tls tls = Tls::Implicit;
  CertFiles cert;                         ///< the server's certificate, unless Tls::None
  std::string user = "alice@example.test";
  std::string password = "s3cret pass";
  bool offer_auth = true;                 ///< false: no AUTH in the EHLO reply
  std::vector<std::string> exclude_mechanisms;  ///< e.g. {"PLAIN"} to offer LOGIN only
  std::vector<std::string> refuse_rcpt;   ///< recipients answered 550
  std::string greeting;                   ///< replaces the 220 greeting when set
  std::string quit_reply;                 ///< replaces the 221 reply to QUIT when set
  std::string mail_reply;                 ///< replaces the 250 reply to MAIL FROM when set
  std::string data_reply;                 ///< replaces the 250 reply to the message when set
  bool quit_hang_up = false;              ///< close the connection on QUIT without a reply
  bool stall_mail = false;                ///< never answer MAIL FROM
  bool silent = false;                    ///< accept connections and never answer
  /// Not zero: greet with a multi-line 220 reply that never ends, one line per interval.
  std::chrono::milliseconds drip_greeting{0};
};

/// One line the client sent (CR LF removed).
struct SmtpLine {
  bool tls = false;  ///< arrived inside TLS
  std::string text;
};

struct SmtpLogin {
  std::string mechanism;
  std::string login;
  std::string password;
};

struct SmtpDelivery {
  std::string mail_from;
  std::vector<std::string> rcpt_tos;
  std::string data;  ///< the message as received, dot-stuffing removed
  // The same message as Python's e-mail parser reads it (headers decoded).
  std::string subject;
  std::string from;
  std::string to;
  std::string body;
};

class SmtpServer {
 public:
  explicit SmtpServer(SmtpServerOptions options);
  ~SmtpServer();
  SmtpServer(const SmtpServer&) = delete;
  SmtpServer& operator=(const SmtpServer&) = delete;

  [[nodiscard]] int port() const { return _port; }

  // Each of these first waits (a few seconds at most) until every connection the
  // server accepted has ended, so that they see the whole dialogue.

  /// Connections accepted (for implicit TLS: those whose handshake succeeded).
  [[nodiscard]] int connections() const;
  /// Every line the clients sent, in order, message content included.
  [[nodiscard]] std::vector<SmtpLine> lines() const;
  /// The command lines only: `lines()` without the message content after DATA.
  [[nodiscard]] std::vector<SmtpLine> commands() const;
  /// The first word of each command, upper-cased ("EHLO", "AUTH", "QUIT").
  [[nodiscard]] std::vector<std::string> verbs() const;
  /// All bytes received outside TLS.
  [[nodiscard]] std::string received_in_clear() const;
  [[nodiscard]] std::vector<SmtpLogin> logins() const;
  [[nodiscard]] std::vector<SmtpDelivery> deliveries() const;

 private:
  struct Events;
  [[nodiscard]] Events events() const;
  void stop() noexcept;

  std::string _dir;
  std::string _events_path;
  int _pid = -1;
  int _stdin = -1;
  int _stdout = -1;
  int _port = 0;
};

}  // namespace korvex::testing
