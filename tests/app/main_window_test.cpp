/*
 * Tests for the main window. Each test builds a real App through the fixture's make_window,
 * usually with start=false, and then reads the live Tk interpreter with cget, grid_info, pack_info
 * and winfo to check theme options, grid and pack layout, variable defaults and how the window
 * resizes. Other tests drive behaviour through Tk: menu entries, radio buttons and checks, badge
 * updates, the chart card with and without plotting, and how construction wires the store, feed
 * and engine hooks into App's queues. The remaining tests cover shutdown while a threaded engine
 * still reads the form, and the failure paths for a missing icon, an unfindable program folder and
 * a missing DISPLAY. Temporary files and folders are named with the process id and removed at the
 * end of their test.
 */
#include "app/main_window.hpp"

#include "app/theme.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <thread>

namespace korvex {
namespace {

using testing::cget;
using testing::descendants;
using testing::grid_info;
using testing::make_window;
using testing::pack_info;
using testing::widget_for_var;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// The exact -show string that the three secret entries must carry. The masking test compares it
// byte for byte.
const std::string kBullet = "\xE2\x80\xA2";

// One expected widget option: a Tk widget path, a Tk option name such as "-bg", and the string
// that cget must return for it.
struct OptionCase {
  std::string widget;
  const char* option;
  std::string expected;
};

// Checks each case in order. SCOPED_TRACE labels a failure with the widget and option, so a
// mismatch in a long table points to its row.
void expect_options(Tk& tk, const std::vector<OptionCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.widget + " " + c.option);
    // An empty path means a lookup such as widget_for_var found nothing. The fatal assertion
    // returns from this helper, so the remaining cases in the table go unchecked.
    ASSERT_FALSE(c.widget.empty());
    EXPECT_EQ(cget(tk, c.widget, c.option), c.expected);
  }
}

// The widgets made by each kit helper are located by their bound variable and class inside the
// trade grid g and the email grid eg, not by fixed names, so changing the helpers' internal naming
// does not break the table.
TEST(MainWindow, KitWidgetsCarryTheThemeOptions) {
  auto w = make_window({.start = false});
  App& app = *w.app;
  Tk& tk = w.tk();
  const std::string g = app.card_trade + ".g";
  const std::string eg = app.card_email + ".eg";
  const std::string card_title = app.card_trade + ".title_row.title";
  const std::string cross = widget_for_var(tk, g, "Radiobutton", App::margin_mode_var);
  const std::string borrow = widget_for_var(tk, g, "Checkbutton", App::auto_borrow_var);
  const std::string entry = widget_for_var(tk, g, "Entry", App::symbol_var);
  const std::string option = widget_for_var(tk, eg, "Menubutton", App::email_provider_var);
  // The option menu's dropdown is a separate menu widget, read through -menu, so its colours are
  // checked on their own rows.
  const std::string menu = cget(tk, option, "-menu");
  // An extra button with accent and danger both true. The table expects THEME_DANGER on both
  // highlight options, so danger takes precedence over accent.
  const std::string both = app._btn(".", "X", [] {}, /*accent=*/true, /*danger=*/true);

  // Worked button cases: plain btn_save gets a THEME_BORDER highlight, accent btn_start gets
  // THEME_ACCENT, danger btn_stop gets THEME_DANGER. The background stays THEME_CARD_2 whatever
  // the flags are.
  std::vector<OptionCase> cases = {
      // _card
      {app.card_trade, "-bg", THEME_CARD},
      {app.card_trade, "-highlightthickness", "1"},
      {app.card_trade, "-highlightbackground", THEME_BORDER},
      {app.card_trade, "-highlightcolor", THEME_BORDER},
      {app.card_trade + ".title_row", "-bg", THEME_CARD},
      {card_title, "-text", "TRADING (Binance Margin)"},
      {card_title, "-bg", THEME_CARD},
      {card_title, "-fg", THEME_TEXT},
      {card_title, "-font", FONT_SUBTITLE},
      // _badge
      {app.badge_site.frame, "-bg", THEME_PANEL},
      {app.badge_site.frame, "-highlightthickness", "1"},
      {app.badge_site.frame, "-highlightbackground", THEME_WARNING},
      {app.badge_site._label, "-text", "SERVER: OFFLINE"},
      {app.badge_site._label, "-bg", THEME_PANEL},
      {app.badge_site._label, "-fg", THEME_WARNING},
      {app.badge_site._label, "-font", FONT_UI_BOLD},
      {app.badge_site._label, "-padx", "10"},
      {app.badge_site._label, "-pady", "6"},
      {app.badge_arm._label, "-text", "STATUS: STOP"},
      {app.badge_arm._label, "-fg", THEME_DANGER},
      {app.badge_arm.frame, "-highlightbackground", THEME_DANGER},
      // _btn: plain, accent, danger, both
      {app.btn_save, "-text", "SAVE"},
      {app.btn_save, "-bg", THEME_CARD_2},
      {app.btn_save, "-fg", THEME_TEXT},
      {app.btn_save, "-activebackground", THEME_PANEL},
      {app.btn_save, "-activeforeground", THEME_TEXT},
      {app.btn_save, "-relief", "flat"},
      {app.btn_save, "-font", FONT_UI_BOLD},
      {app.btn_save, "-padx", "14"},
      {app.btn_save, "-pady", "8"},
      {app.btn_save, "-highlightthickness", "1"},
      {app.btn_save, "-highlightbackground", THEME_BORDER},
      {app.btn_save, "-highlightcolor", THEME_BORDER},
      {app.btn_save, "-cursor", "hand2"},
      {app.btn_start, "-text", "START"},
      {app.btn_start, "-highlightbackground", THEME_ACCENT},
      {app.btn_start, "-highlightcolor", THEME_ACCENT},
      {app.btn_start, "-bg", THEME_CARD_2},
      {app.btn_stop, "-text", "STOP"},
      {app.btn_stop, "-highlightbackground", THEME_DANGER},
      {app.btn_stop, "-highlightcolor", THEME_DANGER},
      {app.btn_stop, "-font", FONT_UI_BOLD},
      {app.btn_test_email, "-text", "Test Email"},
      {app.btn_test_email, "-highlightbackground", THEME_BORDER},
      {both, "-highlightbackground", THEME_DANGER},
      {both, "-highlightcolor", THEME_DANGER},
      {both, "-cursor", "hand2"},
      // _radio
      {cross, "-text", "Cross"},
      {cross, "-value", "cross"},
      {cross, "-bg", THEME_CARD},
      {cross, "-fg", THEME_TEXT},
      {cross, "-selectcolor", THEME_PANEL},
      {cross, "-activebackground", THEME_CARD},
      {cross, "-activeforeground", THEME_TEXT},
      {cross, "-font", FONT_UI},
      {cross, "-highlightbackground", THEME_CARD},
      // _check
      {borrow, "-text", "Auto Borrow"},
      {borrow, "-bg", THEME_CARD},
      {borrow, "-fg", THEME_TEXT},
      {borrow, "-selectcolor", THEME_PANEL},
      {borrow, "-activebackground", THEME_CARD},
      {borrow, "-activeforeground", THEME_TEXT},
      {borrow, "-font", FONT_UI},
      {borrow, "-highlightbackground", THEME_CARD},
      // _labeled_entry
      {entry, "-show", ""},
      {entry, "-bg", THEME_PANEL},
      {entry, "-fg", THEME_TEXT},
      {entry, "-insertbackground", THEME_ACCENT},
      {entry, "-relief", "flat"},
      {entry, "-highlightthickness", "1"},
      {entry, "-highlightbackground", THEME_BORDER},
      {entry, "-highlightcolor", THEME_ACCENT},
      // _labeled_option and its menu
      {option, "-bg", THEME_PANEL},
      {option, "-fg", THEME_TEXT},
      {option, "-activebackground", THEME_CARD_2},
      {option, "-activeforeground", THEME_TEXT},
      {option, "-relief", "flat"},
      {option, "-highlightthickness", "1"},
      {option, "-highlightbackground", THEME_BORDER},
      {menu, "-bg", THEME_PANEL},
      {menu, "-fg", THEME_TEXT},
      {menu, "-activebackground", THEME_CARD_2},
      {menu, "-activeforeground", THEME_TEXT},
  };
  expect_options(tk, cases);
  // The title row sits 12 pixels in and 10 below the card's top, nothing below it.
  const auto title_row = pack_info(tk, app.card_trade + ".title_row");
  EXPECT_EQ(title_row.at("-fill"), "x");
  EXPECT_EQ(title_row.at("-padx"), "12");
  EXPECT_EQ(title_row.at("-pady"), "10 0");
  EXPECT_EQ(pack_info(tk, card_title).at("-side"), "left");
  // Entries and option menus take the toolkit's default font.
  EXPECT_EQ(cget(tk, entry, "-font"), "TkTextFont");
}

