/*
 * Tests the main window's actions through its buttons, on a test window whose store and engine
 * record each call. START saves the form, arms the engine, shows the armed badge and logs in a
 * fixed order; STOP disarms and saves nothing; secrets the keyring did not take are logged after
 * the saved line. The test e-mail tests use a real loopback SMTP server with TLS from a test CA.
 * They check the field check, a single delivery, failures logged before the box opens, and a
 * silent server that must neither block the window nor let a second send start. A last test checks
 * an outcome that arrives after the window is gone.
 */
#include "app/main_window.hpp"

#include "app/theme.hpp"
#include "support/smtp_server.hpp"
#include "support/test_ca.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

namespace korvex {
namespace {

using testing::BoxWatcher;
using testing::cget;
using testing::logged_messages;
using testing::make_window;
using testing::run_until;
using testing::SmtpServer;
using testing::SmtpServerOptions;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Expected log lines, compared byte for byte with what the window logs.
const std::string kSaved = "\xE2\x9C\x85 Settings saved (local).";
const std::string kArmed = "\xF0\x9F\x9B\xA1\xEF\xB8\x8F Armato: ignoro segnali precedenti, attendo il prossimo.";
const std::string kDisarmed = "\xF0\x9F\x9B\x91 Disarmato.";
const std::string kStartLine = "\xF0\x9F\x9F\xA2 START: ARMED.";
const std::string kStopLine = "\xF0\x9F\x94\xB4 STOP.";
const std::string kNoCredentials =
    "\xE2\x9A\xA0\xEF\xB8\x8F START: API key or secret empty \xE2\x80\x94 no trade will be made and no position "
    "watched until both are set.";
/// A stored record with an API key and secret, so that START has nothing to warn of.
const Json kCredentials = Json{{"api_key", "KEY"}, {"api_secret", "SECRET"}};
// The box text shown when the login, password or recipient is missing.
const std::string kMissing = "Compila Email/Password/To prima del test.";
const std::string kSent = "\xE2\x9C\x85 Test email inviato.";
const std::string kFail = "\xE2\x9D\x8C Test email FAIL: ";
const std::string kErrorIcon = "::tk::icons::error";

// The login and password that the SMTP server requires; fill_mail_form puts them into the form.
constexpr const char* USER = "alice@example.test";
constexpr const char* PASSWORD = "s3cret pass";

// A badge shows its state in three places, and all three must agree: the label's text, the label's
// colour and the frame's highlight colour.
void expect_badge(Tk& tk, const Badge& badge, const std::string& text, const std::string& color) {
  EXPECT_EQ(cget(tk, badge._label, "-text"), text);
  EXPECT_EQ(cget(tk, badge._label, "-fg"), color);
  EXPECT_EQ(cget(tk, badge.frame, "-highlightbackground"), color);
}

// ---------------------------------------------------------------------------
// START and STOP

TEST(Actions, StartSavesArmsShowsArmedAndLogsThreeLinesInOrder) {
  // The stored record lacks tp_pct, which is typed below but not saved, so the save must take the
  // typed value from the form.
  auto w = make_window(
      {.stored = Json{{"api_key", "KEY"}, {"api_secret", "SECRET"}, {"symbol", "ETHUSDC"}, {"sl_pct", 1.5}}});
  Tk& tk = w.tk();
  App& app = *w.app;
  tk.set_var(App::tp_pct_var, "2");  // typed, not yet saved
  tk.call({app.btn_start, "invoke"});
  ASSERT_EQ(w.store->saves.size(), 1u);
  // The save writes exactly what the form collects, with the text "2" read as the number 2.0, and
  // the app then keeps that record as its settings.
  EXPECT_EQ(w.store->saves[0], app._collect_ui_settings());
  EXPECT_EQ(w.store->saves[0]["tp_pct"], 2.0);
  EXPECT_EQ(app._settings, w.store->saves[0]);
  EXPECT_THAT(w.engine->enables, ElementsAre(true));
  expect_badge(tk, app.badge_arm, "STATUS: ARMED", THEME_SUCCESS);
  // The saved line comes first, then the armed line, and START's own line last.
  EXPECT_THAT(logged_messages(w), ElementsAre(kSaved, kArmed, kStartLine));

  // Pressed again, START does it all again.
  tk.call({app.btn_start, "invoke"});
  EXPECT_EQ(w.store->saves.size(), 2u);
  EXPECT_THAT(w.engine->enables, ElementsAre(true, true));
  EXPECT_THAT(logged_messages(w), ElementsAre(kSaved, kArmed, kStartLine, kSaved, kArmed, kStartLine));

  // The refresh shows the same lines in the same order.
  app._ui_tick();
  // After _ui_tick moves the queued lines into the log text, each sits on its own line in the same
  // order, and the text ends with a newline.
  EXPECT_EQ(tk.call({app.txt_log, "get", "1.0", "end-1c"}),
            kSaved + "\n" + kArmed + "\n" + kStartLine + "\n" + kSaved + "\n" + kArmed + "\n" + kStartLine + "\n");
}

TEST(Actions, StartWithAFailingSaveArmsNothingAndShowsNothing) {
  auto w = make_window();
  Tk& tk = w.tk();
  App& app = *w.app;
  // With saves failing, START must throw the store's error before arming, changing the badge or
  // logging anything.
  w.store->fail_saves = true;
  EXPECT_THAT([&] { tk.call({app.btn_start, "invoke"}); },
              ::testing::ThrowsMessage<Error>(HasSubstr("Permission denied")));
  EXPECT_TRUE(w.engine->enables.empty());
  expect_badge(tk, app.badge_arm, "STATUS: STOP", THEME_DANGER);
  EXPECT_TRUE(logged_messages(w).empty());
  // _log_q is empty too, so no line is waiting to reach the log text later.
  EXPECT_EQ(app._log_q.size(), 0u);

  // Pressed in the running window, the error is reported and the window goes on.
  std::vector<std::string> reports;
  tk.set_error_sink([&](const std::string& r) { reports.push_back(r); });
  // Scheduled with after 0, the invoke runs inside the event loop, where the error goes to Tk's
  // error sink instead of the caller.
  tk.call({"after", "0", app.btn_start, "invoke"});
  ASSERT_TRUE(run_until(w, [&] { return !reports.empty(); }));
  EXPECT_THAT(reports[0], HasSubstr("Permission denied"));
  EXPECT_TRUE(w.engine->enables.empty());
  // Once saves succeed again, START arms as usual, so the failure left nothing behind.
  w.store->fail_saves = false;
  tk.call({app.btn_start, "invoke"});
  EXPECT_THAT(w.engine->enables, ElementsAre(true));
}

TEST(Actions, StartWithoutApiKeyOrSecretArmsAndSaysAtOnceThatNothingWillTrade) {
  // warned says whether the credentials warning must follow START's line; blanks count as empty,
  // since the form trims them.
  const struct {
    const char* label;
    const char* key;
    const char* secret;
    bool warned;
  } cases[] = {
      {"both set", "KEY", "SECRET", false},
      {"no key", "", "SECRET", true},
      {"no secret", "KEY", "", true},
      {"a secret of blanks, which the form trims", "KEY", "   ", true},
      {"neither", "", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto w = make_window();
    Tk& tk = w.tk();
    App& app = *w.app;
    tk.set_var(App::api_key_var, c.key);
    tk.set_var(App::api_secret_var, c.secret);
    tk.call({app.btn_start, "invoke"});
    // Missing credentials never stop arming; they only add the warning as a fourth line.
    EXPECT_THAT(w.engine->enables, ElementsAre(true)) << "armed all the same";
    expect_badge(tk, app.badge_arm, "STATUS: ARMED", THEME_SUCCESS);
    std::vector<std::string> expected = {kSaved, kArmed, kStartLine};
    if (c.warned) expected.push_back(kNoCredentials);
    EXPECT_EQ(logged_messages(w), expected);
  }
}

TEST(Actions, StopDisarmsShowsStopAndLogsAfterTheEngine) {
  // Stored credentials keep START from adding the warning line.
  auto w = make_window({.stored = kCredentials});
  Tk& tk = w.tk();
  App& app = *w.app;
  // Right after start-up, before any START.
  tk.call({app.btn_stop, "invoke"});
  // STOP before any START still disables the engine and logs both of its lines, without a save.
  EXPECT_THAT(w.engine->enables, ElementsAre(false));
  expect_badge(tk, app.badge_arm, "STATUS: STOP", THEME_DANGER);
  EXPECT_THAT(logged_messages(w), ElementsAre(kDisarmed, kStopLine));
  EXPECT_TRUE(w.store->saves.empty());

  tk.call({app.btn_start, "invoke"});
  tk.call({app.btn_stop, "invoke"});
  // enables records every call in order: the first STOP, then START, then the second STOP.
  EXPECT_THAT(w.engine->enables, ElementsAre(false, true, false));
  expect_badge(tk, app.badge_arm, "STATUS: STOP", THEME_DANGER);
  EXPECT_THAT(logged_messages(w), ElementsAre(kDisarmed, kStopLine, kSaved, kArmed, kStartLine, kDisarmed, kStopLine));
  EXPECT_EQ(w.store->saves.size(), 1u);  // STOP saves nothing
}

TEST(Actions, SaveAndStartTellEachSecretTheKeyringDidNotTakeAfterTheSavedLine) {
  auto w = make_window({.stored = kCredentials});
  Tk& tk = w.tk();
  App& app = *w.app;
  // The store reports both secrets as not saved, each with its reason, and the window must log
  // that text as given.
  w.store->not_saved = {{"api_secret", "no answer from the credential store in time"},
                        {"smtp_pass", "kept as it was, since its stored value could not be read"}};
  const std::vector<std::string> warnings = {
      "\xE2\x9A\xA0\xEF\xB8\x8F Keyring: api_secret not saved \xE2\x80\x94 no answer from the credential store in time",
      "\xE2\x9A\xA0\xEF\xB8\x8F Keyring: smtp_pass not saved \xE2\x80\x94 kept as it was, since its stored value "
      "could not be read"};
  tk.call({app.btn_save, "invoke"});
  // Each secret not taken gives one warning, in the store's order, right after the saved line.
  EXPECT_THAT(logged_messages(w), ElementsAre(kSaved, warnings[0], warnings[1]));
  tk.call({app.btn_start, "invoke"});
  // START's save repeats the saved line and both warnings before the armed and start lines.
  EXPECT_THAT(logged_messages(w),
              ElementsAre(kSaved, warnings[0], warnings[1], kSaved, warnings[0], warnings[1], kArmed, kStartLine));
  EXPECT_THAT(w.engine->enables, ElementsAre(true)) << "the secrets' fate does not stop START";
}

// ---------------------------------------------------------------------------
// The test e-mail

// A real SMTP server on loopback with a certificate from the test's own authority, and
// a window whose test e-mail trusts that authority.
struct MailPeer {
  testing::TestCa ca;
  testing::CertFiles cert = ca.issue("127.0.0.1");

  // Server options that require the test login, using implicit TLS unless another mode is asked
  // for.
  [[nodiscard]] SmtpServerOptions options(SmtpServerOptions::Tls tls = SmtpServerOptions::Tls::Implicit) const {
    SmtpServerOptions o;
    o.tls = tls;
    o.cert = cert;
    o.user = USER;
    o.password = PASSWORD;
    return o;
  }

  // The window's SMTP client trusts the test CA's file and gives up after `timeout`.
  [[nodiscard]] testing::TestWindow window(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return make_window({.smtp = SmtpOptions{timeout, ca.ca_file()}});
  }
};

// Fills every e-mail field with working values; tests then overwrite single fields to build a
// case.
void fill_mail_form(Tk& tk, int port, const std::string& password = PASSWORD, bool secure = true) {
  tk.set_var(App::email_provider_var, "custom");
  tk.set_var(App::smtp_host_var, "127.0.0.1");
  tk.set_var(App::smtp_port_var, std::to_string(port));
  tk.set_bool(App::smtp_secure_var, secure);
  tk.set_var(App::smtp_user_var, USER);
  tk.set_var(App::smtp_pass_var, password);
  tk.set_var(App::mail_to_var, "bob@example.test");
}

TEST(TestEmail, AMissingLoginPasswordOrRecipientOpensTheBoxAndSendsNothing) {
  const struct {
    const char* name;
    const char* user;
    const char* pass;
    const char* to;
  } cases[] = {
      {"no login", "", "pw", "bob@example.test"},
      {"no password", USER, "", "bob@example.test"},
      {"password of blanks only", USER, "   ", "bob@example.test"},
      {"no recipient", USER, "pw", " \t"},
  };
  auto w = make_window();
  Tk& tk = w.tk();
  BoxWatcher watcher(w);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The boxes are cleared for each case, so every case must open exactly one box.
    watcher.boxes.clear();
    // Port 9 is never contacted here: each case fails the field check, and sending stays false.
    fill_mail_form(tk, 9);
    tk.set_var(App::smtp_user_var, c.user);
    tk.set_var(App::smtp_pass_var, c.pass);
    tk.set_var(App::mail_to_var, c.to);
    tk.call({w.app->btn_test_email, "invoke"});
    ASSERT_EQ(watcher.boxes.size(), 1u);
    EXPECT_EQ(watcher.boxes[0].title, "Email");
    EXPECT_EQ(watcher.boxes[0].message, kMissing);
    EXPECT_EQ(watcher.boxes[0].icon, kErrorIcon);
    EXPECT_FALSE(w.app->_email_test->sending);
  }
  // A failed field check logs nothing; it only opens the box.
  EXPECT_TRUE(logged_messages(w).empty());
}

TEST(TestEmail, SendsOneMessageWithTheFormsSettingsAndLogsSuccess) {
  MailPeer peer;
  SmtpServer server(peer.options());
  auto w = peer.window();
  Tk& tk = w.tk();
  BoxWatcher watcher(w);
  fill_mail_form(tk, server.port());
  ASSERT_FALSE(tk.get_bool(App::email_enabled_var));  // the test is sent with notices off too
  tk.call({w.app->btn_test_email, "invoke"});
  // sending is true right after the click because the send runs off the event loop; run_until
  // pumps events until it turns false.
  EXPECT_TRUE(w.app->_email_test->sending);
  ASSERT_TRUE(run_until(w, [&] { return !w.app->_email_test->sending; }));
  EXPECT_THAT(logged_messages(w), ElementsAre(kSent));
  EXPECT_TRUE(watcher.boxes.empty());
  const auto deliveries = server.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].subject, "Korvex Helmsman \xE2\x80\x94 Test");
  EXPECT_THAT(deliveries[0].body, StartsWith("Test OK. Se leggi questa email, SMTP funziona."));
  EXPECT_EQ(deliveries[0].from, USER);
  EXPECT_THAT(deliveries[0].rcpt_tos, ElementsAre("bob@example.test"));
  EXPECT_TRUE(w.store->saves.empty());  // the test saves nothing
}

