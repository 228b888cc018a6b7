/*
 * Tests the chart drawn on a Tk canvas. A Figure sized in inches times dpi holds a single Axes,
 * and FigureCanvas draws it as canvas items tagged figure, axes, spine, grid, line, title,
 * xticklabel, yticklabel, xtick and text. The helpers read those items back through canvas find,
 * coords, bbox and itemcget. The fixture builds a figure styled like the window's. The tests plot,
 * draw, clear and redraw it, checking colours, label angle and placement, and that text stays
 * inside the canvas down to the window's sizes. Separate tests cover local_from_epoch_ms under
 * explicit TZ settings, and canvas_available.
 */
#include "app/chart.hpp"

#include "platform/error.hpp"
#include "platform/tk.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

namespace korvex::chart {
namespace {

using ::testing::MatchesRegex;
using ::testing::SizeIs;

// For a line this is x,y pairs, for a rectangle x1 y1 x2 y2, and for text its anchor point.
std::vector<double> coords(Tk& tk, const std::string& canvas, const std::string& item) {
  std::vector<double> out;
  for (const auto& c : tk.call_list({canvas, "coords", item})) out.push_back(std::stod(c));
  return out;
}

// A tag may match several items; Tk lists them in stacking order.
std::vector<std::string> items(Tk& tk, const std::string& canvas, const std::string& tag) {
  return tk.call_list({canvas, "find", "withtag", tag});
}

// The box x1 y1 x2 y2 that encloses the item on the canvas.
std::vector<double> bbox(Tk& tk, const std::string& canvas, const std::string& item) {
  std::vector<double> out;
  for (const auto& c : tk.call_list({canvas, "bbox", item})) out.push_back(std::stod(c));
  return out;
}

// Texts come in the same order as items() returns the item ids.
std::vector<std::string> texts(Tk& tk, const std::string& canvas, const std::string& tag) {
  std::vector<std::string> out;
  for (const auto& i : items(tk, canvas, tag)) out.push_back(tk.call({canvas, "itemcget", i, "-text"}));
  return out;
}

class ChartTest : public ::testing::Test {
 protected:
  // Hour labels depend on local time, so TZ is pinned to UTC and tzset makes the C library reread
  // it.
  void SetUp() override {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }

  // A figure styled like the window's, on a canvas shown in the main window.
  void make(double w = 4.2, double h = 2.6) {
    // make runs again inside the size loops. The old widget name is saved, then the FigureCanvas
    // is dropped and the Tk widget destroyed, so a new canvas can be packed alone.
    if (canvas) {
      const std::string old = canvas->widget();
      canvas.reset();
      tk.call({"destroy", old});
    }
    // At 100 dpi the default 4.2 by 2.6 inches gives 420 by 260 pixels.
    fig = std::make_unique<Figure>(w, h, 100.0, "#101B3A");
    ax = &fig->add_subplot(1, 1, 1);
    ax->set_facecolor("#101B3A");
    for (auto s : {Spine::Top, Spine::Bottom, Spine::Left, Spine::Right}) ax->set_spine_color(s, "#1E2A4A");
    ax->set_tick_style(Axis::X, "#9FB3C8", "#9FB3C8", 8.0);
    ax->set_tick_style(Axis::Y, "#9FB3C8", "#9FB3C8", 8.0);
    // The grid colour is blended over the face at 0.6 opacity; the blended result is checked in
    // the test of empty axes.
    ax->grid("#1E2A4A", 0.6);
    canvas = std::make_unique<FigureCanvas>(tk, *fig, ".");
    // Packed and updated so the widget has real geometry before anything reads it.
    tk.call({"pack", canvas->widget()});
    tk.update();
  }

  // 288 five-minute closes over one day from 2024-03-01 00:00.
  void plot_day() {
    // Points 300000 ms, that is five minutes, apart. Closes follow a sine of amplitude 500 around
    // 60000, so the value range is never flat.
    std::vector<LocalTime> x;
    std::vector<double> y;
    const std::int64_t start = 1709251200000;  // 2024-03-01T00:00:00Z
    for (int i = 0; i < 288; ++i) {
      x.push_back(local_from_epoch_ms(start + i * 300000LL));
      y.push_back(60000.0 + 500.0 * std::sin(i / 20.0));
    }
    ax->plot_dates(std::move(x), std::move(y));
  }

