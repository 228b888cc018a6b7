// How the readers of outside input cost as their input grows. Each case is a worst
// case of one shape (many keys, long strings, deep nesting, many numbers, ...),
// made to a given size and read by each reader as the program reads it:
// - signal: a signal site's answer, decoded, its stamp taken and compared with the
//   stamp of the answer before (the same members in the opposite order);
// - exchange: an exchange reply, decoded and put through every reader of replies
//   (server time, price, filters, borrow limit, open orders, margin accounts, candles);
// - settings: the settings file, loaded from disk by the settings store;
// - pause: an exchange answer 418 read for the pause it asks for, with a Retry-After
//   value as long as a header line can be that is neither seconds nor a date, so that
//   the ban's end is looked for in the body.
// A shape deeper than a reader takes is read only by the exchange reader.
// Each reader goes up to its cap (1 MiB for signal answers and the settings file,
// 16 MiB for exchange replies and the pause's body). The time per byte should stay
// flat as the size grows.
//   korvex_reader_bench [largest size in KiB, default 16384]
// A case stops growing once one read of it takes longer than 10 s.

#include "app/chart_fetch.hpp"
#include "binance_margin/client.hpp"
#include "binance_margin/rate_limit.hpp"
#include "platform/error.hpp"
#include "platform/json_value.hpp"
#include "settings_store/settings_store.hpp"
#include "signal_poller/stamp.hpp"
#include "trader_engine/replies.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>
#include <unistd.h>

namespace {

using namespace korvex;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t KiB = 1024;
constexpr std::size_t MiB = 1024 * KiB;
constexpr double kTooSlowSeconds = 10.0;

/// Fills a list (or the members of an object) between `open` and `close` with items
/// from `item(i)` for as long as the whole text stays within `bytes`.
std::string filled(const std::string& open, const std::string& close, std::size_t bytes,
                   const std::function<std::string(std::size_t)>& item) {
  std::string out = open;
  for (std::size_t i = 0;; ++i) {
    const std::string next = (i > 0 ? "," : "") + item(i);
    if (out.size() + next.size() + close.size() > bytes) break;
    out += next;
  }
  return out + close;
}

std::string key_of(std::size_t i) { return "\"k" + std::to_string(i) + "\""; }

struct Case {
  const char* name;
  /// The text of about `bytes` bytes; `reversed` lists an object's members the other way.
  std::function<std::string(std::size_t bytes, bool reversed)> make;
  /// The only reader that takes this shape; every reader when null.
  const char* only_reader = nullptr;
};

std::string many_keys(std::size_t bytes, bool reversed, const std::string& open, const std::string& close) {
  // Count the members first, so that the reversed text holds the same ones.
  std::size_t count = 0;
  for (std::size_t size = open.size() + close.size();; ++count) {
    size += (count > 0 ? 1 : 0) + key_of(count).size() + 2;
    if (size > bytes) break;
  }
  std::string out = open;
  for (std::size_t n = 0; n < count; ++n) {
    if (n > 0) out += ',';
    out += key_of(reversed ? count - 1 - n : n) + ":0";
  }
  return out + close;
}

const std::vector<Case>& cases() {
  static const std::vector<Case> all = {
      {"many keys", [](std::size_t bytes, bool reversed) { return many_keys(bytes, reversed, "{", "}"); }},
      {"many keys in the stamp",
       [](std::size_t bytes, bool reversed) {
         return many_keys(bytes, reversed, R"({"signal":"buy","pair":"BTCUSDC","at":{)", "}}");
       }},
      {"one key repeated",
       [](std::size_t bytes, bool) {
         return filled("{", "}", bytes, [](std::size_t i) { return "\"k\":" + std::to_string(i); });
       }},
      {"long string",
       [](std::size_t bytes, bool) {
         static const std::string kPiece = "abcdefgh\\n\\u00e9\\\"\\ud83d\\ude00xyz ";
         std::string out = R"({"signal":")";
         while (out.size() + kPiece.size() + 2 < bytes) out += kPiece;
         return out + "\"}";
       }},
      {"deep nesting",
       [](std::size_t bytes, bool) {
         const std::string chain = std::string(500, '[') + "1" + std::string(500, ']');
         return filled(R"({"d":[)", "]}", bytes, [&](std::size_t) { return chain; });
       }},
      {"many numbers",
       [](std::size_t bytes, bool) {
         return filled(R"({"n":[)", "]}", bytes, [](std::size_t i) {
           return i % 2 == 0 ? "-12345678901234" + std::to_string(i % 10) : "0.12345678e-" + std::to_string(i % 300);
         });
       }},
      {"one long number",
       [](std::size_t bytes, bool) { return R"({"n":1.)" + std::string(bytes - 8, '3') + "}"; }},
      {"many filters",
       [](std::size_t bytes, bool) {
         return filled(R"({"symbols":[{"symbol":"BTCUSDC","filters":[)", "]}]}", bytes, [](std::size_t i) {
           return R"({"filterType":"F)" + std::to_string(i) + "\"}";
         });
       }},
      {"field nested deep",
       [](std::size_t bytes, bool) {
         // The `asset` of a cross margin row, a long text inside 990 lists: with the
         // reply's own three levels, just within what the reader takes.
         const std::string open = R"({"userAssets":[{"asset":)" + std::string(990, '[') + '"';
         const std::string close = '"' + std::string(990, ']') + "}]}";
         return open + std::string(bytes - open.size() - close.size(), 'x') + close;
       },
       "exchange"},
      {"ban message near misses",
       [](std::size_t bytes, bool) {
         // Every piece almost names the ban's end; the last one does.
         static const std::string kPiece = "IP banned untl 1 ";
         const std::string open = R"({"code":-1003,"msg":")";
         const std::string close = R"(IP banned until 1772453340000."})";
         std::string out = open;
         while (out.size() + kPiece.size() + close.size() <= bytes) out += kPiece;
         return out + close;
       },
       "pause"},
      {"many orders",
       [](std::size_t bytes, bool) {
         return filled("[", "]", bytes, [](std::size_t i) {
           return R"({"orderId":)" + std::to_string(i) + R"(,"side":"SELL","type":"STOP_LOSS_LIMIT"})";
         });
       }},
  };
  return all;
}

