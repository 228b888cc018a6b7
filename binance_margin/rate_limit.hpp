#pragma once
// The exchange's rate limit, honoured by the whole process. An answer 429 (too many
// requests) or 418 (IP banned) starts a pause: until its end no request of this process
// goes to the exchange, from any client or thread, the chart's candle fetch included.
// The exchange lengthens a ban that is not respected (minutes up to days), and while it
// lasts nothing can be closed or protected; so a call during a pause fails at once
// without a request.
//
// The pause is timed on the clock of the endpoint of the call that meets it. Its begin
// and its end reach the action log once each: one line when the pause begins, one when
// the first request after it succeeds; both only through a caller that has a log.

#include "platform/clock.hpp"
#include "platform/http.hpp"
#include "platform/log_callback.hpp"

#include <chrono>
#include <optional>
#include <string_view>

namespace korvex {

/// The pause after a 429 that names no time.
inline constexpr std::chrono::minutes RATE_LIMIT_PAUSE{1};
/// The pause after a 418 that names no time.
inline constexpr std::chrono::minutes IP_BAN_PAUSE{2};
/// The longest pause any answer can ask for. The exchange's longest ban is three days;
/// a longer time in a header or a message (garbage, or a clock gone wrong) is cut to
/// this, so that no answer can stop the program for good.
inline constexpr std::chrono::hours MAX_EXCHANGE_PAUSE{72};

/// The end of the pause that an answer of the exchange, received at `now` (a time of the
/// years 1 to 9999), asks for; nothing for a status other than 429 and 418. The first
/// usable of:
/// - `retry_after`, the answer's Retry-After value: delta-seconds (digits only) or an
///   HTTP-date;
/// - for a 418 only, the epoch milliseconds after "banned until " in the `msg` text of
///   the body's JSON object (the exchange's -1003 error);
/// - `now` plus IP_BAN_PAUSE for a 418, plus RATE_LIMIT_PAUSE for a 429.
/// A time that is unreadable or not later than `now` is not usable; one later than
/// `now` plus MAX_EXCHANGE_PAUSE is cut there. So the end, when there is one, always
/// lies after `now` and at most MAX_EXCHANGE_PAUSE later. Throws nothing but an
/// allocation failure while the body is decoded.
[[nodiscard]] std::optional<WallTime> pause_end_of(long status, std::string_view retry_after, std::string_view body,
                                                  WallTime now);

/// The process-wide pause, shared by every client and thread (behind a lock).
namespace exchange_pause {

/// True while a pause is in force at `now`. Writes nothing.
[[nodiscard]] bool in_force(WallTime now);

/// The end of the pause in force at `now`; nothing when none is. Writes nothing.
[[nodiscard]] std::optional<WallTime> end_in_force(WallTime now);

/// Every request to the exchange goes out here. While a pause is in force at the
/// clock's time, sends nothing and throws korvex::Error with RequestOutcome::Refused:
/// "exchange in pausa fino a <UTC time> (HTTP <status>): richiesta non inviata".
/// Otherwise sends the request as http::perform does (and throws what it throws) and
/// returns the answer, whatever its status, after taking note of it: a 429 or 418
/// begins the pause (or moves a pause in force to a later end); a 200 after a pause
/// that the log was told of ends it there.
/// Through `log`, when it is set: the begin line of a pause in force that no caller
/// has written yet ("⚠️ Exchange HTTP 429: pausa fino a ...") and, on a 200 after such
/// a line, the one resume line ("✅ Exchange: richieste riprese dopo la pausa."). Each
/// is written exactly once, whatever the threads; a failing log is ignored.
[[nodiscard]] http::Response perform(const http::Request& request, const Clock& clock, const LogCallback& log);

/// No pause, nothing owed to the log (exchange_clock::reset calls it, for tests).
void reset();

}  // namespace exchange_pause

}  // namespace korvex
