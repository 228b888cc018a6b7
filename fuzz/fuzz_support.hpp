#pragma once
// What every fuzz target shares: the process set up as the desktop program runs it
// (a comma-decimal locale, a time zone with daylight saving time), a check that
// stops the run with the input that broke it, and small readers of the input bytes.
// Include it once per target: it defines the target's LLVMFuzzerInitialize.

#include "platform/error.hpp"
#include "platform/json_value.hpp"

#include <clocale>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::fuzz {

/// Stops the run: libFuzzer reports the abort as a crash and keeps the input.
[[noreturn]] inline void fail(const char* file, int line, const char* check, std::string_view detail) {
  std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, check);
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::abort();
}

/// The input as text.
inline std::string_view text_of(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// The first eight bytes of the input as a double (any bit pattern), zero when shorter.
inline double double_of(const std::uint8_t* data, std::size_t size) {
  double value = 0.0;
  if (size >= sizeof value) std::memcpy(&value, data, sizeof value);
  return value;
}

/// The input decoded by the JSON reader of outside input; nothing when it refuses it.
inline std::optional<Json> outside_json(const std::uint8_t* data, std::size_t size) {
  try {
    return parse_json(text_of(data, size));
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace korvex::fuzz

/// Fails the run with the input unless `condition` holds; `detail` (a text) says more.
#define FUZZ_CHECK(condition, detail)                                         \
  do {                                                                        \
    if (!(condition)) ::korvex::fuzz::fail(__FILE__, __LINE__, #condition, (detail)); \
  } while (false)

/// Readers must not follow the process locale: every target runs under one whose
/// decimal separator is a comma, as the program does on an Italian desktop.
extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/) {
  bool comma_locale = false;
  for (const char* name : {"it_IT.UTF-8", "it_IT.utf8", "de_DE.UTF-8", "fr_FR.UTF-8"}) {
    if (std::setlocale(LC_ALL, name) != nullptr) {
      comma_locale = true;
      break;
    }
  }
  if (!comma_locale) std::fprintf(stderr, "fuzz: no comma-decimal locale is installed; running in the C locale\n");
  setenv("TZ", "Europe/Rome", 1);
  tzset();
  return 0;
}
