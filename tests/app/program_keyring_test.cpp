// The window with the program's own parts: the settings store in the (temporary) home
// folder with its secrets in a private keyring, the signal feed polling a fake site and
// the trading engine. Runs inside support/keyring_session.sh.
#include "app/real_parts.hpp"

#include "app/theme.hpp"
#include "settings_store/settings_store.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "support/keyring_env.hpp"
#include "support/temp_dir.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <sys/stat.h>

namespace korvex {
namespace {

using testing::CannedReply;
using testing::FakeExchange;
using testing::FakeHttpServer;
using testing::SeenRequest;
using testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

template <typename Pred>
bool run_until(Tk& tk, Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    tk.do_one_event(true);
  }
  return true;
}

std::vector<std::string> log_messages(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line.size() > 20 ? line.substr(20) : "");
  return out;
}

/// The program's parts without signals (nothing listens at the site's address) and
/// with an exchange whose candles are an empty list; the log file in a folder of its own.
struct QuietProgram {
  explicit QuietProgram(std::chrono::milliseconds keyring_timeout = KeyringOptions{}.timeout) {
    exchange.on("GET", "/api/v3/klines", CannedReply{200, "[]"});
    config.site_base_url = "http://127.0.0.1:9";
    config.exchange = exchange.endpoint();
    config.keyring.timeout = keyring_timeout;
    options = program_options(config);
    options.program_dir = KORVEX_APP_BINARY_DIR;
    options.log_file = dir.path() / "KorvexHelmsman.log";
  }

  FakeExchange exchange;
  TempDir dir;
  ProgramConfig config;
  AppOptions options;
};

