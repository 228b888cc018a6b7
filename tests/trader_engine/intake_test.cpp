/*
 * Tests the signal intake: the helpers that read a signal, a stamp and the stamp's time from one
 * JSON item, and the engine step that takes one queued item and drops, records, logs or trades it.
 * The field tests run tables of items through signal_of, stamp_of and stamp_time, with a fixed
 * "now" for stamps that cannot be read. The IntakeTest fixture arms the engine with arm(), which
 * the armed cases call before any take(), and each take() queues one item and runs one
 * Access::tick_signals step. Each check reads the log lines, the UI state, the recorded trades and
 * the counters of site and settings reads.
 */
#include "trader_engine/intake.hpp"

#include "engine_fixture.hpp"
#include "platform/iso_time.hpp"
#include "support/repro.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace korvex::testing {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Trade = RecordingEngine::Trade;

// ---------------------------------------------------------------- fields of one item

TEST(SignalOf, ReadsTheSignalMemberElseTheFirstMemberNamedSoInAnyCase) {
  // An exact "signal" member wins unless it is null; otherwise the first member in document order
  // whose name matches in any case decides, and a null there gives "hold". A non-string value is
  // turned into its text ("1", "true"), then trimmed and lower-cased. An empty string stays empty
  // rather than becoming "hold", and a longer name such as "signals" never matches.
  const std::pair<const char*, const char*> cases[] = {
      {R"({})", "hold"},
      {R"({"signal": null})", "hold"},
      {R"({"signal": "BUY"})", "buy"},
      {R"({"signal": "  Buy \t"})", "buy"},
      {R"({"Signal": "sell"})", "sell"},
      {R"({"SIGNAL": "Hold"})", "hold"},
      {R"({"signal": ""})", ""},
      {R"({"signal": null, "SIGNAL": "buy"})", "hold"},  // the scan stops at the null "signal"
      {R"({"SIGNAL": "buy", "signal": null})", "buy"},
      {R"({"sIgNaL": null})", "hold"},
      {R"({"signal": 1})", "1"},
      {R"({"signal": true})", "true"},
      {R"({"signals": "buy"})", "hold"},
      {"{\"signal\": \"\u00a0BUY\u3000\"}", "buy"},  // every kind of white space is trimmed
      {"{\"signal\": \"\u00c9TAT\"}", "\u00e9tat"},  // letters of every script lower-cased
  };
  for (const auto& [item, expected] : cases) {
    SCOPED_TRACE(item);
    // The item is parsed here, so each row is just a JSON literal and its expected signal text.
    EXPECT_EQ(signal_of(Json::parse(item)), expected);
  }
}

TEST(StampOf, TakesTheFirstNonEmptyExactKeyElseTheFirstKeyNamedSoInAnyCase) {
  // Among the exact keys, "at" wins over "ts", "ts" over "timestamp", and "timestamp_utc" over
  // "timestamp". The values 0 and "" are passed over. If no exact key gives a usable value, a
  // case-insensitive scan returns the first matching member's value as it is, even when that value
  // is "", null or false. With no matching member at all, the result is the empty string.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"at": 0, "ts": 1700000000})", "1700000000"},  // empty values are skipped among exact keys
      {R"({"at": "", "TS": 1700000000})", R"("")"},       // the scan stops at "at"
      {R"({"AT": "2024-05-01T10:00:00Z"})", R"("2024-05-01T10:00:00Z")"},
      {R"({"timestamp": 5, "ts": 6})", "6"},
      {R"({"ts": 6, "at": 7})", "7"},
      {R"({"timestamp_utc": 8, "timestamp": 9})", "8"},
      {R"({"Timestamp_UTC": false})", "false"},
      {R"({"at": null})", "null"},
      {R"({"x": 1})", R"("")"},
      {R"({})", R"("")"},
  };
  for (const auto& [item, expected] : cases) {
    SCOPED_TRACE(item);
    // The expected values are parsed as JSON too, so a number and a string with the same digits
    // count as different results.
    EXPECT_EQ(stamp_of(Json::parse(item)), Json::parse(expected));
  }
}

