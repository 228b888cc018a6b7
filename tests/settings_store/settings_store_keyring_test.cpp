// The two secret settings in a real credential store: runs inside
// support/keyring_session.sh (a private session bus with a fresh, unlocked
// gnome-keyring and a temporary HOME).
#include "settings_store/settings_store.hpp"

#include "platform/error.hpp"
#include "support/keyring_env.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex {
namespace {

using testing::lock_default_collection;
using testing::unlock_by_login;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// SettingsStore files its keyring entries under this name, and the direct lookups below use the
// same name to find them.
constexpr const char* kApp = "korvex_helmsman";

// Member order matters: kBlankFile and the dump comparisons expect the members back in the order
// they are inserted here.
Json full_record(const std::string& secret, const std::string& pass) {
  Json settings = Json::object();
  settings["api_key"] = "KEY";
  settings["api_secret"] = secret;
  settings["symbol"] = "BTCUSDC";
  settings["smtp_port"] = 465;
  settings["smtp_pass"] = pass;
  settings["mail_to"] = "me@example.org";
  return settings;
}

// The exact bytes saved for any full_record: both secrets blanked to empty text, two-space
// indents, no final newline.
constexpr const char* kBlankFile =
    "{\n  \"api_key\": \"KEY\",\n  \"api_secret\": \"\",\n  \"symbol\": \"BTCUSDC\",\n  \"smtp_port\": 465,\n"
    "  \"smtp_pass\": \"\",\n  \"mail_to\": \"me@example.org\"\n}";

TEST(SettingsStoreKeyring, SecretsGoToTheKeyringAndComeBackOnLoad) {
  TempDir home;
  SettingsStore store(kApp, home.path());
  const Json settings = full_record("SECRET", "p\xc3\xa4ss");
  store.save(settings);

  EXPECT_EQ(read_bytes(store.path()), kBlankFile);
  const Keyring keyring;
  EXPECT_EQ(keyring.lookup(kApp, "api_secret").value, "SECRET");
  EXPECT_EQ(keyring.lookup(kApp, "smtp_pass").value, "p\xc3\xa4ss");
  EXPECT_EQ(store.load(), settings);
  EXPECT_EQ(store.load().dump(), settings.dump()) << "secrets at their own places";
}

TEST(SettingsStoreKeyring, PlainSecretsInAnOldFileMoveToTheKeyringAtTheNextSave) {
  TempDir home;
  SettingsStore store(kApp, home.path());
  const Keyring keyring;
  // Puts a different value in the keyring first, so the test can tell which source load takes.
  ASSERT_TRUE(keyring.store(kApp, "api_secret", "from-keyring", "l").ok());
  write_bytes(store.path(), R"({"api_key": "KEY", "api_secret": "plain-secret", "smtp_pass": "plain-pass"})");

  Json loaded = store.load();
  EXPECT_EQ(loaded.dump(), R"({"api_key":"KEY","api_secret":"plain-secret","smtp_pass":"plain-pass"})")
      << "a value in the file wins over the keyring";

  store.save(loaded);
  // The save blanks both secrets in the file and hands their values to the keyring, replacing the
  // entry stored above.
  EXPECT_EQ(read_bytes(store.path()), "{\n  \"api_key\": \"KEY\",\n  \"api_secret\": \"\",\n  \"smtp_pass\": \"\"\n}");
  EXPECT_EQ(keyring.lookup(kApp, "api_secret").value, "plain-secret");
  EXPECT_EQ(keyring.lookup(kApp, "smtp_pass").value, "plain-pass");
  EXPECT_EQ(store.load(), loaded);
}

TEST(SettingsStoreKeyring, EmptyOrMissingSecretsRemoveTheirEntries) {
  TempDir home;
  SettingsStore store(kApp, home.path());
  const Keyring keyring;
  // save returns the secrets the keyring did not take; an empty list means it took them all.
  EXPECT_TRUE(store.save(full_record("SECRET", "PASS")).empty());
  ASSERT_TRUE(keyring.lookup(kApp, "smtp_pass").value);

  EXPECT_TRUE(store.save(full_record("", "")).empty()) << "the keyring took both removals";
  EXPECT_FALSE(keyring.lookup(kApp, "api_secret").value);
  EXPECT_FALSE(keyring.lookup(kApp, "smtp_pass").value);
  EXPECT_EQ(store.load(), full_record("", ""));

  store.save(full_record("SECRET", "PASS"));
  // A null secret and a missing secret key both count as empty, so this save removes both entries.
  store.save(Json{{"symbol", "ETHUSDC"}, {"smtp_pass", nullptr}});
  EXPECT_FALSE(keyring.lookup(kApp, "api_secret").value);
  EXPECT_FALSE(keyring.lookup(kApp, "smtp_pass").value);
}

TEST(SettingsStoreKeyring, RecordWithoutJsonFormLeavesTheKeyringUntouched) {
  TempDir home;
  SettingsStore store(kApp, home.path());
  const Keyring keyring;
  store.save(full_record("SECRET", "PASS"));
  Json bad = full_record("NEW-SECRET", "");  // would store one entry and remove the other
  bad["mail_to"] = "a\xff";                  // a text that is not UTF-8
  // The record is refused before anything is touched: the keyring still holds the old values and
  // the file its old bytes.
  EXPECT_THROW(store.save(bad), Error);
  EXPECT_EQ(keyring.lookup(kApp, "api_secret").value, "SECRET");
  EXPECT_EQ(keyring.lookup(kApp, "smtp_pass").value, "PASS");
  EXPECT_EQ(read_bytes(store.path()), kBlankFile);
}

TEST(SettingsStoreKeyring, MissingSecretKeysAreFilledFromTheKeyring) {
  TempDir home;
  SettingsStore store(kApp, home.path());
  const Keyring keyring;
  ASSERT_TRUE(keyring.store(kApp, "smtp_pass", "PASS", "l").ok());
  ASSERT_TRUE(keyring.store(kApp, "api_secret", "SECRET", "l").ok());
  write_bytes(store.path(), R"({"symbol": "BTCUSDC", "smtp_pass": null})");
  // The null value is kept as it stands, while the missing api_secret is filled in and appended
  // after the file's own members.
  EXPECT_EQ(store.load().dump(), R"({"symbol":"BTCUSDC","smtp_pass":null,"api_secret":"SECRET"})")
      << "only a missing key or an empty text is filled in";
}

TEST(SettingsStoreKeyring, EachApplicationNameHasItsOwnEntries) {
  TempDir home;
  // Two stores in one home folder under different names: each reads back only its own secret.
  SettingsStore one("korvex_one", home.path());
  SettingsStore two("korvex_two", home.path());
  one.save(full_record("ONE", "1"));
  two.save(full_record("TWO", "2"));
  EXPECT_EQ(one.load()["api_secret"], "ONE");
  EXPECT_EQ(two.load()["api_secret"], "TWO");
}

TEST(SettingsStoreKeyring, LockedKeyringNobodyUnlocksCountsAsNoEntryAndSaveSucceeds) {
  // With a display the prompt waits for an answer until the time-out; without one it
  // cannot be shown and the call fails at once. Either way: no entry, no error.
  TempDir home;
  SettingsStore store(kApp, home.path(), Keyring(KeyringOptions{std::chrono::milliseconds(1500)}));
  store.save(full_record("SECRET", "PASS"));
  lock_default_collection();

  // With the keyring locked, load hands out empty secrets, and save still writes the file without
  // an error.
  EXPECT_EQ(store.load(), full_record("", ""));
  store.save(full_record("OTHER", "PASS2"));
  EXPECT_EQ(read_bytes(store.path()), kBlankFile);
}

// The reason save gives for a secret it leaves in the keyring because the last load could not read
// it.
constexpr const char* kKept = "kept as it was, since its stored value could not be read";

// The two ways an unlock prompt stays unanswered; CannotShow is set up before the lock.
enum class Prompt { NobodyAnswers, CannotShow };

// The keyring locks after the secrets were stored; its unlock prompt then gets no answer.
void secrets_a_locked_keyring_did_not_give_survive_saves_of_the_empty_fields(Prompt prompt) {
  TempDir home;
  // A first store saves while the keyring is open. The store under test is a new object, so the
  // only load it knows of is the one below.
  SettingsStore(kApp, home.path()).save(full_record("SECRET", "PASS"));
  if (prompt == Prompt::CannotShow) testing::prompts_cannot_show();
  lock_default_collection();
  SettingsStore store(kApp, home.path(), Keyring(KeyringOptions{std::chrono::milliseconds(1500)}));
  std::vector<std::string> load_lines;
  // The callback collects what this load logs, line by line.
  ASSERT_EQ(store.load([&](const std::string& line) { load_lines.push_back(line); }), full_record("", ""))
      << "no answer: the form gets empty secrets";
  // The load says so, once for each secret, with why.
  const std::string not_read = " not read \xE2\x80\x94 ";
  ASSERT_EQ(load_lines.size(), 2u);
  // Here the first lookup gets no answer in time and the second is then not tried. When the prompt
  // cannot show, the reasons come from the credential store, so only their start is checked and
  // that some text follows.
  if (prompt == Prompt::NobodyAnswers) {
    EXPECT_EQ(load_lines[0], "\xE2\x9A\xA0\xEF\xB8\x8F Keyring: api_secret" + not_read +
                                 "no answer from the credential store in time");
    EXPECT_EQ(load_lines[1], "\xE2\x9A\xA0\xEF\xB8\x8F Keyring: smtp_pass" + not_read +
                                 "not tried, the credential store did not answer in time");
  } else {
    for (const auto& [line, key] : {std::pair{load_lines[0], "api_secret"}, std::pair{load_lines[1], "smtp_pass"}}) {
      EXPECT_EQ(line.rfind("\xE2\x9A\xA0\xEF\xB8\x8F Keyring: " + std::string(key) + not_read, 0), 0u) << line;
      EXPECT_GT(line.size(), ("\xE2\x9A\xA0\xEF\xB8\x8F Keyring: " + std::string(key) + not_read).size()) << line;
    }
  }

  // Saving what the form got removes nothing, and says so for each secret.
  const std::vector<SecretNotSaved> both_kept = {{"api_secret", kKept}, {"smtp_pass", kKept}};
  EXPECT_EQ(store.save(full_record("", "")), both_kept);

  // A new value the keyring does not take is reported with the keyring's reason.
  const std::vector<SecretNotSaved> not_saved = store.save(full_record("NEW", ""));
  ASSERT_EQ(not_saved.size(), 2u);
  EXPECT_EQ(not_saved[0].key, "api_secret");
  EXPECT_FALSE(not_saved[0].reason.empty());
  EXPECT_NE(not_saved[0].reason, kKept);
  // The reason must not echo the secret value it refused.
  EXPECT_EQ(not_saved[0].reason.find("NEW"), std::string::npos) << not_saved[0].reason;
  EXPECT_EQ(not_saved[1], (SecretNotSaved{"smtp_pass", kKept}));
  EXPECT_EQ(read_bytes(store.path()), kBlankFile) << "the file is written all the same";

  unlock_by_login();
  // A Keyring built without options reads the entries directly, past the store.
  const Keyring keyring;
  EXPECT_EQ(keyring.lookup(kApp, "api_secret").value, "SECRET");
  EXPECT_EQ(keyring.lookup(kApp, "smtp_pass").value, "PASS");

  // Until a load reads an entry, an empty field keeps it; a value stored since ends that.
  EXPECT_EQ(store.save(full_record("", "")), both_kept);
  EXPECT_EQ(keyring.lookup(kApp, "api_secret").value, "SECRET");
  // Storing NEW succeeds now that the keyring is open, which ends the keeping for api_secret only.
  // The next empty api_secret therefore deletes its entry while smtp_pass is still kept.
  EXPECT_EQ(store.save(full_record("NEW", "")), std::vector<SecretNotSaved>({{"smtp_pass", kKept}}));
  EXPECT_EQ(keyring.lookup(kApp, "api_secret").value, "NEW");
  EXPECT_EQ(store.save(full_record("", "")), std::vector<SecretNotSaved>({{"smtp_pass", kKept}}));
  EXPECT_FALSE(keyring.lookup(kApp, "api_secret").value);
  EXPECT_EQ(keyring.lookup(kApp, "smtp_pass").value, "PASS");

  // A load that gets an answer ends it for the rest.
  EXPECT_EQ(store.load(), full_record("", "PASS"));
  // The load read smtp_pass, so an empty smtp_pass now removes that entry and nothing is reported.
  EXPECT_TRUE(store.save(full_record("", "")).empty());
  EXPECT_FALSE(keyring.lookup(kApp, "smtp_pass").value);
}

TEST(SettingsStoreKeyring, SecretsSurviveSavesOfTheEmptyFieldsWhenNobodyAnswersTheUnlockPrompt) {
  secrets_a_locked_keyring_did_not_give_survive_saves_of_the_empty_fields(Prompt::NobodyAnswers);
}

TEST(SettingsStoreKeyring, SecretsSurviveSavesOfTheEmptyFieldsWhenTheUnlockPromptCannotShow) {
  secrets_a_locked_keyring_did_not_give_survive_saves_of_the_empty_fields(Prompt::CannotShow);
}

}  // namespace
}  // namespace korvex
