#pragma once
// How the refresh shows the engine's state record in the decision and position panel:
// which text and colour each label gets.

#include "platform/json.hpp"

#include <optional>
#include <string>

namespace korvex::panel {

/// Text and text colour of one label.
struct Look {
  std::string text;
  std::string fg;

  friend bool operator==(const Look&, const Look&) = default;
};

/// The fields the panel reads from a copy of the engine's state record, with their
/// fallbacks applied: a missing, null, empty or otherwise false decision is "-", such a
/// position "unknown" and such an action "-"; the flags count by their truth; a missing
/// equity is 0.0 and a present one is kept as it is (null included).
struct Reading {
  std::string decision;
  std::string position;
  bool have_sl = false;
  bool have_tp = false;
  std::string action;
  Json equity;
};

/// Throws korvex::Error when `state` is not an object.
[[nodiscard]] Reading read(const Json& state);

/// "BUY" green, "SELL" red, "HOLD" amber, anything else in capitals and muted.
[[nodiscard]] Look decision_look(const std::string& decision);
/// "LONG" green, "SHORT" red, "FLAT" as "CHIUSA" muted, anything else in capitals, muted.
[[nodiscard]] Look position_look(const std::string& position);
/// "SL:ON  TP:OFF" and the like; plain text colour when either flag is on, else muted.
[[nodiscard]] Look sltp_look(bool have_sl, bool have_tp);
/// The action unchanged in the plain text colour.
[[nodiscard]] Look action_look(const std::string& action);
/// The equity with exactly two decimals ("12.50", "-0.00"), or nothing when the value
/// is no number (null, a text without a number, a list).
[[nodiscard]] std::optional<std::string> equity_text(const Json& equity);

}  // namespace korvex::panel
