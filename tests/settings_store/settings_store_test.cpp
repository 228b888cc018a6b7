// The settings file itself. These tests run without a session bus, so the credential
// store is out of reach: that is the "unavailable" case, and no test here can touch a
// real keyring.
#include "settings_store/settings_store.hpp"

#include "platform/error.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>
#include <sys/stat.h>

namespace korvex {
namespace {

namespace fs = std::filesystem;
using testing::read_bytes;
using testing::TempDir;
using testing::write_bytes;

// Runs during static initialization, before any test. The session bus address points at a path
// that does not exist and DISPLAY is removed, so no Keyring made in this file can reach a
// credential store.
const bool kNoSessionBus = [] {
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvex-no-session-bus", 1);
  ::unsetenv("DISPLAY");
  return true;
}();

constexpr const char* kApp = "korvex_helmsman";

// Every store here gets a Keyring with this 10-second option; secrets_not_read builds its own
// Keyring the same way to learn the reason a lookup gives.
SettingsStore store_in(const TempDir& home) {
  return SettingsStore(kApp, home.path(), Keyring(KeyringOptions{std::chrono::seconds(10)}));
}

/// Every name in the folder with its bytes ("<dir>" for folders), to compare states.
std::string snapshot(const fs::path& folder) {
  std::string out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    out += entry.path().filename().string() + "=";
    // Names come in directory_iterator's unspecified order, so this is compared only where the
    // folder's names stay the same or there is one entry; a folder is recorded as <dir>, not read.
    out += entry.is_directory() ? std::string("<dir>") : read_bytes(entry.path());
    out += "\n";
  }
  return out;
}

/// Every name in the folder, sorted, each followed by a blank.
std::string snapshot_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Sorting makes the result independent of directory order; a blank follows every name, so two
  // names give "a b ".
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& name : names) out += name + " ";
  return out;
}

TEST(SettingsStore, ConstructionMakesTheFolderAndNothingElse) {
  // Reading the flag makes sure its initializer, which cuts off the session bus, has run, since
  // dynamic initialization of a namespace-scope variable may be deferred until its first use.
  ASSERT_TRUE(kNoSessionBus);
  TempDir home;
  SettingsStore store = store_in(home);
  EXPECT_EQ(store.app_name(), kApp);
  EXPECT_EQ(store.base(), home.path() / ".korvex_helmsman");
  EXPECT_EQ(store.path(), home.path() / ".korvex_helmsman" / "settings.json");
  EXPECT_TRUE(fs::is_directory(store.base()));
  EXPECT_TRUE(fs::is_empty(store.base()));
  // A missing file loads as an empty object.
  EXPECT_EQ(store.load(), Json::object());
}

TEST(SettingsStore, MissingParentFoldersAreMadeToo) {
  TempDir tmp;
  SettingsStore store(kApp, tmp.path() / "a" / "b");
  EXPECT_TRUE(fs::is_directory(tmp.path() / "a" / "b" / ".korvex_helmsman"));
}

TEST(SettingsStore, HomeComesFromTheEnvironmentWhenNotGiven) {
  TempDir home;
  const char* saved = std::getenv("HOME");
  const std::string saved_home = saved != nullptr ? saved : "";
  ::setenv("HOME", home.path().c_str(), 1);
  // HOME points at the temporary folder only while this store is built and is put back at once, so
  // the store must take its base while being constructed, and later tests see HOME unchanged.
  SettingsStore store(kApp);
  if (saved != nullptr) {
    ::setenv("HOME", saved_home.c_str(), 1);
  } else {
    ::unsetenv("HOME");
  }
  EXPECT_EQ(store.base(), home.path() / ".korvex_helmsman");
  EXPECT_TRUE(fs::is_directory(store.base()));
}

TEST(SettingsStore, ExistingFolderIsLeftAsItIs) {
  TempDir home;
  const fs::path base = home.path() / ".korvex_helmsman";
  fs::create_directory(base);
  write_bytes(base / "settings.json", "{\n  \"symbol\": \"ETHUSDC\"\n}");
  write_bytes(base / "notes.txt", "mine");
  const std::string before = snapshot(base);
  SettingsStore store = store_in(home);
  // Construction touches neither the settings file nor the other file in the folder.
  EXPECT_EQ(snapshot(base), before);
  EXPECT_EQ(store.load(), (Json{{"symbol", "ETHUSDC"}}));
}

TEST(SettingsStore, RegularFileWhereTheFolderGoesFailsConstruction) {
  TempDir home;
  write_bytes(home.path() / ".korvex_helmsman", "not a folder");
  // A plain file where the folder should be makes construction throw, and that file keeps its
  // bytes.
  EXPECT_THROW(store_in(home), Error);
  EXPECT_EQ(read_bytes(home.path() / ".korvex_helmsman"), "not a folder");
}

struct GoldenCase {
  const char* label;
  Json settings;
  std::string file;
};

