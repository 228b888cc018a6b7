/*
 * Builds and runs the application's main window on Tk. The App constructor makes the root window
 * and its icon, creates the optional store, site feed and trading engine from factory functions,
 * builds every widget, and only when asked loads the saved settings into the form and starts the
 * parts and the refresh loop. The widget-kit methods make themed Tk widgets under unique generated
 * names and return their paths. The build methods then lay out the header, the trading and e-mail
 * forms, the action log, the decision panel and the chart card. The signal queue `_sig_q` links
 * the parts: the feed fills it and the engine reads from it.
 */
#include "app/main_window.hpp"

#include "app/constants.hpp"
#include "app/theme.hpp"
#include "platform/error.hpp"

#include <system_error>

namespace korvex {

// Resolves the Linux procfs link to the running executable and returns its folder. A failed read
// is turned into a korvex::Error carrying the system message.
std::filesystem::path program_folder() {
  std::error_code ec;
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) throw Error("cannot find the program's folder: " + ec.message());
  return exe.parent_path();
}

// The logger and clock are set up in the initialiser list, before any code that might log runs.
// When options give no clock, the process-wide system clock is used.
App::App(AppParts parts, AppOptions options)
    : _action_log(_log_q, options.log_file),
      _clock(options.clock != nullptr ? options.clock : &system_clock()),
      _chart_exchange(std::move(options.chart_exchange)),
      _smtp(std::move(options.smtp)) {
  // The root window; without a display this throws with Tk's text.
  _tk = std::make_unique<Tk>("korvex_helmsman");
  {
    // The same mutex guards this pointer in the destructor, so a test e-mail's thread sees either
    // the live interpreter or null, never a half-updated value.
    std::lock_guard lock(_email_test->mutex);
    _email_test->tk = _tk.get();
  }
  // Both conditions are needed: the option allows plotting and this interpreter can actually make
  // a canvas. `_build_log_and_panels` reads this flag to choose between a real chart and a text
  // notice.
  _plotting = options.allow_plotting && chart::canvas_available(*_tk);
  _tk->call({"wm", "title", ".", APP_NAME});

  // The icon, for this window only; a program folder that cannot be found, or a missing
  // or broken file, leaves Tk's default.
  try {
    // A throw here, for example program_folder's Error, is caught below and leaves Tk's default
    // icon.
    _program_dir = options.program_dir ? *options.program_dir : options.find_program_dir();
    const auto icon = _program_dir / "assets" / "korvex_icon.png";
    if (std::filesystem::exists(icon)) {
      // Tk returns the new photo's name; that name is kept in `_icon_img` and is also what
      // iconphoto receives.
      const std::string img = _tk->call({"image", "create", "photo", "-file", icon.string()});
      _icon_img = img;
      _tk->call({"wm", "iconphoto", ".", img});
    }
  } catch (const std::exception&) {
  }

  // The window opens at 1120 by 780 pixels and cannot be shrunk below 1040 by 740.
  _tk->call({".", "configure", "-background", THEME_BG});
  _tk->call({"wm", "geometry", ".", "1120x780"});
  _tk->call({"wm", "minsize", ".", "1040", "740"});

  // Each factory is optional; an empty one leaves its part null, and every later use checks for
  // that. Settings are read here but only shown in the form at `_load_into_ui`, after the widgets
  // exist.
  if (parts.make_store) {
    _store = parts.make_store();
    _settings = _store->load([this](const std::string& line) { _log(line); });
  }
  if (parts.make_feed) {
    // Site signals reach `_on_signal_from_site`, which queues the object payloads on `_sig_q`.
    _poller = parts.make_feed(FeedHooks{
        [this](const std::string& line) { _log(line); },
        [this](const Json& payload) { _on_signal_from_site(payload); },
    });
  }
  if (parts.make_engine) {
    // The engine gets a pointer to `_sig_q`, the queue the feed fills, so signals flow from site
    // to feed to queue to engine. It also learns the connection state through `_site_connected`.
    _engine = parts.make_engine(EngineHooks{
        [this] { return _get_runtime_settings(); },
        [this](const std::string& line) { _log(line); },
        &_sig_q,
        [this] { return _site_connected(); },
    });
  }
  // The widgets are always built. With options.start false, nothing is loaded, no part is started
  // and no refresh pass is scheduled.
  _build_ui();
  if (!options.start) return;
  // This must come after `_build_ui`, because it writes into the Tk variables that the build
  // created and bound.
  _load_into_ui(_settings);
  if (_poller) _poller->start();
  if (_engine) _engine->start();
  // The first refresh pass; from here on each pass schedules the next.
  _ui_tick();
}

