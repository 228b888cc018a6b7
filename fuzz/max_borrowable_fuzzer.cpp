// Amounts: the borrow-limit reply, and any member of a reply map read as an amount
// (missing or empty is 0, a number or a decimal text, anything else refused).

#include "fuzz/exchange_reply.hpp"
#include "platform/text.hpp"
#include "trader_engine/values.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto reply = fuzz::exchange_reply(data, size);
  if (!reply) return 0;
  try {
    (void)fixed_text(max_borrowable_of(*reply) * 0.91, 6);
  } catch (const Error&) {
    // The prefetch fails and is logged; the cached limits stay.
  }
  if (!reply->is_object()) return 0;
  for (const auto& [key, value] : reply->items()) {
    try {
      (void)engine_values::amount_of(*reply, key.c_str(), "reply");
    } catch (const Error&) {
    }
  }
  return 0;
}
