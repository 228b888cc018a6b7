/*
 * Tests the settings form at three levels: the per-field collect rules on their own, the form in a
 * real window built by make_window over a fake store, and the runtime getter the engine reads.
 * Window tests seed the store with a stored record and save by invoking btn_save. Each save shows
 * up in store->saves, the log queue and the window's log file. The last group edits the form's
 * variables from the test thread while another thread calls _get_runtime_settings, and checks that
 * every read is a whole, in-order state of the edits.
 */
#include "app/settings_form.hpp"

#include "app/main_window.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <cmath>
#include <thread>

namespace korvex {
namespace {

using testing::make_window;
using testing::widget_for_var;

// ---------------------------------------------------------------------------
// The collect rules on their own

struct PercentCase {
  const char* text;
  double expected;
};

// Only plain decimal text counts, and anything else reads as 0. Surrounding whitespace is trimmed,
// including Unicode spaces, and exponents and leading signs are accepted. A comma, percent sign,
// underscore or dangling exponent ("1e") gives 0.
TEST(SettingsForm, PercentagesReadAsDecimalNumbersElseZero) {
  const PercentCase cases[] = {
      {"0.8", 0.8},   {" 1.5 ", 1.5},  {"1e-3", 0.001},    {"", 0.0},      {"   ", 0.0},
      {"0,8", 0.0},   {"0.8%", 0.0},   {"abc", 0.0},       {"-2", -2.0},   {"+.5", 0.5},
      {"5.", 5.0},    {"9", 9.0},      {"1_0", 0.0},       {".", 0.0},     {"1e", 0.0},
      {"\xC2\xA0" "1.5\xE3\x80\x80", 1.5},  // no-break and ideographic spaces around it
      {"\xD9\xA3", 0.0},                    // an Arabic-Indic digit is no decimal digit here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const double v = form::collect_percentage(c.text);
    // Exact double equality holds because "1e-3" and the literal 0.001 both round to the same
    // nearest double.
    EXPECT_EQ(v, c.expected);
  }
  // Infinity and NaN are read through rather than zeroed; they are checked by class because NaN
  // never equals itself.
  EXPECT_TRUE(std::isinf(form::collect_percentage("-Infinity")));
  EXPECT_TRUE(std::isnan(form::collect_percentage(" NaN ")));
}

struct PortCase {
  const char* text;
  std::int64_t expected;
};

// No range check is made, so -1 and 70000 pass, and leading zeros are ignored. Hex, fractions and
// exponents give 0. Text past the int64 range gives 0 instead of clamping, while INT64_MAX and
// INT64_MIN themselves still read.
TEST(SettingsForm, PortReadsAsAWholeNumberElseZero) {
  const PortCase cases[] = {
      {"587", 587},     {" 465 ", 465}, {"0587", 587},  {"-1", -1},   {"70000", 70000},
      {"587.0", 0},     {"abc", 0},     {"0x24b", 0},   {"", 0},      {"+25", 25},
      {"5_87", 0},      {"-", 0},       {"1e3", 0},     {"99999999999999999999", 0},
      {"9223372036854775807", INT64_MAX}, {"-9223372036854775808", INT64_MIN}, {"9223372036854775808", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(form::collect_port(c.text), c.expected);
  }
}

// Only the ends are trimmed, so the inner space of "Btc Usdt" stays; blank text falls back to
// BTCUSDC.
TEST(SettingsForm, PairIsTrimmedAndUpperCasedWithDefault) {
  EXPECT_EQ(form::collect_pair(" btcusdt "), "BTCUSDT");
  EXPECT_EQ(form::collect_pair("ethusdc"), "ETHUSDC");
  EXPECT_EQ(form::collect_pair("   "), "BTCUSDC");
  EXPECT_EQ(form::collect_pair(""), "BTCUSDC");
  EXPECT_EQ(form::collect_pair("Btc Usdt"), "BTC USDT");
}

// Floats keep a decimal point (9.0 → "9.0") and switch to exponent form at 1e-05 and 1e16, while
// integers print bare. Strings print without quotes, null prints as empty text and arrays print as
// their JSON dump.
TEST(SettingsForm, StoredValuesShowInTheirTextForm) {
  const std::pair<Json, const char*> cases[] = {
      {0.8, "0.8"}, {9.0, "9.0"}, {0.0, "0.0"}, {1e-05, "1e-05"}, {0.0001, "0.0001"}, {1e16, "1e+16"},
      {9, "9"},     {-1, "-1"},   {Json("x y"), "x y"}, {true, "true"}, {nullptr, ""}, {Json::array({1}), "[1]"},
  };
  for (const auto& [value, text] : cases) {
    SCOPED_TRACE(value.dump());
    EXPECT_EQ(form::text_form(value), text);
  }
}

// ---------------------------------------------------------------------------
// The form in the window

constexpr const char* kDefaultsRecord =
    R"({"api_key":"","api_secret":"","symbol":"BTCUSDC","sl_pct":0.8,"tp_pct":0.0,"leverage":9.0,)"
    R"("margin_mode":"isolated","auto_borrow":true,"auto_repay":true,"email_enabled":false,)"
    R"("email_provider":"gmail","smtp_host":"","smtp_port":0,"smtp_secure":true,"smtp_user":"",)"
    R"("smtp_pass":"","mail_to":""})";

// With nothing stored, the defaults show in a short form ("0", "9", an empty port) that differs
// from the text form of the same values after a save and reload. Flags show as "1"/"0".
TEST(SettingsForm, LoadingAnEmptyRecordShowsTheDefaults) {
  auto w = make_window();
  Tk& tk = w.tk();
  const std::pair<const char*, const char*> expected[] = {
      {App::api_key_var, ""},        {App::api_secret_var, ""},      {App::symbol_var, "BTCUSDC"},
      {App::sl_pct_var, "0.8"},      {App::tp_pct_var, "0"},         {App::leverage_var, "9"},
      {App::margin_mode_var, "isolated"}, {App::auto_borrow_var, "1"}, {App::auto_repay_var, "1"},
      {App::email_enabled_var, "0"}, {App::email_provider_var, "gmail"}, {App::smtp_host_var, ""},
      {App::smtp_port_var, ""},      {App::smtp_secure_var, "1"},    {App::smtp_user_var, ""},
      {App::smtp_pass_var, ""},      {App::mail_to_var, ""},
  };
  for (const auto& [var, value] : expected) {
    SCOPED_TRACE(var);
    EXPECT_EQ(tk.get_var(var), value);
  }
}

TEST(SettingsForm, CollectingTheDefaultsGivesTheFullRecordInKeyOrder) {
  auto w = make_window();
  // The empty port field collects as integer 0 and the "0" shown for tp_pct collects as a float,
  // which is why the dump matches kDefaultsRecord byte for byte, key order included.
  const Json record = w.app->_collect_ui_settings();
  EXPECT_EQ(record.dump(), kDefaultsRecord);
  EXPECT_TRUE(record["tp_pct"].is_number_float());
  EXPECT_TRUE(record["smtp_port"].is_number_integer());
}

TEST(SettingsForm, SaveThenLoadShowsTheStoredNumbersInTheirOwnForm) {
  auto w = make_window();
  Tk& tk = w.tk();
  tk.call({w.app->btn_save, "invoke"});
  ASSERT_EQ(w.store->saves.size(), 1u);
  EXPECT_EQ(w.store->saves[0].dump(), kDefaultsRecord);
  EXPECT_EQ(w.app->_settings, w.store->saves[0]);
  // Exactly one message is queued per save; the second get_nowait checks that nothing else
  // followed.
  EXPECT_EQ(w.app->_log_q.get_nowait(), "\xE2\x9C\x85 Settings saved (local).");
  EXPECT_FALSE(w.app->_log_q.get_nowait().has_value());
  std::ifstream file(w.log_file);
  std::stringstream text;
  text << file.rdbuf();
  // Each log file line is a 19-character "YYYY-MM-DD HH:MM:SS" stamp and a space before the
  // message.
  EXPECT_THAT(text.str(), ::testing::MatchesRegex("[0-9-]{10} [0-9:]{8} \xE2\x9C\x85 Settings saved \\(local\\)\\.\n"));

  // Reloading the saved record shows each number through text_form, so tp_pct now reads "0.0"
  // where the default load showed "0", yet collecting still gives the same record.
  w.app->_load_into_ui(w.store->load({}));
  EXPECT_EQ(tk.get_var(App::sl_pct_var), "0.8");
  EXPECT_EQ(tk.get_var(App::tp_pct_var), "0.0");
  EXPECT_EQ(tk.get_var(App::leverage_var), "9.0");
  EXPECT_EQ(tk.get_var(App::smtp_port_var), "0");
  EXPECT_EQ(w.app->_collect_ui_settings().dump(), kDefaultsRecord);
}

TEST(SettingsForm, FullRecordRoundTripsThroughTheForm) {
  const Json stored = Json::parse(
      R"({"api_key":"k3y","api_secret":"s3cret","symbol":"ETHUSDT","sl_pct":1.5,"tp_pct":2.25,"leverage":12.0,)"
      R"("margin_mode":"cross","auto_borrow":false,"auto_repay":true,"email_enabled":true,)"
      R"("email_provider":"outlook","smtp_host":"smtp.example.org","smtp_port":587,"smtp_secure":false,)"
      R"("smtp_user":"me@example.org","smtp_pass":"app pass","mail_to":"you@example.org"})");
  auto w = make_window({.stored = stored});
  EXPECT_EQ(w.app->_collect_ui_settings(), stored);
  // The dump comparison adds what Json equality alone may not: key order and that 12.0 stays a
  // float.
  EXPECT_EQ(w.app->_collect_ui_settings().dump(), stored.dump());
}

// Collection trims text fields and upper-cases the pair, but leaves the variables untouched; inner
// spaces, as in the api key, survive.
TEST(SettingsForm, TypedTextIsNormalisedInTheRecordButStaysAsTypedInTheField) {
  auto w = make_window();
  Tk& tk = w.tk();
  tk.set_var(App::symbol_var, " btcusdt ");
  tk.set_var(App::sl_pct_var, " 1.5 ");
  tk.set_var(App::smtp_port_var, " 465 ");
  tk.set_var(App::smtp_user_var, "\tme@example.org ");
  tk.set_var(App::api_key_var, " a b ");
  tk.call({w.app->btn_save, "invoke"});
  const Json& saved = w.store->saves.at(0);
  EXPECT_EQ(saved["symbol"], "BTCUSDT");
  EXPECT_EQ(saved["sl_pct"], 1.5);
  EXPECT_EQ(saved["smtp_port"], 465);
  EXPECT_EQ(saved["smtp_user"], "me@example.org");
  EXPECT_EQ(saved["api_key"], "a b");
  EXPECT_EQ(tk.get_var(App::symbol_var), " btcusdt ");
  EXPECT_EQ(tk.get_var(App::sl_pct_var), " 1.5 ");

  tk.set_var(App::symbol_var, "   ");
  EXPECT_EQ(w.app->_collect_ui_settings()["symbol"], "BTCUSDC");
}

// Unlike the pair, these two keep stored spacing and case as they are. Empty text falls back to
// isolated and custom, and custom is not the gmail shown by default.
TEST(SettingsForm, MarginModeAndProviderAreKeptAsStoredWithTheirOwnFallbacks) {
  {
    auto w = make_window({.stored = Json{{"margin_mode", " cross "}, {"email_provider", "Gmail"}}});
    EXPECT_EQ(w.tk().get_var(App::margin_mode_var), " cross ");
    const Json r = w.app->_collect_ui_settings();
    EXPECT_EQ(r["margin_mode"], " cross ");
    EXPECT_EQ(r["email_provider"], "Gmail");
  }
  {
    auto w = make_window({.stored = Json{{"margin_mode", ""}, {"email_provider", ""}}});
    EXPECT_EQ(w.tk().get_var(App::email_provider_var), "");
    const Json r = w.app->_collect_ui_settings();
    EXPECT_EQ(r["margin_mode"], "isolated");
    EXPECT_EQ(r["email_provider"], "custom");
  }
}

// Each stored value ticks by its JSON truth, so the non-empty string "false" ticks the box.
// auto_repay, absent here, must still collect as a boolean.
TEST(SettingsForm, StoredFlagsTickByTheirTruth) {
  const std::pair<Json, bool> cases[] = {
      {false, false}, {0, false}, {nullptr, false}, {"", false}, {true, true}, {1, true}, {"false", true},
  };
  for (const auto& [value, ticked] : cases) {
    SCOPED_TRACE(value.dump());
    auto w = make_window({.stored = Json{{"auto_borrow", value}, {"email_enabled", value}}});
    EXPECT_EQ(w.tk().get_bool(App::auto_borrow_var), ticked);
    const Json r = w.app->_collect_ui_settings();
    EXPECT_EQ(r["auto_borrow"], ticked);
    EXPECT_EQ(r["email_enabled"], ticked);
    EXPECT_TRUE(r["auto_repay"].is_boolean());
  }
}

// A stored string "2" for sl_pct shows as typed and saves as the number 2.0. The saved keys follow
// form::FIELDS exactly, so the unknown "theme" is gone.
TEST(SettingsForm, UnknownKeysAreDroppedAndTheSaveWritesExactlyTheSeventeenKeys) {
  auto w = make_window({.stored = Json{{"theme", "light"}, {"symbol", "solusdc"}, {"sl_pct", "2"}}});
  EXPECT_EQ(w.tk().get_var(App::sl_pct_var), "2");
  w.tk().call({w.app->btn_save, "invoke"});
  const Json& saved = w.store->saves.at(0);
  std::vector<std::string> keys;
  for (const auto& item : saved.items()) keys.push_back(item.key());
  std::vector<std::string> expected;
  for (const auto& f : form::FIELDS) expected.emplace_back(f.key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(saved["symbol"], "SOLUSDC");
  EXPECT_EQ(saved["sl_pct"], 2.0);
}

// An array where an object is expected loads exactly like an empty record.
TEST(SettingsForm, ARecordThatIsNoObjectLoadsAsEmpty) {
  auto w = make_window({.stored = Json::array({1, 2})});
  EXPECT_EQ(w.tk().get_var(App::symbol_var), "BTCUSDC");
  EXPECT_EQ(w.app->_collect_ui_settings().dump(), kDefaultsRecord);
}

TEST(SettingsForm, FailingSaveLogsNothingAndKeepsTheRecord) {
  auto w = make_window({.stored = Json{{"symbol", "ETHUSDC"}}});
  const Json before = w.app->_settings;
  w.store->fail_saves = true;
  w.tk().set_var(App::symbol_var, "XRPUSDC");
  // Invoked directly, the store's error propagates out of the button command to the caller.
  EXPECT_THAT([&] { w.tk().call({w.app->btn_save, "invoke"}); },
              ::testing::ThrowsMessage<Error>(::testing::HasSubstr("Permission denied")));
  // The failed save leaves _settings, the log queue and the recorded saves unchanged.
  EXPECT_EQ(w.app->_settings, before);
  EXPECT_TRUE(w.app->_log_q.size() == 0);
  EXPECT_TRUE(w.store->saves.empty());

  // Clicked in the running window, the failure goes to the background-error report and
  // the window goes on.
  std::vector<std::string> reports;
  w.tk().set_error_sink([&](const std::string& r) { reports.push_back(r); });
  // Scheduled with "after 0", the invoke runs inside the event loop, where the error reaches the
  // sink instead of the caller.
  w.tk().call({"after", "0", w.app->btn_save, "invoke"});
  testing::run_until(w, [&] { return !reports.empty(); }, std::chrono::seconds(10));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], ::testing::HasSubstr("Permission denied"));
  // Clearing the flag lets the next save go through, so the earlier failure left the button
  // usable.
  w.store->fail_saves = false;
  w.tk().call({w.app->btn_save, "invoke"});
  EXPECT_EQ(w.store->saves.size(), 1u);
}

// ---------------------------------------------------------------------------
// The engine's copy of the form

TEST(RuntimeSettings, GetterFollowsEveryEditWithoutSaveAndHandsOutItsOwnCopy) {
  auto w = make_window();
  Tk& tk = w.tk();
  // With no edits the getter matches a fresh collection of the form.
  EXPECT_EQ(w.app->_get_runtime_settings(), w.app->_collect_ui_settings());
  // An edit made through the widget itself, never saved.
  const std::string pair = widget_for_var(tk, ".", "Entry", App::symbol_var);
  // Editing through the Entry widget, not set_var, shows the getter follows the bound variable.
  tk.call({pair, "delete", "0", "end"});
  tk.call({pair, "insert", "end", "ethusdt"});
  Json copy = w.app->_get_runtime_settings();
  EXPECT_EQ(copy["symbol"], "ETHUSDT");
  // Changing the returned copy must not reach the next read.
  copy["symbol"] = "CHANGED";
  EXPECT_EQ(w.app->_get_runtime_settings()["symbol"], "ETHUSDT");
  // Invoking the checkbutton flips email_enabled from its default false, and still no save is
  // made.
  tk.call({widget_for_var(tk, ".", "Checkbutton", App::email_enabled_var), "invoke"});
  EXPECT_EQ(w.app->_get_runtime_settings()["email_enabled"], true);
  EXPECT_TRUE(w.store->saves.empty());
}

TEST(RuntimeSettings, AFormThatCannotBeCollectedMakesTheGetterFail) {
  auto w = make_window();
  // A boolean variable holding text that is not a valid flag makes collection, and so the getter,
  // throw Error.
  w.tk().set_var(App::smtp_secure_var, "maybe");
  EXPECT_THROW((void)w.app->_get_runtime_settings(), Error);
  w.tk().set_var(App::smtp_secure_var, "1");
  EXPECT_EQ(w.app->_get_runtime_settings()["smtp_secure"], true);
}

// The fields the UI thread edits, in this order, in every round.
constexpr const char* kEditedVars[] = {"api_key_var", "api_secret_var", "symbol_var", "sl_pct_var",
                                       "smtp_host_var", "smtp_user_var",  "mail_to_var"};
// Indexed in parallel with kEditedVars; round_of relies on field i of one matching key i of the
// other.
constexpr const char* kEditedKeys[] = {"api_key", "api_secret", "symbol", "sl_pct", "smtp_host", "smtp_user", "mail_to"};

// Gives the round a field was written in. A number (sl_pct) is truncated to int, and "v12 x" reads
// 12 because stoi stops at the space. Text without a digit gives -1, which fails the checks.
int round_of(const Json& record, std::size_t field) {
  const Json& v = record.at(kEditedKeys[field]);
  if (v.is_number()) return static_cast<int>(v.get<double>());
  const std::string s = v.get<std::string>();
  const auto digit = s.find_first_of("0123456789");
  return digit == std::string::npos ? -1 : std::stoi(s.substr(digit));
}

TEST(RuntimeSettings, ReadsFromAnotherThreadWhileTheUiEditsSeeWholeStatesInOrder) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  constexpr int kRounds = 400;
  constexpr std::size_t kFields = std::size(kEditedVars);
  const auto write_round = [&](int k) {
    for (std::size_t f = 0; f < kFields; ++f) {
      // Field 3 is sl_pct, which takes numeric text; the rest get "v<k> x".
      const std::string value = f == 3 ? std::to_string(k) : "v" + std::to_string(k) + " x";
      tk.set_var(kEditedVars[f], value);
    }
  };
  write_round(0);

