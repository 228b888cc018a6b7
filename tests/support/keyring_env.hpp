#pragma once
// For test executables that run through support/keyring_session.sh (see
// korvex_add_keyring_tests): refuses to run outside that private session, so that no
// test ever reaches a real user's keyring, and helps to put the keyring into states.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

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

/// Locks the session keyring's default collection, as a screen lock would; the next
/// access to it needs an unlock prompt.
inline void lock_default_collection() {
  const std::string call =
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
      "--method org.freedesktop.Secret.Service.";
  const std::string alias = command_output(call + "ReadAlias default");
  const auto start = alias.find('\'');
  const auto end = alias.find('\'', start + 1);
  if (start == std::string::npos || end == std::string::npos) throw std::runtime_error("no default collection");
  const std::string path = alias.substr(start + 1, end - start - 1);
  (void)command_output(call + "Lock \"[objectpath '" + path + "']\"");
}

}  // namespace korvex::testing
