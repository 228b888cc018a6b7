#pragma once
// How a Settings record moves between the settings form and the rest of the program:
// the fields of the record, how a stored value is shown in a field, and how a field's
// text is read back (the rules of `App::_collect_ui_settings`).

#include "platform/json.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace korvex::form {

enum class FieldKind { Text, Number, Flag };

struct Field {
  const char* key;  ///< the Settings key
  const char* var;  ///< the form variable
  FieldKind kind;   ///< Number: held as text in the form, a number in the record
};

/// The 17 fields, in the key order of the Settings record.
inline constexpr std::array<Field, 17> FIELDS{{
    {"api_key", "api_key_var", FieldKind::Text},
    {"api_secret", "api_secret_var", FieldKind::Text},
    {"symbol", "symbol_var", FieldKind::Text},
    {"sl_pct", "sl_pct_var", FieldKind::Number},
    {"tp_pct", "tp_pct_var", FieldKind::Number},
    {"leverage", "leverage_var", FieldKind::Number},
    {"margin_mode", "margin_mode_var", FieldKind::Text},
    {"auto_borrow", "auto_borrow_var", FieldKind::Flag},
    {"auto_repay", "auto_repay_var", FieldKind::Flag},
    {"email_enabled", "email_enabled_var", FieldKind::Flag},
    {"email_provider", "email_provider_var", FieldKind::Text},
    {"smtp_host", "smtp_host_var", FieldKind::Text},
    {"smtp_port", "smtp_port_var", FieldKind::Number},
    {"smtp_secure", "smtp_secure_var", FieldKind::Flag},
    {"smtp_user", "smtp_user_var", FieldKind::Text},
    {"smtp_pass", "smtp_pass_var", FieldKind::Text},
    {"mail_to", "mail_to_var", FieldKind::Text},
}};

/// The pair used when the form's pair is empty.
inline constexpr const char* DEFAULT_SYMBOL = "BTCUSDC";

/// What a field shows when the loaded record lacks its key: a text, or for flags "1"/"0".
[[nodiscard]] std::string missing_default(std::string_view key);

/// The text a field shows for a stored value: a text unchanged, an integer in decimal, a
/// floating-point number in its shortest form ("0.8", "9.0", "1e-05"), a flag as
/// "true"/"false", null as an empty text, a list or object as its JSON text.
[[nodiscard]] std::string text_form(const Json& value);

/// Percentage rule: trimmed; empty reads as 0; a decimal number (sign, digits with an
/// optional point, exponent, or inf/infinity/nan); anything else gives 0.0.
[[nodiscard]] double collect_percentage(std::string_view text);

/// Port rule: trimmed; empty reads as 0; an optional sign and decimal digits; anything
/// else (and a number beyond 64 bits) gives 0. No range check.
[[nodiscard]] std::int64_t collect_port(std::string_view text);

/// The pair: trimmed and upper-cased; empty gives DEFAULT_SYMBOL.
[[nodiscard]] std::string collect_pair(std::string_view text);

}  // namespace korvex::form
