/*
 * Runs a private Xvfb server as a child process and drives displays through Xlib and XTest.
 * PrivateXServer forks Xvfb with -displayfd 3 and reads the display number from a pipe; on
 * destruction it stops the server with SIGTERM, then SIGKILL if needed. XClient opens a display,
 * lists viewable top-level windows by WM_NAME, sends them WM_DELETE_WINDOW, copies their pixels
 * into an Image of 0xRRGGBB values and injects clicks and key strokes. X errors are discarded for
 * the whole process, so a request about a vanished window does not end the test.
 */
#include "support/x_display.hpp"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>
#include <unordered_set>

namespace korvex::testing {
namespace {

// The header stores Display* as void* so that it needs no Xlib include.
Display* dpy(void* d) { return static_cast<Display*>(d); }

// Returning 0 drops the error; Xlib's default handler would print it and exit the process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

PrivateXServer::PrivateXServer(int width, int height) {
  int fds[2];
  // fds[0] is read by the parent, and fds[1] is inherited by Xvfb.
  if (::pipe(fds) != 0) throw std::runtime_error("pipe failed");
  // For example "1280x1024x24": width, height and 24-bit depth.
  const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::close(fds[0]);
    // Xvfb is told to write to descriptor 3, so the write end is moved there; when it is already
    // 3, closing it after dup2 would lose the pipe.
    if (fds[1] != 3) {
      ::dup2(fds[1], 3);
      ::close(fds[1]);
    }
    // The child's standard streams go to /dev/null, so Xvfb's log stays out of the test output.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 0);
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", "3", "-screen", "0", screen.c_str(), "-nolisten", "tcp",
            static_cast<char*>(nullptr));
    // Reached only when exec fails; _exit skips the atexit handlers and stream flushes the child
    // copied from the parent.
    _exit(127);
  }
  ::close(fds[1]);
  _pid = pid;
  // The server writes its display number to the pipe once it accepts connections.
  std::string number;
  pollfd p{fds[0], POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Polls in 100 ms slices until a newline arrives, 30 seconds pass, or the pipe reports end or
  // error (for example when Xvfb exits).
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (::poll(&p, 1, 100) <= 0) continue;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  ::close(fds[0]);
  // The constructor is about to throw, so the destructor will not run; the child is killed and
  // reaped here instead.
  if (number.find('\n') == std::string::npos) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
    throw std::runtime_error("Xvfb did not start");
  }
  // For example, "99\n" gives ":99".
  _display = ":" + number.substr(0, number.find('\n'));
}