TEST(StampTime, ReadsEpochSecondsMillisecondsAndIsoTexts) {
  // Every unreadable stamp comes back as this instant with a zero offset, so a row that expects
  // `now` marks a stamp that was rejected.
  const WallTime now = utc_time(2026, 3, 2, 12, 0, 0, 5);
  // This is the instant of epoch second 1700000000, the value most rows use.
  const WallTime t0 = utc_time(2023, 11, 14, 22, 13, 20);
  struct Case {
    Json at_s;
    WallTime instant;
    // The UTC offset written in an ISO text; the instant is always the UTC time. For example,
    // "2024-05-01T12:00:00+02:00" gives 10:00Z with an offset of 2h.
    std::chrono::microseconds offset;
  };
  // A number above 1e12 is read as milliseconds: 1700000000123 gives t0 + 123ms. A text is read
  // only in these forms: plain unsigned digits, "Z" in upper case, exactly 3 or 6 fraction digits,
  // or an offset with a colon. Everything else falls back to `now`, including "1700000000.5",
  // "-1700000000", ".1", "+0200", arrays, null and a digit string too long for any time. Numbers
  // may be fractional or negative, and true reads as one second. A date alone gives midnight UTC.
  const Case cases[] = {
      {1700000000, t0, 0us},
      {1700000000000, t0, 0us},
      {"1700000000", t0, 0us},
      {"1700000000000", t0, 0us},
      {" 1700000000 ", t0, 0us},
      {"\u00a01700000000\u2003", t0, 0us},
      {"\u00a02024-05-01T10:00:00Z\u3000", utc_time(2024, 5, 1, 10), 0us},
      {1700000000.0, t0, 0us},
      {1700000000123, t0 + 123ms, 0us},
      {"1700000000123", t0 + 123ms, 0us},
      {1000000000000, now, 0us},  // seconds, beyond the year 9999
      {1000000000001, utc_time(2001, 9, 9, 1, 46, 40, 1000), 0us},
      {true, utc_time(1970, 1, 1, 0, 0, 1), 0us},
      {-1, utc_time(1969, 12, 31, 23, 59, 59), 0us},
      {"2024-05-01T10:00:00Z", utc_time(2024, 5, 1, 10), 0us},
      {"2024-05-01 10:00:00", utc_time(2024, 5, 1, 10), 0us},
      {"2024-05-01T12:00:00+02:00", utc_time(2024, 5, 1, 10), 2h},
      {"2024-05-01T10:00:00.123Z", utc_time(2024, 5, 1, 10, 0, 0, 123000), 0us},
      {"2024-05-01", utc_time(2024, 5, 1), 0us},
      {"2024-05-01T10:00:00z", now, 0us},
      {"2024-05-01T10:00:00.1Z", now, 0us},
      {"2024-05-01T10:00:00.12Z", now, 0us},
      {"2024-05-01T12:00:00+0200", now, 0us},
      {"1700000000.5", now, 0us},
      {"-1700000000", now, 0us},
      {"", now, 0us},
      {nullptr, now, 0us},
      {Json::array({1700000000}), now, 0us},
      {"99999999999999999999999999", now, 0us},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.at_s.dump());
    const ZonedTime t = stamp_time(c.at_s, now);
    EXPECT_EQ(t.instant, c.instant);
    EXPECT_EQ(t.offset, c.offset);
  }
}

TEST(StampTime, LongRunsOfZAreReadInOnePass) {
  const WallTime now = utc_time(2026, 3, 2, 12, 0, 0, 5);
  // Each "Z" becomes "+00:00"; done in place one at a time, a few megabytes of them
  // would hold the engine thread for minutes.
  const Json item = Json::parse(repro_input("stamp_many_z.json"));
  // The three stamps are: the stamp the repro file's item holds, two million bare Z's, and a valid
  // time followed by two million Z's. All three must fall back to `now`.
  const Json cases[] = {
      stamp_of(item),
      std::string(2'000'000, 'Z'),
      "2024-05-01T10:00:00" + std::string(2'000'000, 'Z'),
  };
  for (const Json& at_s : cases) {
    const ZonedTime t = stamp_time(at_s, now);
    EXPECT_EQ(t.instant, now);
    EXPECT_EQ(t.offset, 0us);
  }
}

// ---------------------------------------------------------------- intake in the engine

class IntakeTest : public EngineTest {
 protected:
  /// Armed at the fixture's start time, connected, the clock one second later.
  void arm() {
    // Arming logs lines and may read the site and settings. The counters and log are reset
    // afterwards, so each test sees only what its own intake steps cause.
    engine().enable_trading(true);
    // The arming instant is taken before the clock moves, so a stamp equal to the clock time at
    // arming is still at or before it and gets dropped.
    armed = clock.now();
    // A stamp that cannot be read counts as the current time, one second after arming, so it
    // passes the pre-ARM check.
    clock.advance(1s);
    clear_log();
    settings_calls = 0;
    site_calls = 0;
  }
  /// Puts `item` on the queue and runs one intake step.
  void take(const Json& item) {
    queue.put(item);
    // One step takes at most one item off the queue, so each take() tests exactly the item it put.
    Access::tick_signals(engine());
  }
  void take_text(const char* json) { take(Json::parse(json)); }

