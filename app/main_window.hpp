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
#include "app/ports.hpp"
#include "platform/json.hpp"
#include "platform/queue.hpp"
#include "platform/tk.hpp"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace korvex {

/// The outcome of one chart fetch: the pair it was started with, the open times of the
/// usable five-minute candles (epoch milliseconds) and their closes, of equal length;
/// both lists absent after a failure.
struct ChartResult {
  std::string symbol;
  std::optional<std::vector<std::int64_t>> open_times;
  std::optional<std::vector<double>> closes;
};

/// A status badge: a frame with a 1-pixel border and its inner label.
struct Badge {
  std::string frame;
  std::string _label;
};

struct AppOptions {
  /// False keeps charts off even where they could be drawn (the notice shows instead).
  bool allow_plotting = true;
  /// The folder that holds "assets/korvex_icon.png"; by default the executable's folder.
  std::optional<std::filesystem::path> program_dir;
  /// False stops construction once the window is built: the form keeps the values it was
  /// built with and no part is started (tests of the bare window).
  bool start = true;
  /// The action log file.
  std::filesystem::path log_file = LOG_FILE;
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
  /// Collects, saves through the store, keeps the record and logs one line. A failing
  /// save throws and changes nothing.
  void _save_settings();
  /// The record `_collect_ui_settings` would give now, from any thread, without touching
  /// Tcl: a copy of the one the UI thread keeps current. Throws korvex::Error when the
  /// form could not be collected.
  [[nodiscard]] Json _get_runtime_settings();

  // --- user actions -----------------------------------------------------------------
  void _start_trading();
  void _stop_trading();
  void _test_email();

  // --- wiring -----------------------------------------------------------------------
  /// The one log callback: queues the line for the window and appends it, time-stamped,
  /// to the log file. Any thread; never fails.
  void _log(const std::string& msg);
  /// Puts a signal object on `_sig_q`; anything else is dropped. Any thread, never fails.
  void _on_signal_from_site(const Json& payload) noexcept;
  /// Whether the signal feed reports the site connected; false without a feed.
  [[nodiscard]] bool _site_connected();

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
  std::atomic<bool> _chart_fetching{false};
  double _chart_next_at = 0.0;
  std::optional<std::string> _chart_symbol;
  SyncQueue<ChartResult> _chart_data_q;

 private:
  std::string _name(const std::string& parent, const char* stem);
  void _build_header_and_forms();
  void _build_log_and_panels();
  void _make_form_variables_watched();
  void _refresh_runtime_settings() noexcept;

  std::uint64_t _name_counter = 0;
  std::mutex _runtime_mutex;
  Json _runtime_settings;     // guarded by _runtime_mutex
  std::string _runtime_error = "the settings form is not built yet";  // guarded; empty when the copy is good
};

/// The folder of the running executable (from its resolved path).
[[nodiscard]] std::filesystem::path program_folder();

}  // namespace korvex
