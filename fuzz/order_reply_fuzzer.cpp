// Order replies. The opening phase reads its order's reply without failing: the
// order stands whatever the reply says, so a reply without the fields gives no id and
// an executed quantity of 0. A closing order's id may be refused; the open-orders
// list gives the protective orders found and the ids that are cancelled.

#include "fuzz/exchange_reply.hpp"
#include "platform/py_value.hpp"
#include "trader_engine/replies.hpp"
#include "trader_engine/values.hpp"

#include <cmath>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const auto reply = fuzz::exchange_reply(data, size);
  if (!reply) return 0;

  const engine_values::OpeningReply opened = engine_values::read_opening_reply(*reply, "BTC");
  if (!reply->is_object()) FUZZ_CHECK(opened.order_id.empty() && opened.executed_qty == 0.0, opened.order_id);
  // Ended in part: what was executed was read, and is less than what was asked.
  if (opened.executed_in_part()) FUZZ_CHECK(opened.executed_read && opened.executed_qty < opened.orig_qty, py_str(*reply));

  try {
    (void)engine_values::text_member(*reply, "orderId", "close order reply");
  } catch (const Error&) {
    // The close step fails and is logged.
  }

  for (const char* side : {"SELL", "BUY"}) {
    (void)protective_orders_of(*reply, side);
    const double left = largest_protective_remainder(*reply, side);
    FUZZ_CHECK(left >= 0.0 || std::isnan(left), py_str(*reply));
    // The guard leaves a take-profit filling at its price: only one of those counts.
    if (take_profit_filling_at(*reply, side, 62000.0)) {
      FUZZ_CHECK(reply->is_array() && protective_orders_of(*reply, side).have_tp, py_str(*reply));
    }
  }
  for (const std::string& id : order_ids_of(*reply)) FUZZ_CHECK(!id.empty(), py_str(*reply));
  return 0;
}