  WallTime armed;
};

// Items that are not JSON objects are still taken off the queue, but they leave no log line, make
// no site read and do not set last_signal_at.
TEST_F(IntakeTest, AnEmptyQueueOrAnItemThatIsNoMapChangesNothing) {
  arm();
  Access::tick_signals(engine());
  take(Json::array({"buy"}));
  take(Json("buy"));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_THAT(log(), IsEmpty());
  EXPECT_TRUE(Access::last_signal_at(engine()).is_null());
  EXPECT_EQ(site_calls, 0);
  EXPECT_EQ(engine().get_ui_state(), [] {
    UiState s;
    s.last_action = "ARMED";
    return s;
  }());
}

// The second item stays queued: one intake step handles only the oldest item.
TEST_F(IntakeTest, TakesOneItemPerStep) {
  arm();
  queue.put(Json{{"signal", "hold"}, {"at", 1900000001}});
  queue.put(Json{{"signal", "hold"}, {"at", 1900000002}});
  Access::tick_signals(engine());
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_THAT(log(), ElementsAre("🟡 HOLD BTCUSDC (1900000001) — no action"));
}

// The item is dropped with the STOP line even though the site is marked offline. This shows the
// disarmed check comes before the site is asked.
TEST_F(IntakeTest, DisarmedDropsTheItemWithoutAskingTheSite) {
  engine().enable_trading(false);
  clear_log();
  site_connected = false;
  take_text(R"({"signal": "buy", "at": 1900000000, "pair": "ETHUSDC"})");
  EXPECT_THAT(log(), ElementsAre("⏭️ Ignorato: STATO STOP."));
  EXPECT_EQ(site_calls, 0);
  EXPECT_EQ(queue.size(), 0u);  // consumed, never acted on later
  engine().enable_trading(true);
  clock.advance(1s);
  // After re-arming, a further step finds the queue empty, so the dropped buy never trades.
  Access::tick_signals(engine());
  EXPECT_THAT(engine().trades, IsEmpty());
}

// The site is asked once and reports offline. The item is dropped before its stamp is stored, so
// last_signal_at stays null.
TEST_F(IntakeTest, OfflineDropsTheItem) {
  arm();
  site_connected = false;
  take_text(R"({"signal": "buy", "at": 1900000000})");
  EXPECT_THAT(log(), ElementsAre("⏭️ Ignorato: SITO NON CONNESSO."));
  EXPECT_EQ(site_calls, 1);
  EXPECT_TRUE(Access::last_signal_at(engine()).is_null());
  EXPECT_THAT(engine().trades, IsEmpty());
}

TEST_F(IntakeTest, DropsStampsAtOrBeforeTheArmingTime) {
  arm();  // armed at 2026-03-02T12:03:00Z
  // Each stamp is at or before arming. For example, 14:03:00+02:00 is 12:03:00Z, exactly the
  // arming time, so it is dropped, and the line keeps the stamp's own offset. The line shows the
  // signal in upper case, with HOLD when the signal is missing, and adds microseconds only when
  // they are non-zero. An unknown signal such as "Moon" gets this line too, so the pre-ARM check
  // runs before the signal is judged.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"signal": "buy", "at": 1700000000})",
       "⏭️ Ignorato: pre-ARM (signal=BUY at=2023-11-14T22:13:20+00:00)."},
      {R"({"signal": "buy", "at": "2026-03-02T12:03:00Z"})",
       "⏭️ Ignorato: pre-ARM (signal=BUY at=2026-03-02T12:03:00+00:00)."},
      {R"({"signal": "sell", "ts": "2026-03-02T14:03:00+02:00"})",
       "⏭️ Ignorato: pre-ARM (signal=SELL at=2026-03-02T14:03:00+02:00)."},
      {R"({"at": 1700000000123})", "⏭️ Ignorato: pre-ARM (signal=HOLD at=2023-11-14T22:13:20.123000+00:00)."},
      {R"({"signal": "Moon", "at": 1700000000})", "⏭️ Ignorato: pre-ARM (signal=MOON at=2023-11-14T22:13:20+00:00)."},
  };
  for (const auto& [item, line] : cases) {
    SCOPED_TRACE(item);
    clear_log();
    take_text(item);
    EXPECT_THAT(log(), ElementsAre(line));
  }
  // Pre-ARM drops never store a stamp, so they cannot take part in duplicate detection.
  EXPECT_TRUE(Access::last_signal_at(engine()).is_null());
  EXPECT_THAT(engine().trades, IsEmpty());

  clear_log();
  take_text(R"({"signal": "buy", "at": "2026-03-02T12:03:00.000001Z"})");  // one microsecond later
  EXPECT_THAT(log(), ElementsAre("📥 Signal RX — BUY BTCUSDC (2026-03-02T12:03:00.000001Z)"));
  // With no pair in the item and none changed in the settings, the trade goes to the fixture's
  // BTCUSDC.
  EXPECT_THAT(engine().trades, ElementsAre(Trade{"BTCUSDC", "buy"}));
}

