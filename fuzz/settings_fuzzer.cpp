// The settings file reader. Any text reads to a record or is refused with a reason; a
// record read can be saved, and the saved text reads back to the same record with the
// same text. The e-mail notifier reads its keys from the record.

#include "emailer/emailer.hpp"
#include "fuzz/fuzz_support.hpp"
#include "platform/error.hpp"
#include "platform/json_text.hpp"
#include "platform/json_value.hpp"
#include "settings_store/settings_store.hpp"

#include <cmath>

namespace {

bool has_nan(const korvex::Json& value) {
  if (value.is_number_float()) return std::isnan(value.get<double>());
  if (!value.is_structured()) return false;
  for (const korvex::Json& item : value) {
    if (has_nan(item)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  Json record;
  try {
    record = settings_record_of(fuzz::text_of(data, size));
  } catch (const Error&) {
    return 0;  // the file is kept aside and the form starts from the defaults
  }
  FUZZ_CHECK(record.is_object(), record.dump());

  const std::string saved = to_json_text(record, 2);
  const Json loaded = settings_record_of(saved);
  FUZZ_CHECK(to_json_text(loaded, 2) == saved, saved);
  FUZZ_CHECK(has_nan(record) || json_equal(loaded, record), saved);

  try {
    (void)EmailSender::from_settings(record);
  } catch (const Error&) {
    // A port that is no whole number, or a value of a kind the form never writes.
  }
  return 0;
}