// Runs in this order: first detach the e-mail test from Tk, then stop the parts, then destroy
// them.
App::~App() {
  {
    // A test e-mail still on its way hands its outcome to nobody from now on.
    std::lock_guard lock(_email_test->mutex);
    _email_test->tk = nullptr;
  }
  // The engine stops before the feed. Exceptions are swallowed because a destructor must not
  // throw. After on_close has run, this is the second stop call.
  try {
    if (_engine) _engine->stop();
    if (_poller) _poller->stop();
  } catch (...) {
  }
  // The engine is released before the feed, the same order in which they were stopped.
  _engine.reset();
  _poller.reset();
}

// Forwards to the action log, which was built on `_log_q` and the configured log file.
void App::_log(const std::string& msg) { _action_log(msg); }

// This is called from the feed, so nothing may escape it. Payloads that are not JSON objects are
// dropped silently, and so is a failure to queue.
void App::_on_signal_from_site(const Json& payload) noexcept {
  try {
    if (payload.is_object()) _sig_q.put(payload);
  } catch (...) {
  }
}

// Reports false when the program has no feed part.
bool App::_site_connected() { return _poller ? _poller->is_connected() : false; }

// Stops the parts and destroys the root window. The App object stays alive, so its destructor
// calls stop again later on parts that are still present.
void App::on_close() {
  try {
    if (_engine) _engine->stop();
    if (_poller) _poller->stop();
  } catch (...) {
    // Stopping only sets flags; nothing here may keep the window open.
  }
  _tk->call({"destroy", "."});
}

// ---------------------------------------------------------------------------
// Widget kit

std::string App::_name(const std::string& parent, const char* stem) {
  // The counter is shared by every stem and incremented before use, so each call names a new
  // child. For example, with the counter at 4, `_name(p, "card")` gives "card5", and the next call
  // `_name(p, "badge")` gives "badge6".
  return Tk::child_path(parent, stem + std::to_string(++_name_counter));
}

// Returns the card unplaced; the caller packs or grids it and adds content below the title row
// packed here.
std::string App::_card(const std::string& parent, const std::string& title) {
  const std::string card = _name(parent, "card");
  // A field inside takes the focus, which Tk also marks on the frames around it: the
  // border keeps its colour then too.
  _tk->call({"frame", card, "-bg", THEME_CARD, "-highlightthickness", "1", "-highlightbackground", THEME_BORDER,
             "-highlightcolor", THEME_BORDER});
  const std::string title_row = Tk::child_path(card, "title_row");
  _tk->call({"frame", title_row, "-bg", THEME_CARD});
  _tk->call({"pack", title_row, "-fill", "x", "-padx", "12", "-pady", "10 0"});
  const std::string label = Tk::child_path(title_row, "title");
  _tk->call({"label", label, "-text", title, "-bg", THEME_CARD, "-fg", THEME_TEXT, "-font", FONT_SUBTITLE});
  _tk->call({"pack", label, "-side", "left"});
  return card;
}

// The border and the text share one colour; `_set_badge` changes both together so they stay
// matched.
Badge App::_badge(const std::string& parent, const std::string& text, const std::string& color) {
  Badge badge;
  badge.frame = _name(parent, "badge");
  _tk->call({"frame", badge.frame, "-bg", THEME_PANEL, "-highlightthickness", "1", "-highlightbackground", color});
  badge._label = Tk::child_path(badge.frame, "label");
  _tk->call({"label", badge._label, "-text", text, "-bg", THEME_PANEL, "-fg", color, "-font", FONT_UI_BOLD, "-padx",
             "10", "-pady", "6"});
  _tk->call({"pack", badge._label});
  return badge;
}

