// How the time of a signal's stamp costs as the stamp grows: texts made only of "Z"
// (each one becomes "+00:00" before the text is read as a date and time), so the
// figures show whether the cost grows with the length or faster.
//   korvex_stamp_bench [longest run in millions of characters, default 8]
#include "trader_engine/intake.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  using namespace korvex;
  using Steady = std::chrono::steady_clock;
  const double longest_millions = argc > 1 ? std::atof(argv[1]) : 8.0;
  const auto longest = static_cast<std::size_t>(longest_millions * 1e6);
  const WallTime now = utc_time(2026, 1, 1);
  std::printf("%12s %12s %14s\n", "characters", "ms", "ns/character");
  for (std::size_t n = 125'000; n <= longest; n *= 2) {
    const Json at_s = std::string(n, 'Z');
    const auto start = Steady::now();
    const ZonedTime t = stamp_time(at_s, now);
    const double ms = std::chrono::duration<double, std::milli>(Steady::now() - start).count();
    if (t.instant != now) std::printf("unexpected: the stamp was read as a time\n");
    std::printf("%12zu %12.2f %14.2f\n", n, ms, ms * 1e6 / static_cast<double>(n));
  }
  return 0;
}