  // Set only after a whole round, so a read started after loading it must see at least that round.
  std::atomic<int> published{0};  // the last round the UI thread finished
  std::atomic<bool> done{false};
  std::atomic<int> reads{0};
  std::atomic<bool> failed{false};
  std::string failure;  // written by the reader before it sets `failed`, read after join
  std::thread engine([&] {
    int last_k = 0;
    std::size_t last_prefix = kFields;
    while (!done && !failed) {
      // Loaded before the call, so a lower round in the result means an edit applied before the
      // call was missed.
      const int floor_k = published.load();
      const Json r = app._get_runtime_settings();
      ++reads;
      // A state of the form between two rounds: the first fields already hold round k,
      // the others still round k - 1, and never anything else.
      const int k = round_of(r, 0);
      std::size_t prefix = 0;
      while (prefix < kFields && round_of(r, prefix) == k) ++prefix;
      for (std::size_t f = prefix; f < kFields; ++f) {
        if (round_of(r, f) != k - 1) failure = "mixed record: " + r.dump();
      }
      // The symbol "v5 x" must come back upper-cased as "V5 X" for its own round.
      if (r.at("symbol") != "V" + std::to_string(round_of(r, 2)) + " X") failure = "bad symbol " + r.dump();
      if (k < floor_k) failure = "missed an edit applied before the call";
      // Successive reads may only move forward: a later round, or the same round with at least as
      // many fields done.
      if (k < last_k || (k == last_k && prefix < last_prefix)) failure = "went back in time";
      // failure is written before failed is set, and the main thread reads it only after join.
      if (!failure.empty()) failed = true;
      last_k = k;
      last_prefix = prefix;
    }
  });
  while (reads == 0) std::this_thread::yield();  // the reader runs while the UI edits
  for (int k = 1; k <= kRounds; ++k) {
    write_round(k);
    published = k;
  }
  while (reads < 50 && !failed) std::this_thread::yield();
  done = true;
  engine.join();
  EXPECT_EQ(failure, "");
  const Json last = app._get_runtime_settings();
  // Once all rounds are written, every field must read the last round.
  for (std::size_t f = 0; f < kFields; ++f) EXPECT_EQ(round_of(last, f), kRounds);
}

}  // namespace
}  // namespace korvex