// Rows 0, 1 and 5 of the trading grid are checked. The field sits in column 1 with sticky "ew" so
// it stretches. The caption sits in column 0 with padx "0 10", which leaves a 10 pixel gap on its
// right. Every row except row 0 has 6 pixels above it, so the first row sits flush with the top of
// the grid.
TEST(MainWindow, FormRowsPadSixAboveExceptOnRowZeroAndOnlyTheFieldColumnStretches) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  const std::string g = w.app->card_trade + ".g";
  for (const auto& [var, row] : std::vector<std::pair<std::string, int>>{
           {App::api_key_var, 0}, {App::api_secret_var, 1}, {App::leverage_var, 5}}) {
    SCOPED_TRACE(var);
    const std::string entry = widget_for_var(tk, g, "Entry", var);
    const auto field = grid_info(tk, entry);
    EXPECT_EQ(field.at("-row"), std::to_string(row));
    EXPECT_EQ(field.at("-column"), "1");
    EXPECT_EQ(field.at("-sticky"), "ew");
    EXPECT_EQ(field.at("-padx"), "0");
    EXPECT_EQ(field.at("-pady"), row == 0 ? "0" : "6 0");
    // Asking for the slaves of one row and column returns only the caption. Requiring a size of
    // exactly 1 also catches a second widget placed in the same cell.
    const auto slaves = tk.call_list({"grid", "slaves", g, "-row", std::to_string(row), "-column", "0"});
    ASSERT_EQ(slaves.size(), 1u);
    const auto caption = grid_info(tk, slaves[0]);
    EXPECT_EQ(caption.at("-sticky"), "w");
    EXPECT_EQ(caption.at("-padx"), "0 10");
    EXPECT_EQ(caption.at("-pady"), row == 0 ? "0" : "6 0");
    EXPECT_EQ(cget(tk, slaves[0], "-fg"), THEME_MUTED);
    EXPECT_EQ(cget(tk, slaves[0], "-font"), FONT_UI);
  }
  // Only column 1 has weight 1 in both form grids, so extra width goes to the fields while the
  // captions keep their natural width.
  for (const std::string& parent : {g, w.app->card_email + ".eg"}) {
    EXPECT_EQ(tk.call({"grid", "columnconfigure", parent, "1", "-weight"}), "1");
    EXPECT_EQ(tk.call({"grid", "columnconfigure", parent, "0", "-weight"}), "0");
  }
}

