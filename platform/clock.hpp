#pragma once
// The wall clock and the pause, behind one interface so that tests can drive time.

#include <atomic>
#include <chrono>
#include <cstdint>

namespace korvex {

/// UTC wall time with microsecond resolution.
using WallTime = std::chrono::sys_time<std::chrono::microseconds>;

class Clock {
 public:
  virtual ~Clock() = default;
  /// Current UTC wall time.
  [[nodiscard]] virtual WallTime now() const = 0;
  /// Blocks the calling thread for `d` (a manual clock only moves its time on).
  virtual void sleep_for(std::chrono::microseconds d) = 0;

  /// Seconds since the Unix epoch, with sub-second resolution.
  [[nodiscard]] double epoch_seconds() const;
};

/// The real system clock.
Clock& system_clock();

/// A clock that stands still until told to move. `sleep_for` moves it on by the
/// requested time and returns at once. Safe to use from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime start);
  [[nodiscard]] WallTime now() const override;
  void sleep_for(std::chrono::microseconds d) override;
  void set(WallTime t);
  void advance(std::chrono::microseconds d);
  /// Total time slept through `sleep_for` since construction.
  [[nodiscard]] std::chrono::microseconds slept() const;

 private:
  std::atomic<std::int64_t> _now_us;
  std::atomic<std::int64_t> _slept_us{0};
};

/// 2026-01-02T03:04:05.678901Z style parts to a WallTime (UTC); for tests and fixtures.
WallTime utc_time(int year, unsigned month, unsigned day, int hour = 0, int minute = 0, int second = 0,
                  int microsecond = 0);

}  // namespace korvex
