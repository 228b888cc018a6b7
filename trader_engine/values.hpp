#pragma once
// How every step of the engine reads a settings record and the maps of an exchange
// reply: missing keys, empty values and decimal texts. Internal to the engine.

#include "platform/decimal.hpp"
#include "platform/error.hpp"
#include "platform/json.hpp"
#include "platform/py_value.hpp"
#include "platform/text.hpp"
#include "platform/unicode_text.hpp"

#include <cmath>
#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace korvex::engine_values {

inline const char* const kDefaultSymbol = "BTCUSDC";

/// A long is closed with a little less than its base holding, a short with a little
/// more than its base debt (the debt grows with interest while the order travels).
inline constexpr double kCloseLongShare = 0.999;
inline constexpr double kCloseShortShare = 1.001;
/// The exchange's standard commission, taken from the asset bought: a buy that closes a
/// short brings in this much less base than it buys, so it buys that much more.
inline constexpr double kBuyCommissionShare = 0.001;

/// The exchange's least order value is checked at a recent average price, which may
/// lie above the last: an order sized up to that value keeps this margin over it.
inline constexpr double kLeastValueMargin = 1.01;

/// True for "long" and "short".
inline bool is_open_position(const std::string& pos) { return pos == "long" || pos == "short"; }

/// The text of an error caught in a `catch (...)`.
inline std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(std::move(error));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

/// The text of the error being handled; only inside a `catch`.
inline std::string current_error_text() { return error_text(std::current_exception()); }

/// True when the error being handled is a request that the server refused, or that
/// was not sent at all: it took no effect. Only inside a `catch`.
inline bool current_error_refused() {
  try {
    throw;
  } catch (const Error& e) {
    return e.outcome() == RequestOutcome::Refused;
  } catch (...) {
    return false;
  }
}

/// The setting `key`, or null when it is missing (or the record is not a map).
inline Json setting(const Json& s, const char* key) {
  if (!s.is_object()) return nullptr;
  const auto it = s.find(key);
  return it == s.end() ? Json(nullptr) : *it;
}

/// A text setting: its value when it is a text, its text form when it is another
/// non-empty value, `fallback` when it is missing or empty.
inline std::string setting_text(const Json& s, const char* key, const std::string& fallback) {
  const Json value = setting(s, key);
  if (!py_truthy(value)) return fallback;
  return value.is_string() ? value.get<std::string>() : py_str(value);
}

/// The truth of a switch setting; `fallback` only when the key is missing.
inline bool setting_flag(const Json& s, const char* key, bool fallback) {
  if (!s.is_object()) return fallback;
  const auto it = s.find(key);
  return it == s.end() ? fallback : py_truthy(*it);
}

/// Isolated margin only when `margin_mode` is exactly "isolated" (the default).
inline bool is_isolated_mode(const Json& s) {
  if (!s.is_object() || !s.contains("margin_mode")) return true;
  const Json& mode = s["margin_mode"];
  return mode.is_string() && mode.get_ref<const std::string&>() == "isolated";
}

/// The pair of the `symbol` setting, "BTCUSDC" when missing or empty, upper-cased.
inline std::string settings_symbol(const Json& s) { return upper_unicode(setting_text(s, "symbol", kDefaultSymbol)); }

/// The member `key` of a map from an exchange reply, or nullptr when it is absent;
/// throws when `map` is not a map.
inline const Json* member_of(const Json& map, const char* key, const char* what) {
  if (!map.is_object()) throw Error(std::string(what) + " is not a map");
  const auto it = map.find(key);
  return it == map.end() ? nullptr : &*it;
}

/// An amount of an exchange reply: missing, null or empty is 0; a number as it is;
/// a text read as a decimal number. Anything else fails.
inline double amount_of(const Json& map, const char* key, const char* what) {
  const Json* value = member_of(map, key, what);
  if (value == nullptr || !py_truthy(*value)) return 0.0;
  if (value->is_boolean()) return 1.0;
  if (const auto parsed = decimal_of(*value)) return *parsed;
  throw Error(std::string(what) + " " + key + " is not a number: " + clipped(py_str(*value)));
}

/// True when the exchange refused an order because the price has already passed it:
/// a stop or take-profit that would trigger at once, or a one-cancels-other order
/// whose prices do not lie on both sides of the last price.
inline bool refused_for_price(const Error& error) {
  if (error.outcome() != RequestOutcome::Refused) return false;
  const std::string_view text = error.what();
  return text.find("would trigger immediately") != std::string_view::npos ||
         text.find("relationship of the prices") != std::string_view::npos;
}

/// The first of `types` that the pair's filters hold with a non-empty value, else an
/// empty map.
inline Json filter_of(const Json& filters, std::initializer_list<const char*> types) {
  for (const char* type : types) {
    const Json* f = member_of(filters, type, "exchange filters");
    if (f != nullptr && py_truthy(*f)) return *f;
  }
  return Json::object();
}

/// The quantity filter: `LOT_SIZE`, else `MARKET_LOT_SIZE`, else an empty map.
inline Json quantity_filter(const Json& filters) { return filter_of(filters, {"LOT_SIZE", "MARKET_LOT_SIZE"}); }