TEST_F(IntakeTest, AnUnreadableStampCountsAsNowAndPasses) {
  arm();
  // 1000000000000 is read as seconds beyond year 9999 and the lower-case "z" is unreadable. Both
  // therefore count as now, which is after arming, and the log quotes the raw stamp.
  take_text(R"({"signal": "hold", "at": 1000000000000})");
  take_text(R"({"signal": "hold", "at": "2026-03-02T11:00:00z"})");
  EXPECT_THAT(log(), ElementsAre("🟡 HOLD BTCUSDC (1000000000000) — no action",
                                 "🟡 HOLD BTCUSDC (2026-03-02T11:00:00z) — no action"));
}

TEST_F(IntakeTest, ANullStampFoundByTheScanShowsAsNone) {
  arm();
  take_text(R"({"signal": "hold", "at": null})");
  // A null stamp is written as "None" in both the log line and the UI state's updated field.
  EXPECT_THAT(log(), ElementsAre("🟡 HOLD BTCUSDC (None) — no action"));
  EXPECT_EQ(engine().get_ui_state().updated, "None");
}

TEST_F(IntakeTest, HoldRecordsTheDecision) {
  arm();
  // The pair comes from the item and is upper-cased, so the settings are never read.
  take_text(R"({"signal": "HOLD", "pair": "ethusdc", "at": 1900000000})");
  EXPECT_THAT(log(), ElementsAre("🟡 HOLD ETHUSDC (1900000000) — no action"));
  const UiState s = engine().get_ui_state();
  EXPECT_EQ(s.decision, "HOLD");
  EXPECT_EQ(s.last_action, "NO ACTION");
  EXPECT_EQ(s.updated, "1900000000");
  EXPECT_EQ(s.symbol, "ETHUSDC");
  EXPECT_THAT(engine().trades, IsEmpty());
  EXPECT_EQ(settings_calls, 0);
}

TEST_F(IntakeTest, BuyAndSellAreRecordedLoggedAndTraded) {
  arm();
  take_text(R"({"signal": "buy", "pair": "ETHUSDC", "at": 1900000000})");
  UiState s = engine().get_ui_state();
  EXPECT_EQ(s.decision, "BUY");
  // A buy or sell leaves last_action to the trade, so the value set at arming survives here.
  EXPECT_EQ(s.last_action, "ARMED");  // left to the trade
  EXPECT_EQ(s.updated, "1900000000");
  EXPECT_EQ(s.symbol, "ETHUSDC");
  // When "pair" is absent, "symbol" supplies the pair. The fractional stamp 1900000001.5 is quoted
  // exactly as written.
  take_text(R"({"signal": " Sell ", "symbol": "solusdt", "at": 1900000001.5})");
  s = engine().get_ui_state();
  EXPECT_EQ(s.decision, "SELL");
  EXPECT_EQ(s.updated, "1900000001.5");
  EXPECT_EQ(s.symbol, "SOLUSDT");
  EXPECT_THAT(log(), ElementsAre("📥 Signal RX — BUY ETHUSDC (1900000000)", "📥 Signal RX — SELL SOLUSDT (1900000001.5)"));
  EXPECT_THAT(engine().trades, ElementsAre(Trade{"ETHUSDC", "buy"}, Trade{"SOLUSDT", "sell"}));
  EXPECT_EQ(settings_calls, 0);
}