TEST(ProgramParts, TheWindowRunsTheRealStoreFeedAndEngine) {
  FakeHttpServer site([](const SeenRequest&) {
    return CannedReply{200, R"({"signal":"hold","at":"2026-01-01T00:00:00Z","pair":"BTCUSDC"})"};
  });
  FakeExchange exchange;
  exchange.on("GET", "/api/v3/klines", CannedReply{200, R"([[1767225600000,"0","0","0","100.5","0"]])"});
  TempDir dir;
  ProgramConfig config;
  config.site_base_url = site.base_url();
  config.exchange = exchange.endpoint();
  AppOptions options = program_options(config);
  options.program_dir = KORVEX_APP_BINARY_DIR;
  options.log_file = dir.path() / "KorvexHelmsman.log";
  const std::filesystem::path home = std::getenv("HOME");
  const std::filesystem::path settings_file = home / ".korvex_helmsman" / "settings.json";

  auto app = std::make_unique<App>(real_parts(config), options);
  Tk& tk = app->tk();
  EXPECT_TRUE(std::filesystem::is_directory(home / ".korvex_helmsman"));
  EXPECT_EQ(tk.get_var(App::symbol_var), "BTCUSDC");  // no settings file: the defaults

  // The feed's start line reaches the log and the badge turns online.
  ASSERT_TRUE(run_until(tk, [&] { return tk.call({app->badge_site._label, "cget", "-text"}) == "SERVER: ONLINE"; }));
  EXPECT_THAT(tk.call({app->txt_log, "get", "1.0", "end"}),
              HasSubstr("\xF0\x9F\x93\xA1 SignalPoller ON \xE2\x80\x94 " + site.base_url() + "\n"));
  EXPECT_EQ(app->_get_runtime_settings()["symbol"], "BTCUSDC");

  // The engine drops the site's signal while disarmed; then START: saved to the file
  // (the secret in the keyring), armed by the real engine, in this order (the engine's
  // own thread may log in between).
  ASSERT_TRUE(run_until(tk, [&] {
    return tk.call({app->txt_log, "get", "1.0", "end"}).find("\xE2\x8F\xAD\xEF\xB8\x8F Ignorato: STATO STOP.") !=
           std::string::npos;
  }));
  tk.set_var(App::api_key_var, "test-key");
  tk.set_var(App::api_secret_var, "test-secret");
  const auto lines_before = log_messages(options.log_file).size();
  tk.call({app->btn_start, "invoke"});
  std::vector<std::string> start_lines = log_messages(options.log_file);
  start_lines.erase(start_lines.begin(), start_lines.begin() + static_cast<long>(lines_before));
  const std::vector<std::string> expected = {
      "\xE2\x9C\x85 Settings saved (local).",
      "\xF0\x9F\x9B\xA1\xEF\xB8\x8F Armato: ignoro segnali precedenti, attendo il prossimo.",
      "\xF0\x9F\x9F\xA2 START: ARMED."};
  std::vector<std::string> ours;
  for (const auto& line : start_lines) {
    if (std::find(expected.begin(), expected.end(), line) != expected.end()) ours.push_back(line);
  }
  EXPECT_EQ(ours, expected);
  EXPECT_EQ(start_lines.front(), expected.front());
  const Json in_file = Json::parse(testing::read_bytes(settings_file));
  EXPECT_EQ(in_file.size(), 17u);
  EXPECT_EQ(in_file["api_key"], "test-key");
  EXPECT_EQ(in_file["api_secret"], "");
  EXPECT_EQ(SettingsStore("korvex_helmsman").load()["api_secret"], "test-secret");
  app->_ui_tick();
  EXPECT_EQ(tk.call({app->lbl_action, "cget", "-text"}), "ARMED");
  EXPECT_EQ(tk.call({app->badge_arm._label, "cget", "-text"}), "STATUS: ARMED");

  // STOP: disarmed by the engine, which says so first.
  tk.call({app->btn_stop, "invoke"});
  const auto all = log_messages(options.log_file);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], "\xF0\x9F\x9B\x91 Disarmato.");
  EXPECT_EQ(all.back(), "\xF0\x9F\x94\xB4 STOP.");
  app->_ui_tick();
  EXPECT_EQ(tk.call({app->lbl_action, "cget", "-text"}), "STOP");

  // The close request ends the window; the engine's pass ends when the window object goes.
  app->on_close();
  EXPECT_FALSE(tk.main_window_exists());
  tk.main_loop();
  app.reset();
  EXPECT_EQ(Json::parse(testing::read_bytes(settings_file)), in_file);  // not saved again on close
}