void App::_set_badge(const Badge& badge, const std::string& text, const std::string& color) {
  _tk->call({badge.frame, "configure", "-highlightbackground", color});
  _tk->call({badge._label, "configure", "-text", text, "-fg", color});
}

// Danger is checked after accent, so a button marked both gets the danger border. The callback is
// registered as a Tk command, and that command's name becomes the button's -command.
std::string App::_btn(const std::string& parent, const std::string& text, std::function<void()> cmd, bool accent,
                      bool danger) {
  std::string border = THEME_BORDER;
  if (accent) border = THEME_ACCENT;
  if (danger) border = THEME_DANGER;
  const std::string button = _name(parent, "button");
  const std::string command = _tk->create_command(std::move(cmd));
  _tk->call({"button", button, "-text", text, "-command", command, "-bg", THEME_CARD_2, "-fg", THEME_TEXT,
             "-activebackground", THEME_PANEL, "-activeforeground", THEME_TEXT, "-relief", "flat", "-font",
             FONT_UI_BOLD, "-padx", "14", "-pady", "8", "-highlightthickness", "1", "-highlightbackground", border,
             "-highlightcolor", border, "-cursor", "hand2"});
  return button;
}

std::string App::_radio(const std::string& parent, const std::string& text, const std::string& var,
                        const std::string& value) {
  const std::string radio = _name(parent, "radio");
  // Without the focus, the focus ring takes the card's colour (Tk's default is light grey).
  _tk->call({"radiobutton", radio, "-text", text, "-variable", var, "-value", value, "-bg", THEME_CARD, "-fg",
             THEME_TEXT, "-selectcolor", THEME_PANEL, "-activebackground", THEME_CARD, "-activeforeground",
             THEME_TEXT, "-font", FONT_UI, "-highlightbackground", THEME_CARD});
  return radio;
}

std::string App::_check(const std::string& parent, const std::string& text, const std::string& var) {
  const std::string check = _name(parent, "check");
  _tk->call({"checkbutton", check, "-text", text, "-variable", var, "-bg", THEME_CARD, "-fg", THEME_TEXT,
             "-selectcolor", THEME_PANEL, "-activebackground", THEME_CARD, "-activeforeground", THEME_TEXT, "-font",
             FONT_UI, "-highlightbackground", THEME_CARD});
  return check;
}

namespace {
// The first grid row gets no top padding; every later row gets 6 pixels above it.
std::string top_pad(int row) { return row != 0 ? "6 0" : "0 0"; }
}  // namespace

// Places the caption in column 0 and the entry in column 1 of the caller's chosen row; column 1
// takes all spare width. A `show` value makes the entry display that character instead of what is
// typed. Two calls with the same row would overlap in the grid.
std::string App::_labeled_entry(const std::string& parent, const std::string& label, const std::string& var, int row,
                                std::optional<std::string> show) {
  const std::string r = std::to_string(row);
  const std::string caption = _name(parent, "caption");
  _tk->call({"label", caption, "-text", label, "-bg", THEME_CARD, "-fg", THEME_MUTED, "-font", FONT_UI});
  _tk->call({"grid", caption, "-row", r, "-column", "0", "-sticky", "w", "-pady", top_pad(row), "-padx", "0 10"});
  const std::string entry = _name(parent, "entry");
  std::vector<std::string> words{"entry", entry, "-textvariable", var};
  if (show) words.insert(words.end(), {"-show", *show});
  words.insert(words.end(), {"-bg", THEME_PANEL, "-fg", THEME_TEXT, "-insertbackground", THEME_ACCENT, "-relief",
                             "flat", "-highlightthickness", "1", "-highlightbackground", THEME_BORDER,
                             "-highlightcolor", THEME_ACCENT});
  _tk->call(words);
  _tk->call({"grid", entry, "-row", r, "-column", "1", "-sticky", "ew", "-pady", top_pad(row)});
  _tk->call({"grid", "columnconfigure", parent, "1", "-weight", "1"});
  return entry;
}