TEST_F(IntakeTest, AnUnknownSignalIsLoggedAndStoredButNotTraded) {
  arm();
  take_text(R"({"signal": "Moon", "at": 1900000000})");
  take_text(R"({"signal": "", "at": 1900000001})");
  // The unknown signal is quoted in lower case, as signal_of returns it, and an empty signal
  // counts as unknown too.
  EXPECT_THAT(log(), ElementsAre("⚠️ Signal sconosciuto 'moon' (1900000000) — ignorato",
                                 "⚠️ Signal sconosciuto '' (1900000001) — ignorato"));
  // An unknown signal still stores its stamp, while the decision stays "-", so the next item with
  // the same stamp counts as a duplicate.
  EXPECT_EQ(Access::last_signal_at(engine()), Json(1900000001));
  EXPECT_EQ(engine().get_ui_state().decision, "-");
  EXPECT_THAT(engine().trades, IsEmpty());
}

TEST_F(IntakeTest, DuplicatesAreFoundByTheTextFormOfTheLastAcceptedStamp) {
  arm();
  struct Step {
    const char* item;
    const char* line;
  };
  // Only the text of the last stored stamp is compared. The number 1900000000 and the string
  // "1900000000" are equal, but 1900000000.0 differs from both. The sequence A, B, A passes,
  // because only the latest stamp is remembered. An unknown signal's stamp blocks a later sell
  // carrying the same digits under "timestamp".
  const Step steps[] = {
      {R"({"signal": "hold", "at": 1900000000})", "🟡 HOLD BTCUSDC (1900000000) — no action"},
      {R"({"signal": "buy", "at": "1900000000"})", "⏭️ Ignorato: duplicato at=1900000000."},
      {R"({"signal": "buy", "at": 1900000000.0})", "📥 Signal RX — BUY BTCUSDC (1900000000.0)"},
      {R"({"signal": "hold", "ts": 1900000001})", "🟡 HOLD BTCUSDC (1900000001) — no action"},
      {R"({"signal": "hold", "at": 1900000000.0})", "🟡 HOLD BTCUSDC (1900000000.0) — no action"},  // A, B, A
      {R"({"signal": "moon", "at": 1900000002})", "⚠️ Signal sconosciuto 'moon' (1900000002) — ignorato"},
      {R"({"signal": "sell", "timestamp": "1900000002"})", "⏭️ Ignorato: duplicato at=1900000002."},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.item);
    clear_log();
    take_text(step.item);
    EXPECT_THAT(log(), ElementsAre(step.line));
  }
  EXPECT_THAT(engine().trades, ElementsAre(Trade{"BTCUSDC", "buy"}));
}

