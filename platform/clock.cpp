/*
 * Provides the real clock as one shared SystemClock and, for tests, a ManualClock whose time is an
 * atomic microsecond count; its sleep_for adds to both that count and the slept total, while set
 * and advance move only the time.
 */
#include "platform/clock.hpp"

#include <thread>

namespace korvex {

double Clock::epoch_seconds() const {
  // Divides the microsecond count by 1e6, so a time 1,500,000 µs past the epoch gives 1.5.
  return static_cast<double>(now().time_since_epoch().count()) / 1e6;
}

namespace {
class SystemClock final : public Clock {
 public:
  WallTime now() const override {
    return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
  }
  void sleep_for(std::chrono::microseconds d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

Clock& system_clock() {
  static SystemClock clock;
  return clock;
}

ManualClock::ManualClock(WallTime start) : _now_us(start.time_since_epoch().count()) {}

WallTime ManualClock::now() const { return WallTime(std::chrono::microseconds(_now_us.load())); }

void ManualClock::sleep_for(std::chrono::microseconds d) {
  // A zero or negative pause leaves both counts untouched, whereas advance takes any step, a
  // negative one moving time back.
  if (d.count() <= 0) return;
  _now_us.fetch_add(d.count());
  _slept_us.fetch_add(d.count());
}

void ManualClock::set(WallTime t) { _now_us.store(t.time_since_epoch().count()); }

void ManualClock::advance(std::chrono::microseconds d) { _now_us.fetch_add(d.count()); }

std::chrono::microseconds ManualClock::slept() const { return std::chrono::microseconds(_slept_us.load()); }

WallTime utc_time(int year, unsigned month, unsigned day, int hour, int minute, int second, int microsecond) {
  using namespace std::chrono;
  const sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  // The parts are added without range checks, so hour 25 lands at 01:00 on the next day.
  return WallTime(d) + hours(hour) + minutes(minute) + seconds(second) + microseconds(microsecond);
}

}  // namespace korvex