/// The pair's grid and least order: the quantity filter's `stepSize` and `minQty`,
/// the price filter's `tickSize`, and the `minNotional` of the `NOTIONAL` filter (else
/// `MIN_NOTIONAL`); 0 when missing or empty. Throws for a value that is not a number.
struct Grid {
  double step = 0.0;
  double tick = 0.0;
  double min_qty = 0.0;
  double min_notional = 0.0;
};
inline Grid grid_of(const Json& filters) {
  const Json lot = quantity_filter(filters);
  return Grid{amount_of(lot, "stepSize", "quantity filter"),
              amount_of(filter_of(filters, {"PRICE_FILTER"}), "tickSize", "price filter"),
              amount_of(lot, "minQty", "quantity filter"),
              amount_of(filter_of(filters, {"NOTIONAL", "MIN_NOTIONAL"}), "minNotional", "notional filter")};
}

/// True when the exchange takes an order of `qty` at `price` on this grid: a
/// quantity above zero, at least `min_qty`, worth at least `min_notional`.
inline bool meets_minimum(const Grid& grid, double qty, double price) {
  return qty > 0.0 && !(grid.min_qty > 0.0 && qty < grid.min_qty) &&
         !(grid.min_notional > 0.0 && qty * price < grid.min_notional);
}

/// `base` on the step grid when that is worth an order at `price` (`meets_minimum`),
/// else 0. Throws as `_floor_to_step` (trader_engine/helpers.hpp).
double worth_an_order(double base, const Grid& grid, double price);

/// A member of a reply as text, "" when it is absent (an order id: its digits).
inline std::string text_member(const Json& map, const char* key, const char* what) {
  const Json* value = member_of(map, key, what);
  if (value == nullptr) return "";
  return value->is_string() ? value->get<std::string>() : py_str(*value);
}

/// What the engine reads of a market order's reply (an opening's, a close's).
struct OpeningReply {
  std::string order_id;       ///< `orderId` as text; "" when missing
  double executed_qty = 0.0;  ///< `executedQty`; 0 when missing or unreadable
  /// `executedQty` less the `commission` of every fill paid in the base asset: what
  /// the account holds of the order. 0 when `executedQty` is 0 or unreadable.
  double net_qty = 0.0;
  double quote_qty = 0.0;  ///< `cummulativeQuoteQty`; 0 when missing or unreadable
  double orig_qty = 0.0;   ///< `origQty`; 0 when missing or unreadable
  std::string status;      ///< `status`; "" when missing or unreadable
  /// The exchange ended the order without executing any of it: `executedQty` reads 0
  /// and the status is final (expired, cancelled or rejected).
  [[nodiscard]] bool executed_nothing() const {
    return executed_read && executed_qty == 0.0 &&
           (status == "EXPIRED" || status == "EXPIRED_IN_MATCH" || status == "CANCELED" || status == "REJECTED");
  }
  /// The exchange ended the order with part of it unexecuted: its status is final
  /// and `executedQty` is below `origQty`.
  [[nodiscard]] bool executed_in_part() const {
    return executed_read && executed_qty < orig_qty &&
           (status == "EXPIRED" || status == "EXPIRED_IN_MATCH" || status == "CANCELED");
  }
  bool executed_read = false;  ///< `executedQty` was there and read as a number
};

/// Reads an opening order's reply for a pair whose base asset is `base`. A reply that
/// is not a map reads as one without any of the fields; a fill or commission that
/// cannot be read counts as no commission. Never fails.
inline OpeningReply read_opening_reply(const Json& res, const std::string& base) {
  OpeningReply out;
  if (!res.is_object()) return out;
  try {
    out.order_id = text_member(res, "orderId", "open order reply");
  } catch (...) {
    out.order_id.clear();
  }
  try {
    out.executed_qty = amount_of(res, "executedQty", "open order reply");
    out.executed_read = member_of(res, "executedQty", "open order reply") != nullptr;
  } catch (...) {
    out.executed_qty = 0.0;
  }
  try {
    out.status = text_member(res, "status", "open order reply");
  } catch (...) {
    out.status.clear();
  }
  try {
    out.orig_qty = amount_of(res, "origQty", "open order reply");
  } catch (...) {
    out.orig_qty = 0.0;
  }
  try {
    out.quote_qty = amount_of(res, "cummulativeQuoteQty", "open order reply");
  } catch (...) {
    out.quote_qty = 0.0;
  }
  if (!(out.executed_qty > 0.0) || !std::isfinite(out.executed_qty)) return out;

  // Worked in exact decimals, so that a net quantity on the step grid stays on it.
  Decimal net = Decimal::from_double(out.executed_qty);
  const Json* fills = member_of(res, "fills", "open order reply");
  if (fills != nullptr && fills->is_array()) {
    for (const Json& fill : *fills) {
      try {
        if (!fill.is_object() || text_member(fill, "commissionAsset", "fill") != base) continue;
        const double commission = amount_of(fill, "commission", "fill");
        if (std::isfinite(commission)) net = net - Decimal::from_double(commission);
      } catch (...) {
        // This fill's commission is unreadable: counted as none.
      }
    }
  }
  out.net_qty = net.is_negative() ? 0.0 : net.to_double();
  return out;
}

}  // namespace korvex::engine_values
