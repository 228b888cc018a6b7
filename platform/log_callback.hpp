#pragma once
// The callable every component writes its action-log lines through.

#include <functional>
#include <string>

namespace korvex {

/// One line of text without time stamp. Safe to call from any thread; never fails
/// towards its caller.
using LogCallback = std::function<void(const std::string&)>;

}  // namespace korvex
