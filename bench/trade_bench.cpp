// What a reversal costs on a network with a given round-trip time: the engine trades
// against the fake exchange in its strict mode over HTTPS, through a relay that
// delays every packet by half the round trip and every new connection's handshake
// by one more. Each run reverses the position (long to short, then back).
//
// The floor is what the network alone asks: one round trip per request, the pause
// after the closing order, and two more round trips (TCP and TLS handshakes) for
// every request that goes out on a new connection.
//
// The account holds 1,000 USDC at 10× and the exchange lends what it may still borrow
// now, so each reversal reads the borrow limits again after its close; those requests
// are counted apart.
//   korvex_trade_bench [round trip in ms, default 50] [reversals, default 4]

#include "latency_proxy.hpp"
#include "support/strict_market.hpp"
#include "support/test_ca.hpp"
#include "trader_engine/engine_fixture.hpp"

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace korvex;
using namespace korvex::testing;
using Steady = std::chrono::steady_clock;

constexpr double kAfterClosePause = 0.6;  // seconds

}  // namespace

int main(int argc, char** argv) {
  const int latency_ms = argc > 1 ? std::stoi(argv[1]) : 50;
  const int reversals = argc > 2 ? std::stoi(argv[2]) : 4;
  const double latency = latency_ms / 1000.0;

  TestCa ca;
  const CertFiles cert = ca.issue("127.0.0.1");
  FakeExchange fake("bench-secret", TlsFiles{cert.cert_path, cert.key_path}, ca.ca_file());
  StrictMarketSetup setup;
  setup.quote_free = "1000";
  setup.leverage = "10";
  StrictMarket market(fake, setup);
  bench::LatencyProxy proxy(std::stoi(fake.base_url().substr(fake.base_url().rfind(':') + 1)),
                            std::chrono::milliseconds(latency_ms));

  std::mutex mutex;
  std::vector<std::string> lines;
  SignalQueue queue;
  TraderEngineDeps deps;
  deps.endpoint.base_url = "https://127.0.0.1:" + std::to_string(proxy.port());
  deps.endpoint.ca_file = ca.ca_file();
  Settings settings = default_settings();
  settings["api_secret"] = "bench-secret";
  settings["tp_pct"] = 1.6;
  TraderEngine engine([settings] { return settings; },
                      [&](const std::string& line) {
                        std::lock_guard lock(mutex);
                        lines.push_back(line);
                      },
                      queue, [] { return true; }, deps);
  // The steady state between signals: the clock synchronised and the borrow limits
  // cached by the prefetch, while the account is flat.
  exchange_clock::GLOBAL_TIME_SYNC_AT.store(system_clock().epoch_seconds());
  exchange_clock::GLOBAL_TIME_SYNC_LOG_AT.store(system_clock().epoch_seconds());
  TraderEngineTestAccess::prefetch(engine, "BTCUSDC");

  // Open the first long, unmeasured: it also leaves what a running program has, a
  // kept connection and a TLS session.
  TraderEngineTestAccess::execute_trade(engine, "BTCUSDC", "buy");
  std::printf("round trip %d ms; opening long: %s\n", latency_ms, lines.empty() ? "?" : lines.back().c_str());

  double total_ratio = 0.0;
  double total_wall = 0.0;
  std::size_t total_requests = 0;
  int total_limit_requests = 0;
  for (int n = 0; n < reversals; ++n) {
    const std::string signal = n % 2 == 0 ? "sell" : "buy";
    fake.clear();
    {
      std::lock_guard lock(mutex);
      lines.clear();
    }
    const int connections_before = proxy.connections();
    const auto t0 = Steady::now();
    TraderEngineTestAccess::execute_trade(engine, "BTCUSDC", signal);
    const double wall = std::chrono::duration<double>(Steady::now() - t0).count();

    const auto requests = fake.requests();
    std::string opening = "?";  // the opening's line, with its size
    {
      std::lock_guard lock(mutex);
      for (const auto& line : lines) {
        const bool open_line = line.find("OPEN BUY — qty=") != std::string::npos ||
                               line.find("OPEN SELL — qty=") != std::string::npos;
        if (open_line) opening = line;
      }
    }
    std::map<std::string, bool> used;  // connection: it resumed a TLS session
    int changing = 0;
    int limit_requests = 0;
    for (const auto& r : requests) {
      if (r.method != "GET") ++changing;
      if (r.path == "/sapi/v1/margin/maxBorrowable") ++limit_requests;
      used[r.connection] = r.tls_resumed;
    }
    int resumed = 0;
    for (const auto& [connection, was_resumed] : used) resumed += was_resumed ? 1 : 0;
    // Each new connection carries exactly one request that waits for its handshakes.
    const int fresh = proxy.connections() - connections_before;
    const double floor = static_cast<double>(requests.size()) * latency + kAfterClosePause + 2.0 * latency * fresh;
    total_ratio += wall / floor;
    total_wall += wall;
    total_requests += requests.size();
    total_limit_requests += limit_requests;
    std::printf(
        "%s: wall %.3f s | %zu requests (%d changing, %d borrow limits) | %d new connections; %d of the %zu used "
        "resumed a TLS session | floor %.3f s | ratio %.3f | %s\n",
        signal == "sell" ? "long to short" : "short to long", wall, requests.size(), changing, limit_requests, fresh,
        resumed, used.size(), floor, wall / floor, opening.c_str());
  }
  std::printf(
      "mean over %d reversals: %.2f requests (%.2f borrow limits), %.3f s, ratio to the floor %.3f\n", reversals,
      static_cast<double>(total_requests) / reversals, static_cast<double>(total_limit_requests) / reversals,
      total_wall / reversals, total_ratio / reversals);
  return 0;
}
