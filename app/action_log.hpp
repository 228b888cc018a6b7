#pragma once
// The program's two reporting paths: the action log, whose one callback every part of
// the program logs through (the window shows its lines, the log file keeps them), and
// the fatal report for failures before the window can come up.

#include "platform/clock.hpp"
#include "platform/queue.hpp"

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace korvex {

/// The action log file: a bare name, so each write goes to the working folder of the
/// moment.
inline constexpr const char* LOG_FILE = "KorvexHelmsman.log";

/// The window's log queue: messages waiting to be shown, without time stamps.
using LogQueue = SyncQueue<std::string>;

/// The longest line, in characters, that the action log takes: every line is cut there
/// (then "…"), whatever it quotes, so that no line can hold the window or fill the file.
inline constexpr std::size_t LOG_LINE_MAX_CHARS = 4096;

/// `msg` as one line of text, so that outside input (a signal's fields, an exchange
/// reply) cannot make up log lines of its own: line feed, carriage return and tab
/// become \n, \r and \t; every other control character (U+0000-U+001F, U+007F,
/// U+0080-U+009F) becomes \xHH and the line and paragraph separators \u2028 and
/// \u2029; a byte that is not part of valid UTF-8 becomes \xHH. Everything else, emoji
/// and accented letters included, stays as it is.
[[nodiscard]] std::string single_line(std::string_view msg);

/// The body of `App._log`, the one log callback of the program. Each call:
/// 1. puts the message, as one line (`single_line`) of at most LOG_LINE_MAX_CHARS
///    characters (`clipped`), on the window's queue;
/// 2. appends "<local time %Y-%m-%d %H:%M:%S> <message>" and a line end to the log
///    file with one write, opening and closing the file for this line alone.
/// Any failure of step 2 is swallowed. Safe to call from any thread at once; it never
/// waits for the window. The window keeps the queue and one ActionLog over it, and
/// hands out `[this](const std::string& msg) { _log(msg); }` as the LogCallback.
class ActionLog {
 public:
  explicit ActionLog(LogQueue& queue, std::filesystem::path file = LOG_FILE, const Clock& clock = system_clock());

  void operator()(const std::string& msg) const;

 private:
  LogQueue& _queue;
  std::filesystem::path _file;
  const Clock& _clock;
};

/// The fatal report, for failures while the program starts: on Windows it first shows
/// the system's error box (caption "Korvex Helmsman") and waits until it is closed;
/// then it appends `msg` (one or more lines, as given) and a line end to
/// "KorvexHelmsman_fatal.log" in the working folder. Needs nothing of the program but
/// the file system; returns normally whatever fails.
void _fatal(const std::string& msg) noexcept;

}  // namespace korvex
