#pragma once
// The operating system's own modal error box, for reports when no GUI toolkit can
// be used. Only Windows has one (MessageBoxW); elsewhere this does nothing.

#include <string_view>

namespace korvex {

/// On Windows, shows `text` under `caption` with the error icon and one OK button,
/// owned by no window, and returns when the user has closed it. Elsewhere it returns
/// at once. Never throws; a box that cannot be shown is ignored.
void show_system_error_box(std::string_view caption, std::string_view text) noexcept;

}  // namespace korvex
