// The window as a person sees it: screenshots of the real window, alone on a private X
// display, read pixel by pixel.
#include "app/main_window.hpp"

#include "app/theme.hpp"
#include "support/fake_http_server.hpp"
#include "support/program_texts.hpp"
#include "support/x_display.hpp"
#include "window_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>

namespace korvex {
namespace {

using testing::CannedReply;
using testing::FakeHttpServer;
using testing::Image;
using testing::PrivateXServer;
using testing::rgb_of;
using testing::SeenRequest;
using testing::TestWindow;
using testing::XClient;

/// A day of five-minute closes of a pair near 97 000, as the exchange sends them.
std::string day_of_candles() {
  Json candles = Json::array();
  for (int i = 0; i < 288; ++i) {
    const double close = 97000.0 + 1500.0 * std::sin(i / 30.0);
    candles.push_back(Json::array({1767225600000 + i * 300000LL, "0", "0", "0", std::to_string(close), "0"}));
  }
  return candles.dump();
}

/// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : _name(name) {
    if (const char* old = std::getenv(name)) _old = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (_old) {
      ::setenv(_name, _old->c_str(), 1);
    } else {
      ::unsetenv(_name);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* _name;
  std::optional<std::string> _old;
};

/// A rectangle of the screenshot, in the window's own coordinates; x1, y1 exclusive.
struct Box {
  int x0, y0, x1, y1;

  [[nodiscard]] bool inside(const Box& outer) const {
    return x0 >= outer.x0 && y0 >= outer.y0 && x1 <= outer.x1 && y1 <= outer.y1;
  }
  [[nodiscard]] Box offset(int dx, int dy) const { return Box{x0 + dx, y0 + dy, x1 + dx, y1 + dy}; }
};

std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << "(" << b.x0 << "," << b.y0 << ")-(" << b.x1 << "," << b.y1 << ")";
}

/// Pixels of exactly `rgb` in `box`.
std::size_t count_in(const Image& image, const Box& box, std::uint32_t rgb) {
  std::size_t n = 0;
  for (int y = std::max(0, box.y0); y < std::min(image.height, box.y1); ++y) {
    for (int x = std::max(0, box.x0); x < std::min(image.width, box.x1); ++x) {
      n += image.pixels[static_cast<std::size_t>(y) * image.width + x] == rgb ? 1 : 0;
    }
  }
  return n;
}

double distance(std::uint32_t a, std::uint32_t b) {
  const auto channel = [](std::uint32_t c, int shift) { return static_cast<double>((c >> shift) & 0xFF); };
  double sum = 0.0;
  for (int shift : {16, 8, 0}) sum += std::pow(channel(a, shift) - channel(b, shift), 2);
  return std::sqrt(sum);
}

/// Pixels in `box` nearer to the text colour `fg` than to the background `bg`: the ink
/// of small, smoothed letters, whose edges blend the two.
std::size_t ink_in(const Image& image, const Box& box, const char* fg, const char* bg) {
  std::size_t n = 0;
  for (int y = std::max(0, box.y0); y < std::min(image.height, box.y1); ++y) {
    for (int x = std::max(0, box.x0); x < std::min(image.width, box.x1); ++x) {
      const std::uint32_t p = image.pixels[static_cast<std::size_t>(y) * image.width + x];
      n += distance(p, rgb_of(fg)) < distance(p, rgb_of(bg)) ? 1 : 0;
    }
  }
  return n;
}

/// The colours ("#RRGGBB") of the one-pixel outline of `box`, each with its count.
std::map<std::string, int> outline_colours(const Image& image, const Box& box) {
  std::map<std::string, int> out;
  const auto at = [&](int x, int y) {
    char hex[8];
    std::snprintf(hex, sizeof hex, "#%06X", image.pixels[static_cast<std::size_t>(y) * image.width + x]);
    return std::string(hex);
  };
  for (int x = box.x0; x < box.x1; ++x) {
    ++out[at(x, box.y0)];
    ++out[at(x, box.y1 - 1)];
  }
  for (int y = box.y0 + 1; y < box.y1 - 1; ++y) {
    ++out[at(box.x0, y)];
    ++out[at(box.x1 - 1, y)];
  }
  return out;
}

/// The X server of this file's tests, alone with their windows. It lives as long as the
/// process: Tk keeps its connection to a display after the windows on it are gone.
PrivateXServer& own_display() {
  static PrivateXServer x;
  return x;
}

/// The real window alone on an X server of its own, its chart fed by a loopback
/// exchange with a day of candles.
class WindowLook : public ::testing::Test {
 protected:
  void open(const std::string& geometry) {
    w = testing::make_window({.chart_exchange = exchange_endpoint()});
    tk().call({"wm", "geometry", ".", geometry});
    tk().update();
  }