TEST(MainWindow, FormRowsHoldTheirCaptionsInOrder) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  const auto caption_at = [&](const std::string& parent, int row) {
    const auto s = tk.call_list({"grid", "slaves", parent, "-row", std::to_string(row), "-column", "0"});
    return s.size() == 1 ? cget(tk, s[0], "-text") : std::string("<none>");
  };
  const std::string g = w.app->card_trade + ".g";
  const std::string eg = w.app->card_email + ".eg";
  EXPECT_EQ(caption_at(g, 0), "API Key");
  EXPECT_EQ(caption_at(g, 1), "API Secret");
  EXPECT_EQ(caption_at(g, 2), "Pair (e.g. BTCUSDC)");
  EXPECT_EQ(caption_at(g, 3), "Stop Loss %");
  EXPECT_EQ(caption_at(g, 4), "Take Profit %");
  EXPECT_EQ(caption_at(g, 5), "Safety % (subtracted from maxBorrowable)");
  EXPECT_EQ(caption_at(eg, 0), "Abilita email");
  EXPECT_EQ(caption_at(eg, 1), "Provider");
  EXPECT_EQ(caption_at(eg, 2), "SMTP Host");
  EXPECT_EQ(caption_at(eg, 3), "SMTP Port");
  EXPECT_EQ(caption_at(eg, 4), "SMTP Secure (SSL)");
  EXPECT_EQ(caption_at(eg, 5), "Email (login)");
  EXPECT_EQ(caption_at(eg, 6), "Password / App Password");
  EXPECT_EQ(caption_at(eg, 7), "To (Recipient)");

  // Only the first slave of email row 0 is taken. The enable check must not span columns and has 6
  // pixels below it.
  const auto abilita = grid_info(tk, tk.call_list({"grid", "slaves", eg, "-row", "0"}).at(0));
  EXPECT_EQ(abilita.at("-columnspan"), "1");
  EXPECT_EQ(abilita.at("-sticky"), "w");
  EXPECT_EQ(abilita.at("-pady"), "0 6");
  // Row 4, the secure check, spans both columns, with 8 pixels above and 6 below.
  const auto secure = grid_info(tk, tk.call_list({"grid", "slaves", eg, "-row", "4"}).at(0));
  EXPECT_EQ(secure.at("-columnspan"), "2");
  EXPECT_EQ(secure.at("-pady"), "8 6");

  // Row 6 is a frame spanning both columns. Inside it, the Mode caption and the two radio buttons
  // are packed, and pack slaves lists them in packing order.
  const auto row6 = grid_info(tk, g + ".row6");
  EXPECT_EQ(row6.at("-columnspan"), "2");
  EXPECT_EQ(row6.at("-sticky"), "ew");
  EXPECT_EQ(row6.at("-pady"), "12 0");
  const auto row6_items = tk.call_list({"pack", "slaves", g + ".row6"});
  ASSERT_EQ(row6_items.size(), 3u);
  EXPECT_EQ(cget(tk, row6_items[0], "-text"), "Mode");
  EXPECT_EQ(cget(tk, row6_items[0], "-fg"), THEME_MUTED);
  EXPECT_EQ(cget(tk, row6_items[1], "-text"), "Cross");
  // A single padx value applies to both sides, so Cross has 10 pixels on its left and right, while
  // Isolated has none.
  EXPECT_EQ(pack_info(tk, row6_items[1]).at("-padx"), "10");
  EXPECT_EQ(cget(tk, row6_items[2], "-text"), "Isolated");
  EXPECT_EQ(pack_info(tk, row6_items[2]).at("-padx"), "0");
  const auto row7 = grid_info(tk, g + ".row7");
  EXPECT_EQ(row7.at("-pady"), "10 0");
  const auto row7_items = tk.call_list({"pack", "slaves", g + ".row7"});
  ASSERT_EQ(row7_items.size(), 2u);
  EXPECT_EQ(cget(tk, row7_items[0], "-text"), "Auto Borrow");
  EXPECT_EQ(cget(tk, row7_items[1], "-text"), "Auto Repay");
  // Auto Repay is kept 18 pixels away on each side, which includes its gap from Auto Borrow.
  EXPECT_EQ(pack_info(tk, row7_items[1]).at("-padx"), "18");

  // The buttons are packed in the order save, start, stop. Only start carries padx 10, which
  // spaces it from both neighbours.
  const auto buttons = tk.call_list({"pack", "slaves", w.app->card_trade + ".btns"});
  EXPECT_THAT(buttons, ElementsAre(w.app->btn_save, w.app->btn_start, w.app->btn_stop));
  EXPECT_EQ(pack_info(tk, w.app->btn_save).at("-padx"), "0");
  EXPECT_EQ(pack_info(tk, w.app->btn_start).at("-padx"), "10");
  EXPECT_EQ(pack_info(tk, w.app->btn_stop).at("-padx"), "0");
}

TEST(MainWindow, FormVariablesStartWithTheirInitialValues) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  // Text fields start empty, and the margin mode starts as "isolated". Boolean variables hold the
  // strings "1" and "0", which is how Tk stores checkbutton values. The provider starts as
  // "gmail".
  const std::pair<const char*, const char*> expected[] = {
      {App::api_key_var, ""},          {App::api_secret_var, ""},     {App::symbol_var, ""},
      {App::sl_pct_var, ""},           {App::tp_pct_var, ""},         {App::leverage_var, ""},
      {App::margin_mode_var, "isolated"}, {App::auto_borrow_var, "1"}, {App::auto_repay_var, "1"},
      {App::email_enabled_var, "0"},   {App::email_provider_var, "gmail"}, {App::smtp_host_var, ""},
      {App::smtp_port_var, ""},        {App::smtp_secure_var, "1"},   {App::smtp_user_var, ""},
      {App::smtp_pass_var, ""},        {App::mail_to_var, ""},
  };
  for (const auto& [var, value] : expected) {
    SCOPED_TRACE(var);
    EXPECT_EQ(tk.get_var(var), value);
  }
  // Each variable is bound to its widget.
  EXPECT_FALSE(widget_for_var(tk, ".", "Entry", App::leverage_var).empty());
  EXPECT_FALSE(widget_for_var(tk, ".", "Checkbutton", App::smtp_secure_var).empty());
  EXPECT_FALSE(widget_for_var(tk, ".", "Menubutton", App::email_provider_var).empty());
}

