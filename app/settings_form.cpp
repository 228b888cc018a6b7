/*
 * Moves a Settings record between the form's Tk variables and JSON. `_load_into_ui` writes each
 * variable in FIELDS from a record, falling back to `missing_default` where a key is missing.
 * `_collect_ui_settings` reads the variables back with the `form::` parsing rules.
 * `_make_form_variables_watched` makes every write to a form variable rebuild the snapshot that
 * `_get_runtime_settings` hands out, and `_save_settings` passes a fresh collection to the store.
 * The snapshot and its last error are shared under `_runtime_mutex`.
 */
#include "app/settings_form.hpp"

#include "app/busy_wait.hpp"
#include "app/main_window.hpp"
#include "platform/error.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "platform/unicode_text.hpp"

#include <charconv>
#include <vector>

namespace korvex {
namespace form {

// Defaults are texts even for numbers and flags, because fields hold text. For flags,
// `_load_into_ui` compares the default with "1", so only the keys listed as "1" start checked.
std::string missing_default(std::string_view key) {
  if (key == "symbol") return DEFAULT_SYMBOL;
  if (key == "sl_pct") return "0.8";
  if (key == "tp_pct") return "0";
  if (key == "leverage") return "9";
  if (key == "margin_mode") return "isolated";
  if (key == "email_provider") return "gmail";
  if (key == "auto_borrow" || key == "auto_repay" || key == "smtp_secure") return "1";
  if (key == "email_enabled") return "0";
  return "";
}

std::string text_form(const Json& value) {
  // Texts and numbers read as everywhere else; flags, nothing and containers as the
  // form shows them.
  switch (value.type()) {
    case Json::value_t::boolean:
      return value.get<bool>() ? "true" : "false";
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::array:
    case Json::value_t::object:
    case Json::value_t::binary:
      return value.dump(-1, ' ', false, Json::error_handler_t::replace);
    default:
      return py_str(value);
  }
}

// Anything `parse_decimal` rejects, such as "12%" or "abc", reads as 0.0. A blank text becomes "0"
// first and also gives 0.0.
double collect_percentage(std::string_view text) {
  std::string t = strip_unicode(text);
  if (t.empty()) t = "0";
  return parse_decimal(t).value_or(0.0);
}

std::int64_t collect_port(std::string_view text) {
  std::string t = strip_unicode(text);
  if (t.empty()) t = "0";
  std::string_view digits = t;
  bool negative = false;
  // A lone "+" or "-" leaves no digits and reads as 0 just below.
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
  }
  // Read the magnitude as unsigned so that the most negative 64-bit value still fits.
  std::uint64_t magnitude = 0;
  const auto res = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (res.ec != std::errc() || res.ptr != digits.data() + digits.size()) return 0;
  // Example: "-9223372036854775808" has magnitude kMax + 1 and becomes INT64_MIN.
  // "9223372036854775808" exceeds kMax and gives 0. A value past 64 bits makes `from_chars` report
  // result_out_of_range, which also gives 0.
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (!negative) return magnitude <= kMax ? static_cast<std::int64_t>(magnitude) : 0;
  if (magnitude <= kMax) return -static_cast<std::int64_t>(magnitude);
  return magnitude == kMax + 1 ? INT64_MIN : 0;
}

std::string collect_pair(std::string_view text) {
  std::string pair = upper_unicode(strip_unicode(text));
  return pair.empty() ? std::string(DEFAULT_SYMBOL) : pair;
}

}  // namespace form

void App::_load_into_ui(const Json& s) {
  // A record that is not an object is read as empty, so every field takes its missing default.
  static const Json kEmpty = Json::object();
  const Json& record = s.is_object() ? s : kEmpty;
  for (const auto& field : form::FIELDS) {
    const auto it = record.find(field.key);
    const bool present = it != record.end();
    if (field.kind == form::FieldKind::Flag) {
      // A flag takes the truth of the stored value, so 0, "" and null all uncheck it.
      _tk->set_bool(field.var, present ? py_truthy(*it) : form::missing_default(field.key) == "1");
    } else {
      _tk->set_var(field.var, present ? form::text_form(*it) : form::missing_default(field.key));
    }
  }
  // Rebuilds the shared snapshot once, after every field has been written, so the snapshot
  // reflects the whole loaded record.
  _refresh_runtime_settings();
}

