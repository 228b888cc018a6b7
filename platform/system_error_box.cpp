/*
 * Shows the system's modal error box on Windows and does nothing elsewhere.
 */
#include "platform/system_error_box.hpp"

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

namespace korvex {

#ifdef _WIN32
namespace {

// MultiByteToWideChar is called twice: first with no buffer to learn the count of UTF-16 units,
// then to fill a string of that size; a failed count gives an empty text.
std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

}  // namespace

void show_system_error_box(std::string_view caption, std::string_view text) noexcept {
  try {
    const std::wstring wide_text = widen(text);
    const std::wstring wide_caption = widen(caption);
    (void)MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONERROR);  // type 16
  } catch (...) {
  }
}
#else
void show_system_error_box(std::string_view /*caption*/, std::string_view /*text*/) noexcept {}
#endif

}  // namespace korvex
