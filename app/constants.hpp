#pragma once
// Program constants of the desktop application.

namespace korvex {

inline constexpr const char* APP_NAME = "Korvex Helmsman";
/// The action log file, a bare name relative to the working folder.
inline constexpr const char* LOG_FILE = "KorvexHelmsman.log";

}  // namespace korvex