TEST(ProgramParts, ALockedKeyringNobodyUnlocksLosesNoSecretAndTheLogSaysWhatWasNotReadOrSaved) {
  // An earlier run kept the secrets; then the keyring was locked, as a screen lock does,
  // and nobody answers its unlock prompt.
  SettingsStore("korvex_helmsman").save(Json{{"api_key", "KEY"}, {"api_secret", "SECRET"}, {"smtp_pass", "PASS"}});
  testing::lock_default_collection();

  QuietProgram program(std::chrono::seconds(3));
  const ProgramConfig& config = program.config;
  const AppOptions& options = program.options;

  auto app = std::make_unique<App>(real_parts(config), options);
  Tk& tk = app->tk();
  EXPECT_EQ(tk.get_var(App::api_key_var), "KEY");
  EXPECT_EQ(tk.get_var(App::api_secret_var), "") << "the keyring did not answer the load";
  EXPECT_EQ(tk.get_var(App::smtp_pass_var), "");

  // The lines of the load, SAVE and START, without those of the feed and the engine's
  // thread.
  const auto action_lines = [&] {
    std::vector<std::string> out;
    for (const auto& line : log_messages(options.log_file)) {
      for (const char* start : {"\xE2\x9C\x85 Settings", "\xE2\x9A\xA0\xEF\xB8\x8F Keyring",
                                "\xF0\x9F\x9F\xA2 START", "\xE2\x9A\xA0\xEF\xB8\x8F START"}) {
        if (line.rfind(start, 0) == 0) out.push_back(line);
      }
    }
    return out;
  };
  const std::string saved = "\xE2\x9C\x85 Settings saved (local).";
  const std::string warning = "\xE2\x9A\xA0\xEF\xB8\x8F Keyring: ";
  const std::string not_read = " not read \xE2\x80\x94 ";
  const std::string not_saved = " not saved \xE2\x80\x94 ";
  const std::string kept = "kept as it was, since its stored value could not be read";
  const std::string armed = "\xF0\x9F\x9F\xA2 START: ARMED.";
  const std::string no_trade =
      "\xE2\x9A\xA0\xEF\xB8\x8F START: API key or secret empty \xE2\x80\x94 no trade will be made and no "
      "position watched until both are set.";

  // The load said why the secrets are empty.
  std::vector<std::string> expected = {
      warning + "api_secret" + not_read + "no answer from the credential store in time",
      warning + "smtp_pass" + not_read + "not tried, the credential store did not answer in time"};
  EXPECT_EQ(action_lines(), expected);

  // SAVE with the empty fields the load left: nothing is removed, and the log says so.
  tk.call({app->btn_save, "invoke"});
  expected.insert(expected.end(),
                  {saved, warning + "api_secret" + not_saved + kept, warning + "smtp_pass" + not_saved + kept});
  EXPECT_EQ(action_lines(), expected);

  // START as the form came up: armed, and told at once that nothing will trade.
  tk.call({app->btn_start, "invoke"});
  expected.insert(expected.end(), {saved, warning + "api_secret" + not_saved + kept,
                                   warning + "smtp_pass" + not_saved + kept, armed, no_trade});
  EXPECT_EQ(action_lines(), expected);

  // START with a new API secret, which the keyring leaves unanswered until the time-out,
  // while the window waits busy.
  tk.set_var(App::api_secret_var, "NEW");
  std::string busy_meanwhile;
  tk.after(std::chrono::seconds(1), [&] { busy_meanwhile = tk.call({"tk", "busy", "status", "."}); });
  tk.call({app->btn_start, "invoke"});
  EXPECT_EQ(busy_meanwhile, "1");
  expected.insert(expected.end(),
                  {saved, warning + "api_secret" + not_saved + "no answer from the credential store in time",
                   warning + "smtp_pass" + not_saved + kept, armed});
  EXPECT_EQ(action_lines(), expected);
  EXPECT_EQ(Json::parse(testing::read_bytes(std::filesystem::path(std::getenv("HOME")) / ".korvex_helmsman" /
                                            "settings.json"))["api_key"],
            "KEY");

  // Unlocked again, the keyring holds the secrets as they were.
  testing::unlock_by_login();
  const Keyring keyring;
  EXPECT_EQ(keyring.lookup("korvex_helmsman", "api_secret").value, "SECRET");
  EXPECT_EQ(keyring.lookup("korvex_helmsman", "smtp_pass").value, "PASS");

  app->on_close();
  tk.main_loop();
  app.reset();
}

