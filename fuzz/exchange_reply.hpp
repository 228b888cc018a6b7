#pragma once
// The input of an exchange-reply target: an answer's body, decoded as the exchange
// client decodes every reply.

#include "binance_margin/client.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"

#include <optional>

namespace korvex::fuzz {

/// The decoded reply; nothing for a body that is not JSON, which the client refuses.
inline std::optional<Json> exchange_reply(const std::uint8_t* data, std::size_t size) {
  try {
    return parse_reply(std::string(text_of(data, size)));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace korvex::fuzz
