#pragma once
// The main window: the Tk root window with its header, the trading and e-mail cards,
// the action log, the decision and position panel and the one-day chart, and the
// settings form behind the cards.
//
// Widgets and form variables are touched on the UI thread only. Other threads reach the
// window through `_log_q`, `_sig_q`, `_chart_data_q`, `_chart_fetching` and
// `_get_runtime_settings`, all safe from any thread.

#include "app/action_log.hpp"
#include "app/chart.hpp"
#include "app/chart_fetch.hpp"
#include "app/ports.hpp"
#include "app/refresh.hpp"
#include "binance_margin/client.hpp"
#include "emailer/emailer.hpp"
#include "platform/clock.hpp"
#include "platform/json.hpp"
#include "platform/queue.hpp"
#include "platform/tk.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

/// A status badge: a frame with a 1-pixel border and its inner label.
struct Badge {
  std::string frame;
  std::string _label;
};

/// The folder of the running executable (from its resolved path). Throws korvex::Error
/// when it cannot be found.
[[nodiscard]] std::filesystem::path program_folder();

struct AppOptions {
  /// False keeps charts off even where they could be drawn (the notice shows instead).
  bool allow_plotting = true;
  /// The folder that holds "assets/korvex_icon.png"; by default the executable's folder.
  std::optional<std::filesystem::path> program_dir;
  /// Finds the executable's folder when `program_dir` is not given. A failure only
  /// leaves the window without its icon.
  std::function<std::filesystem::path()> find_program_dir = program_folder;
  /// False stops construction once the window is built: the form keeps the values it was
  /// built with and no part is started (tests of the bare window).
  bool start = true;
  /// The action log file.
  std::filesystem::path log_file = LOG_FILE;
  /// The wall clock of the chart schedule and of the log's time per pass; must outlive
  /// the window.
  Clock* clock = &system_clock();
  /// Where the chart's candles come from (the exchange; tests put a loopback fake here).
  ExchangeEndpoint chart_exchange;
  /// How the test e-mail reaches its server (tests trust their own authority here).
  SmtpOptions smtp;
};

/// What the window and the thread of a running test e-mail share: the thread hands its
/// outcome back through `post` as long as the window exists.
struct EmailTestChannel {
  std::mutex mutex;
  Tk* tk = nullptr;  ///< guarded by `mutex`; null once the window is going away
  /// A test e-mail is being sent; set and cleared on the UI thread.
  std::atomic<bool> sending{false};
};

class App {
 public:
  /// Makes the root window and builds everything in it, on the calling thread, which
  /// becomes the UI thread. Throws korvex::Error when Tk cannot start (no display), a
  /// part cannot be made, or a widget cannot be built.
  explicit App(AppParts parts = {}, AppOptions options = {});
  /// Retires the engine and the feed first (their destructors may wait for a pass that
  /// still calls back into the window), then the widgets and the interpreter.
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  [[nodiscard]] Tk& tk() { return *_tk; }

  // --- widget kit -------------------------------------------------------------------
  std::string _card(const std::string& parent, const std::string& title);
  Badge _badge(const std::string& parent, const std::string& text, const std::string& color);
  void _set_badge(const Badge& badge, const std::string& text, const std::string& color);
  std::string _btn(const std::string& parent, const std::string& text, std::function<void()> cmd,
                   bool accent = false, bool danger = false);
  std::string _radio(const std::string& parent, const std::string& text, const std::string& var,
                     const std::string& value);
  std::string _check(const std::string& parent, const std::string& text, const std::string& var);
  std::string _labeled_entry(const std::string& parent, const std::string& label, const std::string& var, int row,
                             std::optional<std::string> show = std::nullopt);
  std::string _labeled_option(const std::string& parent, const std::string& label, const std::string& var,
                              const std::vector<std::string>& values, int row);

  // --- window -----------------------------------------------------------------------
  void _build_ui();

  // --- settings form ----------------------------------------------------------------
  /// Copies a stored record into the form variables; missing keys get their defaults.
  /// A value that is not an object counts as an empty record.
  void _load_into_ui(const Json& s);
  /// A new, normalised Settings record from the form's current values (17 keys).
  [[nodiscard]] Json _collect_ui_settings();
  /// Collects, saves through the store, keeps the record and logs one line, then one
  /// warning per secret the credential store did not take. The window stays painted
  /// but busy while the store works. A failing save throws and changes nothing.
  void _save_settings();
  /// The record `_collect_ui_settings` would give now, from any thread, without touching
  /// Tcl: a copy of the one the UI thread keeps current. Throws korvex::Error when the
  /// form could not be collected.
  [[nodiscard]] Json _get_runtime_settings();

  // --- user actions -----------------------------------------------------------------
  /// START: saves the form (a failing save throws and ends START there), arms the
  /// engine, shows "STATUS: ARMED" and logs "🟢 START: ARMED."; then, when the saved
  /// API key or secret is empty, one more line: no trade and no watched position
  /// until both are set.
  void _start_trading();
  /// STOP: disarms the engine, shows "STATUS: STOP" and logs "🔴 STOP.".
  void _stop_trading();
  /// Test Email: checks login, password and recipient in the form, then sends one test
  /// message on a thread of its own; the outcome is logged (and a failure shown in a
  /// box) back on the UI thread. A click while a test e-mail is on its way does nothing.
  void _test_email();
  /// The toolkit's modal error box; returns once the user has closed it.
  void _show_error(const std::string& title, const std::string& text);