// First checks the header's pack options. It then lays the window out and compares real screen x
// positions: the title is left of the arm badge, which is left of the site badge.
TEST(MainWindow, HeaderReadsTitleThenArmedBadgeThenSiteBadge) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  App& app = *w.app;
  const auto header = pack_info(tk, ".header");
  EXPECT_EQ(header.at("-fill"), "x");
  EXPECT_EQ(header.at("-padx"), "14");
  EXPECT_EQ(header.at("-pady"), "12 6");
  EXPECT_EQ(cget(tk, ".header", "-bg"), THEME_BG);
  EXPECT_EQ(cget(tk, ".header.title", "-text"), "Korvex Helmsman");
  EXPECT_EQ(cget(tk, ".header.title", "-font"), FONT_TITLE);
  EXPECT_EQ(cget(tk, ".header.title", "-bg"), THEME_BG);
  EXPECT_EQ(pack_info(tk, app.badge_site.frame).at("-padx"), "10 0");
  EXPECT_EQ(pack_info(tk, app.badge_arm.frame).at("-side"), "right");

  // Geometry is computed only when Tk processes its pending layout, so the rootx and width
  // readings below need this update first.
  tk.update();
  const auto x = [&](const std::string& widget) { return std::stoi(tk.call({"winfo", "rootx", widget})); };
  EXPECT_LT(x(".header.title"), x(app.badge_arm.frame));
  EXPECT_LT(x(app.badge_arm.frame), x(app.badge_site.frame));
  // The site badge's padx "10 0" is padding on its left only. For example, an arm badge at x=700
  // that is 120 pixels wide puts the site badge at exactly x=830.
  EXPECT_EQ(x(app.badge_site.frame) - (x(app.badge_arm.frame) + std::stoi(tk.call({"winfo", "width", app.badge_arm.frame}))),
            10);
}

TEST(MainWindow, WindowHasTitleSizeMinimumSizeBackgroundAndIcon) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  EXPECT_EQ(tk.call({"wm", "title", "."}), "Korvex Helmsman");
  EXPECT_EQ(tk.call({"wm", "minsize", "."}), "1040 740");
  tk.update();
  // The geometry string also carries a screen position that varies between runs, so only the size
  // prefix is compared.
  EXPECT_THAT(tk.call({"wm", "geometry", "."}), ::testing::StartsWith("1120x780"));
  EXPECT_EQ(cget(tk, ".", "-background"), THEME_BG);
  ASSERT_FALSE(w.app->_icon_img.empty());
  EXPECT_EQ(tk.call({"image", "width", w.app->_icon_img}), "64");
  EXPECT_EQ(tk.call({"image", "type", w.app->_icon_img}), "photo");
}

TEST(MainWindow, MissingOrBrokenIconLeavesTheDefaultAndStartsNormally) {
  // A per-process folder keeps parallel test runs apart. The assets subfolder is created, but no
  // icon is put in it at first.
  const auto dir = std::filesystem::temp_directory_path() / ("korvex_icon_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "assets");
  {
    // With no icon file, _icon_img stays empty.
    auto w = make_window({.start = false, .program_dir = dir});
    EXPECT_TRUE(w.app->_icon_img.empty());
  }
  // Now a file exists under the icon's name, but it is plain text. Loading it must fail quietly in
  // the same way, and construction must go on to set the title.
  std::ofstream(dir / "assets" / "korvex_icon.png") << "this is text, not an image";
  {
    auto w = make_window({.start = false, .program_dir = dir});
    EXPECT_TRUE(w.app->_icon_img.empty());
    EXPECT_EQ(w.tk().call({"wm", "title", "."}), "Korvex Helmsman");
  }
  // The EXPECT macros above do not abort the test, so this cleanup runs even when a check fails.
  std::filesystem::remove_all(dir);
}

TEST(MainWindow, AProgramFolderThatCannotBeFoundOnlyLeavesTheDefaultIcon) {
  AppOptions options;
  options.start = false;
  // The folder lookup throws an Error. The checks below show that construction still completes and
  // that only the icon is skipped.
  options.find_program_dir = []() -> std::filesystem::path { throw Error("cannot find the program's folder"); };
  // The log goes to a per-process temporary file, which is removed at the end.
  options.log_file = std::filesystem::temp_directory_path() / ("korvex_folder_test_" + std::to_string(::getpid()) + ".log");
  App app({}, options);
  Tk& tk = app.tk();
  EXPECT_TRUE(app._icon_img.empty());
  // The steps after the icon ran.
  EXPECT_EQ(tk.call({"wm", "title", "."}), "Korvex Helmsman");
  EXPECT_EQ(cget(tk, ".", "-background"), THEME_BG);
  EXPECT_EQ(tk.call({"wm", "minsize", "."}), "1040 740");
  std::filesystem::remove(options.log_file);
}

TEST(MainWindow, ExactlyTheThreeSecretEntriesAreMaskedAndKeepTheTypedText) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  std::vector<std::string> masked;
  // Walks every widget and keeps the Entry widgets with a non-empty -show. Each of them must use
  // kBullet, and their bound variables must be exactly the three secret ones.
  for (const auto& widget : descendants(tk, ".")) {
    if (tk.call({"winfo", "class", widget}) != "Entry") continue;
    const std::string show = cget(tk, widget, "-show");
    if (show.empty()) continue;
    EXPECT_EQ(show, kBullet);
    masked.push_back(cget(tk, widget, "-textvariable"));
  }
  EXPECT_THAT(masked, UnorderedElementsAre(App::api_key_var, App::api_secret_var, App::smtp_pass_var));

  const std::string secret = widget_for_var(tk, ".", "Entry", App::api_secret_var);
  // The text has leading and trailing spaces and brackets, which are special in Tcl. The variable
  // must hold it unchanged: no trimming and no substitution.
  tk.call({secret, "insert", "end", " s3cr [et] "});
  EXPECT_EQ(tk.get_var(App::api_secret_var), " s3cr [et] ");
}

