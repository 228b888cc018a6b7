// Runs inside support/keyring_session.sh: a private session bus with a fresh,
// unlocked gnome-keyring.
#include "platform/keyring.hpp"

#include "support/keyring_env.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace korvex {
namespace {

using testing::lock_default_collection;

// The same service and key pass through every step: a lookup before any store is ok with no value,
// a second store with the same service and key replaces the first value, and after remove a lookup
// is ok with no value again.
TEST(Keyring, StoresLooksUpReplacesAndRemovesOneEntry) {
  const Keyring keyring;
  const std::string service = "korvex_keyring_test";

  KeyringReply reply = keyring.lookup(service, "api_secret");
  ASSERT_TRUE(reply.ok()) << reply.error;
  EXPECT_FALSE(reply.value);

  ASSERT_TRUE(keyring.store(service, "api_secret", "first", "label").ok());
  EXPECT_EQ(keyring.lookup(service, "api_secret").value, "first");
  ASSERT_TRUE(keyring.store(service, "api_secret", "second", "label").ok());
  EXPECT_EQ(keyring.lookup(service, "api_secret").value, "second");

  ASSERT_TRUE(keyring.remove(service, "api_secret").ok());
  reply = keyring.lookup(service, "api_secret");
  EXPECT_TRUE(reply.ok());
  EXPECT_FALSE(reply.value);
  EXPECT_TRUE(keyring.remove(service, "api_secret").ok()) << "removing nothing is no error";
}

// Each pair shares either its service or its key with another entry, so a lookup that matched on
// only one of the two would return the wrong value, and removing one entry must leave the entry
// with the same key under the other service.
TEST(Keyring, EntriesAreKeptApartByServiceAndKey) {
  const Keyring keyring;
  ASSERT_TRUE(keyring.store("app_one", "smtp_pass", "one", "l").ok());
  ASSERT_TRUE(keyring.store("app_two", "smtp_pass", "two", "l").ok());
  ASSERT_TRUE(keyring.store("app_one", "api_secret", "three", "l").ok());
  EXPECT_EQ(keyring.lookup("app_one", "smtp_pass").value, "one");
  EXPECT_EQ(keyring.lookup("app_two", "smtp_pass").value, "two");
  EXPECT_EQ(keyring.lookup("app_one", "api_secret").value, "three");
  ASSERT_TRUE(keyring.remove("app_one", "smtp_pass").ok());
  EXPECT_FALSE(keyring.lookup("app_one", "smtp_pass").value);
  EXPECT_EQ(keyring.lookup("app_two", "smtp_pass").value, "two");
}

TEST(Keyring, TextComesBackByteForByte) {
  const Keyring keyring;
  // The text mixes multi-byte UTF-8, a newline, double quotes and a backslash, so any re-encoding
  // or escaping between store and lookup would show up as a mismatch.
  const std::string text = "p\xc3\xa4ss w\xc3\xb6rd \xf0\x9f\x94\x91\n\"quoted\" \\ end";
  ASSERT_TRUE(keyring.store("korvex_keyring_test", "smtp_pass", text, "l").ok());
  EXPECT_EQ(keyring.lookup("korvex_keyring_test", "smtp_pass").value, text);
}

// With a display the unlock prompt waits for an answer that never comes, so both the lookup and
// the store must end as TimedOut after the 1.5 second limit instead of blocking.
TEST(Keyring, UnansweredUnlockPromptGivesUpAtTheTimeOut) {
  if (std::getenv("DISPLAY") == nullptr) {
    GTEST_SKIP() << "needs a display, where the unlock prompt waits for an answer (scripts/test.sh has one)";
  }
  // Stored with default options while the collection is still unlocked, so the later calls have a
  // real entry behind the lock.
  ASSERT_TRUE(Keyring().store("korvex_keyring_test", "api_secret", "kept", "l").ok());
  lock_default_collection();

  const Keyring impatient(KeyringOptions{std::chrono::milliseconds(1500)});
  const KeyringReply lookup = impatient.lookup("korvex_keyring_test", "api_secret");
  EXPECT_EQ(lookup.status, KeyringStatus::TimedOut) << lookup.error;
  EXPECT_FALSE(lookup.value);
  EXPECT_EQ(impatient.store("korvex_keyring_test", "smtp_pass", "s", "l").status, KeyringStatus::TimedOut);
}

TEST(Keyring, AnEntryThatStaysLockedIsNoAnswer) {
  // The unlock prompt cannot be shown, so it ends at once as dismissed; the entry is
  // there all the same and must not pass for a missing one.
  const std::string service = "korvex_keyring_test";
  ASSERT_TRUE(Keyring().store(service, "api_secret", "kept", "l").ok());
  testing::prompts_cannot_show();
  lock_default_collection();

  const Keyring keyring(KeyringOptions{std::chrono::seconds(10)});
  const KeyringReply lookup = keyring.lookup(service, "api_secret");
  EXPECT_EQ(lookup.status, KeyringStatus::Failed) << lookup.error;
  EXPECT_FALSE(lookup.value);
  // Removal is refused while the entry stays locked, and the reply must carry an error text.
  const KeyringReply remove = keyring.remove(service, "api_secret");
  EXPECT_EQ(remove.status, KeyringStatus::Failed) << "nothing was removed";
  EXPECT_FALSE(remove.error.empty());
  // A key that was never stored still reads as ok with no value while the collection is locked,
  // which shows that the Failed status above comes from the locked entry and not from a missing
  // one.
  const KeyringReply none = keyring.lookup(service, "smtp_pass");
  EXPECT_TRUE(none.ok()) << "no entry at all is still no entry: " << none.error;
  EXPECT_FALSE(none.value);

  // Once unlocked, a new Keyring with default options reads back the stored value, which shows the
  // refused remove left the entry in place.
  testing::unlock_by_login();
  EXPECT_EQ(Keyring().lookup(service, "api_secret").value, "kept");
}

}  // namespace
}  // namespace korvex