TEST(TestEmail, AFailureIsLoggedFirstThenShownWithTheSameText) {
  MailPeer peer;
  SmtpServer server(peer.options());
  auto w = peer.window();
  Tk& tk = w.tk();
  BoxWatcher watcher(w);
  // With a wrong password the server refuses the login, so the error must carry the reply code 535
  // and must not contain the password.
  fill_mail_form(tk, server.port(), "wrong password");
  tk.call({w.app->btn_test_email, "invoke"});
  ASSERT_TRUE(run_until(w, [&] { return !watcher.boxes.empty(); }));
  const auto& box = watcher.boxes[0];
  EXPECT_EQ(box.title, "Email");
  EXPECT_EQ(box.icon, kErrorIcon);
  ASSERT_THAT(box.message, StartsWith("Send error: "));
  // The error is the box text after its prefix, and the log line must be kFail followed by that
  // same text.
  const std::string error = box.message.substr(std::string("Send error: ").size());
  EXPECT_THAT(error, HasSubstr("535"));
  EXPECT_THAT(error, ::testing::Not(HasSubstr("wrong password")));
  // The line was in the log before the box opened.
  EXPECT_THAT(box.logged_when_shown, ElementsAre(kFail + error));
  EXPECT_FALSE(w.app->_email_test->sending);
  EXPECT_TRUE(server.deliveries().empty());
}

