#pragma once
// The e-mail notifier: one plain-text message per call over SMTP, through the server
// and to the recipients that the settings name.

#include "platform/json.hpp"

#include <chrono>
#include <string>

namespace korvex {

/// How a sender reaches its server, beyond its six fields. The defaults are what
/// the program uses; tests shorten the time-out and trust their own authority.
struct SmtpOptions {
  /// Bounds opening the connection and each later wait on the server.
  std::chrono::milliseconds timeout{std::chrono::seconds(20)};
  /// PEM file of the only trusted authorities; empty: the system's trusted ones.
  std::string ca_file;
  /// Bounds the whole send, from the name lookup to the reply to QUIT, so that a
  /// server that answers slowly line by line cannot hold the caller for long.
  std::chrono::milliseconds send_limit{std::chrono::seconds(60)};
};

class EmailSender {
 public:
  EmailSender(std::string host, int port, bool secure, std::string user, std::string password,
              std::string mail_to, SmtpOptions options = {});

  /// A sender from the e-mail keys of a `Settings` record (`email_provider`,
  /// `smtp_secure`, `smtp_host`, `smtp_port`, `smtp_user`, `smtp_pass`, `mail_to`),
  /// with the provider presets applied: "gmail" and "yahoo" force implicit TLS and
  /// default to port 465, "outlook" forces STARTTLS and defaults to port 587, each
  /// with its provider's submission host when `smtp_host` is empty; any other
  /// provider uses the typed values. Sends nothing.
  /// Throws korvex::Error for a `smtp_port` that is neither a whole number nor the
  /// text of one, or a value of a type the record never holds.
  [[nodiscard]] static EmailSender from_settings(const Json& settings);

  /// Delivers one message with `subject` and `body` from `user` to every address of
  /// `mail_to`. Implicit TLS when `secure`, otherwise STARTTLS (never a plain
  /// dialogue); the server's certificate must chain to a trusted authority and name
  /// `host`; the login is always attempted. The message is built before any
  /// connection. Returns once the server has accepted the message and answered QUIT.
  /// Each wait on the server has `SmtpOptions::timeout`, the whole dialogue
  /// `SmtpOptions::send_limit`.
  /// Throws korvex::Error for every failure (a header with a line break, an address
  /// holding white space, "<" or ">", no host, connection, time-out, the whole send
  /// past its limit, TLS, a refusal, QUIT); a refusal's text carries the
  /// server's reply code and text. The error text never holds the credentials.
  void send(const std::string& subject, const std::string& body) const;

  const std::string host;      ///< empty: no server
  const int port;              ///< 0: 465 with implicit TLS, 25 with STARTTLS
  const bool secure;           ///< implicit TLS; otherwise STARTTLS
  const std::string user;      ///< login name and From address
  const std::string password;  ///< login password
  const std::string mail_to;   ///< the To header: one address or several separated by commas

 private:
  SmtpOptions _options;
};

}  // namespace korvex
