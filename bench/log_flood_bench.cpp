// How the window copes with a flood of log lines and with very long ones.
//
// 1. The loopback build of the program against a signal site that answers every poll
//    with a 1 MiB answer holding a bad escape: after the given seconds, how much the log
//    file grew, its longest line, and the time from the window's close request to the
//    program's exit (given up after 120 s).
// 2. In this process, on a private X display: the window alone (no parts), its log
//    callback given a batch of lines, then refresh passes run one after the other until
//    the log queue is empty. For each batch it prints how many passes it took, the
//    longest pass (the pass and Tk's redraw after it) and the total, and the longest
//    line that reached the log text.
//   korvex_log_flood_bench [seconds of part 1, default 20] [part: 1, 2 or both (default)]
#include "app/main_window.hpp"
#include "loopback_program.hpp"
#include "support/child_process.hpp"
#include "support/fake_exchange.hpp"
#include "support/fake_http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/x_display.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace korvex;
using namespace korvex::testing;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t0) { return std::chrono::duration<double, std::milli>(Steady::now() - t0).count(); }

struct Batch {
  const char* name;
  int lines;
  std::size_t bytes;  ///< of each line
};

std::size_t longest_line(const std::string& text) {
  std::size_t longest = 0;
  std::size_t start = 0;
  for (std::size_t end = text.find('\n'); end != std::string::npos; end = text.find('\n', start)) {
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return std::max(longest, text.size() - start);
}

void refresh_passes(const std::filesystem::path& folder, const Batch& batch) {
  AppOptions options;
  options.allow_plotting = false;
  options.program_dir = folder;
  options.log_file = folder / "KorvexHelmsman.log";
  App app({}, options);
  Tk& tk = app.tk();
  tk.update();
  const std::string line = "\xE2\x9A\xA0\xEF\xB8\x8F SignalPoller ERR: " + std::string(batch.bytes, 'x');
  for (int i = 0; i < batch.lines; ++i) app._log(line);

  int passes = 0;
  double longest = 0.0;
  const auto t0 = Steady::now();
  while (app._log_q.size() > 0) {
    const auto p0 = Steady::now();
    app._ui_tick();
    tk.update();
    longest = std::max(longest, ms_since(p0));
    ++passes;
  }
  const double total = ms_since(t0);
  const std::string shown = tk.call({app.txt_log, "get", "1.0", "end-1c"});
  std::printf("%-26s %6d passes, longest pass %9.1f ms, all %9.1f ms, longest line on screen %zu bytes\n",
              batch.name, passes, longest, total, longest_line(shown));
}

std::uintmax_t file_size_or_zero(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  return ec ? 0 : size;
}

std::size_t longest_file_line(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::size_t longest = 0;
  for (std::string line; std::getline(in, line);) longest = std::max(longest, line.size());
  return longest;
}

int flooding_site(double seconds, const PrivateXServer& x) {
  // 1 MiB in all, the largest answer the signal feed takes: a string with a bad escape
  // at its end.
  const std::string head = R"({"signal":")";
  const std::string tail = R"(\q"})";
  const std::string answer = head + std::string(1024 * 1024 - head.size() - tail.size(), 'x') + tail;
  FakeHttpServer site([&](const SeenRequest&) { return CannedReply{200, answer}; });
  FakeExchange exchange;
  exchange.on("GET", "/api/v3/klines", CannedReply{200, "[]"});

  TempDir dir("korvex-bench");
  XClient client(x.display());
  ChildProcess program = start_loopback_program(dir.path(), x.display(), site.base_url(), exchange.base_url());
  const auto window = client.wait_for_window("Korvex Helmsman", std::chrono::seconds(60));
  if (!window) {
    std::fprintf(stderr, "the window never came up:\n%s\n", program.stderr_text().c_str());
    return 1;
  }
  const auto log = dir.path() / "KorvexHelmsman.log";
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  std::printf("site answering 1 MiB with a bad escape, %.0f s: %zu polls, log file %ju bytes, longest line %zu bytes\n",
              seconds, site.seen().size(), file_size_or_zero(log), longest_file_line(log));
  const auto c0 = Steady::now();
  client.request_close(*window);
  const auto status = program.wait(std::chrono::seconds(120));
  if (status) {
    std::printf("close request to exit: %.0f ms, status %d\n", ms_since(c0), *status);
  } else {
    std::printf("close request to exit: still running after 120 s\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::stod(argv[1]) : 20.0;
  const std::string part = argc > 2 ? argv[2] : "both";
  if (part != "2") {
    // A display of its own, so that no window of part 2 can be taken for the program's.
    PrivateXServer x;
    if (const int status = flooding_site(seconds, x); status != 0 || part == "1") return status;
  }
  PrivateXServer x;
  ::setenv("DISPLAY", x.display().c_str(), 1);

  const Batch batches[] = {
      {"20000 lines of 100 B", 20000, 100},
      {"2000 lines of 4 KiB", 2000, 4096},
      {"5 lines of 64 KiB", 5, 64 * 1024},
      {"1 line of 1 MiB", 1, 1024 * 1024},
  };
  for (const Batch& batch : batches) {
    TempDir folder("korvex-bench");
    refresh_passes(folder.path(), batch);
  }
  return 0;
}
