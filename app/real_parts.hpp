#pragma once
// The window's parts as the program runs them: the settings store in the home folder,
// the signal feed on the signal site and the trading engine on the exchange, each
// behind the small interface the window uses.

#include "app/main_window.hpp"
#include "app/ports.hpp"
#include "binance_margin/client.hpp"
#include "emailer/emailer.hpp"
#include "platform/json.hpp"
#include "platform/keyring.hpp"
#include "signal_poller/poller.hpp"
#include "trader_engine/engine.hpp"

#include <string>

namespace korvex {

/// Where the program talks to. The program itself always uses the defaults, which are
/// fixed when it is built; only a test build of the program changes them.
struct ProgramConfig {
  /// The signal site's origin.
  std::string site_base_url = SITE_BASE_URL;
  /// Trusted CA bundle for the signal site; empty: the system's.
  std::string site_ca_file;
  /// The exchange, for the engine's clients and the chart's candles.
  ExchangeEndpoint exchange;
  /// How the test e-mail and the engine's trade notices reach their server.
  SmtpOptions smtp;
  /// How long the settings store waits on the credential store.
  KeyringOptions keyring;
};

/// The lock file in the settings folder that the running program holds.
inline constexpr const char* SETTINGS_LOCK_FILE = "instance.lock";

/// The settings store ("korvex_helmsman" in the home folder), the signal feed (polling
/// every 1.2 s, connected for 5.0 s after a good answer) and the trading engine. The
/// store holds the settings folder for this program alone: making it throws
/// AlreadyRunning when another copy holds the folder, before the settings file is
/// touched.
[[nodiscard]] AppParts real_parts(const ProgramConfig& config);

/// The window's options for the program: the chart reads the same exchange.
[[nodiscard]] AppOptions program_options(const ProgramConfig& config);

/// The engine's state record as the window reads it: every field, in order, the
/// pair null while there is none.
[[nodiscard]] Json ui_state_json(const UiState& state);

}  // namespace korvex