PrivateXServer::~PrivateXServer() {
  if (_pid <= 0) return;
  ::kill(_pid, SIGTERM);
  int status = 0;
  // Waits up to 200 × 10 ms, about two seconds, for SIGTERM to take effect, then kills and waits
  // with blocking so that no zombie remains.
  for (int i = 0; i < 200; ++i) {
    if (::waitpid(_pid, &status, WNOHANG) == _pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ::kill(_pid, SIGKILL);
  ::waitpid(_pid, &status, 0);
}

std::size_t Image::distinct_colours() const {
  return std::unordered_set<std::uint32_t>(pixels.begin(), pixels.end()).size();
}

std::size_t Image::count(std::uint32_t rgb) const {
  std::size_t n = 0;
  for (auto p : pixels) n += p == rgb ? 1 : 0;
  return n;
}

// A P6 header, then three bytes per pixel in R, G, B order, row by row from the top.
void Image::write_ppm(const std::filesystem::path& path) const {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << width << " " << height << "\n255\n";
  for (auto p : pixels) {
    const char rgb[3] = {static_cast<char>((p >> 16) & 0xFF), static_cast<char>((p >> 8) & 0xFF),
                         static_cast<char>(p & 0xFF)};
    out.write(rgb, 3);
  }
}

// "#1a2b3c" gives 0x1A2B3C; any text that is not seven characters starting with '#' throws.
std::uint32_t rgb_of(const std::string& hex) {
  if (hex.size() != 7 || hex[0] != '#') throw std::runtime_error("not a #RRGGBB colour: " + hex);
  return static_cast<std::uint32_t>(std::stoul(hex.substr(1), nullptr, 16));
}

XClient::XClient(const std::string& display) {
  _display = XOpenDisplay(display.c_str());
  if (_display == nullptr) throw std::runtime_error("cannot open display " + display);
  XSetErrorHandler(ignore_x_errors);  // windows may vanish while we look at them
}

XClient::~XClient() {
  if (_display != nullptr) XCloseDisplay(dpy(_display));
}

std::vector<unsigned long> XClient::mapped_windows_titled(const std::string& title) {
  Display* d = dpy(_display);
  Window root_return = 0, parent = 0;
  Window* children = nullptr;
  unsigned int n = 0;
  std::vector<unsigned long> out;
  if (XQueryTree(d, DefaultRootWindow(d), &root_return, &parent, &children, &n) == 0) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes attrs;
    // Skipped: windows whose attributes cannot be read (already gone) or that are not viewable.
    if (XGetWindowAttributes(d, children[i], &attrs) == 0 || attrs.map_state != IsViewable) continue;
    XTextProperty prop;
    if (XGetWMName(d, children[i], &prop) == 0 || prop.value == nullptr) continue;
    // Compared byte for byte over prop.nitems, so the title must match exactly.
    const std::string name(reinterpret_cast<const char*>(prop.value), prop.nitems);
    XFree(prop.value);
    if (name == title) out.push_back(children[i]);
  }
  if (children != nullptr) XFree(children);
  return out;
}

std::optional<unsigned long> XClient::wait_for_window(const std::string& title, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto found = mapped_windows_titled(title);
    // XQueryTree lists children from the bottom of the stacking order up, so this is the lowest
    // matching window.
    if (!found.empty()) return found.front();
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 5 ms until the deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool XClient::request_close(unsigned long window) {
  Display* d = dpy(_display);
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(d, "WM_DELETE_WINDOW", False);
  Atom* list = nullptr;
  int count = 0;
  bool supported = false;
  // Sends only when the window lists WM_DELETE_WINDOW in its WM_PROTOCOLS; otherwise it returns
  // false with nothing sent.
  if (XGetWMProtocols(d, window, &list, &count) != 0) {
    for (int i = 0; i < count; ++i) supported = supported || list[i] == delete_window;
    XFree(list);
  }
  if (!supported) return false;
  XEvent ev;
  std::memset(&ev, 0, sizeof ev);
  // The ICCCM layout of the message: type WM_PROTOCOLS, format 32, data.l[0] the protocol atom and
  // l[1] a timestamp. An empty event mask delivers it to the client that created the window.
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = protocols;
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(delete_window);
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  // Flushed at once, since no reply will push the request out.
  XFlush(d);
  return true;
}

Image XClient::capture(unsigned long window) {
  Display* d = dpy(_display);
  Image image;
  XWindowAttributes attrs;
  // An empty Image when the window is gone or its pixels cannot be read.
  if (XGetWindowAttributes(d, window, &attrs) == 0) return image;
  XImage* x = XGetImage(d, window, 0, 0, static_cast<unsigned>(attrs.width), static_cast<unsigned>(attrs.height),
                        AllPlanes, ZPixmap);
  if (x == nullptr) return image;
  image.width = attrs.width;
  image.height = attrs.height;
  image.pixels.reserve(static_cast<size_t>(attrs.width) * static_cast<size_t>(attrs.height));
  for (int y = 0; y < attrs.height; ++y) {
    for (int col = 0; col < attrs.width; ++col) {
      const unsigned long p = XGetPixel(x, col, y);
      // Each channel is masked and then shifted down by the position of the mask's lowest set bit;
      // with masks 0xFF0000, 0xFF00 and 0xFF, pixel 0x123456 gives r 0x12, g 0x34, b 0x56.
      const auto r = static_cast<std::uint32_t>((p & x->red_mask) >> __builtin_ctzl(x->red_mask));
      const auto g = static_cast<std::uint32_t>((p & x->green_mask) >> __builtin_ctzl(x->green_mask));
      const auto b = static_cast<std::uint32_t>((p & x->blue_mask) >> __builtin_ctzl(x->blue_mask));
      image.pixels.push_back((r << 16) | (g << 8) | b);
    }
  }
  XDestroyImage(x);
  return image;
}

void XClient::click(int x, int y) {
  Display* d = dpy(_display);
  // The pointer moves first so the press lands at (x, y); XSync returns once the server has
  // processed the motion, press and release.
  XTestFakeMotionEvent(d, DefaultScreen(d), x, y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
}

void XClient::type_key(const std::string& keysym) {
  Display* d = dpy(_display);
  const KeySym sym = XStringToKeysym(keysym.c_str());
  // An unknown name gives NoSymbol, and a keysym with no key in the server's keymap gives keycode
  // 0; both cases throw.
  const KeyCode code = sym == NoSymbol ? 0 : XKeysymToKeycode(d, sym);
  if (code == 0) throw std::runtime_error("no key for " + keysym);
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

}  // namespace korvex::testing