std::string App::_labeled_option(const std::string& parent, const std::string& label, const std::string& var,
                                 const std::vector<std::string>& values, int row) {
  // tk_optionMenu needs at least one value, so the list is checked before any widget is created
  // and nothing is left half-built.
  if (values.empty()) throw Error("an option menu needs at least one value");
  const std::string r = std::to_string(row);
  const std::string caption = _name(parent, "caption");
  _tk->call({"label", caption, "-text", label, "-bg", THEME_CARD, "-fg", THEME_MUTED, "-font", FONT_UI});
  _tk->call({"grid", caption, "-row", r, "-column", "0", "-sticky", "w", "-pady", top_pad(row), "-padx", "0 10"});
  const std::string option = _name(parent, "option");
  std::vector<std::string> words{"tk_optionMenu", option, var};
  words.insert(words.end(), values.begin(), values.end());
  // tk_optionMenu returns the path of its drop-down menu, which is styled separately below.
  const std::string menu = _tk->call(words);
  _tk->call({option, "configure", "-bg", THEME_PANEL, "-fg", THEME_TEXT, "-activebackground", THEME_CARD_2,
             "-activeforeground", THEME_TEXT, "-relief", "flat", "-highlightthickness", "1", "-highlightbackground",
             THEME_BORDER});
  _tk->call({menu, "configure", "-bg", THEME_PANEL, "-fg", THEME_TEXT, "-activebackground", THEME_CARD_2,
             "-activeforeground", THEME_TEXT});
  _tk->call({"grid", option, "-row", r, "-column", "1", "-sticky", "ew", "-pady", top_pad(row)});
  _tk->call({"grid", "columnconfigure", parent, "1", "-weight", "1"});
  return option;
}

// ---------------------------------------------------------------------------
// The window

void App::_build_ui() {
  _build_header_and_forms();
  _build_log_and_panels();
}