// Golden files: each record is saved into a fresh folder and its bytes compared exactly; key order
// is insertion order and there is no final newline.
TEST(SettingsStore, FileBytesAreExact) {
  Json four = Json::object();
  four["symbol"] = "BTCUSDC";
  four["sl_pct"] = 0.8;
  four["smtp_port"] = 465;
  four["auto_borrow"] = true;

  Json escapes = Json::object();
  escapes["mail_to"] = "caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x9c\x85";
  escapes["smtp_user"] = "\"quote\" \\back\\ /slash";
  escapes["line\nkey"] = "\n\r\t\b\f \x01\x1f\x7f \xc2\x85 \xe2\x80\xa8";
  escapes["warn"] = "\xe2\x9a\xa0\xef\xb8\x8f";

  Json floats = Json::object();
  // Each float here keeps a fraction or an exponent (9.0 stays 9.0) and uses the shortest form
  // that reads back, such as 0.30000000000000004 for 0.1 + 0.2. 1e15 and 0.0001 are written out in
  // full while 1e16 and 1e-05 take exponent form, with at least two exponent digits.
  const std::pair<const char*, double> float_members[] = {
      {"a", 9.0},     {"b", 0.8},          {"c", 0.0001},  {"d", 1e-05},  {"e", -0.0},
      {"f", 1e16},    {"g", 2.5e20},       {"h", 1e15},    {"i", 0.1 + 0.2}, {"j", 123456.789},
      {"k", 1e-300},  {"l", 9999999999999998.0},
  };
  for (const auto& [key, value] : float_members) floats[key] = value;

  Json non_finite = Json::object();
  // NaN and the infinities are written as the bare words NaN, Infinity and -Infinity, which strict
  // JSON has no form for; the next test loads them back.
  non_finite["nan"] = std::nan("");
  non_finite["inf"] = HUGE_VAL;
  non_finite["minus_inf"] = -HUGE_VAL;

  Json other = Json::object();
  other["none"] = nullptr;
  other["off"] = false;
  other["minus"] = -3;
  other["zero"] = 0;
  other["empty"] = "";

  const GoldenCase cases[] = {
      {"empty mapping", Json::object(), "{}"},
      {"four members", four,
       "{\n  \"symbol\": \"BTCUSDC\",\n  \"sl_pct\": 0.8,\n  \"smtp_port\": 465,\n  \"auto_borrow\": true\n}"},
      {"escapes", escapes,
       "{\n"
       "  \"mail_to\": \"caf\\u00e9 \\ud83d\\ude00 \\u2705\",\n"
       "  \"smtp_user\": \"\\\"quote\\\" \\\\back\\\\ /slash\",\n"
       "  \"line\\nkey\": \"\\n\\r\\t\\b\\f \\u0001\\u001f\\u007f \\u0085 \\u2028\",\n"
       "  \"warn\": \"\\u26a0\\ufe0f\"\n"
       "}"},
      {"float forms", floats,
       "{\n"
       "  \"a\": 9.0,\n  \"b\": 0.8,\n  \"c\": 0.0001,\n  \"d\": 1e-05,\n  \"e\": -0.0,\n"
       "  \"f\": 1e+16,\n  \"g\": 2.5e+20,\n  \"h\": 1000000000000000.0,\n  \"i\": 0.30000000000000004,\n"
       "  \"j\": 123456.789,\n  \"k\": 1e-300,\n  \"l\": 9999999999999998.0\n"
       "}"},
      {"NaN and infinities", non_finite, "{\n  \"nan\": NaN,\n  \"inf\": Infinity,\n  \"minus_inf\": -Infinity\n}"},
      {"null, false, integers, empty text", other,
       "{\n  \"none\": null,\n  \"off\": false,\n  \"minus\": -3,\n  \"zero\": 0,\n  \"empty\": \"\"\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    SettingsStore store = store_in(home);
    store.save(c.settings);
    EXPECT_EQ(read_bytes(store.path()), c.file);
    // No settings.tmp is left after a good save; the file is written under that name first and
    // then renamed.
    EXPECT_FALSE(fs::exists(store.base() / "settings.tmp"));
  }
}

TEST(SettingsStore, SavedValuesLoadBackWithTheirKinds) {
  TempDir home;
  SettingsStore store = store_in(home);
  Json settings = Json::object();
  settings["symbol"] = "caf\xc3\xa9 \xf0\x9f\x98\x80";
  settings["sl_pct"] = 9.0;
  settings["smtp_port"] = 465;
  settings["tp_pct"] = std::nan("");
  settings["leverage"] = -HUGE_VAL;
  settings["auto_repay"] = false;
  settings["mail_to"] = nullptr;
  store.save(settings);

  const Json loaded = store.load();
  EXPECT_EQ(loaded["symbol"], settings["symbol"]);
  // 9.0 comes back as a float and 465 as an integer, so the .0 in the file is what keeps the kind.
  EXPECT_TRUE(loaded["sl_pct"].is_number_float());
  EXPECT_EQ(loaded["sl_pct"].get<double>(), 9.0);
  EXPECT_TRUE(loaded["smtp_port"].is_number_integer());
  EXPECT_EQ(loaded["smtp_port"].get<int>(), 465);
  EXPECT_TRUE(std::isnan(loaded["tp_pct"].get<double>()));
  EXPECT_EQ(loaded["leverage"].get<double>(), -HUGE_VAL);
  EXPECT_EQ(loaded["auto_repay"], false);
  EXPECT_TRUE(loaded["mail_to"].is_null());
  std::string keys;
  for (const auto& [key, value] : loaded.items()) keys += key + ",";
  // Members load in the order they were saved.
  EXPECT_EQ(keys, "symbol,sl_pct,smtp_port,tp_pct,leverage,auto_repay,mail_to,");
}

TEST(SettingsStore, RepeatedKeyLoadsAsItsLastValue) {
  TempDir home;
  SettingsStore store = store_in(home);
  write_bytes(store.path(), R"({"symbol": "A", "tp_pct": 1.5, "symbol": "B"})");
  const Json loaded = store.load();
  // The repeated key keeps its first place but takes its last value.
  EXPECT_EQ(loaded.dump(), R"({"symbol":"B","tp_pct":1.5})");
}

TEST(SettingsStore, AFileOfManyKeysLoadsWholeWithTheLastValueOfARepeatedKeyInItsFirstPlace) {
  TempDir home;
  SettingsStore store = store_in(home);
  constexpr int n = 60'000;
  std::string text = R"({"symbol": "A")";
  for (int i = 0; i < n; ++i) text += ", \"k" + std::to_string(i) + "\": " + std::to_string(i);
  text += R"(, "symbol": "B"})";
  // About 60,000 short members still fit under the size limit, so this tests the count, not the
  // limit.
  ASSERT_LE(text.size(), SETTINGS_MAX_BYTES);
  write_bytes(store.path(), text);
  const Json loaded = store.load();
  ASSERT_EQ(loaded.size(), n + 1U);
  // symbol appears before all k members and keeps that place with its last value B; the last
  // member is k59999, holding 59999.
  EXPECT_EQ(loaded.begin().key(), "symbol");
  EXPECT_EQ(loaded["symbol"], "B");
  EXPECT_EQ(loaded["k12345"], 12345);
  EXPECT_EQ(loaded.back(), n - 1);
}

/// What one load logs, line by line.
struct LoadLog {
  std::vector<std::string> lines;
  // The lambda captures this, so the LoadLog must outlive every call of the callback; each test
  // keeps it in scope for that.
  LogCallback callback() {
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

// The one line a load logs for a file it cannot use: the reason in brackets, then what happens
// next.
std::string unreadable_line(const std::string& why, const std::string& end) {
  return "\xE2\x9A\xA0\xEF\xB8\x8F Settings file unreadable (" + why + ") \xE2\x80\x94 " + end;
}

mode_t mode_of(const fs::path& path) {
  struct stat info {};
  // lstat reports a link itself, not its target; only the permission bits are returned, and 0 when
  // the name cannot be examined.
  return ::lstat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

/// The device and inode of the name itself (a link as the link).
std::pair<dev_t, ino_t> identity_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
  // Equal device and inode before and after show that a file was moved by rename, not copied.
  return {info.st_dev, info.st_ino};
}

std::string kept_line(const fs::path& kept) {
  return "\xE2\x9A\xA0\xEF\xB8\x8F Settings file unreadable \xE2\x80\x94 kept as " + kept.string();
}

const std::string kFirstSaveKeepsIt = "the first save keeps it aside";

/// What a load logs when the file leaves both secrets to the credential store, which
/// cannot be reached here: one line for each, with the store's own reason.
std::vector<std::string> secrets_not_read() {
  // The reason is taken from a Keyring built with the same option as store_in's, so the test need
  // not know its text; both secrets are expected to carry it.
  const std::string why = Keyring(KeyringOptions{std::chrono::seconds(10)}).lookup(kApp, "api_secret").error;
  EXPECT_FALSE(why.empty());
  return {"\xE2\x9A\xA0\xEF\xB8\x8F Keyring: api_secret not read \xE2\x80\x94 " + why,
          "\xE2\x9A\xA0\xEF\xB8\x8F Keyring: smtp_pass not read \xE2\x80\x94 " + why};
}

TEST(SettingsStore, EachSecretTheCredentialStoreCannotGiveIsSaidOnceAtLoad) {
  TempDir home;
  SettingsStore store = store_in(home);
  LoadLog no_file;
  EXPECT_EQ(store.load(no_file.callback()), Json::object());
  EXPECT_TRUE(no_file.lines.empty()) << "no file: the credential store is not asked";

  // An empty api_secret and a missing smtp_pass: both are looked up, and both lookups fail here.
  write_bytes(store.path(), R"({"api_key": "KEY", "api_secret": "", "symbol": "BTCUSDC"})");
  LoadLog blank;
  EXPECT_EQ(store.load(blank.callback()), (Json{{"api_key", "KEY"}, {"api_secret", ""}, {"symbol", "BTCUSDC"}}));
  EXPECT_EQ(blank.lines, secrets_not_read()) << "an empty value and a missing key alike";

  write_bytes(store.path(), R"({"api_secret": "PLAIN", "smtp_pass": "PLAIN"})");
  LoadLog plain;
  (void)store.load(plain.callback());
  EXPECT_TRUE(plain.lines.empty()) << "values in the file: nothing is asked, nothing said";
}

TEST(SettingsStore, UnreadableFileIsLoggedOnceLeftAloneAndRenamedAsideByTheFirstSave) {
  // A file of exactly the largest size loads; one byte more is not read.
  const auto padded = [](std::size_t size) {
    const std::string head = "{\"symbol\": \"BTCUSDC\"";
    // Builds a text of exactly size bytes: the 20-byte head, size − 21 blanks and the closing
    // brace. size must be at least 21, or the blank count wraps around.
    return head + std::string(size - head.size() - 1, ' ') + "}";
  };
  ASSERT_EQ(padded(SETTINGS_MAX_BYTES).size(), SETTINGS_MAX_BYTES);
  {
    TempDir home;
    SettingsStore store = store_in(home);
    write_bytes(store.path(), padded(SETTINGS_MAX_BYTES));
    LoadLog log;
    EXPECT_EQ(store.load(log.callback()), (Json{{"symbol", "BTCUSDC"}}));
    EXPECT_EQ(log.lines, secrets_not_read()) << "read: only the secrets are said";
  }
  struct Case {
    const char* label;
    std::string bytes;
    std::string why;
  };
  // Offsets are 0-based byte positions. In the Latin-1 case the bad byte follows the 32 bytes of
  // {"api_key": "K", "mail_to": "jos. In the data case the 21-byte object and a newline put the
  // second { at 22. The size case reports 1048577, one over the limit.
  const Case cases[] = {
      {"empty file", "", "JSON text at offset 0: a value is missing"},
      {"byte-order mark", "\xef\xbb\xbf{\"symbol\": \"BTCUSDC\"}", "JSON text at offset 0: unexpected character"},
      {"a Latin-1 byte", "{\"api_key\": \"K\", \"mail_to\": \"jos\xe9@x.org\"}",
       "JSON text at offset 32: invalid UTF-8"},
      {"invalid JSON", "{\"symbol\": \"BTCUSDC\"", "JSON text at offset 20: ',' or '}' is expected"},
      {"raw control character in a text", "{\"symbol\": \"BTC\tUSDC\"}",
       "JSON text at offset 15: control character inside a string"},
      {"data after the value", "{\"symbol\": \"BTCUSDC\"}\n{}", "JSON text at offset 22: extra data after the value"},
      {"single-quoted keys", "{'symbol': 'BTCUSDC'}", "JSON text at offset 1: a key in double quotes is expected"},
      {"a list", "[1, 2]", "JSON other than an object"},
      {"a text", "\"BTCUSDC\"", "JSON other than an object"},
      {"a number", "5", "JSON other than an object"},
      {"a flag", "true", "JSON other than an object"},
      {"null", "null", "JSON other than an object"},
      {"over 1 MiB", padded(SETTINGS_MAX_BYTES + 1), "larger than 1 MiB (1048577 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    SettingsStore store = store_in(home);
    write_bytes(store.path(), c.bytes);
    const auto file = identity_of(store.path());
    const fs::path kept = store.base() / "settings.json.unreadable";
    // Index 0 is the plain .unreadable name; higher indexes add a numeric suffix, as the next test
    // shows.
    ASSERT_EQ(store.unreadable_kept_path(0), kept);
    LoadLog log;
    EXPECT_EQ(store.load(log.callback()), Json::object());
    EXPECT_THAT(log.lines, ::testing::ElementsAre(unreadable_line(c.why, kFirstSaveKeepsIt)));
    // The load left the file where it was, bytes unchanged, and created nothing next to it.
    EXPECT_EQ(snapshot(store.base()), "settings.json=" + c.bytes + "\n");

    // The first save moves the file itself aside, then writes the new one.
    LoadLog first_save;
    store.save(Json{{"symbol", "ETHUSDC"}}, first_save.callback());
    EXPECT_THAT(first_save.lines, ::testing::ElementsAre(kept_line(kept)));
    EXPECT_EQ(read_bytes(store.path()), "{\n  \"symbol\": \"ETHUSDC\"\n}");
    EXPECT_EQ(read_bytes(kept), c.bytes);
    // Same device and inode: the unreadable file was renamed, not copied and rewritten.
    EXPECT_EQ(identity_of(kept), file);
    // Later saves replace the file as usual; the kept one stays, and nothing is logged.
    LoadLog second_save;
    store.save(Json{{"symbol", "XRPUSDC"}}, second_save.callback());
    EXPECT_TRUE(second_save.lines.empty());
    EXPECT_EQ(read_bytes(kept), c.bytes);
    LoadLog again;
    EXPECT_EQ(store.load(again.callback()), (Json{{"symbol", "XRPUSDC"}}));
    // The new file loads, so only the two secret lines are logged, not an unreadable one.
    EXPECT_EQ(again.lines, secrets_not_read());
  }
}

TEST(SettingsStore, AHugeSparseUnreadableFileIsKeptByRenameWithoutACopy) {
  // 4 << 30 is 4294967296 bytes, the size the load reports; ftruncate makes the file that long
  // without writing any block.
  constexpr off_t kSize = off_t{4} << 30;
  TempDir home;
  SettingsStore store = store_in(home);
  {
    const int fd = ::open(store.path().c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ::close(fd);
  }
  const auto file = identity_of(store.path());
  LoadLog log;
  EXPECT_EQ(store.load(log.callback()), Json::object());
  EXPECT_THAT(log.lines, ::testing::ElementsAre(unreadable_line("larger than 1 MiB (4294967296 bytes)", kFirstSaveKeepsIt)));

  store.save(Json{{"symbol", "ETHUSDC"}}, log.callback());
  const fs::path kept = store.unreadable_kept_path(0);
  EXPECT_EQ(log.lines.back(), kept_line(kept));
  // The same inode under the new name, still without a block on disk: nothing was copied.
  EXPECT_EQ(identity_of(kept), file);
  struct stat info {};
  ASSERT_EQ(::stat(kept.c_str(), &info), 0);
  EXPECT_EQ(info.st_size, kSize);
  EXPECT_EQ(info.st_blocks, 0);
  EXPECT_EQ(snapshot_names(store.base()), "settings.json settings.json.unreadable ");
}

TEST(SettingsStore, TheKeptNameIsNeverTakenFromAnythingElse) {
  // The 0xff byte is invalid UTF-8 at offset 15, right after {"symbol": "BTC.
  const std::string bytes = "{\"symbol\": \"BTC\xff\"}";
  TempDir home;
  SettingsStore store = store_in(home);
  write_bytes(store.path(), bytes);
  EXPECT_EQ(store.unreadable_kept_path(1), store.base() / "settings.json.unreadable.1");
  EXPECT_EQ(store.unreadable_kept_path(99), store.base() / "settings.json.unreadable.99");
  // A file kept at an earlier time, a link planted at the next name, then a folder.
  write_bytes(store.unreadable_kept_path(0), "earlier bytes");
  write_bytes(home.path() / "victim", "victim");
  fs::create_symlink(home.path() / "victim", store.unreadable_kept_path(1));
  fs::create_directory(store.unreadable_kept_path(2));
  // Names 0 to 2 are taken by a file, a link and a folder, so the file is expected at index 3.
  const fs::path fourth = store.unreadable_kept_path(3);

  LoadLog log;
  EXPECT_EQ(store.load(log.callback()), Json::object());
  store.save(Json{{"symbol", "ETHUSDC"}}, log.callback());
  EXPECT_THAT(log.lines, ::testing::ElementsAre(unreadable_line("JSON text at offset 15: invalid UTF-8", kFirstSaveKeepsIt),
                                                kept_line(fourth)));
  // Nothing already at a taken name is changed, and the link is not followed: its target keeps its
  // bytes.
  EXPECT_EQ(read_bytes(store.unreadable_kept_path(0)), "earlier bytes");
  EXPECT_TRUE(fs::is_symlink(store.unreadable_kept_path(1)));
  EXPECT_EQ(read_bytes(home.path() / "victim"), "victim");
  EXPECT_TRUE(fs::is_empty(store.unreadable_kept_path(2)));
  EXPECT_EQ(read_bytes(fourth), bytes);
}

/// Sets or clears the immutable flag of `path`; false where the file system or the
/// process's rights do not allow it.
bool set_immutable(const fs::path& path, bool on) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    // Only the immutable bit changes; the other flags are written back as read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST(SettingsStore, ASaveThatCannotKeepTheUnreadableFileFailsAndLeavesItUntouched) {
  const std::string bytes = "{\"symbol\": \"BTCUSDC\",}";
  const std::string why = "JSON text at offset 20: a key in double quotes is expected";
  struct Case {
    const char* label;
    std::function<bool(const SettingsStore&)> block;  ///< false: cannot be set up here
    std::function<void(const SettingsStore&)> unblock;
    int freed;  ///< the name that is free after `unblock`
    std::string reason;
  };
  // every name taken fills indexes 0 to 99, those ending in 5 with folders and the rest with
  // files, so freeing 42 removes a file. the rename refused relies on an immutable file not being
  // renamable; clearing the bit frees index 0.
  const Case cases[] = {
      {"every name taken",
       [](const SettingsStore& store) {
         for (int i = 0; i < 100; ++i) {
           if (i % 10 == 5) {
             fs::create_directory(store.unreadable_kept_path(i));
           } else {
             write_bytes(store.unreadable_kept_path(i), "kept " + std::to_string(i));
           }
         }
         return true;
       },
       [](const SettingsStore& store) { fs::remove(store.unreadable_kept_path(42)); }, 42,
       "every name up to settings.json.unreadable.99 is taken"},
      {"the rename refused", [](const SettingsStore& store) { return set_immutable(store.path(), true); },
       [](const SettingsStore& store) { set_immutable(store.path(), false); }, 0,
       "cannot rename it to settings.json.unreadable: Operation not permitted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    SettingsStore store = store_in(home);
    write_bytes(store.path(), bytes);
    const auto file = identity_of(store.path());
    LoadLog log;
    EXPECT_EQ(store.load(log.callback()), Json::object());
    // Setting the flag needs rights the test may lack; then the case is reported and skipped.
    if (!c.block(store)) {
      std::cout << "[ SKIPPED  ] " << c.label << ": cannot be set up on this file system\n";
      continue;
    }
    const std::string before = snapshot_names(store.base());
    const std::string text = "the unreadable settings file " + store.path().string() + " cannot be kept aside (" +
                             c.reason + "), so it is left as it was";
    for (int attempt = 0; attempt < 2; ++attempt) {  // each save tries again, and says so again
      EXPECT_THAT([&] { store.save(Json{{"symbol", "ETHUSDC"}}, log.callback()); },
                  ::testing::ThrowsMessage<Error>(::testing::StrEq(text)));
      EXPECT_EQ(log.lines.back(), "\xE2\x9D\x8C Settings not saved: " + text);
      EXPECT_EQ(read_bytes(store.path()), bytes);
      EXPECT_EQ(identity_of(store.path()), file);
      // Nothing moved: only the complete temporary file is new.
      EXPECT_EQ(snapshot_names(store.base()), before + "settings.tmp ");
      EXPECT_EQ(read_bytes(store.base() / "settings.tmp"), "{\n  \"symbol\": \"ETHUSDC\"\n}");
    }
    // One line from the load and one from each of the two failed saves.
    EXPECT_EQ(log.lines.size(), 3u);
    // Once a name is free again, the next save keeps it there and goes through.
    c.unblock(store);
    // The settings.tmp left by the failed saves does not stop this save.
    store.save(Json{{"symbol", "ETHUSDC"}}, log.callback());
    EXPECT_EQ(log.lines.back(), kept_line(store.unreadable_kept_path(c.freed)));
    EXPECT_EQ(read_bytes(store.unreadable_kept_path(c.freed)), bytes);
    EXPECT_EQ(read_bytes(store.path()), "{\n  \"symbol\": \"ETHUSDC\"\n}");
  }
}

/// Makes a listening-less Unix socket file at `path`.
void make_socket_file(const fs::path& path) {
  // bind creates the socket file; closing without listen leaves that file behind.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The check leaves room for the terminating null that strcpy writes into sun_path.
  ASSERT_LT(path.string().size(), sizeof address.sun_path);
  std::strcpy(address.sun_path, path.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

TEST(SettingsStore, WhatIsNoRegularFileIsNeverReadNorWaitedForAndIsRenamedAsideAsItIs) {
  struct Case {
    const char* label;
    std::function<void(const fs::path&)> plant;
    std::string why;
    std::function<bool(const fs::path&)> kept_as_it_was;
  };
  // symlink_status, so that a link to a FIFO is not itself taken for one.
  const auto is_fifo = [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); };
  // Checks that the kept name is still a link to the given device; reading would give nothing from
  // /dev/null and no end from /dev/zero.
  const auto links_to = [](const char* target) {
    return [target](const fs::path& p) { return fs::is_symlink(p) && fs::read_symlink(p) == target; };
  };
  const Case cases[] = {
      // With no writer, a blocking open of a FIFO would wait for ever.
      {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "not a regular file: a FIFO",
       is_fifo},
      {"a link to a FIFO",
       [](const fs::path& p) {
         // The check for this case expects the kept name still to be the link and its target still
         // a FIFO: the rename moves the link, not what it points at.
         ASSERT_EQ(::mkfifo((p.parent_path() / "pipe").c_str(), 0600), 0);
         fs::create_symlink(p.parent_path() / "pipe", p);
       },
       "not a regular file: a FIFO", [&](const fs::path& p) { return fs::is_symlink(p) && is_fifo(fs::canonical(p)); }},
      {"a folder",
       [](const fs::path& p) {
         fs::create_directory(p);
         write_bytes(p / "inside", "x");
       },
       "not a regular file: a folder", [](const fs::path& p) { return read_bytes(p / "inside") == "x"; }},
      {"a socket", [](const fs::path& p) { make_socket_file(p); }, "not a regular file: a socket",
       [](const fs::path& p) { return fs::is_socket(fs::symlink_status(p)); }},
      {"a link to a device that reads nothing", [](const fs::path& p) { fs::create_symlink("/dev/null", p); },
       "not a regular file: a character device", links_to("/dev/null")},
      {"a link to a device that never ends", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
       "not a regular file: a character device", links_to("/dev/zero")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    SettingsStore store = store_in(home);
    c.plant(store.path());
    LoadLog log;
    EXPECT_EQ(store.load(log.callback()), Json::object());
    EXPECT_THAT(log.lines, ::testing::ElementsAre(unreadable_line(c.why, kFirstSaveKeepsIt)));

    const fs::path kept = store.unreadable_kept_path(0);
    store.save(Json{{"symbol", "ETHUSDC"}}, log.callback());
    EXPECT_EQ(log.lines.back(), kept_line(kept));
    // Whatever was planted is moved as it is to the kept name.
    EXPECT_TRUE(c.kept_as_it_was(kept));
    EXPECT_EQ(read_bytes(store.path()), "{\n  \"symbol\": \"ETHUSDC\"\n}");
  }
}

TEST(SettingsStore, AFileReplacedSinceTheLoadIsSavedOverNotKept) {
  TempDir home;
  SettingsStore store = store_in(home);
  write_bytes(store.path(), "not json");
  LoadLog log;
  EXPECT_EQ(store.load(log.callback()), Json::object());
  // Mended by hand while the window is open: a new file under the name.
  write_bytes(home.path() / "mended", R"({"symbol": "BTCUSDC"})");
  // rename puts a new inode under the name after the load found the old one unreadable.
  fs::rename(home.path() / "mended", store.path());
  store.save(Json{{"symbol", "ETHUSDC"}}, log.callback());
  // Only the load's line: the save overwrites the new file instead of keeping it aside, and no
  // .unreadable name appears.
  EXPECT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(snapshot(store.base()), "settings.json={\n  \"symbol\": \"ETHUSDC\"\n}\n");
}

TEST(SettingsStore, ALinkToARegularFileIsReadThroughIt) {
  TempDir home;
  SettingsStore store = store_in(home);
  write_bytes(home.path() / "elsewhere.json", R"({"symbol": "ETHUSDC"})");
  fs::create_symlink(home.path() / "elsewhere.json", store.path());
  LoadLog log;
  EXPECT_EQ(store.load(log.callback()), (Json{{"symbol", "ETHUSDC"}}));
  // The link is followed to its regular target, and the secrets are then looked up as for any file
  // that lacks them.
  EXPECT_EQ(log.lines, secrets_not_read());
}

TEST(SettingsStore, ALinkPlantedAtTheTemporaryFileIsRemovedNotWrittenThrough) {
  for (const bool target_exists : {true, false}) {
    SCOPED_TRACE(target_exists ? "link to a file" : "link to nowhere");
    TempDir home;
    SettingsStore store = store_in(home);
    const fs::path target = home.path() / "target";
    if (target_exists) write_bytes(target, "keep me");
    fs::create_symlink(target, store.base() / "settings.tmp");

    store.save(Json{{"symbol", "ETHUSDC"}});
    EXPECT_EQ(read_bytes(store.path()), "{\n  \"symbol\": \"ETHUSDC\"\n}");
    EXPECT_FALSE(fs::is_symlink(store.path()));
    EXPECT_EQ(mode_of(store.path()), 0600u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(store.base() / "settings.tmp")));
    // The planted link was removed rather than written through: the target keeps its bytes, or is
    // never created.
    if (target_exists) {
      EXPECT_EQ(read_bytes(target), "keep me");
    } else {
      EXPECT_FALSE(fs::exists(target));
    }
  }
}

TEST(SettingsStore, FolderInPlaceOfTheFileLoadsEmpty) {
  TempDir home;
  SettingsStore store = store_in(home);
  fs::create_directory(store.path());
  write_bytes(store.path() / "inside", "x");
  // A folder at the file's name loads as an empty object, and its content is left alone.
  EXPECT_EQ(store.load(), Json::object());
  EXPECT_EQ(read_bytes(store.path() / "inside"), "x");
}

TEST(SettingsStore, FileBehindABrokenOrLoopingLinkCountsAsMissing) {
  TempDir home;
  SettingsStore store = store_in(home);
  fs::create_symlink(store.base() / "nowhere.json", store.path());
  EXPECT_EQ(store.load(), Json::object());
  fs::remove(store.path());
  // A link to itself loops; like the broken link, it counts as no file.
  fs::create_symlink(store.path(), store.path());
  EXPECT_EQ(store.load(), Json::object());
}

TEST(SettingsStore, SaveReplacesTheWholeFile) {
  TempDir home;
  SettingsStore store = store_in(home);
  store.save(Json{{"symbol", "BTCUSDC"}, {"tp_pct", 2.0}, {"mail_to", "a@b.c"}});
  store.save(Json{{"symbol", "ETHUSDC"}});
  // Members of the first save that the second lacks are gone: the whole file is replaced, not
  // merged.
  EXPECT_EQ(read_bytes(store.path()), "{\n  \"symbol\": \"ETHUSDC\"\n}");
  EXPECT_EQ(store.load(), (Json{{"symbol", "ETHUSDC"}}));
}

TEST(SettingsStore, FileIsPrivateToItsOwner) {
  TempDir home;
  SettingsStore store = store_in(home);
  // A temporary file left behind by an earlier failed save, readable by everyone.
  write_bytes(store.base() / "settings.tmp", "stale");
  // The stale temporary file is readable by all, yet the saved file must come out 0600, so its
  // mode is not taken from what stood at the temporary name.
  fs::permissions(store.base() / "settings.tmp", fs::perms(0644));
  store.save(Json{{"api_key", "KEY"}});
  struct stat info {};
  ASSERT_EQ(::stat(store.path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(store.path()), "{\n  \"api_key\": \"KEY\"\n}");
}

TEST(SettingsStore, RecordWithoutJsonFormFailsBeforeAnythingIsWritten) {
  Json binary = Json::object();
  binary["symbol"] = "BTCUSDC";
  binary["blob"] = Json::binary({1, 2});
  Json bad_text = Json::object();
  bad_text["api_secret"] = "fine";
  bad_text["mail_to"] = "a\xff";
  // Each record must fail: a binary value, text that is not UTF-8, or an array instead of an
  // object.
  const std::pair<const char*, Json> cases[] = {
      {"binary value", binary},
      {"text that is not UTF-8", bad_text},
      {"not a mapping", Json::array({1, 2})},
  };
  for (const auto& [label, settings] : cases) {
    SCOPED_TRACE(label);
    TempDir home;
    SettingsStore store = store_in(home);
    write_bytes(store.path(), "{\n  \"symbol\": \"OLD\"\n}");
    const std::string before = snapshot(store.base());
    EXPECT_THROW(store.save(settings), Error);
    // The snapshot, temporary name included, is unchanged, so the check runs before any write.
    EXPECT_EQ(snapshot(store.base()), before);
  }
}

TEST(SettingsStore, FailedWriteReachesTheCallerAndKeepsTheOldFile) {
  TempDir home;
  SettingsStore store = store_in(home);
  store.save(Json{{"symbol", "OLD"}});
  // A folder at the temporary name makes the write fail before the old file is touched.
  fs::create_directory(store.base() / "settings.tmp");
  EXPECT_THROW(store.save(Json{{"symbol", "NEW"}}), Error);
  EXPECT_EQ(read_bytes(store.path()), "{\n  \"symbol\": \"OLD\"\n}");
}

TEST(SettingsStore, FailedRenameReachesTheCallerAndLeavesACompleteTemporaryFile) {
  TempDir home;
  SettingsStore store = store_in(home);
  // A folder holding a file at settings.json makes the final rename fail.
  fs::create_directory(store.path());
  write_bytes(store.path() / "inside", "x");
  try {
    store.save(Json{{"symbol", "NEW"}, {"api_secret", "S"}});
    ADD_FAILURE() << "save did not fail";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("settings.json"), std::string::npos) << e.what();
    // The message names the file but does not carry the secret's value.
    EXPECT_EQ(std::string(e.what()).find("\"S\""), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_bytes(store.path() / "inside"), "x");
  // The temporary file is complete, with the secret already blanked because the keyring could not
  // take it.
  EXPECT_EQ(read_bytes(store.base() / "settings.tmp"), "{\n  \"symbol\": \"NEW\",\n  \"api_secret\": \"\"\n}");
}

TEST(SettingsStore, UnreachableCredentialStoreLeavesSecretsBlank) {
  TempDir home;
  SettingsStore store = store_in(home);
  Json settings = Json::object();
  settings["api_key"] = "KEY";
  settings["api_secret"] = "SECRET";
  settings["symbol"] = "BTCUSDC";
  settings["smtp_pass"] = "PASS";
  const Json given = settings;
  const std::vector<SecretNotSaved> not_saved = store.save(settings);
  EXPECT_EQ(settings, given) << "the caller's mapping keeps its secrets";
  ASSERT_EQ(not_saved.size(), 2u) << "each secret the credential store did not take is reported";
  // The secrets not taken are listed in the record's order.
  EXPECT_EQ(not_saved[0].key, "api_secret");
  EXPECT_EQ(not_saved[1].key, "smtp_pass");
  for (const auto& secret : not_saved) {
    EXPECT_FALSE(secret.reason.empty());
    // The reasons must not echo either secret value.
    EXPECT_EQ(secret.reason.find("SECRET"), std::string::npos) << secret.reason;
    EXPECT_EQ(secret.reason.find("PASS"), std::string::npos) << secret.reason;
  }
  // The file gets the secrets as empty text, so the next load cannot fill them in either.
  EXPECT_EQ(read_bytes(store.path()),
            "{\n  \"api_key\": \"KEY\",\n  \"api_secret\": \"\",\n  \"symbol\": \"BTCUSDC\",\n  \"smtp_pass\": \"\"\n}");
  const Json loaded = store.load();
  EXPECT_EQ(loaded.dump(), R"({"api_key":"KEY","api_secret":"","symbol":"BTCUSDC","smtp_pass":""})");
}

TEST(SettingsStore, PlainSecretsInTheFileAreReadAsTheyAre) {
  TempDir home;
  SettingsStore store = store_in(home);
  write_bytes(store.path(), R"({"api_secret": "plain-secret", "smtp_pass": "plain-pass", "smtp_port": 587})");
  // Secrets present in the file load unchanged, and no keyring lookup is made for them.
  EXPECT_EQ(store.load().dump(), R"({"api_secret":"plain-secret","smtp_pass":"plain-pass","smtp_port":587})");
}

TEST(SettingsStore, AnySecretValueIsBlankedInTheFile) {
  TempDir home;
  SettingsStore store = store_in(home);
  store.save(Json{{"smtp_pass", nullptr}, {"api_secret", 12}});
  // Any value under a secret key, here null and 12, is written as empty text.
  EXPECT_EQ(read_bytes(store.path()), "{\n  \"smtp_pass\": \"\",\n  \"api_secret\": \"\"\n}");
  store.save(Json{{"symbol", "X"}});
  EXPECT_EQ(store.load(), (Json{{"symbol", "X"}})) << "missing secret keys stay missing";
}

}  // namespace
}  // namespace korvex