TEST(MainWindow, ProviderMenuOffersFourEntriesAndChoosingSetsOnlyTheProvider) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  const std::string option = widget_for_var(tk, ".", "Menubutton", App::email_provider_var);
  const std::string menu = cget(tk, option, "-menu");
  // An "end" index of 3 means four entries, numbered 0 to 3.
  ASSERT_EQ(tk.call({menu, "index", "end"}), "3");
  std::vector<std::string> labels;
  for (int i = 0; i <= 3; ++i) labels.push_back(tk.call({menu, "entrycget", std::to_string(i), "-label"}));
  EXPECT_THAT(labels, ElementsAre("gmail", "outlook", "yahoo", "custom"));

  tk.set_var(App::smtp_host_var, "smtp.example.org");
  tk.set_var(App::smtp_port_var, "2525");
  // Invokes entry 2, "yahoo". The host and port set just before must survive, and secure must stay
  // true, so choosing a provider does not fill in any SMTP defaults.
  tk.call({menu, "invoke", "2"});
  EXPECT_EQ(tk.get_var(App::email_provider_var), "yahoo");
  EXPECT_EQ(tk.get_var(App::smtp_host_var), "smtp.example.org");
  EXPECT_EQ(tk.get_var(App::smtp_port_var), "2525");
  EXPECT_TRUE(tk.get_bool(App::smtp_secure_var));
  // A value outside the four is shown as it is.
  tk.set_var(App::email_provider_var, "Zoho");
  EXPECT_EQ(cget(tk, option, "-text"), "Zoho");
}

TEST(MainWindow, RadioButtonsSetTheMarginModeAndChecksToggleTheirFlags) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  const std::string g = w.app->card_trade + ".g";
  const auto radios = tk.call_list({"pack", "slaves", g + ".row6"});
  // Index 0 of row 6 is the Mode caption, so the radio buttons are at indexes 1 and 2. Invoking
  // them sets the shared variable to each button's -value.
  tk.call({radios.at(1), "invoke"});
  EXPECT_EQ(tk.get_var(App::margin_mode_var), "cross");
  tk.call({radios.at(2), "invoke"});
  EXPECT_EQ(tk.get_var(App::margin_mode_var), "isolated");
  // Invoking the check toggles auto_repay from its default "1" to false. auto_borrow, a separate
  // variable, stays true.
  tk.call({widget_for_var(tk, g, "Checkbutton", App::auto_repay_var), "invoke"});
  EXPECT_FALSE(tk.get_bool(App::auto_repay_var));
  EXPECT_TRUE(tk.get_bool(App::auto_borrow_var));
}

TEST(MainWindow, DecisionPanelShowsItsStartingValuesAndTheLogIsEmpty) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  App& app = *w.app;
  // Each row pairs a value label with its caption text, its starting text and colour, and its
  // vertical padding. The last row, "2 10", adds 10 pixels below to close the card.
  const struct {
    std::string label;
    const char* caption;
    const char* text;
    const char* fg;
    const char* pady;
  } rows[] = {
      {app.lbl_decision, "Decision", "-", THEME_WARNING, "2"},
      {app.lbl_action, "Action", "-", THEME_TEXT, "2"},
      {app.lbl_position, "Position (DEBT)", "UNKNOWN", THEME_MUTED, "2"},
      {app.lbl_sltp, "SL / TP", "-", THEME_MUTED, "2"},
      {app.lbl_equity, "Estimated equity (Quote)", "-", THEME_MUTED, "2 10"},
  };
  // Rows start at 1 because row 0 of card_state holds the card's title, checked after the loop.
  int row = 1;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.caption);
    EXPECT_EQ(cget(tk, r.label, "-text"), r.text);
    EXPECT_EQ(cget(tk, r.label, "-fg"), r.fg);
    EXPECT_EQ(cget(tk, r.label, "-bg"), THEME_CARD_2);
    EXPECT_EQ(cget(tk, r.label, "-font"), FONT_UI_BOLD);
    const auto value = grid_info(tk, r.label);
    EXPECT_EQ(value.at("-row"), std::to_string(row));
    EXPECT_EQ(value.at("-column"), "1");
    EXPECT_EQ(value.at("-sticky"), "e");
    EXPECT_EQ(value.at("-padx"), "10");
    EXPECT_EQ(value.at("-pady"), r.pady);
    const auto caption = tk.call_list({"grid", "slaves", app.card_state, "-row", std::to_string(row), "-column", "0"});
    ASSERT_EQ(caption.size(), 1u);
    EXPECT_EQ(cget(tk, caption[0], "-text"), r.caption);
    EXPECT_EQ(cget(tk, caption[0], "-fg"), THEME_MUTED);
    EXPECT_EQ(cget(tk, caption[0], "-font"), FONT_SMALL);
    EXPECT_EQ(grid_info(tk, caption[0]).at("-pady"), r.pady);
    ++row;
  }
  const std::string title = tk.call_list({"grid", "slaves", app.card_state, "-row", "0"}).at(0);
  EXPECT_EQ(cget(tk, title, "-text"), "DECISION / POSITION");
  EXPECT_EQ(cget(tk, title, "-font"), FONT_SMALL_B);
  EXPECT_EQ(grid_info(tk, title).at("-pady"), "10 6");
  EXPECT_EQ(tk.call({"grid", "columnconfigure", app.card_state, "1", "-weight"}), "1");
  EXPECT_EQ(grid_info(tk, app.card_state).at("-pady"), "10");
  EXPECT_EQ(grid_info(tk, app.card_state).at("-sticky"), "ew");

  // "end-1c" leaves out the trailing newline that a Tk text widget always holds, so an empty log
  // reads as "".
  EXPECT_EQ(tk.call({app.txt_log, "get", "1.0", "end-1c"}), "");
  EXPECT_EQ(cget(tk, app.txt_log, "-bg"), THEME_PANEL);
  EXPECT_EQ(cget(tk, app.txt_log, "-fg"), THEME_TEXT);
  EXPECT_EQ(cget(tk, app.txt_log, "-insertbackground"), THEME_ACCENT);
  EXPECT_EQ(cget(tk, app.txt_log, "-font"), FONT_MONO);
  EXPECT_EQ(cget(tk, app.txt_log, "-relief"), "flat");
  EXPECT_EQ(cget(tk, app.txt_log, "-highlightthickness"), "1");
  EXPECT_EQ(cget(tk, app.txt_log, "-highlightbackground"), THEME_BORDER);
  EXPECT_EQ(cget(tk, app.txt_log, "-highlightcolor"), THEME_ACCENT);
  EXPECT_EQ(cget(tk, app.txt_log, "-wrap"), "word");
  EXPECT_EQ(cget(tk, app.txt_log, "-state"), "normal");
  // The caption is the first packed child of the log text's parent, found by cutting txt_log's
  // path at its last '.'. For example, "a.b.c" gives "a.b".
  const std::string log_caption = tk.call_list({"pack", "slaves", app.txt_log.substr(0, app.txt_log.rfind('.'))}).at(0);
  EXPECT_EQ(cget(tk, log_caption, "-text"), "(log file: KorvexHelmsman.log)");
  EXPECT_EQ(pack_info(tk, log_caption).at("-pady"), "10 4");
  EXPECT_EQ(pack_info(tk, log_caption).at("-anchor"), "w");
}

