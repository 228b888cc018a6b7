// How the running window costs: the time from starting the program to its first drawn
// window, and the CPU share of the program (and of the X server drawing for it) while
// it sits idle, disarmed, with the signal site online, with each thread's share and how
// often it woke. Runs the loopback build of the program on a private X display against
// a fake signal site and a fake exchange.
//   korvex_window_bench [idle seconds, default 10] [starts, default 3]
#include "loopback_program.hpp"
#include "support/child_process.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace korvex;
using namespace korvex::testing;
using Steady = std::chrono::steady_clock;

constexpr const char* kThemeBg = "#1A1F36";
constexpr const char* kOnline = "#3FD1A2";

double ms_between(Steady::time_point a, Steady::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

bool drawn(const Image& shot) {
  return shot.width > 0 && shot.distinct_colours() > 20 && shot.count(rgb_of(kThemeBg)) > 10000;
}

// Per thread of a process: the time it ran (ns) and how many times it was put on a CPU,
// from /proc/<pid>/task/*/schedstat; empty where the kernel keeps no such record.
struct ThreadRun {
  unsigned long long ran_ns = 0;
  unsigned long long slices = 0;
};

std::map<std::string, ThreadRun> threads_of(pid_t pid) {
  std::map<std::string, ThreadRun> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    ThreadRun r;
    unsigned long long waited = 0;
    if (in >> r.ran_ns >> waited >> r.slices) out[task.path().filename().string()] = r;
  }
  return out;
}

struct Run {
  double mapped_ms = 0;
  double drawn_ms = 0;
  double online_ms = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const double idle_seconds = argc > 1 ? std::stod(argv[1]) : 10.0;
  const int starts = argc > 2 ? std::stoi(argv[2]) : 3;

  FakeHttpServer site([](const SeenRequest&) {
    return CannedReply{200, R"({"signal":"hold","at":"2026-01-01T00:00:00Z","pair":"BTCUSDC"})"};
  });
  FakeExchange exchange;
  Json candles = Json::array();
  for (int i = 0; i < 288; ++i) {
    candles.push_back(Json::array({1767225600000 + i * 300000, "0", "0", "0",
                                   std::to_string(100.0 + 10.0 * std::sin(i / 20.0)), "0"}));
  }
  exchange.on("GET", "/api/v3/klines", CannedReply{200, candles.dump()});

  PrivateXServer x;
  XClient client(x.display());
  std::vector<Run> runs;

  for (int n = 0; n < starts; ++n) {
    TempDir dir("korvex-bench");
    Run run;
    const auto t0 = Steady::now();
    ChildProcess program = start_loopback_program(dir.path(), x.display(), site.base_url(), exchange.base_url());
    const auto window = client.wait_for_window("Korvex Helmsman", std::chrono::seconds(60));
    if (!window) {
      std::fprintf(stderr, "the window never came up:\n%s\n", program.stderr_text().c_str());
      return 1;
    }
    run.mapped_ms = ms_between(t0, Steady::now());
    while (!drawn(client.capture(*window))) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    run.drawn_ms = ms_between(t0, Steady::now());
    while (client.capture(*window).count(rgb_of(kOnline)) == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    run.online_ms = ms_between(t0, Steady::now());
    runs.push_back(run);
    std::printf("start %d: window mapped %.0f ms, first drawn %.0f ms, site online %.0f ms\n", n + 1, run.mapped_ms,
                run.drawn_ms, run.online_ms);

    if (n == starts - 1) {
      // Idle: disarmed, site online, nobody touching the window. Let the start settle.
      std::this_thread::sleep_for(std::chrono::seconds(2));
      const auto cpu0 = cpu_time_of(program.pid());
      const auto xcpu0 = cpu_time_of(x.pid());
      const auto threads0 = threads_of(program.pid());
      const auto w0 = Steady::now();
      std::this_thread::sleep_for(std::chrono::duration<double>(idle_seconds));
      const double wall = std::chrono::duration<double>(Steady::now() - w0).count();
      const double cpu = (cpu_time_of(program.pid()) - cpu0).count();
      const double xcpu = (cpu_time_of(x.pid()) - xcpu0).count();
      const auto threads1 = threads_of(program.pid());
      std::printf("idle over %.1f s: program %.2f%% of one core (%.3f s CPU), X server %.2f%% (%.3f s)\n", wall,
                  100.0 * cpu / wall, cpu, 100.0 * xcpu / wall, xcpu);
      // Threads that lived through the whole idle time (a chart fetch's does not).
      for (const auto& [tid, end] : threads1) {
        const auto start = threads0.find(tid);
        if (start == threads0.end()) continue;
        const double ran = static_cast<double>(end.ran_ns - start->second.ran_ns) / 1e9;
        const double slices = static_cast<double>(end.slices - start->second.slices);
        std::printf("  thread %s: %.3f%% of one core, on a CPU %.1f times a second\n", tid.c_str(),
                    100.0 * ran / wall, slices / wall);
      }
    }

    const auto c0 = Steady::now();
    client.request_close(*window);
    const auto status = program.wait(std::chrono::seconds(60));
    std::printf("close request to exit: %.0f ms, status %d\n", ms_between(c0, Steady::now()), status ? *status : -1);
  }

  std::vector<double> drawn_times;
  for (const auto& r : runs) drawn_times.push_back(r.drawn_ms);
  std::sort(drawn_times.begin(), drawn_times.end());
  std::printf("start to first drawn window: median %.0f ms over %zu starts (min %.0f, max %.0f)\n",
              drawn_times[drawn_times.size() / 2], drawn_times.size(), drawn_times.front(), drawn_times.back());
  return 0;
}