Json App::_collect_ui_settings() {
  Tk& tk = *_tk;
  Json s = Json::object();
  for (const auto& field : form::FIELDS) {
    const std::string_view key = field.key;
    if (field.kind == form::FieldKind::Flag) {
      s[field.key] = tk.get_bool(field.var);
    } else if (key == "smtp_port") {
      std::int64_t port = 0;
      try {
        port = form::collect_port(tk.get_var(field.var));
      } catch (const std::exception&) {
        port = 0;
      }
      s[field.key] = port;
    } else if (field.kind == form::FieldKind::Number) {
      double pct = 0.0;
      try {
        pct = form::collect_percentage(tk.get_var(field.var));
      } catch (const std::exception&) {
        pct = 0.0;
      }
      s[field.key] = pct;
    } else if (key == "symbol") {
      s[field.key] = form::collect_pair(tk.get_var(field.var));
    } else if (key == "margin_mode") {
      const std::string mode = tk.get_var(field.var);
      // An empty mode is stored as "isolated" and an empty provider as "custom". A missing
      // provider key, by contrast, loads into the form as "gmail".
      s[field.key] = mode.empty() ? std::string("isolated") : mode;
    } else if (key == "email_provider") {
      const std::string provider = tk.get_var(field.var);
      s[field.key] = provider.empty() ? std::string("custom") : provider;
    } else {
      s[field.key] = strip_unicode(tk.get_var(field.var));
    }
  }
  return s;
}

void App::_save_settings() {
  Json record = _collect_ui_settings();
  if (!_store) throw Error("no settings store to save to");
  // The credential store may wait for a person to answer an unlock prompt: the window
  // stays painted, busy, meanwhile.
  std::vector<SecretNotSaved> not_saved;
  const LogCallback log = [this](const std::string& line) { _log(line); };
  run_while_busy(*_tk, [&] { not_saved = _store->save(record, log); });
  // `_settings` takes the record only after save returns. If save throws, `_settings` and the log
  // stay unchanged.
  _settings = std::move(record);
  _log("\xE2\x9C\x85 Settings saved (local).");
  for (const auto& secret : not_saved) {
    _log("\xE2\x9A\xA0\xEF\xB8\x8F Keyring: " + secret.key + " not saved \xE2\x80\x94 " + secret.reason);
  }
}

Json App::_get_runtime_settings() {
  std::lock_guard lock(_runtime_mutex);
  // While the last collection has failed, readers get an Error instead of the older record. The
  // next successful collection clears the error.
  if (!_runtime_error.empty()) throw Error("settings form: " + _runtime_error);
  return _runtime_settings;
}

void App::_make_form_variables_watched() {
  for (const auto& field : form::FIELDS) {
    _tk->trace_writes(field.var, [this] { _refresh_runtime_settings(); });
  }
  _refresh_runtime_settings();
}

// Runs from every variable trace and from `_load_into_ui`. A failure is stored in `_runtime_error`
// instead of escaping, and the previous snapshot is kept.
void App::_refresh_runtime_settings() noexcept {
  try {
    Json record = _collect_ui_settings();
    std::lock_guard lock(_runtime_mutex);
    _runtime_settings = std::move(record);
    _runtime_error.clear();
  } catch (const std::exception& e) {
    std::lock_guard lock(_runtime_mutex);
    _runtime_error = e.what();
  } catch (...) {
    std::lock_guard lock(_runtime_mutex);
    _runtime_error = "unknown failure";
  }
}

}  // namespace korvex
