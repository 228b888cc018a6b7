// The periodic refresh: every 120 ms the new log lines, the site badge, the decision
// and position panel and the one-day chart.
#include "app/refresh.hpp"

#include "app/main_window.hpp"
#include "app/settings_form.hpp"
#include "app/theme.hpp"
#include "platform/error.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "platform/unicode_text.hpp"

#include <chrono>
#include <thread>

namespace korvex {
namespace panel {

namespace {
std::string text_or(const Json& state, const char* key, const char* fallback) {
  const auto it = state.find(key);
  if (it == state.end() || !py_truthy(*it)) return fallback;
  return py_str(*it);
}

bool flag(const Json& state, const char* key) {
  const auto it = state.find(key);
  return it != state.end() && py_truthy(*it);
}
}  // namespace

Reading read(const Json& state) {
  if (!state.is_object()) throw Error("the engine's state record is not a mapping");
  Reading r;
  r.decision = text_or(state, "decision", "-");
  r.position = text_or(state, "position", "unknown");
  r.have_sl = flag(state, "have_sl");
  r.have_tp = flag(state, "have_tp");
  r.action = text_or(state, "last_action", "-");
  const auto it = state.find("est_equity_quote");
  r.equity = it == state.end() ? Json(0.0) : *it;
  return r;
}

Look decision_look(const std::string& decision) {
  const std::string d = upper_unicode(decision);
  if (d == "BUY") return {"BUY", THEME_SUCCESS};
  if (d == "SELL") return {"SELL", THEME_DANGER};
  if (d == "HOLD") return {"HOLD", THEME_WARNING};
  return {d, THEME_MUTED};
}

Look position_look(const std::string& position) {
  const std::string p = upper_unicode(position);
  if (p == "LONG") return {"LONG", THEME_SUCCESS};
  if (p == "SHORT") return {"SHORT", THEME_DANGER};
  if (p == "FLAT") return {"CHIUSA", THEME_MUTED};
  return {p, THEME_MUTED};
}

Look sltp_look(bool have_sl, bool have_tp) {
  std::string text = std::string("SL:") + (have_sl ? "ON" : "OFF") + "  TP:" + (have_tp ? "ON" : "OFF");
  return {std::move(text), (have_sl || have_tp) ? THEME_TEXT : THEME_MUTED};
}

Look action_look(const std::string& action) { return {action, THEME_TEXT}; }

std::optional<std::string> equity_text(const Json& equity) {
  const std::optional<double> value =
      equity.is_boolean() ? std::optional<double>(equity.get<bool>() ? 1.0 : 0.0) : decimal_of(equity);
  if (!value) return std::nullopt;
  return fixed_text(*value, 2);
}

}  // namespace panel

namespace {
constexpr auto kRefreshInterval = std::chrono::milliseconds(120);
constexpr double kChartEvery = 30.0;  // seconds from the start of one fetch to the next
// What one pass moves from the log queue at most: so many lines, or what fits in so
// much time; the rest waits for the next pass, so that a flood of lines never holds
// the window.
constexpr std::size_t kLogLinesPerPass = 200;
constexpr auto kLogTimePerPass = std::chrono::milliseconds(40);
}  // namespace

void App::_ui_tick() {
  // The chain of passes ends with the window.
  if (!_tk->main_window_exists()) return;
  // Every step is guarded on its own, the log drain included, so that one failure
  // never stops the chain of passes.
  try {
    _drain_log();
  } catch (...) {
  }
  try {
    _refresh_site_badge();
  } catch (...) {
  }
  try {
    _refresh_panel();
  } catch (...) {
  }
  try {
    _refresh_chart();
  } catch (...) {
  }
  // Exactly one pass is pending: a pass run out of turn replaces the one that waited.
  if (_ui_tick_timer) _tk->cancel_after(*_ui_tick_timer);
  _ui_tick_timer = _tk->after(kRefreshInterval, [this] {
    _ui_tick_timer.reset();
    _ui_tick();
  });
}

void App::_drain_log() {
  const WallTime started = _clock->now();
  bool appended = false;
  for (std::size_t n = 0; n < kLogLinesPerPass; ++n) {
    auto msg = _log_q.get_nowait();
    if (!msg) break;
    _tk->call({txt_log, "insert", "end", *msg + "\n"});
    appended = true;
    if (_clock->now() - started >= kLogTimePerPass) break;
  }
  // Tk lays the text out again for `see`: once per pass, for the last line.
  if (appended) _tk->call({txt_log, "see", "end"});
}

// Tk re-measures and redraws a widget at every configure, with a round trip to the X
// server, so a pass writes a look only when it differs from the one it last wrote.
void App::_show(const std::string& widget, const panel::Look& look, const std::function<void()>& write) {
  const auto it = _shown.find(widget);
  if (it != _shown.end() && it->second == look) return;
  // A write that fails part way leaves the widget unknown: the next pass writes it again.
  _shown.erase(widget);
  write();
  _shown.emplace(widget, look);
}

void App::_refresh_site_badge() {
  _poll_connected = _poller ? _poller->is_connected() : false;
  const panel::Look look =
      _poll_connected ? panel::Look{"SERVER: ONLINE", THEME_SUCCESS} : panel::Look{"SERVER: OFFLINE", THEME_WARNING};
  _show(badge_site.frame, look, [&] { _set_badge(badge_site, look.text, look.fg); });
}

void App::_refresh_panel() {
  if (!_engine) return;
  const panel::Reading r = panel::read(_engine->get_ui_state());
  const auto set = [this](const std::string& label, const panel::Look& look) {
    _show(label, look, [&] { _tk->call({label, "configure", "-text", look.text, "-fg", look.fg}); });
  };
  set(lbl_decision, panel::decision_look(r.decision));
  try {
    set(lbl_action, panel::action_look(r.action));
  } catch (...) {
  }
  set(lbl_position, panel::position_look(r.position));
  set(lbl_sltp, panel::sltp_look(r.have_sl, r.have_tp));
  try {
    const auto equity = panel::equity_text(r.equity);
    if (!equity) throw Error("the equity is no number");
    set(lbl_equity, {*equity, THEME_TEXT});
  } catch (...) {
    set(lbl_equity, {"-", THEME_MUTED});
  }
}

void App::_refresh_chart() {
  const double now = _clock->epoch_seconds();
  const std::string pair = form::collect_pair(_tk->get_var(symbol_var));
  if (!_plotting) return;

  if (!_chart_fetching.load()) {
    if (_chart_symbol != pair) {
      _chart_symbol = pair;
      _chart_next_at = 0.0;
    }
    if (now >= _chart_next_at) {
      _chart_fetching.store(true);
      _chart_next_at = now + kChartEvery;
      try {
        std::thread(&App::_fetch_chart, _chart_shared, _chart_exchange, pair).detach();
      } catch (...) {
        // No worker, so nobody else would ever clear the flag.
        _chart_fetching.store(false);
        throw;
      }
    }
  }

  while (auto result = _chart_data_q.get_nowait()) {
    if (_chart_ax == nullptr) continue;
    _draw_chart_result(*result, pair);
  }
}

void App::_draw_chart_result(const ChartResult& result, const std::string& form_pair) {
  chart::Axes& ax = *_chart_ax;
  if (result.open_times && result.closes && !result.open_times->empty() && !result.closes->empty()) {
    ax.clear();
    std::vector<chart::LocalTime> x;
    x.reserve(result.open_times->size());
    for (const std::int64_t ms : *result.open_times) x.push_back(chart::local_from_epoch_ms(ms));
    ax.plot_dates(std::move(x), *result.closes);
    ax.set_title(result.symbol);
    ax.grid(true);
    try {
      _chart_fig->autofmt_xdate();
    } catch (...) {
    }
    try {
      _chart_canvas->draw();
    } catch (...) {
    }
    return;
  }

  // The "NO DATA" view, guarded per result: a failure ends this result's drawing only.
  try {
    ax.clear();
    try {
      ax.set_facecolor(THEME_CARD_2);
    } catch (...) {
    }
    try {
      ax.set_title(form_pair, std::string(THEME_TEXT));
    } catch (...) {
      ax.set_title(form_pair);
    }
    try {
      ax.text(0.5, 0.5, "NO DATA", std::string(THEME_MUTED));
    } catch (...) {
      ax.text(0.5, 0.5, "NO DATA");
    }
    ax.grid(false);
    _chart_canvas->draw();
  } catch (...) {
  }
}

void App::_fetch_chart(std::shared_ptr<ChartShared> shared, ExchangeEndpoint exchange, std::string _symbol) {
  run_chart_worker(*shared, exchange, _symbol);
}

}  // namespace korvex
