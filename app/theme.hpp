#pragma once
// The window's one dark look: 11 colours and 7 fonts, fixed for the whole run.
// Colours are Tk colour texts; fonts are Tk font descriptions (family, size in points,
// optional style).

namespace korvex {

inline constexpr const char* THEME_BG = "#1A1F36";
inline constexpr const char* THEME_PANEL = "#0B1020";
inline constexpr const char* THEME_CARD = "#0F1730";
inline constexpr const char* THEME_CARD_2 = "#101B3A";
inline constexpr const char* THEME_BORDER = "#1E2A4A";
inline constexpr const char* THEME_TEXT = "#E6F1FF";
inline constexpr const char* THEME_MUTED = "#9FB3C8";
inline constexpr const char* THEME_ACCENT = "#00FFE1";
inline constexpr const char* THEME_WARNING = "#C9B458";
inline constexpr const char* THEME_SUCCESS = "#3FD1A2";
inline constexpr const char* THEME_DANGER = "#C94A5A";

inline constexpr const char* FONT_UI = "{Segoe UI} 10";
inline constexpr const char* FONT_UI_BOLD = "{Segoe UI} 10 bold";
inline constexpr const char* FONT_SMALL = "{Segoe UI} 9";
inline constexpr const char* FONT_SMALL_B = "{Segoe UI} 9 bold";
inline constexpr const char* FONT_TITLE = "{Segoe UI Semibold} 18";
inline constexpr const char* FONT_SUBTITLE = "{Segoe UI} 12 bold";
inline constexpr const char* FONT_MONO = "Consolas 9";

}  // namespace korvex
