/*
 * Runs signal_stamp over a table of parsed items and checks which value comes back as the stamp,
 * or that none does.
 */
#include "signal_poller/stamp.hpp"

#include <gtest/gtest.h>

namespace korvex {
namespace {

TEST(SignalStamp, FirstTruthyOfAtTimestampUtcTs) {
  struct Case {
    const char* item;
    const char* stamp;  // nullptr: no stamp
  };
  // Read from the cases, the keys are tried in the order at, timestamp_utc, ts, whatever their
  // order in the text, and are matched case-sensitively. 0, 0.0, "", null, false, [] and {} are
  // passed over, while the string "0" and 5.0 count. An item that is not an object, or has only
  // other keys such as timestamp, gives no stamp.
  constexpr Case kCases[] = {
      {R"({"at":"2026-01-02T03:04:05Z","timestamp_utc":"x","ts":1})", R"("2026-01-02T03:04:05Z")"},
      {R"({"ts":1,"timestamp_utc":"x"})", R"("x")"},
      {R"({"ts":1767323045000})", "1767323045000"},
      {R"({"at":0,"ts":"later"})", R"("later")"},
      {R"({"at":"","ts":"later"})", R"("later")"},
      {R"({"at":null,"timestamp_utc":false,"ts":[1]})", "[1]"},
      {R"({"at":0.0,"ts":{"k":1}})", R"({"k":1})"},
      {R"({"at":[],"timestamp_utc":{},"ts":true})", "true"},
      {R"({"at":5.0})", "5.0"},
      {R"({"at":"0"})", R"("0")"},
      {R"({"at":0,"timestamp_utc":"","ts":[]})", nullptr},
      {R"({"signal":"buy","timestamp":1767323045})", nullptr},
      {R"({"AT":"x"})", nullptr},
      {R"({})", nullptr},
      {R"(["at"])", nullptr},
      {R"("at")", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.item);
    const std::optional<Json> stamp = signal_stamp(Json::parse(c.item));
    if (c.stamp == nullptr) {
      EXPECT_FALSE(stamp.has_value());
      continue;
    }
    ASSERT_TRUE(stamp.has_value());
    // Both sides are dumped, so the stamp must match in kind and spelling, for example 5.0 rather
    // than 5, and an object or array stamp comes back whole.
    EXPECT_EQ(stamp->dump(), Json::parse(c.stamp).dump());
  }
}

}  // namespace
}  // namespace korvex