  // Every text item lies wholly inside the canvas.
  void expect_texts_inside(const std::string& c, int width, int height) {
    // Every tag that carries text is checked.
    for (const char* tag : {"title", "xticklabel", "yticklabel", "text"}) {
      for (const auto& i : items(tk, c, tag)) {
        const auto b = bbox(tk, c, i);
        SCOPED_TRACE(std::string(tag) + " " + tk.call({c, "itemcget", i, "-text"}));
        // b holds x1 y1 x2 y2; all four edges must lie within 0..width and 0..height.
        EXPECT_GE(b[0], 0);
        EXPECT_GE(b[1], 0);
        EXPECT_LE(b[2], width);
        EXPECT_LE(b[3], height);
      }
    }
  }

  Tk tk;
  std::unique_ptr<Figure> fig;
  Axes* ax = nullptr;
  std::unique_ptr<FigureCanvas> canvas;
};

// 4.2 inches × 100 dpi = 420 pixels. A figure takes only a 1×1 grid and one Axes, and a zero width
// is refused at construction.
TEST_F(ChartTest, FigureIsItsInchesTimesTheResolutionAndHasOneAxes) {
  make();
  EXPECT_EQ(fig->width_px(), 420);
  EXPECT_EQ(fig->height_px(), 260);
  EXPECT_EQ(tk.call({"winfo", "reqwidth", canvas->widget()}), "420");
  EXPECT_EQ(tk.call({"winfo", "reqheight", canvas->widget()}), "260");
  EXPECT_THROW(fig->add_subplot(1, 1, 1), Error);
  Figure other(1.0, 1.0, 100.0, "white");
  EXPECT_THROW(other.add_subplot(2, 1, 1), Error);
  EXPECT_THROW(Figure(0.0, 1.0, 100.0, "white"), Error);
}

TEST_F(ChartTest, EmptyStyledAxesDrawFaceFrameBlendedGridAndNumericTicks) {
  make();
  const std::string c = canvas->widget();
  // Tags are exact: a single figure background and four spines.
  ASSERT_THAT(items(tk, c, "figure"), SizeIs(1));
  EXPECT_EQ(tk.call({c, "itemcget", "figure", "-fill"}), "#101B3A");
  EXPECT_EQ(tk.call({c, "itemcget", "axes", "-fill"}), "#101B3A");
  const auto spines = items(tk, c, "spine");
  ASSERT_THAT(spines, SizeIs(4));
  for (const auto& s : spines) EXPECT_EQ(tk.call({c, "itemcget", s, "-fill"}), "#1E2A4A");
  // #1E2A4A at 0.6 over #101B3A.
  const auto grid = items(tk, c, "grid");
  ASSERT_FALSE(grid.empty());
  // Each channel is 0.6 × line + 0.4 × face, rounded: red 0.6·30 + 0.4·16 = 24.4 gives 0x18, blue
  // 0.6·74 + 0.4·58 = 67.6 gives 0x44.
  for (const auto& g : grid) EXPECT_EQ(tk.call({c, "itemcget", g, "-fill"}), "#182444");
  // Without data the x axis runs from 0 to 1 with numeric labels.
  EXPECT_THAT(texts(tk, c, "xticklabel"), ::testing::Contains("0.0"));
  EXPECT_THAT(texts(tk, c, "xticklabel"), ::testing::Contains("1.0"));
  for (const auto& l : items(tk, c, "yticklabel")) {
    EXPECT_EQ(tk.call({c, "itemcget", l, "-fill"}), "#9FB3C8");
    EXPECT_EQ(tk.call({c, "itemcget", l, "-font"}), "{DejaVu Sans} -11");  // 8 points at 100 dpi
    EXPECT_EQ(tk.call({c, "itemcget", l, "-anchor"}), "e");
  }
  for (const auto& t : items(tk, c, "xtick")) EXPECT_EQ(tk.call({c, "itemcget", t, "-fill"}), "#9FB3C8");
  EXPECT_TRUE(items(tk, c, "title").empty());
  EXPECT_TRUE(items(tk, c, "line").empty());
}

TEST_F(ChartTest, DayOfClosesDrawsOneLineWithUprightTimeLabelsWhereTheyFit) {
  make();
  plot_day();
  ax->set_title("BTCUSDC");
  ax->grid(true);
  fig->autofmt_xdate();
  canvas->draw();
  const std::string c = canvas->widget();
  const auto line = items(tk, c, "line");
  ASSERT_THAT(line, SizeIs(1));
  // 288 points give 576 coordinates, one x and one y each, in a single unbroken line.
  EXPECT_THAT(coords(tk, c, line[0]), SizeIs(576));
  EXPECT_EQ(tk.call({c, "itemcget", "line", "-fill"}), "#1f77b4");

  // Side by side the labels fit without turning; the day's start is named by its date.
  const auto labels = items(tk, c, "xticklabel");
  // The tick labels are thinned to between three and eight.
  ASSERT_GE(labels.size(), 3u);
  ASSERT_LE(labels.size(), 8u);
  for (const auto& l : labels) {
    EXPECT_EQ(std::stod(tk.call({c, "itemcget", l, "-angle"})), 0.0);
    EXPECT_EQ(tk.call({c, "itemcget", l, "-anchor"}), "n");
  }
  const auto label_texts = texts(tk, c, "xticklabel");
  // The first label gives the date of the day's start; the others are whole hours or the next
  // day's date.
  EXPECT_EQ(label_texts.front(), "03-01");
  for (const auto& t : label_texts) EXPECT_THAT(t, MatchesRegex("03-0[12]|[0-9][0-9]:00"));
  for (std::size_t i = 1; i < labels.size(); ++i) {
    EXPECT_LT(coords(tk, c, labels[i - 1])[0], coords(tk, c, labels[i])[0]);
  }
  const auto axes = coords(tk, c, "axes");
  // Canvas y grows downward, so each label's anchor lies below the axes' bottom edge axes[3].
  for (const auto& l : labels) EXPECT_GT(coords(tk, c, l)[1], axes[3]);
  // The title in the default text colour, above the plot area.
  EXPECT_THAT(texts(tk, c, "title"), ::testing::ElementsAre("BTCUSDC"));
  EXPECT_EQ(tk.call({c, "itemcget", "title", "-fill"}), "#E6F1FF");
  EXPECT_LE(bbox(tk, c, "title")[3], axes[1]);
  // Switching the grid on with grid(true) draws it in #b0b0b0 rather than the styled colour set in
  // make.
  EXPECT_EQ(tk.call({c, "itemcget", "grid", "-fill"}), "#b0b0b0");
  expect_texts_inside(c, 420, 260);
}

TEST_F(ChartTest, DateLabelsTurnWhereTooFewFitUpright) {
  // A 240-pixel width with 16-point labels leaves too little room for upright labels.
  make(2.4, 2.6);
  ax->set_tick_style(Axis::X, "#9FB3C8", "#9FB3C8", 16.0);
  plot_day();
  fig->autofmt_xdate();
  canvas->draw();
  const std::string c = canvas->widget();
  const auto labels = items(tk, c, "xticklabel");
  ASSERT_GE(labels.size(), 3u);
  for (const auto& l : labels) {
    // Turned 30 degrees and anchored "ne", so each label's top right corner sits at its tick
    // position.
    EXPECT_EQ(std::stod(tk.call({c, "itemcget", l, "-angle"})), 30.0);
    EXPECT_EQ(tk.call({c, "itemcget", l, "-anchor"}), "ne");
  }
  expect_texts_inside(c, 240, 260);
}

struct SizeCase {
  int width;
  int height;
  // Pixel rows at the top left for something else; only the title may be drawn in them.
  int reserved_top;
  // The fewest value labels required; 0 for the smallest sizes, where none need fit.
  std::size_t least_value_labels;
};

// From the figure's own size down to the sizes the window gives it.
constexpr SizeCase kSizes[] = {
    {420, 260, 0, 3}, {1000, 600, 0, 3}, {407, 103, 29, 3}, {407, 80, 0, 3}, {375, 63, 29, 0}, {120, 40, 0, 0},
};

TEST_F(ChartTest, TitleAndLabelsStayInsideTheCanvasAtEverySize) {
  for (const auto& s : kSizes) {
    SCOPED_TRACE(std::to_string(s.width) + "x" + std::to_string(s.height));
    // Pixels / 100 = inches at the fixture's 100 dpi.
    make(s.width / 100.0, s.height / 100.0);
    canvas->reserve_top(s.reserved_top);
    plot_day();
    ax->set_title("BTCUSDC");
    fig->autofmt_xdate();
    canvas->draw();
    const std::string c = canvas->widget();
    EXPECT_GE(items(tk, c, "yticklabel").size(), s.least_value_labels);
    EXPECT_FALSE(items(tk, c, "title").empty());
    expect_texts_inside(c, s.width, s.height);
    // Under the reserved rows only the title is drawn.
    for (const char* tag : {"axes", "yticklabel", "xticklabel"}) {
      // bbox[1] is the item's top edge, which must not reach into the reserved rows.
      for (const auto& i : items(tk, c, tag)) EXPECT_GE(bbox(tk, c, i)[1], s.reserved_top) << tag;
    }
    // Value labels do not touch one another.
    const auto values = items(tk, c, "yticklabel");
    for (std::size_t i = 1; i < values.size(); ++i) {
      // The label font is 11 pixels high, so centres closer than 11 pixels would overlap.
      EXPECT_GE(std::abs(coords(tk, c, values[i])[1] - coords(tk, c, values[i - 1])[1]), 11.0);
    }
  }
}

// Price ranges of a day, in the plot the window's chart has at its initial size.
constexpr struct {
  // The lowest and highest close of a day.
  double low, high;
} kDayRanges[] = {{95500, 98500}, {60000, 64000}, {2900, 3100}, {1.05, 1.12}, {0.5, 0.9}, {97000, 97400},
                  {180, 195}, {0.0001234, 0.0001301}};

TEST_F(ChartTest, ThreeValueLabelsFitAPlotOfTheWindowsSizeForEveryRange) {
  for (const auto& range : kDayRanges) {
    SCOPED_TRACE(std::to_string(range.low) + " .. " + std::to_string(range.high));
    // 4.07 by 1.03 inches, with 29 rows reserved, is the plot the window's chart has at its
    // initial size.
    make(4.07, 1.03);
    canvas->reserve_top(29);
    const std::int64_t start = 1709251200000;
    // Three points, at the start, 12 h and 23 h 55 min later, going low, high, low. Ranges reach
    // from near 1e5 down to about 1e-4, and three value labels must fit for each.
    ax->plot_dates(
        {local_from_epoch_ms(start), local_from_epoch_ms(start + 43200000), local_from_epoch_ms(start + 86100000)},
        {range.low, range.high, range.low});
    ax->set_title("BTCUSDC");
    fig->autofmt_xdate();
    canvas->draw();
    const std::string c = canvas->widget();
    const auto values = texts(tk, c, "yticklabel");
    EXPECT_GE(values.size(), 3u) << ::testing::PrintToString(values);
    EXPECT_GE(items(tk, c, "xticklabel").size(), 3u);
    expect_texts_inside(c, 407, 103);
  }
}

TEST_F(ChartTest, PointsThatAreNotNumbersBreakTheLine) {
  make();
  const std::int64_t t0 = 1709251200000;
  ax->plot_dates({local_from_epoch_ms(t0), local_from_epoch_ms(t0 + 300000), local_from_epoch_ms(t0 + 600000),
                  local_from_epoch_ms(t0 + 900000), local_from_epoch_ms(t0 + 1200000)},
                 {1.0, 2.0, std::nan(""), 3.0, 4.0});
  canvas->draw();
  EXPECT_THAT(items(tk, canvas->widget(), "line"), SizeIs(2));
  // An x list with no matching y values is refused.
  EXPECT_THROW(ax->plot_dates({local_from_epoch_ms(t0)}, {}), Error);
}

TEST_F(ChartTest, ClearedAxesShowACentredTextAndKeepTheirStyle) {
  make();
  plot_day();
  fig->autofmt_xdate();
  canvas->draw();
  // clear drops data, title, grid and face colour, so they are set again before the redraw.
  ax->clear();
  ax->set_facecolor("#101B3A");
  ax->set_title("ETHUSDC", "#E6F1FF");
  // Placed at 0.5, 0.5 of the axes; the checks below expect the centre of the axes box within half
  // a pixel.
  ax->text(0.5, 0.5, "NO DATA", "#9FB3C8");
  ax->grid(false);
  canvas->draw();
  const std::string c = canvas->widget();
  EXPECT_TRUE(items(tk, c, "line").empty());
  EXPECT_TRUE(items(tk, c, "grid").empty());
  EXPECT_EQ(tk.call({c, "itemcget", "title", "-fill"}), "#E6F1FF");
  EXPECT_EQ(tk.call({c, "itemcget", "text", "-text"}), "NO DATA");
  EXPECT_EQ(tk.call({c, "itemcget", "text", "-fill"}), "#9FB3C8");
  EXPECT_EQ(tk.call({c, "itemcget", "text", "-anchor"}), "center");
  const auto axes = coords(tk, c, "axes");
  const auto at = coords(tk, c, "text");
  EXPECT_NEAR(at[0], (axes[0] + axes[2]) / 2, 0.5);
  EXPECT_NEAR(at[1], (axes[1] + axes[3]) / 2, 0.5);
  // Frame and tick colours survive the clearing; the labels are plain and upright again.
  EXPECT_EQ(tk.call({c, "itemcget", "spine", "-fill"}), "#1E2A4A");
  for (const auto& l : items(tk, c, "xticklabel")) {
    EXPECT_EQ(std::stod(tk.call({c, "itemcget", l, "-angle"})), 0.0);
    EXPECT_EQ(tk.call({c, "itemcget", l, "-fill"}), "#9FB3C8");
  }
  // With no data left the x axis returns to 0..1 in steps of 0.2.
  EXPECT_THAT(texts(tk, c, "xticklabel"), ::testing::ElementsAre("0.0", "0.2", "0.4", "0.6", "0.8", "1.0"));
}

TEST_F(ChartTest, TheDrawingFollowsTheWidgetsSize) {
  make();
  tk.call({"pack", canvas->widget(), "-fill", "both", "-expand", "1"});
  // No draw call follows: resizing the window alone must redraw the figure at 640 by 400.
  tk.call({"wm", "geometry", ".", "640x400"});
  tk.update();
  const auto fig_box = coords(tk, canvas->widget(), "figure");
  EXPECT_EQ(fig_box[2], 640.0);
  EXPECT_EQ(fig_box[3], 400.0);
}

TEST_F(ChartTest, GridOpacityOutsideZeroToOneIsRefused) {
  make();
  // The grid opacity must lie within 0..1; 1.5 and -0.1 are both refused at once.
  EXPECT_THROW(ax->grid("#1E2A4A", 1.5), Error);
  EXPECT_THROW(ax->grid("#1E2A4A", -0.1), Error);
}

TEST_F(ChartTest, BadColourFailsTheDrawing) {
  make();
  // The colour is only checked when drawing, so set_title accepts it and draw throws.
  ax->set_title("X", "not-a-colour");
  EXPECT_THROW(canvas->draw(), Error);
}

TEST(ChartTime, EpochMillisecondsBecomeLocalDateTimes) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // Under UTC the local time equals the epoch time, including negative milliseconds.
  EXPECT_EQ(local_from_epoch_ms(0).time_since_epoch(), milliseconds(0));
  EXPECT_EQ(local_from_epoch_ms(1709251200123).time_since_epoch(), milliseconds(1709251200123));
  EXPECT_EQ(local_from_epoch_ms(-1).time_since_epoch(), milliseconds(-1));
  ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);  // central Europe, written out: no zone files needed
  ::tzset();
  // The written-out rule is one hour ahead in winter and two in summer; these two moments fall on
  // either side of it.
  EXPECT_EQ(local_from_epoch_ms(1709251200000).time_since_epoch(), milliseconds(1709251200000) + hours(1));
  EXPECT_EQ(local_from_epoch_ms(1719792000000).time_since_epoch(), milliseconds(1719792000000) + hours(2));
}

