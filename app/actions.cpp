// The user's actions: START, STOP and the test e-mail.
#include "app/main_window.hpp"

#include "app/theme.hpp"
#include "emailer/emailer.hpp"
#include "platform/py_value.hpp"

#include <thread>

namespace korvex {

void App::_start_trading() {
  _save_settings();  // a failing save ends START here: nothing armed, nothing shown
  if (_engine) _engine->enable_trading(true);
  _set_badge(badge_arm, "STATUS: ARMED", THEME_SUCCESS);
  _log("\xF0\x9F\x9F\xA2 START: ARMED.");
  // Armed without credentials, the engine drops every trade and watches no position:
  // said now, not only at the first signal.
  const auto filled = [this](const char* key) {
    const auto it = _settings.find(key);
    return it != _settings.end() && py_truthy(*it);
  };
  if (!filled("api_key") || !filled("api_secret")) {
    _log("\xE2\x9A\xA0\xEF\xB8\x8F START: API key or secret empty \xE2\x80\x94 no trade will be made and no "
         "position watched until both are set.");
  }
}

void App::_stop_trading() {
  if (_engine) _engine->enable_trading(false);
  _set_badge(badge_arm, "STATUS: STOP", THEME_DANGER);
  _log("\xF0\x9F\x94\xB4 STOP.");
}

void App::_test_email() {
  // One test e-mail at a time: a click while one is on its way does nothing.
  if (_email_test->sending.load()) return;
  Json settings = _collect_ui_settings();
  for (const char* key : {"smtp_user", "smtp_pass", "mail_to"}) {
    if (!py_truthy(settings[key])) {
      _show_error("Email", "Compila Email/Password/To prima del test.");
      return;
    }
  }

  // The SMTP dialogue may take up to a minute to fail; it runs off the UI thread so that
  // the window keeps refreshing. Its outcome comes back through `post`.
  _email_test->sending.store(true);
  try {
    std::thread([channel = _email_test, app = this, settings = std::move(settings), smtp = _smtp] {
      std::optional<std::string> error;
      try {
        const EmailSender preset = EmailSender::from_settings(settings);
        const EmailSender sender(preset.host, preset.port, preset.secure, preset.user, preset.password,
                                 preset.mail_to, smtp);
        sender.send("Korvex Helmsman \xE2\x80\x94 Test", "Test OK. Se leggi questa email, SMTP funziona.");
      } catch (const std::exception& e) {
        error = e.what();
      } catch (...) {
        error = "unknown error";
      }
      try {
        std::lock_guard lock(channel->mutex);
        // The window runs the outcome on its own thread, and only while it exists: a
        // window that is gone has taken itself out of the channel first.
        if (channel->tk != nullptr) channel->tk->post([app, error] { app->_finish_test_email(error); });
      } catch (...) {
      }
    }).detach();
  } catch (...) {
    _email_test->sending.store(false);
    throw;
  }
}

void App::_finish_test_email(const std::optional<std::string>& error) {
  _email_test->sending.store(false);
  if (!error) {
    _log("\xE2\x9C\x85 Test email inviato.");
    return;
  }
  _log("\xE2\x9D\x8C Test email FAIL: " + *error);
  _show_error("Email", "Send error: " + *error);
}

void App::_show_error(const std::string& title, const std::string& text) {
  _tk->call({"tk_messageBox", "-icon", "error", "-type", "ok", "-title", title, "-message", text});
}

}  // namespace korvex
