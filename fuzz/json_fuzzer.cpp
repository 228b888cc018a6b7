// The JSON reader of outside input (signal answers): `parse_json`. A value it reads
// has a text form for the log, and both writers' texts read back to the same value.

#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/json_text.hpp"
#include "platform/json_value.hpp"
#include "platform/py_value.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

using korvex::Json;

/// Nesting depth: 0 for a scalar, 1 for a flat list or map.
int depth_of(const Json& value) {
  if (!value.is_structured()) return 0;
  int deepest = 0;
  for (const Json& item : value) deepest = std::max(deepest, depth_of(item));
  return deepest + 1;
}

/// Whether every floating-point number in `value` is finite.
bool all_finite(const Json& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (!value.is_structured()) return true;
  for (const Json& item : value) {
    if (!all_finite(item)) return false;
  }
  return true;
}

/// The deepest nesting that the strict reader of settings files takes.
constexpr int kStrictReaderDepth = 512;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  // With a credential to keep out, neither the value's texts and keys nor the error
  // text hold it, whatever escapes the input uses.
  {
    static const std::vector<std::string> kSecrets{"Kq7L"};
    std::string shown;
    try {
      shown = parse_json(fuzz::text_of(data, size), kSecrets).dump(-1, ' ', false, Json::error_handler_t::replace);
    } catch (const Error& e) {
      shown = e.what();
    }
    FUZZ_CHECK(shown.find(kSecrets[0]) == std::string::npos, shown);
  }

  const std::optional<Json> read = fuzz::outside_json(data, size);
  if (!read) return 0;
  const Json& value = *read;
  FUZZ_CHECK(json_equal(value, value), value.dump());
  (void)py_str(value);
  (void)py_truthy(value);

  // The library's own text reads back through the same reader to the same value.
  if (all_finite(value)) {
    const std::string compact = value.dump();
    FUZZ_CHECK(json_equal(parse_json(compact), value), compact);
  }

  // Our writer takes every value read, and the strict reader reads its text back.
  const std::string written = to_json_text(value, 2);
  if (depth_of(value) <= kStrictReaderDepth) {
    const Json again = parse_json_text(written);
    FUZZ_CHECK(json_equal(again, value), written);
    FUZZ_CHECK(to_json_text(again, 2) == written, written);
  }
  return 0;
}
