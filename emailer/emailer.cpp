#include "emailer/emailer.hpp"

#include "emailer/message.hpp"
#include "emailer/smtp_reply.hpp"
#include "platform/base64.hpp"
#include "platform/error.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "platform/tls_socket.hpp"
#include "platform/unicode_text.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

namespace korvex {

namespace {

// ---------------------------------------------------------------------------
// Settings

struct Preset {
  std::string_view provider;
  std::string_view host;  // the provider's submission host for `port`
  int port;
  bool secure;
};

constexpr Preset PROVIDER_PRESETS[] = {
    {"gmail", "smtp.gmail.com", 465, true},
    {"outlook", "smtp-mail.outlook.com", 587, false},
    {"yahoo", "smtp.mail.yahoo.com", 465, true},
};

constexpr int IMPLICIT_TLS_PORT = 465;
constexpr int STARTTLS_PORT = 25;

// The text under `key`; `fallback` when the key is missing or its value is empty
// (or another false-like value).
std::string text_setting(const Json& settings, const char* key, const std::string& fallback) {
  const auto it = settings.find(key);
  if (it == settings.end() || !py_truthy(*it)) return fallback;
  if (!it->is_string()) throw Error(std::string("settings: ") + key + " is not a text");
  return it->get<std::string>();
}

// Without white space at both ends, as typed values are read everywhere in the program
// (Unicode white space too, such as a no-break space pasted with a password).
std::string trimmed(const std::string& text) { return strip_unicode(text); }

// An integer spelled by a text: an optional sign and decimal digits, blanks around.
std::optional<long long> integer_of_text(std::string_view raw) {
  const std::string stripped = strip_unicode(raw);
  std::string_view text = stripped;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  long long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    if (value > (std::numeric_limits<long long>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return negative ? -value : value;
}

int port_setting(const Json& settings) {
  const auto it = settings.find("smtp_port");
  if (it == settings.end() || !py_truthy(*it)) return 0;
  const Json& value = *it;
  std::optional<long long> port;
  if (value.is_number_integer()) {
    port = value.get<long long>();
  } else if (value.is_number_float()) {
    const double d = value.get<double>();
    if (std::isfinite(d) && std::fabs(d) < 1e18) port = static_cast<long long>(std::trunc(d));
  } else if (value.is_string()) {
    port = integer_of_text(value.get_ref<const std::string&>());
  }
  if (!port) throw Error("settings: smtp_port is not a whole number: " + clipped(value.dump()));
  if (*port < std::numeric_limits<int>::min() || *port > std::numeric_limits<int>::max()) {
    throw Error("settings: smtp_port is out of range: " + clipped(value.dump()));
  }
  return static_cast<int>(*port);
}

// ---------------------------------------------------------------------------
// The SMTP dialogue

using smtp::Reply;

class Session {
 public:
  explicit Session(TlsSocket& socket) : _socket(socket) {}

  /// False once the connection is closed, broken or out of step (after a time-out).
  [[nodiscard]] bool usable() const { return _usable; }
  /// False once the server has closed the connection or TLS has failed on it; a
  /// connection that is only out of step can still take a last QUIT.
  [[nodiscard]] bool open() const { return _open; }

  void start_tls(const std::string& ca_file) {
    try {
      _socket.start_tls(ca_file);
    } catch (const Error& e) {
      _usable = false;
      _open = false;
      throw Error(std::string("SMTP TLS: ") + e.what());
    }
  }

  /// One reply; nothing when the server closed the connection before it.
  std::optional<Reply> try_read(const char* step) {
    Reply reply;
    for (;;) {
      std::optional<std::string> line;
      try {
        line = _socket.read_line(smtp::MAX_REPLY_LINE);
      } catch (const Error& e) {
        throw broken(step, e.what());
      }
      if (!line) {
        _open = false;
        if (reply.lines.empty()) {
          _usable = false;
          return std::nullopt;
        }
        throw broken(step, "the server closed the connection inside a reply");
      }
      switch (smtp::add_reply_line(reply, *line)) {
        case smtp::ReplyLine::More:
          break;
        case smtp::ReplyLine::Last:
          return reply;
        case smtp::ReplyLine::Malformed:
          throw broken(step, "malformed reply from the server");
      }
    }
  }

  Reply read(const char* step) {
    std::optional<Reply> reply = try_read(step);
    if (!reply) throw broken(step, "the server closed the connection");
    return *reply;
  }

  /// Sends the bytes; false when the server has closed the connection.
  bool try_send(std::string_view bytes, const char* step) {
    bool sent = false;
    try {
      sent = _socket.write(bytes);
    } catch (const Error& e) {
      throw broken(step, e.what());
    }
    if (!sent) _usable = _open = false;
    return sent;
  }

  void send(std::string_view bytes, const char* step) {
    if (!try_send(bytes, step)) throw broken(step, "the server closed the connection");
  }

  Reply ask(const std::string& line, const char* step) {
    send(line + "\r\n", step);
    return read(step);
  }

  /// Ends the dialogue: the QUIT reply, or nothing when the server had already
  /// closed the connection.
  std::optional<Reply> quit() {
    if (!try_send("QUIT\r\n", "QUIT")) return std::nullopt;
    return try_read("QUIT");
  }

 private:
  Error broken(const char* step, const std::string& what) {
    _usable = false;
    return Error(std::string("SMTP ") + step + ": " + what);
  }

  TlsSocket& _socket;
  bool _usable = true;
  bool _open = true;
};

Error refused(const char* step, const Reply& reply) {
  return Error(std::string("SMTP ") + step + ": " + clipped(reply.text()));
}

std::string ehlo_name(const TlsSocket& socket) {
  const std::string address = socket.local_address();
  if (address.empty()) return "[127.0.0.1]";
  if (address.find(':') != std::string::npos) return "[IPv6:" + address + "]";
  return "[" + address + "]";
}

std::map<std::string, std::string> ehlo(Session& session, const std::string& name) {
  const Reply reply = session.ask("EHLO " + name, "EHLO");
  if (reply.code != 250) throw refused("EHLO", reply);
  return smtp::extensions_of(reply);
}

void log_in(Session& session, const std::map<std::string, std::string>& extensions, const std::string& user,
            const std::string& password) {
  const std::set<std::string> offered = smtp::auth_mechanisms(extensions);
  if (offered.empty()) throw Error("SMTP login: the server offers no authentication");
  if (offered.count("PLAIN") != 0) {
    const std::string response = base64_encode(std::string(1, '\0') + user + '\0' + password);
    const Reply reply = session.ask("AUTH PLAIN " + response, "login");
    if (reply.code == 235) return;
    if (reply.code == 334) (void)session.ask("*", "login");  // cancels the exchange
    throw Error("SMTP login: " + clipped(redacted(reply.text(), {response, password})));
  }
  if (offered.count("LOGIN") != 0) {
    const std::string name = base64_encode(user);
    const std::string secret = base64_encode(password);
    const std::vector<std::string> sent = {name, secret, password};
    Reply reply = session.ask("AUTH LOGIN", "login");
    if (reply.code == 334) reply = session.ask(name, "login");
    if (reply.code == 334) reply = session.ask(secret, "login");
    if (reply.code == 235) return;
    if (reply.code == 334) (void)session.ask("*", "login");
    throw Error("SMTP login: " + clipped(redacted(reply.text(), sent)));
  }
  std::string names;
  for (const std::string& m : offered) names += (names.empty() ? "" : " ") + m;
  throw Error("SMTP login: no usable authentication mechanism offered (" + clipped(names) + ")");
}

// Lines beginning with "." get one more, and the end-of-data line follows.
std::string dot_stuffed(const std::string& text) {
  std::string out;
  out.reserve(text.size() + 16);
  bool line_start = true;
  for (char c : text) {
    if (line_start && c == '.') out += '.';
    out += c;
    line_start = c == '\n';
  }
  out += ".\r\n";
  return out;
}

void deliver(Session& session, const mail::Message& message) {
  Reply reply = session.ask("MAIL FROM:<" + message.envelope_from + ">", "MAIL FROM");
  if (reply.code != 250) throw refused("MAIL FROM", reply);
  size_t accepted = 0;
  std::string refusals;
  for (const std::string& to : message.envelope_to) {
    reply = session.ask("RCPT TO:<" + to + ">", "RCPT TO");
    if (reply.code == 250 || reply.code == 251) {
      ++accepted;
      continue;
    }
    refusals += (refusals.empty() ? "" : "; ") + ("<" + to + "> " + clipped(reply.text()));
  }
  if (accepted == 0) throw Error("SMTP RCPT TO: every recipient was refused: " + refusals);
  reply = session.ask("DATA", "DATA");
  if (reply.code != 354) throw refused("DATA", reply);
  session.send(dot_stuffed(message.text), "message");
  reply = session.read("message");
  if (reply.code != 250) throw refused("message", reply);
}

}  // namespace

EmailSender::EmailSender(std::string host_, int port_, bool secure_, std::string user_, std::string password_,
                         std::string mail_to_, SmtpOptions options)
    : host(std::move(host_)),
      port(port_),
      secure(secure_),
      user(std::move(user_)),
      password(std::move(password_)),
      mail_to(std::move(mail_to_)),
      _options(std::move(options)) {}

EmailSender EmailSender::from_settings(const Json& settings) {
  if (!settings.is_object()) throw Error("settings: not a key-value record");
  const std::string provider = ascii_lower(text_setting(settings, "email_provider", "custom"));
  const auto secure_it = settings.find("smtp_secure");
  bool secure = secure_it == settings.end() || py_truthy(*secure_it);
  std::string host = trimmed(text_setting(settings, "smtp_host", ""));
  int port = port_setting(settings);
  for (const Preset& preset : PROVIDER_PRESETS) {
    if (provider != preset.provider) continue;
    if (host.empty()) host = preset.host;
    if (port == 0) port = preset.port;
    secure = preset.secure;
  }
  return EmailSender(std::move(host), port, secure, trimmed(text_setting(settings, "smtp_user", "")),
                     trimmed(text_setting(settings, "smtp_pass", "")), trimmed(text_setting(settings, "mail_to", "")));
}

void EmailSender::send(const std::string& subject, const std::string& body) const {
  const mail::Message message = mail::build_message(subject, user, mail_to, body);
  if (host.empty()) throw Error("SMTP: no server host is set");
  if (port < 0 || port > 65535) throw Error("SMTP: invalid port " + std::to_string(port));
  const int real_port = port != 0 ? port : (secure ? IMPLICIT_TLS_PORT : STARTTLS_PORT);

  std::optional<TlsSocket> socket;
  try {
    socket.emplace(host, real_port, _options.timeout, _options.send_limit);
  } catch (const Error& e) {
    throw Error(std::string("SMTP connect: ") + e.what());
  }
  Session session(*socket);
  if (secure) session.start_tls(_options.ca_file);
  // A greeting other than 220 ends the connection without QUIT.
  const Reply greeting = session.read("greeting");
  if (greeting.code != 220) throw refused("greeting", greeting);

  try {
    const std::string name = ehlo_name(*socket);
    std::map<std::string, std::string> extensions = ehlo(session, name);
    if (!secure) {
      if (extensions.count("STARTTLS") == 0) {
        throw Error("SMTP STARTTLS: the server does not offer STARTTLS; nothing is sent unencrypted");
      }
      const Reply reply = session.ask("STARTTLS", "STARTTLS");
      if (reply.code != 220) throw refused("STARTTLS", reply);
      session.start_tls(_options.ca_file);
      extensions = ehlo(session, name);
    }
    log_in(session, extensions, user, password);
    deliver(session, message);
  } catch (const Error&) {
    // QUIT still ends the dialogue, unless the server has closed the connection or
    // TLS failed on it; the step's own failure is the one reported. Out of step (after
    // a time-out or a malformed reply) QUIT is sent without waiting for its reply,
    // which could not be told apart from the late reply to the failed step.
    try {
      if (session.usable()) {
        (void)session.quit();
      } else if (session.open()) {
        (void)session.try_send("QUIT\r\n", "QUIT");
      }
    } catch (const Error&) {
    }
    throw;
  }
  const std::optional<Reply> reply = session.quit();
  if (reply && reply->code != 221) throw refused("QUIT", *reply);
}

}  // namespace korvex
