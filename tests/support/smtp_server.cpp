/*
 * Runs a Python SMTP test server as a child process and reads back what it saw. The constructor
 * turns the options into command-line flags, starts the script with pipes on its standard input
 * and output, and waits up to 30 seconds for its "PORT <n>" line. The script writes one JSON event
 * per line to a file in a fresh temporary folder. events() reads that whole file again on every
 * call, and every query method builds on it, so each result is a snapshot. stop() ends the child
 * and removes the folder.
 */
#include "support/smtp_server.hpp"

#include "platform/json.hpp"
#include "platform/text.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace korvex::testing {

namespace {

constexpr const char* PYTHON = "/usr/bin/python3";  // Debian's, which has aiosmtpd

// Turns hex pairs into bytes, so "4f4b" gives "OK"; an odd trailing digit is dropped, and a pair
// that is not hex makes stoi throw.
std::string from_hex(const std::string& hex) {
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  }
  return out;
}

// A missing key or a value that is not a string reads as empty, so absent event fields never throw
// here.
std::string text_of(const Json& event, const char* key) {
  const auto it = event.find(key);
  return it != event.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

// What one reading of the events file found. opened and closed count connection events, clear
// holds the data bytes sent without TLS, and lines is filled only when the reading is accepted.
struct SmtpServer::Events {
  int opened = 0;
  int closed = 0;
  std::vector<SmtpLine> lines;
  std::string clear;
  std::vector<SmtpLogin> logins;
  std::vector<SmtpDelivery> deliveries;
};

SmtpServer::SmtpServer(SmtpServerOptions options) {
  // mkdtemp replaces the six X's in place, which is why the template is kept in a writable
  // std::string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "korvex-smtp-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  _dir = tmpl;
  _events_path = _dir + "/events.jsonl";
  // Creates the events file empty before the script starts, so reading it finds a file even while
  // no event has been logged.
  std::ofstream(_events_path).flush();

  std::vector<std::string> args = {PYTHON, "-I", KORVEX_SMTP_SERVER_SCRIPT, "--events", _events_path, "--tls"};
  switch (options.tls) {
    case SmtpServerOptions::Tls::Implicit:
      args.emplace_back("implicit");
      break;
    case SmtpServerOptions::Tls::StartTls:
      args.emplace_back("starttls");
      break;
    case SmtpServerOptions::Tls::None:
      args.emplace_back("none");
      break;
  }
  // Without a certificate path, neither --cert nor --key is passed; the key path is sent only
  // together with the certificate.
  if (!options.cert.cert_path.empty()) {
    args.insert(args.end(), {"--cert", options.cert.cert_path, "--key", options.cert.key_path});
  }
  args.insert(args.end(), {"--user", options.user, "--password", options.password});
  if (!options.offer_auth) args.emplace_back("--no-auth");
  for (const auto& m : options.exclude_mechanisms) args.insert(args.end(), {"--exclude-mechanism", m});
  for (const auto& r : options.refuse_rcpt) args.insert(args.end(), {"--refuse-rcpt", r});
  if (!options.greeting.empty()) args.insert(args.end(), {"--greeting", options.greeting});
  if (!options.quit_reply.empty()) args.insert(args.end(), {"--quit-reply", options.quit_reply});
  if (!options.mail_reply.empty()) args.insert(args.end(), {"--mail-reply", options.mail_reply});
  if (!options.data_reply.empty()) args.insert(args.end(), {"--data-reply", options.data_reply});
  if (options.quit_hang_up) args.emplace_back("--quit-hang-up");
  if (options.stall_mail) args.emplace_back("--stall-mail");
  if (options.silent) args.emplace_back("--silent");
  if (options.drip_greeting.count() > 0) {
    args.insert(args.end(), {"--drip-greeting-ms", std::to_string(options.drip_greeting.count())});
  }

  int in_pipe[2];
  int out_pipe[2];
  // Both pipes are close-on-exec. The dup2 actions below give the child copies on descriptors 0
  // and 1 that carry no such flag, and the original descriptors close in the child at exec.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, PYTHON, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // The parent keeps the write end of the child's input and the read end of its output. The other
  // ends were closed just above, so end-of-file can reach each side.
  _stdin = in_pipe[1];
  _stdout = out_pipe[0];
  if (rc != 0) {
    stop();
    throw std::runtime_error("cannot start " + std::string(PYTHON));
  }
  _pid = pid;

  // The script prints "PORT <n>" once it listens.
  std::string said;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Reads until a newline arrives. A closed output, a read error or the passing of the 30-second
  // deadline each lead to stop() and an exception.
  while (said.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    pollfd p{_stdout, POLLIN, 0};
    char buffer[256];
    ssize_t n = -1;
    if (left > 0 && ::poll(&p, 1, static_cast<int>(left)) > 0) n = ::read(_stdout, buffer, sizeof buffer);
    if (n <= 0) {
      stop();
      throw std::runtime_error("the SMTP test server did not start (see its messages above)");
    }
    said.append(buffer, static_cast<size_t>(n));
  }
  if (said.rfind("PORT ", 0) != 0) {
    stop();
    throw std::runtime_error("the SMTP test server said: " + said);
  }
  _port = std::stoi(said.substr(5));
}

SmtpServer::~SmtpServer() { stop(); }

void SmtpServer::stop() noexcept {
  // Closing the input first lets the script end by itself; SIGTERM and waitpid then make sure the
  // child is gone and reaped.
  if (_stdin >= 0) ::close(_stdin);  // the server exits when its input closes
  if (_pid > 0) {
    ::kill(_pid, SIGTERM);
    int status = 0;
    ::waitpid(_pid, &status, 0);
  }
  if (_stdout >= 0) ::close(_stdout);
  // Resetting the descriptors and the pid and clearing _dir let a second call, such as the one
  // from the destructor after an explicit stop, pass over what is already gone.
  _stdin = _stdout = _pid = -1;
  std::error_code ec;
  if (!_dir.empty()) std::filesystem::remove_all(_dir, ec);
  _dir.clear();
}

SmtpServer::Events SmtpServer::events() const {
  // Reads the file again until every opened connection has also closed, or until 10 seconds pass,
  // so late events of a connection still running are included.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    Events e;
    // Data chunks are grouped per connection and merged while their TLS flag stays the same, so a
    // line split across two writes is joined before splitting.
    std::map<int, std::vector<std::pair<bool, std::string>>> chunks;  // per connection, in order
    std::ifstream file(_events_path);
    std::string line;
    while (std::getline(file, line)) {
      if (line.empty()) continue;
      const Json event = Json::parse(line);
      const std::string type = text_of(event, "type");
      if (type == "open") ++e.opened;
      if (type == "close") ++e.closed;
      if (type == "data") {
        const bool tls = event.at("tls").get<bool>();
        std::string bytes = from_hex(text_of(event, "hex"));
        if (!tls) e.clear += bytes;
        auto& list = chunks[event.at("conn").get<int>()];
        if (!list.empty() && list.back().first == tls) {
          list.back().second += bytes;
        } else {
          list.emplace_back(tls, std::move(bytes));
        }
      }
      if (type == "auth") {
        e.logins.push_back({text_of(event, "mechanism"), from_hex(text_of(event, "login_hex")),
                            from_hex(text_of(event, "password_hex"))});
      }
      if (type == "message") {
        SmtpDelivery d;
        d.mail_from = text_of(event, "mail_from");
        for (const auto& r : event.at("rcpt_tos")) d.rcpt_tos.push_back(r.get<std::string>());
        d.data = from_hex(text_of(event, "hex"));
        d.subject = text_of(event, "subject");
        d.from = text_of(event, "from");
        d.to = text_of(event, "to");
        d.body = text_of(event, "body");
        e.deliveries.push_back(std::move(d));
      }
    }
    // Splits the merged chunks on CRLF only once the reading is accepted. "A\r\nB\r\n" gives A and
    // B, and a chunk that does not end in CRLF keeps its last piece as a line.
    if (e.opened == e.closed || std::chrono::steady_clock::now() > until) {
      for (const auto& [conn, list] : chunks) {
        for (const auto& [tls, bytes] : list) {
          size_t start = 0;
          while (start < bytes.size()) {
            size_t end = bytes.find("\r\n", start);
            if (end == std::string::npos) end = bytes.size();
            e.lines.push_back({tls, bytes.substr(start, end - start)});
            start = end + 2;
          }
        }
      }
      return e;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Each query calls events() afresh, so each one may wait up to 10 seconds for open connections to
// close.
int SmtpServer::connections() const { return events().opened; }

std::vector<SmtpLine> SmtpServer::lines() const { return events().lines; }

std::vector<SmtpLine> SmtpServer::commands() const {
  std::vector<SmtpLine> out;
  bool in_data = false;
  for (const SmtpLine& line : lines()) {
    // Lines after DATA up to the lone "." are message content rather than commands, and they are
    // left out; the "." line itself is left out as well.
    if (in_data) {
      in_data = line.text != ".";
      continue;
    }
    out.push_back(line);
    in_data = ascii_upper(line.text) == "DATA";
  }
  return out;
}

std::vector<std::string> SmtpServer::verbs() const {
  std::vector<std::string> out;
  // The verb is the text before the first blank, in upper case, so "ehlo host" gives "EHLO".
  for (const SmtpLine& line : commands()) out.push_back(ascii_upper(line.text.substr(0, line.text.find(' '))));
  return out;
}

std::string SmtpServer::received_in_clear() const { return events().clear; }

std::vector<SmtpLogin> SmtpServer::logins() const { return events().logins; }

std::vector<SmtpDelivery> SmtpServer::deliveries() const { return events().deliveries; }

}  // namespace korvex::testing
