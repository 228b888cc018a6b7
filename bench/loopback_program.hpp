#pragma once
// Starting the loopback build of the program for a benchmark.

#include "support/child_process.hpp"

#include <filesystem>
#include <map>
#include <string>

namespace korvex::testing {

/// Starts the loopback build of the program on `display`, talking to the fake signal
/// site and exchange at the given origins. `folder` is its working folder (the log file
/// goes there) and holds its home; it has no session bus, so no keyring is reached.
inline ChildProcess start_loopback_program(const std::filesystem::path& folder, const std::string& display,
                                           const std::string& site_url, const std::string& exchange_url) {
  const auto home = folder / "home";
  std::filesystem::create_directories(home);
  const std::map<std::string, std::string> env{
      {"HOME", home.string()},
      {"PATH", "/usr/bin:/bin"},
      {"DISPLAY", display},
      {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string()},
  };
  return ChildProcess({KORVEX_PROGRAM_ON_LOOPBACK, site_url, exchange_url}, env, folder, folder);
}

}  // namespace korvex::testing
