#pragma once
// Program constants of the desktop application.

namespace korvex {

inline constexpr const char* APP_NAME = "Korvex Helmsman";

}  // namespace korvex
