#include "binance_margin/rate_limit.hpp"

#include "platform/error.hpp"
#include "platform/iso_time.hpp"
#include "platform/json_value.hpp"
#include "platform/text.hpp"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <string>

namespace korvex {

namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr long kTooManyRequests = 429;
constexpr long kIpBanned = 418;

/// Where the exchange's ban message names the ban's end: "IP banned until 1666613400000."
constexpr std::string_view kBannedUntil = "banned until ";

/// Larger counts than this are all "far beyond the cap" here: in milliseconds or in
/// seconds, it lies more than 30,000 years after 1970.
constexpr std::int64_t kSaturated = 1'000'000'000'000'000;

/// The leading run of decimal digits of `text` as a number, saturated at kSaturated;
/// nothing when `text` does not begin with a digit. `all` asks for digits only.
std::optional<std::int64_t> leading_digits(std::string_view text, bool all) {
  std::int64_t value = 0;
  std::size_t n = 0;
  for (; n < text.size() && text[n] >= '0' && text[n] <= '9'; ++n) {
    if (value < kSaturated) value = std::min(kSaturated, value * 10 + (text[n] - '0'));
  }
  if (n == 0 || (all && n != text.size())) return std::nullopt;
  return value;
}

/// `count` units after 1970 as the end of a pause that begins at `now`: nothing when it
/// is not later than `now`; cut to `now` plus MAX_EXCHANGE_PAUSE. The count is compared
/// in its own unit first, so that no count overflows the wall clock's microseconds.
template <class Unit>
std::optional<WallTime> epoch_end(std::int64_t count, WallTime now) {
  const WallTime cap = now + MAX_EXCHANGE_PAUSE;
  if (count > std::chrono::floor<Unit>(cap).time_since_epoch().count() + 1) return cap;
  const WallTime end{std::chrono::duration_cast<microseconds>(Unit(count))};
  if (end <= now) return std::nullopt;
  return std::min(end, cap);
}

/// The Retry-After value as a pause end: delta-seconds, else an HTTP-date.
std::optional<WallTime> retry_after_end(std::string_view value, WallTime now) {
  value = trim_ascii(value);
  if (const auto delta = leading_digits(value, true)) {
    if (*delta == 0) return std::nullopt;
    if (*delta > std::chrono::duration_cast<seconds>(MAX_EXCHANGE_PAUSE).count()) return now + MAX_EXCHANGE_PAUSE;
    return now + seconds(*delta);
  }
  if (const auto date = http::http_date_seconds(value)) return epoch_end<seconds>(*date, now);
  return std::nullopt;
}

/// The ban's end that the exchange's 418 message names, as a pause end.
std::optional<WallTime> banned_until_end(std::string_view body, WallTime now) {
  Json reply;
  try {
    reply = parse_json(body);
  } catch (const Error&) {
    return std::nullopt;  // no JSON: no message
  }
  if (!reply.is_object() || !reply.contains("msg") || !reply["msg"].is_string()) return std::nullopt;
  const std::string& msg = reply["msg"].get_ref<const std::string&>();
  const std::size_t at = msg.find(kBannedUntil);
  if (at == std::string::npos) return std::nullopt;
  const auto ms = leading_digits(std::string_view(msg).substr(at + kBannedUntil.size()), false);
  if (!ms) return std::nullopt;
  return epoch_end<milliseconds>(*ms, now);
}

// ---------------------------------------------------------------- process-wide state

struct PauseState {
  std::mutex mutex;
  /// End of the latest pause; none since the start (or the last reset).
  std::optional<WallTime> until;
  /// The status of the answer that began it.
  long status = 0;
  /// The latest pause's begin line is written.
  bool announced = false;
  /// A begin line was written and no resume line since.
  bool resume_owed = false;
};

PauseState& state() {
  static auto* instance = new PauseState;  // never destroyed: the chart's worker may outlive main
  return *instance;
}

/// The end as the log and the error texts show it: whole seconds, rounded up, so that
/// the text never names a time before the real end.
std::string end_text(WallTime until) {
  return iso_text_utc(std::chrono::ceil<seconds>(until));
}

/// The begin line of the pause in force, when `log` is set and no one has written it
/// yet; it is then claimed. Call with the state's lock held.
std::optional<std::string> claim_begin_line(PauseState& s, WallTime now, const LogCallback& log) {
  if (!log || s.announced || !s.until || *s.until <= now) return std::nullopt;
  s.announced = true;
  s.resume_owed = true;
  const char* const why = s.status == kIpBanned ? " (IP bannato)" : "";
  return "⚠️ Exchange HTTP " + std::to_string(s.status) + why + ": pausa fino a " + end_text(*s.until) +
         ", nessuna richiesta all'exchange prima.";
}

/// The refusal of a request at `now` while a pause is in force; nothing otherwise.
std::optional<Error> refusal(WallTime now, const LogCallback& log) {
  PauseState& s = state();
  std::optional<std::string> line;
  std::string text;
  {
    std::lock_guard lock(s.mutex);
    if (!s.until || *s.until <= now) return std::nullopt;
    line = claim_begin_line(s, now, log);
    text = "exchange in pausa fino a " + end_text(*s.until) + " (HTTP " + std::to_string(s.status) +
           "): richiesta non inviata";
  }
  if (line) log_quietly(log, *line);
  return Error(text, RequestOutcome::Refused);
}

void note_answer(const http::Response& answer, WallTime now, const LogCallback& log) {
  const std::optional<WallTime> end = pause_end_of(answer.status, answer.retry_after, answer.body, now);
  if (!end && answer.status != 200) return;
  PauseState& s = state();
  std::optional<std::string> line;
  {
    std::lock_guard lock(s.mutex);
    if (end) {
      if (s.until && *s.until > now) {
        // An answer to a request sent before the pause began: the same pause, which
        // lasts as long as the latest answer asks.
        if (*end > *s.until) {
          s.until = end;
          s.status = answer.status;
        }
      } else {
        s.until = end;
        s.status = answer.status;
        s.announced = false;
      }
      line = claim_begin_line(s, now, log);
    } else if (log && s.resume_owed && !(s.until && *s.until > now)) {
      s.resume_owed = false;
      line = "✅ Exchange: richieste riprese dopo la pausa.";
    }
  }
  if (line) log_quietly(log, *line);
}

}  // namespace

std::optional<WallTime> pause_end_of(long status, std::string_view retry_after, std::string_view body, WallTime now) {
  if (status != kTooManyRequests && status != kIpBanned) return std::nullopt;
  if (auto end = retry_after_end(retry_after, now)) return end;
  if (status == kIpBanned) {
    if (auto end = banned_until_end(body, now)) return end;
    return now + IP_BAN_PAUSE;
  }
  return now + RATE_LIMIT_PAUSE;
}

namespace exchange_pause {

bool in_force(WallTime now) { return end_in_force(now).has_value(); }

std::optional<WallTime> end_in_force(WallTime now) {
  PauseState& s = state();
  std::lock_guard lock(s.mutex);
  if (s.until && *s.until > now) return s.until;
  return std::nullopt;
}

http::Response perform(const http::Request& request, const Clock& clock, const LogCallback& log) {
  if (auto refused = refusal(clock.now(), log)) throw *refused;
  http::Response answer = http::perform(request);
  note_answer(answer, clock.now(), log);
  return answer;
}

void reset() {
  PauseState& s = state();
  std::lock_guard lock(s.mutex);
  s.until.reset();
  s.status = 0;
  s.announced = false;
  s.resume_owed = false;
}

}  // namespace exchange_pause

}  // namespace korvex
