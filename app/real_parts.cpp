#include "app/real_parts.hpp"

#include "app/constants.hpp"
#include "platform/file_lock.hpp"
#include "settings_store/settings_store.hpp"
#include "signal_poller/poller.hpp"

#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace korvex {
namespace {

/// The lock of a settings folder, held by the one program that uses it. Throws
/// AlreadyRunning when another program holds it.
FileLock hold_settings_folder(const std::filesystem::path& folder) {
  std::optional<FileLock> lock = FileLock::try_lock(folder / SETTINGS_LOCK_FILE);
  if (!lock) {
    throw AlreadyRunning(std::string(APP_NAME) + " is already running: another copy holds the settings folder " +
                         folder.string());
  }
  return std::move(*lock);
}

/// The settings store in the home folder, which holds the settings folder for as long
/// as it lives: a second copy of the program on the same folder would trade the same
/// account beside this one. The lock is taken before the settings file is read.
class StoreOnDisk final : public SettingsStorePort {
 public:
  explicit StoreOnDisk(const KeyringOptions& keyring)
      : _store("korvex_helmsman", std::nullopt, Keyring(keyring)), _lock(hold_settings_folder(_store.base())) {}
  Json load(const LogCallback& log) override { return _store.load(log); }
  std::vector<SecretNotSaved> save(const Json& settings, const LogCallback& log) override {
    return _store.save(settings, log);
  }

 private:
  SettingsStore _store;
  FileLock _lock;
};

class SiteFeed final : public SignalFeedPort {
 public:
  SiteFeed(const ProgramConfig& config, FeedHooks hooks)
      : _poller(config.site_base_url, std::move(hooks.on_log),
                [on_signal = std::move(hooks.on_signal)](Json payload) { on_signal(payload); }, 1.2, 5.0,
                SignalSiteAccess{&system_clock(), config.site_ca_file}) {}
  void start() override { _poller.start(); }
  void stop() override { _poller.stop(); }
  bool is_connected() override { return _poller.is_connected(); }

 private:
  SignalPoller _poller;
};

/// A sender from the settings' presets that reaches its server as `smtp` says.
EmailSender sender_for(const Json& settings, const SmtpOptions& smtp) {
  const EmailSender preset = EmailSender::from_settings(settings);
  return EmailSender(preset.host, preset.port, preset.secure, preset.user, preset.password, preset.mail_to, smtp);
}

TraderEngineDeps deps_for(const ProgramConfig& config) {
  TraderEngineDeps deps;
  deps.endpoint = config.exchange;
  deps.email_sender = [smtp = config.smtp](const Settings& settings) { return sender_for(settings, smtp); };
  return deps;
}

class Engine final : public TradingEnginePort {
 public:
  Engine(const ProgramConfig& config, EngineHooks hooks)
      : _engine(std::move(hooks.settings_getter), std::move(hooks.log_cb), *hooks.signal_queue,
                std::move(hooks.site_connected_getter), deps_for(config)) {}
  void start() override { _engine.start(); }
  void stop() override { _engine.stop(); }
  void enable_trading(bool enabled) override { _engine.enable_trading(enabled); }
  Json get_ui_state() override { return ui_state_json(_engine.get_ui_state()); }

 private:
  TraderEngine _engine;  // its destructor waits for the pass in progress
};

}  // namespace

AppParts real_parts(const ProgramConfig& config) {
  AppParts parts;
  parts.make_store = [keyring = config.keyring] { return std::make_unique<StoreOnDisk>(keyring); };
  parts.make_feed = [config](FeedHooks hooks) { return std::make_unique<SiteFeed>(config, std::move(hooks)); };
  parts.make_engine = [config](EngineHooks hooks) { return std::make_unique<Engine>(config, std::move(hooks)); };
  return parts;
}

AppOptions program_options(const ProgramConfig& config) {
  AppOptions options;
  options.chart_exchange = config.exchange;
  options.smtp = config.smtp;
  return options;
}

Json ui_state_json(const UiState& s) {
  Json j = Json::object();
  j["decision"] = s.decision;
  j["position"] = s.position;
  j["last_action"] = s.last_action;
  j["symbol"] = s.symbol ? Json(*s.symbol) : Json(nullptr);
  j["borrowed_base"] = s.borrowed_base;
  j["borrowed_quote"] = s.borrowed_quote;
  j["free_base"] = s.free_base;
  j["free_quote"] = s.free_quote;
  j["have_sl"] = s.have_sl;
  j["have_tp"] = s.have_tp;
  j["updated"] = s.updated;
  j["price"] = s.price;
  j["est_equity_quote"] = s.est_equity_quote;
  return j;
}

}  // namespace korvex
