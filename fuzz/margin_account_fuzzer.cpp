// The margin account replies, isolated and cross: the position of the pair by its
// debt, with its debts and balances as the portfolio line shows them.

#include "fuzz/exchange_reply.hpp"
#include "platform/text.hpp"
#include "trader_engine/replies.hpp"

namespace {

void show(const korvex::DebtPosition& p) {
  using korvex::fixed_text;
  FUZZ_CHECK(p.pos == "long" || p.pos == "short" || p.pos == "flat", p.pos);
  (void)(fixed_text(p.free_base, 6) + fixed_text(p.free_quote, 2) + fixed_text(p.borrowed_base, 6) +
         fixed_text(p.borrowed_quote, 2) + fixed_text(p.unlocked_base, 6));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto reply = fuzz::exchange_reply(data, size);
  if (!reply) return 0;
  try {
    show(isolated_debt_position(*reply, "BTCUSDC"));
  } catch (const Error&) {
    // The step that reads the position fails and is logged.
  }
  try {
    show(cross_debt_position(*reply, "BTC", "USDC"));
  } catch (const Error&) {
  }
  return 0;
}
