#pragma once
// A private X display for tests that run a whole program: its own Xvfb server, so that
// windows of other tests never mix in, and a small X client that finds top-level
// windows by title, sends them the window manager's close request, reads their pixels
// and acts as the person at the display (pointer clicks and key strokes, XTest).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace korvex::testing {

/// An Xvfb server on a free display number (24-bit colour), stopped with the object.
class PrivateXServer {
 public:
  /// Throws std::runtime_error when the server does not come up.
  explicit PrivateXServer(int width = 1280, int height = 1024);
  ~PrivateXServer();
  PrivateXServer(const PrivateXServer&) = delete;
  PrivateXServer& operator=(const PrivateXServer&) = delete;

  /// ":<n>"
  [[nodiscard]] const std::string& display() const { return _display; }
  [[nodiscard]] pid_t pid() const { return _pid; }

 private:
  pid_t _pid = -1;
  std::string _display;
};

/// Pixels as 0xRRGGBB, row by row.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;

  [[nodiscard]] std::size_t distinct_colours() const;
  [[nodiscard]] std::size_t count(std::uint32_t rgb) const;
  /// Writes a binary PPM file.
  void write_ppm(const std::filesystem::path& path) const;
};

/// "#RRGGBB" as 0xRRGGBB.
[[nodiscard]] std::uint32_t rgb_of(const std::string& hex);

class XClient {
 public:
  /// Throws std::runtime_error when the display cannot be opened.
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  /// The direct children of the root window titled `title` (WM_NAME) that are mapped.
  /// Without a window manager these are the programs' own top-level windows.
  [[nodiscard]] std::vector<unsigned long> mapped_windows_titled(const std::string& title);
  /// The same, waiting up to `timeout` for the first one.
  [[nodiscard]] std::optional<unsigned long> wait_for_window(const std::string& title,
                                                             std::chrono::milliseconds timeout);
  /// What a window manager sends when the user closes the window: a WM_PROTOCOLS
  /// client message with WM_DELETE_WINDOW. Returns false when the window does not take
  /// part in that protocol.
  bool request_close(unsigned long window);
  /// The window's pixels as they are now on the screen.
  [[nodiscard]] Image capture(unsigned long window);
  /// A click of the first pointer button at (`x`, `y`) of the screen, as the server
  /// gets it from the pointer: it goes to whatever window is on top there. Only on a
  /// display of the test's own.
  void click(int x, int y);
  /// One stroke of the key that types `keysym` ("a", "Tab", "space"), as the server gets
  /// it from the keyboard. Only on a display of the test's own.
  void type_key(const std::string& keysym);

 private:
  void* _display = nullptr;  // Display*
};

}  // namespace korvex::testing
