// The credential store out of reach: this test executable runs without a session bus
// (set below before any test starts), so nothing in it can reach a real keyring.
#include "platform/keyring.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace korvex {
namespace {

const bool kNoSessionBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvex-no-session-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

TEST(Keyring, WithoutASessionBusEveryCallFailsWithoutThrowing) {
  ASSERT_TRUE(kNoSessionBus);
  const Keyring keyring(KeyringOptions{std::chrono::seconds(10)});
  const KeyringReply lookup = keyring.lookup("korvex_keyring_test", "api_secret");
  EXPECT_EQ(lookup.status, KeyringStatus::Failed);
  EXPECT_FALSE(lookup.value);
  EXPECT_FALSE(lookup.error.empty());
  const KeyringReply store = keyring.store("korvex_keyring_test", "api_secret", "top-secret", "label");
  EXPECT_EQ(store.status, KeyringStatus::Failed);
  EXPECT_EQ(store.error.find("top-secret"), std::string::npos) << store.error;
  EXPECT_EQ(keyring.remove("korvex_keyring_test", "api_secret").status, KeyringStatus::Failed);
}

}  // namespace
}  // namespace korvex