TEST(ProgramParts, AMegabyteFromTheSiteOrTheExchangeGivesShortLinesAndTheWindowKeepsDrawing) {
  // Answers just under the feed's 1 MiB limit, each holding a string of this much.
  const std::string big(1024 * 1024 - 100, 'x');
  // How an error text quotes such a string: its opening mark and 299 letters.
  const std::string cut = std::string(299, 'x') + "\xE2\x80\xA6";
  std::atomic<int> phase{0};
  std::atomic<int> polls{0};
  FakeHttpServer site([&](const SeenRequest&) {
    switch (phase.load()) {
      case 0:  // a bad escape at the end
        // The feed says its error only in a second divisible by five. A poll every
        // 1.2 s plus a steady reading time can miss those seconds again and again, so
        // the answers come after 0, 150 or 300 ms, and the polls' phase keeps moving.
        std::this_thread::sleep_for(std::chrono::milliseconds(150 * (polls++ % 3)));
        return CannedReply{200, R"({"signal":")" + big + R"(\q"})"};
      case 1:  // a signal text of a megabyte
        return CannedReply{200, R"({"signal":")" + big + R"(","at":"2099-01-01T00:00:00Z","pair":"BTCUSDC"})"};
      default:
        return CannedReply{200, R"({"signal":"buy","at":"2099-01-01T00:00:01Z","pair":"BTCUSDC"})"};
    }
  });
  // An exchange whose every answer is a megabyte with a bad escape.
  FakeHttpServer exchange([&](const SeenRequest&) { return CannedReply{200, R"({"a":")" + big + R"(\q"})"}; });
  TempDir dir;
  ProgramConfig config;
  config.site_base_url = site.base_url();
  config.exchange.base_url = exchange.base_url();
  AppOptions options = program_options(config);
  options.program_dir = KORVEX_APP_BINARY_DIR;
  options.log_file = dir.path() / "KorvexHelmsman.log";
  auto app = std::make_unique<App>(real_parts(config), options);
  Tk& tk = app->tk();
  const auto screen = [&] { return tk.call({app->txt_log, "get", "1.0", "end-1c"}); };
  const auto on_screen = [&](const std::string& part) { return screen().find(part) != std::string::npos; };

  // The feed's error line comes in a second divisible by five.
  const std::string err = "\xE2\x9A\xA0\xEF\xB8\x8F SignalPoller ERR: ";
  ASSERT_TRUE(run_until(tk, [&] { return on_screen(err); }, std::chrono::seconds(40)));
  tk.set_var(App::api_key_var, "test-key");
  tk.set_var(App::api_secret_var, "test-secret");
  tk.call({app->btn_start, "invoke"});
  phase = 1;
  const std::string unknown = "\xE2\x9A\xA0\xEF\xB8\x8F Signal sconosciuto '" + std::string(300, 'x') +
                              "\xE2\x80\xA6' (2099-01-01T00:00:00Z) \xE2\x80\x94 ignorato";
  ASSERT_TRUE(run_until(tk, [&] { return on_screen(unknown); })) << screen();
  // The refresh still runs: the site is online again.
  ASSERT_TRUE(run_until(tk, [&] { return tk.call({app->badge_site._label, "cget", "-text"}) == "SERVER: ONLINE"; }));
  phase = 2;
  const std::string ticker_fail = "\xE2\x9D\x8C Trade: ticker fail invalid JSON in reply: ";
  ASSERT_TRUE(run_until(tk, [&] { return on_screen(ticker_fail); }));

  // Every line is short, on screen as in the file, and the lines that quote an answer
  // quote its start.
  std::vector<std::string> shown;
  std::istringstream text(screen());
  for (std::string line; std::getline(text, line);) shown.push_back(line);
  const auto file = log_messages(options.log_file);
  const std::vector<std::string>* const on_screen_and_in_file[] = {&shown, &file};
  for (const auto* lines : on_screen_and_in_file) {
    for (const auto& line : *lines) {
      SCOPED_TRACE(line.substr(0, 80));
      EXPECT_LT(line.size(), 700u);
      if (line.rfind(err, 0) == 0 || line.rfind(ticker_fail, 0) == 0) {
        EXPECT_THAT(line, HasSubstr("[json.exception.parse_error.101] parse error at line 1, column "));
        EXPECT_THAT(line, HasSubstr("forbidden character after backslash; last read: '\"" + cut + "'"));
      }
    }
    EXPECT_THAT(*lines, ::testing::Contains(unknown));
  }

  app->on_close();
  tk.main_loop();
  app.reset();
}

