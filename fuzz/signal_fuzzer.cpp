// Signal intake: a signal site's answer through the feed (decoding and the stamp that
// tells signals apart) and the engine (the signal, the stamp, the pair and the stamp
// as a time, with the texts of their log lines). Only the decoding may fail; the
// time's text reads back to the same time.

#include "fuzz/fuzz_support.hpp"
#include "platform/clock.hpp"
#include "platform/iso_time.hpp"
#include "platform/json_value.hpp"
#include "platform/py_value.hpp"
#include "platform/unicode_text.hpp"
#include "signal_poller/stamp.hpp"
#include "trader_engine/intake.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::optional<Json> answer = fuzz::outside_json(data, size);
  if (!answer || !answer->is_object()) return 0;  // the feed hands on maps only
  const Json& item = *answer;

  const std::optional<Json> stamp = signal_stamp(item);
  if (stamp) FUZZ_CHECK(py_truthy(*stamp) && json_equal(*stamp, *stamp), py_str(*stamp));

  const std::string signal = signal_of(item);
  (void)upper_unicode(signal);
  const Json at_s = stamp_of(item);
  const std::string at_text = py_str(at_s);
  const std::optional<Json> pair = pair_member_of(item);
  (void)strip_unicode(upper_unicode(py_str(pair ? *pair : Json("BTCUSDC"))));

  const WallTime now = utc_time(2026, 1, 2, 3, 4, 5, 678901);
  const ZonedTime at = stamp_time(at_s, now);
  const std::string at_iso = iso_text(at);
  const auto again = parse_iso_datetime(at_iso);
  FUZZ_CHECK(again && again->instant == at.instant && again->offset == at.offset, at_iso);
  return 0;
}