// Row 0 of the body has weight 0 and row 1 has weight 1, so the log card in row 1, spanning both
// columns, takes all extra height. Inside lg_root, the columns split extra width 3 to 2.
TEST(MainWindow, BodyGridGivesTheLogCardAllSpareHeight) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  EXPECT_EQ(tk.call({"grid", "columnconfigure", ".body", "0", "-weight"}), "1");
  EXPECT_EQ(tk.call({"grid", "columnconfigure", ".body", "1", "-weight"}), "1");
  EXPECT_EQ(tk.call({"grid", "rowconfigure", ".body", "0", "-weight"}), "0");
  EXPECT_EQ(tk.call({"grid", "rowconfigure", ".body", "1", "-weight"}), "1");
  const auto logs = grid_info(tk, w.app->card_logs);
  EXPECT_EQ(logs.at("-row"), "1");
  EXPECT_EQ(logs.at("-columnspan"), "2");
  EXPECT_EQ(logs.at("-sticky"), "nesw");
  EXPECT_EQ(grid_info(tk, ".body.left").at("-padx"), "0 8");
  EXPECT_EQ(grid_info(tk, ".body.right").at("-padx"), "8 0");
  EXPECT_EQ(pack_info(tk, ".body").at("-pady"), "6 12");
  EXPECT_EQ(pack_info(tk, ".body").at("-expand"), "1");
  const auto lg_root = w.app->card_logs + ".lg_root";
  EXPECT_EQ(tk.call({"grid", "columnconfigure", lg_root, "0", "-weight"}), "3");
  EXPECT_EQ(tk.call({"grid", "columnconfigure", lg_root, "1", "-weight"}), "2");
  EXPECT_EQ(tk.call({"grid", "rowconfigure", lg_root, "0", "-weight"}), "1");
  EXPECT_EQ(pack_info(tk, lg_root).at("-pady"), "0 12");
  EXPECT_EQ(tk.call({"grid", "rowconfigure", lg_root + ".lg_right", "1", "-weight"}), "1");
  EXPECT_EQ(tk.call({"grid", "rowconfigure", lg_root + ".lg_right", "0", "-weight"}), "0");
}

TEST(MainWindow, ResizingSharesWidthThreeToTwoAndOnlyTheLogAndChartGrowInHeight) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  App& app = *w.app;
  const std::string lg_left = app.card_logs + ".lg_root.lg_left";
  const std::string lg_right = app.card_logs + ".lg_root.lg_right";
  const auto size = [&](const std::string& widget) {
    return std::pair{std::stoi(tk.call({"winfo", "width", widget})), std::stoi(tk.call({"winfo", "height", widget}))};
  };
  // Sets a known starting size, then grows the window by 100 pixels in each direction.
  tk.call({"wm", "geometry", ".", "1120x780"});
  tk.update();
  const auto small_left = size(lg_left), small_right = size(lg_right);
  const auto small_trade = size(app.card_trade), small_email = size(app.card_email);
  const auto small_logs = size(app.card_logs), small_state = size(app.card_state);
  const auto small_chart = size(app.card_chart);
  const auto small_body_left = size(".body.left"), small_body_right = size(".body.right");

  tk.call({"wm", "geometry", ".", "1220x880"});
  tk.update();
  const int grow_left = size(lg_left).first - small_left.first;
  const int grow_right = size(lg_right).first - small_right.first;
  // Weights 3 and 2 split the extra 100 pixels as 3/5 × 100 = 60 and 2/5 × 100 = 40. A tolerance
  // of 1 allows for rounding.
  EXPECT_NEAR(grow_left, 60, 1);
  EXPECT_NEAR(grow_right, 40, 1);
  // The two body columns have equal weights, so they grow by the same amount.
  EXPECT_NEAR(size(".body.left").first - small_body_left.first, size(".body.right").first - small_body_right.first, 1);

  // The trade, email and state cards keep their height, while the log and chart cards take the
  // whole 100 extra pixels. The trade card's width grows with its body column.
  EXPECT_EQ(size(app.card_trade).second, small_trade.second);
  EXPECT_EQ(size(app.card_email).second, small_email.second);
  EXPECT_EQ(size(app.card_state).second, small_state.second);
  EXPECT_EQ(size(app.card_logs).second - small_logs.second, 100);
  EXPECT_EQ(size(app.card_chart).second - small_chart.second, 100);
  EXPECT_EQ(size(app.card_trade).first - small_trade.first, size(".body.left").first - small_body_left.first);
}

