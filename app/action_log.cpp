/*
 * Turns messages into log lines and stores them. single_line escapes control characters, the line
 * and paragraph separators and bytes outside valid UTF-8, so a message cannot span lines. An
 * ActionLog call clips the escaped text, puts it on the window's queue first, then appends a copy
 * stamped with the local time to its file. _fatal shows the error box, then appends the message
 * unescaped to a fixed file name. Both writers go through append_in_one_write, which opens, writes
 * once and closes for each entry.
 */
#include "app/action_log.hpp"

#include "platform/system_error_box.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace korvex {

namespace {

#ifdef _WIN32
constexpr std::string_view kLineEnd = "\r\n";
#else
constexpr std::string_view kLineEnd = "\n";
#endif

// Appends `prefix`, then the low `digits` hex digits of `value`, most significant first; value
// 0x1B with 2 digits gives "\x1b".
void append_hex_escape(std::string& out, const char* prefix, unsigned value, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += prefix;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kHex[(value >> shift) & 0xF]);
}

/// Appends `bytes` to `path` with one write, creating the file when missing; the file
/// is open only for this call. Failures are ignored.
void append_in_one_write(const std::filesystem::path& path, const std::string& bytes) noexcept {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0) return;
  (void)!::write(fd, bytes.data(), bytes.size());
  ::close(fd);
}

}  // namespace

std::string single_line(std::string_view msg) {
  std::string out;
  out.reserve(msg.size());
  size_t pos = 0;
  while (pos < msg.size()) {
    const size_t start = pos;
    const auto decoded = next_code_point(msg, pos);
    // A byte that starts no valid code point gets its own \xHH, and decoding goes on one byte
    // later.
    if (!decoded) {
      append_hex_escape(out, "\\x", static_cast<unsigned char>(msg[pos]), 2);
      ++pos;
      continue;
    }
    const char32_t cp = *decoded;
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) {
      append_hex_escape(out, "\\x", static_cast<unsigned>(cp), 2);
    } else if (cp == 0x2028 || cp == 0x2029) {
      append_hex_escape(out, "\\u", static_cast<unsigned>(cp), 4);
    } else {
      // Keeps the code point's original bytes, from `start` up to where decoding left `pos`.
      out.append(msg.substr(start, pos - start));
    }
  }
  return out;
}

ActionLog::ActionLog(LogQueue& queue, std::filesystem::path file, const Clock& clock)
    : _queue(queue), _file(std::move(file)), _clock(clock) {}

void ActionLog::operator()(const std::string& msg) const {
  std::string line = clipped(single_line(msg), LOG_LINE_MAX_CHARS);
  _queue.put(line);  // first and unguarded: the window gets the line even when the file fails
  try {
    // Fractions of a second are floored, so the stamp never shows a later second than the clock.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(_clock.now());
    const std::time_t t = static_cast<std::time_t>(seconds.time_since_epoch().count());
    std::tm local{};
    // When local time or the stamp cannot be made, the line is only on the queue.
    if (::localtime_r(&t, &local) == nullptr) return;
    char stamp[64];
    const size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    if (n == 0) return;
    std::string entry(stamp, n);
    entry += ' ';
    entry += line;
    entry += kLineEnd;
    append_in_one_write(_file, entry);
  } catch (...) {
    // The log file is best effort; the line is on screen already.
  }
}

// `msg` is neither clipped nor made single-line, so a multi-line report lands as given.
void _fatal(const std::string& msg) noexcept {
  show_system_error_box("Korvex Helmsman", msg);
  try {
    std::string entry = msg;
    entry += kLineEnd;
    append_in_one_write("KorvexHelmsman_fatal.log", entry);
  } catch (...) {
  }
}

}  // namespace korvex