void App::_build_header_and_forms() {
  Tk& tk = *_tk;
  // The header and body use fixed widget paths, so this method can run only once per root window:
  // Tk refuses to create a path that already exists.
  const std::string header = ".header";
  tk.call({"frame", header, "-bg", THEME_BG});
  tk.call({"pack", header, "-fill", "x", "-padx", "14", "-pady", "12 6"});
  const std::string title = ".header.title";
  tk.call({"label", title, "-text", APP_NAME, "-bg", THEME_BG, "-fg", THEME_TEXT, "-font", FONT_TITLE});
  tk.call({"pack", title, "-side", "left"});
  // Both badges are packed from the right, so the later one, `badge_arm`, ends up to the left of
  // `badge_site`.
  badge_site = _badge(header, "SERVER: OFFLINE", THEME_WARNING);
  tk.call({"pack", badge_site.frame, "-side", "right", "-padx", "10 0"});
  badge_arm = _badge(header, "STATUS: STOP", THEME_DANGER);
  tk.call({"pack", badge_arm.frame, "-side", "right", "-padx", "10 0"});

  const std::string body = ".body";
  tk.call({"frame", body, "-bg", THEME_BG});
  tk.call({"pack", body, "-fill", "both", "-expand", "1", "-padx", "14", "-pady", "6 12"});
  // Two equal-weight columns; row 0, the forms, keeps its natural height, and row 1, the log,
  // takes all extra height.
  tk.call({"grid", "columnconfigure", body, "0", "-weight", "1"});
  tk.call({"grid", "columnconfigure", body, "1", "-weight", "1"});
  tk.call({"grid", "rowconfigure", body, "0", "-weight", "0"});
  tk.call({"grid", "rowconfigure", body, "1", "-weight", "1"});

  const std::string left = ".body.left";
  tk.call({"frame", left, "-bg", THEME_BG});
  tk.call({"grid", left, "-row", "0", "-column", "0", "-sticky", "nsew", "-padx", "0 8"});
  const std::string right = ".body.right";
  tk.call({"frame", right, "-bg", THEME_BG});
  tk.call({"grid", right, "-row", "0", "-column", "1", "-sticky", "nsew", "-padx", "8 0"});

  card_trade = _card(left, "TRADING (Binance Margin)");
  tk.call({"pack", card_trade, "-fill", "x", "-pady", "0 12"});
  card_email = _card(right, "EMAIL NOTIFY");
  tk.call({"pack", card_email, "-fill", "x", "-pady", "0 12"});
  card_logs = _card(body, "ACTION LOG");
  tk.call({"grid", card_logs, "-row", "1", "-column", "0", "-columnspan", "2", "-sticky", "nsew"});

  // The trading variables, then the trading grid.
  tk.set_var(api_key_var, "");
  tk.set_var(api_secret_var, "");
  tk.set_var(symbol_var, "");
  tk.set_var(sl_pct_var, "");
  tk.set_var(tp_pct_var, "");
  tk.set_var(leverage_var, "");
  tk.set_var(margin_mode_var, "isolated");
  tk.set_bool(auto_borrow_var, true);
  tk.set_bool(auto_repay_var, true);

  const std::string g = Tk::child_path(card_trade, "g");
  tk.call({"frame", g, "-bg", THEME_CARD});
  tk.call({"pack", g, "-fill", "x", "-padx", "12", "-pady", "8 10"});
  // The secret fields are masked with the given display character; their variables still hold the
  // real text.
  _labeled_entry(g, "API Key", api_key_var, 0, "\xE2\x80\xA2");
  _labeled_entry(g, "API Secret", api_secret_var, 1, "\xE2\x80\xA2");
  _labeled_entry(g, "Pair (e.g. BTCUSDC)", symbol_var, 2);
  _labeled_entry(g, "Stop Loss %", sl_pct_var, 3);
  _labeled_entry(g, "Take Profit %", tp_pct_var, 4);
  _labeled_entry(g, "Safety % (subtracted from maxBorrowable)", leverage_var, 5);

  const std::string row6 = Tk::child_path(g, "row6");
  tk.call({"frame", row6, "-bg", THEME_CARD});
  // Rows 6 and 7 are frames spanning both grid columns; the buttons inside them are packed side by
  // side.
  tk.call({"grid", row6, "-row", "6", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-pady", "12 0"});
  const std::string mode = Tk::child_path(row6, "mode");
  tk.call({"label", mode, "-text", "Mode", "-bg", THEME_CARD, "-fg", THEME_MUTED, "-font", FONT_UI});
  tk.call({"pack", mode, "-side", "left"});
  tk.call({"pack", _radio(row6, "Cross", margin_mode_var, "cross"), "-side", "left", "-padx", "10"});
  tk.call({"pack", _radio(row6, "Isolated", margin_mode_var, "isolated"), "-side", "left"});

  const std::string row7 = Tk::child_path(g, "row7");
  tk.call({"frame", row7, "-bg", THEME_CARD});
  tk.call({"grid", row7, "-row", "7", "-column", "0", "-columnspan", "2", "-sticky", "ew", "-pady", "10 0"});
  tk.call({"pack", _check(row7, "Auto Borrow", auto_borrow_var), "-side", "left"});
  tk.call({"pack", _check(row7, "Auto Repay", auto_repay_var), "-side", "left", "-padx", "18"});

  const std::string btns = Tk::child_path(card_trade, "btns");
  tk.call({"frame", btns, "-bg", THEME_CARD});
  tk.call({"pack", btns, "-fill", "x", "-padx", "12", "-pady", "0 12"});
  // Each button's callback captures `this` and calls back into App when clicked.
  btn_save = _btn(btns, "SAVE", [this] { _save_settings(); });
  tk.call({"pack", btn_save, "-side", "left"});
  btn_start = _btn(btns, "START", [this] { _start_trading(); }, /*accent=*/true);
  tk.call({"pack", btn_start, "-side", "left", "-padx", "10"});
  btn_stop = _btn(btns, "STOP", [this] { _stop_trading(); }, /*accent=*/false, /*danger=*/true);
  tk.call({"pack", btn_stop, "-side", "left"});

  // The e-mail variables, then the e-mail grid.
  tk.set_bool(email_enabled_var, false);
  tk.set_var(email_provider_var, "gmail");
  tk.set_var(smtp_host_var, "");
  tk.set_var(smtp_port_var, "");
  tk.set_bool(smtp_secure_var, true);
  tk.set_var(smtp_user_var, "");
  tk.set_var(smtp_pass_var, "");
  tk.set_var(mail_to_var, "");
  // Called once every trading and e-mail variable holds its default, and before the e-mail widgets
  // are created.
  _make_form_variables_watched();

  const std::string eg = Tk::child_path(card_email, "eg");
  tk.call({"frame", eg, "-bg", THEME_CARD});
  tk.call({"pack", eg, "-fill", "x", "-padx", "12", "-pady", "8 10"});
  tk.call({"grid", _check(eg, "Abilita email", email_enabled_var), "-row", "0", "-column", "0", "-sticky", "w",
           "-pady", "0 6"});
  // The provider list is shown in this order, with "gmail" as the preset choice set above.
  _labeled_option(eg, "Provider", email_provider_var, {"gmail", "outlook", "yahoo", "custom"}, 1);
  _labeled_entry(eg, "SMTP Host", smtp_host_var, 2);
  _labeled_entry(eg, "SMTP Port", smtp_port_var, 3);
  // The secure check spans both columns of row 4, so it lines up under the captions.
  tk.call({"grid", _check(eg, "SMTP Secure (SSL)", smtp_secure_var), "-row", "4", "-column", "0", "-columnspan",
           "2", "-sticky", "w", "-pady", "8 6"});
  _labeled_entry(eg, "Email (login)", smtp_user_var, 5);
  _labeled_entry(eg, "Password / App Password", smtp_pass_var, 6, "\xE2\x80\xA2");
  _labeled_entry(eg, "To (Recipient)", mail_to_var, 7);

  const std::string ebtns = Tk::child_path(card_email, "ebtns");
  tk.call({"frame", ebtns, "-bg", THEME_CARD});
  tk.call({"pack", ebtns, "-fill", "x", "-padx", "12", "-pady", "0 12"});
  btn_test_email = _btn(ebtns, "Test Email", [this] { _test_email(); });
  tk.call({"pack", btn_test_email, "-side", "left"});
}

void App::_build_log_and_panels() {
  Tk& tk = *_tk;
  const std::string lg_root = Tk::child_path(card_logs, "lg_root");
  tk.call({"frame", lg_root, "-bg", THEME_CARD});
  tk.call({"pack", lg_root, "-fill", "both", "-expand", "1", "-padx", "12", "-pady", "0 12"});
  // The log column gets three parts of spare width for every two given to the decision and chart
  // column.
  tk.call({"grid", "columnconfigure", lg_root, "0", "-weight", "3"});
  tk.call({"grid", "columnconfigure", lg_root, "1", "-weight", "2"});
  tk.call({"grid", "rowconfigure", lg_root, "0", "-weight", "1"});

  const std::string lg_left = Tk::child_path(lg_root, "lg_left");
  tk.call({"frame", lg_left, "-bg", THEME_CARD});
  tk.call({"grid", lg_left, "-row", "0", "-column", "0", "-sticky", "nsew", "-padx", "0 10"});
  const std::string caption = Tk::child_path(lg_left, "caption");
  tk.call({"label", caption, "-text", std::string("(log file: ") + LOG_FILE + ")", "-bg", THEME_CARD, "-fg",
           THEME_MUTED, "-font", FONT_SMALL});
  tk.call({"pack", caption, "-anchor", "w", "-pady", "10 4"});
  txt_log = Tk::child_path(lg_left, "txt_log");
  tk.call({"text", txt_log, "-bg", THEME_PANEL, "-fg", THEME_TEXT, "-insertbackground", THEME_ACCENT, "-font",
           FONT_MONO, "-relief", "flat", "-highlightthickness", "1", "-highlightbackground", THEME_BORDER,
           "-highlightcolor", THEME_ACCENT, "-wrap", "word"});
  tk.call({"pack", txt_log, "-fill", "both", "-expand", "1"});

  const std::string lg_right = Tk::child_path(lg_root, "lg_right");
  tk.call({"frame", lg_right, "-bg", THEME_CARD});
  tk.call({"grid", lg_right, "-row", "0", "-column", "1", "-sticky", "nsew"});
  // In the right column, the decision card keeps its natural height and the chart card in row 1
  // takes the rest.
  tk.call({"grid", "rowconfigure", lg_right, "1", "-weight", "1"});
  tk.call({"grid", "columnconfigure", lg_right, "0", "-weight", "1"});

  card_state = Tk::child_path(lg_right, "card_state");
  tk.call({"frame", card_state, "-bg", THEME_CARD_2, "-highlightthickness", "1", "-highlightbackground",
           THEME_BORDER});
  tk.call({"grid", card_state, "-row", "0", "-column", "0", "-sticky", "ew", "-pady", "10 10"});
  tk.call({"grid", "columnconfigure", card_state, "1", "-weight", "1"});
  const std::string state_title = Tk::child_path(card_state, "title");
  tk.call({"label", state_title, "-text", "DECISION / POSITION", "-bg", THEME_CARD_2, "-fg", THEME_TEXT, "-font",
           FONT_SMALL_B});
  tk.call({"grid", state_title, "-row", "0", "-column", "0", "-columnspan", "2", "-sticky", "w", "-padx", "10",
           "-pady", "10 6"});

  // Each table row holds a caption, the member that receives the value label's path, its child
  // name, its initial text, its colour and its vertical padding. Storing the path lets later
  // updates find the label.
  struct PanelRow {
    const char* caption;
    std::string* value;
    const char* name;
    const char* text;
    const char* color;
    const char* pady;
  };
  const PanelRow rows[] = {
      {"Decision", &lbl_decision, "lbl_decision", "-", THEME_WARNING, "2"},
      {"Action", &lbl_action, "lbl_action", "-", THEME_TEXT, "2"},
      {"Position (DEBT)", &lbl_position, "lbl_position", "UNKNOWN", THEME_MUTED, "2"},
      {"SL / TP", &lbl_sltp, "lbl_sltp", "-", THEME_MUTED, "2"},
      {"Estimated equity (Quote)", &lbl_equity, "lbl_equity", "-", THEME_MUTED, "2 10"},
  };
  // Grid rows start at 1 because row 0 holds the panel title.
  int grid_row = 1;
  for (const auto& row : rows) {
    const std::string r = std::to_string(grid_row++);
    const std::string cap = Tk::child_path(card_state, std::string(row.name) + "_caption");
    tk.call({"label", cap, "-text", row.caption, "-bg", THEME_CARD_2, "-fg", THEME_MUTED, "-font", FONT_SMALL});
    tk.call({"grid", cap, "-row", r, "-column", "0", "-sticky", "w", "-padx", "10", "-pady", row.pady});
    *row.value = Tk::child_path(card_state, row.name);
    tk.call({"label", *row.value, "-text", row.text, "-bg", THEME_CARD_2, "-fg", row.color, "-font", FONT_UI_BOLD});
    tk.call({"grid", *row.value, "-row", r, "-column", "1", "-sticky", "e", "-padx", "10", "-pady", row.pady});
  }

  card_chart = Tk::child_path(lg_right, "card_chart");
  tk.call({"frame", card_chart, "-bg", THEME_CARD_2, "-highlightthickness", "1", "-highlightbackground",
           THEME_BORDER});
  tk.call({"grid", card_chart, "-row", "1", "-column", "0", "-sticky", "nsew"});
  tk.call({"grid", "rowconfigure", card_chart, "1", "-weight", "1"});
  tk.call({"grid", "columnconfigure", card_chart, "0", "-weight", "1"});
  const std::string chart_title = Tk::child_path(card_chart, "title");
  tk.call({"label", chart_title, "-text", "1-DAY CHART", "-bg", THEME_CARD_2, "-fg", THEME_TEXT, "-font",
           FONT_SMALL_B});
  // Used twice, for the title's top padding and in the height reserved on the canvas, so the
  // chart's free band matches the title's position.
  const int chart_title_top = 10;  // pixels above the chart card's title
  tk.call({"grid", chart_title, "-row", "0", "-column", "0", "-sticky", "w", "-padx", "10", "-pady",
           std::to_string(chart_title_top) + " 6"});
  // The canvas is released before the figure it refers to, since FigureCanvas requires its figure
  // to outlive it. The queue is drained so no stale chart result is shown after a rebuild.
  _chart_canvas.reset();
  _chart_fig.reset();
  _chart_ax = nullptr;
  _chart_fetching = false;
  _chart_next_at = 0.0;
  _chart_symbol.reset();
  while (_chart_data_q.get_nowait()) {
  }

  // Without plotting, a notice takes row 1 and the chart pointers stay null.
  if (!_plotting) {
    const std::string notice = Tk::child_path(card_chart, "notice");
    tk.call({"label", notice, "-text", "Plotting library not installed (apt-get install libtk8.6)", "-bg",
             THEME_CARD_2, "-fg", THEME_WARNING, "-font", FONT_SMALL});
    tk.call({"grid", notice, "-row", "1", "-column", "0", "-sticky", "w", "-padx", "10", "-pady", "0 10"});
    return;
  }

  // 4.2 by 2.6 inches at 100 dots per inch is 420 by 260 pixels, the canvas's initial size.
  _chart_fig = std::make_unique<chart::Figure>(4.2, 2.6, 100.0, THEME_CARD_2);
  // A one-by-one layout on a fresh figure is the only case add_subplot accepts, so this call does
  // not throw.
  _chart_ax = &_chart_fig->add_subplot(1, 1, 1);
  try {
    _chart_ax->set_facecolor(THEME_CARD_2);
    for (auto spine : {chart::Spine::Top, chart::Spine::Bottom, chart::Spine::Left, chart::Spine::Right}) {
      _chart_ax->set_spine_color(spine, THEME_BORDER);
    }
    _chart_ax->set_tick_style(chart::Axis::X, THEME_MUTED, THEME_MUTED, 8.0);
    _chart_ax->set_tick_style(chart::Axis::Y, THEME_MUTED, THEME_MUTED, 8.0);
    _chart_ax->set_label_color(chart::Axis::Y, THEME_MUTED);
    _chart_ax->set_label_color(chart::Axis::X, THEME_MUTED);
  } catch (const std::exception&) {
    // Styling is cosmetic: the chart works with whatever was applied.
  }
  _chart_ax->set_title("");
  try {
    // Asks for a grid at 0.6 opacity. If this styled request is refused, the plain default grid is
    // used instead.
    _chart_ax->grid(THEME_BORDER, 0.6);
  } catch (const std::exception&) {
    _chart_ax->grid(true);
  }
  _chart_canvas = std::make_unique<chart::FigureCanvas>(tk, *_chart_fig, card_chart);
  // The drawing reaches up under the card's title, which stays on top of it: the chart
  // draws its own title on that line, and the plot gets the whole height below it.
  tk.call({"grid", _chart_canvas->widget(), "-row", "0", "-rowspan", "2", "-column", "0", "-sticky", "nsew", "-padx",
           "10", "-pady", "0 4"});
  // The canvas spans rows 0 and 1; raising the title keeps that label stacked above the canvas, so
  // it stays visible.
  tk.call({"raise", chart_title, _chart_canvas->widget()});
  // Reserves the title's top padding plus its requested height. For example, a title 17 pixels
  // tall keeps the top 27 pixels free for the chart's own title.
  _chart_canvas->reserve_top(chart_title_top + std::stoi(tk.call({"winfo", "reqheight", chart_title})));
  try {
    // Drops the canvas's focus ring and matches the card's background; a refusal only changes the
    // look.
    tk.call({_chart_canvas->widget(), "configure", "-bg", THEME_CARD_2, "-highlightthickness", "0"});
  } catch (const std::exception&) {
  }
}

}  // namespace korvex