struct Reader {
  const char* name;
  std::size_t cap;
  bool objects_only;  ///< reads only texts that hold an object
  /// Prepares a read of `text` (`previous` is the text of the answer before) and
  /// returns the read itself.
  std::function<std::function<void()>(const std::string& text, const std::string& previous)> prepare;
};

template <class F>
void tolerate(F&& f) {
  try {
    f();
  } catch (const Error&) {
  }
}

void exchange_read(const std::string& body) {
  Json reply;
  try {
    reply = parse_reply(body);
  } catch (const Error&) {
    return;
  }
  tolerate([&] { (void)server_time_of(reply); });
  tolerate([&] { (void)ticker_price_of(reply); });
  tolerate([&] { (void)exchange_filters_of(reply, "BTCUSDC"); });
  tolerate([&] { (void)max_borrowable_of(reply); });
  (void)order_ids_of(reply);
  tolerate([&] { (void)protective_orders_of(reply, "SELL"); });
  tolerate([&] { (void)isolated_debt_position(reply, "BTCUSDC"); });
  tolerate([&] { (void)cross_debt_position(reply, "BTC", "USDC"); });
  tolerate([&] { (void)parse_klines("BTCUSDC", reply); });
}

void pause_read(const std::string& body) {
  // The longest Retry-After value a header line holds, all digits but the last.
  static const std::string kRetryAfter = std::string(http::MAX_HEADER_BYTES - 16, '9') + "s";
  static const WallTime kNow = utc_time(2026, 3, 2, 12, 4);
  if (!pause_end_of(418, kRetryAfter, body, kNow)) std::printf("unexpected: no pause\n");
}

std::vector<Reader> readers(const fs::path& home) {
  return {
      {"signal", MiB, false,
       [](const std::string& text, const std::string& previous) {
         auto last_at = std::make_shared<std::optional<Json>>(signal_stamp(parse_json(previous)));
         return std::function<void()>([text, last_at] {
           const Json data = parse_json(text);
           const std::optional<Json> stamp = signal_stamp(data);
           if (stamp && *last_at && !json_equal(*stamp, **last_at)) std::printf("unexpected: the stamps differ\n");
         });
       }},
      {"exchange", 16 * MiB, false,
       [](const std::string& text, const std::string&) {
         return std::function<void()>([text] { exchange_read(text); });
       }},
      {"pause", http::MAX_ANSWER_BYTES, false,
       [](const std::string& text, const std::string&) {
         return std::function<void()>([text] { pause_read(text); });
       }},
      {"settings", MiB, true,
       [home](const std::string& text, const std::string&) {
         auto store = std::make_shared<SettingsStore>("korvex_reader_bench", home);
         std::ofstream(store->path(), std::ios::binary | std::ios::trunc) << text;
         return std::function<void()>([store] {
           if (store->load().empty()) std::printf("unexpected: the settings file did not load\n");
         });
       }},
  };
}

/// The best of a few reads, in seconds: as many as fit in about half a second.
double best_seconds(const std::function<void()>& read) {
  double best = 1e300;
  double total = 0.0;
  for (int run = 0; run < 20 && total < 0.5; ++run) {
    const auto start = Steady::now();
    read();
    const double s = std::chrono::duration<double>(Steady::now() - start).count();
    best = std::min(best, s);
    total += s;
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  // The credential store stays out of reach: a lookup fails at once.
  ::setenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/korvex-reader-bench", 1);
  const std::size_t largest = (argc > 1 ? static_cast<std::size_t>(std::atol(argv[1])) : 16 * 1024) * KiB;
  const fs::path home = fs::temp_directory_path() / ("korvex-reader-bench-" + std::to_string(::getpid()));
  fs::create_directories(home);

  std::printf("%-9s %-24s %10s %12s %10s\n", "reader", "case", "bytes", "ms", "ns/byte");
  for (const Reader& reader : readers(home)) {
    for (const Case& c : cases()) {
      if (c.only_reader != nullptr && std::string(c.only_reader) != reader.name) continue;
      for (std::size_t bytes = 64 * KiB; bytes <= std::min(reader.cap, largest); bytes *= 4) {
        const std::string text = c.make(bytes, false);
        if (reader.objects_only && text.front() != '{') break;
        const double s = best_seconds(reader.prepare(text, c.make(bytes, true)));
        std::printf("%-9s %-24s %10zu %12.2f %10.2f\n", reader.name, c.name, text.size(), s * 1e3,
                    s * 1e9 / static_cast<double>(text.size()));
        std::fflush(stdout);
        if (s > kTooSlowSeconds) {
          std::printf("%-9s %-24s stopped: one read took over %.0f s\n", reader.name, c.name, kTooSlowSeconds);
          break;
        }
      }
    }
  }
  fs::remove_all(home);
  return 0;
}