TEST(ChartTime, MomentsOutsideTheYears1To9999AreRefused) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using namespace std::chrono;
  // The first millisecond of year 1 and the last millisecond of year 9999 are the bounds that are
  // still accepted.
  const auto first = sys_days{year{1} / January / 1};
  const auto last = sys_days{year{9999} / December / 31} + days{1} - milliseconds{1};
  EXPECT_EQ(local_from_epoch_ms(-62135596800000).time_since_epoch(), first.time_since_epoch());
  EXPECT_EQ(local_from_epoch_ms(253402300799999).time_since_epoch(), last.time_since_epoch());
  // One millisecond beyond either bound, and the 64-bit extremes, must throw.
  for (const std::int64_t ms : {std::numeric_limits<std::int64_t>::min(), std::int64_t{-62135596800001},
                                std::int64_t{253402300800000}, std::numeric_limits<std::int64_t>::max()}) {
    SCOPED_TRACE(ms);
    EXPECT_THROW((void)local_from_epoch_ms(ms), Error);
  }
}

TEST(ChartAvailability, ACanvasCanBeMadeHere) {
  Tk tk;
  EXPECT_TRUE(canvas_available(tk));
  // Checking it leaves no widget named .korvex_canvas_probe behind.
  EXPECT_EQ(tk.call({"winfo", "exists", ".korvex_canvas_probe"}), "0");
}

}  // namespace
}  // namespace korvex::chart