  ExchangeEndpoint exchange_endpoint() const {
    ExchangeEndpoint e;
    e.base_url = exchange.base_url();
    return e;
  }

  Tk& tk() { return w.tk(); }

  /// Runs the window until the chart has drawn the day's line.
  void wait_for_chart() {
    ASSERT_TRUE(testing::run_until(w, [&] {
      return !tk().call_list({w.app->_chart_canvas->widget(), "find", "withtag", "line"}).empty();
    }));
    tk().update();
  }

  /// The widget's place inside the top-level window.
  Box box_of(const std::string& widget) {
    const int x = std::stoi(tk().call({"winfo", "rootx", widget})) - std::stoi(tk().call({"winfo", "rootx", "."}));
    const int y = std::stoi(tk().call({"winfo", "rooty", widget})) - std::stoi(tk().call({"winfo", "rooty", "."}));
    return Box{x, y, x + std::stoi(tk().call({"winfo", "width", widget})),
               y + std::stoi(tk().call({"winfo", "height", widget}))};
  }

  /// A canvas item's bounding box, in the window's coordinates.
  Box item_box(const std::string& canvas, const std::string& item) {
    const auto b = tk().call_list({canvas, "bbox", item});
    const Box c = box_of(canvas);
    return Box{std::stoi(b.at(0)), std::stoi(b.at(1)), std::stoi(b.at(2)), std::stoi(b.at(3))}.offset(c.x0, c.y0);
  }

  /// The window's pixels as the X server shows them now.
  Image shot() {
    tk().update();
    XClient client(own_display().display());
    return client.capture(std::stoul(tk().call({"wm", "frame", "."}), nullptr, 0));
  }

