// The time reply. `serverTime` is taken only as a whole number of milliseconds from 0
// to 2^53; anything else fails the synchronisation, so that the clock offset and the
// time stamps worked out from it stay in range.

#include "fuzz/exchange_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto reply = fuzz::exchange_reply(data, size);
  if (!reply) return 0;
  try {
    const std::int64_t ms = server_time_of(*reply);
    FUZZ_CHECK(ms >= 0 && ms <= (std::int64_t{1} << 53), std::to_string(ms));
  } catch (const Error&) {
    // The synchronisation fails and keeps the last offset.
  }
  return 0;
}