TEST(MainWindow, ChartCardHoldsTheStyledDrawingWidgetAndAFreshSchedule) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  App& app = *w.app;
  ASSERT_TRUE(app._plotting);
  ASSERT_NE(app._chart_canvas, nullptr);
  ASSERT_NE(app._chart_ax, nullptr);
  const std::string canvas = app._chart_canvas->widget();
  // The drawing reaches up under the card's title, which stays on top of it.
  const auto info = grid_info(tk, canvas);
  EXPECT_EQ(info.at("-in"), app.card_chart);
  EXPECT_EQ(info.at("-row"), "0");
  EXPECT_EQ(info.at("-rowspan"), "2");
  EXPECT_EQ(info.at("-column"), "0");
  EXPECT_EQ(info.at("-sticky"), "nesw");
  EXPECT_EQ(info.at("-padx"), "10");
  EXPECT_EQ(info.at("-pady"), "0 4");
  const std::string chart_title = app.card_chart + ".title";
  EXPECT_EQ(cget(tk, chart_title, "-text"), "1-DAY CHART");
  EXPECT_EQ(grid_info(tk, chart_title).at("-row"), "0");
  EXPECT_THAT(tk.call_list({"winfo", "children", app.card_chart}), ElementsAre(canvas, chart_title));  // bottom first
  EXPECT_EQ(cget(tk, canvas, "-bg"), THEME_CARD_2);
  EXPECT_EQ(cget(tk, canvas, "-highlightthickness"), "0");
  // The requested size is 420 × 260. The layout may stretch it, because its sticky is "nesw".
  EXPECT_EQ(tk.call({"winfo", "reqwidth", canvas}), "420");
  EXPECT_EQ(tk.call({"winfo", "reqheight", canvas}), "260");
  EXPECT_EQ(app._chart_fig->facecolor(), THEME_CARD_2);

  const chart::Axes& ax = *app._chart_ax;
  EXPECT_EQ(ax.facecolor(), THEME_CARD_2);
  EXPECT_EQ(ax.spine_color(chart::Spine::Top), THEME_BORDER);
  EXPECT_EQ(ax.spine_color(chart::Spine::Right), THEME_BORDER);
  EXPECT_EQ(ax.tick_style(chart::Axis::X).label_color, THEME_MUTED);
  EXPECT_EQ(ax.tick_style(chart::Axis::Y).color, THEME_MUTED);
  EXPECT_EQ(ax.tick_style(chart::Axis::Y).label_size_pt, 8.0);
  EXPECT_EQ(ax.label_color(chart::Axis::X), THEME_MUTED);
  EXPECT_EQ(ax.title().text, "");
  EXPECT_TRUE(ax.grid_style().on);
  EXPECT_EQ(ax.grid_style().color, THEME_BORDER);
  EXPECT_EQ(ax.grid_style().alpha, 0.6);

  // A fresh chart schedule: no fetch running, next fetch time 0.0, no symbol yet, and an empty
  // data queue.
  EXPECT_FALSE(app._chart_fetching);
  EXPECT_EQ(app._chart_next_at, 0.0);
  EXPECT_FALSE(app._chart_symbol.has_value());
  EXPECT_TRUE(app._chart_data_q.size() == 0);

  // Once shown, the widget draws the empty styled axes.
  tk.update();
  // Once Tk has laid out and drawn the canvas, it holds items tagged "axes".
  EXPECT_FALSE(tk.call_list({canvas, "find", "withtag", "axes"}).empty());
  EXPECT_EQ(grid_info(tk, app.card_chart).at("-sticky"), "nesw");
}

TEST(MainWindow, WithoutPlottingTheChartCardShowsTheNotice) {
  // With plotting off, no figure, axes or canvas exists. The chart schedule starts as fresh as it
  // does with plotting on.
  auto w = make_window({.plotting = false, .start = false});
  Tk& tk = w.tk();
  App& app = *w.app;
  EXPECT_FALSE(app._plotting);
  EXPECT_EQ(app._chart_fig, nullptr);
  EXPECT_EQ(app._chart_ax, nullptr);
  EXPECT_EQ(app._chart_canvas, nullptr);
  EXPECT_FALSE(app._chart_fetching);
  EXPECT_EQ(app._chart_next_at, 0.0);
  EXPECT_FALSE(app._chart_symbol.has_value());
  EXPECT_TRUE(app._chart_data_q.size() == 0);
  // The notice takes row 1 of the chart card, the row the canvas would otherwise share with the
  // title.
  const auto notice = tk.call_list({"grid", "slaves", app.card_chart, "-row", "1"});
  ASSERT_EQ(notice.size(), 1u);
  EXPECT_EQ(tk.call({"winfo", "class", notice[0]}), "Label");
  EXPECT_EQ(cget(tk, notice[0], "-text"), "Plotting library not installed (apt-get install libtk8.6)");
  EXPECT_EQ(cget(tk, notice[0], "-fg"), THEME_WARNING);
  EXPECT_EQ(cget(tk, notice[0], "-bg"), THEME_CARD_2);
  EXPECT_EQ(cget(tk, notice[0], "-font"), FONT_SMALL);
  const auto info = grid_info(tk, notice[0]);
  EXPECT_EQ(info.at("-sticky"), "w");
  EXPECT_EQ(info.at("-pady"), "0 10");
}

TEST(MainWindow, SetBadgeChangesBorderTextAndColourButNotBackground) {
  auto w = make_window({.start = false});
  Tk& tk = w.tk();
  App& app = *w.app;
  // _set_badge recolours the frame's border and the label's text. Both backgrounds stay
  // THEME_PANEL.
  app._set_badge(app.badge_site, "SERVER: ONLINE", THEME_SUCCESS);
  EXPECT_EQ(cget(tk, app.badge_site.frame, "-highlightbackground"), THEME_SUCCESS);
  EXPECT_EQ(cget(tk, app.badge_site._label, "-text"), "SERVER: ONLINE");
  EXPECT_EQ(cget(tk, app.badge_site._label, "-fg"), THEME_SUCCESS);
  EXPECT_EQ(cget(tk, app.badge_site.frame, "-bg"), THEME_PANEL);
  EXPECT_EQ(cget(tk, app.badge_site._label, "-bg"), THEME_PANEL);
}