  ScopedEnv display{"DISPLAY", own_display().display()};
  FakeHttpServer exchange{[](const SeenRequest& r) {
    if (r.path != "/api/v3/klines") return CannedReply{404, "{}"};
    return CannedReply{200, day_of_candles()};
  }};
  TestWindow w;
};

struct ChartSizeCase {
  const char* geometry;
  std::size_t least_value_labels;
};

// The window's initial size, and its minimum size, where the chart card is at its
// smallest: the texts still lie inside, but there is room for a sliver of plot only.
constexpr ChartSizeCase kChartSizes[] = {{"1120x780", 3}, {"1040x740", 0}};

TEST_F(WindowLook, TheChartsTitleAndLabelsAreDrawnInsideTheChartCard) {
  for (const auto& size : kChartSizes) {
    SCOPED_TRACE(size.geometry);
    open(size.geometry);
    wait_for_chart();
    const Image image = shot();
    image.write_ppm(std::string("korvex_chart_") + size.geometry + ".ppm");  // beside the test, for a look by eye
    ASSERT_EQ(std::to_string(image.width) + "x" + std::to_string(image.height), size.geometry);
    const std::string canvas = w.app->_chart_canvas->widget();
    const Box card = box_of(w.app->card_chart);
    const Box drawing = box_of(canvas);
    const auto items = [&](const char* tag) { return tk().call_list({canvas, "find", "withtag", tag}); };

    // The pair above the plot, in the window's text colour, its letters on the screen.
    const auto title = items("title");
    ASSERT_EQ(title.size(), 1u);
    EXPECT_EQ(tk().call({canvas, "itemcget", title[0], "-text"}), "BTCUSDC");
    EXPECT_EQ(tk().call({canvas, "itemcget", title[0], "-fill"}), THEME_TEXT);
    const Box title_box = item_box(canvas, title[0]);
    EXPECT_TRUE(title_box.inside(drawing)) << title_box << " in " << drawing;
    EXPECT_GE(ink_in(image, title_box, THEME_TEXT, THEME_CARD_2), 40u) << title_box;

    // Date labels under the plot, inside the card, drawn in the tick colour.
    const auto dates = items("xticklabel");
    EXPECT_GE(dates.size(), 3u);
    for (const auto& d : dates) {
      const Box b = item_box(canvas, d);
      SCOPED_TRACE(tk().call({canvas, "itemcget", d, "-text"}));
      EXPECT_TRUE(b.inside(drawing) && b.inside(card)) << b << " in " << drawing;
      EXPECT_GE(ink_in(image, b, THEME_MUTED, THEME_CARD_2), 10u) << b;
    }

    // Price labels left of the plot.
    const auto prices = items("yticklabel");
    EXPECT_GE(prices.size(), size.least_value_labels);
    for (const auto& p : prices) {
      const Box b = item_box(canvas, p);
      SCOPED_TRACE(tk().call({canvas, "itemcget", p, "-text"}));
      EXPECT_TRUE(b.inside(drawing)) << b << " in " << drawing;
      EXPECT_GE(ink_in(image, b, THEME_MUTED, THEME_CARD_2), 10u) << b;
    }
    w = TestWindow();
  }
}

TEST_F(WindowLook, EveryStatusMarkOfTheLogIsDrawnAsAGlyphNotAnEmptyBox) {
  open("1120x780");
  const auto marks = testing::status_marks(
      testing::string_literals(testing::program_source_folders(KORVEX_SOURCE_DIR)));
  ASSERT_GE(marks.size(), 15u);
  // The first line holds a character no font has: what an empty box looks like here.
  // Then the marks, six to a line, each followed by a blank.
  w.app->_log("\xF4\x8F\xBF\xBD no font");
  struct Placed {
    std::string mark;
    int line;
    std::size_t column;  // as Tk 8.6 counts: code points above U+FFFF take two
  };
  std::vector<Placed> placed;
  std::string text;
  std::size_t column = 0;
  for (const auto& mark : marks) {
    placed.push_back({mark, 2 + static_cast<int>(placed.size() / 6), column});
    text += mark + " ";
    for (char32_t c : testing::code_points(mark + " ")) column += c > 0xFFFF ? 2 : 1;
    if (placed.size() % 6 == 0) {
      w.app->_log(text);
      text.clear();
      column = 0;
    }
  }
  if (!text.empty()) w.app->_log(text);
  w.app->_ui_tick();
  tk().call({w.app->txt_log, "see", "1.0"});
  const Image image = shot();
  image.write_ppm("korvex_status_marks.ppm");  // beside the test, for a look by eye

  const Box text_box = box_of(w.app->txt_log);
  const auto char_box = [&](int line, std::size_t column) {
    const auto b = tk().call_list({w.app->txt_log, "bbox", std::to_string(line) + "." + std::to_string(column)});
    if (b.size() != 4) return Box{0, 0, 0, 0};
    const int x = std::stoi(b[0]), y = std::stoi(b[1]);
    return Box{x, y, x + std::stoi(b[2]), y + std::stoi(b[3])}.offset(text_box.x0, text_box.y0);
  };
  const auto pixels_of = [&](const Box& b) {
    std::vector<std::uint32_t> out;
    for (int y = b.y0; y < b.y1; ++y) {
      for (int x = b.x0; x < b.x1; ++x) out.push_back(image.pixels[static_cast<std::size_t>(y) * image.width + x]);
    }
    return out;
  };
  const auto empty_box = pixels_of(char_box(1, 0));
  ASSERT_FALSE(empty_box.empty());
  for (const auto& p : placed) {
    SCOPED_TRACE(p.mark);
    const Box b = char_box(p.line, p.column);
    ASSERT_TRUE(b.x1 > b.x0 && b.inside(text_box)) << b;
    // Something is drawn, and it is not the empty box.
    const std::size_t area = static_cast<std::size_t>((b.x1 - b.x0) * (b.y1 - b.y0));
    EXPECT_LT(count_in(image, b, rgb_of(THEME_PANEL)), area * 9 / 10) << b;
    EXPECT_NE(pixels_of(b), empty_box);
  }
}

TEST_F(WindowLook, CardsKeepTheirBorderAndChecksShowNoLightRingWhileAFieldHasTheFocus) {
  open("1120x780");
  const std::string entry =
      testing::widget_for_var(tk(), w.app->card_trade, "Entry", App::symbol_var);
  tk().call({"focus", "-force", entry});
  tk().update();
  ASSERT_EQ(tk().call({"focus"}), entry);
  const Image image = shot();
  image.write_ppm("korvex_focus.ppm");  // beside the test, for a look by eye

  // The card around the focused field, and the others, keep their border colour.
  for (const auto& card : {w.app->card_trade, w.app->card_email, w.app->card_logs}) {
    SCOPED_TRACE(card);
    EXPECT_THAT(outline_colours(image, box_of(card)), ::testing::ElementsAre(::testing::Key(THEME_BORDER)));
  }
  // The focused field shows the accent border.
  EXPECT_THAT(outline_colours(image, box_of(entry)), ::testing::ElementsAre(::testing::Key(THEME_ACCENT)));
  // Check and radio buttons sit on the card without a ring of their own.
  std::size_t seen = 0;
  for (const auto& widget : testing::descendants(tk(), ".")) {
    const std::string cls = tk().call({"winfo", "class", widget});
    if (cls != "Checkbutton" && cls != "Radiobutton") continue;
    ++seen;
    SCOPED_TRACE(cls + " " + tk().call({widget, "cget", "-text"}));
    EXPECT_THAT(outline_colours(image, box_of(widget)), ::testing::ElementsAre(::testing::Key(THEME_CARD)));
  }
  EXPECT_EQ(seen, 6u);
}

}  // namespace
}  // namespace korvex