TEST(ProgramParts, AnUnreadableSettingsFileIsLoggedOnceTheFormStartsFromTheDefaultsAndSaveKeepsItAside) {
  const std::string latin1 =
      "{\n  \"api_key\": \"KEY\",\n  \"symbol\": \"ETHUSDC\",\n  \"mail_to\": \"jos\xe9@x.org\"\n}";
  struct Case {
    const char* label;
    std::function<void(const std::filesystem::path&)> plant;
    std::string why;
    std::function<bool(const std::filesystem::path&)> kept_as_it_was;
  };
  const Case cases[] = {
      // An earlier run's file, edited by hand in Latin-1.
      {"a Latin-1 byte", [&](const std::filesystem::path& p) { testing::write_bytes(p, latin1); },
       "JSON text at offset " + std::to_string(latin1.find('\xe9')) + ": invalid UTF-8",
       [&](const std::filesystem::path& p) { return testing::read_bytes(p) == latin1; }},
      // A FIFO that nothing writes to: opening it the usual way would block the start for ever.
      {"a FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file: a FIFO",
       [](const std::filesystem::path& p) { return std::filesystem::is_fifo(std::filesystem::symlink_status(p)); }},
  };
  const std::filesystem::path folder = std::filesystem::path(std::getenv("HOME")) / ".korvex_helmsman";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    c.plant(folder / "settings.json");
    const std::filesystem::path kept = folder / "settings.json.unreadable";

    QuietProgram program;
    const ProgramConfig& config = program.config;
    const AppOptions& options = program.options;
    const auto unreadable_lines = [&] {
      std::vector<std::string> out;
      for (const auto& line : log_messages(options.log_file)) {
        if (line.find("Settings file unreadable") != std::string::npos) out.push_back(line);
      }
      return out;
    };
    const std::string found = "\xE2\x9A\xA0\xEF\xB8\x8F Settings file unreadable (" + c.why +
                              ") \xE2\x80\x94 the first save keeps it aside";
    const std::string kept_line =
        "\xE2\x9A\xA0\xEF\xB8\x8F Settings file unreadable \xE2\x80\x94 kept as " + kept.string();

    auto app = std::make_unique<App>(real_parts(config), options);
    Tk& tk = app->tk();
    EXPECT_EQ(tk.get_var(App::symbol_var), "BTCUSDC");
    EXPECT_EQ(tk.get_var(App::api_key_var), "");
    EXPECT_THAT(unreadable_lines(), ElementsAre(found));
    EXPECT_TRUE(c.kept_as_it_was(folder / "settings.json"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(kept)));
    app->_ui_tick();
    EXPECT_THAT(tk.call({app->txt_log, "get", "1.0", "end"}), HasSubstr(found + "\n"));

    // SAVE moves the file aside, says where once, and writes the form's defaults.
    tk.call({app->btn_save, "invoke"});
    EXPECT_EQ(Json::parse(testing::read_bytes(folder / "settings.json"))["symbol"], "BTCUSDC");
    EXPECT_TRUE(c.kept_as_it_was(kept));
    tk.call({app->btn_save, "invoke"});
    EXPECT_THAT(unreadable_lines(), ElementsAre(found, kept_line));
    app->_ui_tick();
    EXPECT_THAT(tk.call({app->txt_log, "get", "1.0", "end"}), HasSubstr(kept_line + "\n"));

    app->on_close();
    tk.main_loop();
    app.reset();
  }
}

TEST(ProgramParts, TheEnginesStateRecordKeepsEveryFieldInOrder) {
  UiState s;
  s.symbol = "ETHUSDC";
  s.have_sl = true;
  s.est_equity_quote = 12.5;
  const Json j = ui_state_json(s);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ElementsAre("decision", "position", "last_action", "symbol", "borrowed_base", "borrowed_quote",
                                "free_base", "free_quote", "have_sl", "have_tp", "updated", "price",
                                "est_equity_quote"));
  EXPECT_EQ(j["symbol"], "ETHUSDC");
  EXPECT_EQ(j["have_sl"], true);
  EXPECT_EQ(j["est_equity_quote"], 12.5);
  EXPECT_TRUE(ui_state_json(UiState{})["symbol"].is_null());
}

}  // namespace
}  // namespace korvex