TEST(TestEmail, ASlowServerNeitherBlocksTheRefreshNorLetsASecondTestStart) {
  MailPeer peer;
  SmtpServerOptions options = peer.options(SmtpServerOptions::Tls::None);
  // A silent server leaves the client waiting, so the send ends only through its 2000 ms time-out.
  options.silent = true;
  SmtpServer server(options);
  auto w = peer.window(std::chrono::milliseconds(2000));
  Tk& tk = w.tk();
  App& app = *w.app;
  BoxWatcher watcher(w);
  fill_mail_form(tk, server.port(), PASSWORD, /*secure=*/false);
  tk.call({app.btn_test_email, "invoke"});
  ASSERT_TRUE(app._email_test->sending);

  // While the server keeps silent, the window goes on: lines logged by a worker reach
  // the log text, and another click does nothing at all.
  std::thread([&app] { app._log("engine line while the mail waits"); }).join();
  // A line logged from another thread reaches the log text while the send is still waiting, which
  // shows that the event loop is not blocked.
  ASSERT_TRUE(run_until(w, [&] {
    return tk.call({app.txt_log, "get", "1.0", "end-1c"}).find("engine line while the mail waits") != std::string::npos;
  }));
  EXPECT_TRUE(app._email_test->sending);
  // Clicks during a send do nothing at all, not even the field check that an empty password would
  // otherwise fail with a box.
  tk.call({app.btn_test_email, "invoke"});
  tk.set_var(App::smtp_pass_var, "");  // not even the field check runs
  tk.call({app.btn_test_email, "invoke"});
  EXPECT_TRUE(watcher.boxes.empty());

  ASSERT_TRUE(run_until(w, [&] { return !watcher.boxes.empty(); }));
  ASSERT_THAT(watcher.boxes[0].message, StartsWith("Send error: "));
  const std::string error = watcher.boxes[0].message.substr(std::string("Send error: ").size());
  EXPECT_THAT(error, HasSubstr("timed out"));
  // The lines keep their order: the worker's line, then the failure line, both already logged when
  // the box opened.
  EXPECT_THAT(watcher.boxes[0].logged_when_shown, ElementsAre("engine line while the mail waits", kFail + error));
  EXPECT_EQ(watcher.boxes.size(), 1u);
  // A single connection shows that the later clicks started no second send.
  EXPECT_EQ(server.connections(), 1);
}