  // --- refresh ----------------------------------------------------------------------
  /// One refresh pass (log, site badge, decision panel, chart), then the next pass
  /// 120 ms later. Each step is guarded: a failing step ends only itself, and the next
  /// pass is always scheduled. Exactly one pass is pending at any time. A pass moves at
  /// most 200 lines, or 40 ms of them by the window's clock, from the log queue to the
  /// log text; the rest waits for the next pass.
  void _ui_tick();
  /// The chart worker, run by the refresh on a thread of its own: fetches the candles of
  /// `_symbol`, puts one record on the chart queue and, last, clears the in-flight flag.
  /// It works on the chart state it shares with the window, never on the window itself,
  /// which may be gone before the fetch ends.
  static void _fetch_chart(std::shared_ptr<ChartShared> shared, ExchangeEndpoint exchange, std::string _symbol);

  // --- wiring -----------------------------------------------------------------------
  /// The one log callback: queues the line for the window and appends it, time-stamped,
  /// to the log file. Any thread; never fails.
  void _log(const std::string& msg);
  /// Puts a signal object on `_sig_q`; anything else is dropped. Any thread, never fails.
  void _on_signal_from_site(const Json& payload) noexcept;
  /// Whether the signal feed reports the site connected; false without a feed.
  [[nodiscard]] bool _site_connected();
  /// The window manager's close request: stops the engine and the feed (each only sets
  /// its stop flag; errors are ignored) and destroys the window, which ends the main
  /// loop. The engine's pass in progress is waited for when the window object goes.
  void on_close();

  /// The form variables, in the key order of the Settings record.
  static constexpr const char* api_key_var = "api_key_var";
  static constexpr const char* api_secret_var = "api_secret_var";
  static constexpr const char* symbol_var = "symbol_var";
  static constexpr const char* sl_pct_var = "sl_pct_var";
  static constexpr const char* tp_pct_var = "tp_pct_var";
  static constexpr const char* leverage_var = "leverage_var";
  static constexpr const char* margin_mode_var = "margin_mode_var";
  static constexpr const char* auto_borrow_var = "auto_borrow_var";
  static constexpr const char* auto_repay_var = "auto_repay_var";
  static constexpr const char* email_enabled_var = "email_enabled_var";
  static constexpr const char* email_provider_var = "email_provider_var";
  static constexpr const char* smtp_host_var = "smtp_host_var";
  static constexpr const char* smtp_port_var = "smtp_port_var";
  static constexpr const char* smtp_secure_var = "smtp_secure_var";
  static constexpr const char* smtp_user_var = "smtp_user_var";
  static constexpr const char* smtp_pass_var = "smtp_pass_var";
  static constexpr const char* mail_to_var = "mail_to_var";

  // --- state ------------------------------------------------------------------------
  std::unique_ptr<Tk> _tk;  // first: the widgets below need it while they go
  /// Charts are drawn (true) or the notice shows (false); fixed at construction.
  bool _plotting = false;
  std::filesystem::path _program_dir;
  std::string _icon_img;  ///< the icon's photo image; empty when there is none

  LogQueue _log_q;
  ActionLog _action_log;  // over _log_q
  SignalQueue _sig_q;
  std::unique_ptr<SettingsStorePort> _store;
  Json _settings = Json::object();
  std::unique_ptr<SignalFeedPort> _poller;
  std::unique_ptr<TradingEnginePort> _engine;

  Badge badge_site;
  Badge badge_arm;
  std::string card_trade;
  std::string card_email;
  std::string card_logs;
  std::string btn_save;
  std::string btn_start;
  std::string btn_stop;
  std::string btn_test_email;

  std::string txt_log;
  std::string card_state;
  std::string lbl_decision;
  std::string lbl_action;
  std::string lbl_position;
  std::string lbl_sltp;
  std::string lbl_equity;
  std::string card_chart;

  std::unique_ptr<chart::Figure> _chart_fig;
  chart::Axes* _chart_ax = nullptr;
  std::unique_ptr<chart::FigureCanvas> _chart_canvas;
  /// Shared with the chart workers, which may outlive the window.
  std::shared_ptr<ChartShared> _chart_shared = std::make_shared<ChartShared>();
  std::atomic<bool>& _chart_fetching = _chart_shared->fetching;
  double _chart_next_at = 0.0;
  std::optional<std::string> _chart_symbol;
  SyncQueue<ChartResult>& _chart_data_q = _chart_shared->queue;
  /// The last answer of the feed's `is_connected`, as the refresh saw it.
  bool _poll_connected = false;
  /// Shared with the thread of a test e-mail, which may outlive the window.
  std::shared_ptr<EmailTestChannel> _email_test = std::make_shared<EmailTestChannel>();

 private:
  std::string _name(const std::string& parent, const char* stem);
  void _build_header_and_forms();
  void _build_log_and_panels();
  void _make_form_variables_watched();
  void _refresh_runtime_settings() noexcept;
  void _drain_log();
  void _refresh_site_badge();
  void _refresh_panel();
  void _show(const std::string& widget, const panel::Look& look, const std::function<void()>& write);
  void _refresh_chart();
  void _draw_chart_result(const ChartResult& result, const std::string& form_pair);
  void _finish_test_email(const std::optional<std::string>& error);

  std::uint64_t _name_counter = 0;
  std::mutex _runtime_mutex;
  Json _runtime_settings;     // guarded by _runtime_mutex
  std::string _runtime_error = "the settings form is not built yet";  // guarded; empty when the copy is good

  Clock* _clock;
  ExchangeEndpoint _chart_exchange;
  SmtpOptions _smtp;
  std::optional<Tk::TimerId> _ui_tick_timer;
  /// What the refresh last wrote to the site badge and each panel label, by widget.
  std::map<std::string, panel::Look> _shown;
};

}  // namespace korvex
