// The ticker reply: its price, and the texts the engine logs and sends with it.

#include "fuzz/exchange_reply.hpp"
#include "platform/text.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto reply = fuzz::exchange_reply(data, size);
  if (!reply) return 0;
  double price = 0.0;
  try {
    price = ticker_price_of(*reply);
  } catch (const Error&) {
    return 0;  // the trade ends with "ticker fail"; the monitor counts the price as 0
  }
  (void)fixed_text(price, 8);
  (void)fixed_text(price * 0.992, 8);
  try {
    (void)amount_text(price);
  } catch (const Error&) {
    // A price that is not finite has no amount text.
  }
  return 0;
}