TEST_F(IntakeTest, LinesQuoteAtMost300CharactersOfEachTextOfTheSite) {
  arm();
  // Both values are far longer than 300 characters, so every quoted text in the lines gets cut.
  const auto mib = [](char c) { return std::string(1024 * 1024, c); };
  // A quoted text keeps its first 300 characters and then gets the marker this adds.
  const auto cut = [](char c) { return std::string(300, c) + "\xE2\x80\xA6"; };
  struct Step {
    const char* name;
    Json item;
    std::string line;
  };
  // The "duplicate" step reuses the hold step's 'tt…' stamp, so the cut text is also what the
  // duplicate line quotes. The unreadable long stamps count as now, so every step passes the
  // pre-ARM check.
  const Step steps[] = {
      {"pre-ARM", {{"signal", mib('m')}, {"at", 1700000000}},
       "⏭️ Ignorato: pre-ARM (signal=" + cut('M') + " at=2023-11-14T22:13:20+00:00)."},
      {"unknown signal", {{"signal", mib('m')}, {"at", 1900000000}},
       "⚠️ Signal sconosciuto '" + cut('m') + "' (1900000000) — ignorato"},
      {"hold", {{"signal", "hold"}, {"pair", mib('a')}, {"at", mib('t')}},
       "🟡 HOLD " + cut('A') + " (" + cut('t') + ") — no action"},
      {"duplicate", {{"signal", "buy"}, {"at", mib('t')}}, "⏭️ Ignorato: duplicato at=" + cut('t') + "."},
      {"buy", {{"signal", "buy"}, {"pair", mib('b')}, {"at", mib('u')}},
       "📥 Signal RX — BUY " + cut('B') + " (" + cut('u') + ")"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    clear_log();
    take(step.item);
    EXPECT_THAT(log(), ElementsAre(step.line));
  }
  // Only the lines are cut: the trade gets the whole pair, the state the whole stamp.
  ASSERT_EQ(engine().trades.size(), 1u);
  // The trade receives the upper-cased pair in full.
  EXPECT_EQ(engine().trades[0].symbol, mib('B'));
  EXPECT_EQ(engine().get_ui_state().updated, mib('u'));
}

// The stamp is missing or empty, which is "" as stamp_of shows, and it is never treated as a
// repeat of the previous "" stamp.
TEST_F(IntakeTest, ItemsWithoutStampAreNeverDuplicates) {
  arm();
  take_text(R"({"signal": "buy"})");
  take_text(R"({"signal": "buy"})");
  take_text(R"({"signal": "buy", "ts": ""})");
  EXPECT_THAT(log(), ElementsAre("📥 Signal RX — BUY BTCUSDC ()", "📥 Signal RX — BUY BTCUSDC ()",
                                 "📥 Signal RX — BUY BTCUSDC ()"));
  EXPECT_THAT(engine().trades, ElementsAre(Trade{"BTCUSDC", "buy"}, Trade{"BTCUSDC", "buy"}, Trade{"BTCUSDC", "buy"}));
}

TEST_F(IntakeTest, ThePairComesFromTheItemElseFromTheSettings) {
  arm();
  Settings s = default_settings();
  s["symbol"] = "ethbtc";
  set_settings(s);
  struct Case {
    const char* item;
    const char* pair;
    int settings_reads;
  };
  // The first non-empty string among "pair" and "symbol" is used. The values 0, "" and null are
  // skipped, and the settings are read only when neither key gives a pair. A pair of only spaces
  // is chosen and then trimmed to "", which leaves the trade with no pair and no settings read.
  const Case cases[] = {
      {R"({"signal": "buy"})", "ETHBTC", 1},
      {R"({"signal": "buy", "pair": "", "symbol": null})", "ETHBTC", 1},
      {R"({"signal": "buy", "pair": "bnbusdt "})", "BNBUSDT", 0},
      {R"({"signal": "buy", "pair": 0, "symbol": "adausdt"})", "ADAUSDT", 0},
      {R"({"signal": "buy", "pair": "   "})", "", 0},  // chosen before trimming
      {R"({"signal": "buy", "PAIR": "XRPUSDT"})", "ETHBTC", 1},  // exact names only
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.item);
    clear_log();
    engine().trades.clear();
    settings_calls = 0;
    take_text(c.item);
    EXPECT_THAT(log(), ElementsAre(std::string("📥 Signal RX — BUY ") + c.pair + " ()"));
    EXPECT_THAT(engine().trades, ElementsAre(Trade{c.pair, "buy"}));
    EXPECT_EQ(settings_calls, c.settings_reads);
  }
  // With an empty symbol in the settings as well, the pair falls back to BTCUSDC.
  s["symbol"] = "";
  set_settings(s);
  clear_log();
  take_text(R"({"signal": "hold"})");
  EXPECT_THAT(log(), ElementsAre("🟡 HOLD BTCUSDC () — no action"));
}

TEST_F(IntakeTest, AFailingSettingsReadEndsThePassAndTheItemIsGone) {
  engine().enable_trading(false);  // the scheduler reads no settings while disarmed
  clear_log();
  settings_error = "form gone";
  queue.put(Json{{"signal", "buy"}, {"at", 1900000000}});
  // The whole scheduler pass runs here. The failing settings read produces the single error line,
  // and the queued item has already been consumed, so it is neither dropped with the STOP line nor
  // traded later.
  Access::run_pass(engine());
  EXPECT_THAT(log(), ElementsAre("❌ Engine error: form gone"));
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_THAT(engine().trades, IsEmpty());
}

TEST_F(IntakeTest, UnicodeWhiteSpaceIsTrimmedAndLettersOfEveryScriptChangeCase) {
  arm();
  // Non-ASCII white space is trimmed from both the signal and the pair.
  take(Json{{"signal", "\u00a0Sell\u2003"}, {"pair", "\u3000ethusdc\u00a0"}, {"at", 1900000000}});
  // This stamp is before arming, and the line shows the upper-cased accented letter.
  take(Json{{"signal", "\u00e9tat"}, {"at", 1700000000}});
  EXPECT_THAT(log(), ElementsAre("📥 Signal RX — SELL ETHUSDC (1900000000)",
                                 "⏭️ Ignorato: pre-ARM (signal=\u00c9TAT at=2023-11-14T22:13:20+00:00)."));
  EXPECT_THAT(engine().trades, ElementsAre(Trade{"ETHUSDC", "sell"}));
  EXPECT_EQ(engine().get_ui_state().decision, "SELL");
}

}  // namespace
}  // namespace korvex::testing
