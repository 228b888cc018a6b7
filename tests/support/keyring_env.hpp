#pragma once
// For test executables that run through support/keyring_session.sh (see
// korvex_add_keyring_tests): refuses to run outside that private session, so that no
// test ever reaches a real user's keyring, and helps to put the keyring into states.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <unistd.h>

namespace korvex::testing {

class KeyringSessionCheck : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_NE(std::getenv("KORVEX_KEYRING_PASSWORD"), nullptr)
        << "run these tests through tests/support/keyring_session.sh (ctest does)";
  }
};

inline const bool keyring_session_check_registered = [] {
  ::testing::AddGlobalTestEnvironment(new KeyringSessionCheck);
  return true;
}();

/// Output of a shell command; throws when it fails.
inline std::string command_output(const std::string& command) {
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run: " + command);
  std::string out;
  char buf[512];
  while (size_t n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  return out;
}

inline const std::string SECRET_SERVICE_CALL =
    "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
    "--method org.freedesktop.Secret.Service.";

/// The object path of the session keyring's default collection.
inline std::string default_collection() {
  const std::string alias = command_output(SECRET_SERVICE_CALL + "ReadAlias default");
  const auto start = alias.find('\'');
  const auto end = alias.find('\'', start + 1);
  if (start == std::string::npos || end == std::string::npos) throw std::runtime_error("no default collection");
  return alias.substr(start + 1, end - start - 1);
}

/// Locks the session keyring's default collection, as a screen lock would; the next
/// access to it needs an unlock prompt.
inline void lock_default_collection() {
  (void)command_output(SECRET_SERVICE_CALL + "Lock \"[objectpath '" + default_collection() + "']\"");
}

/// From now on the keyring's prompts cannot be shown, as on a desktop whose prompter
/// fails: the prompter is started on a display that nobody runs.
inline void prompts_cannot_show() {
  (void)command_output(
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.UpdateActivationEnvironment \"{'DISPLAY': ':4242'}\"");
}

/// Unlocks the session keyring again as a new login would, without a prompt: a new
/// daemon takes over from the running one (prompts still open go with it) and opens
/// the login keyring, kept on disk, with its password. Returns once it is unlocked.
inline void unlock_by_login() {
  (void)command_output(
      "printf '%s' \"$KORVEX_KEYRING_PASSWORD\" | "
      "gnome-keyring-daemon --replace --unlock --components=secrets >/dev/null 2>&1");
  const std::string has_owner =
      "gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
      "--method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets";
  for (int i = 0; i < 200; ++i) {
    // Asked only once the name has an owner: asking earlier would start another daemon.
    if (command_output(has_owner).find("true") != std::string::npos) {
      const std::string locked = command_output(
          "gdbus call --session --dest org.freedesktop.secrets --object-path '" + default_collection() +
          "' --method org.freedesktop.DBus.Properties.Get org.freedesktop.Secret.Collection Locked");
      if (locked.find("false") != std::string::npos) return;
    }
    ::usleep(50'000);
  }
  throw std::runtime_error("the keyring did not come back unlocked");
}

}  // namespace korvex::testing