TEST(TestEmail, AnOutcomeArrivingAfterTheWindowHasGoneIsDropped) {
  MailPeer peer;
  SmtpServerOptions options = peer.options(SmtpServerOptions::Tls::None);
  options.silent = true;
  SmtpServer server(options);
  // Keeps the channel alive beyond the window, so the test can watch the send finish in the
  // background.
  std::shared_ptr<EmailTestChannel> channel;
  {
    // The 300 ms time-out lets the send end soon after the window is destroyed.
    auto w = peer.window(std::chrono::milliseconds(300));
    fill_mail_form(w.tk(), server.port(), PASSWORD, /*secure=*/false);
    w.tk().call({w.app->btn_test_email, "invoke"});
    channel = w.app->_email_test;
  }
  // Destroying the window cleared the channel's tk pointer, so an outcome that arrives later has
  // no window to reach.
  EXPECT_EQ(channel->tk, nullptr);
  // The thread ends on its own once the server times out, without touching the window.
  // Under load it may reach the server only after the window has gone.
  for (int i = 0; i < 500 && server.connections() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The loop above waits up to about five seconds; one connection shows that the send still ran
  // after the window was gone.
  EXPECT_EQ(server.connections(), 1);
  for (int i = 0; i < 500 && channel.use_count() > 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A use count of 1 means the send's thread has dropped its reference to the channel; the loop
  // above waits up to about five seconds for this.
  EXPECT_EQ(channel.use_count(), 1);
}

}  // namespace
}  // namespace korvex