TEST(MainWindow, ConstructionLoadsTheStoreAndStartsFeedAndEngineWithTheirHooks) {
  // The stored symbol is lowercase. The form shows it as stored, while settings_getter returns
  // "ETHUSDC", so upper-casing happens when the settings are read for the engine.
  auto w = make_window({.stored = Json{{"symbol", "ethusdc"}}});
  App& app = *w.app;
  EXPECT_EQ(w.tk().get_var(App::symbol_var), "ethusdc");
  EXPECT_EQ(w.feed->starts, 1);
  EXPECT_EQ(w.engine->starts, 1);
  // The engine's signal queue is App's own _sig_q, the queue the feed's on_signal hook fills.
  EXPECT_EQ(w.engine->hooks.signal_queue, &app._sig_q);
  EXPECT_EQ(w.engine->hooks.settings_getter()["symbol"], "ETHUSDC");
  // site_connected_getter reads the feed's connected flag on each call instead of copying it, so
  // the flag set below shows up at once.
  EXPECT_FALSE(w.engine->hooks.site_connected_getter());
  w.feed->connected = true;
  EXPECT_TRUE(w.engine->hooks.site_connected_getter());

  // Log lines from the feed and from the engine both land in _log_q, in call order.
  w.feed->hooks.on_log("\xF0\x9F\x93\xA1 line from the feed");
  w.engine->hooks.log_cb("engine line");
  EXPECT_EQ(app._log_q.get_nowait(), "\xF0\x9F\x93\xA1 line from the feed");
  EXPECT_EQ(app._log_q.get_nowait(), "engine line");
}

// An engine whose destructor waits for a pass that still reads the form, as the real
// one does.
class EngineThatReadsWhileStopping : public TradingEnginePort {
 public:
  explicit EngineThatReadsWhileStopping(EngineHooks hooks) : _hooks(std::move(hooks)) {}
  // Joining here makes the engine's destruction wait for the worker. App's form must therefore
  // stay alive until the engine is gone.
  ~EngineThatReadsWhileStopping() override {
    if (_worker.joinable()) _worker.join();
  }
  void start() override {
    // The worker reads the settings, which come from the form variables, and logs on every pass
    // until stop() is called.
    _worker = std::thread([this] {
      while (!_stop) {
        (void)_hooks.settings_getter();
        _hooks.log_cb("pass");
      }
      for (int i = 0; i < 100; ++i) (void)_hooks.settings_getter();  // the pass in progress
    });
  }
  // stop() only sets the flag. All waiting happens in the destructor.
  void stop() override { _stop = true; }
  void enable_trading(bool) override {}
  Json get_ui_state() override { return Json::object(); }

 private:
  EngineHooks _hooks;
  // Atomic because it is set on the caller's thread and read on the worker thread.
  std::atomic<bool> _stop{false};
  std::thread _worker;
};

// The test passes if destroying App neither crashes nor hangs while the engine is still reading
// the form. SUCCEED only records that the end was reached.
TEST(MainWindow, ClosingWaitsForTheEnginesPassBeforeTheFormGoes) {
  AppParts parts;
  parts.make_engine = [](EngineHooks hooks) { return std::make_unique<EngineThatReadsWhileStopping>(std::move(hooks)); };
  AppOptions options;
  options.program_dir = KORVEX_APP_BINARY_DIR;
  options.log_file = std::filesystem::temp_directory_path() / ("korvex_close_test_" + std::to_string(::getpid()) + ".log");
  // The chart exchange points at testing::NOWHERE.
  options.chart_exchange.base_url = testing::NOWHERE;
  {
    App app(std::move(parts), options);
    // Changes the symbol 50 times while the engine worker reads the form from its thread. The wait
    // loop below then lets the scope end only with no chart fetch in flight.
    for (int i = 0; i < 50; ++i) app.tk().set_var(App::symbol_var, "p" + std::to_string(i));
    while (app._chart_fetching) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::filesystem::remove(options.log_file);
  SUCCEED();
}

TEST(MainWindow, OnlySignalObjectsReachTheSignalQueue) {
  // make_window here uses its default start setting.
  auto w = make_window();
  App& app = *w.app;
  const Json signal = {{"signal", "buy"}, {"at", 1700000000}};
  w.feed->hooks.on_signal(signal);
  // Arrays, strings, null and numbers are all dropped. Only the JSON object reaches _sig_q, so its
  // size is 1.
  for (const Json& other : {Json::array({1, 2}), Json("buy"), Json(nullptr), Json(3)}) w.feed->hooks.on_signal(other);
  EXPECT_EQ(app._sig_q.size(), 1u);
  EXPECT_EQ(app._sig_q.get_nowait(), signal);
}

TEST(MainWindow, NoDisplayMeansNoWindowAndTksError) {
  const char* display = std::getenv("DISPLAY");
  // The value is copied because the pointer returned by getenv may not stay valid after unsetenv.
  const std::string saved = display ? display : "";
  ::unsetenv("DISPLAY");
  bool store_made = false;
  AppParts parts;
  parts.make_store = [&] {
    store_made = true;
    return std::make_unique<testing::FakeStore>();
  };
  // Tk fails to open a display and construction throws Error with Tk's message.
  EXPECT_THAT([&] { App app(std::move(parts)); },
              ::testing::ThrowsMessage<Error>(::testing::HasSubstr("no display name and no $DISPLAY")));
  // make_store is never called, so the store is only created after Tk starts.
  EXPECT_FALSE(store_made);
  // DISPLAY is restored only if it was set before the test.
  if (display) ::setenv("DISPLAY", saved.c_str(), 1);
}

}  // namespace
}  // namespace korvex
