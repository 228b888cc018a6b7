#pragma once
// The callable every component writes its action-log lines through.

#include <functional>
#include <string>

namespace korvex {

/// One line of text without time stamp. Safe to call from any thread; never fails
/// towards its caller.
using LogCallback = std::function<void(const std::string&)>;

/// Writes `line` through `log` when it is set; a failing log is ignored, so that it
/// never breaks the caller.
inline void log_quietly(const LogCallback& log, const std::string& line) noexcept {
  if (!log) return;
  try {
    log(line);
  } catch (...) {
    // The log must never break the caller.
  }
}

}  // namespace korvex
